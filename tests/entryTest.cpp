// The entry point: the three result forms, the null name and the global override digit. The
// fatal path is in fatalTest.cpp.
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "testSupport.h"

namespace {

// A silent message does not keep what the caller asked for: it carries the default tag and
// PLOG_INFO whatever the name and level were, and printing through it returns 0.
void expectSilent(LogMessage& message) {
    EXPECT_EQ(message.mPriority, LogPriority::defaultPriority());
    EXPECT_EQ(message.mLevel, PLOG_INFO);
    EXPECT_TRUE(message.mSilent);
    EXPECT_EQ(message.__print_log_("suppressed"), 0);
}

// `level` is the level the message was sent with, not the tag's own, which the override may have
// changed by now.
void expectOnTag(const LogMessage& message, const char* name, pipeline_loglevel level) {
    EXPECT_EQ(message.mPriority, Logger::instance()->findPriority(name));
    EXPECT_EQ(message.mLevel, level);
    EXPECT_FALSE(message.mSilent);
}

// The map's size is compared before and after, so names that earlier tests left in it don't
// matter; a lookup that added an entry for null would show as one more.
TEST(LogEntryTest, NullNameGivesDefaultTagWithoutLookup) {
    const size_t mapped = Logger::instance()->mPriorityMap.size();
    LogMessage message = _log(nullptr, PLOG_ERROR);
    EXPECT_EQ(message.mPriority, LogPriority::defaultPriority());
    EXPECT_EQ(message.mLevel, PLOG_ERROR);
    EXPECT_FALSE(message.mSilent);
    EXPECT_EQ(Logger::instance()->mPriorityMap.size(), mapped);
}

// `locked` makes sure the holder owns the mutex before the call starts, and `release` keeps it
// held until the result is known.
TEST(LogEntryTest, NullNameTakesNoLock) {
    std::promise<void> locked;
    std::promise<void> release;
    std::thread holder([&] {
        std::lock_guard<std::mutex> lock(Logger::sMutex);
        locked.set_value();
        release.get_future().wait();
    });
    locked.get_future().wait();
    auto call = std::async(std::launch::async, [] { return _log(nullptr, PLOG_WARN).mLevel; });
    // The wait is bounded so that a call stuck on the mutex fails the test instead of hanging it.
    // The mutex must then be released before join() and call.get(), which would otherwise wait
    // forever.
    const bool returned = call.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    release.set_value();
    holder.join();
    EXPECT_TRUE(returned) << "_log(nullptr, ...) waited for Logger::sMutex";
    EXPECT_EQ(call.get(), PLOG_WARN);
}

// `ownLevel` is the text of the tag's level property; `messageLevel` is an int so that a row can
// hold a number such as 207.
struct FormCase {
    const char* label;
    const char* ownLevel;
    int messageLevel;
    bool permitted;
};

class LogEntryFormTest : public ::testing::TestWithParam<FormCase> {};

TEST_P(LogEntryFormTest, DecidesOnTagLevel) {
    const FormCase& c = GetParam();
    const std::string name = std::string("Ent") + c.label;
    // Set before the first _log() on this name, so that the tag already has this level when the
    // message is decided.
    setProperty(levelKey(name), c.ownLevel);
    RecordCapture capture;
    const auto level = static_cast<pipeline_loglevel>(c.messageLevel);
    LogMessage message = _log(name.c_str(), level);
    LogPriority* tag = Logger::instance()->findPriority(name);
    // Read after _log(), so the comparison at the end covers what follows it: the lookup by name
    // and, in suppressed rows, the print.
    const int before = levelOf(tag);
    if (c.permitted) {
        expectOnTag(message, name.c_str(), level);
        message.mSilent = c.messageLevel == PLOG_FATAL;  // keeps a fatal row from ending the test
    } else {
        expectSilent(message);
    }
    EXPECT_EQ(levelOf(tag), before);
}

// A message passes when its level is not above the tag's: 4 passes 4, but fatal, which is 0, fails
// against -1 and passes against 0.
INSTANTIATE_TEST_SUITE_P(, LogEntryFormTest,
                         ::testing::ValuesIn(std::vector<FormCase>{
                                 {"EqualLevelsPass", "4", PLOG_DEBUG, true},
                                 {"LowerMessagePasses", "4", PLOG_ERROR, true},
                                 {"DetailedMessageSuppressed", "4", PLOG_VERBOSE, false},
                                 {"NegativeTagSuppressesFatal", "-1", PLOG_FATAL, false},
                                 {"ZeroTagPassesFatal", "0", PLOG_FATAL, true},
                                 {"LargeTagPassesLargeMessage", "207", 207, true},
                         }),
                         RowName());

// Unlike null, an empty string is a name like any other and gets its own entry in the map.
TEST(LogEntryTest, EmptyNameIsLookedUpAndCreated) {
    LogMessage message = _log("", PLOG_DEBUG);
    expectOnTag(message, "", PLOG_DEBUG);
    EXPECT_EQ(Logger::instance()->mPriorityMap.count(""), 1u);
}

TEST(LogEntryTest, PermittedMessageIsWrittenUnderTagName) {
    RecordCapture capture;
    EXPECT_EQ(_log("EntWrite", PLOG_WARN).__print_log_("frame %d of %s", 3, "isp"), 1);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].priority, ANDROID_LOG_WARN);
    EXPECT_EQ(records[0].tag, "EntWrite");
    EXPECT_EQ(records[0].text, "frame 3 of isp");
}

