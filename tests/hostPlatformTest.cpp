// The host stand-in: the properties file, property_get's contract and the logcat-style writer.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "testSupport.h"
#include "textPattern.h"

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

namespace {

// Returns a copy of the value as a string. Since property_get falls back for an unset key as well
// as an empty value, a caller that must tell "not there" from "" passes a marker such as "none" or
// "unset".
std::string getProperty(const char* key, const char* fallback = "") {
    char value[PROPERTY_VALUE_MAX];
    property_get(key, value, fallback);
    return value;
}

// Every call in one process yields the same path, so a second call overwrites the first file, and
// each test removes the file when done. The process id keeps test runs going on at the same time
// apart.
std::string writeFile(const std::string& text) {
    const std::string path =
            ::testing::TempDir() + "plog_host_test." + std::to_string(getpid()) + ".prop";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is handed back. Binary mode keeps the bytes as given, including the NUL
    // that one test embeds.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// Reads `path` as the store does on first use, with PLOG_PROPERTIES naming it; returns what the
// stand-in wrote to stderr. The listener in testSupport.h puts the properties back afterwards.
std::string reloadFrom(const std::string& path) {
    // The variable has to be set before the reload, which looks up the path, and is cleared
    // afterwards so that no later reload picks up this test's file. Stderr is captured around the
    // reload alone, so the returned text holds nothing else.
    setenv("PLOG_PROPERTIES", path.c_str(), 1);
    ::testing::internal::CaptureStderr();
    plog_host::reloadProperties();
    std::string warnings = ::testing::internal::GetCapturedStderr();
    unsetenv("PLOG_PROPERTIES");
    return warnings;
}

TEST(HostPropertiesTest, FileIsReadWithCommentsBlanksAndWarnings) {
    const std::string path = writeFile(
            "# camera levels\n"
            "\n"
            "persist.vendor.cam.plog.HostIsp=6\n"
            "  persist.vendor.cam.plog.HostJpeg =  2  \n"
            "not a property line\n"
            "=7\n"
            "persist.vendor.cam.plog.off=0=1\n");
    const std::string warnings = reloadFrom(path);
    EXPECT_EQ(getProperty("persist.vendor.cam.plog.HostIsp"), "6");
    EXPECT_EQ(getProperty("persist.vendor.cam.plog.HostJpeg"), "2");
    EXPECT_EQ(getProperty("persist.vendor.cam.plog.off"), "0=1");
    EXPECT_THAT(warnings, HasSubstr(path + ":5:"));
    EXPECT_THAT(warnings, HasSubstr(path + ":6:"));
    EXPECT_THAT(warnings, Not(HasSubstr(path + ":1:")));
    EXPECT_THAT(warnings, Not(HasSubstr(path + ":2:")));

    // The tag is made after the reload, and its name is the last part of the key set above:
    // HostIsp=6 in the file comes out as PLOG_TRACE.
    LogPriority tag("HostIsp");  // the library sees the file's values
    EXPECT_EQ(levelOf(&tag), PLOG_TRACE);
    std::remove(path.c_str());
}

// A reload starts from an empty store instead of merging: a key set by hand beforehand is gone
// unless the file names it too. A clean file produces no output at all.
TEST(HostPropertiesTest, ReloadReplacesWhatWasSet) {
    setProperty("host.reload.old", "1");
    const std::string path = writeFile("host.reload.new=2\n");
    EXPECT_EQ(reloadFrom(path), "");
    EXPECT_EQ(getProperty("host.reload.old", "unset"), "unset");
    EXPECT_EQ(getProperty("host.reload.new"), "2");
    std::remove(path.c_str());
}

// Anything but a regular file: one warning naming the path and why, and no properties.
struct SourceCase {
    const char* label;
    std::string path;  // empty: a FIFO made for the test
    std::string why;
};

class HostPropertiesSourceTest : public ::testing::TestWithParam<SourceCase> {};

TEST_P(HostPropertiesSourceTest, RefusedWithOneWarning) {
    const SourceCase& c = GetParam();
    std::string path = c.path;
    // The FIFO's name depends on the process id, so the table leaves the path empty and it is made
    // here. A leftover of the same name is removed first, because mkfifo fails with EEXIST on an
    // existing path.
    if (path.empty()) {
        path = ::testing::TempDir() + "plog_host_fifo." + std::to_string(getpid());
        std::remove(path.c_str());
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
    }
    // Set only to be lost: a refused source still empties the store, so this key must read as its
    // fallback afterwards.
    setProperty("host.source.kept", "1");
    const std::string warnings = reloadFrom(path);  // a FIFO must not block here
    // MatchesRegex has to match the whole text, and [^\n]* cannot cross a line break, so a second
    // warning line would fail the test.
    EXPECT_THAT(warnings, MatchesRegex("plog-host: [^\n]*" + path + ": " + c.why + "\n"));
    EXPECT_EQ(getProperty("host.source.kept", "none"), "none");
    // Tests c.path and not the local path, which is filled in by now: only the FIFO made above may
    // be deleted, never /tmp or /dev/zero.
    if (c.path.empty()) std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(, HostPropertiesSourceTest,
                         ::testing::ValuesIn(std::vector<SourceCase>{
                                 {"Missing", "/nonexistent/plog.prop", "No such file or directory"},
                                 {"Directory", "/tmp", "a directory, not a regular file"},
                                 {"Device", "/dev/zero", "a character device, not a regular file"},
                                 {"Fifo", "", "a FIFO, not a regular file"},
                         }),
                         RowName());

TEST(HostPropertiesTest, FileOverSixteenMiBIsRefused) {
    // The first line is 11 bytes and the filler 16777216 - 10, which makes 16777217 bytes: exactly
    // one more than 16 MiB.
    const std::string path = writeFile("host.big=1\n" + std::string((16 << 20) - 10, '#'));
    const std::string warnings = reloadFrom(path);
    EXPECT_EQ(warnings, "plog-host: ignored properties file " + path + ": larger than 16 MiB\n");
    // The first line is a valid property, yet it is not loaded: the size limit refuses the file as
    // a whole, not just the part beyond it.
    EXPECT_EQ(getProperty("host.big", "none"), "none");
    std::remove(path.c_str());
}

TEST(HostPropertiesTest, LinesThatCannotBePropertiesAreSkipped) {
    const std::string path =
            writeFile("host.ok.a=1\n" +                                           // 1
                      std::string("host.value=") + std::string(92, 'v') + "\n" +  // 2
                      "host.value.max=" + std::string(91, 'v') + "\n" +           // 3
                      "host.huge=" + std::string(10000, 'h') + "\n" +             // 4
                      std::string("host.nul=a\0b\n", 13) +                        // 5
                      "host.ok.b=2");                                             // 6
    const std::string warnings = reloadFrom(path);
    EXPECT_EQ(warnings, "plog-host: " + path +
                                ":2: skipped host.value: value longer than 91 bytes\n" +
                                "plog-host: " + path + ":4: skipped line longer than 4096 bytes\n" +
                                "plog-host: " + path + ":5: skipped line holding a NUL byte\n");
    EXPECT_EQ(getProperty("host.ok.a"), "1");
    EXPECT_EQ(getProperty("host.ok.b"), "2");  // a last line without '\n'
    EXPECT_EQ(getProperty("host.value.max"), std::string(91, 'v'));
    EXPECT_EQ(getProperty("host.value", "none"), "none");
    EXPECT_EQ(getProperty("host.huge", "none"), "none");
    std::remove(path.c_str());
}

TEST(HostPropertiesTest, WarningsPerFileAreCapped) {
    std::string text;
    for (int i = 0; i < 1000; ++i) text += "junk line " + std::to_string(i) + "\n";
    text += "host.after.junk=1\n";
    const std::string path = writeFile(text);
    const std::string warnings = reloadFrom(path);
    EXPECT_THAT(warnings, MatchesRegex("(plog-host: [^\n]*:[1-5]: skipped malformed line "
                                       "\\(expected key=value\\)\n){5}"
                                       "plog-host: [^\n]*: 995 more warnings skipped\n"));
    EXPECT_EQ(getProperty("host.after.junk"), "1");
    std::remove(path.c_str());
}

// A level that does not start like a number reads as 0 in the library: said once, value kept.
struct LevelValueCase {
    const char* label;
    std::string key, value;
    // Text expected after the "plog-host: <path>:1: " prefix, which the test adds itself.
    std::string warning;  // empty: none
};

class HostLevelValueTest : public ::testing::TestWithParam<LevelValueCase> {};

TEST_P(HostLevelValueTest, WordsAreReportedAndKept) {
    const LevelValueCase& c = GetParam();
    const std::string path = writeFile(c.key + "=" + c.value + "\n");
    const std::string warnings = reloadFrom(path);
    // The warning is advice only. The value is stored as written even when it is not a number,
    // which the next check confirms.
    EXPECT_EQ(warnings, c.warning.empty() ? "" : "plog-host: " + path + ":1: " + c.warning + "\n");
    // An empty value cannot be told from a missing one through property_get, so the row with ""
    // expects the fallback.
    EXPECT_EQ(getProperty(c.key.c_str(), "unset"), c.value.empty() ? "unset" : c.value);
    std::remove(path.c_str());
}

const std::string kCamKey = "persist.vendor.cam.plog.HostCam";

// A value counts as a number when it starts with a digit, or with a sign followed by a digit:
// "-1abc" passes in silence, while "+x" is reported. Only level keys and the off switch are
// checked, each with its own wording, so "verbose" under another key is fine.
INSTANTIATE_TEST_SUITE_P(
        , HostLevelValueTest,
        ::testing::ValuesIn(std::vector<LevelValueCase>{
                {"Word", kCamKey, "verbose",
                 kCamKey + "=verbose is not a number: the tag reads it as level 0 (fatal only)"},
                {"SignWithoutDigit", kCamKey, "+x",
                 kCamKey + "=+x is not a number: the tag reads it as level 0 (fatal only)"},
                {"SwitchWord", "persist.vendor.cam.plog.off", "true",
                 "persist.vendor.cam.plog.off=true is not a number: the switch reads it as 0 "
                 "(off)"},
                {"Digit", kCamKey, "5", ""},
                {"SignedDigitsThenText", kCamKey, "-1abc", ""},
                {"EmptyReadsAsUnset", kCamKey, "", ""},
                {"OtherKeysAreNotLevels", "host.camera.mode", "verbose", ""},
        }),
        RowName());

// The result is the length of the string placed in the buffer, whether it came from the store or
// from the default: 1 for "4". A null default gives 0 and an empty string, so the buffer is always
// terminated.
TEST(HostPropertiesTest, GetFollowsLibcutilsContract) {
    char value[PROPERTY_VALUE_MAX];
    EXPECT_EQ(property_get("host.unset", value, "4"), 1);
    EXPECT_STREQ(value, "4");
    EXPECT_EQ(property_get("host.unset", value, nullptr), 0);
    EXPECT_STREQ(value, "");

    setProperty("host.empty", "");
    EXPECT_EQ(getProperty("host.empty", "0"), "0");

    // The longest value leaves one byte of the buffer for the terminating NUL.
    const std::string longest(PROPERTY_VALUE_MAX - 1, 'v');
    setProperty("host.long", longest);
    EXPECT_EQ(property_get("host.long", value, "x"), PROPERTY_VALUE_MAX - 1);
    EXPECT_EQ(std::string(value), longest);
    // A default that is too long is cut to fit, here from PROPERTY_VALUE_MAX + 2 characters down
    // to PROPERTY_VALUE_MAX - 1, and the result is the cut length.
    EXPECT_EQ(property_get("host.unset", value, (longest + "cut").c_str()), PROPERTY_VALUE_MAX - 1);
    EXPECT_EQ(std::string(value), longest);

    // Setting is stricter than getting: a value one character too long is rejected with -1, not
    // cut. A null or empty key is rejected as well.
    EXPECT_EQ(property_set("host.long", (longest + "x").c_str()), -1);
    EXPECT_EQ(property_set(nullptr, "1"), -1);
    EXPECT_EQ(property_set("", "1"), -1);
}

// The tag is padded to eight columns, so "CamIsp" gets two spaces before the colon. A longer tag
// is neither cut nor padded and simply pushes the text to the right.
TEST(HostWriterTest, RecordIsOneThreadtimeLine) {
    EXPECT_THAT(plog_host::formatRecord(ANDROID_LOG_DEBUG, "CamIsp", "frame 3"),
                MatchesRegex("[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} +[0-9]+ +"
                             "[0-9]+ D CamIsp  : frame 3\n"));
    EXPECT_THAT(plog_host::formatRecord(ANDROID_LOG_ERROR, "CamSensorLong", "x"),
                ContainsRegex(" E CamSensorLong: x\n$"));
}

// A priority outside the known range, such as 42, still yields a record, marked '?'.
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
    // Each line of the text gets a full header of its own. The final line break ends "two" and
    // does not open an empty third line.
    const std::string two = plog_host::formatRecord(ANDROID_LOG_INFO, "T", "one\ntwo\n");
    EXPECT_THAT(two, ContainsRegex("I T       : one\n[^\n]+ I T       : two\n$"));
}

TEST(HostWriterTest, WriteReturnsBytesOrNegativeErrno) {
    // Formatted separately just for its length. The time may move on before the real write, so the
    // two texts are compared by size, not by content.
    const std::string line = plog_host::formatRecord(ANDROID_LOG_INFO, "HostW", "abc");
    ::testing::internal::CaptureStderr();
    const int written = __android_log_write(ANDROID_LOG_INFO, "HostW", "abc");
    const std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(written, static_cast<int>(out.size()));
    EXPECT_EQ(out.size(), line.size());
    EXPECT_THAT(out, HasSubstr(" I HostW   : abc\n"));

    // A write to a descriptor opened read-only fails with EBADF, which the writer must return
    // negated. The real stderr is kept in saved and put back before the result is checked.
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
    // All threads write through this one open file and so share its offset: each write lands
    // behind the previous one.
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0) << path;
    const int saved = dup(STDERR_FILENO);
    dup2(file, STDERR_FILENO);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Every thread spins until go is set, so that they start writing together and not one
        // after the other as they are created.
        threads.emplace_back([t, &go] {
            while (!go.load()) std::this_thread::yield();
            for (int r = 0; r < kRecords; ++r) {
                // Lengths vary, and every third record has a second line.
                const std::string id = "t" + std::to_string(t) + " r" + std::to_string(r);
                // The filler length follows from r, which lets the reader below detect a lost or
                // cut part. For r = 0, 97, 194 and 291 it is empty, and the line ends in the space
                // after the id.
                std::string text = id + " " + std::string(static_cast<size_t>(r % 97), 'x');
                if (r % 3 == 0) text += "\n" + id + " second";
                __android_log_write(ANDROID_LOG_INFO, "HostMT", text.c_str());
            }
        });
    }
    go = true;
    // All writers must be done before stderr is put back, or their last records would miss the
    // file.
    for (std::thread& thread : threads) thread.join();
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(file);

