# Checks a shared library's dynamic symbol table against the exported interface it must have.
#
#   cmake -DNM=<nm> -DLIBRARY=<lib.so> -DEXPECTED=<list file> -DIMPORTS="a;b" -P CheckExports.cmake
#
# EXPECTED holds one demangled signature a line ('#' starts a comment), with std::string for the
# standard string of either standard library. Fails when a listed symbol is not exported, when
# anything else is exported, or when one of IMPORTS is defined in the library instead of being
# left undefined for the program to provide. With -DSYMBOL_VERSION=<node>, also when a defined
# symbol does not carry that version of the version script (<name>@@<node>). -DCXXFILT=<c++filt>
# demangles what nm leaves mangled.
cmake_minimum_required(VERSION 3.25)

foreach(var NM LIBRARY EXPECTED)
    if(NOT ${var})
        message(FATAL_ERROR "CheckExports: ${var} is not set")
    endif()
endforeach()

string(CONCAT string_type "std::(__cxx11::|__1::)?basic_string<char, ?"
       "std::(__1::)?char_traits<char>, ?std::(__1::)?allocator<char> ?>")

# The names that `nm -D -C <filter>` lists, demangled, without symbol versions or ABI tags, with
# the string of libstdc++ (std::__cxx11::) and of libc++ (std::__1::) both written std::string.
function(read_symbols filter out)
    execute_process(COMMAND ${NM} -D -C ${filter} ${LIBRARY}
                    OUTPUT_VARIABLE text ERROR_VARIABLE error RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "CheckExports: ${NM} ${filter} ${LIBRARY} failed: ${error}")
    endif()
    string(REPLACE ";" "\\;" text "${text}")
    string(REPLACE "\n" ";" lines "${text}")
    set(names "")
    set(other_versions "")
    foreach(line IN LISTS lines)
        if(NOT line MATCHES "^([0-9a-fA-F]+| +) ([A-Za-z]) (.+)$")
            continue()
        endif()
        set(name "${CMAKE_MATCH_3}")
        if(SYMBOL_VERSION AND filter STREQUAL "--defined-only")
            # The version's own symbol: GNU nm lists it bare, llvm-nm with its version.
            if(CMAKE_MATCH_2 STREQUAL "A" AND name MATCHES "^${SYMBOL_VERSION}(@@${SYMBOL_VERSION})?$")
                set(version_defined ON PARENT_SCOPE)
                continue()
            elseif(NOT name MATCHES "@@${SYMBOL_VERSION}$")
                list(APPEND other_versions "${name}")
            endif()
        endif()
        string(REGEX REPLACE "@@?[A-Za-z0-9_.]+$" "" name "${name}")
        if(name MATCHES "^_Z" AND CXXFILT)
            # Some nm (llvm-nm 14) leave a versioned name mangled: demangled without its version.
            execute_process(COMMAND ${CXXFILT} "${name}" OUTPUT_VARIABLE name
                            OUTPUT_STRIP_TRAILING_WHITESPACE)
        endif()
        string(REGEX REPLACE "${string_type}" "std::string" name "${name}")
        string(REPLACE "[abi:cxx11]" "" name "${name}")
        list(APPEND names "${name}")
    endforeach()
    list(REMOVE_DUPLICATES names)
    set(${out} "${names}" PARENT_SCOPE)
    set(${out}_other_versions "${other_versions}" PARENT_SCOPE)
endfunction()

read_symbols(--defined-only defined)
read_symbols(--undefined-only undefined)

file(STRINGS "${EXPECTED}" lines)
set(expected "")
foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
        continue()
    endif()
    list(APPEND expected "${line}")
endforeach()

set(problems 0)
foreach(name IN LISTS expected)
    if(NOT name IN_LIST defined)
        message("missing from the exported interface: ${name}")
        math(EXPR problems "${problems} + 1")
    endif()
endforeach()
foreach(name IN LISTS defined)
    if(NOT name IN_LIST expected AND NOT name IN_LIST IMPORTS)
        message("exported but not in the public interface: ${name}")
        math(EXPR problems "${problems} + 1")
    endif()
endforeach()
foreach(name IN LISTS IMPORTS)
    if(name IN_LIST defined)
        message("defined in the library instead of left to the program: ${name}")
        math(EXPR problems "${problems} + 1")
    elseif(NOT name IN_LIST undefined)
        message("not imported by the library: ${name}")
        math(EXPR problems "${problems} + 1")
    endif()
endforeach()

if(SYMBOL_VERSION)
    if(NOT version_defined)
        message("the library defines no symbol version ${SYMBOL_VERSION}")
        math(EXPR problems "${problems} + 1")
    endif()
    foreach(name IN LISTS defined_other_versions)
        message("exported without the symbol version ${SYMBOL_VERSION}: ${name}")
        math(EXPR problems "${problems} + 1")
    endforeach()
endif()

list(LENGTH expected count)
if(problems GREATER 0)
    message(FATAL_ERROR "CheckExports: ${LIBRARY}: ${problems} problem(s)")
endif()
message("CheckExports: ${LIBRARY}: the ${count} public symbols and nothing else are exported")
