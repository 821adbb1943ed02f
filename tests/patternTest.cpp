// The one pattern grammar: every call and property that takes a pattern covers the same names,
// row by row of one table.
// The macros of this unit record: the recorder's hook is compiled in only where asked for.
#define PLOG_RECORDER 1

#include <functional>
#include <string>
#include <vector>

#include "patternRows.h"
#include "testSupport.h"

namespace {

constexpr char kRecordKey[] = "persist.vendor.cam.plog.record";

// Puts back the patterns and the record property a test sets, and retires what it recorded.
class PatternTest : public ::testing::TestWithParam<PatternRow> {
  protected:
    void TearDown() override {
        for (const std::string& pattern : mPatterns) {
            logClearLevels(pattern);
            logClearRecording(pattern);
        }
        property_set(kRecordKey, "");
        logReloadLevels();
        RecordCapture quiet;
        (void)logFlushRecorded();
    }

    // The row's pattern and name, behind a prefix of this test's own.
    void SetUp() override {
        const std::string prefix = freshName("PatGr") + "_";
        mPattern = prefix + GetParam().pattern;
        mName = prefix + GetParam().name;
        mPatterns.push_back(mPattern);
    }

    // Whether a suppressed message on `tag` is recorded, as a flush then writes it.
    static bool recorded(LogPriority* tag) {
        (void)PLOGD(tag, "pattern row");
        RecordCapture capture;
        (void)logFlushRecorded();
        for (const auto& record : capture.records()) {
            if (record.tag == tag->mName) return true;
        }
        return false;
    }

    std::string mPattern, mName;

  private:
    std::vector<std::string> mPatterns;
};

TEST_P(PatternTest, EveryRoadCoversTheSameNames) {
    const bool covers = GetParam().covers;
    LogPriority* tag = Logger::instance()->findPriority(mName);
    tag->setLevel(PLOG_WARN);

    logRecordLevels(mPattern, PLOG_TRACE);
    EXPECT_EQ(recorded(tag), covers) << "logRecordLevels(\"" << mPattern << "\") on " << mName;
    logClearRecording(mPattern);
    EXPECT_FALSE(recorded(tag)) << "cleared";

    setProperty(kRecordKey, mPattern + ":6");
    logReloadLevels();
    EXPECT_EQ(recorded(tag), covers) << kRecordKey << "=" << mPattern << ":6 on " << mName;
    setProperty(kRecordKey, "");
    logReloadLevels();

    tag->setLevel(PLOG_WARN);
    logSetLevels(mPattern, PLOG_TRACE);
    EXPECT_EQ(levelOf(tag), covers ? PLOG_TRACE : PLOG_WARN)
            << "logSetLevels(\"" << mPattern << "\") on " << mName;
    LogPriority later(mName);  // and a tag created after the pattern
    EXPECT_EQ(levelOf(&later), covers ? PLOG_TRACE : PLOG_DEBUG) << "a later " << mName;
}

INSTANTIATE_TEST_SUITE_P(, PatternTest, ::testing::ValuesIn(kPatternRows), RowName());

}  // namespace