    // Groups 1 and 2 are the thread and record numbers, group 3 the filler or the word "second".
    // x* also accepts the empty filler.
    const TextPattern line(
            "[0-9]{2}-[0-9]{2} [0-9:.]{12} +[0-9]+ +[0-9]+ I HostMT  : "
            "t([0-9]+) r([0-9]+) (x*|second)");
    std::ifstream in(path);
    std::set<std::pair<int, int>> firsts;
    std::string text, pending;  // `pending`: the record whose second line must come next
    int lines = 0;
    while (std::getline(in, text)) {
        ++lines;
        TextMatch m;
        ASSERT_TRUE(line.matches(text, &m)) << "line " << lines << ": " << text;
        const std::string id = "t" + m.str(1) + " r" + m.str(2);
        // A first line with r divisible by 3 sets pending, and the very next line must then carry
        // the same id and "second". For example, "t2 r6 xxxxxx" must be followed by "t2 r6
        // second"; a line from any other record in between fails.
        if (!pending.empty()) {
            ASSERT_EQ(id, pending) << "line " << lines << " split a record: " << text;
            ASSERT_EQ(m.str(3), "second") << text;
            pending.clear();
            continue;
        }
        ASSERT_NE(m.str(3), "second") << "line " << lines << ": " << text;
        const int t = std::stoi(m.str(1)), r = std::stoi(m.str(2));
        EXPECT_EQ(m.str(3).size(), static_cast<size_t>(r % 97)) << text;
        // The set rejects a pair seen before, so together with the count of 8 * 300 = 2400 below,
        // each record is shown to arrive exactly once.
        EXPECT_TRUE(firsts.insert({t, r}).second) << "twice: " << text;
        if (r % 3 == 0) pending = id;
    }
    // Still set if the file ended after the first line of a two-line record.
    EXPECT_TRUE(pending.empty()) << pending;
    EXPECT_EQ(firsts.size(), static_cast<size_t>(kThreads * kRecords));
    std::remove(path.c_str());
}

