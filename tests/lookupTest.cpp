// Lookup by name and level control by name.
#include <climits>
#include <vector>

#include "testSupport.h"

namespace {

// Snapshot of the sizes of the registry's three containers. Comparing one taken before a call with
// one taken after shows whether an entry was added or dropped; a level changed in place leaves the
// two equal.
struct StoreSizes {
    size_t priorities, rules, map;
    bool operator==(const StoreSizes& o) const {
        return priorities == o.priorities && rules == o.rules && map == o.map;
    }
};

StoreSizes sizesOf(const Logger& registry) {
    // The values fill the fields by position, and all three have the same type, so swapping two
    // would compile without an error.
    return {registry.mPriorities.size(), registry.mLevelList.size(), registry.mPriorityMap.size()};
}

TEST(LookupTest, FirstLookupCreatesRegistersAndAppendsOneRule) {
    Logger& registry = *Logger::instance();
    const std::string name = freshName("LkFirst");
    // Must come before the first lookup of the name, which is when the property is read: "6" then
    // becomes PLOG_TRACE on both the tag and its rule.
    setProperty(levelKey(name), "6");
    const StoreSizes before = sizesOf(registry);
    LogPriority* tag = registry.findPriority(name);
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->mName, name);
    EXPECT_EQ(levelOf(tag), PLOG_TRACE);
    EXPECT_TRUE(isRegistered(registry, tag));
    EXPECT_EQ(registry.mPriorityMap.at(name), tag);
    EXPECT_EQ(sizesOf(registry),
              (StoreSizes{before.priorities + 1, before.rules + 1, before.map + 1}));
    // New rules go to the end of the list, so its order is the order of creation.
    EXPECT_EQ(registry.mLevelList.back().name, name);
    EXPECT_EQ(registry.mLevelList.back().level, PLOG_TRACE);
}

TEST(LookupTest, SecondLookupReturnsSamePointer) {
    Logger& registry = *Logger::instance();
    // The fixed name also holds up when the test repeats in one process: the tag is already in the
    // map by then, so the "1" left behind by the earlier run has no effect.
    LogPriority* first = registry.findPriority("LkSame");
    setProperty(levelKey("LkSame"), "1");  // not read again
    const StoreSizes before = sizesOf(registry);
    EXPECT_EQ(registry.findPriority("LkSame"), first);
    EXPECT_EQ(sizesOf(registry), before);
    EXPECT_EQ(levelOf(first), PLOG_DEBUG);
}

TEST(LookupTest, NamesAreComparedExactly) {
    Logger& registry = *Logger::instance();
    const std::string base = freshName("Lk");
    // Counted before the four lookups below. Each must add its own map entry, so the total also
    // shows that no two of the names were taken as equal.
    const size_t mapped = registry.mPriorityMap.size();
    LogPriority* plain = registry.findPriority(base + "Exact");
    EXPECT_NE(registry.findPriority(base + "Exac"), plain);
    EXPECT_NE(registry.findPriority(base + "exact"), plain);
    // The explicit length keeps the trailing NUL in the name. Without it the string would end at
    // "Exact" and the lookup would return the plain tag.
    EXPECT_NE(registry.findPriority(base + std::string("Exact\0", 6)), plain);
    EXPECT_EQ(registry.mPriorityMap.size(), mapped + 4);
}

TEST(LookupTest, EmptyNameIsAnOrdinaryName) {
    Logger& registry = *Logger::instance();
    LogPriority* tag = registry.findPriority("");
    EXPECT_EQ(tag->mName, "");
    // An empty name gets no special treatment: the first lookup makes a map entry for it and the
    // second finds that same entry.
    EXPECT_EQ(registry.findPriority(""), tag);
    EXPECT_EQ(registry.mPriorityMap.count(""), 1u);
}

