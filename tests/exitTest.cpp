// Logging while the process exits: from an atexit handler and from a static object's destructor,
// both set up before the registry and the "default" tag exist, so that they run after everything
// the library makes on first use would have been destroyed.
#include <cstdlib>
#include <string>

#include "testSupport.h"

using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Set in a death test's child only; every other process of this binary exits quietly.
const char* gArmedFor = nullptr;
LogPriority* gLiveTag = nullptr;          // made by name in the child, lives until exit
LogPriority* gOwnedTagAddress = nullptr;  // a caller-owned static tag, destroyed during exit

// Every call a component may make at exit, each leaving a record that says it worked.
void logAtExit(const char* who) {
    _log("ExitByName", PLOG_INFO).__print_log_("%s: by name", who);
    _log(nullptr, PLOG_INFO).__print_log_("%s: null name", who);
    PLOGI("ExitMacro", "%s: macro", who);

    Logger* registry = Logger::instance();
    registry->changePerm("ExitLevels", PLOG_TRACE);
    _log("ExitLevels", PLOG_TRACE).__print_log_("%s: after changePerm", who);
    logSetLevel("ExitLevels", PLOG_ERROR);
    _log("ExitLevels", PLOG_WARN).__print_log_("%s: after logSetLevel", who);  // suppressed
    _log("ExitLevels", PLOG_ERROR).__print_log_("%s: error after logSetLevel", who);
    _log(nullptr, PLOG_INFO)
            .__print_log_("%s: permission %d", who,
                          registry->permission("ExitLevels", PLOG_DEBUG) ? 1 : 0);
    LogMessage(gLiveTag, PLOG_INFO).__print_log_("%s: live tag", who);
    LogMessage(PLOG_INFO).__print_log_("%s: default tag", who);
    _log(nullptr, PLOG_INFO)
            .__print_log_("%s: owned tag unregistered %d", who,
                          registry->mPriorities.count(gOwnedTagAddress) == 0 ? 1 : 0);
}

void atExitHandler() {
    if (gArmedFor != nullptr && std::string(gArmedFor) == "atexit") logAtExit("atexit");
}

// Registered while the program starts, before main() and so before any first use.
const bool kAtExitRegistered = std::atexit(atExitHandler) == 0;

struct Provider {
    ~Provider() {
        if (gArmedFor != nullptr && std::string(gArmedFor) == "destructor") {
            logAtExit("destructor");
        }
    }
};
Provider gProvider;  // constructed before the registry

// The child's part before exit: first uses of everything, made after the handler and the
// provider were set up, then exit(0) as a process ends normally.
[[noreturn]] void runAndExit(const char* armedFor) {
    gArmedFor = armedFor;
    static LogPriority sOwned("ExitOwned");  // destroyed before the handler and the provider run
    gOwnedTagAddress = &sOwned;
    _log("ExitByName", PLOG_INFO).__print_log_("up");
    _log(nullptr, PLOG_INFO).__print_log_("null up");
    PLOGI("ExitMacro", "macro up");
    gLiveTag = Logger::instance()->findPriority("ExitLive");
    Logger::instance()->findPriority("ExitLevels");
    std::exit(0);
}

// Every record the exit path writes, in order, and not the one logSetLevel() suppressed.
::testing::Matcher<const std::string&> allRecordsOf(const std::string& who) {
    return AllOf(ContainsRegex("ExitByName: up\n"
                               ".*ExitByName: " +
                               who +
                               ": by name\n"
                               ".*default *: " +
                               who +
                               ": null name\n"
                               ".*ExitMacro: " +
                               who +
                               ": macro\n"
                               ".*ExitLevels: " +
                               who +
                               ": after changePerm\n"
                               ".*ExitLevels: " +
                               who +
                               ": error after logSetLevel\n"
                               ".*default *: " +
                               who +
                               ": permission 1\n"
                               ".*ExitLive *: " +
                               who +
                               ": live tag\n"
                               ".*default *: " +
                               who +
                               ": default tag\n"
                               ".*default *: " +
                               who + ": owned tag unregistered 1\n"),
                 Not(HasSubstr(who + ": after logSetLevel")));
}

TEST(ExitDeathTest, AtExitHandlerRegisteredBeforeRegistryLogsEverything) {
    ASSERT_TRUE(kAtExitRegistered);
    EXPECT_EXIT(runAndExit("atexit"), ExitedWithCode(0), allRecordsOf("atexit"));
}

TEST(ExitDeathTest, StaticDestructorOfObjectMadeBeforeRegistryLogsEverything) {
    EXPECT_EXIT(runAndExit("destructor"), ExitedWithCode(0), allRecordsOf("destructor"));
}

}  // namespace