// Bytes at index 1 that change nothing: '4', and everything that is not a decimal digit.
struct NoOverrideCase {
    const char* label;
    char byte;
};

class LogEntryNoOverrideTest : public ::testing::TestWithParam<NoOverrideCase> {};

// The rows share one tag name, so within one process a byte that wrongly changed the level would
// also disturb the rows after it. The silent verbose message shows that the level was not raised
// either.
TEST_P(LogEntryNoOverrideTest, LevelsStayAndTextIsWritten) {
    const NoOverrideCase& c = GetParam();
    OverrideDigit digit(c.byte);
    RecordCapture capture;
    EXPECT_EQ(_log("EntNoOverride", PLOG_DEBUG).__print_log_("kept"), 1);
    LogPriority* tag = Logger::instance()->findPriority("EntNoOverride");
    EXPECT_EQ(levelOf(tag), PLOG_DEBUG);
    EXPECT_EQ(ruleLevels(*Logger::instance(), "EntNoOverride"), std::vector<int>{PLOG_DEBUG});
    EXPECT_EQ(capture.records().size(), 1u);
    EXPECT_TRUE(_log("EntNoOverride", PLOG_VERBOSE).mSilent);
}

// '/' and ':' are the direct neighbours of '0' and '9', so they catch a range check that is off by
// one. The two high bytes are negative where char is signed.
INSTANTIATE_TEST_SUITE_P(, LogEntryNoOverrideTest,
                         ::testing::ValuesIn(std::vector<NoOverrideCase>{
                                 {"Four", '4'},
                                 {"Nul", '\0'},
                                 {"Letter", 'a'},
                                 {"BelowZero", '/'},
                                 {"AboveNine", ':'},
                                 {"HighByte", static_cast<char>(0xC8)},
                                 {"HighestByte", static_cast<char>(0xFF)},
                         }),
                         RowName());

// The override is applied only by a message that passes the tag's present level. At level 1 the
// debug message (4) is dropped and changes nothing; the error message (1) passes and raises the
// tag to 6, after which trace passes too.
TEST(LogEntryTest, OverrideSixRaisesTagAtFirstPermittedMessage) {
    const std::string name = freshName("EntSix");
    setProperty(levelKey(name), "1");
    OverrideDigit digit('6');
    LogMessage suppressed = _log(name.c_str(), PLOG_DEBUG);
    expectSilent(suppressed);
    LogPriority* tag = Logger::instance()->findPriority(name);
    EXPECT_EQ(levelOf(tag), PLOG_ERROR);  // suppressed messages leave the level alone
    LogMessage first = _log(name.c_str(), PLOG_ERROR);
    expectOnTag(first, name.c_str(), PLOG_ERROR);
    EXPECT_EQ(levelOf(tag), PLOG_TRACE);
    EXPECT_FALSE(_log(name.c_str(), PLOG_TRACE).mSilent);
}

