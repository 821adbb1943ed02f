// The recorder's time: capture ticks (plogCpuTicks()) against the system's clocks, and the text
// of a time in a written record.
#pragma once

#include <cstdint>
#include <ctime>

namespace plog_internal::recorder {

// Once, when recording is first configured: measures the tick rate for a millisecond.
void calibrateClock();

// For a read of the records, which may take the clock lock: adds to the conversion of ticks to
// time, for the ticks from a little ahead of now on, at most once a second.
void refreshClock();

// CLOCK_REALTIME nanoseconds of capture `ticks`: the same for the same ticks at every call, and
// never less for more ticks. Takes no lock (and may run in a signal handler).
int64_t realtimeOfTicks(uint64_t ticks);

// Writes the local "HH:MM:SS.uuuuuu" of capture `ticks` without a lock or a call that may take
// one (no localtime_r): with the local time's offset last found. For a write at a crash.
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

// The time of records for one read of the rings: their realtime and its text.
class TimeConverter {
  public:
    TimeConverter() { refreshClock(); }
    int64_t realtime(uint64_t ticks) const { return realtimeOfTicks(ticks); }
    char* format(int64_t realtime, bool withDate, char* out) {
        return mStamp.format(realtime, withDate, out);
    }

  private:
    DateStamp mStamp;
};

}  // namespace plog_internal::recorder
