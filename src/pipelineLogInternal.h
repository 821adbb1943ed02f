// What the library's units share and its users never see: access to the registry's and the
// tags' private state, and the steps of the road of a log call that more than one unit takes.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "pipelineLog.h"

// Keeps the exit-time destructor of a static from running. Clang only; with libstdc++ the one
// static it is used on, a std::mutex, has no destructor to run anyway.
#if defined(__has_cpp_attribute)
#if __has_cpp_attribute(clang::no_destroy)
#define PLOG_NO_DESTROY [[clang::no_destroy]]
#endif
#endif
#if !defined(PLOG_NO_DESTROY)
#define PLOG_NO_DESTROY
#endif

namespace plog_internal {

// Relaxed is enough: the level is one word and publishes no other data, and the tag itself
// reached the reader through a lock or a function-local static.
inline pipeline_loglevel loadLevel(const LogPriority& tag) {
    return __atomic_load_n(&tag.mLevel, __ATOMIC_RELAXED);
}

inline void storeLevel(LogPriority& tag, pipeline_loglevel level) {
    __atomic_store_n(&tag.mLevel, level, __ATOMIC_RELAXED);
}

// The level rules' match, also for run-time patterns: the bytes before the pattern's first '*'
// (all of them when it has none) must start the name, so "cam*" matches "cam".
inline size_t prefixLength(const std::string& pattern) {
    const size_t star = pattern.find('*');
    return star == std::string::npos ? pattern.size() : star;
}

inline bool ruleMatches(const std::string& pattern, const std::string& name) {
    const size_t length = prefixLength(pattern);
    return length <= name.size() && name.compare(0, length, pattern, 0, length) == 0;
}

// ---- Record text and write counts (pipelineLog.cpp) -----------------------------------------

// The buffer a record's text is formatted into: the text is cut to its first 1023 bytes.
inline constexpr size_t kTextBufferSize = 1024;

// Formats a record's text into `text`, which need not be cleared first, and returns its length
// (the formatter's count, cut to 1023), so nothing reads the text again to measure it; the text
// is then NUL-terminated. Returns kFormatError when the formatter failed: then the caller, with
// a fresh va_list, calls formatTextAfterError(). Every road formats its text through these two.
inline constexpr size_t kFormatError = SIZE_MAX;
inline size_t formatText(char (&text)[kTextBufferSize], const char* format, va_list args)
        __attribute__((format(printf, 2, 0)));
inline size_t formatText(char (&text)[kTextBufferSize], const char* format, va_list args) {
    const int length = std::vsnprintf(text, kTextBufferSize, format, args);
    if (__builtin_expect(length < 0, 0)) return kFormatError;
    return std::min(static_cast<size_t>(length), kTextBufferSize - 1);
}

// After a format error the formatter may have left the text unterminated: formats it once more
// into a cleared buffer, which keeps the text before the error, as records always had it, and
// returns that text's length. A second va_start costs a failed message alone, where a va_copy
// would cost every message.
[[gnu::cold]] size_t formatTextAfterError(char (&text)[kTextBufferSize], const char* format,
                                          va_list args) __attribute__((format(printf, 2, 0)));

// One shard of a tag's counts of records and text bytes written. A thread adds to one shard for
// as long as it lives: one of its own while a shard is free, else the last one, which every
// thread without a shard of its own shares. A tag's shards lie kCountStride counts apart in a
// pooled block, so that each shard's counts of many tags fill lines that only its thread writes,
// and no count shares a line with any tag: a written message stores nothing near a tag's level.
// The pool keeps 16 bytes per shard, 256 per tag, reused when a tag is destroyed.
struct WriteCount {
    std::atomic<uint64_t> records;
    std::atomic<uint64_t> bytes;
};
inline constexpr size_t kCountShards = 16;
inline constexpr size_t kSharedShard = kCountShards - 1;
inline constexpr size_t kCountStride = 64;  // tags per block; a shard's row is 16 lines

// The calling thread's shard; the first call on a thread picks it.
size_t writerShard();

// A tag's counts, zero, from the pool: its shard 0; shard s is at kCountStride * s from it.
WriteCount* acquireWriteCounts();
// Gives a destroyed tag's counts back to the pool; never allocates.
void releaseWriteCounts(WriteCount* counts) noexcept;

// A friend of Logger and LogPriority.
struct Access {
    // The lock that guards the registry's three stores; recursive, as a tag constructed inside
    // findPriority() registers itself while the lookup holds it.
    static std::recursive_mutex& storeMutex(Logger& registry) { return registry.mStoreMutex; }
    // The registry's lookup caches; guarded by storeMutex(), except that _log()'s lookups read
    // the name index beside it while no writer is active.
    static StoreIndex& storeIndex(Logger& registry) { return *registry.mIndex; }

