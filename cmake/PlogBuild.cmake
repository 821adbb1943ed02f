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
