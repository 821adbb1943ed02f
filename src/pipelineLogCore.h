// The core's private interface: access to the registry's and the tags' private state, its lock
// and name index, the text buffer of a record, and the write counts. The units above the core
// (the write path, control, the recorder) build on it; the core calls none of them.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pipelineLog.h"
#include "pipelineLogFormat.h"
#include "pipelineLogKeys.h"
#include "pipelineLogNeverDestroyed.h"
#include "pipelineLogThreadAnnotations.h"

namespace plog_internal {

// Relaxed is enough: the level is one word and publishes no other data, and the tag itself
// reached the reader through a lock or a function-local static.
inline pipeline_loglevel loadLevel(const LogPriority& tag) {
    return __atomic_load_n(&tag.mLevel, __ATOMIC_RELAXED);
}

inline void storeLevel(LogPriority& tag, pipeline_loglevel level) {
    __atomic_store_n(&tag.mLevel, level, __ATOMIC_RELAXED);
}

// The level rules' match: the bytes before the rule's first '*' (all of them when it has none)
// must start the name, so "cam*" matches "cam". Run-time patterns have their own grammar
// (pipelineLogPattern.h).
inline size_t prefixLength(const std::string& pattern) {
    const size_t star = pattern.find('*');
    return star == std::string::npos ? pattern.size() : star;
}

// ---- The registry's lock and indexes (pipelineLogIndex.cpp) ---------------------------------

// The hash and the compare of every _log() by name, inline into it.
namespace name_hash {

inline uint64_t loadWord(const char* bytes) {
    uint64_t word;
    std::memcpy(&word, bytes, sizeof(word));
    return word;
}

inline uint64_t loadHalf(const char* bytes) {
    uint32_t half;
    std::memcpy(&half, bytes, sizeof(half));
    return half;
}

// One 64 x 64 -> 128-bit multiply folded to 64 bits: the mixing step of the name hash.
inline uint64_t fold(uint64_t a, uint64_t b) {
    __extension__ using Wide = unsigned __int128;
    const Wide product = static_cast<Wide>(a) * b;
    return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

constexpr uint64_t kHashSeed = 0x9E3779B97F4A7C15ULL;
constexpr uint64_t kHashStep = 0xE7037ED1A0B428DBULL;

// Equal bytes, compared a word at a time like hashName() reads them: most names are shorter
// than a call into the C library pays for.
inline bool sameBytes(const char* a, const char* b, size_t length) {
    if (length < sizeof(uint64_t)) return std::memcmp(a, b, length) == 0;
    size_t done = 0;
    for (; length - done > sizeof(uint64_t); done += sizeof(uint64_t)) {
        if (loadWord(a + done) != loadWord(b + done)) return false;
    }
    return loadWord(a + length - sizeof(uint64_t)) == loadWord(b + length - sizeof(uint64_t));
}

// sameBytes() for 4 to 32 bytes, which the first and last two words (or one, or half),
// overlapping, hold whole: no loop and no call.
inline bool sameFewBytes(const char* a, const char* b, size_t length) {
    if (length > 2 * sizeof(uint64_t)) {
        const size_t last = length - 2 * sizeof(uint64_t);
        return ((loadWord(a) ^ loadWord(b)) | (loadWord(a + 8) ^ loadWord(b + 8)) |
                (loadWord(a + last) ^ loadWord(b + last)) |
                (loadWord(a + last + 8) ^ loadWord(b + last + 8))) == 0;
    }
    if (length >= sizeof(uint64_t)) {
        return ((loadWord(a) ^ loadWord(b)) | (loadWord(a + length - sizeof(uint64_t)) ^
                                               loadWord(b + length - sizeof(uint64_t)))) == 0;
    }
    return ((loadHalf(a) ^ loadHalf(b)) | (loadHalf(a + length - sizeof(uint32_t)) ^
                                           loadHalf(b + length - sizeof(uint32_t)))) == 0;
}

// fold() leaves the low bits well mixed already.
inline size_t nameSlotOf(uint64_t hash, size_t mask) {
    return static_cast<size_t>(hash ^ (hash >> 32)) & mask;
}

}  // namespace name_hash

// A hash of a name's bytes, sixteen at a time as two words, the last ones overlapping those
// before: no byte loop, and one multiply up to 16 bytes.
inline uint64_t hashName(const char* bytes, size_t length) {
    using namespace name_hash;
    uint64_t first = 0;
    uint64_t second = 0;
    uint64_t hash = kHashSeed ^ length;
    if (length > 2 * sizeof(uint64_t)) {
        size_t done = 0;
        for (; length - done > 2 * sizeof(uint64_t); done += 2 * sizeof(uint64_t)) {
            hash = fold(loadWord(bytes + done) ^ kHashStep,
                        loadWord(bytes + done + sizeof(uint64_t)) ^ hash);
        }
        first = loadWord(bytes + length - 2 * sizeof(uint64_t));
        second = loadWord(bytes + length - sizeof(uint64_t));
    } else if (length >= sizeof(uint64_t)) {
        first = loadWord(bytes);
        second = loadWord(bytes + length - sizeof(uint64_t));
    } else if (length >= sizeof(uint32_t)) {
        first = loadHalf(bytes);
        second = loadHalf(bytes + length - sizeof(uint32_t));
    } else if (length > 0) {
        const auto byte = [bytes](size_t at) {
            return uint64_t{static_cast<unsigned char>(bytes[at])};
        };
        first = byte(0) << 16 | byte(length / 2) << 8 | byte(length - 1);
    }
    return fold(first ^ kHashStep, second ^ hash);
}

// Beside each registry: the lock of its stores, and indexes of the stores by name bytes, so that
// _log() and registration cost the name's length, not the number of names or rules. The indexes
// are caches, never a second truth: they point into the stores and follow them by their sizes,
// as rules are only ever appended and map entries only added. Levels are never cached: a rule's
// level, changePerm() included, is read from the rule itself.
struct StoreIndex {
    static void destroy(StoreIndex* index) { delete index; }

