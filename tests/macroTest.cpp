// The call-site macros against _log(): the same results, records and levels, case by case (the
// process ends are in fatalTest.cpp); nothing of a suppressed call evaluated; first passes and
// level changes from many threads at once.
#include <algorithm>
#include <atomic>
#include <iterator>
#include <thread>
#include <vector>

#include "testSupport.h"
#include "textPattern.h"

namespace {

constexpr char kMacroTag[] = "MacEqMacro";
constexpr char kLogTag[] = "MacEqLog";

// One call site per level on a fixed name (or on a null one), so that the same sites serve every
// row of a table whether the rows run in one process or each in its own.
template <const char* kName>
int viaMacro(pipeline_loglevel level, int& evaluated) {
    return logAtLevel([] { return kName; }, level, evaluated);
}

struct EquivalenceCase {
    const char* label;
    int tagLevel;  // set on the tag (the "default" tag for a null name) before the two calls
    pipeline_loglevel level;
    char digit;  // the override digit at index 1 of g_log_level
    bool nullName;
};

RoadOutcome run(const EquivalenceCase& c, bool macro) {
    const char* name = c.nullName ? nullptr : macro ? kMacroTag : kLogTag;
    LogPriority* tag =
            c.nullName ? LogPriority::defaultPriority() : Logger::instance()->findPriority(name);
    return twoCalls(*tag, c.tagLevel, c.level, c.digit, [&](int& evaluated) {
        if (!macro) return _log(name, c.level).__print_log_("value %d", ++evaluated);
        return c.nullName ? viaMacro<nullptr>(c.level, evaluated)
                          : viaMacro<kMacroTag>(c.level, evaluated);
    });
}

class MacroEquivalenceTest : public ::testing::TestWithParam<EquivalenceCase> {};

TEST_P(MacroEquivalenceTest, MatchesLogCallByCall) {
    const RoadOutcome expected = run(GetParam(), false);
    expectSameAsLog(run(GetParam(), true), expected);
}

INSTANTIATE_TEST_SUITE_P(, MacroEquivalenceTest,
                         ::testing::ValuesIn(std::vector<EquivalenceCase>{
                                 {"EqualLevelsWrite", 4, PLOG_DEBUG, '4', false},
                                 {"ErrorOnDebugTag", 4, PLOG_ERROR, '4', false},
                                 {"WarnOnWarnTag", 2, PLOG_WARN, '4', false},
                                 {"InfoOnDebugTag", 4, PLOG_INFO, '4', false},
                                 {"VerboseOnVerboseTag", 5, PLOG_VERBOSE, '4', false},
                                 {"TraceOnTraceTag", 6, PLOG_TRACE, '4', false},
                                 {"VerboseOnDebugTagSuppressed", 4, PLOG_VERBOSE, '4', false},
                                 {"NegativeTagSuppressesErrors", -1, PLOG_ERROR, '4', false},
                                 {"LargeTagPassesTrace", 207, PLOG_TRACE, '4', false},
                                 {"OverrideSixAppliedByPermitted", 1, PLOG_ERROR, '6', false},
                                 {"OverrideSixNotAppliedBySuppressed", 1, PLOG_DEBUG, '6', false},
                                 {"OverrideOneHidesTheMessageThatAppliedIt", 4, PLOG_INFO, '1',
                                  false},
                                 {"OverrideZeroThenSuppressed", 4, PLOG_WARN, '0', false},
                                 {"NonDigitIsNoOverride", 4, PLOG_DEBUG, 'x', false},
                                 {"NullNameWritesOnDefault", 4, PLOG_INFO, '4', true},
                                 {"NullNameSuppressedByDefaultLevel", 2, PLOG_VERBOSE, '4', true},
                                 {"NullNameIgnoresOverride", 4, PLOG_DEBUG, '1', true},
                         }),
                         RowName());

TEST(MacroTest, FirstPassCreatesTheTagAsLogDoes) {
    setProperty(levelKey("MacNewMacro"), "2");
    setProperty(levelKey("MacNewLog"), "2");
    RecordCapture capture;
    PLOGV("MacNewMacro", "suppressed");
    _log("MacNewLog", PLOG_VERBOSE);
    Logger& registry = *Logger::instance();
    LogPriority* made = registry.mPriorityMap.at("MacNewMacro");
    EXPECT_EQ(levelOf(made), levelOf(registry.findPriority("MacNewLog")));
    EXPECT_EQ(levelOf(made), PLOG_WARN);
    EXPECT_EQ(ruleLevels(registry, "MacNewMacro"), ruleLevels(registry, "MacNewLog"));
    EXPECT_TRUE(isRegistered(registry, made));
    EXPECT_TRUE(capture.records().empty());
}

TEST(MacroTest, MacrosAndLogShareOneTagPerName) {
    RecordCapture capture;
    EXPECT_EQ(PLOGD("MacShared", "first"), 1);
    LogMessage handle = _log("MacShared", PLOG_DEBUG);
    EXPECT_EQ(handle.mPriority, Logger::instance()->mPriorityMap.at("MacShared"));
    EXPECT_EQ(ruleLevels(*Logger::instance(), "MacShared").size(), 1u);
    // A site that has passed once sees every later change of its tag's level.
    for (int pass = 0; pass < 3; ++pass) {
        if (pass == 1) logSetLevel("MacShared", PLOG_TRACE);
        if (pass == 2) Logger::instance()->changePerm("MacShared", PLOG_DEBUG);
        PLOGT("MacShared", "trace pass %d", pass);
    }
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].tag, "MacShared");
    EXPECT_EQ(records[1].text, "trace pass 1");
}

