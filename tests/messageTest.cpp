// Message handles: when they write, what they write, and fatal handles ending the process.
#include <csignal>
#include <string>
#include <vector>

#include "testSupport.h"

using ::testing::HasSubstr;
using ::testing::KilledBySignal;
using ::testing::Not;

namespace {

struct PriorityCase {
    const char* label;
    int level;
    int androidPriority;
};

class LogMessagePriorityTest : public ::testing::TestWithParam<PriorityCase> {};

TEST_P(LogMessagePriorityTest, LevelMapsToAndroidPriority) {
    const PriorityCase& c = GetParam();
    LogPriority tag("MsgPriority");
    tag.setLevel(static_cast<pipeline_loglevel>(100));
    RecordCapture capture;
    {
        LogMessage message(&tag, static_cast<pipeline_loglevel>(c.level));
        EXPECT_EQ(message.__print_log_("level %d", c.level), 1);
        message.mSilent = true;  // keeps the fatal row from ending the test
    }
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].priority, c.androidPriority);
    EXPECT_EQ(records[0].tag, "MsgPriority");
    EXPECT_EQ(records[0].text, "level " + std::to_string(c.level));
}

INSTANTIATE_TEST_SUITE_P(, LogMessagePriorityTest,
                         ::testing::ValuesIn(std::vector<PriorityCase>{
                                 {"Fatal", PLOG_FATAL, ANDROID_LOG_DEBUG},
                                 {"Error", PLOG_ERROR, ANDROID_LOG_ERROR},
                                 {"Warn", PLOG_WARN, ANDROID_LOG_WARN},
                                 {"Info", PLOG_INFO, ANDROID_LOG_INFO},
                                 {"Debug", PLOG_DEBUG, ANDROID_LOG_DEBUG},
                                 {"Verbose", PLOG_VERBOSE, ANDROID_LOG_VERBOSE},
                                 {"Trace", PLOG_TRACE, ANDROID_LOG_VERBOSE},
                                 {"Seven", 7, ANDROID_LOG_DEBUG},
                                 {"MinusOne", -1, ANDROID_LOG_DEBUG},
                         }),
                         RowName());

TEST(LogMessageTest, SilentHandlesWriteNothing) {
    LogPriority::defaultPriority()->setLevel(PLOG_TRACE);
    RecordCapture capture;
    LogMessage plain;
    LogMessage silent(true);
    for (LogMessage* message : {&plain, &silent}) {
        EXPECT_TRUE(message->mSilent);
        EXPECT_EQ(message->mPriority, LogPriority::defaultPriority());
        EXPECT_EQ(message->mLevel, PLOG_INFO);
        EXPECT_EQ(message->__print_log_("never %d", 1), 0);
    }
    EXPECT_TRUE(capture.records().empty());
}

TEST(LogMessageTest, NotSilentDefaultHandleWritesInfoWhenDefaultAllows) {
    RecordCapture capture;
    LogPriority::defaultPriority()->setLevel(PLOG_INFO);
    EXPECT_EQ(LogMessage(false).__print_log_("shown"), 1);
    LogPriority::defaultPriority()->setLevel(PLOG_WARN);
    EXPECT_EQ(LogMessage(false).__print_log_("hidden"), 0);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].priority, ANDROID_LOG_INFO);
    EXPECT_EQ(records[0].tag, "default");
    EXPECT_EQ(records[0].text, "shown");
}

TEST(LogMessageTest, TagAtWarnWritesUpToWarn) {
    LogPriority tag("MsgWarnTag");
    tag.setLevel(PLOG_WARN);
    RecordCapture capture;
    for (int level = PLOG_ERROR; level <= PLOG_TRACE; ++level) {
        LogMessage message(&tag, static_cast<pipeline_loglevel>(level));
        EXPECT_EQ(message.permission(), level <= PLOG_WARN) << level;
        EXPECT_EQ(message.__print_log_("at %d", level), level <= PLOG_WARN ? 1 : 0) << level;
    }
    EXPECT_EQ(capture.records().size(), 2u);
}

TEST(LogMessageTest, NegativeTagWritesNothing) {
    LogPriority tag("MsgNegative");
    tag.setLevel(static_cast<pipeline_loglevel>(-1));
    RecordCapture capture;
    LogMessage message(&tag, PLOG_ERROR);
    EXPECT_FALSE(message.permission());
    EXPECT_EQ(message.__print_log_("hidden"), 0);
    EXPECT_TRUE(capture.records().empty());
}

