// The macros on a held tag (a LogPriority*) and on a std::string name: the same decision, records,
// return values, override and process end as _log() for the same tag, a component's own tag too;
// limits counted per tag at one line, exact across threads; PLOG_ENABLED and logIsLoggable()
// following every kind of level change; the warning of a name macro whose name changed.
#include <atomic>
#include <csignal>
#include <cstdint>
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

enum class Road { LogByName, HeldFound, HeldOwned };

struct HeldCase {
    const char* label;
    int tagLevel;
    pipeline_loglevel level;
    char digit;  // the override digit
};

LogPriority* tagOf(Road road) {
    static LogPriority sOwned("HeldEqOwned");  // a component's own tag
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

RoadOutcome run(const HeldCase& c, Road road) {
    LogPriority* tag = tagOf(road);
    return twoCalls(*tag, c.tagLevel, c.level, c.digit, [&](int& evaluated) {
        if (road == Road::LogByName) {
            return _log("HeldEqLog", c.level).__print_log_("value %d", ++evaluated);
        }
        return viaHeld(tag, c.level, evaluated);
    });
}

class HeldTagEquivalenceTest : public ::testing::TestWithParam<HeldCase> {};

TEST_P(HeldTagEquivalenceTest, FoundAndOwnedTagsMatchLog) {
    const RoadOutcome expected = run(GetParam(), Road::LogByName);
    for (Road road : {Road::HeldFound, Road::HeldOwned})
        expectSameAsLog(run(GetParam(), road), expected);
}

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
    LogPriority* none = nullptr;
    int evaluated = 0;
    EXPECT_EQ(PLOGF(none, "%d", ++evaluated), 0);
    EXPECT_EQ(PLOGE_EVERY_N(none, 2, "%d", ++evaluated), 0);
    EXPECT_EQ(PLOGF_FIRST_N(none, 2, "%d", ++evaluated), 0);
    EXPECT_EQ(PLOGF_EVERY_MS(none, 10, "%d", ++evaluated), 0);
    EXPECT_EQ(PLOGF_IF(true, none, "%d", ++evaluated), 0);
    EXPECT_FALSE(PLOG_ENABLED(none, PLOG_FATAL));
    EXPECT_EQ(evaluated, 0);
    EXPECT_TRUE(capture.records().empty());
}

TEST(HeldTagTest, MacrosAndLogShareTheFoundTag) {
    RecordCapture capture;
    LogPriority* tag = Logger::instance()->findPriority("HeldShared");
    EXPECT_EQ(PLOGD(tag, "held"), 1);
    EXPECT_EQ(_log("HeldShared", PLOG_DEBUG).__print_log_("by name"), 1);
    logSetLevel("HeldShared", PLOG_INFO);
    EXPECT_EQ(PLOGD(tag, "suppressed"), 0);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].tag, "HeldShared");
    EXPECT_EQ(records[0].text, "held");
}

TEST(HeldTagDeathTest, PermittedFatalWritesThenEnds) {
    EXPECT_EXIT(
            {
                LogPriority* tag = Logger::instance()->findPriority("HeldFatal");
                PLOGF(tag, "fatal %d", 7);
            },
            KilledBySignal(SIGABRT), " D HeldFatal: fatal 7");
}

TEST(HeldTagDeathTest, OwnedTagFatalEndsOverrideOrNot) {
    EXPECT_EXIT(
            {
                static LogPriority sOwned("HeldFatalOwned");
                g_log_level[1] = '1';
                PLOGF_EVERY_N(&sOwned, 5, "owned fatal");
            },
            KilledBySignal(SIGABRT), "owned fatal");
}

TEST(HeldTagDeathTest, SuppressedFatalAndNullTagEndNothing) {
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
int64_t testNow() {
    return gNow.load();
}

class HeldLimitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        gNow = 7'000'000'000;
        plog_detail::setCallSiteClockForTest(testNow);
    }
    void TearDown() override { plog_detail::setCallSiteClockForTest(nullptr); }

    // `count` tags of their own, at PLOG_DEBUG.
    static std::vector<LogPriority*> tags(const std::string& base, int count) {
        std::vector<LogPriority*> made;
        for (int i = 0; i < count; ++i) {
            made.push_back(Logger::instance()->findPriority(freshName(base)));
            made.back()->setLevel(PLOG_DEBUG);
        }
        return made;
    }

    // Records per tag name.
    static std::map<std::string, int> perTag(const RecordCapture& capture) {
        std::map<std::string, int> counts;
        for (const plog_host::Record& record : capture.records()) ++counts[record.tag];
        return counts;
    }
};

enum class Form { EveryN, FirstN, EveryMs };

