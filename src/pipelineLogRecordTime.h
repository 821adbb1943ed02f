// The recorder's time: capture ticks (plogCpuTicks()) against the system's clocks, and the text
// of a time in a written record.
#pragma once

#include <cstdint>
#include <ctime>

namespace plog_internal::recorder {

// Once, when recording is first configured: measures the tick rate for a millisecond.
void calibrateClock();

// Writes the local "HH:MM:SS.uuuuuu" of capture `ticks` without a lock or a call that may take
// one (no localtime_r): from the last published rate and offset. For a write at a crash.
char* formatTimeLockFree(uint64_t ticks, char* out);

// The date stamp of a written record: "MM-DD HH:MM:SS.uuuuuu" (withDate) or "HH:MM:SS.uuuuuu",
// local time, the text up to the second cached from the last call. Not by printf: two printf
// calls a line would cost as much as the message's own.
class DateStamp {
  public:
    // Writes the stamp of `realtime` (nanoseconds of CLOCK_REALTIME) at `out`; returns the end.
    char* format(int64_t realtime, bool withDate, char* out);

  private:
    time_t mCachedSecond = -1;
    char mCachedText[sizeof("MM-DD HH:MM:SS.")] = {};
};

// Converts capture ticks to the realtime clock for one read of the rings, and writes their text.
class TimeConverter {
  public:
    TimeConverter();
    int64_t realtime(uint64_t ticks) const;
    char* format(int64_t realtime, bool withDate, char* out) {
        return mStamp.format(realtime, withDate, out);
    }

  private:
    uint64_t mTicksNow = 0;
    int64_t mMonotonicNow = 0;
    int64_t mRealMinusMonotonic = 0;
    double mRate = 1.0;
    DateStamp mStamp;
};

}  // namespace plog_internal::recorder
