# A layout changed without a new layout version must not build: compiles the library's layout
# table (src/pipelineLogLayout.cpp) against copies of include/, one for each edit below, and
# fails unless the untouched copy builds and every edited one stops with the message given.
#
#   cmake -DCXX=<compiler> "-DFLAGS=<flags>" -DSOURCE_DIR=<tree> -DWORK=<dir> -P checkLayoutTable.cmake
cmake_minimum_required(VERSION 3.25)

foreach(var CXX SOURCE_DIR WORK)
    if(NOT ${var})
        message(FATAL_ERROR "checkLayoutTable: ${var} is not set")
    endif()
endforeach()
separate_arguments(flags UNIX_COMMAND "${FLAGS}")

# compile(<include dir> <result var> <output var>)
function(compile include result output)
    execute_process(COMMAND ${CXX} ${flags} -std=c++17 -fsyntax-only -I${include}
                            ${SOURCE_DIR}/src/pipelineLogLayout.cpp
                    RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE out)
    set(${result} ${code} PARENT_SCOPE)
    set(${output} "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
file(COPY ${SOURCE_DIR}/include/ DESTINATION ${WORK}/unchanged)
compile(${WORK}/unchanged code out)
if(NOT code EQUAL 0)
    message(FATAL_ERROR "checkLayoutTable: the table does not build on the headers as they are:\n${out}")
endif()

set(failed 0)
set(count 0)
# caught(<name> <file under include/> <text it holds once> <text in its place> <what the build
# must say>)
function(caught name file from to expect)
    math(EXPR n "${count} + 1")
    set(count ${n} PARENT_SCOPE)
    file(COPY ${SOURCE_DIR}/include/ DESTINATION ${WORK}/${name})
    file(READ ${WORK}/${name}/${file} text)
    string(FIND "${text}" "${from}" first)
    string(FIND "${text}" "${from}" last REVERSE)
    if(first EQUAL -1 OR NOT first EQUAL last)
        message("FAILED: ${name}: ${file} does not hold the text to change exactly once")
        math(EXPR n "${failed} + 1")
        set(failed ${n} PARENT_SCOPE)
        return()
    endif()
    string(REPLACE "${from}" "${to}" text "${text}")
    file(WRITE ${WORK}/${name}/${file} "${text}")
    compile(${WORK}/${name} code out)
    if(code EQUAL 0 OR NOT out MATCHES "${expect}")
        message("FAILED: ${name}: expected the build to fail with /${expect}/; it wrote:\n${out}")
        math(EXPR n "${failed} + 1")
        set(failed ${n} PARENT_SCOPE)
    endif()
endfunction()

set(assertion "static.assert(ion)? failed")
caught(callSiteField pipelinelog/detail.h
       "    std::atomic<uint32_t> mFlags{0};\n    SiteEntry* const mEntry;"
       "    std::atomic<uint32_t> mFlags{0};\n    const void* mAdded = nullptr;\n    SiteEntry* const mEntry;"
       "${assertion}")
caught(nameSiteField pipelinelog/detail.h "    std::atomic<uint32_t> mNext{0};"
       "    std::atomic<uint32_t> mNext{0};\n    const void* mAdded = nullptr;" "${assertion}")
caught(siteEntryField pipelinelog/detail.h "    SiteCounts mCounts;"
       "    SiteCounts mCounts;\n    int mAdded = 0;" "${assertion}")
caught(siteKinds pipelinelog/detail.h "Enabled, EnabledNames, Check, Raw };"
       "Enabled, EnabledNames, Raw, Check };" "${assertion}")
caught(tagLimitSlots pipelinelog/detail.h "kTags = 16;" "kTags = 8;" "${assertion}")
caught(recordSiteField pipelinelog/capture.h "    std::atomic<const char*> mRejected{nullptr};"
       "    std::atomic<const char*> mRejected{nullptr};\n    std::atomic<int> mAdded{0};"
       "${assertion}")
caught(recordHeaderWords pipelinelog/capture.h "kRecordHeaderWords = 5;" "kRecordHeaderWords = 6;"
       "${assertion}")
caught(stringCopyBytes pipelinelog/capture.h "kRecordedStringMax = 64;" "kRecordedStringMax = 48;"
       "${assertion}")
caught(priorityPrivateField pipelineLog.h "    plog_internal::WriteCount* mWriteCounts;"
       "    plog_internal::WriteCount* mWriteCounts;\n    int mAdded = 0;" "${assertion}")
caught(messageFieldOrder pipelineLog.h "    pipeline_loglevel mLevel;\n    bool mSilent;"
       "    bool mSilent;\n    pipeline_loglevel mLevel;" "${assertion}")
caught(versionWithoutTable pipelinelog/abi.h "#define PLOG_ABI_VERSION 4\n"
       "#define PLOG_ABI_VERSION 5\n" "a new layout version")

if(failed GREATER 0)
    message(FATAL_ERROR "checkLayoutTable: ${failed} of ${count} changed layouts were not caught")
endif()
message("checkLayoutTable: each of ${count} changed layouts stops the build")
