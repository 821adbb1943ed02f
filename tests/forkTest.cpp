// A child forked at any moment of a process's first tags: while other threads make the first tags
// by name, the "default" tag, owned tags and the registry's first index tables, every lock and
// one-time construction of the library is whole in the child, which logs, makes tags and exits.
// Each round runs in a process of its own forked from this one, which makes no tag itself, so
// that every round's threads make the first tags of their process.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testSupport.h"

#if defined(__SANITIZE_THREAD__)
// The rounds fork children from a process with threads, which ThreadSanitizer otherwise refuses;
// a child, which has none of those threads, would report them as leaked when it exits.
extern "C" const char* __tsan_default_options();
extern "C" const char* __tsan_default_options() {
    return "die_after_fork=0:report_thread_leaks=0";
}
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = stressCount(20, 6);
constexpr int kChildrenPerRound = 12;
constexpr int kThreads = 4;
constexpr int kNamesPerThread = 40;

// A child does its work in milliseconds, under ThreadSanitizer in well under a second.
constexpr std::chrono::seconds kChildDeadline{10};

// What a child does with the library: every road that takes a lock or makes something once.
[[noreturn]] void childWork(int child) {
    const std::string name = "ForkFirstChild" + std::to_string(child);
    _log("ForkFirst0_0", PLOG_ERROR).__print_log_("known in the parent, maybe");
    _log(name.c_str(), PLOG_VERBOSE).__print_log_("suppressed: the silent handle's default tag");
    _log(nullptr, PLOG_ERROR).__print_log_("the default tag");
    LogPriority own(name + "Own");
    if (!logIsLoggable(name.c_str(), PLOG_DEBUG)) _exit(2);
    if (PLOGE(&own, "held") != 1) _exit(3);
    _exit(0);
}

// One round, in a process whose registry has no tag yet: threads make their first tags while
// this thread forks children back to back. Exits with the number of children that hung, with
// 100 plus the number that failed, or with kForkFailed.
constexpr int kForkFailed = 99;
[[noreturn]] void roundWork() {
    plog_host::startCapture();  // the records stay in memory
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&go, t] {
            while (!go.load()) {
            }
            for (int i = 0; i < kNamesPerThread; ++i) {
                const std::string name = "ForkFirst" + std::to_string(t) + "_" + std::to_string(i);
                // Suppressed and written messages alike: the silent handle makes "default".
                _log(name.c_str(), i % 2 == 0 ? PLOG_ERROR : PLOG_VERBOSE).__print_log_("first");
                (void)logIsLoggable((name + "Asked").c_str(), PLOG_DEBUG);
                if (i % 8 == 0) LogPriority owned(name + "Owned");
            }
        });
    }
    go = true;
    std::vector<pid_t> children;
    for (int c = 0; c < kChildrenPerRound; ++c) {
        const pid_t child = fork();
        if (child < 0) break;
        if (child == 0) childWork(c);
        children.push_back(child);
    }
    int hung = 0;
    int failed = 0;
    const auto until = Clock::now() + kChildDeadline;
    for (pid_t child : children) {
        const int status = reapChild(child, until);
        if (status < 0) ++hung;
        if (status > 0) ++failed;
    }
    for (std::thread& thread : threads) thread.join();
    if (children.size() != static_cast<size_t>(kChildrenPerRound)) _exit(kForkFailed);
    _exit(failed > 0 ? 100 + failed : hung);
}

TEST(ForkTest, ChildrenForkedWhileThreadsMakeTheFirstTagsNeverHang) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a child's allocation may wait for a lock of the sanitizer's allocator";
#endif
#if defined(PLOG_TESTS_UNDER_EMULATOR)
    GTEST_SKIP() << "the emulator now and then fails a forked child that starts a thread";
#endif
    int roundsHung = 0;
    int roundsUnforked = 0;
    int childrenHung = 0;
    int childrenFailed = 0;
    for (int round = 0; round < kRounds; ++round) {
        const pid_t forker = fork();
        ASSERT_GE(forker, 0);
        if (forker == 0) roundWork();
        // A round is over in well under a second when nothing hangs, in kChildDeadline when a
        // child hangs.
        const int status = reapChild(forker, Clock::now() + 6 * kChildDeadline);
        if (status < 0) {
            ++roundsHung;
        } else if (status == kForkFailed) {
            ++roundsUnforked;
        } else if (status >= 100) {
            childrenFailed += status - 100;
        } else {
            childrenHung += status;
        }
    }
    EXPECT_EQ(roundsHung, 0) << "rounds whose forking process hung, of " << kRounds;
    EXPECT_EQ(roundsUnforked, 0) << "rounds that could not fork every child, of " << kRounds;
    EXPECT_EQ(childrenHung, 0) << "children that hung, of " << kRounds * kChildrenPerRound;
    EXPECT_EQ(childrenFailed, 0) << "children that failed, of " << kRounds * kChildrenPerRound;
}

}  // namespace