TEST(LookupTest, DefaultByNameIsASecondTag) {
    Logger& registry = *Logger::instance();
    LogPriority* builtIn = LogPriority::defaultPriority();
    // Saved because the built-in tag outlives this test; the last line puts the level back for
    // whatever runs later in the process.
    const pipeline_loglevel builtInLevel = levelOf(builtIn);
    LogPriority* byName = registry.findPriority("default");
    ASSERT_NE(byName, builtIn);
    EXPECT_TRUE(isRegistered(registry, builtIn));
    EXPECT_TRUE(isRegistered(registry, byName));

    registry.changePerm("default", PLOG_ERROR);  // only the one in the map
    EXPECT_EQ(levelOf(byName), PLOG_ERROR);
    EXPECT_EQ(levelOf(builtIn), builtInLevel);

    builtIn->setLevel(PLOG_INFO);                   // neither is at the level set next
    registry.logSetLevel("default", PLOG_VERBOSE);  // exactly one of the two
    // Adds the two comparisons as 0 or 1, so the test does not depend on which of the two tags the
    // registry reaches first.
    const int changed = (levelOf(byName) == PLOG_VERBOSE) + (levelOf(builtIn) == PLOG_VERBOSE);
    EXPECT_EQ(changed, 1);
    builtIn->setLevel(builtInLevel);
}

TEST(LookupTest, CallerOwnedTagIsReachedByLogSetLevelNotChangePerm) {
    Logger& registry = *Logger::instance();
    const std::string name = freshName("LkOwned");
    // Constructing a tag directly registers it and appends a PLOG_DEBUG rule but makes no map
    // entry. changePerm therefore finds no tag under the name and changes the rule, while
    // logSetLevel finds the registered tag and leaves the rule alone.
    LogPriority tag(name);
    registry.changePerm(name, PLOG_ERROR);
    EXPECT_EQ(levelOf(&tag), PLOG_DEBUG);
    EXPECT_EQ(ruleLevels(registry, name), std::vector<int>{PLOG_ERROR});
    registry.logSetLevel(name, PLOG_TRACE);
    EXPECT_EQ(levelOf(&tag), PLOG_TRACE);
    EXPECT_EQ(ruleLevels(registry, name), std::vector<int>{PLOG_ERROR});
}

struct ChangePermCase {
    const char* label;
    // Plain ints, so that a row can hold values such as -48 or INT_MAX that have no named level.
    std::vector<int> rules;  // the levels of the rules named "Lk", oldest first
    std::string name;
    int level;
    std::vector<int> after;
};

class ChangePermRuleTest : public ::testing::TestWithParam<ChangePermCase> {};

TEST_P(ChangePermRuleTest, SetsFirstDifferingRuleOfNameNotInMap) {
    const ChangePermCase& c = GetParam();
    // A registry of its own holds just the rules pushed here, and with no tag mapped under the
    // name, changePerm has to work on the rules.
    Logger registry;
    // These two stand ahead of the "Lk" rules, so in rows that set a level other than PLOG_WARN a
    // looser name match would change one of them first.
    registry.pushLevelList("Lk*", PLOG_WARN);  // neither a prefix nor a wildcard counts here
    registry.pushLevelList("L", PLOG_WARN);
    for (int level : c.rules) registry.pushLevelList("Lk", static_cast<pipeline_loglevel>(level));
    registry.changePerm(c.name, static_cast<pipeline_loglevel>(c.level));
    EXPECT_EQ(ruleLevels(registry, "Lk"), c.after);
    EXPECT_EQ(ruleLevels(registry, "Lk*"), std::vector<int>{PLOG_WARN});
    EXPECT_EQ(ruleLevels(registry, "L"), std::vector<int>{PLOG_WARN});
}

