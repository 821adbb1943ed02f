// The write path's private interface: the one decision that every road that writes a message
// takes once its tag is known (_log() and its handle, the call sites on names and on held tags,
// the limited forms), the global override, and the one write tail they all end in. A change to
// the level rule, the order of limit and override, or the steps of a write is made here once.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "pipelineLog.h"
#include "pipelineLogCore.h"
#include "pipelineLogHooks.h"
#include "pipelineLogPlatform.h"
#include "pipelineLogRecordText.h"
#include "pipelineLogSiteFlood.h"
#include "pipelineLogWriteCounts.h"

namespace plog_internal {

// The one table of Android priorities: a record at `level` is written at PLOG_ERROR..PLOG_TRACE
// by the table, every other level, PLOG_FATAL included, at DEBUG.
inline int writePriority(pipeline_loglevel level) {
    static constexpr int kAndroidPriority[] = {
            ANDROID_LOG_DEBUG, ANDROID_LOG_ERROR,   ANDROID_LOG_WARN,   ANDROID_LOG_INFO,
            ANDROID_LOG_DEBUG, ANDROID_LOG_VERBOSE, ANDROID_LOG_VERBOSE};
    const auto index = static_cast<uint32_t>(level);  // a negative level is beyond the table
    return index <= PLOG_TRACE ? kAndroidPriority[index] : ANDROID_LOG_DEBUG;
}

// Writes `text` as a record of the tag named `name` at `level`'s priority, and returns what the
// log's writer returned: the log call of the roads that write a message at its level, PLOG_RAW's
// and the recorder's included. A failed check writes its record at FATAL, outside the table, and
// the library's own lines (warnings, the crash write's two lines) under "pipelinelog": those call
// the log themselves.
inline int writeToLog(pipeline_loglevel level, const char* name, const char* text) {
    return __android_log_write(writePriority(level), name, text);
}
// Hands the text of a written fatal message to the platform, for the crash report's "Abort
// message"; does nothing when the program provides no such function.
void setAbortMessage(const char* text);

// Writes a formatted text of `length` bytes as a record of `tag` at `level`: counts it for the
// dump, leaves a fatal text for the crash report, and returns what the log's writer returned.
// The last step of every road that writes a message.
inline int writeRecord(LogPriority& tag, pipeline_loglevel level, const char* text, size_t length) {
    Access::countWrite(tag, length);
    if (level == PLOG_FATAL) setAbortMessage(text);
    // The tag's name never changes after construction, and tags outlive their writers.
    return writeToLog(level, tag.mName.c_str(), text);
}

// The byte at index 1 of g_log_level, the override digit the common library publishes. The
// relaxed load keeps a concurrent writer race-free; the byte publishes nothing else.
inline unsigned char overrideByte() {
    return static_cast<unsigned char>(__atomic_load_n(&g_log_level[1], __ATOMIC_RELAXED));
}

// The last step of the decision, for a message whose level (and limit) let it through: applies
// the override digit, when it is one of '0'..'9' other than '4', straight to `tag`, the one
// findPriority() keeps under its name, the tag that changePerm() by that name would set; the
// same holds for a tag a call site keeps. Any other byte, such as the NUL of an array the common
// library has not filled yet, is no override. '4' is tested first: nearly every message meets
// it. Stored only when it changes the level: a store on every message would move the level's
// line between the writing threads and every reader of the tag.
inline LogPriority* overrideApplied(LogPriority& tag) {
    const unsigned char byte = overrideByte();
    if (__builtin_expect(byte == '4', 1) || byte < '0' || byte > '9') return &tag;
    const auto forced = static_cast<pipeline_loglevel>(byte - '0');
    if (loadLevel(tag) != forced ||
        Access::levelSource(tag) != static_cast<uint8_t>(LevelSource::Override)) {
        setLevelFrom(tag, forced, LevelSource::Override);
    }
    return &tag;
}

// The level rule of every road: a tag lets a message through when its level, read once, is at
// least the message's, compared as signed integers.
[[gnu::always_inline]] inline bool levelPermits(const LogPriority& tag, pipeline_loglevel level) {
    return loadLevel(tag) >= level;
}
// The same rule on a level kept elsewhere: a call site's own, while a selection gives it one.
[[gnu::always_inline]] inline bool levelPermitsAt(const pipeline_loglevel& source,
                                                  pipeline_loglevel level) {
    return __atomic_load_n(&source, __ATOMIC_RELAXED) >= level;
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
// `source`, when given, is the level decided on in place of the tag's (a selected site's).
template <typename Suppressed, typename Limit>
[[gnu::always_inline]] inline LogPriority* decideWrite(LogPriority* tag, pipeline_loglevel level,
                                                       bool nullName, const Suppressed& suppressed,
                                                       const Limit& limit,
                                                       const pipeline_loglevel* source = nullptr) {
    if (tag == nullptr) return nullptr;
    const pipeline_loglevel& decidedOn = source != nullptr ? *source : tag->mLevel;
    if (__builtin_expect(nullName, 0)) {
        if (level != PLOG_FATAL && !levelPermitsAt(decidedOn, level)) return nullptr;
        return limit(*tag, false);
    }
    // Most roads come here once an inline check of the level passed.
    if (__builtin_expect(!levelPermitsAt(decidedOn, level), 0)) return suppressed();
    return limit(*tag, true);
}

// The decision of the roads whose suppressed pass leaves nothing and that have no limit: _log()
// once its tag is found, a held tag's unlimited line.
[[gnu::always_inline]] inline LogPriority* unlimitedTarget(LogPriority* tag,
                                                           pipeline_loglevel level) {
    return decideWrite(
            tag, level, false, [] { return static_cast<LogPriority*>(nullptr); }, NoLimit{});
}

// Counts a written message of `bytes` for its call site, when the road knows it.
[[gnu::always_inline]] inline void countForSite(plog_detail::SiteEntry& site, size_t bytes) {
    countSiteWrite(site, bytes);
}
[[gnu::always_inline]] inline void countForSite(std::nullptr_t /*site*/, size_t /*bytes*/) {}

// Said by every road before it writes a message: an error or a fatal message is written at once,
// after what the deferred writer holds, and may first need what was recorded before it.
inline void beforeWrite(const LogPriority& tag, pipeline_loglevel level) {
    callHook(g_coreHooks.flushDeferred);
    callHook(g_coreHooks.beforeError, tag, level);
}

// For a message at one of the special levels: an error or a fatal message gets beforeWrite() and
// is written on its caller; any other is taken off its thread while the deferred writer runs.
[[gnu::cold, gnu::noinline]] inline bool deferringSpecial(const LogPriority& tag,
                                                          pipeline_loglevel level) {
    if (static_cast<uint32_t>(level) <= PLOG_ERROR) {
        beforeWrite(tag, level);
        return false;
    }
    return g_coreHooks.deferWrite.on.load(std::memory_order_acquire);
}
// Whether a message at `level` is taken off its thread: while the deferred writer runs, below
// error level. One compare with the special levels until either, as the level test of an error
// would cost anyway.
[[gnu::always_inline]] inline bool deferring(const LogPriority& tag, pipeline_loglevel level) {
    return __builtin_expect(
                   static_cast<uint32_t>(level) <= g_specialLevels.load(std::memory_order_relaxed),
                   0) &&
           deferringSpecial(tag, level);
}
// Hands a message to the deferred writer, its arguments or (`asText`) its text to be formatted
// here; returns what its road returns.
inline int deferWrite(LogPriority& tag, pipeline_loglevel level, const char* format, va_list args,
                      bool asText) {
    const auto hook = asText ? g_coreHooks.deferText.load(std::memory_order_relaxed)
                             : g_coreHooks.deferWrite.function.load(std::memory_order_relaxed);
    return hook(tag, level, format, args);
}

// A fatal message's end, once its record is written (or suppressed): what was recorded goes to
// the log, then the process ends. Every road that ends the process for a fatal message ends here.
[[noreturn, gnu::cold, gnu::noinline]] inline void endFatal() {
    beforeFatal();
    Logger::instance()->backtrace();
    __builtin_unreachable();  // backtrace() aborts
}

}  // namespace plog_internal

// The one write tail, in a variadic function whose own arguments follow `format`: with the
// tag's level read again as the text is written (a level changed since the decision, an override
// it applied included, governs this write), the recorded context before an error, the text
// formatted into a stack buffer, and writeRecord(); `written` gets the log write's result, or 0
// when nothing is written. While the deferred writer runs, a message below error level goes to
// it instead: its arguments, or with `asText` (a handle's line) its text formatted here; a line
// it takes counts for its site with no bytes, as its text is not made yet. A macro, as va_start
// must run in the variadic function itself.
#define PLOG_WRITE_TAIL_AS_(tag, level, format, written, asText) \
    PLOG_WRITE_TAIL_AT_(tag, (tag).mLevel, level, format, written, nullptr, asText)
// The tail of a call site's message: the level read again from `source` (a selected site's own,
// or the tag's), and the message counted for the site's entry `site` (evaluated once written,
// so that no register holds it across the write) unless it is nullptr.
#define PLOG_WRITE_TAIL_AT_(tag, source, level, format, written, site, asText)                  \
    do {                                                                                        \
        (written) = 0;                                                                          \
        if ((format) != nullptr && plog_internal::levelPermitsAt((source), (level))) {          \
            if (plog_internal::deferring((tag), (level))) {                                     \
                va_list plogDeferred_;                                                          \
                va_start(plogDeferred_, format);                                                \
                (written) = plog_internal::deferWrite((tag), (level), (format), plogDeferred_,  \
                                                      (asText));                                \
                va_end(plogDeferred_);                                                          \
                if ((written) != 0) plog_internal::countForSite((site), 0);                     \
            } else {                                                                            \
                char plogText_[plog_internal::kTextBufferSize];                                 \
                size_t plogLength_;                                                             \
                PLOG_FORMAT_VARIADIC_(plogText_, format, plogLength_);                          \
                (written) = plog_internal::writeRecord((tag), (level), plogText_, plogLength_); \
                plog_internal::countForSite((site), plogLength_);                               \
            }                                                                                   \
        }                                                                                       \
    } while (false)
