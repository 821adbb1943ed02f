// PLOG_RAW: one record formatted by the library's own formatter, from a signal handler too.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "testSupport.h"

namespace {

LogPriority& rawTag() {
    static LogPriority* tag = new LogPriority("RawLogTag");
    return *tag;
}

class RawLogTest : public ::testing::Test {
  protected:
    void SetUp() override { rawTag().setLevel(PLOG_DEBUG); }
};

TEST_F(RawLogTest, WritesTheTextAsPrintfDoesAtTheLevelsPriority) {
    RecordCapture capture(7);
    char expected[128];
    std::snprintf(expected, sizeof(expected), "frame %d: %-5s|%08.3f|%#x|%c|%%", 42, "isp", 3.25,
                  255u, 'z');
    EXPECT_EQ(PLOG_RAW(&rawTag(), PLOG_WARN, "frame %d: %-5s|%08.3f|%#x|%c|%%", 42, "isp", 3.25,
                       255u, 'z'),
              7);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].tag, "RawLogTag");
    EXPECT_EQ(records[0].priority, ANDROID_LOG_WARN);
    EXPECT_EQ(records[0].text, expected);
}

TEST_F(RawLogTest, SuppressedOrNullTagWritesNothingAndEvaluatesNoArgument) {
    RecordCapture capture;
    int evaluated = 0;
    EXPECT_EQ(PLOG_RAW(&rawTag(), PLOG_VERBOSE, "value %d", ++evaluated), 0);
    LogPriority* none = nullptr;
    EXPECT_EQ(PLOG_RAW(none, PLOG_ERROR, "value %d", ++evaluated), 0);
    EXPECT_EQ(PLOG_RAW(&rawTag(), 5, "value %d", ++evaluated), 0);  // an integer level
    EXPECT_EQ(evaluated, 0);
    EXPECT_TRUE(capture.records().empty());
}

// No override, no abort, no count: the tag's level alone decides, and a fatal level only writes.
TEST_F(RawLogTest, FatalWritesAndReturnsWithoutTheOverride) {
    RecordCapture capture;
    OverrideDigit override('1');
    EXPECT_EQ(PLOG_RAW(&rawTag(), PLOG_DEBUG, "debug %d", 1), 1);
    EXPECT_EQ(PLOG_RAW(&rawTag(), PLOG_FATAL, "fatal %d", 2), 1);
    EXPECT_EQ(levelOf(&rawTag()), PLOG_DEBUG);
    ASSERT_EQ(capture.records().size(), 2u);
    EXPECT_EQ(capture.records()[1].text, "fatal 2");
}

// Formats the library's formatter leaves to the C library are written as they stand, marked.
struct UnformattedCase {
    const char* label;
    const char* format;
};
class RawLogUnformattedTest : public ::testing::TestWithParam<UnformattedCase> {};
TEST_P(RawLogUnformattedTest, FormatWrittenAsItStands) {
    const UnformattedCase& c = GetParam();
    rawTag().setLevel(PLOG_DEBUG);
    RecordCapture capture;
    int count = 0;
    const int saved = errno;
    // The arguments match every format of the table; the format is not a literal on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    (void)PLOG_RAW(&rawTag(), PLOG_ERROR, c.format, 1, 2.0L, &count);
#pragma GCC diagnostic pop
    EXPECT_EQ(errno, saved);
    EXPECT_EQ(count, 0);
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].text, std::string("[raw: unformatted] ") + c.format);
}
INSTANTIATE_TEST_SUITE_P(, RawLogUnformattedTest,
                         ::testing::ValuesIn(std::vector<UnformattedCase>{
                                 {"Errno", "%m and %d"},
                                 {"Positional", "%1$d"},
                                 {"LongDouble", "%d %Lf"},
                                 {"WritesThroughPointer", "%d %Lf %n"},
                         }),
                         RowName());

// A '%' with flags, a width, a precision or a length, written as the C library's printf writes
// it, a '*' taking its argument all the same.
struct PercentCase {
    const char* label;
    const char* format;  // given the arguments 7 and 8
};
class RawLogPercentTest : public ::testing::TestWithParam<PercentCase> {};
TEST_P(RawLogPercentTest, WrittenAsPrintfWritesIt) {
    const PercentCase& c = GetParam();
    RecordCapture capture;
    char expected[64];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    std::snprintf(expected, sizeof(expected), c.format, 7, 8);
    (void)PLOG_RAW(&rawTag(), PLOG_ERROR, c.format, 7, 8);
#pragma GCC diagnostic pop
    ASSERT_EQ(capture.records().size(), 1u);
#if defined(__BIONIC__)
    // bionic's padding of a '%' is left to its vsnprintf, which a signal handler may not call.
    EXPECT_EQ(capture.records()[0].text, std::string("[raw: unformatted] ") + c.format);
#else
    EXPECT_EQ(capture.records()[0].text, expected) << c.format;
#endif
}
INSTANTIATE_TEST_SUITE_P(, RawLogPercentTest,
                         ::testing::ValuesIn(std::vector<PercentCase>{
                                 {"Width", "%5%|%d"},
                                 {"LeftAndZero", "%-5%|%05%|%d"},
                                 {"SignSpaceAlternate", "%+ #3%|%d"},
                                 {"Precision", "%.3%|%5.2%|%d"},
                                 {"Lengths", "%l%|%ll%|%hh%|%z%|%j%|%t%|%d"},
                                 {"StarWidthTakesItsArgument", "%*%|%d"},
                                 {"StarPrecisionTakesItsArgument", "%.*%|%d"},
                         }),
                         RowName());

// From a handler that interrupts a thread holding the registry's lock: a write that took it,
// or allocated, would hang here.
std::atomic<int> gHandlerResult{-1};
void rawHandler(int) {
    gHandlerResult = PLOG_RAW(&rawTag(), PLOG_ERROR, "in the handler: %s %d", "signal", 10);
}

TEST_F(RawLogTest, WritesFromASignalHandlerWhileTheLockIsHeld) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    if (child == 0) {
        (void)dup2(pipeFds[1], STDERR_FILENO);
        (void)rawTag();
        (void)std::signal(SIGUSR1, rawHandler);
        std::lock_guard<std::mutex> lock(Logger::sMutex);
        (void)raise(SIGUSR1);
        _exit(gHandlerResult.load() > 0 ? 0 : 1);
    }
    close(pipeFds[1]);
    EXPECT_EQ(reapChild(child, std::chrono::steady_clock::now() + std::chrono::seconds(30)), 0);
    char output[4096] = {};
    const ssize_t length = read(pipeFds[0], output, sizeof(output) - 1);
    close(pipeFds[0]);
    ASSERT_GT(length, 0);
    EXPECT_THAT(output, ::testing::HasSubstr("RawLogTag: in the handler: signal 10\n"));
}

}  // namespace