    // Live control's per-tag state. The property level is written under the store lock (and by
    // the constructor before it registers); all of it is atomic, so the dump may read it anytime.
    static pipeline_loglevel propertyLevel(const LogPriority& tag) {
        return __atomic_load_n(&tag.mPropertyLevel, __ATOMIC_RELAXED);
    }
    static void setPropertyLevel(LogPriority& tag, pipeline_loglevel level) {
        __atomic_store_n(&tag.mPropertyLevel, level, __ATOMIC_RELAXED);
    }
    // What last set the level (see setLevelFrom()); relaxed, as the level itself.
    static uint64_t levelSource(const LogPriority& tag) {
        return __atomic_load_n(&tag.mLevelSource, __ATOMIC_RELAXED);
    }
    static void setLevelSource(LogPriority& tag, uint64_t source) {
        __atomic_store_n(&tag.mLevelSource, source, __ATOMIC_RELAXED);
    }
    // Relaxed: counters publish nothing, and only the dump reads them. Each thread adds to its
    // own shard of the tag's counts (see WriteCount), so writers of one tag share no line.
    static void countWrite(LogPriority& tag, size_t bytes) {
        const size_t shard = writerShard();
        WriteCount& count = tag.mWriteCounts[shard * kCountStride];
        if (shard == kSharedShard) {
            count.records.fetch_add(1, std::memory_order_relaxed);
            count.bytes.fetch_add(bytes, std::memory_order_relaxed);
        } else {
            // This thread is the shard's one writer: no locked add is needed.
            count.records.store(count.records.load(std::memory_order_relaxed) + 1,
                                std::memory_order_relaxed);
            count.bytes.store(count.bytes.load(std::memory_order_relaxed) + bytes,
                              std::memory_order_relaxed);
        }
    }
    // The sums over every shard: exact once the writers have stopped, and never more than
    // was written while they run.
    static uint64_t recordsWritten(const LogPriority& tag) {
        return sumCounts(tag, &WriteCount::records);
    }
    static uint64_t bytesWritten(const LogPriority& tag) {
        return sumCounts(tag, &WriteCount::bytes);
    }

  private:
    static uint64_t sumCounts(const LogPriority& tag, std::atomic<uint64_t> WriteCount::*field) {
        uint64_t sum = 0;
        for (size_t shard = 0; shard < kCountShards; ++shard) {
            sum += (tag.mWriteCounts[shard * kCountStride].*field).load(std::memory_order_relaxed);
        }
        return sum;
    }
};

// What last set a tag's level, as the dump names it. Property is also a reset's; Unknown marks a
// tag whose pattern was cleared while it held another level, stored into mLevel directly.
enum class LevelSource : uint8_t {
    Property,     // its properties, at creation, a reload or a reset
    Rule,         // a level rule, at registration
    SetLevel,     // LogPriority::setLevel()
    LogSetLevel,  // logSetLevel() by name
    ChangePerm,   // Logger::changePerm() by name
    Pattern,      // logSetLevels(), or the pattern a cleared one gave way to
    Override,     // the global override digit
    Unknown,
};

// Sets the level and notes what set it; `pattern` identifies the pattern of a Pattern source.
// The two stores are separate, so a dump racing a change may pair one's level with the other's
// source; the next dump is exact.
inline void setLevelFrom(LogPriority& tag, pipeline_loglevel level, LevelSource source,
                         uint64_t pattern = 0) {
    storeLevel(tag, level);
    Access::setLevelSource(tag, pattern << 8 | static_cast<uint8_t>(source));
}

// The tag _log(name, ...) uses: findPriority(name) under Logger::sMutex. `name` is not null.
LogPriority* findForLog(const char* name);

// The one decision of _log() and the call sites once the tag is known: the tag the message
// writes to, or null when there is no tag, its level suppresses `level`, or `keep` (a call
// site's limit, asked only for messages the level lets through; null keeps all) skips it. A
// message to be written first applies the override, when set, to the tag. A null name is not
// decided here: its handle is on the "default" tag, with no override.
LogPriority* writeTarget(LogPriority* tag, pipeline_loglevel level, bool (*keep)(void*) = nullptr,
                         void* context = nullptr);

// Said by every road that made a handle on the "default" tag (which makes the tag); asked by call
// sites, whose inline check may only skip the library once the tag surely exists.
void noteDefaultTagMade();
bool defaultTagMade();

}  // namespace plog_internal

// ---- Live control of levels (pipelineLogControl.cpp) ----------------------------------------
namespace plog_internal {

// The start of every tag's own level property; the name follows, up to its first NUL.
inline constexpr char kLevelKeyPrefix[] = "persist.vendor.cam.plog.";

// The level a tag named `name` computes from "persist.vendor.cam.plog.<name>" and the switch,
// reading both exactly as its constructor does. Defined with the constructor.
pipeline_loglevel levelFromProperties(const std::string& name);

// Notes a value of one of the library's keys as levelFromProperties() read it (`reads` is its
// number). A value that is not a number, or has text after its digits, or lies beyond the int
// range, gets one warning record under the tag "pipelinelog", once per key and value; the dump
// shows the raw text of a tag's own value that is not a plain number.
void noteValueRead(const char* key, const char* value, int reads, bool isSwitch);

// Set by the first logSetLevels() and never cleared: until then a new tag pays one load for
// patterns.
extern std::atomic<bool> g_patternsSet;

// Gives `tag` the level of the newest active pattern that matches its name, if any.
void applyPatternsToNewTag(LogPriority& tag);

// Called by a tag's constructor once its level and rule are in place. logSetLevels() sets the
// flag under the store lock and walks the registered tags in the same hold; the constructor's
// rule append took that lock after its own level store. So either this load sees the flag, or
// that walk came after the append and set this tag over the constructor's store.
inline void afterTagConstructed(LogPriority& tag) {
    if (g_patternsSet.load(std::memory_order_acquire)) applyPatternsToNewTag(tag);
}

}  // namespace plog_internal

// ---- Call sites and fatal messages (pipelineLogCallSite.cpp) ---------------------------------

namespace plog_internal {

// Hands the text of a written fatal message to the platform, for the crash report's "Abort
// message"; does nothing when the program provides no such function.
void setAbortMessage(const char* text);

}  // namespace plog_internal
