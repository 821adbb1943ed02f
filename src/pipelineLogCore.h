// The core's private interface: access to the registry's and the tags' private state, and the
// level, its source and the lookups that every unit above the core builds on. The core's other
// pieces have headers of their own: the name hash (pipelineLogNameHash.h), the registry's lock
// and indexes (pipelineLogStoreIndex.h), a record's text (pipelineLogRecordText.h), the write
// counts (pipelineLogWriteCounts.h) and the hooks (pipelineLogHooks.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "pipelineLog.h"
#include "pipelineLogStoreIndex.h"
#include "pipelineLogThreadAnnotations.h"
#include "pipelineLogWriteCounts.h"

namespace plog_internal {

// Relaxed is enough: the level is one word and publishes no other data, and the tag itself
// reached the reader through a lock or a function-local static.
inline pipeline_loglevel loadLevel(const LogPriority& tag) {
    return __atomic_load_n(&tag.mLevel, __ATOMIC_RELAXED);
}

inline void storeLevel(LogPriority& tag, pipeline_loglevel level) {
    __atomic_store_n(&tag.mLevel, level, __ATOMIC_RELAXED);
}

// A friend of Logger, LogPriority and LogMessage.
struct Access {
    // _log()'s handle on a tag that permits the message, made in place.
    static LogMessage permittedHandle(LogPriority* tag, pipeline_loglevel level) {
        return LogMessage(LogMessage::Permitted{}, tag, level);
    }
    // The lock that guards the registry's three stores.
    static std::mutex& storeMutex(Logger& registry) RETURN_CAPABILITY(registry.mIndex->mutex) {
        return registry.mIndex->mutex;
    }
    // The lock and indexes beside the registry's stores.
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
        countWriteAt(tag.mWriteCounts, bytes);
    }
    // The same on a tag's counts (see writeCounts()): the deferred writer counts a line on the
    // counts its tag had, which the pool never frees, once it checked that the tag lives.
    static void countWriteAt(WriteCount* counts, size_t bytes) {
        const size_t shard = writerShard();
        WriteCount& count = counts[shard * kCountStride];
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

    // The tag's serial, which no other tag has ever had or will have (see kIdentityRow).
    static uint64_t serial(const LogPriority& tag) {
        return tag.mWriteCounts[kIdentityRow * kCountStride].records.load(
                std::memory_order_relaxed);
    }

    // A tag's counts stay in the pool for good: a tag that is never destroyed can have them
    // summed without the store lock.
    static const WriteCount* writeCounts(const LogPriority& tag) { return tag.mWriteCounts; }
    static uint64_t sumCounts(const WriteCount* counts, std::atomic<uint64_t> WriteCount::*field) {
        uint64_t sum = 0;
        for (size_t shard = 0; shard < kCountShards; ++shard) {
            sum += (counts[shard * kCountStride].*field).load(std::memory_order_relaxed);
        }
        return sum;
    }

  private:
    static uint64_t sumCounts(const LogPriority& tag, std::atomic<uint64_t> WriteCount::*field) {
        return sumCounts(tag.mWriteCounts, field);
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

// Where a lookup by name comes from, for the warning about tags made by name: a call site's
// catalogue entry, or a return address into the code that looked the name up; null when not
// known.
struct NameOrigin {
    const void* at;
    bool site;
};
// The origin of the lookup that is making a tag on this thread: set around findPriority() only
// when the name had no tag, so that a lookup that finds one pays nothing for it.
extern __thread NameOrigin tNameOrigin;

// The tag _log(name, ...) uses: findPriority(name) under Logger::sMutex. `name` is not null.
LogPriority* findForLog(const char* name, NameOrigin origin = {nullptr, false})
        EXCLUDES(Logger::sMutex);

// The level a tag named `name` computes from "persist.vendor.cam.plog.<name>" and the switch,
// reading both exactly as its constructor does. Defined with the constructor.
pipeline_loglevel levelFromProperties(const std::string& name);

// Said by every road that made a handle on the "default" tag (which makes the tag); asked by call
// sites, whose inline check may only skip the library once the tag surely exists.
void noteDefaultTagMade();
bool defaultTagMade();

}  // namespace plog_internal
