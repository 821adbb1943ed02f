// The limited, conditional and check macros: which passes write, counted over the messages the
// tag's level lets through; exact counts across threads; EVERY_MS on a clock the test moves;
// nothing evaluated or overridden by a skipped message. PLOG_CHECK's record and abort message are
// in fatalTest.cpp.
#include <array>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pipelineLogTestHooks.h"
#include "testSupport.h"

using ::testing::HasSubstr;
using ::testing::KilledBySignal;
using ::testing::Not;

namespace {

// ---- Tables of n and counts ------------------------------------------------------------------

std::atomic<int64_t> gNowNanoseconds{0};
int64_t testNow() {
    return gNowNanoseconds.load();
}
constexpr int64_t kClockStart = 5'000'000'000;  // any positive time will do

// Puts the steady clock back whatever a test did with the test clock.
class LimitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        gNowNanoseconds = kClockStart;
        plog_detail::setCallSiteClockForTest(testNow);
    }
    void TearDown() override { plog_detail::setCallSiteClockForTest(nullptr); }
};

enum class Kind { EveryN, FirstN, EveryMs };

// One set of call sites per row, so that rows run in one process or each in its own alike.
template <size_t kRow>
int limitedDebug(Kind kind, const char* tag, int64_t n, int& evaluated) {
    auto arg = [&evaluated] { return evaluated++; };
    switch (kind) {
        case Kind::EveryN:
            return PLOGD_EVERY_N(tag, n, "pass %d", arg());
        case Kind::FirstN:
            return PLOGD_FIRST_N(tag, n, "pass %d", arg());
        case Kind::EveryMs:
            return PLOGD_EVERY_MS(tag, n, "pass %d", arg());
    }
    return -1;
}

using SiteFunction = int (*)(Kind, const char*, int64_t, int&);
template <size_t... kRows>
constexpr std::array<SiteFunction, sizeof...(kRows)> siteFunctions(std::index_sequence<kRows...>) {
    return {&limitedDebug<kRows>...};
}
constexpr auto kSites = siteFunctions(std::make_index_sequence<32>{});

struct LimitCase {
    const char* label;
    Kind kind;
    int64_t n;                 // n, or the interval in ms
    const char* levels;        // per pass: '+' the tag's level lets it through, '-' it does not
    std::vector<int> timesMs;  // EveryMs: the clock at each pass, after the start
    const char* written;       // per pass: 'w' written, '.' not
};

const std::vector<LimitCase>& limitCases();

// The row's own call sites, by its place in the table.
size_t rowOf(const char* label) {
    const std::vector<LimitCase>& cases = limitCases();
    for (size_t i = 0; i < cases.size(); ++i) {
        if (std::strcmp(cases[i].label, label) == 0) return i;
    }
    return cases.size();
}

class LimitTableTest : public LimitTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(LimitTableTest, WritesTheExpectedPasses) {
    const LimitCase& c = GetParam();
    const size_t row = rowOf(c.label);
    ASSERT_LT(row, kSites.size());
    const std::string name = std::string("LimRow") + c.label;
    LogPriority* tag = Logger::instance()->findPriority(name);
    OverrideDigit noOverride('4');
    RecordCapture capture;
    int evaluated = 0;
    std::string written;
    for (size_t pass = 0; c.levels[pass] != '\0'; ++pass) {
        tag->setLevel(c.levels[pass] == '+' ? PLOG_DEBUG : PLOG_INFO);
        if (!c.timesMs.empty()) gNowNanoseconds = kClockStart + c.timesMs[pass] * 1'000'000LL;
        written += kSites[row](c.kind, name.c_str(), c.n, evaluated) == 1 ? 'w' : '.';
    }
    EXPECT_EQ(written, c.written);
    const auto records = capture.records();
    EXPECT_EQ(static_cast<int>(records.size()), evaluated);  // arguments only of written ones
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].tag, name);
        EXPECT_EQ(records[i].text, "pass " + std::to_string(i));
        EXPECT_EQ(records[i].priority, ANDROID_LOG_DEBUG);
    }
}

