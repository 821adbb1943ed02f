// The crash handlers' own behaviour, with a writer of the test's in place of the recorder's: what
// the previous action gets, a fault inside the write, handlers installed over the library's, and
// the previous actions put back exactly. Every case runs in a forked child that dies.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "crashSupport.h"
#include "pipelineLogTestHooks.h"

namespace {

using crash_test::Outcome;

LogPriority& crashTag() {
    static LogPriority* tag = new LogPriority("CrashHandlerTag");
    return *tag;
}

// What the writer writes at a crash, one record each.
const std::vector<std::string> kWritten = {"crash record 0", "crash record 1", "crash record 2"};

size_t writeThree(size_t maxRecords) {
    size_t written = 0;
    for (; written < 3 && written < maxRecords; ++written) {
        (void)PLOG_RAW(&crashTag(), PLOG_ERROR, "crash record %zu", written);
    }
    return written;
}

// A write that faults in its formatting, on a string pointer into the unmapped first page.
const char* const kBadString = reinterpret_cast<const char*>(0x28);
size_t writeThroughBadString(size_t) {
    (void)PLOG_RAW(&crashTag(), PLOG_ERROR, "before the bad string");
    (void)PLOG_RAW(&crashTag(), PLOG_ERROR, "bad string %s", kBadString);
    (void)PLOG_RAW(&crashTag(), PLOG_ERROR, "after the bad string");
    return 3;
}

// ---- What the previous action is ----------------------------------------------------------

void plainHandler(int signal) {
    char line[64];
    char* end = crash_test::appendText(line, "plain handler: signal ");
    end = crash_test::appendSigned(end, signal);
    *end++ = '\n';
    (void)!write(STDERR_FILENO, line, static_cast<size_t>(end - line));
    (void)std::signal(signal, SIG_DFL);
}

// A handler installed with a mask and SA_RESETHAND: it says whether it runs as the kernel runs
// it (SIGUSR2 and the signal itself blocked, the action reset to the default).
void flaggedHandler(int signal) {
    sigset_t blocked;
    (void)pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    struct sigaction current {};
    (void)sigaction(signal, nullptr, &current);
    char line[96];
    char* end = crash_test::appendText(line, "flagged handler: usr2 blocked ");
    end = crash_test::appendSigned(end, sigismember(&blocked, SIGUSR2));
    end = crash_test::appendText(end, ", signal blocked ");
    end = crash_test::appendSigned(end, sigismember(&blocked, signal));
    end = crash_test::appendText(end, ", reset ");
    end = crash_test::appendSigned(end, current.sa_handler == SIG_DFL ? 1 : 0);
    *end++ = '\n';
    (void)!write(STDERR_FILENO, line, static_cast<size_t>(end - line));
}

enum class Previous { Plain, Flagged, Default, Ignored };

struct PreviousCase {
    const char* label;
    Previous previous;
    bool fault;           // a null dereference; else the signal sent by kill()
    int status;           // the child's
    bool written;         // the records are in the output
    const char* handler;  // the line the previous handler writes, or null
};

class CrashPreviousActionTest : public ::testing::TestWithParam<PreviousCase> {};

TEST_P(CrashPreviousActionTest, ProcessEndsAsWithoutTheLibrary) {
    const PreviousCase& c = GetParam();
    const Outcome outcome = crash_test::inChild([&c] {
        struct sigaction action {};
        sigemptyset(&action.sa_mask);
        action.sa_handler = c.previous == Previous::Plain     ? plainHandler
                            : c.previous == Previous::Flagged ? flaggedHandler
                            : c.previous == Previous::Default ? SIG_DFL
                                                              : SIG_IGN;
        if (c.previous == Previous::Flagged) {
            (void)sigaddset(&action.sa_mask, SIGUSR2);
            action.sa_flags = static_cast<int>(SA_RESETHAND);
        }
        (void)sigaction(SIGSEGV, &action, nullptr);
        (void)crashTag();
        plog_detail::setCrashWriterForTest(writeThree);
        if (c.fault) crash_test::faultAtKnownAddress();
        (void)kill(getpid(), SIGSEGV);
        _exit(3);  // the signal was ignored
    });
    EXPECT_EQ(outcome.status, c.status) << crash_test::joined(outcome);
    for (const std::string& text : kWritten) {
        EXPECT_EQ(crash_test::linesEndingWith(outcome, text).size(), c.written ? 1u : 0u)
                << text << "\n"
                << crash_test::joined(outcome);
    }
    if (c.handler != nullptr) {
        const std::vector<size_t> at = crash_test::linesEndingWith(outcome, c.handler);
        ASSERT_EQ(at.size(), 1u) << crash_test::joined(outcome);
        EXPECT_GT(at[0], crash_test::linesEndingWith(outcome, kWritten.back()).at(0));
    }
}

INSTANTIATE_TEST_SUITE_P(
        , CrashPreviousActionTest,
        ::testing::ValuesIn(std::vector<PreviousCase>{
                {"PlainHandlerGetsTheFault", Previous::Plain, true, 128 + SIGSEGV, true,
                 "plain handler: signal 11"},
                {"MaskAndResetHonoured", Previous::Flagged, true, 128 + SIGSEGV, true,
                 "flagged handler: usr2 blocked 1, signal blocked 1, reset 1"},
                {"DefaultActionAfterTheWrite", Previous::Default, true, 128 + SIGSEGV, true,
                 nullptr},
                {"DefaultActionOfASentSignal", Previous::Default, false, 128 + SIGSEGV, true,
                 nullptr},
                {"IgnoredFaultStillEndsTheProcess", Previous::Ignored, true, 128 + SIGSEGV, true,
                 nullptr},
                {"IgnoredSentSignalWritesNothing", Previous::Ignored, false, 3, false, nullptr},
        }),
        RowName());

// ---- Every way a fatal signal comes ---------------------------------------------------------

enum class Cause { Trap, Store, Seccomp, Kill, Raise, Queue };

struct EndingCase {
    std::string label;
    Cause cause;
    int signal;
    bool standIn;  // the stand-in for the platform's handler before the library's; else SIG_DFL
};
void PrintTo(const EndingCase& c, std::ostream* out) {
    *out << c.label;
}

// A breakpoint instruction: on x86-64 the kernel reports it with the instruction pointer past
// it, so it does not come again; on 64-bit Arm at it, so it would.
[[gnu::noinline]] void breakpoint() {
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("int3");
#elif defined(__aarch64__)
    asm volatile("brk #0");
#else
#error "a breakpoint instruction for this architecture"
#endif
}

// A system call that a seccomp filter of the child's own refuses with SIGSYS: the kernel
// reports it once the call returned, so it does not come again. False where no filter can be set.
bool refuseAcctBySeccomp() {
    const sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_acct, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program = {static_cast<unsigned short>(std::size(filter)),
                                const_cast<sock_filter*>(filter)};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

void bring(Cause cause, int signal) {
    switch (cause) {
        case Cause::Trap:
            breakpoint();
            break;
        case Cause::Store:
            *crash_test::gFaultAddress = 1;
            break;
        case Cause::Seccomp:
            if (!refuseAcctBySeccomp()) _exit(7);
            (void)syscall(SYS_acct, nullptr);
            break;
        case Cause::Kill:
            (void)kill(getpid(), signal);
            break;
        case Cause::Raise:
            (void)raise(signal);
            break;
        case Cause::Queue:
            (void)sigqueue(getpid(), signal, sigval{1234});
            break;
    }
}

const char* signalName(int signal) {
    switch (signal) {
        case SIGSEGV:
            return "SEGV";
        case SIGBUS:
            return "BUS";
        case SIGFPE:
            return "FPE";
        case SIGILL:
            return "ILL";
        case SIGABRT:
            return "ABRT";
        case SIGSYS:
            return "SYS";
        case SIGTRAP:
            return "TRAP";
        default:
            return "?";
    }
}

std::vector<EndingCase> endingCases() {
    std::vector<EndingCase> cases;
    for (const bool standIn : {false, true}) {
        const std::string previous = standIn ? "UnderThePlatformsHandler" : "UnderTheDefault";
        cases.push_back({"BreakpointTrap" + previous, Cause::Trap, SIGTRAP, standIn});
        cases.push_back({"NullStore" + previous, Cause::Store, SIGSEGV, standIn});
        cases.push_back({"SeccompRefusal" + previous, Cause::Seccomp, SIGSYS, standIn});
        for (const int signal : crash_test::kFatalSignals) {
            const std::string name = signalName(signal);
            cases.push_back({"Kill" + name + previous, Cause::Kill, signal, standIn});
            cases.push_back({"Raise" + name + previous, Cause::Raise, signal, standIn});
            cases.push_back({"Sigqueue" + name + previous, Cause::Queue, signal, standIn});
        }
    }
    return cases;
}

// The si_code the kernel gives a signal of this cause; INT_MIN: some code of the kernel's (> 0).
int expectedCode(Cause cause) {
    switch (cause) {
        case Cause::Store:
            return SEGV_MAPERR;
        case Cause::Seccomp:
            return 1;  // SYS_SECCOMP
        case Cause::Kill:
            return SI_USER;
        case Cause::Raise:
            return SI_TKILL;
        case Cause::Queue:
            return SI_QUEUE;
        case Cause::Trap:
            break;
    }
    return INT_MIN;
}

class CrashEndingTest : public ::testing::TestWithParam<EndingCase> {};

// The child dies of the signal it got, after the write, whether the signal comes again by
// itself (a fault run again) or not (a trap, a refused system call, a signal sent); the
// platform's handler gets the original siginfo, after the records.
TEST_P(CrashEndingTest, DiesOfTheSameSignalAfterTheWrite) {
    const EndingCase& c = GetParam();
    const Outcome outcome = crash_test::inChild([&c] {
        if (!c.standIn) {
            for (const int signal : crash_test::kFatalSignals) (void)std::signal(signal, SIG_DFL);
        }
        (void)crashTag();
        plog_detail::setCrashWriterForTest(writeThree);
        bring(c.cause, c.signal);
        _exit(5);  // the process went on
    });
    if (outcome.status == 7) GTEST_SKIP() << "no seccomp filter here";
    EXPECT_EQ(outcome.status, 128 + c.signal) << crash_test::joined(outcome);
    const std::string header = "fatal signal " + std::to_string(c.signal) + " (SIG" +
                               signalName(c.signal) + "), code ";
    size_t headers = 0;
    for (const std::string& line : outcome.lines) headers += line.find(header) != line.npos;
    EXPECT_EQ(headers, 1u) << crash_test::joined(outcome);
    const int code = expectedCode(c.cause);
    if (!c.standIn) {
        for (const std::string& text : kWritten) {
            EXPECT_EQ(crash_test::linesEndingWith(outcome, text).size(), 1u)
                    << text << "\n"
                    << crash_test::joined(outcome);
        }
        EXPECT_TRUE(crash_test::linesStartingWith(outcome, "stand-in handler:").empty())
                << crash_test::joined(outcome);
    } else if (c.cause == Cause::Store) {
        crash_test::expectWrittenOnceBefore(outcome, kWritten, crash_test::faultLine());
    } else if (code == INT_MIN) {
        crash_test::expectWrittenOnceBefore(
                outcome, kWritten,
                ::testing::ContainsRegex("^stand-in handler: signal " + std::to_string(c.signal) +
                                         " code [1-9][0-9]* "));
    } else {
        crash_test::expectWrittenOnceBefore(
                outcome, kWritten,
                ::testing::StartsWith("stand-in handler: signal " + std::to_string(c.signal) +
                                      " code " + std::to_string(code) + " "));
    }
}

INSTANTIATE_TEST_SUITE_P(, CrashEndingTest, ::testing::ValuesIn(endingCases()), RowName());

// ---- A fault inside the write --------------------------------------------------------------

TEST(CrashHandlerTest, FaultInsideTheWritePassesTheFirstCrashOn) {
#if defined(PLOG_TEST_UNDER_TSAN)
    GTEST_SKIP() << "ThreadSanitizer runs a handler with the signal blocked, SA_NODEFER or not: "
                    "a fault inside the handler ends the process before any handler sees it";
#endif
    const Outcome outcome = crash_test::inChild([] {
        (void)crashTag();
        plog_detail::setCrashWriterForTest(writeThroughBadString);
        crash_test::faultAtKnownAddress();
    });
    EXPECT_EQ(outcome.status, 128 + SIGSEGV);
    // The stand-in sees the crash the program had, not the fault inside the write.
    crash_test::expectWrittenOnceBefore(outcome, {"before the bad string"},
                                        crash_test::faultLine());
    EXPECT_TRUE(crash_test::linesEndingWith(outcome, "after the bad string").empty())
            << crash_test::joined(outcome);
}

// ---- Handlers of the program's own ---------------------------------------------------------

struct sigaction gLibraryAction;

// A program's handler installed after the library's: it writes a line, then passes the signal
// on to the action it replaced.
void programHandler(int signal, siginfo_t* info, void* context) {
    const char line[] = "program's handler\n";
    (void)!write(STDERR_FILENO, line, sizeof(line) - 1);
    gLibraryAction.sa_sigaction(signal, info, context);
}

TEST(CrashHandlerTest, HandlerInstalledOverTheLibrarysKeepsWorkingAndStays) {
    const Outcome outcome = crash_test::inChild([] {
        (void)crashTag();
        plog_detail::setCrashWriterForTest(writeThree);
        struct sigaction program {};
        program.sa_sigaction = programHandler;
        program.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&program.sa_mask);
        (void)sigaction(SIGSEGV, &program, &gLibraryAction);
        // Taken out and armed again: the program's handler stays on top, the library's under
        // it still writes.
        plog_detail::setCrashWriterForTest(nullptr);
        struct sigaction current {};
        (void)sigaction(SIGSEGV, nullptr, &current);
        if (current.sa_sigaction != programHandler) _exit(4);
        plog_detail::setCrashWriterForTest(writeThree);
        crash_test::faultAtKnownAddress();
    });
    EXPECT_EQ(outcome.status, 128 + SIGSEGV);
    ASSERT_EQ(crash_test::linesEndingWith(outcome, "program's handler").size(), 1u)
            << crash_test::joined(outcome);
    EXPECT_EQ(crash_test::linesEndingWith(outcome, "program's handler")[0], 0u);
    crash_test::expectWrittenOnceBefore(outcome, kWritten, crash_test::faultLine());
}

// The fatal signals' actions, as sigaction() reports them, for an exact comparison.
struct Actions {
    struct sigaction of[std::size(crash_test::kFatalSignals)];
};
Actions currentActions() {
    Actions actions{};
    for (size_t i = 0; i < std::size(crash_test::kFatalSignals); ++i) {
        (void)sigaction(crash_test::kFatalSignals[i], nullptr, &actions.of[i]);
    }
    return actions;
}
bool sameAction(const struct sigaction& a, const struct sigaction& b) {
    if (a.sa_handler != b.sa_handler || a.sa_flags != b.sa_flags) return false;
    for (int signal = 1; signal < NSIG; ++signal) {
        if (sigismember(&a.sa_mask, signal) != sigismember(&b.sa_mask, signal)) return false;
    }
    return true;
}
int differing(const Actions& a, const Actions& b) {
    int count = 0;
    for (size_t i = 0; i < std::size(crash_test::kFatalSignals); ++i) {
        count += sameAction(a.of[i], b.of[i]) ? 0 : 1;
    }
    return count;
}

TEST(CrashHandlerTest, TakenOutThePreviousActionsAreBackExactly) {
    const Outcome outcome = crash_test::inChild([] {
        // Previous actions with a mask and flags of their own, for each signal another.
        for (size_t i = 0; i < std::size(crash_test::kFatalSignals); ++i) {
            struct sigaction action {};
            action.sa_sigaction = crash_test::standInHandler;
            action.sa_flags = SA_SIGINFO | (i % 2 == 0 ? SA_ONSTACK : SA_RESTART);
            sigemptyset(&action.sa_mask);
            (void)sigaddset(&action.sa_mask, SIGUSR1 + static_cast<int>(i % 2));
            (void)sigaction(crash_test::kFatalSignals[i], &action, nullptr);
        }
        const Actions before = currentActions();
        for (int round = 0; round < 2; ++round) {
            plog_detail::setCrashWriterForTest(writeThree);
            if (differing(before, currentActions()) != std::size(crash_test::kFatalSignals)) {
                _exit(10 + round);
            }
            plog_detail::setCrashWriterForTest(nullptr);
            if (differing(before, currentActions()) != 0) _exit(20 + round);
        }
        _exit(0);
    });
    EXPECT_EQ(outcome.status, 0) << crash_test::joined(outcome);
}

}  // namespace
