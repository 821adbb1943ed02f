// The recorder's time: the tick clock's calibration against CLOCK_MONOTONIC, and the text of
// a time.
#include "pipelineLogRecordTime.h"

#include <atomic>
#include <charconv>
#include <cstring>
#include <ctime>
#include <mutex>

#include "pipelineLogClock.h"
#include "pipelineLogLocks.h"
#include "pipelineLogNeverDestroyed.h"
#include "pipelineLogPlatform.h"

namespace plog_internal::recorder {

PLOG_NO_DESTROY std::mutex sClockMutex;

namespace {

// plogCpuTicks() against CLOCK_MONOTONIC: a pair sampled when recording is first configured,
// and a rate measured then, refined by every later conversion over the longer span.
struct TickClock {
    uint64_t ticks0 GUARDED_BY(sClockMutex) = 0;
    int64_t nanoseconds0 GUARDED_BY(sClockMutex) = 0;
    double nanosecondsPerTick GUARDED_BY(sClockMutex) = 1.0;
};
TickClock& tickClock() {
    return plog_internal::neverDestroyed<TickClock>();
}

// The clock's figures for a write that takes no lock (a fatal message's, a crash's): the rate
// (a double's bits) and the local time's offset from UTC, published whenever they are measured.
std::atomic<uint64_t> gRateBits{0};
std::atomic<int64_t> gLocalOffsetSeconds{0};

void publishRate(double nanosecondsPerTick) {
    uint64_t bits;
    std::memcpy(&bits, &nanosecondsPerTick, sizeof(bits));
    gRateBits.store(bits, std::memory_order_relaxed);
}

// A tick count and the monotonic time it stands for, read as close together as may be.
void samplePair(uint64_t* ticks, int64_t* nanoseconds) {
    const int64_t before = plog_internal::monotonicNanoseconds();
    *ticks = plogCpuTicks();
    const int64_t after = plog_internal::monotonicNanoseconds();
    *nanoseconds = before + (after - before) / 2;
}

// `value` (never more than `count` digits here) zero-padded to `count` digits: written by
// std::to_chars, then moved right and padded when shorter.
char* digits(char* out, int value, int count) {
    char* const end = std::to_chars(out, out + 11, value).ptr;
    const int written = static_cast<int>(end - out);
    if (written >= count) return end;
    for (int i = written - 1; i >= 0; --i) out[i + count - written] = out[i];
    for (int i = 0; i < count - written; ++i) out[i] = '0';
    return out + count;
}

}  // namespace

void calibrateClock() {
    std::lock_guard<std::mutex> lock(sClockMutex);  // a flush may convert times meanwhile
    TickClock& clock = tickClock();
    samplePair(&clock.ticks0, &clock.nanoseconds0);
    uint64_t ticks;
    int64_t nanoseconds;
    do {  // a millisecond: the rate to a few parts in 10^5 until a longer span refines it
        samplePair(&ticks, &nanoseconds);
    } while (nanoseconds - clock.nanoseconds0 < 1000000);
    if (ticks > clock.ticks0) {
        clock.nanosecondsPerTick = static_cast<double>(nanoseconds - clock.nanoseconds0) /
                                   static_cast<double>(ticks - clock.ticks0);
    }
    publishRate(clock.nanosecondsPerTick);
    const time_t now = static_cast<time_t>(plog_internal::realtimeNanoseconds() / 1000000000);
    tm local{};
    if (localtime_r(&now, &local) != nullptr) {
        gLocalOffsetSeconds.store(local.tm_gmtoff, std::memory_order_relaxed);
    }
}

char* formatTimeLockFree(uint64_t ticks, char* out) {
    double rate;
    const uint64_t bits = gRateBits.load(std::memory_order_relaxed);
    std::memcpy(&rate, &bits, sizeof(rate));
    if (bits == 0) rate = 1.0;
    const uint64_t ticksNow = plogCpuTicks();
    const int64_t realNow = plog_internal::realtimeNanoseconds();
    const double ago = static_cast<double>(static_cast<int64_t>(ticksNow - ticks)) * rate;
    const int64_t local = realNow - static_cast<int64_t>(ago) +
                          gLocalOffsetSeconds.load(std::memory_order_relaxed) * 1000000000;
    const int64_t seconds = ((local / 1000000000) % 86400 + 86400) % 86400;
    out = digits(out, static_cast<int>(seconds / 3600), 2);
    *out++ = ':';
    out = digits(out, static_cast<int>(seconds / 60 % 60), 2);
    *out++ = ':';
    out = digits(out, static_cast<int>(seconds % 60), 2);
    *out++ = '.';
    return digits(out, static_cast<int>((local % 1000000000 + 1000000000) % 1000000000 / 1000), 6);
}

TimeConverter::TimeConverter() {
    uint64_t ticks;
    int64_t monotonic;
    samplePair(&ticks, &monotonic);
    mRealMinusMonotonic = plog_internal::realtimeNanoseconds() - monotonic;
    std::lock_guard<std::mutex> lock(sClockMutex);
    TickClock& clock = tickClock();
    if (monotonic - clock.nanoseconds0 > 1000000000 && ticks > clock.ticks0) {
        clock.nanosecondsPerTick = static_cast<double>(monotonic - clock.nanoseconds0) /
                                   static_cast<double>(ticks - clock.ticks0);
    }
    mTicksNow = ticks;
    mMonotonicNow = monotonic;
    mRate = clock.nanosecondsPerTick;
    publishRate(mRate);
}

int64_t TimeConverter::realtime(uint64_t ticks) const {
    const double ago = static_cast<double>(static_cast<int64_t>(mTicksNow - ticks)) * mRate;
    return mMonotonicNow - static_cast<int64_t>(ago) + mRealMinusMonotonic;
}

char* DateStamp::format(int64_t realtime, bool withDate, char* out) {
    const time_t seconds = static_cast<time_t>(realtime / 1000000000);
    if (seconds != mCachedSecond) {  // localtime_r() costs more than the rest of a line
        mCachedSecond = seconds;
        tm local{};
        (void)localtime_r(&seconds, &local);
        gLocalOffsetSeconds.store(local.tm_gmtoff, std::memory_order_relaxed);
        char* at = mCachedText;
        at = digits(at, local.tm_mon + 1, 2);
        *at++ = '-';
        at = digits(at, local.tm_mday, 2);
        *at++ = ' ';
        at = digits(at, local.tm_hour, 2);
        *at++ = ':';
        at = digits(at, local.tm_min, 2);
        *at++ = ':';
        at = digits(at, local.tm_sec, 2);
        *at++ = '.';
    }
    constexpr size_t kDate = sizeof("MM-DD ") - 1;
    constexpr size_t kTime = sizeof("HH:MM:SS.") - 1;
    const char* from = withDate ? mCachedText : mCachedText + kDate;
    const size_t length = withDate ? kDate + kTime : kTime;
    std::memcpy(out, from, length);
    return digits(out + length, static_cast<int>((realtime % 1000000000) / 1000), 6);
}

}  // namespace plog_internal::recorder