// The level is compared twice: _log() lets the info message through at the default debug level,
// then the override lowers the tag to 1, and __print_log_() compares again and returns 0 without a
// record. A later warning is already silent when _log() returns it.
TEST(LogEntryTest, OverrideOneSuppressesTheVeryMessageThatAppliedIt) {
    const std::string name = freshName("EntOne");
    OverrideDigit digit('1');
    RecordCapture capture;
    LogMessage message = _log(name.c_str(), PLOG_INFO);
    expectOnTag(message, name.c_str(), PLOG_INFO);
    EXPECT_EQ(levelOf(Logger::instance()->findPriority(name)), PLOG_ERROR);
    EXPECT_EQ(message.__print_log_("dropped"), 0);
    EXPECT_TRUE(capture.records().empty());
    LogMessage later = _log(name.c_str(), PLOG_WARN);
    expectSilent(later);
}

// The first error message is decided at the default level and so is not silent, though it lowers
// the tag to 0 itself; the second one meets that 0 and is.
TEST(LogEntryTest, OverrideZeroKeepsFatalPermittedButDecidedBeforeOverride) {
    const std::string name = freshName("EntZero");
    OverrideDigit digit('0');
    LogMessage message = _log(name.c_str(), PLOG_ERROR);
    expectOnTag(message, name.c_str(), PLOG_ERROR);
    EXPECT_EQ(levelOf(Logger::instance()->findPriority(name)), PLOG_FATAL);
    EXPECT_TRUE(_log(name.c_str(), PLOG_ERROR).mSilent);
}

// changePerm() by name reaches the tag findPriority() keeps, never a caller's tag of that name,
// whether the caller's was made before or after it.
TEST(LogEntryTest, OverrideSetsTagMadeByNameNotCallerOwnedTagOfSameName) {
    const std::string name = freshName("EntOwned");
    LogPriority ownedBefore(name);
    OverrideDigit digit('6');
    LogMessage message = _log(name.c_str(), PLOG_ERROR);
    LogPriority* made = Logger::instance()->findPriority(name);
    ASSERT_NE(made, &ownedBefore);
    EXPECT_EQ(message.mPriority, made);
    EXPECT_EQ(levelOf(made), PLOG_TRACE);
    EXPECT_EQ(levelOf(&ownedBefore), PLOG_DEBUG);

    LogPriority ownedAfter(name);
    // Puts the level back so that the next message has something to change; without this, the tag
    // would still be at trace and the check below would pass even if no override were applied.
    made->setLevel(PLOG_DEBUG);
    _log(name.c_str(), PLOG_ERROR);
    EXPECT_EQ(levelOf(made), PLOG_TRACE);
    EXPECT_EQ(levelOf(&ownedBefore), PLOG_DEBUG);
    EXPECT_EQ(levelOf(&ownedAfter), PLOG_DEBUG);
}

// Each thread goes through all 40 names but starts at its own index: thread 3 takes 3 to 39, then
// 0 to 2. Threads thus meet on names that others are creating or have just created.
TEST(LogEntryTest, ManyThreadsUsingNewNamesGetOneTagPerName) {
    constexpr size_t kThreads = 8;
    constexpr size_t kNames = 40;
    const std::string prefix = freshName("EntShared") + "_";
    const size_t mapped = Logger::instance()->mPriorityMap.size();
    // Sized in full before the threads start: each thread writes only its own row and nothing
    // reallocates, so no lock is needed, and the rows are read only after join().
    std::vector<std::vector<LogPriority*>> seen(kThreads, std::vector<LogPriority*>(kNames));
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &seen, &prefix] {
            for (size_t n = 0; n < kNames; ++n) {
                const std::string name = prefix + std::to_string((n + t) % kNames);
                _log(name.c_str(), PLOG_ERROR);
                seen[t][(n + t) % kNames] = Logger::instance()->findPriority(name);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    Logger& registry = *Logger::instance();
    // Exactly 40 new entries, however many of the 320 calls raced, and below, the same pointer in
    // every thread and a single rule for each name.
    EXPECT_EQ(registry.mPriorityMap.size(), mapped + kNames);
    for (size_t n = 0; n < kNames; ++n) {
        for (size_t t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t][n], seen[0][n]);
        EXPECT_EQ(ruleLevels(registry, prefix + std::to_string(n)).size(), 1u);
    }
}

}  // namespace
