// The recorder at a crash: in forked children that die of a fault, an abort or a stack overflow,
// the recorded lines reach the log once each, whole and in capture order, before the handler that
// was installed before the library's (a stand-in for the platform's) gets the original siginfo.
#define PLOG_RECORDER 1

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "crashSupport.h"

namespace {

using crash_test::Outcome;
using ::testing::StartsWith;

// A tag whose debug and verbose lines are recorded, made in the child.
LogPriority* recordedTag(const char* name) {
    LogPriority* tag = Logger::instance()->findPriority(name);
    tag->setLevel(PLOG_INFO);
    logRecordLevels(name, PLOG_TRACE);
    return tag;
}

void recordLines(LogPriority* tag, const char* what, int count) {
    for (int i = 0; i < count; ++i) (void)PLOGV(tag, "%s line %d of %s", what, i, "the crash");
}

// The texts recordLines() leaves, as the end of their recorded lines.
std::vector<std::string> linesOf(const char* what, int count) {
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) {
        texts.push_back(std::string("] ") + what + " line " + std::to_string(i) + " of the crash");
    }
    return texts;
}

size_t countLinesWith(const Outcome& outcome, const std::string& text) {
    size_t count = 0;
    for (const std::string& line : outcome.lines) count += line.find(text) != std::string::npos;
    return count;
}

TEST(CrashRecordTest, NullDereferenceWritesTheRecordedLinesFirst) {
    const Outcome outcome = crash_test::inChild([] {
        recordLines(recordedTag("CrashNull"), "null", 40);
        crash_test::faultAtKnownAddress();
    });
    EXPECT_EQ(outcome.status, 128 + SIGSEGV);
    crash_test::expectWrittenOnceBefore(outcome, linesOf("null", 40), crash_test::faultLine());
    EXPECT_EQ(countLinesWith(outcome, "fatal signal 11 (SIGSEGV)"), 1u)
            << crash_test::joined(outcome);
}

TEST(CrashRecordTest, AbortWritesTheRecordedLinesFirst) {
    const Outcome outcome = crash_test::inChild([] {
        recordLines(recordedTag("CrashAbort"), "abort", 10);
        std::abort();
    });
    EXPECT_EQ(outcome.status, 128 + SIGABRT);
    crash_test::expectWrittenOnceBefore(outcome, linesOf("abort", 10),
                                        StartsWith("stand-in handler: signal 6 code -6 "));
}

// Sanitizers' frames are larger, and their runtimes' handlers run on the stack too.
#if defined(PLOG_TEST_UNDER_TSAN) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

// Deep enough to overflow any stack; the frame's use after the call keeps it a real call.
[[gnu::noinline]] int overflow(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    return depth < INT32_MAX ? overflow(depth + 1) + frame[0] : 0;
}

TEST(CrashRecordTest, StackOverflowIsWrittenOnTheAlternateStack) {
    const Outcome outcome = crash_test::inChild([] {
        // What bionic gives every thread: 16 KiB (the host's C library gives none).
        static unsigned char alternate[16 * 1024];
        std::memset(alternate, crash_test::kStackFill, sizeof(alternate));
        crash_test::gWatchedStack = alternate;
        crash_test::gWatchedStackSize = sizeof(alternate);
        stack_t stack{};
        stack.ss_sp = alternate;
        stack.ss_size = sizeof(alternate);
        (void)sigaltstack(&stack, nullptr);
        recordLines(recordedTag("CrashOverflow"), "overflow", 10);
        (void)overflow(0);
    });
    EXPECT_EQ(outcome.status, 128 + SIGSEGV);
    crash_test::expectWrittenOnceBefore(outcome, linesOf("overflow", 10),
                                        StartsWith("stand-in handler: signal 11 "));
    // The write leaves the platform's handler a quarter of the stack at least (bionic's 16 KiB).
    const std::vector<size_t> used =
            crash_test::linesStartingWith(outcome, "alternate stack used ");
    ASSERT_EQ(used.size(), 1u) << crash_test::joined(outcome);
    const long bytes = std::strtol(outcome.lines[used[0]].c_str() + 21, nullptr, 10);
    std::printf("alternate stack used by the crash write: %ld bytes\n", bytes);
    if (!kSanitized) {
        EXPECT_LT(bytes, 12 * 1024) << crash_test::joined(outcome);
    }
}

TEST(CrashRecordTest, TwoThreadsFaultingAtOnceWriteOnce) {
    const Outcome outcome = crash_test::inChild([] {
        LogPriority* tag = recordedTag("CrashTwo");
        recordLines(tag, "two", 20);
        std::atomic<int> ready{0};
        const auto crash = [&ready] {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            crash_test::faultAtKnownAddress();
        };
        std::thread first(crash);
        std::thread second(crash);
        first.join();
        second.join();
    });
    EXPECT_EQ(outcome.status, 128 + SIGSEGV);
    crash_test::expectWrittenOnceBefore(outcome, linesOf("two", 20), crash_test::faultLine());
    EXPECT_EQ(countLinesWith(outcome, "fatal signal 11 (SIGSEGV)"), 1u)
            << crash_test::joined(outcome);
}

