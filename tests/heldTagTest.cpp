// The macros on a held tag (a LogPriority*) and on a std::string name: the same decision, records,
// return values, override and process end as _log() for the same tag, a component's own tag too;
// limits counted per tag at one line, exact across threads; PLOG_ENABLED and logIsLoggable()
// following every kind of level change; lines whose name changes, each pass under its own name.
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "pipelineLogTestHooks.h"
#include "testSupport.h"

using ::testing::HasSubstr;
using ::testing::KilledBySignal;
using ::testing::Not;

namespace {

// ---- The same decision as _log() -------------------------------------------------------------

// One call site per level, shared by every tag: a held tag keeps nothing in the site.
int viaHeld(LogPriority* tag, pipeline_loglevel level, int& evaluated) {
    return logAtLevel([tag] { return tag; }, level, evaluated);
}

// LogByName is the reference; the two others must behave like it.
enum class Road { LogByName, HeldFound, HeldOwned };

struct HeldCase {
    const char* label;
    // An int, so that a row can also give -1, which lies below the named levels.
    int tagLevel;
    pipeline_loglevel level;
    char digit;  // the override digit
};

LogPriority* tagOf(Road road) {
    // Static, so its address stays valid for all rows; they share it, and each row hands
    // twoCalls() the level it wants.
    static LogPriority sOwned("HeldEqOwned");  // a component's own tag
    // Each road has a tag of its own, so what one run leaves in a tag cannot reach another road.
    // Without a default label the compiler can warn of a missing enumerator.
    switch (road) {
        case Road::LogByName:
            return Logger::instance()->findPriority("HeldEqLog");
        case Road::HeldFound:
            return Logger::instance()->findPriority("HeldEqFound");
        case Road::HeldOwned:
            return &sOwned;
    }
    return nullptr;
}

// All roads go through the same twoCalls() with the same level and digit; just the logging call
// inside differs.
RoadOutcome run(const HeldCase& c, Road road) {
    LogPriority* tag = tagOf(road);
    return twoCalls(*tag, c.tagLevel, c.level, c.digit, [&](int& evaluated) {
        if (road == Road::LogByName) {
            // Names the tag again by its string, which must lead to the very tag that tagOf()
            // found for twoCalls().
            return _log("HeldEqLog", c.level).__print_log_("value %d", ++evaluated);
        }
        return viaHeld(tag, c.level, evaluated);
    });
}

class HeldTagEquivalenceTest : public ::testing::TestWithParam<HeldCase> {};

// The reference outcome is taken first, from _log() under the row's conditions, so a row needs no
// expected values of its own.
TEST_P(HeldTagEquivalenceTest, FoundAndOwnedTagsMatchLog) {
    const RoadOutcome expected = run(GetParam(), Road::LogByName);
    for (Road road : {Road::HeldFound, Road::HeldOwned})
        expectSameAsLog(run(GetParam(), road), expected);
}

// Tag levels are plain numbers, with 4 equal to PLOG_DEBUG and 6 to PLOG_TRACE. Override digit 6
// is tried on a tag at 1 with an error, which that level lets through, and with a debug message,
// which it does not.
INSTANTIATE_TEST_SUITE_P(, HeldTagEquivalenceTest,
                         ::testing::ValuesIn(std::vector<HeldCase>{
                                 {"EqualLevelsWrite", 4, PLOG_DEBUG, '4'},
                                 {"ErrorOnDebugTag", 4, PLOG_ERROR, '4'},
                                 {"VerboseOnDebugTagSuppressed", 4, PLOG_VERBOSE, '4'},
                                 {"NegativeTagSuppressesErrors", -1, PLOG_ERROR, '4'},
                                 {"TraceOnTraceTag", 6, PLOG_TRACE, '4'},
                                 {"OverrideSixAppliedByPermitted", 1, PLOG_ERROR, '6'},
                                 {"OverrideSixNotAppliedBySuppressed", 1, PLOG_DEBUG, '6'},
                                 {"OverrideOneHidesTheMessageThatAppliedIt", 4, PLOG_INFO, '1'},
                                 {"OverrideZeroThenSuppressed", 4, PLOG_WARN, '0'},
                         }),
                         RowName());

TEST(HeldTagTest, NullTagWritesNothingInEveryForm) {
    RecordCapture capture;
    // A typed variable, so the macros take their held-tag form.
    LogPriority* none = nullptr;
    int evaluated = 0;
    EXPECT_EQ(PLOGF(none, "%d", ++evaluated), 0);
    EXPECT_EQ(PLOGE_EVERY_N(none, 2, "%d", ++evaluated), 0);
    EXPECT_EQ(PLOGF_FIRST_N(none, 2, "%d", ++evaluated), 0);
    EXPECT_EQ(PLOGF_EVERY_MS(none, 10, "%d", ++evaluated), 0);
    EXPECT_EQ(PLOGF_IF(true, none, "%d", ++evaluated), 0);
    EXPECT_FALSE(PLOG_ENABLED(none, PLOG_FATAL));
    // The count shows that no form evaluated its arguments; reaching this line shows that fatal
    // messages on a null tag did not end the process.
    EXPECT_EQ(evaluated, 0);
    EXPECT_TRUE(capture.records().empty());
}

TEST(HeldTagTest, MacrosAndLogShareTheFoundTag) {
    RecordCapture capture;
    LogPriority* tag = Logger::instance()->findPriority("HeldShared");
    EXPECT_EQ(PLOGD(tag, "held"), 1);
    EXPECT_EQ(_log("HeldShared", PLOG_DEBUG).__print_log_("by name"), 1);
    // The level is changed by name and tested through the held pointer, so the call below is
    // suppressed only if both mean one tag.
    logSetLevel("HeldShared", PLOG_INFO);
    EXPECT_EQ(PLOGD(tag, "suppressed"), 0);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].tag, "HeldShared");
    EXPECT_EQ(records[0].text, "held");
}

