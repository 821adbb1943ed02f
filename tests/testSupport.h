// Small helpers shared by the tests: record capture, properties and registry queries.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "pipelineLog.h"
#include "pipelineLogHost.h"
#include "pipelineLogPlatform.h"

// Set in a ThreadSanitizer build, whose runtime some tests must step around.
#if defined(__SANITIZE_THREAD__)
#define PLOG_TEST_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PLOG_TEST_UNDER_TSAN 1
#endif
#endif

// Keeps the records written while it lives, and makes every write return `result`.
class RecordCapture {
  public:
    explicit RecordCapture(int result = 1) { plog_host::startCapture(result); }
    ~RecordCapture() { plog_host::stopCapture(); }
    RecordCapture(const RecordCapture&) = delete;
    RecordCapture& operator=(const RecordCapture&) = delete;
    std::vector<plog_host::Record> records() const { return plog_host::capturedRecords(); }
};

// Names each row of a table test (INSTANTIATE_TEST_SUITE_P's last argument) by its `label`.
struct RowName {
    template <typename Row>
    std::string operator()(const ::testing::TestParamInfo<Row>& row) const {
        return row.param.label;
    }
};

// Makes SIGABRT write the platform's abort message to stderr as "abort message: [<text>]", for a
// death test to match. The handler allocates nothing, as a signal handler must.
inline void printAbortMessageOnAbort() {
    std::signal(SIGABRT, [](int) {
        char text[2048];
        plog_host::lastAbortMessage(text, sizeof(text));
        const char kOpen[] = "abort message: [";
        (void)!write(STDERR_FILENO, kOpen, sizeof(kOpen) - 1);
        (void)!write(STDERR_FILENO, text, std::strlen(text));
        (void)!write(STDERR_FILENO, "]\n", 2);
    });
}

// One call site per level for each type of `tagOf`: writes "value <n>" on the tag that `tagOf()`
// gives (a name or a held tag, called where the macro evaluates its tag), with n = ++evaluated
// (evaluated only for a message the level lets through). A lambda of its own gives a name sites
// of its own; one lambda type for held tags shares one set of sites among them.
template <typename TagOf>
int logAtLevel(TagOf tagOf, pipeline_loglevel level, int& evaluated) {
    auto arg = [&evaluated] { return ++evaluated; };
    switch (level) {
        case PLOG_FATAL:
            return PLOGF(tagOf(), "value %d", arg());
        case PLOG_ERROR:
            return PLOGE(tagOf(), "value %d", arg());
        case PLOG_WARN:
            return PLOGW(tagOf(), "value %d", arg());
        case PLOG_INFO:
            return PLOGI(tagOf(), "value %d", arg());
        case PLOG_DEBUG:
            return PLOGD(tagOf(), "value %d", arg());
        case PLOG_VERBOSE:
            return PLOGV(tagOf(), "value %d", arg());
        case PLOG_TRACE:
            return PLOGT(tagOf(), "value %d", arg());
    }
    return -1;
}

// How many rounds a bounded stress test runs: fewer under ThreadSanitizer, which makes every
// access many times slower.
constexpr int stressCount([[maybe_unused]] int full, [[maybe_unused]] int underThreadSanitizer) {
#if defined(__SANITIZE_THREAD__)
    return underThreadSanitizer;
#else
    return full;
#endif
}

// The rounds [begin, end) of a long test's `rounds` that this process runs. ctest spreads such a
// test over processes that run at once: PLOG_TEST_SHARE="k/n" selects the k-th of n blocks of
// rounds, so that the n processes run every round once between them. Unset, all rounds.
struct RoundShare {
    int begin = 0;
    int end = 0;
    bool empty() const { return begin == end; }
};
inline RoundShare shareOfRounds(int rounds) {
    const char* share = std::getenv("PLOG_TEST_SHARE");
    if (share == nullptr || *share == '\0') return {0, rounds};
    int k = -1, n = 0;
    char end = '\0';
    if (std::sscanf(share, "%d/%d%c", &k, &n, &end) != 2 || n < 1 || k < 0 || k >= n) {
        ADD_FAILURE() << "PLOG_TEST_SHARE=\"" << share << "\" is not k/n with 0 <= k < n";
        return {0, rounds};
    }
    const auto bound = [&](int i) { return static_cast<int>(int64_t{rounds} * i / n); };
    return {bound(k), bound(k + 1)};
}

// Whether a line of /proc/self/maps names `path`: an image that dlclose() really unloaded is gone.
inline bool imageMapped(const char* path) {
    FILE* maps = std::fopen("/proc/self/maps", "r");
    if (maps == nullptr) return false;
    bool found = false;
    char line[4096];
    while (!found && std::fgets(line, sizeof(line), maps) != nullptr) {
        found = std::strstr(line, path) != nullptr;
    }
    std::fclose(maps);
    return found;
}

// Waits for the forked `child` until `until`, then kills it. Returns its exit status (128 plus
// the signal's number when a signal ended it), or -1 when it had to be killed.
// A child that outlived its deadline: its threads' stacks on stderr where gdb is installed, so
// that a hang shows where it waits.
inline void printStacks(pid_t child) {
    const std::string command = "gdb -batch -p " + std::to_string(child) +
                                " -ex 'thread apply all bt 30' </dev/null 1>&2 2>/dev/null";
    std::fprintf(stderr, "child %d outlived its deadline; its stacks:\n", static_cast<int>(child));
    (void)std::system(command.c_str());
}

