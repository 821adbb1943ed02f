// The deferred writer: the same records as the synchronous road, in order, none lost at an
// error, a fatal message, exit, fork, dlclose or a full queue; its dump line.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pipelineLogTestHooks.h"
#include "testSupport.h"

namespace {

using plog_host::Record;

// Stops the writer and the capture a test started, whatever the test did.
class DeferredTest : public ::testing::Test {
  protected:
    void TearDown() override {
        plog_detail::pauseDeferredWriterForTest(false);
        logStopDeferring();
    }
};

// Makes the tag named `name` (a level set by name needs the tag) and lets every level through.
void permitAll(const char* name) {
    (void)_log(name, PLOG_INFO);
    logSetLevel(name, PLOG_TRACE);
}

std::vector<std::string> textsOf(const std::vector<Record>& records) {
    std::vector<std::string> texts;
    for (const Record& record : records) texts.push_back(record.text);
    return texts;
}

// ---- The same text ----

struct SameTextCase {
    const char* label;
    bool onCaller;                // formatted on the caller, not by the writer from its arguments
    std::function<void()> write;  // one line, through a call site of its own
};

// A figure of the dump's deferred writer line.
uint64_t dumpFigure(const std::string& name) {
    const std::string dump = logDumpString();
    const size_t at = dump.find(" " + name + "=");
    return at == std::string::npos ? 0 : std::stoull(dump.substr(at + name.size() + 2));
}

const char* const kNullText = nullptr;
const std::string kLong(2000, 'x');
char sWritable[] = "writable %d";  // a format in no read-only image: formatted on the caller

class DeferredSameTextTest : public DeferredTest,
                             public ::testing::WithParamInterface<SameTextCase> {};

// Written once on the caller and once through the writer, each line must reach the log with the
// same priority, tag and bytes.
TEST_P(DeferredSameTextTest, WriterWritesWhatTheCallerWould) {
    permitAll("DefSame");
    std::vector<Record> direct, deferred;
    {
        RecordCapture capture;
        GetParam().write();
        direct = capture.records();
    }
    ASSERT_TRUE(logDeferWrites());
    const uint64_t onCallerBefore = dumpFigure("caller_formatted");
    {
        RecordCapture capture;
        GetParam().write();
        (void)logFlushDeferred();  // the writer may have written it already
        deferred = capture.records();
    }
    EXPECT_EQ(dumpFigure("caller_formatted") - onCallerBefore, GetParam().onCaller ? 1u : 0u);
    ASSERT_EQ(direct.size(), 1u);
    ASSERT_EQ(deferred.size(), 1u);
    EXPECT_EQ(deferred[0].priority, direct[0].priority);
    EXPECT_EQ(deferred[0].tag, direct[0].tag);
    EXPECT_EQ(deferred[0].text, direct[0].text);
}

// %m and positional arguments are extensions of the C libraries; a writable format is the point.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
INSTANTIATE_TEST_SUITE_P(
        , DeferredSameTextTest,
        ::testing::ValuesIn(std::vector<SameTextCase>{
                {"Frame", false,
                 [] {
                     PLOGI("DefSame", "frame %d: %d buffers, exposure %.3f ms", 42, 3, 16.6667);
                 }},
                {"Integers", false,
                 [] {
                     PLOGD("DefSame",
                           "%d %i %u %x %X %o %hhd %hu %ld %lu %lld %llu %zd %zu %jd %td", -7, 8,
                           4000000000u, 255u, 255u, 8u, -3, 65535, -1L, 2UL, -9LL, 9ULL,
                           static_cast<ssize_t>(-5), size_t{5}, intmax_t{-1}, ptrdiff_t{-2});
                 }},
                {"Flags", false,
                 [] {
                     PLOGV("DefSame", "[%5d|%-5d|%05d|%+d|% d|%#x|%#o|%.3d]", 1, 2, 3, 4, 5, 6u, 7u,
                           8);
                 }},
                {"Stars", false,
                 [] {
                     PLOGI("DefSame", "[%*d|%-*d|%.*f|%*.*s]", 6, 1, 4, 2, 3, 3.14159, 8, 2,
                           "abcdef");
                 }},
                {"NegativeStars", false,
                 [] { PLOGI("DefSame", "[%*d|%.*s]", -6, 1, -1, "whole"); }},
                {"Strings", false,
                 [] { PLOGI("DefSame", "%s|%.2s|%10s|%-10s|", "abc", "abc", "right", "left"); }},
                {"NullString", false, [] { PLOGI("DefSame", "[%s]", kNullText); }},
                {"LongStringIsCut", false, [] { PLOGI("DefSame", "%s and more", kLong.c_str()); }},
                {"Characters", false, [] { PLOGI("DefSame", "%c%c%3c", 'a', 'b', 'c'); }},
                {"NulCharacter", false, [] { PLOGI("DefSame", "before%cafter", '\0'); }},
                {"Pointers", false,
                 [] {
                     PLOGI("DefSame", "%p %p", static_cast<void*>(nullptr),
                           reinterpret_cast<void*>(0x1234));
                 }},
                {"Floats", false,
                 [] {
                     PLOGI("DefSame", "%f %e %g %G %a %.0f %10.4f %-8.2e", 1.5, -2.25e10, 1e-5,
                           3e30, 1.0, 2.5, M_PI, 6.02e23);
                 }},
                {"FloatSpecials", false, [] { PLOGI("DefSame", "%f %f %e", INFINITY, -NAN, 0.0); }},
                {"Percent", false, [] { PLOGI("DefSame", "100%% of %d%%", 5); }},
                {"NoConversion", false, [] { PLOGI("DefSame", "no conversion at all"); }},
                {"Empty", false, [] { PLOGI("DefSame", "%s", ""); }},
                {"TextOf1024IsCut", false,
                 [] { PLOGI("DefSame", "%s%s", kLong.c_str() + 1000, "tail"); }},
                {"ErrnoText", true,
                 [] {
                     errno = ENOENT;
                     PLOGI("DefSame", "open: %m (%d)", 2);
                 }},
                {"Positional", true, [] { PLOGI("DefSame", "%2$d %1$d", 1, 2); }},
                {"LongDouble", true, [] { PLOGI("DefSame", "%Lf", 1.25L); }},
                {"WritableFormat", true, [] { PLOGI("DefSame", sWritable, 7); }},
                {"Warning", false, [] { PLOGW("DefSame", "warn %d", 1); }},
                {"HandleLine", true,
                 [] { _log("DefSame", PLOG_INFO).__print_log_("handle %d %s", 3, "x"); }},
                {"HandleOnHeldTag", true,
                 [] { LogMessage(PLOG_DEBUG).__print_log_("default %d", 4); }},
        }),
        RowName());
#pragma GCC diagnostic pop

// A %.*s over bytes with no NUL within the precision reads no further than the precision.
TEST_F(DeferredTest, PrecisionBoundsTheRead) {
    permitAll("DefBound");
    auto bytes = std::make_unique<char[]>(4);
    std::memcpy(bytes.get(), "abcd", 4);
    ASSERT_TRUE(logDeferWrites());
    RecordCapture capture;
    PLOGI("DefBound", "[%.*s|%.3s]", 4, bytes.get(), bytes.get());
    (void)logFlushDeferred();
    EXPECT_THAT(textsOf(capture.records()), ::testing::ElementsAre("[abcd|abc]"));
}

// ---- Order ----

// Threads writing flat out: each thread's lines once each and in its order, none torn.
TEST_F(DeferredTest, EachThreadsLinesOnceInItsOrder) {
    permitAll("DefOrder");
    constexpr int kThreads = 8;
#ifdef PLOG_TEST_UNDER_TSAN
    constexpr int kLines = 2000;
#else
    constexpr int kLines = 20000;
#endif
    LogDeferOptions options;
    options.fullWaitMicroseconds = 10 * 1000 * 1000;  // every line: the capture is slow
    ASSERT_TRUE(logDeferWrites(options));
    RecordCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                if (i % 3 == 0) {
                    _log("DefOrder", PLOG_INFO).__print_log_("thread %d line %d %s", t, i, "h");
                } else {
                    PLOGI("DefOrder", "thread %d line %d %s", t, i, "m");
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    (void)logFlushDeferred();
    std::vector<int> next(kThreads, 0);
    size_t lines = 0;
    for (const Record& record : capture.records()) {
        if (record.tag != "DefOrder") continue;
        int t = -1, i = -1;
        char kind[2] = {};
        ASSERT_EQ(std::sscanf(record.text.c_str(), "thread %d line %d %1s", &t, &i, kind), 3)
                << record.text;
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        ASSERT_EQ(i, next[static_cast<size_t>(t)]) << "thread " << t;
        EXPECT_EQ(kind[0], i % 3 == 0 ? 'h' : 'm');
        ++next[static_cast<size_t>(t)];
        ++lines;
    }
    EXPECT_EQ(lines, size_t{kThreads} * kLines);
}

// Two threads taking turns: lines of different threads go in the order of their capture. Each
// turn begins a tick of the capture counter after the last one's line (lines within one tick
// keep no order between threads; an emulator's counter moves a microsecond at a time).
TEST_F(DeferredTest, ThreadsTakingTurnsKeepTheTurnsOrder) {
    permitAll("DefTurns");
    constexpr int kTurns = 2000;
    ASSERT_TRUE(logDeferWrites());
    RecordCapture capture;
    std::atomic<int> turn{0};
    std::atomic<uint64_t> lastTicks{0};
    auto player = [&turn, &lastTicks](int side) {
        for (int i = side; i < kTurns; i += 2) {
            while (turn.load(std::memory_order_acquire) != i) std::this_thread::yield();
            while (plogCpuTicks() <= lastTicks.load(std::memory_order_relaxed)) {
            }
            PLOGI("DefTurns", "turn %d", i);
            lastTicks.store(plogCpuTicks(), std::memory_order_relaxed);
            turn.store(i + 1, std::memory_order_release);
        }
    };
    std::thread a(player, 0), b(player, 1);
    a.join();
    b.join();
    (void)logFlushDeferred();
    std::vector<std::string> texts;
    for (const Record& record : capture.records()) {
        if (record.tag == "DefTurns") texts.push_back(record.text);  // not the flood warning
    }
    ASSERT_EQ(texts.size(), size_t{kTurns});
    for (size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(texts[i], "turn " + std::to_string(i));
}

// An error is written at once, after the lines pending before it; no flush is needed.
TEST_F(DeferredTest, ErrorComesAfterPendingLinesAtOnce) {
    permitAll("DefError");
    ASSERT_TRUE(logDeferWrites());
    plog_detail::pauseDeferredWriterForTest(true);
    RecordCapture capture;
    PLOGI("DefError", "before %d", 1);
    _log("DefError", PLOG_DEBUG).__print_log_("before %d", 2);
    EXPECT_TRUE(capture.records().empty());
    PLOGE("DefError", "the error");
    EXPECT_THAT(textsOf(capture.records()),
                ::testing::ElementsAre("before 1", "before 2", "the error"));
}

TEST_F(DeferredTest, FlushRecordedWritesPendingLinesFirst) {
    permitAll("DefFlush");
    ASSERT_TRUE(logDeferWrites());
    plog_detail::pauseDeferredWriterForTest(true);
    RecordCapture capture;
    PLOGI("DefFlush", "pending");
    (void)logFlushRecorded();
    EXPECT_THAT(textsOf(capture.records()), ::testing::ElementsAre("pending"));
}

// The stop writes what is pending; after it, lines are written on their callers again.
TEST_F(DeferredTest, StopWritesPendingAndLinesAreSynchronousAfter) {
    permitAll("DefStop");
    ASSERT_TRUE(logDeferWrites());
    plog_detail::pauseDeferredWriterForTest(true);
    RecordCapture capture(7);
    EXPECT_EQ(PLOGI("DefStop", "queued"), 1);
    logStopDeferring();
    EXPECT_THAT(textsOf(capture.records()), ::testing::ElementsAre("queued"));
    EXPECT_EQ(PLOGI("DefStop", "direct"), 7);  // the log write's own result again
    EXPECT_EQ(capture.records().size(), 2u);
}

// ---- A full queue ----

TEST_F(DeferredTest, FullQueueDropsAndCountsWhatItDropped) {
    permitAll("DefFull");
    LogDeferOptions options;
    options.queueBytes = 16 * 1024;  // the least
    ASSERT_TRUE(logDeferWrites(options));
    plog_detail::pauseDeferredWriterForTest(true);
    RecordCapture capture;
    int taken = 0, dropped = 0;
    std::thread writer([&] {  // a thread of its own: a queue of the size set
        for (int i = 0; i < 2000; ++i) (PLOGI("DefFull", "line %d", i) == 1 ? taken : dropped)++;
    });
    writer.join();
    ASSERT_GT(dropped, 0);
    (void)logFlushDeferred();
    size_t lines = 0;
    std::string report;
    for (const Record& record : capture.records()) {
        if (record.tag == "DefFull") ++lines;
        if (record.tag == "pipelinelog" && record.text.find("dropped") != std::string::npos) {
            report = record.text;
        }
    }
    EXPECT_EQ(lines, static_cast<size_t>(taken));
    EXPECT_THAT(report, ::testing::HasSubstr(std::to_string(dropped) + " lines dropped on thread"));
    // The dump counts every drop reported in the process.
    EXPECT_GE(dumpFigure("dropped"), static_cast<uint64_t>(dropped));
}

TEST_F(DeferredTest, WaitingOptionLosesNone) {
    permitAll("DefWait");
    LogDeferOptions options;
    options.queueBytes = 16 * 1024;
    options.fullWaitMicroseconds = 2 * 1000 * 1000;
    ASSERT_TRUE(logDeferWrites(options));
    RecordCapture capture;
    std::thread writer([] {
        for (int i = 0; i < 5000; ++i) PLOGI("DefWait", "line %d", i);
    });
    writer.join();
    (void)logFlushDeferred();
    size_t lines = 0;
    for (const Record& record : capture.records()) {
        EXPECT_EQ(record.text.find("dropped"), std::string::npos) << record.text;
        if (record.tag == "DefWait") ++lines;
    }
    EXPECT_EQ(lines, 5000u);
}

// A caller built against a header that knew fewer fields: those it did not know keep their
// defaults, and nothing past its structure is read.
TEST_F(DeferredTest, OptionsOfAnOlderHeaderKeepTheNewerFieldsDefault) {
    permitAll("DefOlder");
    auto older = std::make_unique<unsigned char[]>(offsetof(LogDeferOptions, niceness));
    LogDeferOptions full;
    full.queueBytes = 64 * 1024;
    full.structSize = static_cast<uint32_t>(offsetof(LogDeferOptions, niceness));
    std::memcpy(older.get(), &full, offsetof(LogDeferOptions, niceness));
    ASSERT_TRUE(logDeferWrites(*reinterpret_cast<const LogDeferOptions*>(older.get())));
    EXPECT_EQ(dumpFigure("queue_bytes"), 64u * 1024);
}

// ---- Dump ----

TEST_F(DeferredTest, DumpTellsWhetherTheWriterRuns) {
    ASSERT_TRUE(logDeferWrites());
    EXPECT_THAT(logDumpString(), ::testing::HasSubstr("deferred writer on queues="));
    logStopDeferring();
    EXPECT_THAT(logDumpString(), ::testing::HasSubstr("deferred writer off"));
}

TEST_F(DeferredTest, CallerStampPutsTimeAndThreadFirst) {
    permitAll("DefStamp");
    LogDeferOptions options;
    options.callerStamp = true;
    ASSERT_TRUE(logDeferWrites(options));
    RecordCapture capture;
    PLOGI("DefStamp", "stamped %d", 1);
    (void)logFlushDeferred();
    EXPECT_THAT(textsOf(capture.records()),
                ::testing::ElementsAre(
                        ::testing::MatchesRegex("\\[[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} tid " +
                                                std::to_string(gettid()) + "\\] stamped 1")));
}

// ---- Exit, fork, unload ----

// Lines pending at exit, and those atexit handlers registered before and after the start write,
// are all written, in order.
TEST(DeferredDeathTest, ExitWritesEveryLine) {
    EXPECT_EXIT(
            {
                permitAll("DefExit");
                std::atexit([] { PLOGI("DefExit", "registered before %d", 1); });
                (void)logDeferWrites();
                plog_detail::pauseDeferredWriterForTest(true);
                std::atexit([] { PLOGI("DefExit", "registered after %d", 2); });
                for (int i = 0; i < 3; ++i) PLOGI("DefExit", "pending %d", i);
                std::exit(0);
            },
            ::testing::ExitedWithCode(0),
            "pending 0.*pending 1.*pending 2.*registered after 2.*registered before 1");
}

TEST(DeferredDeathTest, FatalComesAfterPendingLines) {
    EXPECT_DEATH(
            {
                permitAll("DefFatal");
                (void)logDeferWrites();
                plog_detail::pauseDeferredWriterForTest(true);
                PLOGI("DefFatal", "pending %d", 1);
                PLOGF("DefFatal", "the end");
            },
            "pending 1.*the end");
}

TEST(DeferredDeathTest, FailedCheckComesAfterPendingLines) {
    EXPECT_DEATH(
            {
                permitAll("DefCheck");
                (void)logDeferWrites();
                plog_detail::pauseDeferredWriterForTest(true);
                PLOGI("DefCheck", "pending %d", 1);
                PLOG_CHECK(errno == -12345, "DefCheck", "checked");
            },
            "pending 1.*Check failed");
}

// A crash writes the lines pending for the log, with the library's own formatter, the crashing
// thread's first, before the signal goes on.
TEST(DeferredDeathTest, CrashWritesPendingLines) {
    EXPECT_DEATH(
            {
                permitAll("DefCrash");
                (void)logDeferWrites();
                plog_detail::pauseDeferredWriterForTest(true);
                PLOGI("DefCrash", "pending %d %s", 1, "one");
                _log("DefCrash", PLOG_INFO).__print_log_("pending %d", 2);
                PLOGI("DefCrash", "pending %.1f", 3.0);
                std::raise(SIGSEGV);
            },
            "the lines pending for the log follow.*pending 1 one.*pending 2.*pending 3.0.*end of "
            "the pending lines at the crash: 3 written");
}

// With recording configured, the pending lines and the recorded records go out in one capture
// order, within the crash write's one bound.
TEST(DeferredDeathTest, CrashMergesPendingLinesWithRecordedRecords) {
    EXPECT_DEATH(
            {
                logRecordLevels("DefMerge", PLOG_TRACE);
                (void)logDeferWrites();
                plog_detail::pauseDeferredWriterForTest(true);
                PLOGI("DefMerge", "first %d", 1);
                PLOGV("DefMerge", "second %d", 2);  // suppressed at the default level: recorded
                PLOGI("DefMerge", "third %d", 3);
                std::raise(SIGSEGV);
            },
            "the recorded records follow.*first 1.*recorded.*second 2.*third 3.*end of the "
            "recorded records at the crash: 3 written");
}

// A child writes its own lines and none of the parent's; the parent writes its own once.
TEST_F(DeferredTest, ForkedChildWritesItsLinesAndNoneOfTheParents) {
    permitAll("DefFork");
    ASSERT_TRUE(logDeferWrites());
    plog_detail::pauseDeferredWriterForTest(true);
    RecordCapture capture;
    for (int i = 0; i < 5; ++i) PLOGI("DefFork", "parent %d", i);
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        plog_host::stopCapture();
        (void)dup2(pipeEnds[1], STDERR_FILENO);
        for (int i = 0; i < 3; ++i) PLOGI("DefFork", "child %d", i);
        (void)logFlushDeferred();
        _exit(0);
    }
    (void)close(pipeEnds[1]);
    std::string childText;
    char buffer[512];
    for (ssize_t n; (n = read(pipeEnds[0], buffer, sizeof(buffer))) > 0;)
        childText.append(buffer, static_cast<size_t>(n));
    (void)close(pipeEnds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_THAT(childText, ::testing::ContainsRegex("child 0.*child 1.*child 2"));
    EXPECT_THAT(childText, ::testing::Not(::testing::HasSubstr("parent")));
    plog_detail::pauseDeferredWriterForTest(false);
    (void)logFlushDeferred();
    EXPECT_THAT(textsOf(capture.records()),
                ::testing::ElementsAre("parent 0", "parent 1", "parent 2", "parent 3", "parent 4"));
}

// Lines of a component still pending when it is unloaded are written whole: their formats and
// tag names were copied, and their own tag, destroyed meanwhile, is not touched.
TEST_F(DeferredTest, LinesOfAnUnloadedComponentAreWritten) {
    const auto properties = plog_host::propertySnapshot();
    setProperty(levelKey("UnloadMuted"), "-1");  // the component's fatal lines stay suppressed
    std::vector<Record> direct;
    {
        RecordCapture capture;
        void* component = dlopen(PLOG_UNLOAD_COMPONENT, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(component, nullptr) << dlerror();
        auto logPass = reinterpret_cast<int (*)(int)>(dlsym(component, "plogUnloadComponentLog"));
        ASSERT_NE(logPass, nullptr);
        (void)logPass(0);
        ASSERT_EQ(dlclose(component), 0);
        direct = capture.records();
    }
    ASSERT_TRUE(logDeferWrites());
    plog_detail::pauseDeferredWriterForTest(true);
    RecordCapture capture;
    void* component = dlopen(PLOG_UNLOAD_COMPONENT, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(component, nullptr) << dlerror();
    auto logPass = reinterpret_cast<int (*)(int)>(dlsym(component, "plogUnloadComponentLog"));
    ASSERT_NE(logPass, nullptr);
    (void)logPass(0);
    ASSERT_EQ(dlclose(component), 0);
    (void)logFlushDeferred();
    std::vector<Record> deferred = capture.records();
    ASSERT_EQ(deferred.size(), direct.size());
    for (size_t i = 0; i < direct.size(); ++i) {
        EXPECT_EQ(deferred[i].tag, direct[i].tag) << i;
        EXPECT_EQ(deferred[i].priority, direct[i].priority) << i;
        EXPECT_EQ(deferred[i].text, direct[i].text) << i;
    }
    plog_host::restoreProperties(properties);
}

}  // namespace
