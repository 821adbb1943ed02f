// The deferred writer in wall time, against the same lines written on their callers: the caller's
// time per Frame line on one thread and on eight, with a sink that discards and with one that
// costs what a device's log write costs (a datagram per line to a reader on a Unix socket); and
// how many lines a second the writer gets to a sink against one thread writing to it itself. The
// program's own record writer takes the place of the log, as on a device. Run with
// --benchmark_repetitions and --benchmark_enable_random_interleaving, so that the compared cases
// alternate (scripts/bench-deferred).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "pipelineLog.h"
#include "pipelineLogPlatform.h"

namespace {

enum class Sink { Discard, Socket };
std::atomic<Sink> gSink{Sink::Discard};
std::atomic<uint64_t> gLines{0};
int gSocket[2] = {-1, -1};

// A reader of the socket's datagrams for the life of the program, as the log daemon.
void startReader() {
    static const bool sStarted = [] {
        if (socketpair(AF_UNIX, SOCK_DGRAM, 0, gSocket) != 0) return false;
        std::thread([] {
            char datagram[4096];
            while (recv(gSocket[1], datagram, sizeof(datagram), 0) >= 0) {
            }
        }).detach();
        return true;
    }();
    (void)sStarted;
}

// The latency case's lines carry their call's steady time; the sink keeps how long each took.
constexpr char kLatencyTag[] = "CamDeferLatency";
std::vector<int64_t> gLatencies;  // written by the one thread that writes records, then read

int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
}

}  // namespace

extern "C" int __android_log_write(int prio, const char* tag, const char* text) {
    gLines.fetch_add(1, std::memory_order_relaxed);
    if (std::strcmp(tag, kLatencyTag) == 0) {
        gLatencies.push_back(steadyNanoseconds() - std::strtoll(text, nullptr, 10));
    }
    if (gSink.load(std::memory_order_relaxed) == Sink::Socket) {
        // A header, the tag and the text in one datagram, as liblog sends them.
        char datagram[1200];
        const size_t tagLength = std::strlen(tag) + 1, textLength = std::strlen(text) + 1;
        datagram[0] = static_cast<char>(prio);
        std::memcpy(datagram + 1, tag, tagLength);
        std::memcpy(datagram + 1 + tagLength, text, textLength);
        return static_cast<int>(send(gSocket[0], datagram, 1 + tagLength + textLength, 0));
    }
    __asm__ __volatile__("" : : "r"(prio), "r"(tag), "r"(text) : "memory");
    return 1;
}

namespace {

int frameLine(int frame) {
    return PLOGI("CamDeferBench", "frame %d: %d buffers, exposure %.3f ms", frame, 4 + (frame & 3),
                 33.3333 + (frame & 7));
}

// The writer on (deferred) or off for a case; thread 0 starts and stops it.
void setUp(benchmark::State& state, bool deferred, Sink sink) {
    if (state.thread_index() != 0) return;
    gSink.store(sink, std::memory_order_relaxed);
    if (sink == Sink::Socket) startReader();
    if (deferred) {
        LogDeferOptions options;
        options.queueBytes = size_t{16} * 1024 * 1024;
        options.totalBytes = size_t{256} * 1024 * 1024;
        options.fullWaitMicroseconds = 1000 * 1000;  // a line dropped would cost less than one kept
        (void)logDeferWrites(options);
    }
}
void tearDown(benchmark::State& state, bool deferred) {
    if (state.thread_index() != 0) return;
    if (deferred) logStopDeferring();
    gSink.store(Sink::Discard, std::memory_order_relaxed);
}

// The caller's time per line, in bursts of kBurst lines that the queue holds: between bursts,
// untimed, a flush writes what is pending, so that a caller never waits for room.
constexpr int kBurst = 2000;
void BM_CallerFrame(benchmark::State& state, bool deferred, Sink sink) {
    setUp(state, deferred, sink);
    int frame = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(frameLine(++frame));
        if (frame % kBurst == 0) {
            state.PauseTiming();
            (void)logFlushDeferred();
            state.ResumeTiming();
        }
    }
    tearDown(state, deferred);
}
BENCHMARK_CAPTURE(BM_CallerFrame, SyncDiscard, false, Sink::Discard)
        ->Threads(1)
        ->Threads(8)
        ->UseRealTime();
BENCHMARK_CAPTURE(BM_CallerFrame, DeferredDiscard, true, Sink::Discard)
        ->Threads(1)
        ->Threads(8)
        ->UseRealTime();
BENCHMARK_CAPTURE(BM_CallerFrame, SyncSocket, false, Sink::Socket)->Threads(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_CallerFrame, DeferredSocket, true, Sink::Socket)->Threads(1)->UseRealTime();

// Lines a second that reach the sink: one thread writing them itself, or the writer writing what
// one thread queues, timed until the sink has them all.
void BM_SinkLines(benchmark::State& state, bool deferred, Sink sink) {
    setUp(state, deferred, sink);
    constexpr int kLines = 20000;
    int frame = 0;
    for (auto _ : state) {
        const uint64_t target = gLines.load(std::memory_order_relaxed) + kLines;
        for (int i = 0; i < kLines; ++i) benchmark::DoNotOptimize(frameLine(++frame));
        while (gLines.load(std::memory_order_relaxed) < target) std::this_thread::yield();
    }
    state.SetItemsProcessed(state.iterations() * kLines);
    tearDown(state, deferred);
}
BENCHMARK_CAPTURE(BM_SinkLines, SyncSocket, false, Sink::Socket)->UseRealTime();
BENCHMARK_CAPTURE(BM_SinkLines, DeferredSocket, true, Sink::Socket)->UseRealTime();

// From a line's call to its write, with one thread writing 100,000 lines a second (one every
// 10 us, paced by the clock) to the socket sink for a second: the 50th and 99th percentile and
// the worst, in microseconds.
void BM_LatencyAt100k(benchmark::State& state) {
    setUp(state, true, Sink::Socket);
    constexpr int kLines = 100000;
    constexpr int64_t kGap = 10000;
    gLatencies.clear();
    gLatencies.reserve(size_t{kLines} * 4);
    for (auto _ : state) {
        const int64_t start = steadyNanoseconds();
        for (int i = 0; i < kLines; ++i) {
            while (steadyNanoseconds() < start + i * kGap) {
            }
            PLOGI(kLatencyTag, "%lld", static_cast<long long>(steadyNanoseconds()));
        }
        (void)logFlushDeferred();
    }
    tearDown(state, true);
    std::vector<int64_t> sorted = gLatencies;
    std::sort(sorted.begin(), sorted.end());
    if (!sorted.empty()) {
        state.counters["p50_us"] = static_cast<double>(sorted[sorted.size() / 2]) / 1000;
        state.counters["p99_us"] = static_cast<double>(sorted[sorted.size() * 99 / 100]) / 1000;
        state.counters["max_us"] = static_cast<double>(sorted.back()) / 1000;
    }
}
BENCHMARK(BM_LatencyAt100k)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
