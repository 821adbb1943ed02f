// Built with PLOG_COMPILED_MAX_LEVEL=PLOG_DEBUG: the verbose and trace macros of every form
// compile to 0 and evaluate nothing, and the levels up to debug work as before.
#if !defined(PLOG_COMPILED_MAX_LEVEL)
// A build that globs every test into one binary still strips this unit's verbose and trace.
#define PLOG_COMPILED_MAX_LEVEL PLOG_DEBUG
#endif

#include "testSupport.h"

namespace {

TEST(CompiledOutTest, StrippedLevelsWriteAndEvaluateNothing) {
    // Compiled in, the null-name lines below would write on the "default" tag at this level.
    LogPriority* defaultTag = LogPriority::defaultPriority();
    const pipeline_loglevel savedLevel = levelOf(defaultTag);
    defaultTag->setLevel(PLOG_TRACE);
    RecordCapture capture;
    int evaluated = 0;
    auto name = [&evaluated] {
        ++evaluated;
        return "CompiledOutStripped";
    };
    auto value = [&evaluated] { return ++evaluated; };
    const int results[] = {
            PLOGV(name(), "%d", value()),
            PLOGT(name(), "%d", value()),
            PLOGV_EVERY_N(name(), value(), "%d", value()),
            PLOGT_EVERY_N(name(), value(), "%d", value()),
            PLOGV_FIRST_N(name(), value(), "%d", value()),
            PLOGT_FIRST_N(name(), value(), "%d", value()),
            PLOGV_EVERY_MS(name(), value(), "%d", value()),
            PLOGT_EVERY_MS(name(), value(), "%d", value()),
            PLOGV_IF(value() > 0, name(), "%d", value()),
            PLOGT_IF(value() > 0, name(), "%d", value()),
            PLOGV(nullptr, "%d", value()),
            PLOGT(defaultTag, "%d", value()),
            PLOGV_EVERY_N(defaultTag, value(), "%d", value()),
            PLOGT_FIRST_N(defaultTag, value(), "%d", value()),
    };
    // Asking about a level compiled out says no: its lines write nothing.
    EXPECT_FALSE(PLOG_ENABLED(defaultTag, PLOG_VERBOSE));
    EXPECT_FALSE(PLOG_ENABLED("CompiledOutStripped", PLOG_TRACE));
    EXPECT_TRUE(PLOG_ENABLED(defaultTag, PLOG_DEBUG));
    for (int result : results) EXPECT_EQ(result, 0);
    EXPECT_EQ(evaluated, 0);
    EXPECT_TRUE(capture.records().empty());
    EXPECT_EQ(Logger::instance()->mPriorityMap.count("CompiledOutStripped"), 0u);
    defaultTag->setLevel(savedLevel);
}

TEST(CompiledOutTest, LevelsUpToTheMaximumStayCompiledIn) {
    Logger::instance()->findPriority("CompiledOutKept")->setLevel(PLOG_TRACE);
    RecordCapture capture;
    EXPECT_EQ(PLOGE("CompiledOutKept", "e"), 1);
    EXPECT_EQ(PLOGW_EVERY_N("CompiledOutKept", 1, "w"), 1);
    EXPECT_EQ(PLOGI_FIRST_N("CompiledOutKept", 1000, "i"), 1);  // the site counts across repeats
    EXPECT_EQ(PLOGD_IF(true, "CompiledOutKept", "d"), 1);
    EXPECT_EQ(PLOG_CHECK(true, "CompiledOutKept", "holds"), 0);
    EXPECT_EQ(PLOGD(Logger::instance()->findPriority("CompiledOutKept"), "h"), 1);
    std::string texts;
    for (const plog_host::Record& record : capture.records()) texts += record.text;
    EXPECT_EQ(texts, "ewidh");
}

}  // namespace
