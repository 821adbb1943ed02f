include(GNUInstallDirs)

# One warning set for the library, its tests and tools.
function(plog_enable_warnings target)
    target_compile_options(${target} PRIVATE
        -Wall -Wextra -Wpedantic -Wformat=2 -Wshadow -Wconversion -Wcast-align
        -Wold-style-cast -Wnon-virtual-dtor -Wnull-dereference -Wimplicit-fallthrough
        -Wmissing-declarations -Wundef)
    if(PLOG_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()

# The compile set-up of the library's units, for a target made by add_library(OBJECT): code for
# a shared library, hidden visibility, the platform declarations, the warning set and
# `include_dir` for the units and for the programs that link the objects.
function(plog_library_objects target include_dir)
    target_include_directories(${target} PUBLIC ${include_dir})
    target_link_libraries(${target} PRIVATE pipelinelog_platform)
    set_target_properties(${target} PROPERTIES
        POSITION_INDEPENDENT_CODE ON
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON)
    plog_enable_warnings(${target})
endfunction()

# The set-up every shared library of the project shares, for a target made by add_library(SHARED):
# hidden visibility, the project's version and SONAME, the platform declarations, the warning set,
# and `include_dir` for its users, in the tree and once installed. Its installed include directory
# is not a system one (EXPORT_NO_SYSTEM): the compiler then warns about a bad format inside the
# call-site macros in a project that finds the package, as it does through pkg-config.
function(plog_shared_library target include_dir)
    target_include_directories(${target} PUBLIC
        $<BUILD_INTERFACE:${include_dir}>
        $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
    target_link_libraries(${target} PRIVATE pipelinelog_platform)
    set_target_properties(${target} PROPERTIES
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON
        VERSION ${PROJECT_VERSION}
        SOVERSION ${PROJECT_VERSION_MAJOR}
        EXPORT_NO_SYSTEM ON)
    plog_enable_warnings(${target})
endfunction()

# Sanitizers apply to every target, GoogleTest included, so that all code is instrumented.
macro(plog_apply_sanitizers)
    if(PLOG_SANITIZE)
        add_compile_options(-fsanitize=${PLOG_SANITIZE} -fno-omit-frame-pointer -g)
        add_link_options(-fsanitize=${PLOG_SANITIZE})
        if(PLOG_SANITIZE MATCHES "undefined")
            add_compile_options(-fno-sanitize-recover=all)
        endif()
    endif()
endmacro()
