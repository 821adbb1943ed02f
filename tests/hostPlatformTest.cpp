// The host stand-in: the properties file, property_get's contract and the logcat-style writer.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "testSupport.h"

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

namespace {

std::string getProperty(const char* key, const char* fallback = "") {
    char value[PROPERTY_VALUE_MAX];
    property_get(key, value, fallback);
    return value;
}

std::string writeFile(const std::string& text) {
    const std::string path = ::testing::TempDir() + "plog_host_test.prop";
    std::ofstream(path) << text;
    return path;
}

TEST(HostPropertiesTest, FileIsReadOnceWithCommentsBlanksAndWarnings) {
    const std::string path = writeFile(
            "# camera levels\n"
            "\n"
            "persist.vendor.cam.plog.CamIsp=6\n"
            "  persist.vendor.cam.plog.CamJpeg =  2  \n"
            "not a property line\n"
            "=7\n"
            "persist.vendor.cam.plog.off=0=1\n");
    setenv("PLOG_PROPERTIES", path.c_str(), 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(getProperty("persist.vendor.cam.plog.CamIsp"), "6");
    EXPECT_EQ(getProperty("persist.vendor.cam.plog.CamJpeg"), "2");
    EXPECT_EQ(getProperty("persist.vendor.cam.plog.off"), "0=1");
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(warnings, HasSubstr(path + ":5:"));
    EXPECT_THAT(warnings, HasSubstr(path + ":6:"));
    EXPECT_THAT(warnings, Not(HasSubstr(path + ":1:")));
    EXPECT_THAT(warnings, Not(HasSubstr(path + ":2:")));

    LogPriority tag("CamIsp");  // the library sees the file's values
    EXPECT_EQ(levelOf(&tag), PLOG_TRACE);
}

TEST(HostPropertiesTest, MissingFileIsOneWarning) {
    setenv("PLOG_PROPERTIES", "/nonexistent/plog.prop", 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(getProperty("a.b", "dflt"), "dflt");
    EXPECT_EQ(getProperty("a.c", "dflt"), "dflt");
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(warnings, MatchesRegex("plog-host: cannot read properties file "
                                       "/nonexistent/plog.prop: [^\n]*\n"));
}

TEST(HostPropertiesTest, GetFollowsLibcutilsContract) {
    char value[PROPERTY_VALUE_MAX];
    EXPECT_EQ(property_get("host.unset", value, "4"), 1);
    EXPECT_STREQ(value, "4");
    EXPECT_EQ(property_get("host.unset", value, nullptr), 0);
    EXPECT_STREQ(value, "");

    setProperty("host.empty", "");
    EXPECT_EQ(getProperty("host.empty", "0"), "0");

    const std::string longest(PROPERTY_VALUE_MAX - 1, 'v');
    setProperty("host.long", longest);
    EXPECT_EQ(property_get("host.long", value, "x"), PROPERTY_VALUE_MAX - 1);
    EXPECT_EQ(std::string(value), longest);
    EXPECT_EQ(property_get("host.unset", value, (longest + "cut").c_str()), PROPERTY_VALUE_MAX - 1);
    EXPECT_EQ(std::string(value), longest);

    EXPECT_EQ(property_set("host.long", (longest + "x").c_str()), -1);
    EXPECT_EQ(property_set(nullptr, "1"), -1);
    EXPECT_EQ(property_set("", "1"), -1);
}

TEST(HostWriterTest, RecordIsOneThreadtimeLine) {
    EXPECT_THAT(plog_host::formatRecord(ANDROID_LOG_DEBUG, "CamIsp", "frame 3"),
                MatchesRegex("[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} +[0-9]+ +"
                             "[0-9]+ D CamIsp  : frame 3\n"));
    EXPECT_THAT(plog_host::formatRecord(ANDROID_LOG_ERROR, "CamSensorLong", "x"),
                ContainsRegex(" E CamSensorLong: x\n$"));
}

TEST(HostWriterTest, PriorityLettersAndLineBreaks) {
    const std::pair<int, char> letters[] = {{ANDROID_LOG_VERBOSE, 'V'},
                                            {ANDROID_LOG_DEBUG, 'D'},
                                            {ANDROID_LOG_INFO, 'I'},
                                            {ANDROID_LOG_WARN, 'W'},
                                            {ANDROID_LOG_ERROR, 'E'},
                                            {ANDROID_LOG_FATAL, 'F'},
                                            {42, '?'}};
    for (const auto& [priority, letter] : letters) {
        EXPECT_THAT(plog_host::formatRecord(priority, "T", "t"),
                    HasSubstr(std::string(" ") + letter + " T       : t\n"));
    }
    const std::string two = plog_host::formatRecord(ANDROID_LOG_INFO, "T", "one\ntwo\n");
    EXPECT_THAT(two, ContainsRegex("I T       : one\n[^\n]+ I T       : two\n$"));
}

TEST(HostWriterTest, WriteReturnsBytesOrNegativeErrno) {
    const std::string line = plog_host::formatRecord(ANDROID_LOG_INFO, "HostW", "abc");
    ::testing::internal::CaptureStderr();
    const int written = __android_log_write(ANDROID_LOG_INFO, "HostW", "abc");
    const std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(written, static_cast<int>(out.size()));
    EXPECT_EQ(out.size(), line.size());
    EXPECT_THAT(out, HasSubstr(" I HostW   : abc\n"));

    const int saved = dup(STDERR_FILENO);
    const int readOnly = open("/dev/null", O_RDONLY);
    dup2(readOnly, STDERR_FILENO);
    const int failed = __android_log_write(ANDROID_LOG_INFO, "HostW", "abc");
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(readOnly);
    EXPECT_EQ(failed, -EBADF);
}

// Each record, line breaks and all, leaves in one write(2): records written by many threads at
// once come out whole, with the lines of one record side by side.
TEST(HostWriterTest, RecordsFromManyThreadsNeverInterleave) {
    constexpr int kThreads = 8;
    constexpr int kRecords = 300;
    const std::string path =
            ::testing::TempDir() + "plog_host_threads." + std::to_string(getpid()) + ".log";
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0) << path;
    const int saved = dup(STDERR_FILENO);
    dup2(file, STDERR_FILENO);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &go] {
            while (!go.load()) std::this_thread::yield();
            for (int r = 0; r < kRecords; ++r) {
                // Lengths vary, and every third record has a second line.
                const std::string id = "t" + std::to_string(t) + " r" + std::to_string(r);
                std::string text = id + " " + std::string(static_cast<size_t>(r % 97), 'x');
                if (r % 3 == 0) text += "\n" + id + " second";
                __android_log_write(ANDROID_LOG_INFO, "HostMT", text.c_str());
            }
        });
    }
    go = true;
    for (std::thread& thread : threads) thread.join();
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(file);

    const std::regex line(
            "[0-9]{2}-[0-9]{2} [0-9:.]{12} +[0-9]+ +[0-9]+ I HostMT  : "
            "t([0-9]+) r([0-9]+) (x*|second)");
    std::ifstream in(path);
    std::set<std::pair<int, int>> firsts;
    std::string text, pending;  // `pending`: the record whose second line must come next
    int lines = 0;
    while (std::getline(in, text)) {
        ++lines;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, line)) << "line " << lines << ": " << text;
        const std::string id = "t" + m[1].str() + " r" + m[2].str();
        if (!pending.empty()) {
            ASSERT_EQ(id, pending) << "line " << lines << " split a record: " << text;
            ASSERT_EQ(m[3].str(), "second") << text;
            pending.clear();
            continue;
        }
        ASSERT_NE(m[3].str(), "second") << "line " << lines << ": " << text;
        const int t = std::stoi(m[1].str()), r = std::stoi(m[2].str());
        EXPECT_EQ(m[3].str().size(), static_cast<size_t>(r % 97)) << text;
        EXPECT_TRUE(firsts.insert({t, r}).second) << "twice: " << text;
        if (r % 3 == 0) pending = id;
    }
    EXPECT_TRUE(pending.empty()) << pending;
    EXPECT_EQ(firsts.size(), static_cast<size_t>(kThreads * kRecords));
    std::remove(path.c_str());
}

TEST(HostGlobalsTest, OverrideDigitStartsAtFour) {
    EXPECT_EQ(g_log_level[1], '4');
}

}  // namespace
