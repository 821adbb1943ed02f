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

// The limited and conditional forms whose limit never skips: they leave what _log() leaves too,
// on the road of a site that decides its level before its limit or condition is asked.
volatile bool gAlways = true;
template <const char* kName>
int viaIf(pipeline_loglevel level, int& evaluated) {
    auto arg = [&evaluated] { return ++evaluated; };
    if (level == PLOG_ERROR) return PLOGE_IF(gAlways, kName, "value %d", arg());
    return PLOGV_IF(gAlways, kName, "value %d", arg());
}
template <const char* kName>
int viaFirstN(pipeline_loglevel level, int& evaluated) {
    auto arg = [&evaluated] { return ++evaluated; };
    if (level == PLOG_ERROR) return PLOGE_FIRST_N(kName, 1000, "value %d", arg());
    return PLOGV_FIRST_N(kName, 1000, "value %d", arg());
}

// Log: the plain macros; LogIf, LogFirstN: those forms, at PLOG_ERROR or PLOG_VERBOSE only.
enum class Op { Log, LogIf, LogFirstN, SetLevel, Override };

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
int logOnce(bool macro, Op form, const char* name, pipeline_loglevel level) {
    int evaluated = 0;
    if (!macro) return _log(name, level).__print_log_("value %d", ++evaluated);
    if (form == Op::LogIf) return viaIf<kTagA>(level, evaluated);
    if (form == Op::LogFirstN) return viaFirstN<kTagA>(level, evaluated);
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
            case Op::LogIf:
            case Op::LogFirstN:
                out += std::to_string(logOnce(macro, step.op, step.name,
                                              static_cast<pipeline_loglevel>(step.value)));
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
    // The dump less its count of call sites, which only the macros' run has.
    std::string dump = logDumpString();
    const size_t sites = dump.find("\nsites catalogued=");
    if (sites != std::string::npos) dump.erase(sites + 1, dump.find('\n', sites + 1) - sites);
    return out + "\n" + dump;
}

// What `run` returns in a fresh process, forked from this one.
template <typename Run>
std::string inFreshProcess(const Run& run) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        RecordCapture capture;
        const std::string text = run();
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
    const std::string viaLog = inFreshProcess([] { return runSteps(GetParam(), false); });
    const std::string viaMacros = inFreshProcess([] { return runSteps(GetParam(), true); });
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
                                 {"ConditionWrittenThenSuppressed",
                                  {{Op::LogIf, kTagA, PLOG_ERROR},
                                   {Op::LogIf, kTagA, PLOG_ERROR},
                                   {Op::LogIf, kTagA, PLOG_VERBOSE},
                                   {Op::LogIf, kTagA, PLOG_ERROR}}},
                                 {"LimitWrittenThenSuppressedAfterALevelChange",
                                  {{Op::LogFirstN, kTagA, PLOG_ERROR},
                                   {Op::LogFirstN, kTagA, PLOG_ERROR},
                                   {Op::SetLevel, kTagA, PLOG_FATAL},
                                   {Op::LogFirstN, kTagA, PLOG_ERROR},
                                   {Op::SetLevel, kTagA, PLOG_TRACE},
                                   {Op::LogFirstN, kTagA, PLOG_VERBOSE}}},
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

// A process that has never suppressed a message has no "default" tag, so its lines decide
// each pass in the library: a written one evaluates its arguments once, a suppressed one none,
// and the first suppressed one makes the "default" tag, as _log()'s silent handle would.
TEST(FreshProcessTest, LineThatNeverSuppressedEvaluatesWrittenMessagesAlone) {
    ASSERT_TRUE(Logger::instance()->mPriorities.empty());
    const std::string seen = inFreshProcess([] {
        std::string out;
        int evaluated = 0;
        const auto passes = [&](pipeline_loglevel tagLevel, auto line) {
            Logger::instance()->findPriority(kTagA)->setLevel(tagLevel);
            evaluated = 0;
            int written = 0;
            for (int pass = 0; pass < 3; ++pass) written += line() > 0 ? 1 : 0;
            out += std::to_string(written) + "/" + std::to_string(evaluated) + " ";
        };
        const auto arg = [&evaluated] { return ++evaluated; };
        for (const pipeline_loglevel level : {PLOG_DEBUG, PLOG_ERROR, PLOG_DEBUG}) {
            passes(level, [&] { return PLOGI(kTagA, "value %d", arg()); });
            passes(level, [&] { return PLOGI_IF(gAlways, kTagA, "value %d", arg()); });
            passes(level, [&] { return PLOGI_EVERY_N(kTagA, 1, "value %d", arg()); });
            bool made = false;
            for (const LogPriority* tag : Logger::instance()->mPriorities) {
                made = made || tag->mName == "default";
            }
            out += made ? "made " : "none ";
        }
        return out;
    });
    // Written, suppressed (which makes the "default" tag), written again from the inline check.
    EXPECT_EQ(seen, "3/3 3/3 3/3 none 0/0 0/0 0/0 made 3/3 3/3 3/3 made ");
}

}  // namespace