const std::vector<LimitCase>& limitCases() {
    static const std::vector<LimitCase> kCases = {
            {"EveryThird", Kind::EveryN, 3, "+++++++", {}, "w..w..w"},
            {"EveryOneIsAll", Kind::EveryN, 1, "++++", {}, "wwww"},
            {"EveryZeroIsAll", Kind::EveryN, 0, "+++", {}, "www"},
            {"EveryNegativeIsAll", Kind::EveryN, -5, "+++", {}, "www"},
            {"EveryThirdCountsOnlyLetThrough", Kind::EveryN, 3, "+-+-+-+-+", {}, "w.....w.."},
            {"EveryNFirstIsFirstLetThrough", Kind::EveryN, 2, "--+++", {}, "..w.w"},
            {"FirstTwo", Kind::FirstN, 2, "+++++", {}, "ww..."},
            {"FirstZeroIsNone", Kind::FirstN, 0, "+++", {}, "..."},
            {"FirstNegativeIsNone", Kind::FirstN, -1, "+++", {}, "..."},
            {"FirstTwoCountsOnlyLetThrough", Kind::FirstN, 2, "-+-+-+", {}, ".w.w.."},
            {"FirstMoreThanPasses", Kind::FirstN, 10, "+++", {}, "www"},
            {"EveryHundredMs",
             Kind::EveryMs,
             100,
             "+++++++",
             {0, 50, 99, 100, 150, 250, 260},
             "w..w.w."},
            {"EveryMsFirstIsFirstLetThrough", Kind::EveryMs, 100, "-+++", {0, 10, 20, 110}, ".w.w"},
            {"EveryMsSuppressedPassesDoNotCount",
             Kind::EveryMs,
             100,
             "+--+",
             {0, 100, 150, 160},
             "w..w"},
            {"EveryMsZeroIsAll", Kind::EveryMs, 0, "+++", {0, 0, 0}, "www"},
            {"EveryMsClockStill", Kind::EveryMs, 1, "++++", {0, 0, 0, 0}, "w..."},
            {"EveryMsHugeInterval", Kind::EveryMs, INT64_MAX, "+++", {0, 1000000, 2000000}, "w.."},
    };
    return kCases;
}

INSTANTIATE_TEST_SUITE_P(, LimitTableTest, ::testing::ValuesIn(limitCases()), RowName());

// ---- Every letter ----------------------------------------------------------------------------

// Each letter's forms write at its own level's priority; the tag lets every level through.
TEST_F(LimitTest, EveryLetterWritesAtItsPriority) {
    const char* name = "LimLetters";
    Logger::instance()->findPriority(name)->setLevel(PLOG_TRACE);
    RecordCapture capture;
    for (int pass = 0; pass < 2; ++pass) {  // the second pass of each limited form is skipped
        PLOGE_EVERY_N(name, 2, "E n");
        PLOGW_EVERY_N(name, 2, "W n");
        PLOGI_EVERY_N(name, 2, "I n");
        PLOGD_EVERY_N(name, 2, "D n");
        PLOGV_EVERY_N(name, 2, "V n");
        PLOGT_EVERY_N(name, 2, "T n");
        PLOGE_FIRST_N(name, 1, "E f");
        PLOGW_FIRST_N(name, 1, "W f");
        PLOGI_FIRST_N(name, 1, "I f");
        PLOGD_FIRST_N(name, 1, "D f");
        PLOGV_FIRST_N(name, 1, "V f");
        PLOGT_FIRST_N(name, 1, "T f");
        PLOGE_EVERY_MS(name, 9, "E m");
        PLOGW_EVERY_MS(name, 9, "W m");
        PLOGI_EVERY_MS(name, 9, "I m");
        PLOGD_EVERY_MS(name, 9, "D m");
        PLOGV_EVERY_MS(name, 9, "V m");
        PLOGT_EVERY_MS(name, 9, "T m");
        PLOGE_IF(pass == 0, name, "E i");
        PLOGW_IF(pass == 0, name, "W i");
        PLOGI_IF(pass == 0, name, "I i");
        PLOGD_IF(pass == 0, name, "D i");
        PLOGV_IF(pass == 0, name, "V i");
        PLOGT_IF(pass == 0, name, "T i");
    }
    PLOGF_FIRST_N(name, 0, "F f");  // skipped: the process lives on
    PLOGF_IF(false, name, "F i");
    std::string seen;
    for (const plog_host::Record& record : capture.records()) {
        seen += std::to_string(record.priority) + record.text + " ";
    }
    EXPECT_EQ(seen,
              "6E n 5W n 4I n 3D n 2V n 2T n 6E f 5W f 4I f 3D f 2V f 2T f "
              "6E m 5W m 4I m 3D m 2V m 2T m 6E i 5W i 4I i 3D i 2V i 2T i ");
}

// ---- Threads ---------------------------------------------------------------------------------

TEST_F(LimitTest, CountsAreExactAcrossThreads) {
    constexpr int kThreads = 8;
    constexpr int kPasses = 10000;
    Logger::instance()->findPriority("LimThreads")->setLevel(PLOG_DEBUG);
    RecordCapture capture;
    std::atomic<bool> start{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&start, t] {
            while (!start.load()) std::this_thread::yield();
            for (int pass = 0; pass < kPasses; ++pass) {
                PLOGD_EVERY_N("LimThreads", 100, "every %d %d", t, pass);
                PLOGI_FIRST_N("LimThreads", 50, "first %d %d", t, pass);
                PLOGV_EVERY_N("LimThreads", 100, "suppressed");  // counts nothing
                PLOGW_EVERY_MS("LimThreads", 1000, "still clock %d", t);
            }
        });
    }
    start = true;
    for (auto& thread : threads) thread.join();
    int every = 0, first = 0, still = 0, other = 0;
    for (const plog_host::Record& record : capture.records()) {
        const char kind = record.text[0];
        (kind == 'e' ? every : kind == 'f' ? first : kind == 's' ? still : other)++;
    }
    EXPECT_EQ(every, kThreads * kPasses / 100);
    EXPECT_EQ(first, 50);
    EXPECT_EQ(still, 1);  // the test clock stands still: the first message alone
    EXPECT_EQ(other, 0);
}

