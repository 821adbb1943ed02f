// The fatal path of every road a message takes (_log(), the plain macro, a limited macro and
// PLOG_CHECK): what a fatal message writes, whether it ends the process and with which abort
// message, against the override digit, a tag level below fatal and a null name.
#include <csignal>
#include <string>
#include <vector>

#include "testSupport.h"

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::KilledBySignal;
using ::testing::Not;

namespace {

// Counts the evaluations of a message's argument.
const char* counted(const char* text, int& evaluated) {
    ++evaluated;
    return text;
}

// One road of a fatal message. Each road's sites run once per process: a death test's child
// makes its one pass there.
struct FatalRoad {
    const char* label;
    // Sends one fatal message with the text `text` on `name` (null allowed).
    void (*send)(const char* name, const char* text, int& evaluated);
    // What the record of a written message starts with: its priority letter, tag, and before the
    // caller's text, what the road adds to it (also the abort message's start).
    char priority;
    const char* textPrefix;
    // Writes and ends the process whatever the tag's level (PLOG_CHECK).
    bool whateverTheLevel;
    // Evaluates the message's argument although the tag's level suppresses it (_log()'s caller).
    bool evaluatesSuppressed;
};

void PrintTo(const FatalRoad& road, std::ostream* out) {
    *out << road.label;
}

void viaLog(const char* name, const char* text, int& evaluated) {
    _log(name, PLOG_FATAL).__print_log_("%s", counted(text, evaluated));
}
void viaMacro(const char* name, const char* text, int& evaluated) {
    PLOGF(name, "%s", counted(text, evaluated));
}
void viaLimitedMacro(const char* name, const char* text, int& evaluated) {
    PLOGF_EVERY_N(name, 10, "%s", counted(text, evaluated));
}
void viaCheck(const char* name, const char* text, int& evaluated) {
    PLOG_CHECK(evaluated < 0, name, "%s", counted(text, evaluated));
}

class FatalDeathTest : public ::testing::TestWithParam<FatalRoad> {
  protected:
    // A tag name of the road's and the test's own.
    std::string nameFor(const char* test) const {
        return std::string("Fat") + GetParam().label + test;
    }
    // The stderr of a written message "fatal 7" on `tag`: its record, then the abort message.
    std::string writtenPattern(const std::string& tag) const {
        const FatalRoad& road = GetParam();
        return std::string(" ") + road.priority + " " + tag + " *: " + road.textPrefix +
               "fatal 7\n(.|\n)*abort message: \\[" + road.textPrefix + "fatal 7\\]";
    }
};

TEST_P(FatalDeathTest, PermittedFatalWritesItsRecordThenAborts) {
    const std::string name = nameFor("Permitted");
    EXPECT_EXIT(
            {
                printAbortMessageOnAbort();
                int evaluated = 0;
                GetParam().send(name.c_str(), "fatal 7", evaluated);
            },
            KilledBySignal(SIGABRT), writtenPattern(name));
}

TEST_P(FatalDeathTest, OverrideTheMessageAppliesCannotStopIt) {
    const std::string name = nameFor("Override");
    EXPECT_EXIT(
            {
                printAbortMessageOnAbort();
                g_log_level[1] = '1';
                int evaluated = 0;
                GetParam().send(name.c_str(), "fatal 7", evaluated);
            },
            KilledBySignal(SIGABRT), writtenPattern(name));
}

// A tag level below PLOG_FATAL suppresses a fatal message: it neither writes nor ends, and only
// _log()'s caller evaluated its argument. A failed check writes and ends all the same.
TEST_P(FatalDeathTest, TagLevelBelowFatal) {
    const FatalRoad& road = GetParam();
    const std::string name = nameFor("Muted");
    auto send = [&road, &name] {
        printAbortMessageOnAbort();
        setProperty(levelKey(name), "-1");
        int evaluated = 0;
        road.send(name.c_str(), "fatal 7", evaluated);
        _exit(evaluated);
    };
    if (road.whateverTheLevel) {
        EXPECT_EXIT(send(), KilledBySignal(SIGABRT), writtenPattern(name));
    } else {
        EXPECT_EXIT(send(), ::testing::ExitedWithCode(road.evaluatesSuppressed ? 1 : 0),
                    Not(HasSubstr("fatal 7")));
    }
}

// A fatal message on a null name ends the process even when the "default" tag's level keeps its
// text out; a failed check writes under "default", without ": " before an empty text.
TEST_P(FatalDeathTest, NullNameEndsEvenWhenTheDefaultTagSuppresses) {
    const FatalRoad& road = GetParam();
    const ::testing::Matcher<const std::string&> output =
            road.whateverTheLevel
                    ? ::testing::Matcher<const std::string&>(ContainsRegex(
                              " F default *: Check failed: evaluated < 0\n"
                              "(.|\n)*abort message: \\[Check failed: evaluated < 0\\]"))
                    : Not(ContainsRegex(" default *:"));
    EXPECT_EXIT(
            {
                printAbortMessageOnAbort();
                LogPriority::defaultPriority()->setLevel(static_cast<pipeline_loglevel>(-1));
                int evaluated = 0;
                road.send(nullptr, "", evaluated);
            },
            KilledBySignal(SIGABRT), output);
}

INSTANTIATE_TEST_SUITE_P(, FatalDeathTest,
                         ::testing::ValuesIn(std::vector<FatalRoad>{
                                 {"Log", viaLog, 'D', "", false, true},
                                 {"Macro", viaMacro, 'D', "", false, false},
                                 {"LimitedMacro", viaLimitedMacro, 'D', "", false, false},
                                 {"Check", viaCheck, 'F', "Check failed: evaluated < 0: ", true,
                                  false},
                         }),
                         RowName());

}  // namespace
