// Live control in a busy process: the watcher's cost and promptness, walks of every tag while
// others create tags, explicit reloads while the watcher works, a tag built while its property
// changes, a dump to a full non-blocking pipe, and children forked while other threads work.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "testSupport.h"

#if defined(__SANITIZE_THREAD__)
// The fork tests' children start threads (their own watcher) after a fork of a process that
// has threads, which ThreadSanitizer otherwise refuses.
extern "C" const char* __tsan_default_options();
extern "C" const char* __tsan_default_options() {
    return "die_after_fork=0";
}
#endif

// Under ThreadSanitizer, which loses track of threads in a child of a process that started and
// ended many, the many children start no thread of their own.
#if defined(__SANITIZE_THREAD__)
constexpr bool kManyChildrenWatch = false;
#else
constexpr bool kManyChildrenWatch = true;
#endif
// Forks of each fork test, over every share of its rounds (shareOfRounds).
constexpr int kForks = stressCount(200, 30);

// AddressSanitizer's allocator holds none of its locks across fork(): a child's allocation can
// wait for ever for one that a thread of the parent held.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_FORK_UNDER_ADDRESS_SANITIZER() \
    GTEST_SKIP() << "a child's allocation may wait for a lock of the sanitizer's allocator"
#else
#define SKIP_FORK_UNDER_ADDRESS_SANITIZER() \
    do {                                    \
    } while (false)
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Puts back the properties a test sets and stops the watcher; every tag then computes from
// the restored properties again.
class WatchTest : public ::testing::Test {
  protected:
    void TearDown() override {
        logStopWatching();
        for (const std::string& key : mKeys) property_set(key.c_str(), "");
        logReloadLevels();
    }
    void setKey(const std::string& key, const char* value) {
        mKeys.insert(key);
        setProperty(key, value);
    }
    void setLevelProperty(const std::string& name, const char* value) {
        setKey(levelKey(name), value);
    }

  private:
    std::set<std::string> mKeys;
};

// True once `tag` holds `level`, waiting at most ten seconds.
bool reachesLevel(const LogPriority* tag, pipeline_loglevel level) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (levelOf(tag) != level) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// ---- The watcher ----------------------------------------------------------------------------

// A change of some other property costs a look at each key's serial, not a read of every tag's
// properties: only the one key that changed is read.
TEST_F(WatchTest, WatcherReadsOnlyTheKeysThatChanged) {
    constexpr int kTags = 200;
    std::vector<LogPriority*> tags;
    for (int i = 0; i < kTags; ++i) {
        tags.push_back(Logger::instance()->findPriority(freshName("WatchCost")));
    }
    ASSERT_TRUE(logWatchProperties());
    LogPriority* probe = tags.front();
    setLevelProperty(probe->mName, "6");  // the watcher has looked once it is in force
    ASSERT_TRUE(reachesLevel(probe, PLOG_TRACE));

    const uint64_t readsBefore = plog_host::propertyReads();
    for (int i = 0; i < 300; ++i) {
        setKey("persist.vendor.other.WatchCost" + std::to_string(i % 10),
               std::to_string(i).c_str());
    }
    setLevelProperty(probe->mName, "2");
    ASSERT_TRUE(reachesLevel(probe, PLOG_WARN));
    const uint64_t reads = plog_host::propertyReads() - readsBefore;
    // Two reads (own key, switch) per look that saw the probe's key move; a read of every tag
    // on any change would be 400 a look.
    EXPECT_LE(reads, 8u);
    for (LogPriority* tag : tags) {
        if (tag != probe) {
            EXPECT_EQ(levelOf(tag), PLOG_DEBUG) << tag->mName;
        }
    }
}

