// Bounded stress runs: control threads changing levels while other threads create, destroy, look
// up and log through tags. They assert what the library promises; ThreadSanitizer checks the rest.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <set>
#include <thread>
#include <vector>

#include "testSupport.h"

namespace {

constexpr int kRounds = stressCount(2000, 300);
constexpr int kNames = 16;

std::string nameOf(const char* prefix, int index) {
    return prefix + std::to_string(index % kNames);
}

// Levels that the control threads write; every level read must be one of them or the start.
const std::set<int> kWritten = {PLOG_DEBUG, PLOG_ERROR, PLOG_TRACE, -3, 99};

pipeline_loglevel writtenLevel(int round) {
    static const int kOrder[] = {PLOG_ERROR, PLOG_TRACE, -3, 99, PLOG_DEBUG};
    return static_cast<pipeline_loglevel>(kOrder[round % 5]);
}

TEST(ConcurrencyTest, TagsMadeAndDestroyedFromManyThreads) {
    Logger& registry = *Logger::instance();
    const size_t registeredBefore = registry.mPriorities.size();
    const size_t rulesBefore = registry.mLevelList.size();
    constexpr int kThreads = 6;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int round = 0; round < kRounds; ++round) {
                LogPriority tag(nameOf("StressOwned", round + t));
                tag.setLevel(writtenLevel(round));
                Logger::instance()->logSetLevel(tag.mName, writtenLevel(round + 1));
                Logger::instance()->changePerm(tag.mName, writtenLevel(round + 2));
                Logger::instance()->permission(tag.mName, PLOG_DEBUG);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(registry.mPriorities.size(), registeredBefore);
    EXPECT_EQ(registry.mLevelList.size(), rulesBefore + kThreads * kRounds);
}

TEST(ConcurrencyTest, ControlThreadsWhileOthersCreateAndLookUp) {
    std::atomic<bool> done{false};
    std::atomic<int> badLevels{0};
    std::vector<std::thread> control;
    for (int c = 0; c < 2; ++c) {
        control.emplace_back([c, &done] {
            for (int round = 0; !done.load(); ++round) {
                Logger* registry = Logger::instance();
                registry->changePerm(nameOf("StressLookup", round + c), writtenLevel(round));
                logSetLevel(nameOf("StressLookup", round), writtenLevel(round + c));
                registry->permission(nameOf("StressLookup", round), PLOG_INFO);
            }
        });
    }
    std::vector<std::thread> users;
    std::vector<std::vector<LogPriority*>> seen(4, std::vector<LogPriority*>(kNames, nullptr));
    for (int u = 0; u < 4; ++u) {
        users.emplace_back([u, &seen, &badLevels] {
            for (int round = 0; round < kRounds; ++round) {
                const std::string name = nameOf("StressLookup", round * 7 + u);
                LogMessage message = _log(name.c_str(), PLOG_VERBOSE);
                LogPriority* tag = Logger::instance()->findPriority(name);
                const auto index = static_cast<size_t>((round * 7 + u) % kNames);
                LogPriority*& slot = seen[static_cast<size_t>(u)][index];
                if (slot == nullptr) slot = tag;
                if (slot != tag || kWritten.count(levelOf(tag)) == 0) ++badLevels;
                // Created (and destroyed) while the lookups go on.
                LogPriority scratch(nameOf("StressScratch", round));
            }
        });
    }
    for (auto& thread : users) thread.join();
    done = true;
    for (auto& thread : control) thread.join();
    EXPECT_EQ(badLevels.load(), 0);
    for (size_t n = 0; n < seen[0].size(); ++n) {
        for (size_t u = 1; u < seen.size(); ++u) {
            if (seen[u][n] != nullptr && seen[0][n] != nullptr) {
                EXPECT_EQ(seen[u][n], seen[0][n]);
            }
        }
    }
    size_t lookupTags = 0;
    for (const auto& entry : Logger::instance()->mPriorityMap) {
        lookupTags += entry.first.rfind("StressLookup", 0) == 0;
    }
    EXPECT_EQ(lookupTags, static_cast<size_t>(kNames));
}

TEST(ConcurrencyTest, LoggingWithOverrideWhileTagsAreCreated) {
    OverrideDigit digit('6');
    RecordCapture capture;
    std::atomic<bool> done{false};
    // Bounded: every tag adds a rule for good, and a longer list slows every later test.
    std::thread creator([&done] {
        for (int round = 0; !done.load() && round < 4 * kRounds; ++round) {
            LogPriority scratch(nameOf("StressCreated", round));
            Logger::instance()->findPriority("StressNew" + std::to_string(round % 500));
        }
    });
    std::vector<std::thread> loggers;
    for (int t = 0; t < 4; ++t) {
        loggers.emplace_back([t] {
            for (int round = 0; round < kRounds; ++round) {
                const std::string name = nameOf("StressOverride", round + t);
                _log(name.c_str(), PLOG_ERROR).__print_log_("round %d", round);
                _log(name.c_str(), PLOG_TRACE).__print_log_("detail %d", round);
            }
        });
    }
    for (auto& thread : loggers) thread.join();
    done = true;
    creator.join();
    // Every tag got an error first, which set it to 6, so every trace message was written too.
    for (int n = 0; n < kNames; ++n) {
        EXPECT_EQ(levelOf(Logger::instance()->findPriority(nameOf("StressOverride", n))),
                  PLOG_TRACE);
    }
    EXPECT_EQ(capture.records().size(), static_cast<size_t>(4 * kRounds * 2));
}

// The header lets a caller hold Logger::sMutex around its own registry calls: none of them may
// wait for it. Run in a child with a bounded wait, so that a deadlock fails instead of hanging.
TEST(CallerHoldsMutexDeathTest, RegistryCallsUnderSMutexDoNotDeadlock) {
    const std::string name = freshName("StressHeld");
    EXPECT_EXIT(
            {
                auto* done = new std::atomic<int>{0};  // the worker may outlive the wait
                std::thread([done, name] {
                    int level = -1;
                    {
                        std::lock_guard<std::mutex> lock(Logger::sMutex);
                        Logger* registry = Logger::instance();
                        LogPriority* tag = registry->findPriority(name);
                        registry->changePerm(name, PLOG_TRACE);
                        registry->logSetLevel(name, PLOG_WARN);
                        logSetLevel(name, PLOG_ERROR);
                        (void)registry->permission(name, PLOG_DEBUG);
                        { LogPriority owned(name + "Owned"); }
                        level = levelOf(tag);
                    }
                    _log(name.c_str(), PLOG_ERROR).__print_log_("released");  // sMutex is free
                    done->store(level == PLOG_ERROR ? 1 : 2);
                }).detach();
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                while (done->load() == 0 && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                std::fprintf(stderr, "result %d\n", done->load());
                std::fflush(stderr);
                _exit(done->load() == 1 ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "released\n.*result 1\n");
}

}  // namespace