// The first three rows start from {DEBUG, WARN}. Setting DEBUG passes over the first rule, which
// already has it, and changes the second; setting WARN changes the first and stops; setting ERROR
// also changes just the first, giving {ERROR, WARN}.
INSTANTIATE_TEST_SUITE_P(, ChangePermRuleTest,
                         ::testing::ValuesIn(std::vector<ChangePermCase>{
                                 {"SkipsRuleAlreadyAtLevel",
                                  {PLOG_DEBUG, PLOG_WARN},
                                  "Lk",
                                  PLOG_DEBUG,
                                  {PLOG_DEBUG, PLOG_DEBUG}},
                                 {"StopsAtFirstDiffering",
                                  {PLOG_DEBUG, PLOG_WARN},
                                  "Lk",
                                  PLOG_WARN,
                                  {PLOG_WARN, PLOG_WARN}},
                                 {"ChangesOnlyOneRule",
                                  {PLOG_DEBUG, PLOG_WARN},
                                  "Lk",
                                  PLOG_ERROR,
                                  {PLOG_ERROR, PLOG_WARN}},
                                 {"AllAlreadyAtLevel",
                                  {PLOG_WARN, PLOG_WARN},
                                  "Lk",
                                  PLOG_WARN,
                                  {PLOG_WARN, PLOG_WARN}},
                                 {"UnknownName", {PLOG_DEBUG}, "Lkx", PLOG_ERROR, {PLOG_DEBUG}},
                                 {"NegativeLevelStored", {PLOG_DEBUG}, "Lk", -48, {-48}},
                                 {"LargeLevelStored", {PLOG_DEBUG}, "Lk", INT_MAX, {INT_MAX}},
                         }),
                         RowName());

// The counterpart of the rule cases above: once a name is in the map, changePerm sets the tag's
// level and the rule keeps the level it was created with.
TEST(LookupTest, ChangePermOnMapTagLeavesRules) {
    Logger& registry = *Logger::instance();
    LogPriority* tag = registry.findPriority("LkMapped");
    registry.changePerm("LkMapped", static_cast<pipeline_loglevel>(207));
    EXPECT_EQ(levelOf(tag), 207);
    EXPECT_EQ(ruleLevels(registry, "LkMapped"), std::vector<int>{PLOG_DEBUG});
}

TEST(LookupTest, PermissionAnswersFromRulesNotTagLevels) {
    Logger& registry = *Logger::instance();
    LogPriority* tag = registry.findPriority("LkPerm");
    registry.changePerm("LkPerm", PLOG_ERROR);
    // The tag is now at PLOG_ERROR, yet PLOG_DEBUG is still permitted because the rule from the
    // lookup says PLOG_DEBUG. The same rule refuses PLOG_VERBOSE below, one step above it.
    EXPECT_TRUE(registry.permission("LkPerm", PLOG_DEBUG));
    registry.logSetLevel("LkPerm", static_cast<pipeline_loglevel>(-1));
    EXPECT_EQ(levelOf(tag), -1);
    EXPECT_TRUE(registry.permission("LkPerm", PLOG_DEBUG));
    EXPECT_FALSE(registry.permission("LkPerm", PLOG_VERBOSE));
}

struct PermissionCase {
    const char* label;
    std::string name;
    int level;
    bool allowed;
};

class PermissionTest : public ::testing::TestWithParam<PermissionCase> {};

TEST_P(PermissionTest, AnswersForExactNameOnly) {
    const PermissionCase& c = GetParam();
    Logger registry;
    // Two rules share a name on purpose. For PLOG_VERBOSE the first refuses and the second allows,
    // and the answer is true; PLOG_TRACE lies above both and is refused.
    registry.pushLevelList("Perm", PLOG_INFO);
    registry.pushLevelList("Perm", PLOG_VERBOSE);
    registry.pushLevelList("Pre*", PLOG_TRACE);
    registry.pushLevelList("", PLOG_WARN);
    registry.pushLevelList("Neg", static_cast<pipeline_loglevel>(-1));
    EXPECT_EQ(registry.permission(c.name, static_cast<pipeline_loglevel>(c.level)), c.allowed);
    // Asking adds no rule, even for an unknown name, and rules with equal names stay separate
    // entries.
    EXPECT_EQ(registry.mLevelList.size(), 5u);
    EXPECT_EQ(ruleLevels(registry, "Perm"), (std::vector<int>{PLOG_INFO, PLOG_VERBOSE}));
}

