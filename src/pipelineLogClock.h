// Every clock the library reads, by name: each caller keeps its clock's kind and cost.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>

namespace plog_internal {

inline int64_t toNanoseconds(const timespec& time) {
    return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// clock_gettime() of `clock`, which cannot fail for the clocks the library names.
inline int64_t clockNanoseconds(clockid_t clock) {
    timespec now{};
    (void)clock_gettime(clock, &now);
    return toNanoseconds(now);
}

// The exact steady clock: PLOGx_EVERY_MS's decision, the recorder's calibration.
inline int64_t monotonicNanoseconds() {
    return clockNanoseconds(CLOCK_MONOTONIC);
}

// Wall time, for the text of recorded lines.
inline int64_t realtimeNanoseconds() {
    return clockNanoseconds(CLOCK_REALTIME);
}

// The steady clock as of its last tick, through clock_gettime(): cheap spacing of rare work.
inline int64_t coarseNanoseconds() {
    return clockNanoseconds(CLOCK_MONOTONIC_COARSE);
}

// The calling thread's CPU time.
inline int64_t threadCpuNanoseconds() {
    return clockNanoseconds(CLOCK_THREAD_CPUTIME_ID);
}

// The steady clock as std::chrono has it, for deadlines and timed waits.
using SteadyTime = std::chrono::steady_clock::time_point;
inline SteadyTime steadyNow() {
    return std::chrono::steady_clock::now();
}

// ---- The coarse clock on the EVERY_MS skip ----
// Read through the kernel's own entry in the vDSO where the C library lets it be found, as a
// skip costs little more than that read and clock_gettime()'s wrapper nearly doubles it; else
// through clock_gettime().

using ClockRead = int (*)(clockid_t, timespec*);
// Null until prepareCoarseReader().
// Hidden, so that the skip reads it as it reads its own unit's data, with no GOT load.
[[gnu::visibility("hidden")]] extern std::atomic<ClockRead> gCoarseRead;

// Sets the reader once, and returns the coarse clock's tick in nanoseconds, INT64_MAX when
// there is no coarse clock.
[[gnu::cold]] int64_t prepareCoarseReader();

// The coarse clock through its reader; prepareCoarseReader() has run (and its result reached
// this thread).
[[gnu::always_inline]] inline int64_t coarseReaderNanoseconds() {
    timespec now{};
    (void)gCoarseRead.load(std::memory_order_relaxed)(CLOCK_MONOTONIC_COARSE, &now);
    return toNanoseconds(now);
}

}  // namespace plog_internal
