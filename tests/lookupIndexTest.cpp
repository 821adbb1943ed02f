// The registry's lookup index: _log() and registration answer exactly as a walk of the stores
// does, after many rules, after changePerm() and after direct appends to the stores; _log()
// keeps its lock and its one tag per name, and a stalled lookup never holds up a writer.
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pipelineLogNameHash.h"
#include "testSupport.h"

namespace {

constexpr auto kUnmatched = static_cast<pipeline_loglevel>(-77);

// The first rule in list order whose bytes before the first '*' start `name`, as a plain walk.
pipeline_loglevel walkLevel(const Logger& registry, const std::string& name) {
    for (const LevelEntry& rule : registry.mLevelList) {
        const std::string prefix = rule.name.substr(0, rule.name.find('*'));
        if (name.compare(0, prefix.size(), prefix) == 0 && name.size() >= prefix.size()) {
            return rule.level;
        }
    }
    return kUnmatched;
}

// What registering `name` with the private `registry` gives a tag that holds kUnmatched. The
// tag is a new one, which also registers with the process-wide registry and leaves its rule
// there; no test here reads that registry's rules.
pipeline_loglevel registeredLevel(Logger& registry, const std::string& name) {
    LogPriority tag(name);
    tag.setLevel(kUnmatched);
    registry.registerPriority(&tag);
    registry.unregisterPriority(&tag);
    return levelOf(&tag);
}

// Rules of every shape: whole names, prefixes, '*' in several places, the empty rule.
std::string ruleName(int i) {
    static const char* const kShapes[] = {"", "*", "x*y", "", "*"};
    const std::string stem = "Lx" + std::to_string(i % 97) + (i % 3 == 0 ? "Cam" : "Isp");
    switch (i % 5) {
        case 0:
            return stem;
        case 1:
            return stem + kShapes[1];
        case 2:
            return stem.substr(0, static_cast<size_t>(2 + i % 4)) + kShapes[2];
        default:
            return stem.substr(0, static_cast<size_t>(1 + i % 6));
    }
}

std::vector<std::string> probeNames() {
    std::vector<std::string> names = {"", "L", "Lx", "Lx1", "Lx1Cam", "Lx12IspNode", "Other"};
    for (int i = 0; i < 300; i += 7) names.push_back(ruleName(i) + "Tail" + std::to_string(i));
    for (int i = 0; i < 300; i += 11) names.push_back(ruleName(i));
    return names;
}

void expectWalkAnswers(Logger& registry, const char* when) {
    for (const std::string& name : probeNames()) {
        EXPECT_EQ(registeredLevel(registry, name), walkLevel(registry, name))
                << when << ": '" << name << "'";
    }
}

TEST(LookupIndexTest, FirstMatchingRuleAmongThousandsIsTheWalksAnswer) {
    Logger registry;
    for (int i = 0; i < 3000; ++i) {
        registry.pushLevelList(ruleName(i), static_cast<pipeline_loglevel>(10 + i));
    }
    expectWalkAnswers(registry, "after 3000 rules");
    // A catch-all late in the list answers only for names that nothing earlier matches.
    registry.pushLevelList("*", PLOG_TRACE);
    registry.pushLevelList("", PLOG_WARN);
    expectWalkAnswers(registry, "after a late catch-all");
    EXPECT_EQ(registeredLevel(registry, "Unmatched"), PLOG_TRACE);
}

TEST(LookupIndexTest, ChangePermOnARuleIsSeenByLaterRegistrations) {
    Logger registry;
    for (int i = 0; i < 2000; ++i) {
        registry.pushLevelList(ruleName(i), static_cast<pipeline_loglevel>(10 + i));
    }
    const std::string exact = ruleName(5);  // an exact name, first of its prefix
    const pipeline_loglevel before = registeredLevel(registry, exact + "Tail");
    ASSERT_EQ(before, walkLevel(registry, exact + "Tail"));
    registry.changePerm(exact, static_cast<pipeline_loglevel>(before + 1000));
    EXPECT_EQ(registeredLevel(registry, exact + "Tail"), walkLevel(registry, exact + "Tail"));
    EXPECT_NE(registeredLevel(registry, exact + "Tail"), before);
    expectWalkAnswers(registry, "after changePerm");
}

// The rules 5000 constructions of 1200 names would append, each name's first rule ahead.
TEST(LookupIndexTest, RepeatedRulesKeepTheFirstMatch) {
    Logger registry;
    const std::string many = "LxMany";
    registry.pushLevelList(many, PLOG_VERBOSE);
    for (int i = 0; i < 5000; ++i)
        registry.pushLevelList(many + std::to_string(i % 1200), PLOG_DEBUG);
    registry.pushLevelList(many.substr(0, many.size() - 2) + "*", PLOG_ERROR);
    EXPECT_EQ(registeredLevel(registry, many + "New"), PLOG_VERBOSE);
    EXPECT_EQ(registeredLevel(registry, many.substr(0, many.size() - 2) + "Other"), PLOG_ERROR);
    // The rules of "<many>7" come after the first rule of <many>.
    EXPECT_EQ(registeredLevel(registry, many + "7"), PLOG_VERBOSE);
    registry.changePerm(many, PLOG_FATAL);
    EXPECT_EQ(registeredLevel(registry, many + "7x"), PLOG_FATAL);
    for (const std::string& name : {many + "New", many + "7x", many + "1199", many.substr(0, 4)}) {
        EXPECT_EQ(registeredLevel(registry, name), walkLevel(registry, name)) << name;
    }
}

// Direct edits that keep to the stores' rules: a rule appended, a rule's level changed, a map
// entry added under its tag's name.
TEST(LookupIndexTest, DirectAppendsToTheStoresAreSeen) {
    Logger registry;
    registry.pushLevelList("LxDa", PLOG_WARN);
    ASSERT_EQ(registeredLevel(registry, "LxDay"), PLOG_WARN);
    registry.mLevelList.push_back(LevelEntry{"LxDb", PLOG_VERBOSE});
    registry.mLevelList.push_back(LevelEntry{"LxD*", PLOG_INFO});
    EXPECT_EQ(registeredLevel(registry, "LxDbx"), PLOG_VERBOSE);
    EXPECT_EQ(registeredLevel(registry, "LxDc"), PLOG_INFO);
    EXPECT_EQ(registeredLevel(registry, "LxDay"), PLOG_WARN);  // the earlier rule still wins
    registry.mLevelList.front().level = PLOG_DEBUG;  // levels are read from the rule itself
    EXPECT_EQ(registeredLevel(registry, "LxDay"), PLOG_DEBUG);
    registry.pushLevelList("LxE", PLOG_ERROR);  // and appends through the registry go on
    EXPECT_EQ(registeredLevel(registry, "LxEast"), PLOG_ERROR);
    EXPECT_EQ(walkLevel(registry, "LxEast"), PLOG_ERROR);

    Logger& shared = *Logger::instance();
    static LogPriority* const sPlaced = new LogPriority("LxMapPlaced");
    shared.mPriorityMap.emplace("LxMapPlaced", sPlaced);
    EXPECT_EQ(_log("LxMapPlaced", PLOG_ERROR).mPriority, sPlaced);
    EXPECT_EQ(_log("LxMapPlaced", PLOG_ERROR).mPriority, sPlaced);  // and from the index
    EXPECT_EQ(shared.findPriority("LxMapPlaced"), sPlaced);
    LogPriority* made = _log("LxMapMade", PLOG_ERROR).mPriority;
    EXPECT_EQ(shared.mPriorityMap.at("LxMapMade"), made);
    EXPECT_EQ(_log("LxMapPlaced", PLOG_ERROR).mPriority, sPlaced);

    static LogPriority* const sAsked = new LogPriority("LxMapAsked");
    sAsked->setLevel(PLOG_WARN);
    shared.mPriorityMap.emplace("LxMapAsked", sAsked);  // logIsLoggable() first, then the index
    EXPECT_TRUE(logIsLoggable("LxMapAsked", PLOG_WARN));
    EXPECT_FALSE(logIsLoggable("LxMapAsked", PLOG_INFO));
    EXPECT_EQ(shared.findPriority("LxMapAsked"), sAsked);
}

// logIsLoggable() on names that have tags, of every length its lookup treats apart, and names
// that differ from one of them only in a middle byte or in length: each answers from its own tag
// at every level, as the tag's level compares. "default" answers from the tag of the name map,
// never from the built-in one.
TEST(LookupIndexTest, IsLoggableAnswersFromTheTagOfExactlyThatName) {
    const std::vector<std::string> names = {"L",
                                            "Lx0",
                                            "LxAb",
                                            "LxAbcd0",
                                            "LxAbcde0",
                                            "LxAbcdefghi0",
                                            "LxAbcdefghijkl0",
                                            "LxAbcdefghijklm0",
                                            "LxAbcdefghijklmn0",
                                            "LxAbcdefghijklmnopqrstuvwxyz0123456789",
                                            "LxAbcdefghiXklmnopqrstuvwxyz0123456789",
                                            "LxAbcdefghijklmnopqrstuvwxyz012345678",
                                            "LxAbcdefXhi0",
                                            "LxAbcdefghi00",
                                            "default"};
    const Logger& registry = *Logger::instance();
    for (size_t i = 0; i < names.size(); ++i) {
        Logger::instance()->findPriority(names[i])->setLevel(
                static_cast<pipeline_loglevel>(static_cast<int>(i % 9) - 1));
    }
    LogPriority::defaultPriority()->setLevel(PLOG_TRACE);
    for (int level = -2; level <= PLOG_TRACE + 1; ++level) {
        const auto asked = static_cast<pipeline_loglevel>(level);
        for (const std::string& name : names) {
            EXPECT_EQ(logIsLoggable(name.c_str(), asked),
                      levelOf(registry.mPriorityMap.at(name)) >= level)
                    << name << " at " << level;
        }
    }
}

// The words logIsLoggable() reads of a name of 4 to 32 bytes hash as the index's hash does, and
// tell apart two names of one length that differ in any one byte.
template <typename Words>
void expectWordsHashAndCompare(size_t shortest, size_t longest) {
    const std::string text = "LxWordsAbcdefghijklmnopqrstuvwxyz";
    for (size_t length = shortest; length <= longest; ++length) {
        const std::string name = text.substr(0, length);
        const Words words = Words::of(name.data(), length);
        EXPECT_EQ(words.hash(length), plog_internal::hashName(name.data(), length)) << length;
        EXPECT_TRUE(words.same(name.data(), length)) << length;
        for (size_t at = 0; at < length; ++at) {
            std::string other = name;
            other[at] = '#';
            EXPECT_FALSE(words.same(other.data(), length)) << length << " at " << at;
        }
    }
}
TEST(LookupIndexTest, NameWordsHashAsTheIndexAndCompareEveryByte) {
    expectWordsHashAndCompare<plog_internal::name_hash::TwoHalves>(4, 7);
    expectWordsHashAndCompare<plog_internal::name_hash::TwoWords>(8, 16);
    expectWordsHashAndCompare<plog_internal::name_hash::FourWords>(17, 32);
}

// logIsLoggable() over enough names of every length that many sit past the first slot they hash
// to: each answers from its own tag, first try or by the walk, and neither waits for the holder
// of Logger::sMutex.
TEST(LookupIndexTest, IsLoggableFindsEveryNameOfACrowdedIndexWithoutTheLock) {
    constexpr int kNames = 2000;
    std::vector<std::string> names;
    for (int i = 0; i < kNames; ++i) {
        names.push_back("LxCrowd" + std::to_string(i) +
                        std::string(static_cast<size_t>(i % 30), 'c'));
        Logger::instance()
                ->findPriority(names.back())
                ->setLevel(static_cast<pipeline_loglevel>(i % 8 - 1));
    }
    std::future<std::string> asked;
    {
        std::lock_guard<std::mutex> lock(Logger::sMutex);
        asked = std::async(std::launch::async, [&names] {
            for (int i = 0; i < kNames; ++i) {
                const auto level = static_cast<pipeline_loglevel>(i % 8 - 1);
                const char* name = names[static_cast<size_t>(i)].c_str();
                if (!logIsLoggable(name, level) ||
                    logIsLoggable(name, static_cast<pipeline_loglevel>(level + 1))) {
                    return names[static_cast<size_t>(i)];
                }
            }
            return std::string();
        });
        // On failure the lock goes on return, and the call then finishes.
        ASSERT_EQ(asked.wait_for(std::chrono::seconds(30)), std::future_status::ready)
                << "logIsLoggable waited for the holder of Logger::sMutex";
    }
    EXPECT_EQ(asked.get(), "") << "answered from another tag than its own";
}

// logIsLoggable() asked again and again from one buffer whose text changes: each answer is that
// of the tag of the text the buffer holds now, never of the tag last asked for at that address,
// whatever the bytes left past the new text's NUL.
TEST(LookupIndexTest, IsLoggableFromOneBufferFollowsItsText) {
    const struct {
        const char* name;
        pipeline_loglevel level;
    } kTags[] = {{"LxBufCut", PLOG_ERROR},
                 {"LxBufCutLong", PLOG_TRACE},
                 {"LxBufCuT", PLOG_WARN},
                 {"LxBufCutLongerThan16Bytes", PLOG_INFO},
                 {"LxBufCutLongerThan16BytesAndThan32", PLOG_VERBOSE}};
    for (const auto& tag : kTags) Logger::instance()->findPriority(tag.name)->setLevel(tag.level);
    // A text asked again after others, as a cut of a longer one left in place, and as a longer
    // one over a cut.
    const int kOrder[] = {0, 1, 0, 2, 1, 3, 0, 4, 3, 4, 0, 1};
    char buffer[64];
    for (int i : kOrder) {
        std::memset(buffer, 'g', sizeof(buffer));
        std::memcpy(buffer, kTags[1].name, std::strlen(kTags[1].name));  // a longer text's bytes
        std::memcpy(buffer, kTags[i].name, std::strlen(kTags[i].name) + 1);
        // Asked again and again, as a lookup that keeps what it found by address would answer.
        for (int ask = 0; ask < 40; ++ask) {
            const int level = ask % (PLOG_TRACE + 1);
            EXPECT_EQ(logIsLoggable(buffer, static_cast<pipeline_loglevel>(level)),
                      level <= kTags[i].level)
                    << kTags[i].name << " at " << level;
        }
    }
}

// Names that end at the last byte before a page that cannot be read, and names that start in the
// last bytes of a page: every answer is its tag's, and nothing is read from the page after it.
TEST(LookupIndexTest, IsLoggableReadsNothingPastThePageANameEndsIn) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* mapped =
            mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    char* const end = static_cast<char*>(mapped) + page;
    ASSERT_EQ(mprotect(end, page, PROT_NONE), 0);
    // Names of their own from one byte up: no other test uses a name that starts with '@'.
    const std::string base = "@LxPageEndAbcdefghijklmnopqrstuvwxyz012345678";
    for (size_t length = 1; length <= 40; ++length) {
        const std::string name = base.substr(0, length);
        const auto level = static_cast<pipeline_loglevel>(length % 7);
        Logger::instance()->findPriority(name)->setLevel(level);
        char* const at = end - length - 1;
        std::memcpy(at, name.c_str(), length + 1);
        for (int round = 0; round < 2; ++round) {  // the second as the same address again
            EXPECT_TRUE(logIsLoggable(at, level)) << name;
            EXPECT_FALSE(logIsLoggable(at, static_cast<pipeline_loglevel>(level + 1))) << name;
        }
    }
    ASSERT_EQ(munmap(mapped, 2 * page), 0);
}

