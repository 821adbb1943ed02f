// The recorder's write at a crash, called as a crash handler calls it, in a child: what was
// held is written once, whole, when it must cut the calling thread's newest first, in capture
// order, and recording stops.
#define PLOG_RECORDER 1

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "pipelineLogTestHooks.h"
#include "testSupport.h"

namespace {

using ::testing::ExitedWithCode;

TEST(RecorderCrashWriteDeathTest, WritesTheCallersNewestFirstOnceInCaptureOrderAndStopsRecording) {
    EXPECT_EXIT(
            {
                LogPriority* tag = Logger::instance()->findPriority("RecCrashWrite");
                tag->setLevel(PLOG_WARN);
                logRecordLevels("RecCrashWrite", PLOG_TRACE);
                for (int i = 0; i < 10; ++i) PLOGD(tag, "held %d", i);
                std::thread([&] {
                    for (int i = 10; i < 14; ++i) PLOGD(tag, "held %d", i);
                }).join();
                const size_t written = plog_detail::writeRecordedAtCrashForTest(6);
                PLOGD(tag, "after the stop");  // not recorded any more
                // The rest, each once: a second crash's write (the handler writes once; this is
                // the read's own guarantee).
                const size_t again = plog_detail::writeRecordedAtCrashForTest(100);
                std::fprintf(stderr, "written=%zu again=%zu flushed=%d\n", written, again,
                             logFlushRecorded());
                std::exit(0);
            },
            ExitedWithCode(0),
            // The caller's own newest six, though the other thread's are newer...
            "RecCrashWrite: \\[recorded [0-9:.]+ tid [0-9]+\\] held 4\n"
            ".*RecCrashWrite: \\[recorded [^]]*\\] held 5\n"
            ".*RecCrashWrite: \\[recorded [^]]*\\] held 6\n"
            ".*RecCrashWrite: \\[recorded [^]]*\\] held 7\n"
            ".*RecCrashWrite: \\[recorded [^]]*\\] held 8\n"
            ".*RecCrashWrite: \\[recorded [^]]*\\] held 9\n"
            // ...then the rest, in capture order.
            "(.*RecCrashWrite: \\[recorded [^]]*\\] held [0-3]\n){4}"
            "(.*RecCrashWrite: \\[recorded [^]]*\\] held 1[0-3]\n){4}"
            ".*written=6 again=8 flushed=0\n");
}

// A flush that runs while another thread's crash write formats with the signal-safe formatter
// alone formats as always: a positional format, which that formatter leaves unformatted, comes
// out whole from the flush.
void flushBesideACrashWrite() {
    LogPriority* tag = Logger::instance()->findPriority("RecCrashBeside");
    tag->setLevel(PLOG_WARN);
    logRecordLevels("RecCrashBeside", PLOG_TRACE);
    logSetRecorderSize(4 * 1024 * 1024);
    constexpr int kRecords = 20000;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"  // positional arguments: POSIX, and the C library's
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wformat-pedantic"
#endif
    for (int i = 0; i < kRecords; ++i) PLOGD(tag, "%2$s-%1$d", i, "n");
#pragma GCC diagnostic pop
    RecordCapture capture;
    std::thread flusher([] { (void)logFlushRecorded(); });
    // Once the flush writes (its first lines captured), the crash's write runs beside it.
    while (capture.records().empty()) std::this_thread::yield();
    (void)plog_detail::writeRecordedAtCrashForTest(4096);
    flusher.join();
    const std::regex whole(R"(n-(\d+))");
    int formatted = 0, marked = 0, wrong = 0;
    for (const auto& record : capture.records()) {
        const size_t at = record.text.find("] ");
        const std::string text = record.text.substr(at + 2);
        if (text == "[not formatted] %2$s-%1$d") {
            ++marked;  // the crash's write's own
        } else if (std::regex_match(text, whole)) {
            ++formatted;
        } else {
            ++wrong;
        }
    }
    std::fprintf(stderr, "formatted=%d marked=%d wrong=%d\n", formatted, marked, wrong);
    // Each record once, but the one the flush was writing as the crash's write took it over,
    // which both may write.
    const int lines = formatted + marked;
    std::exit(wrong == 0 && formatted > 0 && lines >= kRecords && lines <= kRecords + 1 ? 0 : 1);
}

TEST(RecorderCrashWriteDeathTest, FlushBesideACrashWriteFormatsAsAlways) {
#if defined(PLOG_TEST_UNDER_TSAN)
    GTEST_SKIP() << "threads in a forked child under ThreadSanitizer";
#endif
    EXPECT_EXIT(flushBesideACrashWrite(), ExitedWithCode(0), "wrong=0");
}

// The crash's write prints each record at the time the dump printed it.
void crashWriteAfterADump() {
    LogPriority* tag = Logger::instance()->findPriority("RecCrashTimes");
    tag->setLevel(PLOG_WARN);
    logRecordLevels("RecCrashTimes", PLOG_TRACE);
    for (int i = 0; i < 50; ++i) PLOGD(tag, "n%d", i);
    char path[] = "/tmp/recorderCrashTimesXXXXXX";
    const int fd = mkstemp(path);
    unlink(path);
    logDumpRecorded(fd);
    std::string dump(static_cast<size_t>(lseek(fd, 0, SEEK_END)), '\0');
    dump.resize(static_cast<size_t>(pread(fd, dump.data(), dump.size(), 0)));
    close(fd);
    std::vector<std::string> dumped, written;
    const std::regex dumpLine(R"(\d\d-\d\d (\d\d:\d\d:\d\d\.\d{6}) )");
    for (std::sregex_iterator it(dump.begin(), dump.end(), dumpLine), end; it != end; ++it) {
        dumped.push_back((*it)[1].str());
    }
    RecordCapture capture;
    (void)plog_detail::writeRecordedAtCrashForTest(1000);
    const std::regex crashLine(R"(^\[recorded (\d\d:\d\d:\d\d\.\d{6}) )");
    for (const auto& record : capture.records()) {
        std::smatch match;
        if (std::regex_search(record.text, match, crashLine)) {
            written.push_back(match[1].str());
        }
    }
    std::fprintf(stderr, "dumped=%zu same=%d\n", dumped.size(), dumped == written ? 1 : 0);
    std::exit(0);
}

TEST(RecorderCrashWriteDeathTest, CrashWritePrintsTheTimesTheDumpPrints) {
    EXPECT_EXIT(crashWriteAfterADump(), ExitedWithCode(0), "dumped=50 same=1");
}

// The crash's write spells a %m out with the errno of the capture, signal-safe: a crash's
// handler may not call strerror().
void crashWriteOfPercentM() {
    LogPriority* tag = Logger::instance()->findPriority("RecCrashErrno");
    tag->setLevel(PLOG_WARN);
    logRecordLevels("RecCrashErrno", PLOG_TRACE);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"  // %m is a GNU and Bionic extension
    errno = EACCES;
    PLOGD(tag, "open %s: %m (%d%%)", "x", 5);
    errno = 12345;
    PLOGD(tag, "%m");
#pragma GCC diagnostic pop
    PLOGD(tag, "plain %d", 2);
    errno = ENOENT;
    RecordCapture capture;
    (void)plog_detail::writeRecordedAtCrashForTest(1000);
    for (const auto& record : capture.records()) {
        if (record.tag != "RecCrashErrno") continue;
        std::fprintf(stderr, "line=<%s>\n", record.text.substr(record.text.find("] ") + 2).c_str());
    }
    std::exit(errno == ENOENT ? 0 : 1);
}

TEST(RecorderCrashWriteDeathTest, CrashWriteSpellsPercentMOutWithTheErrnoOfItsCapture) {
    // The C library's text, or, where it has no signal-safe one, the number.
    EXPECT_EXIT(crashWriteOfPercentM(), ExitedWithCode(0),
                "line=<open x: (Permission denied|errno 13) \\(5%\\)>\n"
                "line=<(Unknown error 12345|errno 12345)>\n"
                "line=<plain 2>\n");
}

}  // namespace