// One line for every tag of a test; each `kLines` has lines of its own, so that the tags of one
// set of tests never hold the slots of another's.
template <int kLines = 0>
int limitedLine(Form form, LogPriority* tag, int64_t n) {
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
    const std::vector<LogPriority*> cameras = tags("HeldCam", 2);
    RecordCapture capture;
    std::string written;
    for (int frame = 1; frame <= 7; ++frame) {
        for (size_t camera = 0; camera < 2; ++camera) {
            if (PLOGW_EVERY_N(cameras[camera], 3, "cam %zu frame %d", camera, frame) == 1) {
                written += std::to_string(camera) + ":" + std::to_string(frame) + " ";
            }
        }
    }
    EXPECT_EQ(written, "0:1 1:1 0:4 1:4 0:7 1:7 ");
}

// Sixteen tags at one line, on eight threads: every tag counts exactly, as a line of its own.
TEST_F(HeldLimitTest, SixteenTagsCountExactlyAcrossThreads) {
    constexpr int kThreads = 8;
    constexpr int kPasses = stressCount(2000, 200);  // per thread and tag
    for (Form form : {Form::EveryN, Form::FirstN, Form::EveryMs}) {
        const std::vector<LogPriority*> held = tags("HeldSixteen", 16);
        RecordCapture capture;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&held, form] {
                for (int pass = 0; pass < kPasses; ++pass) {
                    for (LogPriority* tag : held)
                        limitedLine(form, tag, form == Form::EveryMs ? 50 : 10);
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        if (form == Form::EveryMs) {
            gNow += 50'000'000;  // one interval on: one more each
            for (LogPriority* tag : held) limitedLine(form, tag, 50);
        }
        const int expected = form == Form::EveryN   ? (kThreads * kPasses + 9) / 10
                             : form == Form::FirstN ? 10
                                                    : 2;
        const std::map<std::string, int> counts = perTag(capture);
        ASSERT_EQ(counts.size(), 16u);
        for (const auto& [name, count] : counts) EXPECT_EQ(count, expected) << name;
    }
}

// Beyond sixteen tags at one line, the further tags share one count.
TEST_F(HeldLimitTest, TagsBeyondSixteenShareOneCount) {
    const std::vector<LogPriority*> held = tags("HeldBeyond", 20);
    RecordCapture capture;
    for (int round = 0; round < 3; ++round) {
        for (LogPriority* tag : held) PLOGI_FIRST_N(tag, 1, "first");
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
    const std::vector<LogPriority*> held = tags("HeldLevelCounts", 1);
    RecordCapture capture;
    int n = 0;
    for (int pass = 0; pass < 4; ++pass) {
        held[0]->setLevel(pass % 2 == 0 ? PLOG_ERROR : PLOG_DEBUG);  // suppressed, then let through
        PLOGD_EVERY_N(held[0], (++n, 2), "pass %d", pass);
    }
    EXPECT_EQ(n, 2);  // n evaluated after the level check only
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "pass 1");
}

// ---- PLOG_ENABLED and logIsLoggable ------------------------------------------------------------

struct Answers {
    std::vector<bool> byName, held, loggable;
};

// Every level, asked three ways about the tag named "HeldAsk".
Answers ask(LogPriority* tag) {
    Answers a;
    for (int level = -1; level <= PLOG_TRACE + 1; ++level) {
        const auto asked = static_cast<pipeline_loglevel>(level);
        a.byName.push_back(PLOG_ENABLED("HeldAsk", asked));
        a.held.push_back(PLOG_ENABLED(tag, asked));
        a.loggable.push_back(logIsLoggable("HeldAsk", asked));
    }
    return a;
}

std::vector<bool> truth(const LogPriority* tag) {
    std::vector<bool> expected;
    for (int level = -1; level <= PLOG_TRACE + 1; ++level)
        expected.push_back(levelOf(tag) >= level);
    return expected;
}

TEST(HeldEnabledTest, EveryWayFollowsEveryLevelChange) {
    LogPriority* tag = Logger::instance()->findPriority("HeldAsk");
    RecordCapture capture;
    struct Change {
        const char* what;
        void (*apply)(LogPriority*);
        int level;  // the tag's level afterwards
    };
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
                 logClearLevels("HeldAs*");
                 setProperty(levelKey("HeldAsk"), "2");
                 logReloadLevels();
             },
             PLOG_WARN},
            {"override",
             [](LogPriority*) {
                 OverrideDigit digit('6');
                 _log("HeldAsk", PLOG_ERROR).__print_log_("applies the override");
             },
             PLOG_TRACE},
            {"negative", [](LogPriority* t) { t->setLevel(static_cast<pipeline_loglevel>(-1)); },
             -1},
    };
    for (const Change& change : changes) {
        change.apply(tag);
        ASSERT_EQ(levelOf(tag), change.level) << change.what;
        const Answers answers = ask(tag);
        EXPECT_EQ(answers.byName, truth(tag)) << change.what;
        EXPECT_EQ(answers.held, truth(tag)) << change.what;
        EXPECT_EQ(answers.loggable, truth(tag)) << change.what;
    }
    logClearLevels("HeldAs*");
}

