// Prices the roads for a tag per camera: a suppressed macro on a held tag (one load and a
// compare) against the held spdlog check and against _log() by name on the same threads, a
// written macro on a held tag against the same message through _log(), and logIsLoggable()
// against a suppressed _log() for the same name. Registered in the same benchmark binary.
#include <benchmark/benchmark.h>

#include "benchRatios.h"

#include "pipelineLog.h"

namespace {

// Tags of their own, at the default level 4: verbose messages are suppressed, info ones written.
constexpr char kHeldName[] = "CamBenchHeld";
constexpr char kByName[] = "CamBenchHeldByName";
// Short, so that the roads' own costs are not lost beside formatting: both sides write it alike.
constexpr char kWrittenFormat[] = "frame %d";

LogPriority* heldTag() {
    static LogPriority* const sTag = Logger::instance()->findPriority(kHeldName);
    return sTag;
}

void BM_HeldSuppressed(benchmark::State& state) {
    LogPriority* tag = heldTag();
    int frame = 0;
    for (auto _ : state) benchmark::DoNotOptimize(PLOGV(tag, "frame %d", ++frame));
}

void BM_NameSuppressed(benchmark::State& state) {
    int frame = 0;
    for (auto _ : state) benchmark::DoNotOptimize(PLOGV(kByName, "frame %d", ++frame));
}

// A name site in an inline helper that two benchmarks call, as camera code logs from inline
// helpers and templates: its check stays inline in both callers, with no call per pass.
inline int helperLogsVerbose(int frame) {
    return PLOGV(kByName, "frame %d", frame);
}

void BM_HelperNameSuppressed(benchmark::State& state) {
    int frame = 0;
    for (auto _ : state) benchmark::DoNotOptimize(helperLogsVerbose(++frame));
}

// The helper's second caller; its own figure is the first one's.
void BM_HelperNameSuppressedOtherCaller(benchmark::State& state) {
    int frame = 0;
    for (auto _ : state) benchmark::DoNotOptimize(helperLogsVerbose(frame += 2));
}

void BM_HeldEnabled(benchmark::State& state) {
    LogPriority* tag = heldTag();
    for (auto _ : state) benchmark::DoNotOptimize(PLOG_ENABLED(tag, PLOG_VERBOSE));
}

void BM_LogByNameSuppressed(benchmark::State& state) {
    int frame = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(_log(kByName, PLOG_VERBOSE).__print_log_("frame %d", ++frame));
    }
}

void BM_IsLoggable(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(logIsLoggable(kByName, PLOG_VERBOSE));
}

void BM_HeldWritten(benchmark::State& state) {
    LogPriority* tag = heldTag();
    int frame = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(PLOGI(tag, kWrittenFormat, ++frame));
    }
}

void BM_LogWritten(benchmark::State& state) {
    int frame = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(_log(kHeldName, PLOG_INFO).__print_log_(kWrittenFormat, ++frame));
    }
}

void onHeldThreads(benchmark::internal::Benchmark* bench) {
    bench->Threads(1)->Threads(6)->Threads(8)->UseRealTime();
}

const bool kHeldTagRatios = addBenchRatios({
        {"suppressed macro on a held tag / held spdlog check, 1 thread", "BM_HeldSuppressed/1",
         "BM_SpdlogHeldShouldLog/1", 1.5},
        {"suppressed macro on a held tag / held spdlog check, 8 threads", "BM_HeldSuppressed/8",
         "BM_SpdlogHeldShouldLog/8", 1.5},
        {"suppressed _log by name / suppressed macro on a held tag, 6 threads",
         "BM_LogByNameSuppressed/6", "BM_HeldSuppressed/6", 30, BenchRatio::kAtLeast},
        {"written macro on a held tag / the same message through _log, 1 thread",
         "BM_HeldWritten/1", "BM_LogWritten/1", 1.0},
        {"logIsLoggable / suppressed _log, a known name, 1 thread", "BM_IsLoggable/1",
         "BM_LogByNameSuppressed/1", 1.2},
        {"logIsLoggable, known name, CPU per call, 6 threads / 1", "BM_IsLoggable/6 cpu",
         "BM_IsLoggable/1 cpu", 2},
        // At least 3: each of the 6 threads within 2x the wall time per call of one thread.
        {"logIsLoggable, known name, 6-thread / 1-thread throughput", "BM_IsLoggable/1",
         "BM_IsLoggable/6", 3, BenchRatio::kAtLeast},
        {"suppressed _log by name, CPU per call, 6 threads / 1", "BM_LogByNameSuppressed/6 cpu",
         "BM_LogByNameSuppressed/1 cpu", 0},
        {"PLOG_ENABLED on a held tag / held spdlog check, 1 thread", "BM_HeldEnabled/1",
         "BM_SpdlogHeldShouldLog/1", 1.5},
        {"PLOG_ENABLED on a held tag / suppressed macro on it, 1 thread", "BM_HeldEnabled/1",
         "BM_HeldSuppressed/1", 1.2},
        {"suppressed name macro in an inline helper of two callers / inline, 1 thread",
         "BM_HelperNameSuppressed/1", "BM_NameSuppressed/1", 1.2},
        {"the same, the helper's other caller / inline, 1 thread",
         "BM_HelperNameSuppressedOtherCaller/1", "BM_NameSuppressed/1", 1.2},
        {"suppressed _log by name, ns, 1 thread", "BM_LogByNameSuppressed/1", nullptr, 0},
        {"suppressed _log by name, ns, 6 threads", "BM_LogByNameSuppressed/6", nullptr, 0},
        {"suppressed macro on a name, ns, 1 thread", "BM_NameSuppressed/1", nullptr, 0},
        {"suppressed macro on a name, ns, 6 threads", "BM_NameSuppressed/6", nullptr, 0},
        {"suppressed macro on a held tag, ns, 1 thread", "BM_HeldSuppressed/1", nullptr, 0},
        {"suppressed macro on a held tag, ns, 6 threads", "BM_HeldSuppressed/6", nullptr, 0},
});

BENCHMARK(BM_HeldSuppressed)->Apply(onHeldThreads);
BENCHMARK(BM_NameSuppressed)->Threads(1)->Threads(6)->UseRealTime();
BENCHMARK(BM_HeldEnabled)->Threads(1)->UseRealTime();
BENCHMARK(BM_HelperNameSuppressed)->Threads(1)->UseRealTime();
BENCHMARK(BM_HelperNameSuppressedOtherCaller)->Threads(1)->UseRealTime();
BENCHMARK(BM_LogByNameSuppressed)->Threads(1)->Threads(6)->UseRealTime();
BENCHMARK(BM_IsLoggable)->Threads(1)->Threads(6)->UseRealTime();
BENCHMARK(BM_HeldWritten)->Threads(1)->UseRealTime();
BENCHMARK(BM_LogWritten)->Threads(1)->UseRealTime();

}  // namespace
