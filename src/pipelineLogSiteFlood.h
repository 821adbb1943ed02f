// The flood view: each call site's lines and bytes, its rate over a window of about 10 s, the
// warning when one site writes faster than a threshold, and an optional cap per site.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "pipelineLog.h"

namespace plog_internal {

using plog_detail::SiteEntry;

// Lines between a site's looks at the clock: the window and the rate are taken at every 64th
// line (and by the dump), so that a written line pays two adds and a test for them.
inline constexpr uint64_t kFloodCheckEvery = 64;
// The window's length, and the least time a rate is taken over.
inline constexpr int64_t kFloodWindowNs = 10'000'000'000;
inline constexpr int64_t kFloodLeastNs = 1'000'000'000;
// The least time between two rate warnings of one site.
inline constexpr int64_t kFloodWarnEveryNs = 60'000'000'000;
// The lines a second above which a site is warned: none (no warning) until
// "persist.vendor.cam.plog.flood" names a rate at a reload or under the watcher, so that a process
// that never asks writes only its own lines. The documented value is 100: a camera HAL's main log
// buffer is 256 KiB on most devices (logd's default), and at about 100 bytes a line a site
// writing 100 lines a second fills it in under half a minute, pushing out every other line.
inline constexpr int32_t kFloodDefaultLinesPerSecond = 0;

// The steady clock, or the tests' own (setFloodClock(), null for the steady clock again).
int64_t floodNow();
void setFloodClock(int64_t (*nowNanoseconds)());
// The threshold in force.
int32_t floodLinesPerSecond();
// Reads "persist.vendor.cam.plog.flood": a number of lines a second, or the default (off) when
// unset or not a number.
void readFloodProperty();

// The rate look of a site at its `lines`th line, `bytes` in all: moves the window on and writes
// the rate warning when it is due.
[[gnu::cold]] void siteFloodCheck(SiteEntry& entry, uint64_t lines, uint64_t bytes);
// The look of a written message's count, which reads the bytes itself.
[[gnu::cold, gnu::noinline]] void siteFloodCheckAt(SiteEntry& entry, uint64_t lines);

// The lines a site has written: its counter counts down from 0, so that the count before a line
// tells alone, with no addition, whether that line is one that looks at the rate.
inline uint64_t linesOf(const SiteEntry& entry) {
    return 0 - entry.mCounts.mLines.load(std::memory_order_relaxed);
}

// Counts one written message of `bytes` on the site: the bytes added with no result to read,
// the lines with the count that says whether the rate is due for a look.
[[gnu::always_inline]] inline void countSiteWrite(SiteEntry& entry, size_t bytes) {
    entry.mCounts.mBytes.fetch_add(bytes, std::memory_order_relaxed);
    const uint64_t before = entry.mCounts.mLines.fetch_sub(1, std::memory_order_relaxed);
    if (__builtin_expect((before & (kFloodCheckEvery - 1)) == 0, 0)) {
        siteFloodCheckAt(entry, 1 - before);
    }
}

// A capped site's decision: whether this line is within the cap of the current second; the
// lines dropped in a second are said in one record once the site writes in a later one.
bool siteCapPassesSlow(SiteEntry& entry);

// The site's rate over its window as the dump shows it: lines and bytes a second over the
// current window once it is at least kFloodLeastNs old, else over the last whole one; false
// when it has neither.
bool siteRate(SiteEntry& entry, int64_t now, double& lines, double& bytes);

}  // namespace plog_internal
