// The macros and _log() leave the same registry for the same calls: the same tags, rules, name
// map entries and the "default" tag made or not, compared by the dump of a fresh process per
// road. Each road runs in a child forked from this process, whose registry no test touches.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "testSupport.h"

namespace {

constexpr char kTagA[] = "RoadProbe";
constexpr char kTagB[] = "RoadProbeOther";

// One call site per name and level, shared by every scenario of a child.
template <const char* kName>
int viaMacro(pipeline_loglevel level, int& evaluated) {
    return logAtLevel([] { return kName; }, level, evaluated);
}

enum class Op { Log, SetLevel, Override };

struct Step {
    Op op;
    const char* name;  // kTagA, kTagB or null
    int value;         // the message level, the level to set, or the override digit
};

struct RoadCase {
    const char* label;
    std::vector<Step> steps;
};

// The text is "value 1" on both roads, so that the dump's byte counts compare.
int logOnce(bool macro, const char* name, pipeline_loglevel level) {
    int evaluated = 0;
    if (!macro) return _log(name, level).__print_log_("value %d", ++evaluated);
    if (name == kTagA) return viaMacro<kTagA>(level, evaluated);
    if (name == kTagB) return viaMacro<kTagB>(level, evaluated);
    return viaMacro<nullptr>(level, evaluated);
}

// The results of the calls, then the dump.
std::string runSteps(const RoadCase& c, bool macro) {
    std::string out;
    for (const Step& step : c.steps) {
        switch (step.op) {
            case Op::Log:
                out += std::to_string(
                        logOnce(macro, step.name, static_cast<pipeline_loglevel>(step.value)));
                out += ' ';
                break;
            case Op::SetLevel:
                logSetLevel(step.name, static_cast<pipeline_loglevel>(step.value));
                break;
            case Op::Override:
                g_log_level[1] = static_cast<char>(step.value);
                break;
        }
    }
    return out + "\n" + logDumpString();
}

// What a fresh process prints after the steps on one road.
std::string inFreshProcess(const RoadCase& c, bool macro) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        RecordCapture capture;
        const std::string text = runSteps(c, macro);
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = write(fds[1], text.data() + done, text.size() - done);
            if (n <= 0) _exit(2);
            done += static_cast<size_t>(n);
        }
        _exit(0);
    }
    close(fds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof(buffer))) > 0;) {
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text += "\nchild failed";
    return text;
}

class RoadStateTest : public ::testing::TestWithParam<RoadCase> {};

TEST_P(RoadStateTest, MacroLeavesTheRegistryLogLeaves) {
    // The children start from this process's registry, which must hold nothing yet.
    ASSERT_TRUE(Logger::instance()->mPriorities.empty());
    ASSERT_TRUE(Logger::instance()->mLevelList.empty());
    const std::string viaLog = inFreshProcess(GetParam(), false);
    const std::string viaMacros = inFreshProcess(GetParam(), true);
    EXPECT_EQ(viaMacros, viaLog);
    EXPECT_THAT(viaLog, ::testing::HasSubstr("pipelinelog-dump"));
}

constexpr int kOverrideOne = '1';
constexpr int kOverrideSix = '6';
constexpr int kNoOverride = '4';

INSTANTIATE_TEST_SUITE_P(, RoadStateTest,
                         ::testing::ValuesIn(std::vector<RoadCase>{
                                 {"PermittedMakesNoDefaultTag", {{Op::Log, kTagA, PLOG_ERROR}}},
                                 {"SuppressedMakesTheDefaultTag", {{Op::Log, kTagA, PLOG_VERBOSE}}},
                                 {"PermittedThenSuppressedAfterALevelChange",
                                  {{Op::Log, kTagA, PLOG_ERROR},
                                   {Op::Log, kTagA, PLOG_ERROR},
                                   {Op::SetLevel, kTagA, PLOG_FATAL},
                                   {Op::Log, kTagA, PLOG_ERROR},
                                   {Op::Log, kTagA, PLOG_ERROR}}},
                                 {"NullNameMakesTheDefaultTag", {{Op::Log, nullptr, PLOG_INFO}}},
                                 {"NullNameSuppressedByTheDefaultLevel",
                                  {{Op::Log, nullptr, PLOG_INFO},
                                   {Op::SetLevel, "default", PLOG_ERROR},
                                   {Op::Log, nullptr, PLOG_WARN}}},
                                 {"OverrideAppliedThenSuppressing",
                                  {{Op::Override, nullptr, kOverrideOne},
                                   {Op::Log, kTagA, PLOG_INFO},
                                   {Op::Log, kTagA, PLOG_INFO},
                                   {Op::Override, nullptr, kNoOverride},
                                   {Op::Log, kTagA, PLOG_ERROR}}},
                                 {"SuppressedFatalOnNegativeLevel",
                                  {{Op::Log, kTagA, PLOG_DEBUG},
                                   {Op::SetLevel, kTagA, -1},
                                   {Op::Log, kTagA, PLOG_FATAL}}},
                                 {"TwoNamesAndTheOverride",
                                  {{Op::Log, kTagB, PLOG_DEBUG},
                                   {Op::Override, nullptr, kOverrideSix},
                                   {Op::Log, kTagA, PLOG_TRACE},
                                   {Op::Log, kTagB, PLOG_TRACE},
                                   {Op::Log, kTagA, PLOG_ERROR},
                                   {Op::Log, kTagA, PLOG_TRACE}}},
                         }),
                         RowName());

}  // namespace
