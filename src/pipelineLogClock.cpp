// The coarse clock's tick, asked for once (pipelineLogClock.h).
#include "pipelineLogClock.h"

int64_t plog_internal::coarseTickNanoseconds() {
    timespec resolution{};
    if (clock_getres(CLOCK_MONOTONIC_COARSE, &resolution) != 0) return INT64_MAX;
    return toNanoseconds(resolution);
}