// A record of many lines is longer than the writer's buffer: it goes out in several writes, every
// line whole, and the result counts all of them.
TEST(HostWriterTest, RecordLongerThanTheBufferIsWrittenWhole) {
    std::string text;
    for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i) + "\n";
    ::testing::internal::CaptureStderr();
    const int written = __android_log_write(ANDROID_LOG_INFO, "HostLong", text.c_str());
    const std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(written, static_cast<int>(out.size()));
    // Guards the premise of the test: the timestamps alone, 18 characters on each of 400 lines,
    // come to 7200 bytes.
    EXPECT_GT(out.size(), 4096u);
    std::istringstream lines(out);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        // count is both the number of lines so far and the index expected next, so a lost or
        // reordered line shows up here.
        EXPECT_THAT(line, HasSubstr(" I HostLong: line " + std::to_string(count)));
        ++count;
    }
    EXPECT_EQ(count, 400);
}

// A signal handler that writes a record while its thread is inside another write: the writer
// takes no lock and allocates nothing, so this neither deadlocks (the alarm ends a hung child)
// nor, under the sanitizers, reports a call that is unsafe in a signal handler.
TEST(HostWriterDeathTest, WriterMayRunInASignalHandler) {
    // The body runs in a child process, so its redirected stderr, signal handler and alarm do not
    // touch the other tests. A hang ends in death by SIGALRM, which is not an exit with code 0 and
    // thus fails the test.
    EXPECT_EXIT(
            {
                const int null = open("/dev/null", O_WRONLY);
                dup2(null, STDERR_FILENO);
                alarm(120);
                struct sigaction action {};
                action.sa_handler = [](int) {
                    // Two lines, like the record written by the main loop, so the handler goes
                    // through the line splitting while the interrupted call may be in the middle
                    // of it.
                    __android_log_write(ANDROID_LOG_WARN, "HostSig", "from the handler\nand on");
                };
                sigemptyset(&action.sa_mask);
                sigaction(SIGUSR1, &action, nullptr);
                const pthread_t writer = pthread_self();
                std::atomic<bool> done{false};
                std::thread signaller([&] {
                    while (!done.load()) {
                        // Aimed at the writing thread itself. A signal sent to the process could
                        // be delivered to the signaller instead and would interrupt no write.
                        pthread_kill(writer, SIGUSR1);
                        // The short pause lets the writer make progress between two signals.
                        std::this_thread::sleep_for(std::chrono::microseconds(20));
                    }
                });
                for (int i = 0; i < stressCount(100000, 5000); ++i) {
                    // The loop runs on the thread being signalled. Only after it are done set and
                    // the signaller joined, so no signal is sent to a thread that is already
                    // exiting.
                    __android_log_write(ANDROID_LOG_INFO, "HostSig", "a record of two\nlines");
                }
                done = true;
                signaller.join();
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "");
}

TEST(HostGlobalsTest, OverrideDigitStartsAtFour) {
    // The level is held as a character: the comparison is with the digit '4', not with the number
    // 4.
    EXPECT_EQ(g_log_level[1], '4');
}

}  // namespace