    // Serialises the creation of tags by findPriority(), so that threads using one new name at
    // once get one tag. Held across the tag's constructor, which takes `mutex` itself.
    std::mutex creationMutex ACQUIRED_AFTER(Logger::sMutex);  // 5 of pipelineLogLocks.h
    // Guards the registry's three stores (public fields, so not annotated) and the indexes.
    // Nothing done while it is held calls back into the registry, so it need not be recursive.
    std::mutex mutex ACQUIRED_AFTER(creationMutex);  // the store lock, 6 of pipelineLogLocks.h
    // The tags findPriority() is creating, whose creators may hold Logger::sMutex, which every
    // _log() waits for: a walk of every tag starts no new step while there are any.
    std::atomic<int> creating{0};

    // ---- Tags of the name map, by name

    // The indexed tag named exactly `name`, or null. Takes no lock and never waits: slots are
    // filled once and published with release stores, so a writer never waits for a lookup
    // either, and a table once published is never freed, so a lookup may run beside any change.
    LogPriority* findName(const char* name, size_t length, uint64_t hash) const;
    // The tag in the first slot a name of `hash` is looked for in, or null; also lock-free. The
    // caller compares the name.
    const LogPriority* firstProbe(uint64_t hash) const;
    // Indexes the map's entries the index lacks, when the map's size says it has new ones.
    void syncNamesLocked(const std::map<std::string, LogPriority*>& map) REQUIRES(mutex);
    // Indexes the tag just added to the map under its own name.
    void addNameLocked(LogPriority* tag) REQUIRES(mutex);

    // ---- Level rules, by the bytes before their first '*'

    // The first rule of `list` in list order that matches `name`, or null; indexes the rules
    // appended since the last call first.
    const LevelEntry* firstMatchLocked(const std::list<LevelEntry>& list, const std::string& name)
            REQUIRES(mutex);
    // Indexes the rules appended to `list` since the last call.
    void syncRulesLocked(const std::list<LevelEntry>& list) REQUIRES(mutex);

  private:
    // Open addressing, at most half full; a slot with a null tag is empty.
    struct NameSlot {
        std::atomic<uint64_t> hash{0};
        std::atomic<LogPriority*> tag{nullptr};
    };
    struct NameTable {
        explicit NameTable(size_t size);
        size_t mask;
        std::unique_ptr<NameSlot[]> slots;
    };
    struct RuleSlot {
        uint64_t hash;           // over the key's bytes, one byte at a time
        size_t length;           // the key's length: the rule's bytes before its first '*'
        uint64_t order;          // the rule's position in the list
        const LevelEntry* rule;  // the earliest rule with this key
    };

    void insertNameLocked(LogPriority* tag) REQUIRES(mutex);
    void placeNameLocked(NameTable& table, uint64_t hash, LogPriority* tag) REQUIRES(mutex);
    const RuleSlot* findKeyLocked(const char* key, size_t length, uint64_t hash) const
            REQUIRES(mutex);
    void addRuleLocked(const LevelEntry& rule) REQUIRES(mutex);
    void growRulesLocked() REQUIRES(mutex);
    void insertRuleLocked(const RuleSlot& entry) REQUIRES(mutex);