TEST(LookupIndexTest, OverrideSetsTheTagFoundAndNothingElse) {
    Logger& registry = *Logger::instance();
    LogPriority* tag = _log("LxOverride", PLOG_ERROR).mPriority;
    tag->setLevel(PLOG_DEBUG);
    const size_t names = registry.mPriorityMap.size();
    const std::vector<int> rules = ruleLevels(registry, "LxOverride");
    {
        OverrideDigit digit('6');
        EXPECT_EQ(_log("LxOverride", PLOG_TRACE).mSilent, true);  // suppressed: no override
        EXPECT_EQ(levelOf(tag), PLOG_DEBUG);
        EXPECT_EQ(_log("LxOverride", PLOG_DEBUG).mPriority, tag);
        EXPECT_EQ(levelOf(tag), PLOG_TRACE);
    }
    EXPECT_EQ(registry.mPriorityMap.size(), names);
    EXPECT_EQ(ruleLevels(registry, "LxOverride"), rules);  // the tag's rule keeps its level
    EXPECT_EQ(levelOf(tag), PLOG_TRACE);                   // and the tag keeps the digit
}

// ---- Threads ---------------------------------------------------------------------------------

constexpr auto kWait = std::chrono::milliseconds(200);

class LookupIndexLockTest : public ::testing::TestWithParam<const char*> {};

