// The recorder at a crash: in forked children that die of a fault, an abort or a stack overflow,
// the recorded lines reach the log once each, whole and in capture order, before the handler that
// was installed before the library's (a stand-in for the platform's) gets the original siginfo.
#define PLOG_RECORDER 1

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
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
