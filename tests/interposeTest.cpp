// A program's own definitions of the platform symbols take the place of the host stand-in's,
// as they would of liblog's, libcutils' and the common library's on a device.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pipelineLog.h"
#include "pipelineLogPlatform.h"

namespace {
struct OwnRecord {
    int priority;
    std::string tag, text;
};
std::vector<OwnRecord> gOwnRecords;
}  // namespace

extern "C" {
char g_log_level[PROPERTY_VALUE_MAX] = "46";  // an override of 6, seen by the library

int __android_log_write(int prio, const char* tag, const char* text) {
    gOwnRecords.push_back({prio, tag, text});
    return 77;
}

int property_get(const char* key, char* value, const char* default_value) {
    const std::string wanted = "persist.vendor.cam.plog.Interposed";
    const char* found = wanted == key ? "2" : default_value;
    const std::string text = found;
    text.copy(value, 91);
    value[std::min<size_t>(text.size(), 91)] = '\0';
    return static_cast<int>(text.size());
}
}

namespace {

TEST(InterposeTest, ProgramDefinitionsAreUsed) {
    gOwnRecords.clear();  // from an earlier --gtest_repeat
    LogPriority tag("Interposed");
    EXPECT_EQ(tag.mLevel, PLOG_WARN);
    EXPECT_EQ(LogMessage(&tag, PLOG_ERROR).__print_log_("own %d", 1), 77);
    ASSERT_EQ(gOwnRecords.size(), 1u);
    EXPECT_EQ(gOwnRecords[0].priority, 6);
    EXPECT_EQ(gOwnRecords[0].tag, "Interposed");
    EXPECT_EQ(gOwnRecords[0].text, "own 1");

    LogMessage message = _log("InterposedByName", PLOG_ERROR);
    EXPECT_EQ(message.mPriority->mLevel, PLOG_TRACE);  // the program's digit 6 applied
}

// Without bionic's property wait the library cannot watch, but reload and the dump still work.
// On a device bionic provides the wait, so the watcher starts there.
TEST(InterposeTest, LiveControlWithoutPropertyWait) {
    const bool canWait =
            __system_property_wait != nullptr && __system_property_area_serial != nullptr;
#if !defined(__ANDROID__)
    EXPECT_FALSE(canWait);  // this program provides neither
#endif
    EXPECT_EQ(logWatchProperties(), canWait);
    logStopWatching();

    LogPriority tag("Interposed");
    tag.setLevel(PLOG_VERBOSE);
    EXPECT_EQ(logReloadLevels(), 0);  // the program's properties did not change
    EXPECT_EQ(tag.mLevel, PLOG_VERBOSE);
    const std::string dump = logDumpString();
    EXPECT_NE(dump.find("\ntag \"Interposed\" level=5 property=2 set=setLevel made=caller "
                        "records=0 bytes=0\n"),
              std::string::npos)
            << dump;
    EXPECT_NE(dump.find("\noverride \"6\"\n"), std::string::npos) << dump;
}

}  // namespace