// A name given by a call may change: it is evaluated on every pass, written or suppressed, and a
// suppressed pass evaluates nothing else.
TEST(MacroTest, SuppressedCallEvaluatesNothingButTheName) {
    RecordCapture capture;
    const int tagPasses = 3;
    int evaluated = 0;
    auto count = [&evaluated](auto value) {
        ++evaluated;
        return value;
    };
    for (int pass = 0; pass < 3; ++pass) {
        EXPECT_EQ(PLOGV(count("MacLazy"), "%d %d", count(pass), count(pass)), 0);
    }
    EXPECT_EQ(evaluated, tagPasses);  // the name, on every pass
    evaluated = 0;
    for (int pass = 0; pass < 3; ++pass) PLOGD(count("MacLazy"), "%d %d", count(pass), count(1));
    EXPECT_EQ(evaluated, 3 + 3 * 2);
    EXPECT_EQ(capture.records().size(), 3u);
}

// Every level a tag can hold in the concurrent test: the control thread's, its start (4) and the
// override's (6).
constexpr int kControlLevels[] = {PLOG_ERROR, PLOG_DEBUG, -3, PLOG_TRACE};

TEST(MacroTest, ConcurrentCallsWhileLevelsChangeWithOverride) {
    constexpr int kRounds = stressCount(3000, 300);
    constexpr int kThreads = 4;
    OverrideDigit digit('6');
    RecordCapture capture;
    std::atomic<bool> start{false};
    std::atomic<bool> done{false};
    std::atomic<int> badLevels{0};
    std::vector<std::thread> loggers;
    for (int t = 0; t < kThreads; ++t) {
        loggers.emplace_back([&] {
            while (!start.load()) std::this_thread::yield();
            for (int round = 0; round < kRounds; ++round) {
                // The first passes race here: all threads find the same new tag.
                PLOGE("MacRace", "error %d", round);
                PLOGT("MacRace", "trace %d", round);
                _log("MacRaceLog", PLOG_ERROR).__print_log_("error %d", round);
                _log("MacRaceLog", PLOG_TRACE).__print_log_("trace %d", round);
                const int level = levelOf(Logger::instance()->findPriority("MacRace"));
                if (std::find(std::begin(kControlLevels), std::end(kControlLevels), level) ==
                    std::end(kControlLevels)) {
                    ++badLevels;
                }
            }
        });
    }
    std::thread control([&] {
        while (!start.load()) std::this_thread::yield();
        for (int round = 0; !done.load(); ++round) {
            const auto level = static_cast<pipeline_loglevel>(kControlLevels[round % 4]);
            logSetLevel("MacRace", level);
            Logger::instance()->changePerm("MacRaceLog", level);
        }
    });
    start = true;
    for (auto& thread : loggers) thread.join();
    done = true;
    control.join();
    EXPECT_EQ(badLevels.load(), 0);

    Logger& registry = *Logger::instance();
    EXPECT_EQ(registry.mPriorityMap.count("MacRace"), 1u);
    EXPECT_EQ(ruleLevels(registry, "MacRace").size(), 1u);
    const TextPattern kText("(error|trace) [0-9]+");
    for (const plog_host::Record& record : capture.records()) {
        EXPECT_TRUE(record.tag == "MacRace" || record.tag == "MacRaceLog") << record.tag;
        EXPECT_TRUE(kText.matches(record.text)) << record.text;
        EXPECT_EQ(record.priority, record.text[0] == 'e' ? ANDROID_LOG_ERROR : ANDROID_LOG_VERBOSE);
    }

    // Once quiet, both roads agree again: the first permitted error applies the override.
    registry.findPriority("MacRace")->setLevel(PLOG_ERROR);
    registry.findPriority("MacRaceLog")->setLevel(PLOG_ERROR);
    RecordCapture after;
    EXPECT_EQ(PLOGT("MacRace", "trace before"), 0);
    EXPECT_EQ(_log("MacRaceLog", PLOG_TRACE).__print_log_("trace before"), 0);
    EXPECT_EQ(PLOGE("MacRace", "error"), 1);
    EXPECT_EQ(_log("MacRaceLog", PLOG_ERROR).__print_log_("error"), 1);
    EXPECT_EQ(PLOGT("MacRace", "trace after"), 1);
    EXPECT_EQ(_log("MacRaceLog", PLOG_TRACE).__print_log_("trace after"), 1);
    EXPECT_EQ(levelOf(registry.findPriority("MacRace")), PLOG_TRACE);
    EXPECT_EQ(levelOf(registry.findPriority("MacRaceLog")), PLOG_TRACE);
}

}  // namespace
