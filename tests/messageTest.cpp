// Message handles: when they write, what they write, and fatal handles ending the process.
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testSupport.h"
#include "textPattern.h"

using ::testing::HasSubstr;
using ::testing::KilledBySignal;
using ::testing::Not;

namespace {

// One row of the mapping from a message level to an Android priority. The level is a plain int so
// that rows can also hold values the enum does not name, such as 7 and -1; the test casts it.
struct PriorityCase {
    const char* label;
    int level;
    int androidPriority;
};

class LogMessagePriorityTest : public ::testing::TestWithParam<PriorityCase> {};

TEST_P(LogMessagePriorityTest, LevelMapsToAndroidPriority) {
    const PriorityCase& c = GetParam();
    LogPriority tag("MsgPriority");
    // A message passes when its level is at most the tag's, so 100 lets each row through, even
    // Seven, and the mapping alone decides what the record carries.
    tag.setLevel(static_cast<pipeline_loglevel>(100));
    RecordCapture capture;
    {
        LogMessage message(&tag, static_cast<pipeline_loglevel>(c.level));
        // The 1 is what a default RecordCapture gives back as the write's result; captures built
        // with -7 or -5 below give back those instead.
        EXPECT_EQ(message.__print_log_("level %d", c.level), 1);
        message.mSilent = true;  // keeps the fatal row from ending the test
    }
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].priority, c.androidPriority);
    EXPECT_EQ(records[0].tag, "MsgPriority");
    EXPECT_EQ(records[0].text, "level " + std::to_string(c.level));
}

// Error to Verbose map one to one and Trace shares VERBOSE with Verbose. The levels outside that
// span, which are Fatal, 7 and -1, come out as DEBUG, so a fatal record does not show an Android
// fatal priority.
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
    // With the default tag at TRACE an INFO message would pass, so the zero results below can come
    // from silence alone.
    LogPriority::defaultPriority()->setLevel(PLOG_TRACE);
    RecordCapture capture;
    LogMessage plain;
    LogMessage silent(true);
    // The handle built without arguments must be in the same state as the one built with true:
    // silent, on the default tag, at INFO.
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
    // INFO ranks above WARN, so lowering the shared default tag hides the second handle although
    // it is built exactly like the first. A tag change therefore reaches handles without a level
    // of their own.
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
    // The loop starts at ERROR because a fatal handle that is not silenced ends the process when
    // it is destroyed.
    for (int level = PLOG_ERROR; level <= PLOG_TRACE; ++level) {
        LogMessage message(&tag, static_cast<pipeline_loglevel>(level));
        EXPECT_EQ(message.permission(), level <= PLOG_WARN) << level;
        EXPECT_EQ(message.__print_log_("at %d", level), level <= PLOG_WARN ? 1 : 0) << level;
    }
    // ERROR and WARN, the two levels at or below the tag's.
    EXPECT_EQ(capture.records().size(), 2u);
}

TEST(LogMessageTest, NegativeTagWritesNothing) {
    LogPriority tag("MsgNegative");
    // A level of -1 lies below ERROR, so even the most severe non-fatal message fails the
    // comparison.
    tag.setLevel(static_cast<pipeline_loglevel>(-1));
    RecordCapture capture;
    LogMessage message(&tag, PLOG_ERROR);
    EXPECT_FALSE(message.permission());
    EXPECT_EQ(message.__print_log_("hidden"), 0);
    EXPECT_TRUE(capture.records().empty());
}

