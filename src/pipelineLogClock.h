// Every clock the library reads, by name: each caller keeps its clock's kind and cost.
#pragma once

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

// The coarse clock's tick in nanoseconds, INT64_MAX when there is no coarse clock.
[[gnu::cold]] int64_t coarseTickNanoseconds();

}  // namespace plog_internal