TEST(HeldTagDeathTest, PermittedFatalWritesThenEnds) {
    // The statement runs in a child whose error output is matched against the text. The letter
    // expected for this fatal message is D, while the failed check further down expects F.
    EXPECT_EXIT(
            {
                LogPriority* tag = Logger::instance()->findPriority("HeldFatal");
                PLOGF(tag, "fatal %d", 7);
            },
            KilledBySignal(SIGABRT), " D HeldFatal: fatal 7");
}

TEST(HeldTagDeathTest, OwnedTagFatalEndsOverrideOrNot) {
    // The child ends here, so the override digit it sets needs no restoring. The first message of
    // an EVERY_N line is due at once, so a single call is enough to end the process.
    EXPECT_EXIT(
            {
                static LogPriority sOwned("HeldFatalOwned");
                g_log_level[1] = '1';
                PLOGF_EVERY_N(&sOwned, 5, "owned fatal");
            },
            KilledBySignal(SIGABRT), "owned fatal");
}

TEST(HeldTagDeathTest, SuppressedFatalAndNullTagEndNothing) {
    // The exit code is the number of evaluated arguments, so 0 says both that the child reached
    // its end and that neither call evaluated anything. Level -1 suppresses even a fatal message.
    EXPECT_EXIT(
            {
                LogPriority* tag = Logger::instance()->findPriority("HeldFatalMuted");
                tag->setLevel(static_cast<pipeline_loglevel>(-1));
                int evaluated = 0;
                PLOGF(tag, "muted %d", ++evaluated);
                LogPriority* none = nullptr;
                PLOGF(none, "none %d", ++evaluated);
                _exit(evaluated);
            },
            ::testing::ExitedWithCode(0), Not(HasSubstr("muted")));
}

TEST(HeldTagDeathTest, FailedCheckWritesUnderTheHeldTagsName) {
    // The tag is muted with -1 first: a failed check must write and end the process whatever the
    // level.
    EXPECT_EXIT(
            {
                LogPriority* tag = Logger::instance()->findPriority("HeldCheck");
                tag->setLevel(static_cast<pipeline_loglevel>(-1));
                PLOG_CHECK(tag == nullptr, tag, "held %d", 3);
            },
            KilledBySignal(SIGABRT), " F HeldCheck: Check failed: tag == nullptr: held 3");
}