// Other threads record as fast as they can while one thread crashes. Every line written is
// whole, once, in its thread's capture order, all of them before the stand-in; as many as the
// closing line counts, within the bound; the crashing thread's own lines all among them, though
// the others' newest alone would fill the bound.
TEST(CrashRecordTest, CrashWhileOtherThreadsRecordFlatOut) {
    constexpr int kRecorders = stressCount(4, 2);
    constexpr int kCrasher = 99;
    constexpr int kCrasherLines = 30;
    const Outcome outcome = crash_test::inChild([] {
        LogPriority* busy = recordedTag("CrashFlat");
        // The crashing thread's ring and site are made before the others start, so that its
        // first record takes its ring without waiting on the list lock behind theirs.
        const auto crasherLine = [busy](int i) {
            (void)PLOGV(busy, "flat %d %d %s end", kCrasher, i, "0123456789");
        };
        crasherLine(-1);
        std::atomic<int> running{0};
        std::vector<std::thread> recorders;
        for (int t = 0; t < kRecorders; ++t) {
            recorders.emplace_back([busy, t, &running] {
                for (int i = 0;; ++i) {
                    (void)PLOGV(busy, "flat %d %d %s end", t, i, "0123456789");
                    if (i == 0) running.fetch_add(1);
                }
            });
        }
        while (running.load() < kRecorders) {
        }
        for (int i = 0; i < kCrasherLines; ++i) crasherLine(i);
        crash_test::faultAtKnownAddress();
    });
    EXPECT_EQ(outcome.status, 128 + SIGSEGV);
    std::map<int, std::vector<int>> indexesOf;
    size_t recorded = 0;
    size_t lastRecorded = 0;
    for (size_t n = 0; n < outcome.lines.size(); ++n) {
        const std::string& line = outcome.lines[n];
        const size_t at = line.find("] flat ");
        if (line.find("[recorded ") == std::string::npos || at == std::string::npos) continue;
        int thread = -1;
        int index = -1;
        char rest[32] = {};
        ASSERT_EQ(std::sscanf(line.c_str() + at, "] flat %d %d %31[^\n]", &thread, &index, rest), 3)
                << line;
        EXPECT_STREQ(rest, "0123456789 end") << line;
        std::vector<int>& indexes = indexesOf[thread];
        if (!indexes.empty()) {
            EXPECT_GT(index, indexes.back()) << line;
        }
        indexes.push_back(index);
        ++recorded;
        lastRecorded = n;
    }
    const std::vector<size_t> closing =
            crash_test::linesEndingWith(outcome, std::to_string(recorded) + " written");
    ASSERT_EQ(closing.size(), 1u) << crash_test::joined(outcome);
    EXPECT_LE(recorded, 1000u);
    EXPECT_GT(recorded, 0u);
    const std::vector<size_t> standIn = crash_test::linesStartingWith(outcome, "stand-in handler:");
    ASSERT_FALSE(standIn.empty()) << crash_test::joined(outcome);
    EXPECT_EQ(outcome.lines[standIn[0]], crash_test::faultLine());
    EXPECT_GT(standIn[0], lastRecorded);
    std::vector<int>& crasher = indexesOf[kCrasher];
    if (!crasher.empty() && crasher.front() == -1) crasher.erase(crasher.begin());
    std::printf("written at the crash: %zu records, %zu of the crashing thread's %d\n", recorded,
                crasher.size(), kCrasherLines);
    ASSERT_EQ(crasher.size(), static_cast<size_t>(kCrasherLines))
            << ::testing::PrintToString(crasher) << "\n"
            << crash_test::joined(outcome);
    for (int i = 0; i < kCrasherLines; ++i) EXPECT_EQ(crasher[static_cast<size_t>(i)], i);
}

// ---- A fatal message ------------------------------------------------------------------------

enum class FatalRoad { Message, Check, UnprintedHandle };
struct FatalCase {
    const char* label;
    FatalRoad road;
    const char* last;  // the end of the road's own line, or null
};
class CrashFatalTest : public ::testing::TestWithParam<FatalCase> {};

