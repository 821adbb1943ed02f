// The registry: the rule match, registration and unregistration, rules and the single instance.
#include <csignal>
#include <thread>
#include <vector>

#include "testSupport.h"

namespace {

struct RuleCase {
    const char* label;
    // These are std::string rather than C strings because the NUL rows need an explicit length:
    // built from a plain literal, "a\0b" and "a\0c" would both shrink to "a" and wrongly match.
    std::string rule, tag;
    bool matches;
};

class RuleMatchTest : public ::testing::TestWithParam<RuleCase> {};

// The tag starts at PLOG_WARN and the only rule carries PLOG_TRACE, so the level left after
// registration shows whether the rule applied. setLevel has to come before registerPriority, or it
// would overwrite the result being checked.
TEST_P(RuleMatchTest, FirstMatchingRuleSetsLevel) {
    const RuleCase& c = GetParam();
    Logger registry;  // a private registry: no rules from tag constructions
    registry.pushLevelList(c.rule, PLOG_TRACE);
    LogPriority tag(c.tag);  // registers with the process-wide registry...
    tag.setLevel(PLOG_WARN);
    registry.registerPriority(&tag);  // ...and now with ours, where the rule applies
    EXPECT_EQ(levelOf(&tag), c.matches ? PLOG_TRACE : PLOG_WARN) << c.rule << " vs " << c.tag;
}

// A rule is compared as a prefix, up to its first star. "ca*xyz" against "cable" compares just
// "ca" and matches, while "cam*" against "ca" fails for want of the "m". A star in the tag name
// has no special meaning: "ab" against "a*" differs at the second byte.
INSTANTIATE_TEST_SUITE_P(
        , RuleMatchTest,
        ::testing::ValuesIn(std::vector<RuleCase>{
                {"EmptyRuleMatchesName", "", "cam", true},
                {"EmptyRuleMatchesEmptyName", "", "", true},
                {"LoneStarMatchesName", "*", "cam", true},
                {"LoneStarMatchesEmptyName", "*", "", true},
                {"SameName", "cam", "cam", true},
                {"PrefixMatches", "cam", "camera", true},
                {"NameShorterThanRule", "cam", "ca", false},
                {"CaseSensitive", "cam", "Cam", false},
                {"PrefixStartsAtFirstByte", "cam", "xcam", false},
                {"StarAfterNameMatchesName", "cam*", "cam", true},
                {"StarAfterNameMatchesLonger", "cam*", "camera", true},
                {"StarAfterNameNeedsWholePrefix", "cam*", "ca", false},
                {"BytesAfterStarIgnored", "ca*xyz", "cable", true},
                {"RuleLongerThanName", "camera", "cam", false},
                {"StarInTagNameIsOrdinary", "ab", "a*", false},
                {"NulBytesCompared", std::string("a\0b", 3), std::string("a\0c", 3), false},
                {"NulBytesEqual", std::string("a\0b", 3), std::string("a\0bc", 4), true},
        }),
        RowName());

// Both rules are prefixes of the tag's name, so position in the list decides, not length: the
// shorter rule wins when it comes first. The second block reuses the tag, which still holds
// PLOG_VERBOSE, so PLOG_WARN there must come from the new registration.
TEST(LoggerTest, FirstMatchingRuleWinsInListOrder) {
    LogPriority tag("RegOrderCamera");
    {
        Logger registry;
        registry.pushLevelList("RegOrderCam", PLOG_VERBOSE);
        registry.pushLevelList("RegOrderCamera", PLOG_WARN);
        registry.registerPriority(&tag);
        EXPECT_EQ(levelOf(&tag), PLOG_VERBOSE);
    }
    {
        Logger registry;
        registry.pushLevelList("RegOrderCamera", PLOG_WARN);
        registry.pushLevelList("RegOrderCam", PLOG_VERBOSE);
        registry.registerPriority(&tag);
        EXPECT_EQ(levelOf(&tag), PLOG_WARN);
    }
}

TEST(LoggerTest, EmptyRuleListRegistersAndKeepsLevel) {
    Logger registry;
    EXPECT_TRUE(registry.mPriorities.empty());
    EXPECT_TRUE(registry.mLevelList.empty());
    EXPECT_TRUE(registry.mPriorityMap.empty());
    LogPriority tag("RegEmptyList");
    tag.setLevel(PLOG_WARN);
    registry.registerPriority(&tag);
    EXPECT_TRUE(isRegistered(registry, &tag));
    EXPECT_EQ(levelOf(&tag), PLOG_WARN);
}

// Rules are applied at registration, so one pushed later is stored but leaves the tag at the
// PLOG_DEBUG it had from construction.
TEST(LoggerTest, AppendedRuleChangesNoRegisteredTag) {
    Logger registry;
    LogPriority tag("RegAppend");
    registry.registerPriority(&tag);
    registry.pushLevelList("RegAppend", PLOG_TRACE);
    EXPECT_EQ(levelOf(&tag), PLOG_DEBUG);
    ASSERT_EQ(registry.mLevelList.size(), 1u);
    EXPECT_EQ(registry.mLevelList.back().name, "RegAppend");
    EXPECT_EQ(registry.mLevelList.back().level, PLOG_TRACE);
}

TEST(LoggerTest, RegisteringAgainKeepsOneEntryAndReappliesRule) {
    Logger registry;
    registry.pushLevelList("RegTwice", PLOG_VERBOSE);
    LogPriority tag("RegTwice");
    registry.registerPriority(&tag);
    // Moves the level away from the rule's, so that PLOG_VERBOSE below can come only from the
    // second registration.
    tag.setLevel(PLOG_ERROR);
    registry.registerPriority(&tag);
    EXPECT_EQ(registry.mPriorities.size(), 1u);
    EXPECT_EQ(levelOf(&tag), PLOG_VERBOSE);
}

TEST(LoggerTest, UnregisteringUnknownOrTwiceChangesNothing) {
    Logger registry;
    LogPriority kept("RegKept");
    LogPriority other("RegOther");
    registry.registerPriority(&kept);
    // This tag was never added to the local registry, so the entry for the kept tag must survive.
    registry.unregisterPriority(&other);
    EXPECT_EQ(registry.mPriorities.size(), 1u);
    registry.unregisterPriority(&kept);
    registry.unregisterPriority(&kept);
    EXPECT_TRUE(registry.mPriorities.empty());
}

TEST(LoggerTest, RegisteringAfterUnregisteringMatchesAgain) {
    Logger registry;
    registry.pushLevelList("RegBack", PLOG_TRACE);
    LogPriority tag("RegBack");
    registry.registerPriority(&tag);
    registry.unregisterPriority(&tag);
    // Set while the tag is out of the registry; a return to PLOG_TRACE then proves that
    // registering again runs the rule match.
    tag.setLevel(PLOG_ERROR);
    registry.registerPriority(&tag);
    EXPECT_TRUE(isRegistered(registry, &tag));
    EXPECT_EQ(levelOf(&tag), PLOG_TRACE);
}

TEST(LoggerTest, ConcurrentFirstInstanceCallsYieldOneObject) {
    std::vector<Logger*> seen(8, nullptr);
    std::vector<std::thread> threads;
    // Each thread writes its own slot, and the vector is sized beforehand so the references stay
    // valid. The joins below must finish before the slots are read.
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = Logger::instance(); });
    for (auto& thread : threads) thread.join();
    for (Logger* registry : seen) EXPECT_EQ(registry, seen[0]);
    EXPECT_EQ(Logger::instance(), seen[0]);
}

// The pointer is declared outside the block so that it outlasts the registry whose findPriority
// created the tag. A registry does not own its tags, even those it made itself.
TEST(LoggerTest, TeardownDeletesNoTag) {
    LogPriority* made = nullptr;
    {
        Logger registry;
        made = registry.findPriority("RegTeardown");
        ASSERT_EQ(registry.mPriorityMap.count("RegTeardown"), 1u);
    }
    // Still alive (AddressSanitizer would report a use after free here).
    EXPECT_EQ(made->mName, "RegTeardown");
    // Construction also registered the tag with the process-wide instance, and destroying the
    // local registry leaves that entry in place.
    EXPECT_TRUE(isRegistered(*Logger::instance(), made));
}

TEST(LoggerDeathTest, BacktraceAborts) {
    // The call runs in a child process, so the abort does not end the test run; the predicate
    // requires death by SIGABRT, not an ordinary exit.
    EXPECT_EXIT(Logger::instance()->backtrace(), ::testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
