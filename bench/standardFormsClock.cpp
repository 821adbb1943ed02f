// The coarse clock of an EVERY_MS skip, in wall time: the library's reader (the vDSO's own entry,
// from src/pipelineLogClock.cpp's object, linked in) against the standard clock_gettime(), in the
// shape of the skip's test, beside the library's own skip through its shared library. Run in
// alternating rounds by scripts/bench-standard-forms; bench/standardFormsSteps.py counts the
// instructions of one call of each read by single steps (valgrind maps no vDSO).
#include <benchmark/benchmark.h>

#include <cstdint>

#include "pipelineLog.h"
#include "pipelineLogClock.h"

namespace {

constexpr int64_t kInterval = int64_t{3600} * 1000 * 1000000;  // the skip case's hour

// The skip's test once the tick is known, through the library's reader and through
// clock_gettime(). Not inlined, so that a debugger can count each call.
[[gnu::noinline]] bool withinByReader(int64_t tick, int64_t last) {
    if (tick >= kInterval) return false;
    return plog_internal::coarseReaderNanoseconds() + tick - last < kInterval;
}

[[gnu::noinline]] bool withinByClockGettime(int64_t tick, int64_t last) {
    if (tick >= kInterval) return false;
    return plog_internal::coarseNanoseconds() + tick - last < kInterval;
}

enum class Clock { Reader, ClockGettime };

template <Clock kClock>
void BM_StandardFormClock(benchmark::State& state) {
    const int64_t tick = plog_internal::prepareCoarseReader();
    const bool vdso = plog_internal::gCoarseRead.load() != &clock_gettime;
    state.SetLabel(vdso ? "vDSO entry" : "no vDSO entry: both read clock_gettime()");
    const int64_t last = plog_internal::monotonicNanoseconds();
    for (auto _ : state) {
        if (kClock == Clock::Reader) {
            benchmark::DoNotOptimize(withinByReader(tick, last));
        } else {
            benchmark::DoNotOptimize(withinByClockGettime(tick, last));
        }
    }
}

BENCHMARK_TEMPLATE(BM_StandardFormClock, Clock::Reader);
BENCHMARK_TEMPLATE(BM_StandardFormClock, Clock::ClockGettime);

// The case the reader serves: an EVERY_MS line permitted by level and skipped by its limit.
void BM_EveryMsSkipped(benchmark::State& state) {
    int frame = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
                PLOGD_EVERY_MS("CamStandardFormsEveryMs", 3600 * 1000, "frame %d", ++frame));
    }
}

BENCHMARK(BM_EveryMsSkipped);

}  // namespace

BENCHMARK_MAIN();
