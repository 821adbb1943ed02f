// Levels given as plain integers: every call that takes a level takes one, picks the same
// function as before for the level type, and saturates values beyond the int32_t range; and the
// tag's level read through LogPriority::level().
#include <climits>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "testSupport.h"

namespace {

// Whether logSetLevel(std::string, Level) is a valid call, by overload resolution alone.
template <typename Level, typename = void>
struct TakesLevel : std::false_type {};
template <typename Level>
struct TakesLevel<Level, decltype(logSetLevel(std::string(), std::declval<Level>()))>
    : std::true_type {};

static_assert(TakesLevel<pipeline_loglevel>::value);
static_assert(TakesLevel<int>::value);
static_assert(TakesLevel<int32_t>::value);
static_assert(TakesLevel<long>::value);
static_assert(TakesLevel<unsigned>::value);
static_assert(TakesLevel<short>::value);
static_assert(!TakesLevel<bool>::value, "a bool is no level");
static_assert(!TakesLevel<double>::value, "nor a floating value");
static_assert(!TakesLevel<const char*>::value);
// The level type never reaches the integer forms: it takes the functions' own signatures.
template <typename Level, typename = void>
struct IsIntegerForm : std::false_type {};
template <typename Level>
struct IsIntegerForm<Level, plog_detail::IfIntegerLevel<Level>> : std::true_type {};
static_assert(!IsIntegerForm<pipeline_loglevel>::value);
static_assert(IsIntegerForm<long>::value);
// The specified signatures are still there, with their exact types.
static_assert(
        std::is_same<decltype(static_cast<void (*)(std::string, pipeline_loglevel)>(&logSetLevel)),
                     void (*)(std::string, pipeline_loglevel)>::value);
static_assert(
        std::is_same<decltype(static_cast<LogMessage (*)(const char*, pipeline_loglevel)>(&_log)),
                     LogMessage (*)(const char*, pipeline_loglevel)>::value);

// Saturation at compile time, every width and signedness.
static_assert(plog_detail::asLevel(5) == PLOG_VERBOSE);
static_assert(plog_detail::asLevel(int8_t{-3}) == -3);
static_assert(plog_detail::asLevel(INT64_MAX) == INT32_MAX);
static_assert(plog_detail::asLevel(INT64_MIN) == INT32_MIN);
static_assert(plog_detail::asLevel(int64_t{INT32_MAX} + 1) == INT32_MAX);
static_assert(plog_detail::asLevel(int64_t{INT32_MIN} - 1) == INT32_MIN);
static_assert(plog_detail::asLevel(uint32_t{0x80000000u}) == INT32_MAX);
static_assert(plog_detail::asLevel(UINT64_MAX) == INT32_MAX);
static_assert(plog_detail::asLevel(PLOG_TRACE) == PLOG_TRACE);

struct IntegerCase {
    const char* label;
    long long given;
    int expected;
};

// The same values through every call that sets a level, each on a tag of its own.
class IntegerLevelSetterTest : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(IntegerLevelSetterTest, EverySetterStoresTheSaturatedValue) {
    const IntegerCase& c = GetParam();
    const std::string base = std::string("IntLevel") + c.label;
    const long asLong = static_cast<long>(c.given);

    LogPriority own(base + "Own");
    own.setLevel(asLong);
    EXPECT_EQ(own.level(), c.expected) << "setLevel";

    LogPriority* byName = Logger::instance()->findPriority(base + "ByName");
    logSetLevel(base + "ByName", asLong);
    EXPECT_EQ(byName->level(), c.expected) << "logSetLevel";
    Logger::instance()->changePerm(base + "ByName", PLOG_INFO);
    Logger::instance()->changePerm(base + "ByName", asLong);
    EXPECT_EQ(byName->level(), c.expected) << "changePerm";
    Logger::instance()->logSetLevel(base + "ByName", PLOG_INFO);
    Logger::instance()->logSetLevel(base + "ByName", asLong);
    EXPECT_EQ(byName->level(), c.expected) << "Logger::logSetLevel";

    LogPriority* patterned = Logger::instance()->findPriority(base + "Pattern");
    logSetLevels(base + "Pattern", asLong);
    EXPECT_EQ(patterned->level(), c.expected) << "logSetLevels";
    logClearLevels(base + "Pattern");