    // The table lookups read; its slots are atomic, as lookups read them beside the writers.
    std::atomic<NameTable*> mNames{nullptr};
    // Every table ever published, the one in mNames last. Outgrown ones are kept for the
    // registry's life, as lookups without a lock may still read them; each is half the next, so
    // all of them together take less room than the current one.
    std::vector<std::unique_ptr<NameTable>> mNameTables GUARDED_BY(mutex);
    size_t mNameCount GUARDED_BY(mutex) = 0;
    size_t mIndexedMapSize GUARDED_BY(mutex) = 0;  // the map's size as the index last saw it

    std::vector<RuleSlot> mRules GUARDED_BY(mutex);
    size_t mRuleKeyCount GUARDED_BY(mutex) = 0;
    std::vector<size_t> mKeyLengths GUARDED_BY(mutex);  // the distinct key lengths, ascending
    size_t mIndexedRuleCount GUARDED_BY(mutex) = 0;     // the rules indexed, from the first
};

inline LogPriority* StoreIndex::findName(const char* name, size_t length, uint64_t hash) const {
    const NameTable* table = mNames.load(std::memory_order_acquire);
    if (table == nullptr) return nullptr;
    for (size_t slot = name_hash::nameSlotOf(hash, table->mask);; slot = (slot + 1) & table->mask) {
        const NameSlot& entry = table->slots[slot];
        // Acquire pairs with the release that filled the slot: its hash and tag are complete.
        LogPriority* tag = entry.tag.load(std::memory_order_acquire);
        if (tag == nullptr) return nullptr;
        if (entry.hash.load(std::memory_order_relaxed) == hash && tag->mName.size() == length &&
            name_hash::sameBytes(tag->mName.data(), name, length)) {
            return tag;
        }
    }
}

inline const LogPriority* StoreIndex::firstProbe(uint64_t hash) const {
    const NameTable* table = mNames.load(std::memory_order_acquire);
    if (table == nullptr) return nullptr;
    const NameSlot& entry = table->slots[name_hash::nameSlotOf(hash, table->mask)];
    const LogPriority* tag = entry.tag.load(std::memory_order_acquire);
    if (tag == nullptr || entry.hash.load(std::memory_order_relaxed) != hash) return nullptr;
    return tag;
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
    const int length = formatPrintf(text, kTextBufferSize, format, args);
    if (__builtin_expect(length < 0, 0)) return kFormatError;
    return std::min(static_cast<size_t>(length), kTextBufferSize - 1);
}

// After a format error the formatter may have left the text unterminated: formats it once more
// into a cleared buffer, which keeps the text before the error, as records always had it, and
// returns that text's length. A second va_start costs a failed message alone, where a va_copy
// would cost every message.
[[gnu::cold]] size_t formatTextAfterError(char (&text)[kTextBufferSize], const char* format,
                                          va_list args) __attribute__((format(printf, 2, 0)));

// Formats the calling function's own variadic arguments after `format` into `text` through the
// two above, restarting them after a format error; stores the length in `length`. A macro:
// va_start must run in the variadic function itself.
#define PLOG_FORMAT_VARIADIC_(text, format, length)                                  \
    do {                                                                             \
        va_list plogArgs_;                                                           \
        va_start(plogArgs_, format);                                                 \
        (length) = plog_internal::formatText(text, format, plogArgs_);               \
        va_end(plogArgs_);                                                           \
        if ((length) == plog_internal::kFormatError) {                               \
            va_start(plogArgs_, format);                                             \
            (length) = plog_internal::formatTextAfterError(text, format, plogArgs_); \
            va_end(plogArgs_);                                                       \
        }                                                                            \
    } while (false)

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

// The calling thread's shard, kNoShard until its first write picks one: a plain TLS word, read on
// every written message (a pthread key's lookup cost as much as the rest of the count).
inline constexpr uint8_t kNoShard = kCountShards;
extern __thread uint8_t tWriterShard;
size_t pickWriterShard();
inline size_t writerShard() {
    const size_t shard = tWriterShard;
    if (__builtin_expect(shard == kNoShard, 0)) return pickWriterShard();
    return shard;
}

// Beside a tag's shards in the pool, at kCountStride * kIdentityRow from its shard 0, a cell that
// is no count: `records` holds the tag's serial while it lives (0 once it is destroyed), `bytes`
// the last serial given at that place. A serial is the place's number in its low 32 bits and
// how many tags have had the place in its high ones, so no two tags ever share one, even where
// one is made at the address of another destroyed.
inline constexpr size_t kIdentityRow = kCountShards;

// A tag's counts, zero, from the pool: its shard 0; shard s is at kCountStride * s from it. Gives
// the tag a serial of its own.
WriteCount* acquireWriteCounts();
// Gives a destroyed tag's counts back to the pool; never allocates.
void releaseWriteCounts(WriteCount* counts) noexcept;
// The pool's lock, which the library's fork handlers hold across fork().
std::mutex& writeCountsMutex();
// Held while the "default" tag is first constructed, and by the fork handlers across fork(), so
// that a child never finds that construction half done.
std::mutex& defaultTagMutex();
// Whether the tag of `serial` still lives; without a lock, from any thread.
bool tagAlive(uint64_t serial);
// How many tags have been destroyed so far: a tag seen alive is alive still while it is unchanged.
extern std::atomic<uint64_t> g_tagsDestroyed;
// The lock under which a held-tag line's slot passes from a destroyed tag to a new one; the fork
// handlers hold it across fork().
std::mutex& slotReuseMutex();

// A friend of Logger and LogPriority.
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

// The tag _log(name, ...) uses: findPriority(name) under Logger::sMutex. `name` is not null.
LogPriority* findForLog(const char* name) EXCLUDES(Logger::sMutex);

// The level a tag named `name` computes from "persist.vendor.cam.plog.<name>" and the switch,
// reading both exactly as its constructor does. Defined with the constructor.
pipeline_loglevel levelFromProperties(const std::string& name);

// Said by every road that made a handle on the "default" tag (which makes the tag); asked by call
// sites, whose inline check may only skip the library once the tag surely exists.
void noteDefaultTagMade();
bool defaultTagMade();

// ---- Hooks: what the core tells the units above it, which it never calls by name ----------

// Advanced by every reload and every look of the watcher before it walks the tags. A tag's
// constructor reads it before it reads its properties: when it moved by the end of the
// constructor, a reload may have missed the tag (the settleTag hook).
extern std::atomic<uint64_t> g_reloadEpoch;
inline uint64_t reloadEpoch() {
    return g_reloadEpoch.load(std::memory_order_acquire);
}

// A hook that its subscriber switches on while it has something to do, so that until then the
// core pays one load for it, as it would for a flag of its own. The function is stored when the
// library is loaded; `on` may change at any time. Acquire pairs with the release that switched
// it on: what the subscriber did before that is seen by the call.
template <typename Function>
struct GatedHook {
    std::atomic<Function> function{nullptr};
    std::atomic<bool> on{false};
};

// The core's hooks. Each function is one of a unit above the core, stored by that unit's
// constructor function when the library is loaded, before any thread can make a tag or write a
// message and with no lock held, and never changed after: a relaxed load finds it. A null one
// (its unit is not in the build) is skipped.
struct CoreHooks {
    // levelFromProperties() read `value` for `key`; `reads` is its number.
    std::atomic<void (*)(const char* key, const char* value, int reads, bool isSwitch)> valueRead{
            nullptr};
    // A tag's constructor has its level and rule in place, but a reload began since it read the
    // reload epoch (`readEpoch`), or the level its properties gave is no longer the one it read.
    std::atomic<void (*)(LogPriority& tag, uint64_t readEpoch)> settleTag{nullptr};
    // A tag's constructor has its level and rule in place (after settleTag). Called under
    // Logger::sMutex and the creation lock when findPriority() makes the tag.
    static constexpr size_t kNewTagHooks = 2;
    GatedHook<void (*)(LogPriority& tag)> newTag[kNewTagHooks];
    // findPriority() made `tag` for a name; outside the store lock, as it may write a record.
    std::atomic<void (*)(const LogPriority& tag)> madeByName{nullptr};
    // A tag is being destroyed, after it left the registry.
    GatedHook<void (*)()> tagDestroyed;
    // A message at PLOG_ERROR or PLOG_FATAL on `tag` is about to be written.
    GatedHook<void (*)(const LogPriority& tag, pipeline_loglevel level)> beforeError;
    // The process is about to end for a fatal message or a failed check.
    std::atomic<void (*)()> beforeFatal{nullptr};
};
// Constant-initialised: every slot is null and off before any constructor function runs.
extern CoreHooks g_coreHooks;

// Calls the function of `slot` with `args`, when a unit subscribed to it.
template <typename Function, typename... Args>
inline void callHook(const std::atomic<Function>& slot, Args&&... args) {
    if (const Function function = slot.load(std::memory_order_relaxed)) {
        function(std::forward<Args>(args)...);
    }
}
template <typename Function, typename... Args>
inline void callHook(const GatedHook<Function>& hook, Args&&... args) {
    if (__builtin_expect(hook.on.load(std::memory_order_acquire), 0)) {
        callHook(hook.function, std::forward<Args>(args)...);
    }
}

// Said by every road before it writes a message: an error or a fatal message may first need
// what was recorded before it.
inline void beforeWrite(const LogPriority& tag, pipeline_loglevel level) {
    if (level == PLOG_ERROR || level == PLOG_FATAL) callHook(g_coreHooks.beforeError, tag, level);
}

// Said by every road that ends the process for a message, before it does.
inline void beforeFatal() {
    callHook(g_coreHooks.beforeFatal);
}

}  // namespace plog_internal