TEST(LogMessageTest, NullTagWritesNothing) {
    RecordCapture capture;
    // The null tag is kept as it is and not replaced by the default one, so both permission() and
    // the print have to cope with a null mPriority.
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
    // The handle exists before the tag is lowered. A permission remembered from construction would
    // still let this DEBUG message through; after the tag goes back to DEBUG the same handle must
    // write again.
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

// The records and text bytes that the dump reports for the tag named `name` (one such tag).
std::pair<uint64_t, uint64_t> writeCountsOf(const std::string& name) {
    const std::string dump = logDumpString();
    // The leading newline and the closing quote pin the match to the whole name, so "Tag1" does
    // not find the line of "Tag10". The name goes into the pattern unescaped and must hold no
    // characters special to it. The final bracket makes the byte count match to its last digit.
    const TextPattern line("\ntag \"" + name + "\" [^\n]* records=(\\d+) bytes=(\\d+)[ \n]");
    TextMatch m;
    if (!line.occursIn(dump, &m)) {
        // ASSERT macros need a void function, so the failure is added by hand. It also keeps a
        // caller that expects zero counts from passing on the zeros returned here.
        ADD_FAILURE() << "no dump line for " << name << " in:\n" << dump;
        return {0, 0};
    }
    return {std::stoull(m.str(1)), std::stoull(m.str(2))};
}

// The text a record of `format` has always carried: formatted into a cleared 1024-byte buffer.
__attribute__((format(printf, 2, 3))) std::string clearedBufferText(int* result, const char* format,
                                                                    ...) {
    // The zeros end the text even if the formatter stops at an error without writing a terminator.
    char text[1024] = {};
    va_list args;
    va_start(args, format);
    *result = std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    return text;
}

struct TextCase {
    const char* label;
    size_t length;     // of the text given through "%s"
    bool formatError;  // instead, a wide character the C locale cannot convert, after "abc "
};

class LogMessageTextTest : public ::testing::TestWithParam<TextCase> {};

// The text is cut to 1023 bytes; a format error keeps the text before the error. The write's
// result comes back unchanged, and the dump counts the bytes written.
TEST_P(LogMessageTextTest, TextAndResultAsFormattedIntoAClearedBuffer) {
    const TextCase& c = GetParam();
    // A fresh name gives the dump a single line for this tag, with counts that start at zero.
    const std::string name = freshName("MsgText");
    LogPriority tag(name);
    const std::string text(c.length, 'x');
    const wchar_t unconvertible[] = {0x100, 0};
    int formatted = 0;
    const std::string expected =
            c.formatError ? clearedBufferText(&formatted, "abc %ls def", unconvertible)
                          : clearedBufferText(&formatted, "%s", text.c_str());
    // Checks the expectation itself before it is used: the error row needs a formatter that really
    // fails, and the other rows must equal a plain cut at 1023 bytes.
    if (c.formatError) {
        ASSERT_LT(formatted, 0) << "the formatter took the wide character";
    } else {
        ASSERT_EQ(expected, text.substr(0, 1023));
    }

    // A result of -7 cannot be mistaken for a length or for the usual 0 and 1, so it shows that
    // the print hands back the write's own result.
    RecordCapture capture(-7);
    LogMessage message(&tag, PLOG_ERROR);
    const int result = c.formatError ? message.__print_log_("abc %ls def", unconvertible)
                                     : message.__print_log_("%s", text.c_str());
    EXPECT_EQ(result, -7);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, expected);
    // The bytes are those after the cut, so the row of 5000 counts 1023. The record is counted
    // although its write returned a negative result.
    EXPECT_EQ(writeCountsOf(name), std::make_pair(uint64_t{1}, uint64_t{expected.size()}));
}

// The rows sit on both sides of the limit: 1022 and 1023 bytes fit whole, while 1024 loses its
// last byte to the terminator.
INSTANTIATE_TEST_SUITE_P(, LogMessageTextTest,
                         ::testing::ValuesIn(std::vector<TextCase>{
                                 {"Empty", 0, false},
                                 {"Length1022", 1022, false},
                                 {"Exactly1023", 1023, false},
                                 {"Exactly1024", 1024, false},
                                 {"Length5000", 5000, false},
                                 {"Far", 100000, false},
                                 {"FormatError", 0, true},
                         }),
                         RowName());

// Unlike a null format, an empty one still reaches the write and returns its result.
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

// The print stops before the write, hence 0 and not the capture's 1.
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
    // The "%%" comes out as one percent sign, and nothing of the first text is left in the second:
    // a handle can print repeatedly.
    EXPECT_EQ(message.__print_log_("two %d%%", 2), -5);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].text, "one a");
    EXPECT_EQ(records[1].text, "two 2%");
}

// Neither handle prints, so this covers destruction alone, with a tag given and with a level only.
TEST(LogMessageTest, NonFatalHandlesOutliveDestruction) {
    LogPriority tag("MsgNonFatal");
    { LogMessage message(&tag, PLOG_ERROR); }
    { LogMessage message(PLOG_TRACE); }
    SUCCEED();  // reaching here: no abort
}