// ---- Limits per tag ----------------------------------------------------------------------------

std::atomic<int64_t> gNow{0};
// Time in nanoseconds, moved by the tests alone. It is atomic because eight threads may ask at
// once.
int64_t testNow() {
    return gNow.load();
}

class HeldLimitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each test starts from the same instant, 7 seconds, so intervals do not depend on the
        // tests before it.
        gNow = 7'000'000'000;
        plog_detail::setCallSiteClockForTest(testNow);
    }
    void TearDown() override { plog_detail::setCallSiteClockForTest(nullptr); }

    // `count` tags of their own, at PLOG_DEBUG, destroyed with the vector: the slots they take at
    // a line free again, so that a repeated run of a test finds its lines as the first run did.
    static std::vector<std::unique_ptr<LogPriority>> tags(const std::string& base, int count) {
        std::vector<std::unique_ptr<LogPriority>> made;
        for (int i = 0; i < count; ++i) {
            made.push_back(std::make_unique<LogPriority>(freshName(base)));
            made.back()->setLevel(PLOG_DEBUG);
        }
        return made;
    }

    // Records per tag name.
    static std::map<std::string, int> perTag(const RecordCapture& capture) {
        // A tag that wrote nothing has no entry, so the map's size is the number of names that
        // wrote.
        std::map<std::string, int> counts;
        for (const plog_host::Record& record : capture.records()) ++counts[record.tag];
        return counts;
    }
};

// The three kinds of limit, each with its own macro line in limitedLine().
enum class Form { EveryN, FirstN, EveryMs };

// One line for every tag of a test; each `kLines` has lines of its own, so that the tags of one
// set of tests never hold the slots of another's.
template <int kLines = 0>
int limitedLine(Form form, LogPriority* tag, int64_t n) {
    // Each macro stands once in one function, so all tags and threads meet at the same line. n is
    // a number of messages for the first two forms and milliseconds for the third.
    switch (form) {
        case Form::EveryN:
            return PLOGD_EVERY_N(tag, n, "every n");
        case Form::FirstN:
            return PLOGD_FIRST_N(tag, n, "first n");
        case Form::EveryMs:
            return PLOGD_EVERY_MS(tag, n, "every ms");
    }
    return -1;
}

TEST_F(HeldLimitTest, TwoCamerasAtOneLineCountApart) {
    const auto cameras = tags("HeldCam", 2);
    RecordCapture capture;
    std::string written;
    for (int frame = 1; frame <= 7; ++frame) {
        for (size_t camera = 0; camera < 2; ++camera) {
            if (PLOGW_EVERY_N(cameras[camera].get(), 3, "cam %zu frame %d", camera, frame) == 1) {
                written += std::to_string(camera) + ":" + std::to_string(frame) + " ";
            }
        }
    }
    EXPECT_EQ(written, "0:1 1:1 0:4 1:4 0:7 1:7 ");
}

// Sixteen tags at one line, on eight threads: every tag counts exactly, as a line of its own. The
// second set, made after the first is destroyed, takes over the slots of the first, racing for
// them, and counts afresh.
TEST_F(HeldLimitTest, SixteenTagsCountExactlyAcrossThreads) {
    constexpr int kThreads = 8;
    constexpr int kPasses = stressCount(2000, 200);  // per thread and tag
    for (int set = 0; set < 2; ++set) {
        for (Form form : {Form::EveryN, Form::FirstN, Form::EveryMs}) {
            const auto held = tags("HeldSixteen", 16);
            RecordCapture capture;
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&held, form] {
                    for (int pass = 0; pass < kPasses; ++pass) {
                        for (const auto& tag : held)
                            limitedLine(form, tag.get(), form == Form::EveryMs ? 50 : 10);
                    }
                });
            }
            for (std::thread& thread : threads) thread.join();
            if (form == Form::EveryMs) {
                gNow += 50'000'000;  // one interval on: one more each
                for (const auto& tag : held) limitedLine(form, tag.get(), 50);
            }
            const int expected = form == Form::EveryN   ? (kThreads * kPasses + 9) / 10
                                 : form == Form::FirstN ? 10
                                                        : 2;
            const std::map<std::string, int> counts = perTag(capture);
            ASSERT_EQ(counts.size(), 16u);
            for (const auto& [name, count] : counts)
                EXPECT_EQ(count, expected) << name << " set " << set;
        }
    }
}