// Apart from the "Neg" row, the rows that ask for PLOG_FATAL use a level that the similarly named
// rule would allow, so a false answer can come just from the name not matching.
INSTANTIATE_TEST_SUITE_P(, PermissionTest,
                         ::testing::ValuesIn(std::vector<PermissionCase>{
                                 {"AnyRuleOfNameAllows", "Perm", PLOG_VERBOSE, true},
                                 {"AboveEveryRule", "Perm", PLOG_TRACE, false},
                                 {"FarBelow", "Perm", INT_MIN, true},
                                 {"RuleIsNotAPrefix", "Perma", PLOG_FATAL, false},
                                 {"NameIsNotAPrefix", "Per", PLOG_FATAL, false},
                                 {"CaseSensitive", "perm", PLOG_FATAL, false},
                                 {"StarIsNotAWildcard", "Prefix", PLOG_FATAL, false},
                                 {"StarRuleAnswersForItself", "Pre*", PLOG_TRACE, true},
                                 {"EmptyRuleForEmptyName", "", PLOG_WARN, true},
                                 {"EmptyRuleOnlyForEmptyName", "x", PLOG_FATAL, false},
                                 {"NegativeRuleRefusesFatal", "Neg", PLOG_FATAL, false},
                                 {"NegativeRuleAllowsItsLevel", "Neg", -1, true},
                                 {"UnknownName", "Nope", INT_MIN, false},
                         }),
                         RowName());

TEST(LookupTest, PermissionOnEmptyListIsFalse) {
    Logger registry;
    // INT_MIN is the lowest level there is, so a rule of this name would allow it whatever its
    // level. The refusal shows that a name without a rule is denied.
    EXPECT_FALSE(registry.permission("", static_cast<pipeline_loglevel>(INT_MIN)));
}

TEST(LookupTest, LogSetLevelChangesOneTagAndStoresAnyLevel) {
    Logger& registry = *Logger::instance();
    const std::string name = freshName("LkSet");
    LogPriority first(name);
    LogPriority second(name);
    // Each value differs from the one before and from the starting PLOG_DEBUG, so a tag left over
    // from an earlier pass cannot be counted as changed.
    for (int level : {INT_MIN, -48, 207, INT_MAX}) {
        logSetLevel(name, static_cast<pipeline_loglevel>(level));
        const int changed = (levelOf(&first) == level) + (levelOf(&second) == level);
        EXPECT_EQ(changed, 1) << level;
    }
    // One rule per constructed tag, both still at PLOG_DEBUG: the four calls touched tag levels
    // and no rules.
    EXPECT_EQ(ruleLevels(registry, name), (std::vector<int>{PLOG_DEBUG, PLOG_DEBUG}));
    EXPECT_EQ(registry.mPriorityMap.count(name), 0u);
}

// Also as the process's first call, where it creates the registry (as ctest runs it).
TEST(LookupTest, FreeLogSetLevelOnUnknownNameChangesNothing) {
    const std::string name = freshName("LkNobody");
    // Has to stay ahead of Logger::instance(), or the case where this call itself creates the
    // registry would no longer be covered.
    logSetLevel(name, PLOG_ERROR);
    Logger& registry = *Logger::instance();
    // Taken after the first call, so that entries made while the registry is created do not count
    // as a change. The checks by name at the end cover both calls.
    const StoreSizes before = sizesOf(registry);
    logSetLevel(name, PLOG_WARN);
    EXPECT_EQ(sizesOf(registry), before);
    EXPECT_EQ(registry.mPriorityMap.count(name), 0u);
    EXPECT_TRUE(ruleLevels(registry, name).empty());
}

}  // namespace
