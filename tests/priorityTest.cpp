// Tags: their level from the two properties, their keys, their rule and the built-in tag.
#include <climits>
#include <thread>
#include <vector>

#include "testSupport.h"

namespace {

// A null own or off means the property is not set, while "" sets it to an empty value. expected is
// an int because a tag may hold levels without a name, such as 9 or INT_MIN.
struct PropertyCase {
    const char* label;
    const char* own;  // the tag's own value; null leaves it unset
    const char* off;  // the switch; null leaves it unset
    int expected;
};

class PriorityPropertyTest : public ::testing::TestWithParam<PropertyCase> {};

TEST_P(PriorityPropertyTest, LevelComesFromOwnValueAndSwitch) {
    const PropertyCase& c = GetParam();
    // The label makes the tag name, and so the property key, different for each row.
    const std::string name = std::string("Prop") + c.label;
    // Both properties have to be in place before the tag is built, since it takes its level from
    // them at construction only.
    if (c.own != nullptr) setProperty(levelKey(name), c.own);
    if (c.off != nullptr) setProperty("persist.vendor.cam.plog.off", c.off);

    LogPriority tag(name);

    EXPECT_EQ(levelOf(&tag), c.expected);
    // Building a tag appends a rule with its name and level, so the last entry belongs to this tag
    // as long as nothing else adds a rule in between.
    const LevelEntry& rule = Logger::instance()->mLevelList.back();
    EXPECT_EQ(rule.name, name);
    EXPECT_EQ(rule.level, c.expected);
    EXPECT_TRUE(isRegistered(*Logger::instance(), &tag));
}

// The switch lowers a tag to PLOG_ERROR only if its own value is unset, empty or 4, the default; 6
// or 0 wins over it. Values are read as a leading number: "5abc" gives 5 and "verbose" gives 0,
// which is PLOG_FATAL, while "true" as the switch gives 0 and leaves it off.
INSTANTIATE_TEST_SUITE_P(, PriorityPropertyTest,
                         ::testing::ValuesIn(std::vector<PropertyCase>{
                                 {"NothingSet", nullptr, nullptr, PLOG_DEBUG},
                                 {"OwnSixSwitchOn", "6", "1", PLOG_TRACE},
                                 {"OwnZeroSwitchOn", "0", "1", PLOG_FATAL},
                                 {"OwnUnsetSwitchOn", nullptr, "1", PLOG_ERROR},
                                 {"OwnEmptySwitchOn", "", "1", PLOG_ERROR},
                                 {"OwnFourSwitchOn", "4", "1", PLOG_ERROR},
                                 {"OwnFourSwitchOff", "4", "0", PLOG_DEBUG},
                                 {"SwitchTwo", nullptr, "2", PLOG_ERROR},
                                 {"SwitchMinusOne", nullptr, "-1", PLOG_ERROR},
                                 {"SwitchSpacedOne", nullptr, "  1", PLOG_ERROR},
                                 {"SwitchWordIsOff", nullptr, "true", PLOG_DEBUG},
                                 {"OwnNine", "9", nullptr, 9},
                                 {"OwnMinusOne", "-1", nullptr, -1},
                                 {"OwnWordIsZero", "verbose", "1", PLOG_FATAL},
                                 {"OwnDigitsThenText", "5abc", nullptr, PLOG_VERBOSE},
                                 {"OwnSpacedSigned", " +3", nullptr, PLOG_INFO},
                                 {"OwnBeyondIntSaturates", "99999999999", nullptr, INT_MAX},
                                 {"OwnBelowIntSaturates", "-99999999999", nullptr, INT_MIN},
                                 // Bytes above 127: plain char is unsigned on Arm, signed on x86.
                                 {"OwnHighByteIsZero", "\xC8", nullptr, PLOG_FATAL},
                                 {"OwnDigitThenHighByte", "5\xFF", nullptr, PLOG_VERBOSE},
                                 {"SwitchHighByteIsOff", nullptr, "\xC8", PLOG_DEBUG},
                         }),
                         RowName());

TEST(LogPriorityTest, MatchingRuleLeavesNoTraceOnNewTag) {
    // The pattern covers the tag made next, but a rule pushed straight into the list does not set
    // the level of a tag constructed later.
    Logger::instance()->pushLevelList("PrioRule*", PLOG_TRACE);
    LogPriority tag("PrioRuleCamera");
    EXPECT_EQ(levelOf(&tag), PLOG_DEBUG);
}

TEST(LogPriorityTest, KeyOfLongestFittingNameIsUsed) {
    const std::string name(75, 'k');
    // The fixed part "persist.vendor.cam.plog." has 24 bytes, and 24 + 75 = 99.
    ASSERT_EQ(levelKey(name).size(), 99u);
    setProperty(levelKey(name), "6");
    LogPriority tag(name);
    EXPECT_EQ(levelOf(&tag), PLOG_TRACE);
}

TEST(LogPriorityTest, LongNameUsesItsFullKey) {
    const std::string name = std::string(70, 'a') + "LongTail" + std::string(40, 'b');
    setProperty(levelKey(name), "5");
    // The name has 118 bytes and its key 142. The first 99 bytes of that key are a valid key too,
    // so a truncated lookup would yield 1 (error) instead of 5 (verbose).
    setProperty(levelKey(name).substr(0, 99), "1");  // what a cut key would find instead
    LogPriority tag(name);
    EXPECT_EQ(levelOf(&tag), PLOG_VERBOSE);
}

TEST(LogPriorityTest, NameWithNulUsesBytesBeforeItForKey) {
    // The explicit length of 12 keeps the NUL and "Tail" in the string; without it the constructor
    // would stop after "PrioNul".
    const std::string name("PrioNul\0Tail", 12);
    setProperty(levelKey("PrioNul"), "2");
    LogPriority tag(name);
    EXPECT_EQ(levelOf(&tag), PLOG_WARN);
    // Only the property key ends at the NUL; the tag and its rule keep all 12 bytes.
    EXPECT_EQ(tag.mName, name);
    EXPECT_EQ(Logger::instance()->mLevelList.back().name, name);
}

TEST(LogPriorityTest, EmptyNameUsesFixedPartAsKey) {
    // With nothing to append, the key is the fixed part including its final dot.
    setProperty("persist.vendor.cam.plog.", "6");
    LogPriority tag("");
    EXPECT_EQ(levelOf(&tag), PLOG_TRACE);
    EXPECT_EQ(Logger::instance()->mLevelList.back().name, "");
}

TEST(LogPriorityTest, SameNameTwiceRegistersBothAndAppendsTwoRules) {
    const std::string name = freshName("PrioTwin");
    setProperty(levelKey(name), "5");
    LogPriority first(name);
    // Changed between the two constructions so that the rules differ: 5 from the first tag, then 2
    // from the second, which also shows the order in which they were appended.
    setProperty(levelKey(name), "2");
    LogPriority second(name);
    Logger& registry = *Logger::instance();
    EXPECT_TRUE(isRegistered(registry, &first));
    EXPECT_TRUE(isRegistered(registry, &second));
    EXPECT_EQ(ruleLevels(registry, name), (std::vector<int>{PLOG_VERBOSE, PLOG_WARN}));
}

TEST(LogPriorityTest, DestroyedTagLeavesRegistryButKeepsRule) {
    Logger& registry = *Logger::instance();
    const std::string name = freshName("PrioGone");
    LogPriority* address = nullptr;
    {
        LogPriority tag(name);
        // The address outlives the tag and serves only to look it up in the registry afterwards;
        // it must not be dereferenced once the block ends.
        address = &tag;
        ASSERT_TRUE(isRegistered(registry, address));
    }
    EXPECT_FALSE(isRegistered(registry, address));
    EXPECT_EQ(ruleLevels(registry, name), std::vector<int>{PLOG_DEBUG});
}

TEST(LogPriorityTest, PropertyChangeAfterConstructionIsIgnored) {
    LogPriority tag("PrioLater");
    // Had the tag read its properties again, its own 6 would have made it PLOG_TRACE.
    setProperty(levelKey("PrioLater"), "6");
    setProperty("persist.vendor.cam.plog.off", "1");
    EXPECT_EQ(levelOf(&tag), PLOG_DEBUG);
}

TEST(LogPriorityTest, SetLevelStoresAnyValue) {
    LogPriority tag("PrioSet");
    // Values outside the named levels, up to both ends of int, must come back unchanged: setLevel
    // neither clamps nor rejects them.
    for (int level : {-48, 207, INT_MIN, INT_MAX, 0}) {
        tag.setLevel(static_cast<pipeline_loglevel>(level));
        EXPECT_EQ(levelOf(&tag), level);
    }
}

// The first calls are this test's own only in a process of its own (as ctest runs it).
TEST(LogPriorityTest, DefaultTagIsMadeOnceUnderConcurrentFirstCalls) {
    // Has to be asked before any call to defaultPriority(), which makes the tag. If the tag
    // existed already, its level was fixed before the property below was set, so the level and
    // rule checks are skipped.
    const bool first = builtInDefaultIfMade() == nullptr;
    setProperty(levelKey("default"), "5");
    // Sized in advance so that the references held by the threads stay valid; each thread writes
    // its own element, which needs no lock.
    std::vector<LogPriority*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (auto& slot : seen)
        threads.emplace_back([&slot] { slot = LogPriority::defaultPriority(); });
    for (auto& thread : threads) thread.join();
    for (LogPriority* tag : seen) EXPECT_EQ(tag, seen[0]);
    EXPECT_EQ(LogPriority::defaultPriority(), seen[0]);
    EXPECT_EQ(seen[0]->mName, "default");
    if (first) {
        EXPECT_EQ(levelOf(seen[0]), PLOG_VERBOSE);
        // Each construction appends a rule, so a single entry shows that the racing calls built
        // one tag and did not discard a second.
        EXPECT_EQ(ruleLevels(*Logger::instance(), "default"), std::vector<int>{PLOG_VERBOSE});
    }
    // The built-in tag is not entered in the map under its name.
    EXPECT_EQ(Logger::instance()->mPriorityMap.count("default"), 0u);
}

}  // namespace