TEST(LogMessageTest, NullTagWritesNothing) {
    RecordCapture capture;
    LogMessage message(nullptr, PLOG_ERROR);
    EXPECT_EQ(message.mPriority, nullptr);
    EXPECT_FALSE(message.permission());
    EXPECT_EQ(message.__print_log_("hidden"), 0);
    EXPECT_TRUE(capture.records().empty());
}

TEST(LogMessageTest, LevelIsCheckedAgainWhenWriting) {
    LogPriority tag("MsgRecheck");
    RecordCapture capture;
    LogMessage message(&tag, PLOG_DEBUG);
    tag.setLevel(PLOG_INFO);
    EXPECT_FALSE(message.permission());
    EXPECT_EQ(message.__print_log_("lowered"), 0);
    tag.setLevel(PLOG_DEBUG);
    EXPECT_TRUE(message.permission());
    EXPECT_EQ(message.__print_log_("raised"), 1);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "raised");
}

struct LengthCase {
    const char* label;
    size_t length;
    size_t written;
};

class LogMessageLengthTest : public ::testing::TestWithParam<LengthCase> {};

TEST_P(LogMessageLengthTest, TextIsCutAt1023Bytes) {
    const LengthCase& c = GetParam();
    LogPriority tag("MsgLength");
    RecordCapture capture;
    const std::string text(c.length, 'x');
    LogMessage(&tag, PLOG_ERROR).__print_log_("%s", text.c_str());
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, text.substr(0, c.written));
}

INSTANTIATE_TEST_SUITE_P(, LogMessageLengthTest,
                         ::testing::ValuesIn(std::vector<LengthCase>{
                                 {"Empty", 0, 0},
                                 {"Exactly1023", 1023, 1023},
                                 {"Exactly1024", 1024, 1023},
                                 {"Far", 100000, 1023},
                         }),
                         RowName());

TEST(LogMessageTest, EmptyFormatWritesOneEmptyRecord) {
    LogPriority tag("MsgEmpty");
    RecordCapture capture;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"
    EXPECT_EQ(LogMessage(&tag, PLOG_ERROR).__print_log_(""), 1);
#pragma GCC diagnostic pop
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "");
}

TEST(LogMessageTest, NullFormatWritesNothing) {
    LogPriority tag("MsgNullFormat");
    RecordCapture capture;
    const char* format = nullptr;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    EXPECT_EQ(LogMessage(&tag, PLOG_ERROR).__print_log_(format), 0);
#pragma GCC diagnostic pop
    EXPECT_TRUE(capture.records().empty());
}

TEST(LogMessageTest, EachPrintWritesOneRecordAndReturnsWriteResult) {
    LogPriority tag("MsgTwice");
    RecordCapture capture(-5);
    LogMessage message(&tag, PLOG_WARN);
    EXPECT_EQ(message.__print_log_("one %s", "a"), -5);
    EXPECT_EQ(message.__print_log_("two %d%%", 2), -5);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].text, "one a");
    EXPECT_EQ(records[1].text, "two 2%");
}

TEST(LogMessageTest, NonFatalHandlesOutliveDestruction) {
    LogPriority tag("MsgNonFatal");
    { LogMessage message(&tag, PLOG_ERROR); }
    { LogMessage message(PLOG_TRACE); }
    SUCCEED();  // reaching here: no abort
}

TEST(LogMessageDeathTest, FatalHandleAbortsAfterItsRecord) {
    EXPECT_EXIT(
            {
                LogPriority::defaultPriority()->setLevel(PLOG_FATAL);
                LogMessage message(PLOG_FATAL);
                message.__print_log_("boom %d", 42);
            },
            KilledBySignal(SIGABRT), " D default +: boom 42");
}

TEST(LogMessageDeathTest, FatalHandleAbortsWithoutPrinting) {
    EXPECT_EXIT({ LogMessage message(PLOG_FATAL); }, KilledBySignal(SIGABRT), "");
}

TEST(LogMessageDeathTest, FatalHandleOnNullTagAbortsSilently) {
    EXPECT_EXIT(
            {
                LogMessage message(nullptr, PLOG_FATAL);
                if (message.permission() || message.__print_log_("x") != 0) _exit(3);
            },
            KilledBySignal(SIGABRT), "");
}

TEST(LogMessageDeathTest, FatalHandleOnSuppressingTagAbortsWithoutText) {
    EXPECT_EXIT(
            {
                LogPriority tag("MsgFatalNegative");
                tag.setLevel(static_cast<pipeline_loglevel>(-1));
                LogMessage message(&tag, PLOG_FATAL);
                message.__print_log_("hidden text");
            },
            KilledBySignal(SIGABRT), Not(HasSubstr("hidden text")));
}

}  // namespace