// Threads that reach an EVERY_MS site at the same moment of a moving clock: one writer per step.
TEST_F(LimitTest, OneWriterPerIntervalAcrossThreads) {
    constexpr int kThreads = 8;
    constexpr int kSteps = 20;
    Logger::instance()->findPriority("LimMsThreads")->setLevel(PLOG_DEBUG);
    RecordCapture capture;
    std::atomic<int> arrived{0};
    std::atomic<int> step{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int s = 0; s < kSteps; ++s) {
                while (step.load() < s) std::this_thread::yield();
                for (int i = 0; i < 50; ++i) PLOGD_EVERY_MS("LimMsThreads", 10, "step %d", s);
                ++arrived;
            }
        });
    }
    for (int s = 0; s < kSteps; ++s) {
        while (arrived.load() < (s + 1) * kThreads) std::this_thread::yield();
        gNowNanoseconds += 10'000'000;  // one interval on, before the threads pass again
        step = s + 1;
    }
    for (auto& thread : threads) thread.join();
    const auto records = capture.records();
    ASSERT_EQ(records.size(), static_cast<size_t>(kSteps));
    for (int s = 0; s < kSteps; ++s)
        EXPECT_EQ(records[static_cast<size_t>(s)].text, "step " + std::to_string(s));
}

// The steady clock itself: an interval no test run reaches lets the first message alone through.
TEST(LimitClockTest, SteadyClockLetsTheFirstThroughThenWaits) {
    Logger::instance()->findPriority("LimSteady")->setLevel(PLOG_DEBUG);
    RecordCapture capture;
    int written = 0;
    for (int pass = 0; pass < 1000; ++pass) written += PLOGD_EVERY_MS("LimSteady", 600000, "x");
    EXPECT_EQ(written, 1);
}

// ---- Override and evaluation -----------------------------------------------------------------

TEST_F(LimitTest, OnlyWrittenMessagesApplyTheOverride) {
    LogPriority* tag = Logger::instance()->findPriority("LimOverride");
    OverrideDigit digit('6');
    RecordCapture capture;
    std::vector<int> levelsAfter;
    for (int pass = 0; pass < 4; ++pass) {
        tag->setLevel(PLOG_DEBUG);
        PLOGD_EVERY_N("LimOverride", 2, "pass %d", pass);
        levelsAfter.push_back(levelOf(tag));
    }
    EXPECT_EQ(levelsAfter, (std::vector<int>{6, 4, 6, 4}));
    tag->setLevel(PLOG_DEBUG);
    PLOGD_IF(false, "LimOverride", "never");
    EXPECT_EQ(levelOf(tag), PLOG_DEBUG);
    EXPECT_EQ(capture.records().size(), 2u);
}

struct IfCase {
    const char* label;
    pipeline_loglevel tagLevel;
    bool cond;
    int condEvaluated;  // over two passes
    int written;
};

class LimitIfTest : public ::testing::TestWithParam<IfCase> {};

// One site for every row: the tag's level decides before `cond` is looked at.
TEST_P(LimitIfTest, CondAfterTheLevelCheck) {
    const IfCase& c = GetParam();
    LogPriority* tag = Logger::instance()->findPriority("LimIf");
    RecordCapture capture;
    int condEvaluated = 0, argsEvaluated = 0, written = 0;
    for (int pass = 0; pass < 3; ++pass) {
        // The first pass, which has no level to check yet, only finds the site's tag.
        tag->setLevel(pass == 0 ? PLOG_INFO : c.tagLevel);
        const int result =
                PLOGI_IF((++condEvaluated, pass == 0 || c.cond), "LimIf", "if %d", ++argsEvaluated);
        if (pass == 0) {
            condEvaluated = argsEvaluated = 0;
            continue;
        }
        written += result;
    }
    EXPECT_EQ(condEvaluated, c.condEvaluated);
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(argsEvaluated, c.written);
    EXPECT_EQ(static_cast<int>(capture.records().size()), c.written + 1);
}

