// The recorder's write at a crash, called as a crash handler calls it, in a child: what was
// held is written once, whole, when it must cut the calling thread's newest first, in capture
// order, and recording stops.
#define PLOG_RECORDER 1

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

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

}  // namespace