TEST_P(LookupIndexLockTest, CallerHoldingSMutexBlocksLog) {
    const std::string name = std::string("LxBlocked") + GetParam();
    if (std::string(GetParam()) == "Known") _log(name.c_str(), PLOG_ERROR);
    std::future<LogPriority*> call;
    {
        std::lock_guard<std::mutex> lock(Logger::sMutex);
        call = std::async(std::launch::async,
                          [&name] { return _log(name.c_str(), PLOG_ERROR).mPriority; });
        EXPECT_EQ(call.wait_for(kWait), std::future_status::timeout)
                << "_log returned while the caller held Logger::sMutex";
    }
    ASSERT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(call.get(), Logger::instance()->findPriority(name));
}

INSTANTIATE_TEST_SUITE_P(, LookupIndexLockTest, ::testing::Values("Known", "New"),
                         [](const ::testing::TestParamInfo<const char*>& row) {
                             return std::string(row.param);
                         });

// logIsLoggable() on a name that has a tag takes no lock: it answers while the caller holds
// Logger::sMutex, which a new name's first _log() waits for.
TEST(LookupIndexThreadTest, IsLoggableOnAKnownNameAnswersWhileSMutexIsHeld) {
    const std::vector<std::string> names = {"Lx", "LxHeldAsk", "LxHeldAskWithALongerName0"};
    for (const std::string& name : names) _log(name.c_str(), PLOG_ERROR);
    std::future<int> asked;
    {
        std::lock_guard<std::mutex> lock(Logger::sMutex);
        asked = std::async(std::launch::async, [&names] {
            int permitted = 0;
            for (const std::string& name : names) {
                permitted += logIsLoggable(name.c_str(), PLOG_DEBUG) ? 1 : 0;
                permitted += logIsLoggable(name.c_str(), PLOG_VERBOSE) ? 1 : 0;
            }
            return permitted;
        });
        // On failure the lock goes on return, and the call then finishes.
        ASSERT_EQ(asked.wait_for(std::chrono::seconds(30)), std::future_status::ready)
                << "logIsLoggable waited for the holder of Logger::sMutex";
    }
    EXPECT_EQ(asked.get(), static_cast<int>(names.size()));  // debug yes, verbose no
}

