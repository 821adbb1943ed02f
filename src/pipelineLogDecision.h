// The write path's one decision and one write tail, which every road that writes a message takes:
// _log() and its handle, the call sites on names and on held tags, the limited forms. A change to
// the level rule, the order of limit and override, or the steps of a write is made here once.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "pipelineLog.h"
#include "pipelineLogInternal.h"

namespace plog_internal {

// The level rule of every road: a tag lets a message through when its level, read once, is at
// least the message's, compared as signed integers.
[[gnu::always_inline]] inline bool levelPermits(const LogPriority& tag, pipeline_loglevel level) {
    return loadLevel(tag) >= level;
}

// The end of a decision for a message its level let through: none when the limit did not let
// it through; else the tag, the override applied when `overridden` (every road but a null
// name's, which _log(nullptr, ...) never overrides).
[[gnu::always_inline]] inline LogPriority* passedTarget(bool limitPassed, LogPriority& tag,
                                                        bool overridden) {
    if (!limitPassed) return nullptr;
    return overridden ? overrideApplied(tag) : &tag;
}

// The limit of the unlimited roads.
struct NoLimit {
    LogPriority* operator()(LogPriority& tag, bool overridden) const {
        return passedTarget(true, tag, overridden);
    }
};

// The one decision: the tag the message is written on, or null when nothing is to be written.
// The level decides first, on the level before any override; `limit(tag, overridden)` counts
// only what the level let through and ends in passedTarget(), so the override is applied last,
// to a message that is to be written. `suppressed()` is what a pass the level suppresses leaves
// behind, and its result is the decision's. A null name's pass (`nullName`) decides as
// _log(nullptr, ...) does: a fatal message whatever the level (its handle ends the process),
// and no override. Inlined, so each road keeps only the steps that apply to it.
template <typename Suppressed, typename Limit>
[[gnu::always_inline]] inline LogPriority* decideWrite(LogPriority* tag, pipeline_loglevel level,
                                                       bool nullName, const Suppressed& suppressed,
                                                       const Limit& limit) {
    if (tag == nullptr) return nullptr;
    if (__builtin_expect(nullName, 0)) {
        if (level != PLOG_FATAL && !levelPermits(*tag, level)) return nullptr;
        return limit(*tag, false);
    }
    if (!levelPermits(*tag, level)) return suppressed();
    return limit(*tag, true);
}

// The decision of the roads whose suppressed pass leaves nothing and that have no limit: _log()
// once its tag is found, a held tag's unlimited line.
[[gnu::always_inline]] inline LogPriority* unlimitedTarget(LogPriority* tag,
                                                           pipeline_loglevel level) {
    return decideWrite(
            tag, level, false, [] { return static_cast<LogPriority*>(nullptr); }, NoLimit{});
}

// A fatal message's end, once its record is written (or suppressed): what was recorded goes to
// the log, then the process ends. Every road that ends the process for a fatal message ends here.
[[noreturn, gnu::cold, gnu::noinline]] inline void endFatal() {
    recorderBeforeFatal();
    Logger::instance()->backtrace();
    __builtin_unreachable();  // backtrace() aborts
}

}  // namespace plog_internal

// The one write tail, in a variadic function whose own arguments follow `format`: with the
// tag's level read again as the text is written (a level changed since the decision, an override
// it applied included, governs this write), the recorded context before an error, the text
// formatted into a stack buffer, and writeRecord(); `written` gets the log write's result, or 0
// when nothing is written. A macro, as va_start must run in the variadic function itself.
#define PLOG_WRITE_TAIL_(tag, level, format, written)                                       \
    do {                                                                                    \
        (written) = 0;                                                                      \
        if ((format) != nullptr && plog_internal::levelPermits((tag), (level))) {           \
            plog_internal::beforeWrite((tag), (level));                                     \
            char plogText_[plog_internal::kTextBufferSize];                                 \
            size_t plogLength_;                                                             \
            PLOG_FORMAT_VARIADIC_(plogText_, format, plogLength_);                          \
            (written) = plog_internal::writeRecord((tag), (level), plogText_, plogLength_); \
        }                                                                                   \
    } while (false)