    Logger registry;  // a private registry: its rules reach no other test
    registry.pushLevelList(base, asLong);
    EXPECT_EQ(registry.mLevelList.back().level, c.expected) << "pushLevelList";
    EXPECT_TRUE(registry.permission(base, asLong)) << "permission";
    if (c.expected != INT32_MAX) {
        EXPECT_FALSE(registry.permission(base, int64_t{c.expected} + 1)) << "permission above";
    }
}

INSTANTIATE_TEST_SUITE_P(, IntegerLevelSetterTest,
                         ::testing::ValuesIn(std::vector<IntegerCase>{
                                 {"Verbose", 5, PLOG_VERBOSE},
                                 {"Negative", -2, -2},
                                 {"IntMax", INT32_MAX, INT32_MAX},
                                 {"IntMin", INT32_MIN, INT32_MIN},
                                 {"AboveInt", int64_t{INT32_MAX} + 7, INT32_MAX},
                                 {"BelowInt", int64_t{INT32_MIN} - 7, INT32_MIN},
                                 {"LongMax", INT64_MAX, INT32_MAX},
                                 {"LongMin", INT64_MIN, INT32_MIN},
                         }),
                         RowName());

// Each argument type of the first hour, on the calls that decide by a level.
TEST(IntegerLevelTest, DecisionsTakeEveryArgumentType) {
    LogPriority* tag = Logger::instance()->findPriority("IntLevelDecide");
    logSetLevel("IntLevelDecide", 5);  // a literal int
    EXPECT_EQ(tag->level(), PLOG_VERBOSE);
    const int32_t debug = 4;
    const long trace = 6;
    const unsigned verbose = 5u;

    EXPECT_FALSE(_log("IntLevelDecide", verbose).mSilent);
    EXPECT_TRUE(_log("IntLevelDecide", trace).mSilent);
    tag->setLevel(debug);
    EXPECT_TRUE(_log("IntLevelDecide", trace).mSilent);
    EXPECT_FALSE(_log("IntLevelDecide", debug).mSilent);
    EXPECT_TRUE(logIsLoggable("IntLevelDecide", debug));
    EXPECT_FALSE(logIsLoggable("IntLevelDecide", verbose));
    EXPECT_TRUE(logIsLoggable("IntLevelDecide", PLOG_DEBUG));  // the level type, as before

    EXPECT_TRUE(PLOG_ENABLED(tag, debug));
    EXPECT_FALSE(PLOG_ENABLED(tag, trace));
    EXPECT_TRUE(PLOG_ENABLED("IntLevelDecide", 4));
    EXPECT_FALSE(PLOG_ENABLED("IntLevelDecide", 5L));
    // A long beyond the int range saturates: INT32_MIN passes every tag but a null one.
    EXPECT_TRUE(PLOG_ENABLED(tag, INT64_MIN));
    EXPECT_FALSE(PLOG_ENABLED(tag, INT64_MAX));
    EXPECT_FALSE(PLOG_ENABLED(static_cast<LogPriority*>(nullptr), INT64_MIN));

    const LogMessage handle(tag, trace);
    EXPECT_EQ(handle.mLevel, PLOG_TRACE);
    EXPECT_EQ(handle.mPriority, tag);
    EXPECT_FALSE(handle.mSilent);
    EXPECT_EQ(LogMessage(tag, INT64_MAX).mLevel, INT32_MAX);

    logRecordLevels("IntLevelRecorded", trace);  // must compile; ended again at once
    logClearRecording("IntLevelRecorded");
}

// LogMessage(1) has always been the bool constructor, a silent handle; it must stay so.
TEST(IntegerLevelTest, OneArgumentIntStillMeansSilent) {
    const LogMessage handle(1);
    EXPECT_TRUE(handle.mSilent);
    EXPECT_EQ(handle.mLevel, PLOG_INFO);
}

// level() reads what every setter stored, the library's own included.
TEST(LogPriorityLevelTest, ReadsTheCurrentLevel) {
    LogPriority tag("IntLevelRead");
    EXPECT_EQ(tag.level(), PLOG_DEBUG);
    tag.setLevel(PLOG_WARN);
    EXPECT_EQ(tag.level(), PLOG_WARN);
    const LogPriority& constTag = tag;
    logSetLevel("IntLevelRead", PLOG_TRACE);
    EXPECT_EQ(constTag.level(), PLOG_TRACE);
    EXPECT_EQ(constTag.level(), levelOf(&tag));
}

}  // namespace