// More is held than a crash writes: the fatal message writes as a crash does, at most the bound,
// the calling thread's newest first, between one header and one footer; the abort that follows
// writes no second pair, and the platform's handler gets it.
TEST_P(CrashFatalTest, WritesTheBoundOnceThisThreadsFirst) {
    const FatalCase& c = GetParam();
    constexpr int kOwn = 600;
    constexpr int kOther = 900;
    const Outcome outcome = crash_test::inChild([&c] {
        LogPriority* tag = recordedTag("CrashFatal");
        std::thread([tag] { recordLines(tag, "other", kOther); }).join();
        recordLines(tag, "own", kOwn);
        switch (c.road) {
            case FatalRoad::Message:
                (void)PLOGF(tag, "the end %d", 1);
                break;
            case FatalRoad::Check:
                PLOG_CHECK(kOwn < 0, "CrashFatal", "the end %d", 2);
                break;
            case FatalRoad::UnprintedHandle: {
                LogMessage fatal(tag, PLOG_FATAL);
                break;
            }
        }
    });
    EXPECT_EQ(outcome.status, 128 + SIGABRT);
    std::vector<std::string> expected = linesOf("own", kOwn);
    const std::vector<std::string> other = linesOf("other", kOther);
    // The bound's rest: the other thread's newest, which are older than all of this thread's.
    expected.insert(expected.begin(), other.end() - (1000 - kOwn), other.end());
    const std::string standIn = "stand-in handler: signal " + std::to_string(SIGABRT) + " code ";
    crash_test::expectWrittenOnceBefore(outcome, expected, StartsWith(standIn));
    EXPECT_EQ(countLinesWith(outcome, "] other line "), static_cast<size_t>(1000 - kOwn))
            << crash_test::joined(outcome);
    EXPECT_EQ(countLinesWith(outcome, "the recorded records follow"), 1u)
            << crash_test::joined(outcome);
    EXPECT_EQ(countLinesWith(outcome, "fatal message in tid "), 1u) << crash_test::joined(outcome);
    const std::vector<size_t> footer = crash_test::linesEndingWith(
            outcome, "end of the recorded records at the fatal message: 1000 written");
    ASSERT_EQ(footer.size(), 1u) << crash_test::joined(outcome);
    EXPECT_EQ(countLinesWith(outcome, "end of the recorded records"), 1u)
            << crash_test::joined(outcome);
    EXPECT_GT(footer[0], crash_test::linesEndingWith(outcome, expected.back()).at(0));
    if (c.last != nullptr) {
        const std::vector<size_t> last = crash_test::linesEndingWith(outcome, c.last);
        ASSERT_EQ(last.size(), 1u) << crash_test::joined(outcome);
        EXPECT_GT(last[0], footer[0]);
    }
}

INSTANTIATE_TEST_SUITE_P(, CrashFatalTest,
                         ::testing::ValuesIn(std::vector<FatalCase>{
                                 {"FatalMessage", FatalRoad::Message, "CrashFatal: the end 1"},
                                 {"FailedCheck", FatalRoad::Check,
                                  "CrashFatal: Check failed: kOwn < 0: the end 2"},
                                 {"UnprintedFatalHandle", FatalRoad::UnprintedHandle, nullptr},
                         }),
                         RowName());

// ---- When the handlers are there ----------------------------------------------------------

// The number of fatal signals whose action is not the stand-in's.
int notStandIn() {
    int count = 0;
    for (int signal : crash_test::kFatalSignals) {
        struct sigaction current {};
        (void)sigaction(signal, nullptr, &current);
        count += current.sa_sigaction == crash_test::standInHandler ? 0 : 1;
    }
    return count;
}

enum class Configure { Call, Property };
struct ArmingCase {
    const char* label;
    Configure configure;
};
class CrashArmingTest : public ::testing::TestWithParam<ArmingCase> {};

// Nothing of the library's until recording is configured, every handler then, and the stand-in
// back once the last pattern is cleared; the dump says which.
TEST_P(CrashArmingTest, HandlersOnlyWhileRecording) {
    const ArmingCase& c = GetParam();
    const Outcome outcome = crash_test::inChild([&c] {
        LogPriority* tag = Logger::instance()->findPriority("CrashArming");
        (void)PLOGV(tag, "suppressed %d", 1);
        (void)PLOGE(tag, "written %d", 2);
        (void)logFlushRecorded();
        (void)logReloadLevels();
        if (notStandIn() != 0) _exit(10);
        if (c.configure == Configure::Call) {
            logRecordLevels("CrashArming", PLOG_TRACE);
        } else {
            (void)property_set("persist.vendor.cam.plog.record", "CrashArming:6");
            (void)logReloadLevels();
        }
        if (notStandIn() != static_cast<int>(std::size(crash_test::kFatalSignals))) _exit(11);
        if (logDumpString().find("\ncrash handlers on\n") == std::string::npos) _exit(13);
        if (c.configure == Configure::Call) {
            logClearRecording("CrashArming");
        } else {
            (void)property_set("persist.vendor.cam.plog.record", "");
            (void)logReloadLevels();
        }
        if (logDumpString().find("\ncrash handlers off\n") == std::string::npos) _exit(14);
        _exit(notStandIn() == 0 ? 0 : 12);
    });
    EXPECT_EQ(outcome.status, 0) << crash_test::joined(outcome);
}

INSTANTIATE_TEST_SUITE_P(, CrashArmingTest,
                         ::testing::ValuesIn(std::vector<ArmingCase>{
                                 {"ByCall", Configure::Call},
                                 {"ByProperty", Configure::Property},
                         }),
                         RowName());

}  // namespace
