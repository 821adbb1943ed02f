// The flood view's windows, rate warnings and caps. Every state is the site entry's own atomics;
// a look that moves a window on claims it by an exchange, so two threads never both do.
#include "pipelineLogSiteFlood.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pipelineLogClock.h"
#include "pipelineLogKeys.h"
#include "pipelineLogPlatform.h"
#include "pipelineLogRecordText.h"

namespace plog_internal {
namespace {

// Set by tests only; relaxed is enough, it publishes nothing but the function.
std::atomic<int64_t (*)()> gFloodTestClock{nullptr};
// Holds the default until readFloodProperty() stores another. Relaxed is enough, as no other data
// is published with the number.
std::atomic<int32_t> gFloodLinesPerSecond{kFloodDefaultLinesPerSecond};

// Points into `file` and copies nothing: "src/a/b.cpp" gives "b.cpp", and a name without a slash
// comes back as it is.
const char* baseNameOf(const char* file) {
    const char* slash = std::strrchr(file, '/');
    return slash != nullptr ? slash + 1 : file;
}

// The format cut to `limit` bytes for a warning, marked when cut.
void cutFormat(char* out, size_t size, const char* format, size_t limit) {
    // A site without a format is warned about with empty quotes.
    if (format == nullptr) format = "";
    const size_t length = std::strlen(format);
    if (length <= limit) {
        (void)std::snprintf(out, size, "%s", format);
    } else {
        (void)std::snprintf(out, size, "%.*s...", static_cast<int>(limit), format);
    }
}

[[gnu::cold]] void warnRate(const SiteEntry& entry, double rate, int32_t threshold) {
    char format[96];
    // At most 80 bytes, three dots and the terminator make 84, which fits the 96.
    cutFormat(format, sizeof(format), entry.mFormat, 80);
    char text[kTextBufferSize];
    (void)std::snprintf(text, sizeof(text),
                        "%s:%" PRId32 " writes %.0f lines a second, over %" PRId32
                        " (persist.vendor.cam.plog.flood): \"%s\"",
                        baseNameOf(entry.mFile), entry.mLine, rate, threshold, format);
    (void)__android_log_write(ANDROID_LOG_WARN, kLibraryTag, text);
}

// `dropped` belongs to an earlier second than the line that causes this report.
[[gnu::cold]] void reportDropped(const SiteEntry& entry, uint64_t dropped, int32_t cap) {
    char text[kTextBufferSize];
    (void)std::snprintf(text, sizeof(text),
                        "%s:%" PRId32 " dropped %" PRIu64 " lines over its cap of %" PRId32
                        " a second",
                        baseNameOf(entry.mFile), entry.mLine, dropped, cap);
    (void)__android_log_write(ANDROID_LOG_WARN, kLibraryTag, text);
}

}  // namespace

// Both the window times and the cap's seconds come from here, so a test clock moves them together.
int64_t floodNow() {
    if (int64_t(*clock)() = gFloodTestClock.load(std::memory_order_relaxed)) return clock();
    return monotonicNanoseconds();
}

int32_t floodLinesPerSecond() {
    return gFloodLinesPerSecond.load(std::memory_order_relaxed);
}

// "250" gives 250 and "0" is a valid number that turns the warnings off. An empty value, "12x" or
// "-5" gives the default, so clearing the property undoes an earlier setting.
void readFloodProperty() {
    char value[PROPERTY_VALUE_MAX] = {};
    property_get(kFloodKey, value, "");
    char* end = nullptr;
    const long parsed = std::strtol(value, &end, 10);
    // `*end` must be the terminator, or digits followed by other text would pass. The empty value
    // is tested apart, because strtol() also stops at the terminator there.
    const bool number = value[0] != '\0' && end != nullptr && *end == '\0' && parsed >= 0 &&
                        parsed <= INT32_MAX;
    gFloodLinesPerSecond.store(number ? static_cast<int32_t>(parsed) : kFloodDefaultLinesPerSecond,
                               std::memory_order_relaxed);
}

// `lines` and `bytes` are the site's running totals, not what was added since the last look. A
// window that began at 1000 lines and is looked at 2 seconds later at 1500 has a rate of 500 / 2 =
// 250 lines a second.
void siteFloodCheck(SiteEntry& entry, uint64_t lines, uint64_t bytes) {
    plog_detail::SiteCounts& counts = entry.mCounts;
    const int64_t now = floodNow();
    int64_t start = counts.mWindowStart.load(std::memory_order_acquire);
    // Zero means that no window has begun. Of several threads finding it, the one whose exchange
    // succeeds stores the starting totals; the others leave.
    if (start == 0) {
        // The first look begins the window; the lines before it belong to none.
        if (counts.mWindowStart.compare_exchange_strong(start, now, std::memory_order_acq_rel)) {
            counts.mWindowLines.store(lines, std::memory_order_relaxed);
            counts.mWindowBytes.store(bytes, std::memory_order_relaxed);
        }
        return;
    }
    const int64_t age = now - start;
    // Over a very short time a few lines would look like a flood.
    if (age < kFloodLeastNs) return;
    const uint64_t inWindow = lines - counts.mWindowLines.load(std::memory_order_relaxed);
    const double rate = static_cast<double>(inWindow) * 1e9 / static_cast<double>(age);
    const int32_t threshold = floodLinesPerSecond();
    // A threshold of 0 silences the warning only; the window below still moves on, so the dump
    // keeps its rates.
    if (threshold > 0 && rate > threshold) {
        int64_t warned = counts.mWarnedAt.load(std::memory_order_relaxed);
        // Zero means never warned. The exchange lets one of several threads warn, and the others
        // go on without a second message.
        if ((warned == 0 || now - warned >= kFloodWarnEveryNs) &&
            counts.mWarnedAt.compare_exchange_strong(warned, now, std::memory_order_relaxed)) {
            warnRate(entry, rate, threshold);
        }
    }
    // The finished window is kept for siteRate() and the present totals become the base of the
    // next. The real age is stored, not kFloodWindowNs, since a look may come long after the
    // window was due to end.
    if (age >= kFloodWindowNs &&
        counts.mWindowStart.compare_exchange_strong(start, now, std::memory_order_acq_rel)) {
        counts.mLastLines.store(inWindow, std::memory_order_relaxed);
        counts.mLastBytes.store(bytes - counts.mWindowBytes.load(std::memory_order_relaxed),
                                std::memory_order_relaxed);
        counts.mLastDuration.store(age, std::memory_order_relaxed);
        counts.mWindowLines.store(lines, std::memory_order_relaxed);
        counts.mWindowBytes.store(bytes, std::memory_order_relaxed);
    }
}

void siteFloodCheckAt(SiteEntry& entry, uint64_t lines) {
    siteFloodCheck(entry, lines, entry.mCounts.mBytes.load(std::memory_order_relaxed));
}

// Counts within whole seconds of the clock, not over a sliding one. With a cap of 5 and 8 lines in
// one second, fetch_add() returns 0 to 7: the first five pass and three are dropped.
bool siteCapPassesSlow(SiteEntry& entry) {
    plog_detail::SiteCounts& counts = entry.mCounts;
    const int32_t cap = counts.mCap.load(std::memory_order_relaxed);
    if (cap == 0) return true;
    const int64_t second = floodNow() / 1'000'000'000;
    int64_t counting = counts.mCapSecond.load(std::memory_order_acquire);
    // The thread that wins the exchange resets the count and reports; the others go straight to
    // counting their line.
    if (second != counting &&
        counts.mCapSecond.compare_exchange_strong(counting, second, std::memory_order_acq_rel)) {
        counts.mCapLines.store(0, std::memory_order_relaxed);
        // Drops are reported by the first line to arrive in a later second, so a site that falls
        // silent has its last drops unreported until it writes again.
        const uint64_t dropped = counts.mDropped.exchange(0, std::memory_order_relaxed);
        if (dropped != 0) reportDropped(entry, dropped, cap);
    }
    if (counts.mCapLines.fetch_add(1, std::memory_order_relaxed) < cap) return true;
    counts.mDropped.fetch_add(1, std::memory_order_relaxed);
    return false;
}

// Prefers the open window once it is old enough, and otherwise the last finished one. Returns
// false, with `lines` and `bytes` untouched, when there is neither.
bool siteRate(SiteEntry& entry, int64_t now, double& lines, double& bytes) {
    plog_detail::SiteCounts& counts = entry.mCounts;
    const uint64_t total = linesOf(entry);
    // Looks first, so that a site which has stopped writing still has its old window closed. A
    // site that never wrote begins no window.
    if (total != 0) siteFloodCheck(entry, total, counts.mBytes.load(std::memory_order_relaxed));
    // Loaded after the look, which may just have moved the window on; its age is then 0 and the
    // finished window below answers.
    const int64_t start = counts.mWindowStart.load(std::memory_order_acquire);
    if (start != 0 && now - start >= kFloodLeastNs) {
        const double age = static_cast<double>(now - start) / 1e9;
        lines = static_cast<double>(total - counts.mWindowLines.load(std::memory_order_relaxed)) /
                age;
        bytes = static_cast<double>(counts.mBytes.load(std::memory_order_relaxed) -
                                    counts.mWindowBytes.load(std::memory_order_relaxed)) /
                age;
        return true;
    }
    const int64_t last = counts.mLastDuration.load(std::memory_order_relaxed);
    // No window has finished yet; this also keeps the divisions below from dividing by zero.
    if (last == 0) return false;
    const double seconds = static_cast<double>(last) / 1e9;
    lines = static_cast<double>(counts.mLastLines.load(std::memory_order_relaxed)) / seconds;
    bytes = static_cast<double>(counts.mLastBytes.load(std::memory_order_relaxed)) / seconds;
    return true;
}

}  // namespace plog_internal

void plog_internal::setFloodClock(int64_t (*nowNanoseconds)()) {
    // Null brings back the monotonic clock. Windows already begun keep the start times of the
    // clock used before.
    gFloodTestClock.store(nowNanoseconds, std::memory_order_relaxed);
}