TEST(HeldEnabledTest, AskingAppliesNoOverrideAndWritesNothing) {
    LogPriority* tag = Logger::instance()->findPriority("HeldAskQuiet");
    tag->setLevel(PLOG_DEBUG);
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
    setProperty(levelKey("HeldAskNew"), "5");
    EXPECT_TRUE(logIsLoggable("HeldAskNew", PLOG_VERBOSE));
    EXPECT_FALSE(logIsLoggable("HeldAskNew", PLOG_TRACE));
    const Logger& registry = *Logger::instance();
    ASSERT_EQ(registry.mPriorityMap.count("HeldAskNew"), 1u);
    EXPECT_EQ(registry.mPriorityMap.at("HeldAskNew"),
              Logger::instance()->findPriority("HeldAskNew"));
    EXPECT_EQ(ruleLevels(registry, "HeldAskNew"), std::vector<int>{5});
    // A null name answers for the "default" tag, as _log(nullptr, ...) writes on it.
    EXPECT_EQ(logIsLoggable(nullptr, PLOG_INFO),
              levelOf(LogPriority::defaultPriority()) >= PLOG_INFO);
}

// ---- std::string names and the changed-name warning ---------------------------------------------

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

// One line whose name the caller changes.
constexpr int kCameraLine = __LINE__ + 2;
int cameraLine(const std::string& name, int frame, pipeline_loglevel level) {
    return level == PLOG_WARN ? PLOGW(name, "frame %d", frame) : PLOGV(name, "frame %d", frame);
}

TEST(HeldNameTest, ChangedNameWarnsOncePerLine) {
    RecordCapture capture;
    EXPECT_EQ(cameraLine("HeldWarnCam0", 0, PLOG_WARN), 1);
    EXPECT_EQ(cameraLine("HeldWarnCam0", 1, PLOG_WARN), 1);  // the same name: no warning
    EXPECT_EQ(cameraLine("HeldWarnCam1", 2, PLOG_WARN), 1);
    EXPECT_EQ(cameraLine("HeldWarnCam2", 3, PLOG_WARN), 1);  // once per line
    EXPECT_EQ(cameraLine("HeldWarnCam0", 0, PLOG_VERBOSE), 0);
    EXPECT_EQ(cameraLine("HeldWarnCam1", 1, PLOG_VERBOSE), 0);  // suppressed: no warning
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 5u);
    for (size_t i : {0u, 1u, 3u, 4u}) EXPECT_EQ(records[i].tag, "HeldWarnCam0") << i;
    EXPECT_EQ(records[4].text, "frame 3");
    const plog_host::Record& warning = records[2];
    EXPECT_EQ(warning.tag, "pipelinelog");
    EXPECT_EQ(warning.priority, ANDROID_LOG_WARN);
    EXPECT_THAT(warning.text, HasSubstr("heldTagTest.cpp:" + std::to_string(kCameraLine)));
    EXPECT_THAT(warning.text, HasSubstr("\"HeldWarnCam1\""));
    EXPECT_THAT(warning.text, HasSubstr("\"HeldWarnCam0\""));
}

// Lines whose name changes although it is spelled as a literal or typed as an array: only a name
// that is both, a string literal itself, skips the check.
template <size_t N>
[[gnu::always_inline]] inline int arrayLine(const char (&name)[N]) {
    return PLOGW(name, "from an array");
}
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wstring-plus-int"  // the offset is the point
#endif
int offsetLine(int offset) {
    return PLOGW("HeldOffsetA" + offset, "from an offset");
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
int literalLine() {
    return PLOGW("HeldLiteral", "from a literal");
}
// A camera object's name in an array member: typed as a literal is, another name per object.
struct NamedCamera {
    const char mName[16];
    int memberLine() const { return PLOGW(mName, "from a member"); }
};

TEST(HeldNameTest, ChangedNameWarnsWhateverItsSpelling) {
    RecordCapture capture;
    EXPECT_EQ(arrayLine("HeldArrayA"), 1);
    EXPECT_EQ(arrayLine("HeldArrayB"), 1);  // the same template instance, another array
    EXPECT_EQ(offsetLine(0), 1);
    EXPECT_EQ(offsetLine(1), 1);  // "eldOffsetA"
    for (int i = 0; i < 3; ++i) EXPECT_EQ(literalLine(), 1);
    const NamedCamera cameras[] = {{"HeldMemberA"}, {"HeldMemberB"}};
    for (const NamedCamera& camera : cameras) EXPECT_EQ(camera.memberLine(), 1);
    std::vector<std::string> warned;
    for (const plog_host::Record& record : capture.records()) {
        if (record.tag == "pipelinelog") warned.push_back(record.text);
    }
    ASSERT_EQ(warned.size(), 3u);
    EXPECT_THAT(warned[0], HasSubstr("\"HeldArrayB\" differs from \"HeldArrayA\""));
    EXPECT_THAT(warned[1], HasSubstr("\"eldOffsetA\" differs from \"HeldOffsetA\""));
    EXPECT_THAT(warned[2], HasSubstr("\"HeldMemberB\" differs from \"HeldMemberA\""));
}

}  // namespace
