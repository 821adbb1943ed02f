# Fails when a library defines an STB_GNU_UNIQUE symbol (nm prints its kind as "u"): the dynamic
# linker never unloads such a library. Run as cmake -DNM=... -DLIBRARIES=a.so;b.so -P this file.
foreach(_library IN LISTS LIBRARIES)
    execute_process(COMMAND ${NM} -DC --defined-only ${_library}
                    OUTPUT_VARIABLE _symbols RESULT_VARIABLE _result)
    if(NOT _result EQUAL 0)
        message(FATAL_ERROR "${NM} failed on ${_library}")
    endif()
    string(REGEX MATCHALL "[0-9a-f]+ u [^\n]*" _unique "${_symbols}")
    if(_unique)
        list(JOIN _unique "\n  " _list)
        message(FATAL_ERROR "${_library} defines unique symbols, which keep it loaded:\n  ${_list}")
    endif()
    message(STATUS "${_library}: no unique symbol")
endforeach()