// Beyond sixteen tags at one line, the further tags share one count.
TEST_F(HeldLimitTest, TagsBeyondSixteenShareOneCount) {
    const auto held = tags("HeldBeyond", 20);
    RecordCapture capture;
    for (int round = 0; round < 3; ++round) {
        for (const auto& tag : held) PLOGI_FIRST_N(tag.get(), 1, "first");
    }
    const std::map<std::string, int> counts = perTag(capture);
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(counts.count(held[i]->mName), 1u) << i;
    int beyond = 0;
    for (size_t i = 16; i < 20; ++i)
        beyond += counts.count(held[i]->mName) ? counts.at(held[i]->mName) : 0;
    EXPECT_EQ(beyond, 1);
}

struct RebornCase {
    const char* label;
    Form form;
    int64_t n;
    int passes;
    int written;  // by each of the two tags
};

class HeldRebornTest : public HeldLimitTest, public ::testing::WithParamInterface<RebornCase> {};

// A tag made in the very storage of a destroyed one, at the same clock time: its counts start
// afresh instead of going on from the destroyed tag's.
TEST_P(HeldRebornTest, TagAtADestroyedTagsAddressCountsAfresh) {
    const RebornCase& c = GetParam();
    alignas(LogPriority) unsigned char storage[sizeof(LogPriority)];
    RecordCapture capture;
    std::vector<int> written;
    LogPriority* previous = nullptr;
    for (int life = 0; life < 2; ++life) {
        auto* tag = new (storage) LogPriority(freshName(std::string("HeldReborn") + c.label));
        if (previous != nullptr) {
            ASSERT_EQ(tag, previous);
        }
        previous = tag;
        tag->setLevel(PLOG_DEBUG);
        int count = 0;
        for (int pass = 0; pass < c.passes; ++pass) count += limitedLine<1>(c.form, tag, c.n);
        written.push_back(count);
        tag->~LogPriority();
    }
    EXPECT_EQ(written, (std::vector<int>{c.written, c.written}));
    EXPECT_EQ(capture.records().size(), static_cast<size_t>(2 * c.written));
}

INSTANTIATE_TEST_SUITE_P(, HeldRebornTest,
                         ::testing::ValuesIn(std::vector<RebornCase>{
                                 {"FirstTwoOfFive", Form::FirstN, 2, 5, 2},
                                 {"EveryThirdOfOne", Form::EveryN, 3, 1, 1},
                                 {"EveryThirdOfFive", Form::EveryN, 3, 5, 2},
                                 {"EverySecondOfOne", Form::EveryMs, 1000, 1, 1},
                         }),
                         RowName());