TEST_F(WatchTest, WatcherFollowsKeysSwitchNewKeysAndNewTags) {
    const std::string name = freshName("WatchFollow");
    LogPriority own(name);
    LogPriority held(name + "Held");
    held.setLevel(PLOG_FATAL);  // a run-time level: kept while its properties give the same
    ASSERT_TRUE(logWatchProperties());

    setLevelProperty(name, "5");  // a key that did not exist until now
    EXPECT_TRUE(reachesLevel(&own, PLOG_VERBOSE));
    setKey("persist.vendor.cam.plog.off", "1");  // every tag whose own value reads 4
    EXPECT_TRUE(reachesLevel(&held, PLOG_ERROR));
    EXPECT_EQ(levelOf(&own), PLOG_VERBOSE);
    setKey("persist.vendor.cam.plog.off", "");
    EXPECT_TRUE(reachesLevel(&held, PLOG_DEBUG));

    // A tag constructed while the watcher runs is watched too, also one made by name.
    LogPriority later(name + "Later");
    LogPriority* byName = Logger::instance()->findPriority(name + "ByName");
    setLevelProperty(name + "Later", "3");
    setLevelProperty(name + "ByName", "1");
    EXPECT_TRUE(reachesLevel(&later, PLOG_INFO));
    EXPECT_TRUE(reachesLevel(byName, PLOG_ERROR));
}

// A stop returns without waiting for the thread's next wake, and a start right after it runs a
// watcher of its own that follows changes, whatever the stopped ones still do.
TEST_F(WatchTest, StopAndStartAgainInQuickSuccession) {
    LogPriority tag(freshName("WatchRestart"));
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(logWatchProperties());
        logStopWatching();
    }
    setLevelProperty(tag.mName, "6");  // no watcher: nothing follows
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(levelOf(&tag), PLOG_DEBUG);
    ASSERT_TRUE(logWatchProperties());
    EXPECT_TRUE(reachesLevel(&tag, PLOG_TRACE));  // the first look reads every key
    setLevelProperty(tag.mName, "2");
    EXPECT_TRUE(reachesLevel(&tag, PLOG_WARN));
}

// ---- A tag built while its property changes -------------------------------------------------

// Holds the first property_get() of `gHeldKey` until released, as a slow constructor would be.
struct ReadGate {
    std::mutex mutex;
    std::condition_variable changed;
    std::string key;
    bool reached = false;
    bool released = false;
};
ReadGate gGate;

void holdGatedRead(const char* key) {
    std::unique_lock<std::mutex> lock(gGate.mutex);
    if (gGate.key != key || gGate.reached) return;
    gGate.reached = true;
    gGate.changed.notify_all();
    gGate.changed.wait(lock, [] { return gGate.released; });
}

struct BuiltDuringChangeCase {
    const char* label;
    bool watcher;  // else an explicit reload after the change
};

class WatchBuiltDuringChangeTest : public WatchTest,
                                   public ::testing::WithParamInterface<BuiltDuringChangeCase> {};

