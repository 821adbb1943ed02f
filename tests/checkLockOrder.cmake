# The lock table (src/pipelineLogLocks.h) is checked by Clang's analysis at every step: compiles
# tests/lockOrderCases.cpp once with its locks in the table's order, which must build, and once
# per step of the table with that step reversed, which must stop with the analysis's message.
#
#   cmake -DCXX=<clang++> "-DFLAGS=<flags>" -DSOURCE_DIR=<tree> -P checkLockOrder.cmake
cmake_minimum_required(VERSION 3.25)

foreach(var CXX SOURCE_DIR)
    if(NOT ${var})
        message(FATAL_ERROR "checkLockOrder: ${var} is not set")
    endif()
endforeach()
separate_arguments(flags UNIX_COMMAND "${FLAGS}")
# The cases are the file's "#elif PLOG_LOCK_CASE == N" lines, numbered from 1.
file(STRINGS ${SOURCE_DIR}/tests/lockOrderCases.cpp cases REGEX "^#elif PLOG_LOCK_CASE == [0-9]+$")
list(LENGTH cases CASES)
if(CASES EQUAL 0)
    message(FATAL_ERROR "checkLockOrder: lockOrderCases.cpp holds no case")
endif()

# compile(<case> <result var> <output var>)
function(compile case result output)
    execute_process(COMMAND ${CXX} ${flags} -std=c++17 -fsyntax-only -Wthread-safety
                            -Wthread-safety-beta -Werror -DPLOG_LOCK_CASE=${case}
                            -I${SOURCE_DIR}/include -I${SOURCE_DIR}/src -I${SOURCE_DIR}/platform
                            ${SOURCE_DIR}/tests/lockOrderCases.cpp
                    RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE out)
    set(${result} ${code} PARENT_SCOPE)
    set(${output} "${out}" PARENT_SCOPE)
endfunction()

compile(0 code out)
if(NOT code EQUAL 0)
    message(FATAL_ERROR "checkLockOrder: the locks taken in the table's order do not build:\n${out}")
endif()
set(failed 0)
foreach(case RANGE 1 ${CASES})
    compile(${case} code out)
    if(code EQUAL 0 OR NOT out MATCHES "must be acquired before")
        message("FAILED: case ${case} of lockOrderCases.cpp builds, or fails otherwise:\n${out}")
        math(EXPR failed "${failed} + 1")
    endif()
endforeach()
if(failed GREATER 0)
    message(FATAL_ERROR "checkLockOrder: ${failed} of ${CASES} steps of the lock table are not checked")
endif()
message(STATUS "checkLockOrder: each of ${CASES} steps against the table's order is refused")
