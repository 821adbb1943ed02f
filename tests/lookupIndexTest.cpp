// The registry's lookup index: _log() and registration answer exactly as a walk of the stores
// does, after many rules, after changePerm() and after direct edits of the stores, and _log()
// keeps its lock and its one tag per name.
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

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

// What registering `name` with `registry` gives a tag that holds kUnmatched. A private registry
// gets one probe tag, renamed, so that the probes append no rules to the process-wide list; the
// process-wide registry gets a new tag, whose own rule comes after every rule there.
pipeline_loglevel registeredLevel(Logger& registry, const std::string& name) {
    if (&registry != Logger::instance()) {
        static LogPriority sProbe("LxProbe");
        sProbe.mName = name;
        sProbe.setLevel(kUnmatched);
        registry.registerPriority(&sProbe);
        registry.unregisterPriority(&sProbe);
        sProbe.mName = "LxProbe";
        return levelOf(&sProbe);
    }
    LogPriority tag(name);
    tag.setLevel(kUnmatched);
    registry.registerPriority(&tag);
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

TEST(LookupIndexTest, ManyConstructedTagsKeepTheFirstMatch) {
    Logger& registry = *Logger::instance();
    static int sRun = 0;  // names of their own on every run, --gtest_repeat included
    const std::string many = "LxM" + std::to_string(sRun++) + "any";
    registry.pushLevelList(many, PLOG_VERBOSE);
    for (int i = 0; i < 5000; ++i) LogPriority tag(many + std::to_string(i % 1200));
    registry.pushLevelList(many.substr(0, many.size() - 2) + "*", PLOG_ERROR);
    EXPECT_EQ(registeredLevel(registry, many + "New"), PLOG_VERBOSE);
    EXPECT_EQ(registeredLevel(registry, many.substr(0, many.size() - 2) + "Other"), PLOG_ERROR);
    // The tags of "<many>7" appended their own rules after the first rule of <many>.
    EXPECT_EQ(registeredLevel(registry, many + "7"), PLOG_VERBOSE);
    registry.changePerm(many, PLOG_FATAL);
    EXPECT_EQ(registeredLevel(registry, many + "7x"), PLOG_FATAL);
    for (const std::string& name : {many + "New", many + "7x", many + "1199", many.substr(0, 4)}) {
        const pipeline_loglevel registered = registeredLevel(registry, name);  // adds a rule
        EXPECT_EQ(registered, walkLevel(registry, name)) << name;
    }
}

TEST(LookupIndexTest, DirectEditsOfTheRuleListGiveTheWalksAnswers) {
    Logger registry;
    registry.pushLevelList("LxDa", PLOG_WARN);
    registry.pushLevelList("LxD*", PLOG_INFO);
    ASSERT_EQ(registeredLevel(registry, "LxDay"), PLOG_WARN);

    registry.mLevelList.push_front(LevelEntry{"LxDay", PLOG_TRACE});  // a new first rule
    EXPECT_EQ(registeredLevel(registry, "LxDay"), PLOG_TRACE);
    registry.mLevelList.pop_front();
    registry.mLevelList.pop_front();  // the rule that answered is gone
    EXPECT_EQ(registeredLevel(registry, "LxDay"), PLOG_INFO);
    registry.mLevelList.back() = LevelEntry{"LxE", PLOG_ERROR};  // the last rule, renamed
    EXPECT_EQ(registeredLevel(registry, "LxDay"), kUnmatched);
    EXPECT_EQ(registeredLevel(registry, "LxEast"), PLOG_ERROR);
    registry.mLevelList.pop_back();
    registry.mLevelList.push_back(LevelEntry{"LxDa", PLOG_VERBOSE});  // same size, new last
    EXPECT_EQ(registeredLevel(registry, "LxDay"), PLOG_VERBOSE);
    registry.mLevelList.back().level = PLOG_DEBUG;  // levels are read from the rule itself
    EXPECT_EQ(registeredLevel(registry, "LxDay"), PLOG_DEBUG);
    registry.mLevelList.clear();
    EXPECT_EQ(registeredLevel(registry, "LxDay"), kUnmatched);
}

TEST(LookupIndexTest, DirectEditsOfTheNameMapGiveTheMapsAnswers) {
    Logger& registry = *Logger::instance();
    LogPriority* first = _log("LxMapA", PLOG_ERROR).mPriority;
    ASSERT_EQ(registry.mPriorityMap.at("LxMapA"), first);

    registry.mPriorityMap.erase("LxMapA");  // forgotten: the next use makes a new tag
    LogPriority* second = _log("LxMapA", PLOG_ERROR).mPriority;
    EXPECT_NE(second, first);
    EXPECT_EQ(registry.mPriorityMap.at("LxMapA"), second);
    EXPECT_EQ(registry.findPriority("LxMapA"), second);

    // Entries put in by hand are found, also one whose tag carries another name.
    static LogPriority* const sPlaced = new LogPriority("LxMapPlaced");
    static LogPriority* const sOther = new LogPriority("LxMapOtherName");
    registry.mPriorityMap.emplace("LxMapPlaced", sPlaced);
    registry.mPriorityMap.emplace("LxMapAlias", sOther);
    EXPECT_EQ(_log("LxMapPlaced", PLOG_ERROR).mPriority, sPlaced);
    EXPECT_EQ(_log("LxMapAlias", PLOG_ERROR).mPriority, sOther);
    LogPriority* byOwnName = _log("LxMapOtherName", PLOG_ERROR).mPriority;
    EXPECT_EQ(byOwnName, registry.mPriorityMap.at("LxMapOtherName"));
    EXPECT_NE(registry.mPriorityMap.at("LxMapOtherName"), sOther);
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

}  // namespace