TEST_P(WatchBuiltDuringChangeTest, TagEndsAtTheNewLevel) {
    const std::string name = freshName("WatchBuilt");
    LogPriority witness(name + "Witness");  // shows the watcher has looked after the change
    if (GetParam().watcher) {
        ASSERT_TRUE(logWatchProperties());
    }
    setLevelProperty(name, "2");
    {
        std::lock_guard<std::mutex> lock(gGate.mutex);
        gGate.key = levelKey(name);
        gGate.reached = gGate.released = false;
    }
    plog_host::setPropertyReadHookForTest(holdGatedRead);
    std::promise<LogPriority*> built;
    std::thread builder([&] {
        LogPriority tag(name);  // reads "2", then waits in the gate
        built.set_value(&tag);
        // Lives until the test has seen its final level.
        std::unique_lock<std::mutex> lock(gGate.mutex);
        gGate.changed.wait(lock, [] { return gGate.key.empty(); });
    });
    {
        std::unique_lock<std::mutex> lock(gGate.mutex);
        ASSERT_TRUE(gGate.changed.wait_for(lock, std::chrono::seconds(10),
                                           [] { return gGate.reached; }));
    }
    setLevelProperty(name, "6");
    if (GetParam().watcher) {
        setLevelProperty(witness.mName, "5");  // the watcher has looked since once it is in force
        EXPECT_TRUE(reachesLevel(&witness, PLOG_VERBOSE));
    } else {
        logReloadLevels();  // its walk cannot see the tag, not registered yet
    }
    {
        std::lock_guard<std::mutex> lock(gGate.mutex);
        gGate.released = true;
    }
    gGate.changed.notify_all();
    std::future<LogPriority*> tag = built.get_future();
    ASSERT_EQ(tag.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const LogPriority* made = tag.get();
    if (GetParam().watcher) {
        EXPECT_TRUE(reachesLevel(made, PLOG_TRACE));  // with no further change of any property
    } else {
        EXPECT_EQ(levelOf(made), PLOG_TRACE);  // as its construction ends
    }
    plog_host::setPropertyReadHookForTest(nullptr);
    {
        std::lock_guard<std::mutex> lock(gGate.mutex);
        gGate.key.clear();
    }
    gGate.changed.notify_all();
    builder.join();
}

INSTANTIATE_TEST_SUITE_P(, WatchBuiltDuringChangeTest,
                         ::testing::ValuesIn(std::vector<BuiltDuringChangeCase>{
                                 {"ExplicitReload", false},
                                 {"Watcher", true},
                         }),
                         [](const auto& row) { return std::string(row.param.label); });

// ---- Walks while others work ----------------------------------------------------------------

// The names of the tags made by _log() in a dump, each as often as it is listed.
std::multiset<std::string> madeByLog(const std::string& dump) {
    std::multiset<std::string> names;
    std::istringstream lines(dump);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("tag \"", 0) != 0 || line.find(" made=log") == std::string::npos) continue;
        names.insert(line.substr(5, line.find('"', 5) - 5));
    }
    return names;
}

// Dumps and reloads walk a step at a time while other threads create names (so the set of tags
// grows into new buckets), construct and destroy their own tags and log: every tag that existed
// before a walk is in it exactly once, and a reload reaches every tag whose property changed.
TEST_F(WatchTest, WalksSeeEveryTagOnceWhileTagsComeAndGo) {
    constexpr int kKnown = stressCount(3000, 500);
    constexpr int kRounds = stressCount(20, 4);
    const std::string base = freshName("WalkKnown");
    std::vector<LogPriority*> known;
    for (int i = 0; i < kKnown; ++i) {
        known.push_back(Logger::instance()->findPriority(base + "_" + std::to_string(i)));
    }
    for (size_t i = 0; i < known.size(); i += 7) setLevelProperty(known[i]->mName, "6");

    std::atomic<bool> done{false};
    std::vector<std::thread> others;
    others.emplace_back([&] {  // new names, growing the registry
        for (int i = 0; !done.load() && i < stressCount(5000, 2000); ++i) {
            _log((base + "_new_" + std::to_string(i)).c_str(), PLOG_TRACE);
        }
    });
    others.emplace_back([&] {  // caller-owned tags, constructed and destroyed
        for (int i = 0; !done.load(); ++i)
            LogPriority owned(base + "_owned_" + std::to_string(i % 50));
    });
    others.emplace_back([&] {  // a known name, logged
        while (!done.load()) _log(known[1]->mName.c_str(), PLOG_VERBOSE);
    });

    int reloadChanged = 0;
    for (int round = 0; round < kRounds; ++round) {
        if (round == kRounds / 2) reloadChanged = logReloadLevels();
        const std::multiset<std::string> listed = madeByLog(logDumpString());
        for (const LogPriority* tag : known) {
            ASSERT_EQ(listed.count(tag->mName), 1u) << tag->mName << " in round " << round;
        }
    }
    done = true;
    for (std::thread& thread : others) thread.join();
    EXPECT_GE(reloadChanged, (kKnown + 6) / 7);
    for (size_t i = 0; i < known.size(); ++i) {
        EXPECT_EQ(levelOf(known[i]), i % 7 == 0 ? PLOG_TRACE : PLOG_DEBUG) << known[i]->mName;
    }
}