INSTANTIATE_TEST_SUITE_P(, LimitIfTest,
                         ::testing::ValuesIn(std::vector<IfCase>{
                                 {"TrueAndPermitted", PLOG_INFO, true, 2, 2},
                                 {"FalseAndPermitted", PLOG_TRACE, false, 2, 0},
                                 {"TrueButSuppressed", PLOG_WARN, true, 0, 0},
                                 {"FalseAndSuppressed", PLOG_ERROR, false, 0, 0},
                         }),
                         RowName());

TEST_F(LimitTest, FalseCondOnTheFirstPassLooksNoTagUp) {
    int named = 0;
    auto name = [&named] {
        ++named;
        return "LimIfNeverLooked";
    };
    for (int pass = 0; pass < 3; ++pass) PLOGE_IF(false, name(), "never");
    EXPECT_EQ(named, 3);  // a name by a call may change: read on every pass, never looked up
    EXPECT_EQ(Logger::instance()->mPriorityMap.count("LimIfNeverLooked"), 0u);
}

// The name on every pass (given by a call, it may change); `n` only on passes the level lets
// through; format and arguments only for written messages.
TEST_F(LimitTest, SkippedAndSuppressedMessagesEvaluateNothing) {
    LogPriority* tag = Logger::instance()->findPriority("LimLazy");
    RecordCapture capture;
    int named = 0, counted = 0, args = 0;
    auto name = [&named] {
        ++named;
        return "LimLazy";
    };
    auto n = [&counted] { return ++counted, 3; };
    for (int pass = 0; pass < 6; ++pass) {
        tag->setLevel(pass < 3 ? PLOG_DEBUG : PLOG_INFO);
        PLOGD_EVERY_N(name(), n(), "%d", ++args);
    }
    EXPECT_EQ(named, 6);
    EXPECT_EQ(counted, 3);
    EXPECT_EQ(args, 1);
    EXPECT_EQ(capture.records().size(), 1u);
}

// A limited line in an inline helper that two functions use is one call site, however the
// compiler places the helper's code: one count for both callers.
inline int firstTwoOfHelper(LogPriority* held, int pass) {
    return held != nullptr ? PLOGD_FIRST_N(held, 2, "held pass %d", pass)
                           : PLOGD_FIRST_N("LimHelper", 2, "name pass %d", pass);
}
[[gnu::noinline]] int helperCallerA(LogPriority* held, int pass) {
    return firstTwoOfHelper(held, pass);
}
[[gnu::noinline]] int helperCallerB(LogPriority* held, int pass) {
    return firstTwoOfHelper(held, pass + 100) + 1;
}

TEST_F(LimitTest, InlineHelperOfTwoCallersCountsOnce) {
    LogPriority* tag = Logger::instance()->findPriority("LimHelper");
    RecordCapture capture;
    for (LogPriority* held : {static_cast<LogPriority*>(nullptr), tag}) {
        for (int pass = 0; pass < 3; ++pass) {
            helperCallerA(held, pass);
            helperCallerB(held, pass);
        }
    }
    std::vector<std::string> texts;
    for (const auto& record : capture.records()) texts.push_back(record.text);
    EXPECT_THAT(texts, ::testing::ElementsAre("name pass 0", "name pass 100", "held pass 0",
                                              "held pass 100"));
}

TEST_F(LimitTest, CheckThatHoldsEvaluatesNothingElse) {
    RecordCapture capture;
    int args = 0;
    int value = 3;
    EXPECT_EQ(PLOG_CHECK(value == 3, "LimCheckHolds", "value %d", ++args), 0);
    EXPECT_EQ(args, 0);
    EXPECT_TRUE(capture.records().empty());
    EXPECT_EQ(Logger::instance()->mPriorityMap.count("LimCheckHolds"), 0u);
}

// ---- Fatal messages and the abort message ----------------------------------------------------

// Prints the abort message the stand-in kept, then lets abort() end the process as before.
// A fatal handle whose tag kept its text out still ends the process, with no abort message.
TEST(LimitDeathTest, UnwrittenFatalLeavesNoAbortMessage) {
    EXPECT_EXIT(
            {
                printAbortMessageOnAbort();
                LogPriority muted("LimFatalUnwritten");
                muted.setLevel(static_cast<pipeline_loglevel>(-1));
                LogMessage(&muted, PLOG_FATAL).__print_log_("hidden");
            },
            KilledBySignal(SIGABRT), "abort message: \\[\\]");
}

TEST(LimitDeathTest, SkippedFatalLivesOn) {
    EXPECT_EXIT(
            {
                int passes = 0;
                for (int pass = 0; pass < 3; ++pass) {
                    if (pass > 0) passes += PLOGF_FIRST_N("LimFatalSkipped", 0, "never");
                }
                PLOGF_IF(false, "LimFatalSkipped", "never");
                _exit(passes);
            },
            ::testing::ExitedWithCode(0), Not(HasSubstr("never")));
}

}  // namespace