// More threads than the counts have shards, in two waves, so that shards are owned, shared,
// given back at thread exit and taken again; through _log() and through a caller's tag.
TEST(WriteCountTest, DumpCountsAreExactAfterWritersStop) {
    const std::string byName = freshName("CountByName");
    const std::string owned = freshName("CountOwned");
    LogPriority ownedTag(owned);
    constexpr int kThreads = 20;
    constexpr int kMessages = stressCount(2000, 200);
    std::atomic<uint64_t> expectedBytes{0};
    RecordCapture capture;
    for (int wave = 0; wave < 2; ++wave) {
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t) {
            // The thread number is copied because the loop moves on while the thread runs; the
            // rest may be captured by reference because the wave is joined before any of it
            // changes or goes away.
            writers.emplace_back([&, t] {
                uint64_t bytes = 0;
                for (int i = 0; i < kMessages; ++i) {
                    // With no buffer snprintf only measures: "w0 t3 i12" gives 9. This makes the
                    // expected bytes independent of the library's own counting.
                    const int written = std::snprintf(nullptr, 0, "w%d t%d i%d", wave, t, i);
                    if (t % 2 == 0) {
                        _log(byName.c_str(), PLOG_WARN).__print_log_("w%d t%d i%d", wave, t, i);
                    } else {
                        LogMessage(&ownedTag, PLOG_WARN).__print_log_("w%d t%d i%d", wave, t, i);
                    }
                    bytes += static_cast<uint64_t>(written);
                }
                // Added once per thread, from a local sum.
                expectedBytes.fetch_add(bytes);
            });
        }
        // The counts are compared after the joins, when no writer can still be adding to them.
        for (auto& writer : writers) writer.join();
    }
    // Two waves, half of the 20 threads on each tag: with 2000 messages that is 2 * 20 / 2 * 2000
    // = 40000. The halves are equal because the number of threads is even.
    const uint64_t perTag = uint64_t{2} * kThreads / 2 * kMessages;
    const auto [nameRecords, nameBytes] = writeCountsOf(byName);
    const auto [ownedRecords, ownedBytes] = writeCountsOf(owned);
    EXPECT_EQ(nameRecords, perTag);
    EXPECT_EQ(ownedRecords, perTag);
    // The expected bytes were summed over both tags, so the two dump figures are added before
    // comparing.
    EXPECT_EQ(nameBytes + ownedBytes, expectedBytes.load());
    EXPECT_EQ(capture.records().size(), 2 * perTag);
}

// A destroyed tag's counts are reused, and a new tag starts at zero.
TEST(WriteCountTest, NewTagStartsAtZeroWhereAnOldOneCounted) {
    RecordCapture capture;
    for (int round = 0; round < 3; ++round) {
        const std::string name = freshName("CountReused");
        // Destroyed at the end of the round, which leaves its counts for the next round's tag to
        // take over.
        LogPriority tag(name);
        EXPECT_EQ(writeCountsOf(name), std::make_pair(uint64_t{0}, uint64_t{0}));
        LogMessage(&tag, PLOG_ERROR).__print_log_("%s", "four");
        // A second thread writes so that the total has to combine counts from two threads: 4 bytes
        // of "four" and 6 of "six..." make 10. The join comes before the dump is read.
        std::thread([&tag] { LogMessage(&tag, PLOG_ERROR).__print_log_("%s", "six..."); }).join();
        EXPECT_EQ(writeCountsOf(name), std::make_pair(uint64_t{2}, uint64_t{10}));
    }
}

// The block runs in a child process, so the default tag's level is unchanged here. The record must
// be out before the destructor aborts, and it shows D because a fatal level maps to DEBUG.
TEST(LogMessageDeathTest, FatalHandleAbortsAfterItsRecord) {
    EXPECT_EXIT(
            {
                LogPriority::defaultPriority()->setLevel(PLOG_FATAL);
                LogMessage message(PLOG_FATAL);
                message.__print_log_("boom %d", 42);
            },
            KilledBySignal(SIGABRT), " D default +: boom 42");
}

// The abort comes from destruction, not from printing. The empty pattern matches any output, so
// only the signal is checked.
TEST(LogMessageDeathTest, FatalHandleAbortsWithoutPrinting) {
    EXPECT_EXIT({ LogMessage message(PLOG_FATAL); }, KilledBySignal(SIGABRT), "");
}

// A failed expectation inside the child would not reach this process, so a wrong answer leaves
// with code 3, which is not the SIGABRT that is expected.
TEST(LogMessageDeathTest, FatalHandleOnNullTagAbortsSilently) {
    EXPECT_EXIT(
            {
                LogMessage message(nullptr, PLOG_FATAL);
                if (message.permission() || message.__print_log_("x") != 0) _exit(3);
            },
            KilledBySignal(SIGABRT), "");
}

// The tag's level governs the text but not the abort: at -1 the message is hidden and the process
// still ends.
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