// Lock-free askers beside a thread whose new names grow the name index many times over: every
// answer is the tag's, and no table an asker may still read is freed under it (which
// AddressSanitizer would report, as ThreadSanitizer would a race).
TEST(LookupIndexThreadTest, IsLoggableBesideAGrowingIndex) {
    constexpr int kNewNames = stressCount(4000, 1000);
    const std::vector<std::string> known = {"LxGrowA", "LxGrowAbcdefg", "LxGrowAbcdefghijkl",
                                            "LxGrowAbcdefghijklmnopqrstuvwxyz"};
    for (size_t i = 0; i < known.size(); ++i)
        Logger::instance()->findPriority(known[i])->setLevel(static_cast<pipeline_loglevel>(i));
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> askers;
    for (int t = 0; t < 3; ++t) {
        askers.emplace_back([&] {
            while (!done.load(std::memory_order_relaxed)) {
                for (size_t i = 0; i < known.size(); ++i) {
                    const auto level = static_cast<pipeline_loglevel>(i);
                    if (!logIsLoggable(known[i].c_str(), level) ||
                        logIsLoggable(known[i].c_str(), static_cast<pipeline_loglevel>(i + 1))) {
                        ++wrong;
                    }
                }
            }
        });
    }
    for (int i = 0; i < kNewNames; ++i) _log(freshName("LxGrowNew").c_str(), PLOG_VERBOSE);
    done = true;
    for (std::thread& thread : askers) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Threads asking at once names of their own that differ only in length, from buffers whose
// addresses share their low 15 bits (as buffers at one offset on several threads' stacks do):
// every answer is the asker's own tag's, as a lookup keyed by address would not keep it.
TEST(LookupIndexThreadTest, IsLoggableOnNamesSharingASlotAcrossThreads) {
    constexpr size_t kThreads = 4;
    constexpr size_t kApart = 1 << 15;
    constexpr int kAsks = stressCount(200000, 20000);
    static char sBuffers[kThreads * kApart];
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t) {
        const std::string name = "LxSharedSlot" + std::string(t + 1, 'x');
        const auto level = static_cast<pipeline_loglevel>(t + 1);
        Logger::instance()->findPriority(name)->setLevel(level);
        char* const buffer = sBuffers + t * kApart;
        std::memcpy(buffer, name.c_str(), name.size() + 1);
        threads.emplace_back([buffer, level, &wrong] {
            for (int i = 0; i < kAsks; ++i) {
                if (!logIsLoggable(buffer, level) ||
                    logIsLoggable(buffer, static_cast<pipeline_loglevel>(level + 1))) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(LookupIndexThreadTest, ThreadsRacingOnNewNamesGetOneTagEach) {
    constexpr int kNames = stressCount(300, 40);
    constexpr int kThreads = 8;
    Logger& registry = *Logger::instance();
    std::atomic<int> ready{0};
    std::vector<std::vector<LogPriority*>> found(kThreads, std::vector<LogPriority*>(kNames));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &ready, &found] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            for (int n = 0; n < kNames; ++n) {
                const std::string name = "LxRace" + std::to_string(n);
                found[static_cast<size_t>(t)][static_cast<size_t>(n)] =
                        _log(name.c_str(), PLOG_ERROR).mPriority;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int n = 0; n < kNames; ++n) {
        const std::string name = "LxRace" + std::to_string(n);
        LogPriority* tag = registry.mPriorityMap.at(name);
        for (int t = 0; t < kThreads; ++t) {
            EXPECT_EQ(found[static_cast<size_t>(t)][static_cast<size_t>(n)], tag) << name;
        }
        EXPECT_EQ(ruleLevels(registry, name).size(), 1u) << name;
    }
}

// Direct calls into the registry from other threads, without Logger::sMutex, while _log() hits
// and misses: every answer is the map's, and ThreadSanitizer sees no race.
TEST(LookupIndexThreadTest, DirectRegistryCallsBesideLog) {
    constexpr int kRounds = stressCount(3000, 300);
    std::atomic<int> wrong{0};
    std::thread direct([&wrong] {
        Logger& registry = *Logger::instance();
        for (int round = 0; round < kRounds; ++round) {
            const std::string name = "LxDirect" + std::to_string(round % 64);
            LogPriority* tag = registry.findPriority(name);
            if (tag->mName != name) ++wrong;
            registry.pushLevelList("LxDirectRule" + std::to_string(round % 7), PLOG_INFO);
            LogPriority scratch("LxDirectScratch");
        }
    });
    std::vector<std::thread> loggers;
    for (int t = 0; t < 3; ++t) {
        loggers.emplace_back([t, &wrong] {
            for (int round = 0; round < kRounds; ++round) {
                const std::string name = "LxDirect" + std::to_string((round + t) % 64);
                LogPriority* tag = _log(name.c_str(), PLOG_ERROR).mPriority;
                if (tag->mName != name) ++wrong;
            }
        });
    }
    direct.join();
    for (auto& thread : loggers) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    for (int n = 0; n < 64; ++n) {
        const std::string name = "LxDirect" + std::to_string(n);
        EXPECT_EQ(_log(name.c_str(), PLOG_ERROR).mPriority, Logger::instance()->findPriority(name));
        EXPECT_EQ(ruleLevels(*Logger::instance(), name).size(), 1u) << name;
    }
}

// A lookup stalled inside Logger::sMutex (its thread preempted there, say) holds up no writer:
// direct findPriority() calls of new names, enough to grow the name index several times, return
// while another thread holds the mutex.
TEST(LookupIndexThreadTest, WritersDoNotWaitForAStalledLookup) {
    constexpr int kNames = 200;
    _log("LxStalledKnown", PLOG_ERROR);
    std::future<int> writes;
    {
        std::lock_guard<std::mutex> lock(Logger::sMutex);
        writes = std::async(std::launch::async, [] {
            int wrong = 0;
            for (int i = 0; i < kNames; ++i) {
                const std::string name = freshName("LxStalledNew");
                if (Logger::instance()->findPriority(name)->mName != name) ++wrong;
            }
            return wrong;
        });
        // On failure the lock goes on return, and the writer then finishes.
        ASSERT_EQ(writes.wait_for(std::chrono::seconds(30)), std::future_status::ready)
                << "a writer waited for the holder of Logger::sMutex";
    }
    EXPECT_EQ(writes.get(), 0);
}

// A SCHED_FIFO thread that makes new tags by direct findPriority() calls, and a normal thread
// that logs through _log() on the same CPU: however often the writer wakes up inside one of the
// other thread's lookups, it never waits on a thread that cannot run, and all its calls return.
TEST(LookupIndexThreadTest, RealTimeWriterBesidePreemptedLookupsReturns) {
    constexpr int kWrites = 300;
    const int cpu = sched_getcpu();
    ASSERT_GE(cpu, 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    const auto pinHere = [&one] { return sched_setaffinity(0, sizeof(one), &one) == 0; };

    std::atomic<bool> stop{false};
    std::atomic<long> lookups{0};
    std::thread reader([&] {
        if (!pinHere()) return;
        while (!stop.load(std::memory_order_relaxed)) {
            _log("LxRealTimeKnown", PLOG_VERBOSE);
            lookups.fetch_add(1, std::memory_order_relaxed);
        }
    });
    std::promise<int> started;  // 0, or the error that kept the writer from real time
    std::future<int> policy = started.get_future();
    std::atomic<int> done{0};
    std::thread writer([&] {
        const sched_param priority{1};
        const int error =
                !pinHere() ? errno : pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority);
        started.set_value(error);
        if (error != 0) return;
        for (int i = 0; i < kWrites; ++i) {
            const std::string name = freshName("LxRealTimeNew");
            (void)Logger::instance()->findPriority(name);
            done.fetch_add(1, std::memory_order_relaxed);
            std::this_thread::sleep_for(std::chrono::microseconds(200));  // the reader runs
        }
    });
    const int error = policy.get();
    if (error != 0) {
        stop.store(true);
        reader.join();
        writer.join();
        GTEST_SKIP() << "no real-time policy for this process: " << std::strerror(error);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (done.load() < kWrites && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const int written = done.load();
    stop.store(true);
    if (written < kWrites) {
        // The writer is stuck at real-time priority: leave both threads behind.
        reader.detach();
        writer.detach();
        FAIL() << "the real-time writer made " << written << " of " << kWrites << " tags in 20 s";
    }
    writer.join();
    reader.join();
    EXPECT_GT(lookups.load(), 0);
}

}  // namespace