// Tags made and destroyed at one line by eight threads, never more than eight alive at once:
// each counts as a tag of its own, as the slots of destroyed tags pass to new ones.
TEST_F(HeldLimitTest, ShortLivedTagsAtOneLineCountPerTag) {
    constexpr int kThreads = 8;
    constexpr int kTagsPerThread = stressCount(2000, 200);
    constexpr int kPasses = 5;
    for (Form form : {Form::FirstN, Form::EveryN}) {
        RecordCapture capture;
        std::atomic<int> written{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&written, form, t] {
                const std::string name = freshName("HeldShortLived" + std::to_string(t));
                for (int i = 0; i < kTagsPerThread; ++i) {
                    LogPriority tag(name);
                    tag.setLevel(PLOG_DEBUG);
                    // Three of five for both: the first three, or passes 1, 3 and 5.
                    for (int pass = 0; pass < kPasses; ++pass)
                        written += limitedLine<1>(form, &tag, form == Form::FirstN ? 3 : 2);
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(written.load(), kThreads * kTagsPerThread * 3);
        EXPECT_EQ(capture.records().size(), static_cast<size_t>(kThreads * kTagsPerThread * 3));
    }
}

// A tag beyond sixteen live ones shares the count; once one of the sixteen is destroyed, the
// next pass of that tag takes over its slot with a fresh count of its own.
TEST_F(HeldLimitTest, TagBeyondSixteenTakesTheSlotOfOneDestroyed) {
    std::vector<std::unique_ptr<LogPriority>> owned;
    for (int i = 0; i < 17; ++i) {
        owned.push_back(std::make_unique<LogPriority>(freshName("HeldTakeOver")));
        owned.back()->setLevel(PLOG_DEBUG);
    }
    RecordCapture capture;
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(limitedLine<2>(Form::FirstN, owned[i].get(), 1), 1);
    LogPriority* beyond = owned[16].get();
    std::vector<int> written;
    for (int pass = 0; pass < 4; ++pass) {
        if (pass == 2) owned[3].reset();
        written.push_back(limitedLine<2>(Form::FirstN, beyond, 1));
    }
    EXPECT_EQ(written, (std::vector<int>{1, 0, 1, 0}));  // the shared first, then its own
    EXPECT_EQ(limitedLine<2>(Form::FirstN, owned[0].get(), 1), 0);  // the others keep theirs
}

TEST_F(HeldLimitTest, OnlyMessagesTheLevelLetsThroughCount) {
    const auto held = tags("HeldLevelCounts", 1);
    RecordCapture capture;
    int n = 0;
    for (int pass = 0; pass < 4; ++pass) {
        held[0]->setLevel(pass % 2 == 0 ? PLOG_ERROR : PLOG_DEBUG);  // suppressed, then let through
        PLOGD_EVERY_N(held[0].get(), (++n, 2), "pass %d", pass);
    }
    EXPECT_EQ(n, 2);  // n evaluated after the level check only
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "pass 1");
}

// ---- PLOG_ENABLED and logIsLoggable ------------------------------------------------------------

struct Answers {
    // Three parallel lists, in which index i answers for level i - 1.
    std::vector<bool> byName, held, loggable;
};

// Every level, asked three ways about the tag named "HeldAsk".
Answers ask(LogPriority* tag) {
    Answers a;
    // The range goes one step beyond the levels at both ends, from -1 to 7, to catch a wrong
    // comparison at the edges.
    for (int level = -1; level <= PLOG_TRACE + 1; ++level) {
        const auto asked = static_cast<pipeline_loglevel>(level);
        a.byName.push_back(PLOG_ENABLED("HeldAsk", asked));
        a.held.push_back(PLOG_ENABLED(tag, asked));
        a.loggable.push_back(logIsLoggable("HeldAsk", asked));
    }
    return a;
}

// The rule the library is measured against: a tag lets through the levels up to its own. At
// PLOG_WARN, which is 2, the levels -1 to 2 give true and 3 to 7 false.
std::vector<bool> truth(const LogPriority* tag) {
    std::vector<bool> expected;
    for (int level = -1; level <= PLOG_TRACE + 1; ++level)
        expected.push_back(levelOf(tag) >= level);
    return expected;
}

TEST(HeldEnabledTest, EveryWayFollowsEveryLevelChange) {
    // Found once and kept for the whole test, so each change must reach this very tag.
    LogPriority* tag = Logger::instance()->findPriority("HeldAsk");
    RecordCapture capture;
    struct Change {
        const char* what;
        void (*apply)(LogPriority*);
        int level;  // the tag's level afterwards
    };
    // The order of the rows matters, since each change starts from what the one before left
    // behind.
    const Change changes[] = {
            {"start", [](LogPriority*) {}, PLOG_DEBUG},
            {"setLevel", [](LogPriority* t) { t->setLevel(PLOG_WARN); }, PLOG_WARN},
            {"changePerm",
             [](LogPriority*) { Logger::instance()->changePerm("HeldAsk", PLOG_TRACE); },
             PLOG_TRACE},
            {"logSetLevel", [](LogPriority*) { logSetLevel("HeldAsk", PLOG_ERROR); }, PLOG_ERROR},
            {"pattern", [](LogPriority*) { logSetLevels("HeldAs*", PLOG_VERBOSE); }, PLOG_VERBOSE},
            {"reload",
             [](LogPriority*) {
                 // Clears the pattern set by the row above before the property's 2, PLOG_WARN, is
                 // read in.
                 logClearLevels("HeldAs*");
                 setProperty(levelKey("HeldAsk"), "2");
                 logReloadLevels();
             },
             PLOG_WARN},
            {"override",
             [](LogPriority*) {
                 OverrideDigit digit('6');
                 // The digit reaches the tag through a message: this error is let through at
                 // PLOG_WARN, and the tag is then at PLOG_TRACE.
                 _log("HeldAsk", PLOG_ERROR).__print_log_("applies the override");
             },
             PLOG_TRACE},
            {"negative", [](LogPriority* t) { t->setLevel(static_cast<pipeline_loglevel>(-1)); },
             -1},
    };
    for (const Change& change : changes) {
        change.apply(tag);
        // Checked first, because truth() reads the same level: after a change that did not take
        // effect, the answers could still agree with it.
        ASSERT_EQ(levelOf(tag), change.level) << change.what;
        const Answers answers = ask(tag);
        EXPECT_EQ(answers.byName, truth(tag)) << change.what;
        EXPECT_EQ(answers.held, truth(tag)) << change.what;
        EXPECT_EQ(answers.loggable, truth(tag)) << change.what;
    }
    // The pattern also fits the names of the tests that follow, HeldAskQuiet and HeldAskNew.
    logClearLevels("HeldAs*");
}

TEST(HeldEnabledTest, AskingAppliesNoOverrideAndWritesNothing) {
    LogPriority* tag = Logger::instance()->findPriority("HeldAskQuiet");
    tag->setLevel(PLOG_DEBUG);
    // Had a question applied this digit, the tag would no longer be at PLOG_DEBUG when its level
    // is checked below.
    OverrideDigit digit('1');
    RecordCapture capture;
    EXPECT_TRUE(PLOG_ENABLED(tag, PLOG_DEBUG));
    EXPECT_TRUE(PLOG_ENABLED("HeldAskQuiet", PLOG_DEBUG));
    EXPECT_TRUE(logIsLoggable("HeldAskQuiet", PLOG_DEBUG));
    EXPECT_FALSE(logIsLoggable("HeldAskQuiet", PLOG_VERBOSE));
    EXPECT_EQ(levelOf(tag), PLOG_DEBUG);
    EXPECT_TRUE(capture.records().empty());
}

TEST(HeldEnabledTest, LogIsLoggableMakesTheTagLogWouldMake) {
    // Set before the tag's first use, so the level 5 must be picked up while logIsLoggable() makes
    // the tag.
    setProperty(levelKey("HeldAskNew"), "5");
    EXPECT_TRUE(logIsLoggable("HeldAskNew", PLOG_VERBOSE));
    EXPECT_FALSE(logIsLoggable("HeldAskNew", PLOG_TRACE));
    const Logger& registry = *Logger::instance();
    // The map is read directly and first, because findPriority() could make the missing tag itself
    // and hide the failure.
    ASSERT_EQ(registry.mPriorityMap.count("HeldAskNew"), 1u);
    EXPECT_EQ(registry.mPriorityMap.at("HeldAskNew"),
              Logger::instance()->findPriority("HeldAskNew"));
    EXPECT_EQ(ruleLevels(registry, "HeldAskNew"), std::vector<int>{5});
    // A null name answers for the "default" tag, as _log(nullptr, ...) writes on it.
    EXPECT_EQ(logIsLoggable(nullptr, PLOG_INFO),
              levelOf(LogPriority::defaultPriority()) >= PLOG_INFO);
}

// ---- std::string names ---------------------------------------------------------------------

TEST(HeldNameTest, StdStringNamesWork) {
    RecordCapture capture;
    const std::string name = "HeldString" + std::to_string(1);
    EXPECT_EQ(PLOGD(name, "from a string"), 1);
    EXPECT_EQ(PLOGD(std::string("HeldString") + "2", "from a temporary"), 1);
    EXPECT_TRUE(PLOG_ENABLED(name, PLOG_DEBUG));
    EXPECT_TRUE(PLOG_ENABLED(std::string("HeldString") + "3", PLOG_DEBUG));
    EXPECT_EQ(PLOG_CHECK(true, name, "holds"), 0);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].tag, "HeldString1");
    EXPECT_EQ(records[1].tag, "HeldString2");
}