inline int reapChild(pid_t child, std::chrono::steady_clock::time_point until) {
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            printStacks(child);
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        usleep(1000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline std::string levelKey(const std::string& name) {
    return "persist.vendor.cam.plog." + name;
}

inline void setProperty(const std::string& key, const std::string& value) {
    ASSERT_EQ(property_set(key.c_str(), value.c_str()), 0) << key;
}

inline pipeline_loglevel levelOf(const LogPriority* tag) {
    return __atomic_load_n(&tag->mLevel, __ATOMIC_RELAXED);
}

// The levels of the rules named exactly `name`, oldest first.
inline std::vector<int> ruleLevels(const Logger& registry, const std::string& name) {
    std::vector<int> levels;
    for (const LevelEntry& rule : registry.mLevelList) {
        if (rule.name == name) levels.push_back(rule.level);
    }
    return levels;
}

inline bool isRegistered(const Logger& registry, LogPriority* tag) {
    return registry.mPriorities.count(tag) == 1;
}

// Sets the global override digit for the test's lifetime.
class OverrideDigit {
  public:
    explicit OverrideDigit(char digit) : mSaved(g_log_level[1]) { g_log_level[1] = digit; }
    ~OverrideDigit() { g_log_level[1] = mSaved; }
    OverrideDigit(const OverrideDigit&) = delete;
    OverrideDigit& operator=(const OverrideDigit&) = delete;

  private:
    char mSaved;
};

// What a user sees of a few calls on one road, for comparing two roads call by call.
struct RoadOutcome {
    std::vector<int> results;
    std::vector<int> levelsAfter;      // the tag's level after each call
    std::vector<std::string> records;  // "priority|tag|text", the road's own tag written "<tag>"
    int allowedByLevel = 0;            // calls whose tag level allowed the message beforehand
    int evaluated = 0;                 // message arguments evaluated
};

// Two calls in a row on `tag`, first set to `tagLevel`, with the override digit `digit`: `call`
// makes one, counting the arguments it evaluates in its int&, and returns its result.
template <typename Call>
RoadOutcome twoCalls(LogPriority& tag, int tagLevel, pipeline_loglevel level, char digit,
                     Call call) {
    tag.setLevel(static_cast<pipeline_loglevel>(tagLevel));
    OverrideDigit override(digit);
    RecordCapture capture(7);
    RoadOutcome out;
    for (int round = 0; round < 2; ++round) {
        if (levelOf(&tag) >= level) ++out.allowedByLevel;
        out.results.push_back(call(out.evaluated));
        out.levelsAfter.push_back(levelOf(&tag));
    }
    for (const plog_host::Record& record : capture.records()) {
        out.records.push_back(std::to_string(record.priority) + "|" +
                              (record.tag == tag.mName ? "<tag>" : record.tag) + "|" + record.text);
    }
    return out;
}

// The same results, records and levels; a macro evaluates the arguments only of the messages
// the level allows, where _log()'s caller evaluates them all.
inline void expectSameAsLog(const RoadOutcome& macro, const RoadOutcome& log) {
    EXPECT_EQ(macro.results, log.results);
    EXPECT_EQ(macro.records, log.records);
    EXPECT_EQ(macro.levelsAfter, log.levelsAfter);
    EXPECT_EQ(macro.allowedByLevel, log.allowedByLevel);
    EXPECT_EQ(macro.evaluated, log.allowedByLevel);
}

// A tag name that no other test, nor an earlier repetition of this one (--gtest_repeat), has used
// in this process: tags made by name live until exit.
inline std::string freshName(const std::string& base) {
    static std::atomic<int> sCount{0};
    return base + "_" + std::to_string(++sCount);
}

// The built-in "default" tag when it exists, found without creating it: the registered tag of
// that name which is not the one findPriority() keeps in the name map (between tests no caller
// owns one). Only while no other thread changes the registry.
inline LogPriority* builtInDefaultIfMade() {
    const Logger& registry = *Logger::instance();
    const auto mapped = registry.mPriorityMap.find("default");
    for (LogPriority* tag : registry.mPriorities) {
        if (tag->mName != "default") continue;
        if (mapped != registry.mPriorityMap.end() && mapped->second == tag) continue;
        return tag;
    }
    return nullptr;
}

// Puts back, after every test, the process-wide state that tests change: every property, the
// override digit, capture, and the levels of the tags made by name and of the "default" tag.
// Installed once per test binary (see kProcessStateRestorer), so that a binary passes run
// directly, whole, shuffled or repeated, and not only one test per process. Tags made during a
// test keep their levels: their names are the test's own.
class ProcessStateRestorer : public ::testing::EmptyTestEventListener {
  public:
    void OnTestStart(const ::testing::TestInfo& /*test*/) override {
        mProperties = plog_host::propertySnapshot();
        mDigit = g_log_level[1];
        mLevels.clear();
        const Logger& registry = *Logger::instance();
        for (const auto& [name, tag] : registry.mPriorityMap)
            mLevels.emplace_back(tag, levelOf(tag));
        if (LogPriority* builtIn = builtInDefaultIfMade())
            mLevels.emplace_back(builtIn, levelOf(builtIn));
    }

    void OnTestEnd(const ::testing::TestInfo& /*test*/) override {
        plog_host::stopCapture();
        g_log_level[1] = mDigit;
        plog_host::restoreProperties(mProperties);
        for (const auto& [tag, level] : mLevels) tag->setLevel(level);
    }

  private:
    std::map<std::string, std::string> mProperties;
    char mDigit = '4';
    std::vector<std::pair<LogPriority*, pipeline_loglevel>> mLevels;
};

inline const bool kProcessStateRestorer = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ProcessStateRestorer);
    return true;
}();