// ---- Patterns and resets walked while tags are made ------------------------------------------

// Patterns set, set again and cleared, and resets, each walking many tags a step at a time
// while another thread keeps making tags that they cover, by name and caller-owned: once the
// calls have returned, every covered tag (there before, made during the walks or after) holds
// the level of the calls in the order they were made.
struct PatternWalkCase {
    const char* label;
    void (*calls)(const std::string& every, const std::string& underscore);
    int level;
};

class PatternWalkTest : public WatchTest, public ::testing::WithParamInterface<PatternWalkCase> {
  protected:
    void TearDown() override {
        logClearLevels(mEvery);
        logClearLevels(mUnderscore);
        WatchTest::TearDown();
    }
    const std::string mPrefix = freshName("WalkPat");
    const std::string mEvery = mPrefix + "*";        // every tag of the test
    const std::string mUnderscore = mPrefix + "_*";  // the same tags, as another pattern
};

TEST_P(PatternWalkTest, TagsMadeDuringTheWalksEndAtTheLevelOfTheCallsInOrder) {
    // Steps enough for each walk to meet new tags; every construction leaves a rule behind for
    // the rest of the process, so no more.
    constexpr int kBulk = stressCount(4000, 1500);
    std::vector<std::unique_ptr<LogPriority>> owned;
    for (int i = 0; i < kBulk; ++i) {
        owned.push_back(std::make_unique<LogPriority>(mPrefix + "_bulk_" + std::to_string(i)));
    }
    std::atomic<bool> done{false};
    std::atomic<int> made{0};
    std::vector<LogPriority*> byName;
    std::vector<std::unique_ptr<LogPriority>> ownedLater;
    std::thread maker([&] {
        for (int i = 0; !done.load() || i < 10; ++i) {  // a few after the calls too
            const std::string name = mPrefix + "_new_" + std::to_string(i);
            if (i % 4 == 0) {  // by name, kept for the process: fewer
                _log(name.c_str(), PLOG_TRACE);
                byName.push_back(Logger::instance()->findPriority(name));
            } else {
                ownedLater.push_back(std::make_unique<LogPriority>(name));
            }
            ++made;
            // Paced as a process making tags is: a flood of creations makes a walk wait for
            // every step, and the registry outgrow every walk.
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    while (made.load() == 0) std::this_thread::yield();
    GetParam().calls(mEvery, mUnderscore);
    done = true;
    maker.join();

    const auto expected = static_cast<pipeline_loglevel>(GetParam().level);
    for (const auto& tag : owned) ASSERT_EQ(levelOf(tag.get()), expected) << tag->mName;
    for (const auto& tag : ownedLater) EXPECT_EQ(levelOf(tag.get()), expected) << tag->mName;
    for (const LogPriority* tag : byName) EXPECT_EQ(levelOf(tag), expected) << tag->mName;
}

INSTANTIATE_TEST_SUITE_P(, PatternWalkTest,
                         ::testing::ValuesIn(std::vector<PatternWalkCase>{
                                 {"Set",
                                  [](const std::string& every, const std::string&) {
                                      logSetLevels(every, PLOG_TRACE);
                                  },
                                  PLOG_TRACE},
                                 {"TwoSetsTheLaterWins",
                                  [](const std::string& every, const std::string& underscore) {
                                      logSetLevels(every, PLOG_TRACE);
                                      logSetLevels(underscore, PLOG_ERROR);
                                  },
                                  PLOG_ERROR},
                                 {"TwoSetsTheOtherWayRound",
                                  [](const std::string& every, const std::string& underscore) {
                                      logSetLevels(underscore, PLOG_ERROR);
                                      logSetLevels(every, PLOG_TRACE);
                                  },
                                  PLOG_TRACE},
                                 {"SetAgainIsTheNewest",
                                  [](const std::string& every, const std::string& underscore) {
                                      logSetLevels(every, PLOG_TRACE);
                                      logSetLevels(underscore, PLOG_ERROR);
                                      logSetLevels(every, PLOG_VERBOSE);
                                  },
                                  PLOG_VERBOSE},
                                 {"ClearedBackToTheProperties",
                                  [](const std::string& every, const std::string&) {
                                      logSetLevels(every, PLOG_TRACE);
                                      logClearLevels(every);
                                  },
                                  PLOG_DEBUG},
                                 {"ClearedBackToTheOlderPattern",
                                  [](const std::string& every, const std::string& underscore) {
                                      logSetLevels(every, PLOG_TRACE);
                                      logSetLevels(underscore, PLOG_ERROR);
                                      logClearLevels(underscore);
                                  },
                                  PLOG_TRACE},
                                 {"Reset",
                                  [](const std::string& every, const std::string& underscore) {
                                      logSetLevels(every, PLOG_TRACE);
                                      logSetLevels(underscore, PLOG_ERROR);
                                      logResetLevels();
                                  },
                                  PLOG_DEBUG},
                         }),
                         RowName());

// The watcher reloading again and again while properties keep changing does not keep an
// explicit reload waiting: each returns, and the last one, after the stream, sets every tag.
TEST_F(WatchTest, ExplicitReloadsReturnWhileTheWatcherWorks) {
    constexpr int kTags = stressCount(1000, 200);
    const std::string base = freshName("WatchStarve");
    std::vector<LogPriority*> tags;
    for (int i = 0; i < kTags; ++i) {
        tags.push_back(Logger::instance()->findPriority(base + "_" + std::to_string(i)));
        setLevelProperty(tags.back()->mName, "");
    }
    ASSERT_TRUE(logWatchProperties());
    std::atomic<bool> done{false};
    std::thread setter([&] {
        for (size_t i = 0; !done.load(); ++i) {
            property_set(levelKey(tags[i % tags.size()]->mName).c_str(), i % 2 ? "5" : "3");
        }
    });
    auto reloads = std::async(std::launch::async, [] {
        for (int i = 0; i < 10; ++i) logReloadLevels();
    });
    const bool returned = reloads.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    done = true;
    setter.join();
    ASSERT_TRUE(returned) << "explicit reloads starved";
    logStopWatching();
    for (LogPriority* tag : tags) property_set(levelKey(tag->mName).c_str(), "6");
    logReloadLevels();
    for (LogPriority* tag : tags) EXPECT_EQ(levelOf(tag), PLOG_TRACE) << tag->mName;
}

// ---- The dump to a non-blocking descriptor --------------------------------------------------

TEST_F(WatchTest, DumpWaitsForAFullNonBlockingPipeOrSaysItCouldNot) {
    // More than a pipe holds, so the writer must wait for the reader.
    const std::string base = freshName("WatchDumpPipe");
    for (int i = 0; i < 2000; ++i) _log((base + "_" + std::to_string(i)).c_str(), PLOG_TRACE);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
    const auto fill = [&] {
        std::string filler;
        const std::string block(4096, 'f');
        while (write(fds[1], block.data(), block.size()) > 0) filler += block;
        return filler;
    };

    // Nobody reads: the dump gives up and says so.
    fill();
    EXPECT_FALSE(logDump(fds[1]));

    // Drain it, then fill it again; a reader that starts late gets the whole dump.
    ASSERT_EQ(fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK), 0);
    char sink[65536];
    while (read(fds[0], sink, sizeof(sink)) > 0) {
    }
    ASSERT_EQ(fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) & ~O_NONBLOCK), 0);
    const std::string filler = fill();
    const std::string expected = logDumpString();
    ASSERT_GT(expected.size(), 65536u);
    std::string received;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ssize_t n;
        while ((n = read(fds[0], sink, sizeof(sink))) > 0) received.append(sink, size_t(n));
    });
    EXPECT_TRUE(logDump(fds[1]));
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_EQ(received.size(), filler.size() + expected.size());
    EXPECT_TRUE(received == filler + expected);
}

