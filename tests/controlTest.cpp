// Live control of a running process: reload, the property watcher, run-time patterns and the dump.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "testSupport.h"

using ::testing::HasSubstr;

namespace {

// Puts back the properties and patterns a test sets, then reloads so that every tag of the
// process computes from the restored properties again. The watcher is stopped.
class ControlTest : public ::testing::Test {
  protected:
    void SetUp() override { logReloadLevels(); }
    void TearDown() override {
        logStopWatching();
        for (const std::string& pattern : mPatterns) logClearLevels(pattern);
        for (const std::string& key : mKeys) property_set(key.c_str(), "");
        logReloadLevels();
    }
    void setLevelProperty(const std::string& name, const char* value) {
        mKeys.insert(levelKey(name));
        setProperty(levelKey(name), value);
    }
    void setSwitch(const char* value) {
        mKeys.insert("persist.vendor.cam.plog.off");
        setProperty("persist.vendor.cam.plog.off", value);
    }
    void setPattern(const std::string& pattern, pipeline_loglevel level) {
        mPatterns.insert(pattern);
        logSetLevels(pattern, level);
    }

  private:
    std::set<std::string> mKeys, mPatterns;
};

// True once `tag` holds `level`, waiting at most five seconds.
bool reachesLevel(const LogPriority* tag, pipeline_loglevel level) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (levelOf(tag) != level) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// ---- Reload ---------------------------------------------------------------------------------

TEST_F(ControlTest, ReloadTakesChangedPropertiesAndKeepsRunTimeLevels) {
    LogPriority changed("CtlReloadChanged");
    LogPriority kept("CtlReloadKept");
    LogPriority* byName = Logger::instance()->findPriority("CtlReloadByName");
    changed.setLevel(PLOG_ERROR);
    kept.setLevel(PLOG_TRACE);
    byName->setLevel(PLOG_WARN);

    setLevelProperty("CtlReloadChanged", "6");
    setLevelProperty("CtlReloadByName", "5");
    EXPECT_EQ(logReloadLevels(), 2);
    EXPECT_EQ(levelOf(&changed), PLOG_TRACE);  // the property changed: it wins
    EXPECT_EQ(levelOf(byName), PLOG_VERBOSE);
    EXPECT_EQ(levelOf(&kept), PLOG_TRACE);  // nothing changed: the run-time level stays

    // Unchanged properties since the last reload: a run-time level set now stays.
    changed.setLevel(PLOG_INFO);
    EXPECT_EQ(logReloadLevels(), 0);
    EXPECT_EQ(levelOf(&changed), PLOG_INFO);

    // Back to unset: the level computed is 4 again, which differs from 6.
    setLevelProperty("CtlReloadChanged", "");
    EXPECT_EQ(logReloadLevels(), 1);
    EXPECT_EQ(levelOf(&changed), PLOG_DEBUG);
}

TEST_F(ControlTest, ReloadReadsAsTheConstructorDoes) {
    const std::string withNul("CtlReloadNul\0tail", 17);
    LogPriority twinA("CtlReloadTwin");
    LogPriority twinB("CtlReloadTwin");
    LogPriority nul(withNul);  // reads the key of the bytes before the NUL
    LogPriority atFour("CtlReloadAtFour");
    LogPriority atSix("CtlReloadAtSix");
    setLevelProperty("CtlReloadAtSix", "6");
    setLevelProperty("CtlReloadTwin", " +2xyz");
    setLevelProperty("CtlReloadNul", "3");
    EXPECT_EQ(logReloadLevels(), 4);
    EXPECT_EQ(levelOf(&twinA), PLOG_WARN);
    EXPECT_EQ(levelOf(&twinB), PLOG_WARN);
    EXPECT_EQ(levelOf(&nul), PLOG_INFO);
    EXPECT_EQ(levelOf(&atSix), PLOG_TRACE);

    // The switch turns a tag whose own value reads 4 to errors, and leaves an explicit 6.
    setSwitch("1");
    logReloadLevels();
    EXPECT_EQ(levelOf(&atFour), PLOG_ERROR);
    EXPECT_EQ(levelOf(&atSix), PLOG_TRACE);
    // Rules are not touched by a reload.
    EXPECT_EQ(ruleLevels(*Logger::instance(), "CtlReloadAtFour").back(), PLOG_DEBUG);
}

// ---- Patterns -------------------------------------------------------------------------------

TEST_F(ControlTest, PatternSetsRegisteredAndLaterTags) {
    LogPriority before("CtlPatBefore");
    LogPriority other("CtlOtherPat");
    setPattern("CtlPat*", PLOG_VERBOSE);
    EXPECT_EQ(levelOf(&before), PLOG_VERBOSE);
    EXPECT_EQ(levelOf(&other), PLOG_DEBUG);

    setLevelProperty("CtlPatLater", "2");
    LogPriority later("CtlPatLater");  // its properties are read, then the pattern applies
    EXPECT_EQ(levelOf(&later), PLOG_VERBOSE);
    EXPECT_EQ(ruleLevels(*Logger::instance(), "CtlPatLater").back(), PLOG_WARN);
    LogMessage message = _log("CtlPatByName", PLOG_VERBOSE);
    ASSERT_NE(message.mPriority, nullptr);
    EXPECT_FALSE(message.mSilent);  // the first message of a new tag already sees the pattern
    EXPECT_FALSE(Logger::instance()->permission("CtlPatByName", PLOG_VERBOSE));  // rules: 4

    // A property change seen by a reload wins over the pattern; a pattern set later wins again.
    setLevelProperty("CtlPatBefore", "1");
    logReloadLevels();
    EXPECT_EQ(levelOf(&before), PLOG_ERROR);
    EXPECT_EQ(levelOf(&later), PLOG_VERBOSE);
    setPattern("CtlPat*", PLOG_TRACE);
    EXPECT_EQ(levelOf(&before), PLOG_TRACE);
}

TEST_F(ControlTest, LatestOverlappingPatternWins) {
    LogPriority isp("CtlOvIsp");
    LogPriority jpeg("CtlOvJpeg");
    setPattern("CtlOv", PLOG_VERBOSE);
    setPattern("CtlOvIsp*", PLOG_WARN);
    EXPECT_EQ(levelOf(&isp), PLOG_WARN);
    EXPECT_EQ(levelOf(&jpeg), PLOG_VERBOSE);
    LogPriority ispNode("CtlOvIspNode");
    EXPECT_EQ(levelOf(&ispNode), PLOG_WARN);

    setPattern("CtlOv", PLOG_TRACE);  // set again: the newest now
    EXPECT_EQ(levelOf(&isp), PLOG_TRACE);
    LogPriority ispCtrl("CtlOvIspCtrl");
    EXPECT_EQ(levelOf(&ispCtrl), PLOG_TRACE);
}

TEST_F(ControlTest, ClearedPatternRestoresUntouchedTagsAndStopsApplying) {
    setLevelProperty("CtlClrIsp", "3");
    LogPriority isp("CtlClrIsp");
    LogPriority jpeg("CtlClrJpeg");
    LogPriority hal("CtlClrHal");
    setPattern("CtlClr", PLOG_WARN);
    setPattern("CtlClrI*", PLOG_TRACE);
    setPattern("CtlClrJ*", PLOG_TRACE);
    EXPECT_EQ(levelOf(&isp), PLOG_TRACE);
    jpeg.setLevel(PLOG_FATAL);  // changed since: kept

    logClearLevels("CtlClrI*");
    logClearLevels("CtlClrJ*");
    EXPECT_EQ(levelOf(&isp), PLOG_WARN);  // the remaining older pattern
    EXPECT_EQ(levelOf(&jpeg), PLOG_FATAL);
    logClearLevels("CtlClr");
    EXPECT_EQ(levelOf(&isp), PLOG_INFO);  // its property level
    EXPECT_EQ(levelOf(&hal), PLOG_DEBUG);
    LogPriority later("CtlClrLater");
    EXPECT_EQ(levelOf(&later), PLOG_DEBUG);

    logClearLevels("CtlClrUnknown*");  // nothing set under it: nothing changes
    EXPECT_EQ(levelOf(&jpeg), PLOG_FATAL);
}

// ---- The dump -------------------------------------------------------------------------------

struct DumpTag {
    std::string level, property, made, records, bytes;
};

// Parses the dump, failing the test on any line outside the documented layout.
std::map<std::string, DumpTag> parseDump(const std::string& text, std::string* override,
                                         size_t* rules, std::vector<std::string>* patterns) {
    static const std::regex kTag(
            R"re(tag "([^ "]*)" level=(-?\d+) property=(-?\d+) made=(log|caller) )re"
            R"re(records=(\d+) bytes=(\d+))re");
    static const std::regex kOverride(R"re(override "([^ "]*)")re");
    static const std::regex kRules(R"re(rules (\d+))re");
    static const std::regex kPattern(R"re(pattern "([^ "]*)" level=(-?\d+))re");
    std::map<std::string, DumpTag> tags;
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "pipelinelog-dump 1");
    EXPECT_EQ(text.back(), '\n');
    std::smatch m;
    while (std::getline(lines, line)) {
        if (std::regex_match(line, m, kTag)) {
            tags[m[1].str() + "/" + m[4].str()] = DumpTag{m[2], m[3], m[4], m[5], m[6]};
        } else if (std::regex_match(line, m, kOverride)) {
            *override = m[1];
        } else if (std::regex_match(line, m, kRules)) {
            *rules = std::stoul(m[1]);
        } else if (std::regex_match(line, m, kPattern)) {
            patterns->push_back(m[1].str() + "=" + m[2].str());
        } else {
            ADD_FAILURE() << "line outside the layout: " << line;
        }
    }
    return tags;
}

TEST_F(ControlTest, DumpListsEveryTagAndTheGlobalState) {
    OverrideDigit digit('4');
    RecordCapture capture;
    const std::string name = freshName("CtlDumpOwned");  // counts start at 0 on every run
    setLevelProperty(name, "6");
    LogPriority owned(name);
    owned.setLevel(PLOG_VERBOSE);
    LogPriority odd(std::string("Ctl \"Dump\"\\\n\0\x7f\xe9", 15));
    _log(name.c_str(), PLOG_ERROR).__print_log_("abc");  // made by _log, same name
    _log(name.c_str(), PLOG_ERROR).__print_log_("%s", "hello");
    _log(name.c_str(), PLOG_TRACE).__print_log_("at six");
    _log(name.c_str(), static_cast<pipeline_loglevel>(7)).__print_log_("suppressed, not counted");
    LogMessage(&owned, PLOG_INFO).__print_log_("1234");
    setPattern("CtlDumpNone*", PLOG_FATAL);

    std::string override;
    size_t rules = 0;
    std::vector<std::string> patterns;
    const auto tags = parseDump(logDumpString(), &override, &rules, &patterns);
    ASSERT_EQ(tags.count(name + "/caller"), 1u);
    ASSERT_EQ(tags.count(name + "/log"), 1u);
    const DumpTag& byCaller = tags.at(name + "/caller");
    EXPECT_EQ(byCaller.level, "5");
    EXPECT_EQ(byCaller.property, "6");
    EXPECT_EQ(byCaller.records, "1");
    EXPECT_EQ(byCaller.bytes, "4");
    const DumpTag& byLog = tags.at(name + "/log");
    EXPECT_EQ(byLog.level, "6");
    EXPECT_EQ(byLog.records, "3");
    EXPECT_EQ(byLog.bytes, std::to_string(3 + 5 + 6));
    EXPECT_EQ(tags.count("Ctl\\x20\\x22Dump\\x22\\x5c\\x0a\\x00\\x7f\\xe9/caller"), 1u);
    EXPECT_EQ(tags.count("default/caller"), 1u);
    EXPECT_EQ(override, "4");
    EXPECT_EQ(rules, Logger::instance()->mLevelList.size());
    EXPECT_EQ(patterns.back(), "CtlDumpNone*=0");
    EXPECT_EQ(tags.size(), Logger::instance()->mPriorities.size());
}

TEST_F(ControlTest, DumpToDescriptorWritesTheSameTextAndSurvivesBadOnes) {
    LogPriority tag("CtlDumpFd");
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const std::string expected = logDumpString();
    std::string read;
    std::thread reader([&] {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(pipeFds[0], buffer, sizeof(buffer))) > 0) {
            read.append(buffer, static_cast<size_t>(n));
        }
    });
    logDump(pipeFds[1]);
    close(pipeFds[1]);
    reader.join();
    close(pipeFds[0]);
    EXPECT_EQ(read, expected);

    logDump(-1);  // nothing happens
    ASSERT_EQ(pipe(pipeFds), 0);
    close(pipeFds[0]);
    logDump(pipeFds[1]);  // the reader is gone: EPIPE, and no SIGPIPE ends the process
    close(pipeFds[1]);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

// ---- The watcher ----------------------------------------------------------------------------

TEST_F(ControlTest, WatcherFollowsPropertySetAndStopsAndStartsAgain) {
    LogPriority tag("CtlWatch");
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(logWatchProperties());
        EXPECT_TRUE(logWatchProperties());  // a second start is a no-op
        const char* value = round % 2 == 0 ? "6" : "2";
        setLevelProperty("CtlWatch", value);
        EXPECT_TRUE(reachesLevel(&tag, static_cast<pipeline_loglevel>(std::atoi(value))))
                << "round " << round;
        logStopWatching();
        logStopWatching();  // stopped already: nothing
    }
    // Stopped: a change waits for an explicit reload.
    setLevelProperty("CtlWatch", "1");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(levelOf(&tag), PLOG_TRACE);
    EXPECT_EQ(logReloadLevels(), 1);
    EXPECT_EQ(levelOf(&tag), PLOG_ERROR);
}

// The child forks from a process whose other tests stopped their watchers, so it starts its own.
TEST(ControlDeathTest, ExitWithWatcherRunningNeitherHangsNorCrashes) {
    EXPECT_EXIT(
            {
                static LogPriority sTag("CtlExitStatic");  // destroyed during exit
                logWatchProperties();
                std::thread setter([] {
                    for (int i = 0;; ++i) {
                        property_set("persist.vendor.cam.plog.CtlExitStatic", i % 2 ? "6" : "2");
                    }
                });
                setter.detach();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                std::exit(3);
            },
            ::testing::ExitedWithCode(3), "");
}

// ---- Stress ---------------------------------------------------------------------------------

constexpr int kStressRounds = stressCount(2000, 200);

TEST_F(ControlTest, ReloadsWatcherAndPatternsWhileOthersLogAndCreateTags) {
    RecordCapture capture;
    constexpr int kNames = 8;
    const auto nameOf = [](int i) { return "CtlStress" + std::to_string(i % kNames); };
    for (int i = 0; i < kNames; ++i) setLevelProperty(nameOf(i), "");
    ASSERT_TRUE(logWatchProperties());
    // Every level a tag can hold here: the property values and the pattern levels.
    const std::set<int> possible = {PLOG_ERROR, PLOG_WARN,    PLOG_INFO,
                                    PLOG_DEBUG, PLOG_VERBOSE, PLOG_TRACE};
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> control;
    control.emplace_back([&] {  // properties, for the watcher
        static const char* const kValues[] = {"2", "5", "6", ""};
        for (int round = 0; !done.load(); ++round) {
            property_set(levelKey(nameOf(round)).c_str(), kValues[round % 4]);
        }
    });
    control.emplace_back([&] {  // explicit reloads and dumps
        while (!done.load()) {
            logReloadLevels();
            if (logDumpString().find("pipelinelog-dump 1\n") != 0) ++bad;
        }
    });
    control.emplace_back([&] {  // patterns set and cleared
        for (int round = 0; !done.load(); ++round) {
            const std::string pattern = round % 2 ? "CtlStress*" : nameOf(round);
            logSetLevels(pattern, round % 3 ? PLOG_ERROR : PLOG_INFO);
            if (round % 4 == 3) logClearLevels(pattern);
        }
    });
    std::vector<std::thread> users;
    for (int u = 0; u < 4; ++u) {
        users.emplace_back([&, u] {
            for (int round = 0; round < kStressRounds; ++round) {
                const std::string name = nameOf(round + u);
                _log(name.c_str(), PLOG_INFO).__print_log_("round %d", round);
                LogPriority owned(name);  // constructed and destroyed while the others run
                if (possible.count(levelOf(&owned)) == 0) ++bad;
                if (possible.count(levelOf(Logger::instance()->findPriority(name))) == 0) ++bad;
            }
        });
    }
    for (auto& thread : users) thread.join();
    done = true;
    for (auto& thread : control) thread.join();
    logStopWatching();
    EXPECT_EQ(bad.load(), 0);
    logClearLevels("CtlStress*");
    for (int i = 0; i < kNames; ++i) logClearLevels(nameOf(i));
}

}  // namespace
