// The recorder's time: the tick clock's calibration against CLOCK_MONOTONIC, and the text of
// a time.
#include "pipelineLogRecordTime.h"

#include <algorithm>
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

// The conversion of capture ticks (plogCpuTicks()) to CLOCK_REALTIME: pieces, each from its
// first tick on, `nanoseconds` of CLOCK_MONOTONIC at `ticks` and `rate` nanoseconds a tick from
// there, plus `realOffset` for CLOCK_REALTIME. A piece is added at most once per second of reads
// (and rarer as the process ages), starting kPieceLead ahead of the counter, so that a record
// stored before it is added never falls in it: every record's time is fixed once stored, the
// same in every output. The pieces join end to end and steer towards the clock over a second,
// so that times never step back along the counter. Written under sClockMutex, each piece before
// gPieceCount counts it; read without a lock (a crash's write too).
struct Piece {
    uint64_t ticks;
    int64_t nanoseconds;
    double rate;
    int64_t realOffset;
};
constexpr size_t kPiecesMax = 1024;
constexpr int64_t kPieceLead = 10000000;          // 10 ms of ticks ahead of the counter
constexpr int64_t kSteerSpan = 1000000000;        // a piece meets the clock one second on
constexpr int64_t kPieceSpacingMin = 1000000000;  // a second, or 1/64 of the process's age
Piece gPieces[kPiecesMax];
std::atomic<size_t> gPieceCount{0};

// The long-run rate: the first sample and the latest.
struct TickClock {
    uint64_t ticks0 GUARDED_BY(sClockMutex) = 0;
    int64_t nanoseconds0 GUARDED_BY(sClockMutex) = 0;
};
TickClock& tickClock() {
    return plog_internal::neverDestroyed<TickClock>();
}

// The local time's offset from UTC, as last found by localtime_r(), for a write that takes no
// lock (a crash's).
std::atomic<int64_t> gLocalOffsetSeconds{0};

// A tick count and the monotonic time it stands for, read as close together as may be.
void samplePair(uint64_t* ticks, int64_t* nanoseconds) {
    const int64_t before = plog_internal::monotonicNanoseconds();
    *ticks = plogCpuTicks();
    const int64_t after = plog_internal::monotonicNanoseconds();
    *nanoseconds = before + (after - before) / 2;
}

// The piece that converts `ticks`: the last one starting at or before them (the first for
// ticks before every piece); null before the clock was calibrated.
const Piece* pieceOf(uint64_t ticks) {
    const size_t count = gPieceCount.load(std::memory_order_acquire);
    if (count == 0) return nullptr;
    size_t low = 0;
    size_t high = count;  // the answer lies in [low, high)
    while (high - low > 1) {
        const size_t middle = low + (high - low) / 2;
        if (gPieces[middle].ticks <= ticks) {
            low = middle;
        } else {
            high = middle;
        }
    }
    return &gPieces[low];
}

int64_t monotonicAt(const Piece& piece, uint64_t ticks) {
    const double span = static_cast<double>(static_cast<int64_t>(ticks - piece.ticks));
    return piece.nanoseconds + static_cast<int64_t>(span * piece.rate);
}

void addPieceLocked(const Piece& piece) REQUIRES(sClockMutex) {
    const size_t count = gPieceCount.load(std::memory_order_relaxed);
    gPieces[count] = piece;
    gPieceCount.store(count + 1, std::memory_order_release);
}

void noteLocalOffset(time_t seconds) {
    tm local{};
    if (localtime_r(&seconds, &local) != nullptr) {
        gLocalOffsetSeconds.store(local.tm_gmtoff, std::memory_order_relaxed);
    }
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
    std::lock_guard<std::mutex> lock(sClockMutex);  // a read may convert times meanwhile
    if (gPieceCount.load(std::memory_order_relaxed) != 0) return;
    TickClock& clock = tickClock();
    samplePair(&clock.ticks0, &clock.nanoseconds0);
    uint64_t ticks;
    int64_t nanoseconds;
    do {  // a millisecond: the rate to a few parts in 10^5 until later pieces steer it
        samplePair(&ticks, &nanoseconds);
    } while (nanoseconds - clock.nanoseconds0 < 1000000);
    const double rate = ticks > clock.ticks0
                                ? static_cast<double>(nanoseconds - clock.nanoseconds0) /
                                          static_cast<double>(ticks - clock.ticks0)
                                : 1.0;
    const int64_t real = plog_internal::realtimeNanoseconds();
    addPieceLocked(Piece{clock.ticks0, clock.nanoseconds0, rate,
                         real - plog_internal::monotonicNanoseconds()});
    noteLocalOffset(static_cast<time_t>(real / 1000000000));
}

void refreshClock() {
    uint64_t ticks;
    int64_t monotonic;
    samplePair(&ticks, &monotonic);
    const int64_t realOffset = plog_internal::realtimeNanoseconds() - monotonic;
    std::lock_guard<std::mutex> lock(sClockMutex);
    const size_t count = gPieceCount.load(std::memory_order_relaxed);
    if (count == 0 || count == kPiecesMax) return;  // the last piece goes on for ever
    const Piece& last = gPieces[count - 1];
    const TickClock& clock = tickClock();
    const int64_t age = monotonic - clock.nanoseconds0;
    if (monotonic - last.nanoseconds < std::max(kPieceSpacingMin, age / 64) ||
        ticks <= clock.ticks0) {
        return;
    }
    // The rate over the whole run so far, and where the new piece starts.
    const double longRun = static_cast<double>(age) / static_cast<double>(ticks - clock.ticks0);
    const auto lead = static_cast<uint64_t>(static_cast<double>(kPieceLead) / longRun);
    const uint64_t start = ticks + lead;
    const int64_t startAt = monotonicAt(last, start);
    // Steered to meet the clock a second after its start, within 10 % of the long-run rate.
    const double steerTicks = static_cast<double>(kSteerSpan) / longRun;
    const double target = static_cast<double>(monotonic + kPieceLead + kSteerSpan - startAt);
    const double rate = std::min(std::max(target / steerTicks, longRun * 0.9), longRun * 1.1);
    // The wall clock's offset only grows here: set back, the clock would step times back.
    addPieceLocked(Piece{start, startAt, rate, std::max(last.realOffset, realOffset)});
}

int64_t realtimeOfTicks(uint64_t ticks) {
    const Piece* piece = pieceOf(ticks);
    if (piece == nullptr) return 0;
    return monotonicAt(*piece, ticks) + piece->realOffset;
}

char* formatTimeLockFree(uint64_t ticks, char* out) {
    const int64_t local = realtimeOfTicks(ticks) +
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