// ---- Lines whose name changes: each pass filtered and written under its own name -------------

// A camera object whose one member function logs under the object's name: one line, as many
// names as objects.
struct Camera {
    std::string mName;
    int mIndex;
    int verbose(int frame) const {
        return PLOGV(mName.c_str(), "camera %d frame %d", mIndex, frame);
    }
    int info(int frame) const { return PLOGI(mName, "camera %d info %d", mIndex, frame); }
};

struct CamerasCase {
    const char* label;
    int cameras;
    int threads;
};

class NameFollowTest : public ::testing::TestWithParam<CamerasCase> {};

// One camera at verbose, the others at info: only its verbose lines are written, every line under
// its own camera's tag, from one thread or from several passing every camera in turn. Six
// cameras are more than a line keeps at once: the others are looked up again.
TEST_P(NameFollowTest, EachCameraFilteredAndWrittenUnderItsOwnTag) {
    const CamerasCase& c = GetParam();
    constexpr int kFrames = stressCount(400, 100);
    std::vector<Camera> cameras;
    for (int i = 0; i < c.cameras; ++i) {
        cameras.push_back({freshName("HeldFollowCam"), i});
        Logger::instance()->findPriority(cameras.back().mName)->setLevel(PLOG_INFO);
    }
    constexpr int kVerbose = 2;
    Logger::instance()->findPriority(cameras[kVerbose].mName)->setLevel(PLOG_VERBOSE);
    RecordCapture capture;
    std::vector<std::thread> threads;
    std::atomic<int> written{0};
    for (int t = 0; t < c.threads; ++t) {
        threads.emplace_back([&] {
            for (int frame = 0; frame < kFrames; ++frame) {
                for (const Camera& camera : cameras) {
                    written += camera.verbose(frame) > 0;
                    written += camera.info(frame) > 0;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::map<std::string, int> verbose;
    std::map<std::string, int> info;
    for (const plog_host::Record& record : capture.records()) {
        int index = -1;
        int frame = -1;
        char kind[8] = {};
        ASSERT_EQ(std::sscanf(record.text.c_str(), "camera %d %7s %d", &index, kind, &frame), 3)
                << record.text;
        ASSERT_GE(index, 0);
        ASSERT_LT(index, c.cameras);
        EXPECT_EQ(record.tag, cameras[static_cast<size_t>(index)].mName) << record.text;
        ++(std::string(kind) == "frame" ? verbose : info)[record.tag];
    }
    const int each = kFrames * c.threads;
    EXPECT_EQ(verbose, (std::map<std::string, int>{{cameras[kVerbose].mName, each}}));
    EXPECT_EQ(info.size(), static_cast<size_t>(c.cameras));
    for (const Camera& camera : cameras) EXPECT_EQ(info[camera.mName], each) << camera.mName;
    EXPECT_EQ(written.load(), each * (c.cameras + 1));
}

INSTANTIATE_TEST_SUITE_P(, NameFollowTest,
                         ::testing::ValuesIn(std::vector<CamerasCase>{
                                 {"FourCamerasOneThread", 4, 1},
                                 {"FourCamerasFourThreads", 4, 4},
                                 {"SixCamerasOneThread", 6, 1},
                                 {"SixCamerasFourThreads", 6, 4},
                         }),
                         RowName());

// One buffer rewritten with another camera's name between passes: the pointer is the same, the
// name is not, and each pass is decided and written under the name it holds.
TEST(NameFollowBufferTest, ReusedBufferFollowsItsBytes) {
    const std::string verboseName = freshName("HeldBufVerbose");
    const std::string infoName = freshName("HeldBufInfo");
    Logger::instance()->findPriority(verboseName)->setLevel(PLOG_VERBOSE);
    Logger::instance()->findPriority(infoName)->setLevel(PLOG_INFO);
    RecordCapture capture;
    char buffer[32];
    const auto line = [&buffer](const std::string& name, int pass) {
        std::snprintf(buffer, sizeof(buffer), "%s", name.c_str());
        return PLOGV(buffer, "pass %d", pass) + PLOGI(buffer, "info %d", pass);
    };
    for (int pass = 0; pass < 6; ++pass) {
        EXPECT_EQ(line(pass % 2 == 0 ? verboseName : infoName, pass), pass % 2 == 0 ? 2 : 1);
    }
    std::vector<std::string> written;
    for (const plog_host::Record& record : capture.records()) {
        written.push_back(record.tag + ": " + record.text);
    }
    const std::vector<std::string> expected = {
            verboseName + ": pass 0", verboseName + ": info 0", infoName + ": info 1",
            verboseName + ": pass 2", verboseName + ": info 2", infoName + ": info 3",
            verboseName + ": pass 4", verboseName + ": info 4", infoName + ": info 5"};
    EXPECT_EQ(written, expected);
    // PLOG_ENABLED on the buffer follows it too.
    std::snprintf(buffer, sizeof(buffer), "%s", infoName.c_str());
    EXPECT_FALSE(PLOG_ENABLED(buffer, PLOG_VERBOSE));
    std::snprintf(buffer, sizeof(buffer), "%s", verboseName.c_str());
    EXPECT_TRUE(PLOG_ENABLED(buffer, PLOG_VERBOSE));
}

// The limited forms on a line whose name changes count per tag, as on a held tag's line.
enum class Limited { EveryN, FirstN, EveryMs, If };
int limitedLine(Limited form, const char* name, int pass) {
    switch (form) {
        case Limited::EveryN:
            return PLOGI_EVERY_N(name, 3, "pass %d", pass);
        case Limited::FirstN:
            return PLOGI_FIRST_N(name, 2, "pass %d", pass);
        case Limited::EveryMs:
            return PLOGI_EVERY_MS(name, 1000, "pass %d", pass);
        case Limited::If:
            return PLOGI_IF(pass % 3 == 0, name, "pass %d", pass);
    }
    return -1;
}

struct LimitedCase {
    const char* label;
    Limited form;
    std::vector<int> passes;  // the passes written, the same for each of the two names
};

class NameFollowLimitTest : public HeldLimitTest,
                            public ::testing::WithParamInterface<LimitedCase> {};

TEST_P(NameFollowLimitTest, CountsPerTag) {
    const LimitedCase& c = GetParam();
    // Each run brings two new tags to the one line, which counts 16 apart (then together).
    static int sRuns[4] = {};
    if (++sRuns[static_cast<int>(c.form)] > 8) GTEST_SKIP() << "the line has counted 16 tags";
    const std::string names[] = {freshName("HeldLimA"), freshName("HeldLimB")};
    std::string buffer;  // one string, rewritten: one address, two names
    RecordCapture capture;
    for (int pass = 0; pass < 9; ++pass) {
        for (const std::string& name : names) {
            buffer = name;
            (void)limitedLine(c.form, buffer.c_str(), pass);
        }
        gNow += 400'000'000;  // EVERY_MS(1000): every third pass is 1.2 s after the last written
    }
    std::map<std::string, std::vector<int>> written;
    for (const plog_host::Record& record : capture.records()) {
        int pass = -1;
        ASSERT_EQ(std::sscanf(record.text.c_str(), "pass %d", &pass), 1);
        written[record.tag].push_back(pass);
    }
    EXPECT_EQ(written, (std::map<std::string, std::vector<int>>{{names[0], c.passes},
                                                                {names[1], c.passes}}));
}

INSTANTIATE_TEST_SUITE_P(, NameFollowLimitTest,
                         ::testing::ValuesIn(std::vector<LimitedCase>{
                                 {"EveryN", Limited::EveryN, {0, 3, 6}},
                                 {"FirstN", Limited::FirstN, {0, 1}},
                                 {"EveryMs", Limited::EveryMs, {0, 3, 6}},
                                 {"If", Limited::If, {0, 3, 6}},
                         }),
                         RowName());

}  // namespace