// ---- fork -----------------------------------------------------------------------------------

// Each child walks every tag of the process it was forked from: these run whole and shuffled in a
// process of their own (tests/CMakeLists.txt), not after the thousands of tags the others make.
class WatchForkTest : public WatchTest {};

// Waits for `child` for at most `deadline`, then kills it. Returns its exit status, or -1 when
// it had to be killed.
int reap(pid_t child, std::chrono::seconds deadline) {
    return reapChild(child, Clock::now() + deadline);
}

// Whether a child forked while another thread runs can start a thread at all: qemu's user-mode
// emulation, which runs the cross-built tests, fails there now and then (a probe that passed
// once proves nothing), whatever the library does.
bool childrenStartThreads() {
#if defined(PLOG_TESTS_UNDER_EMULATOR)
    return false;
#else
    static const bool sCan = [] {
        std::atomic<bool> forked{false};
        std::thread running([&] {
            while (!forked.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        const pid_t child = fork();
        if (child == 0) {
            std::thread([] {}).join();
            _exit(0);
        }
        forked = true;
        running.join();
        return child > 0 && reap(child, std::chrono::seconds(30)) == 0;
    }();
    return sCan;
#endif
}

// What a child does: log on known and new names, construct a tag, reload, dump, and, when
// `watch`, start a watcher of its own that follows a property it sets. Exits 0 when all of it
// worked.
[[noreturn]] void childWork(const std::string& name, bool watch) {
    plog_host::startCapture();
    _log("WatchForkKnown", PLOG_ERROR).__print_log_("child");
    _log((name + "New").c_str(), PLOG_ERROR).__print_log_("child");
    LogPriority own(name);
    logReloadLevels();
    if (logDumpString().find("tag \"" + name + "\"") == std::string::npos) _exit(2);
    if (!watch) _exit(0);
    if (!logWatchProperties()) _exit(3);
    property_set(levelKey(name).c_str(), "6");
    if (!reachesLevel(&own, PLOG_TRACE)) _exit(4);
    logStopWatching();
    _exit(0);
}

// The parent's watcher is not the child's: it starts its own, which follows the child's
// properties, and the parent's keeps following the parent's.
TEST_F(WatchForkTest, ChildOfAWatchingProcessStartsItsOwnWatcher) {
    SKIP_FORK_UNDER_ADDRESS_SANITIZER();
    if (!childrenStartThreads()) GTEST_SKIP() << "a forked child cannot start a thread here";
    if (shareOfRounds(1).empty()) GTEST_SKIP() << "its one round is another share's";
    LogPriority parentTag(freshName("WatchForkParent"));
    ASSERT_TRUE(logWatchProperties());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) childWork(freshName("WatchForkChild"), true);
    EXPECT_EQ(reap(child, std::chrono::seconds(30)), 0);
    setLevelProperty(parentTag.mName, "5");
    EXPECT_TRUE(reachesLevel(&parentTag, PLOG_VERBOSE));
}

// Children forked while eight threads log on known and new names, construct tags, reload, dump
// and set properties for the parent's watcher: none hangs, each does all of the child's work
// (every fourth also with a watcher of its own, whose first look reads every key).
TEST_F(WatchForkTest, ChildrenForkedWhileThreadsWorkNeverHang) {
    SKIP_FORK_UNDER_ADDRESS_SANITIZER();
    const bool watchers = kManyChildrenWatch && childrenStartThreads();
    const RoundShare forks = shareOfRounds(kForks);
    RecordCapture capture;
    ASSERT_TRUE(logWatchProperties());
    const std::string base = freshName("WatchFork");
    std::atomic<bool> done{false};
    std::vector<std::thread> busy;
    // One message in 64 is written (and captured), the others are suppressed.
    const auto levelFor = [](int i) { return i % 64 == 0 ? PLOG_ERROR : PLOG_VERBOSE; };
    for (int t = 0; t < 2; ++t) {
        busy.emplace_back([&] {
            for (int i = 0; !done.load(); ++i) {
                _log("WatchForkKnown", levelFor(i)).__print_log_("known");
            }
        });
        busy.emplace_back([&, t] {  // a new name every 5 ms (up to 3,000), logged in between
            for (int i = 0; !done.load(); ++i) {
                if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                _log((base + "_" + std::to_string(t) + "_" + std::to_string(i / 64 % 3000)).c_str(),
                     levelFor(i))
                        .__print_log_("new");
            }
        });
    }
    busy.emplace_back([&] {  // each construction adds a rule for good: a few thousand a second
        for (int i = 0; !done.load(); ++i) {
            LogPriority owned(base + "_owned_" + std::to_string(i % 20));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    busy.emplace_back([&] {
        while (!done.load()) logReloadLevels();
    });
    busy.emplace_back([&] {
        while (!done.load()) {
            (void)logDumpString();
            plog_host::startCapture();  // drops the records captured so far
        }
    });
    busy.emplace_back([&] {
        for (int i = 0; !done.load(); ++i) {
            property_set(levelKey(base + "_owned_" + std::to_string(i % 20)).c_str(),
                         i % 2 ? "5" : "");
        }
    });

    int hung = 0;
    int failed = 0;
    for (int i = forks.begin; i < forks.end; ++i) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            childWork(base + "_child",
                      watchers && i % 4 == 0);  // a watcher in every fourth
        const int status = reap(child, std::chrono::seconds(20));
        if (status < 0) ++hung;
        if (status > 0) ++failed;
    }
    done = true;
    for (std::thread& thread : busy) thread.join();
    EXPECT_EQ(hung, 0) << "of forks " << forks.begin << " to " << forks.end;
    EXPECT_EQ(failed, 0) << "of forks " << forks.begin << " to " << forks.end;
    for (int i = 0; i < 20; ++i)
        property_set(levelKey(base + "_owned_" + std::to_string(i)).c_str(), "");
}

// A fork while another thread reloads with recording armed and the recorder's list set, which
// the reload reads: every lock of the library and the recorder is taken in one order whatever
// the order their fork handlers were registered in. Run in a process of its own, as a parent's
// fork that took them out of order would never return.
TEST_F(WatchForkTest, ForksWhileAReloadReadsTheRecorderListNeverHang) {
    SKIP_FORK_UNDER_ADDRESS_SANITIZER();
    if (!childrenStartThreads()) GTEST_SKIP() << "a forked child cannot start a thread here";
    const std::string name = freshName("WatchForkRecord");
    const RoundShare forks = shareOfRounds(kForks);
    setKey("persist.vendor.cam.plog.record", (name + ":5").c_str());
    const pid_t forker = fork();
    ASSERT_GE(forker, 0);
    if (forker == 0) {
        LogPriority own(name);
        logReloadLevels();                          // the library's fork handlers first,
        logRecordLevels(name + "Arm", PLOG_TRACE);  // then the recorder's, when they were its own
        std::atomic<bool> done{false};
        std::thread reloading([&] {
            for (int i = 0; !done.load(); ++i) {
                // A changing list, so that each reload also changes what is recorded.
                property_set("persist.vendor.cam.plog.record",
                             (name + ":" + std::to_string(3 + i % 3)).c_str());
                logReloadLevels();
            }
        });
        int hung = 0;
        for (int i = forks.begin; i < forks.end; ++i) {
            const pid_t child = fork();
            if (child < 0) _exit(100);
            if (child == 0) {
                logReloadLevels();
                logRecordLevels(name + "Child", PLOG_TRACE);
                _exit(0);
            }
            if (reap(child, std::chrono::seconds(20)) != 0) ++hung;
        }
        done = true;
        reloading.join();
        _exit(std::min(hung, 99));
    }
    // Each fork is over in well under a second when nothing hangs.
    EXPECT_EQ(reap(forker, std::chrono::seconds(60)), 0)
            << "-1: the forking process hung; otherwise the children that hung or failed, of forks "
            << forks.begin << " to " << forks.end;
}

}  // namespace
