// A registry's lock and lookup indexes (pipelineLogIndex.cpp): its tags by name, for _log(), and
// its level rules by the bytes before their first '*', for registration.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pipelineLog.h"
#include "pipelineLogLocks.h"
#include "pipelineLogNameHash.h"
#include "pipelineLogThreadAnnotations.h"

namespace plog_internal {

// The level rules' match: the bytes before the rule's first '*' (all of them when it has none)
// must start the name, so "cam*" matches "cam". Run-time patterns have their own grammar
// (pipelineLogPattern.h).
inline size_t prefixLength(const std::string& pattern) {
    const size_t star = pattern.find('*');
    return star == std::string::npos ? pattern.size() : star;
}

// The lock-free part of a registry's name index: the table its lookups read. The first base of
// StoreIndex, so that a lookup finds the table at the index's own address.
struct NameLookup {
    // The indexed tag named exactly `name`, or null. Takes no lock and never waits: slots are
    // filled once and published with release stores, so a writer never waits for a lookup
    // either, and a table once published is never freed, so a lookup may run beside any change.
    LogPriority* findName(const char* name, size_t length, uint64_t hash) const;
    // The tag in the first slot a name of `hash` is looked for in, or null; also lock-free. The
    // caller compares the name.
    const LogPriority* firstProbe(uint64_t hash) const;

  protected:
    // Open addressing, at most half full; a slot with a null tag is empty. The tag first, as
    // Arm64's acquire load takes no offset. The hash is written before the tag's release store
    // and read only after an acquire load found the tag: it needs no atomic.
    struct NameSlot {
        std::atomic<LogPriority*> tag{nullptr};
        uint64_t hash = 0;
    };
    struct NameTable {
        explicit NameTable(size_t size);
        size_t mask;
        std::unique_ptr<NameSlot[]> slots;
    };

    // The table lookups read, never null; its slots are atomic, as lookups read them beside the
    // writers.
    std::atomic<NameTable*> mNames{nullptr};
};

// Beside each registry: the lock of its stores, and indexes of the stores by name bytes, so that
// _log() and registration cost the name's length, not the number of names or rules. The indexes
// are caches, never a second truth: they point into the stores and follow them by their sizes,
// as rules are only ever appended and map entries only added. Levels are never cached: a rule's
// level, changePerm() included, is read from the rule itself.
// Its locks, creationMutex and the store lock `mutex`, are 5 and 6 of the lock table.
struct StoreIndex : NameLookup, StoreLocks {
    StoreIndex();
    static void destroy(StoreIndex* index) { delete index; }

    // The tags findPriority() is creating, whose creators may hold Logger::sMutex, which every
    // _log() waits for: a walk of every tag starts no new step while there are any.
    std::atomic<int> creating{0};

    // ---- Tags of the name map, by name (looked up by NameLookup's findName() and firstProbe())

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

// The index of the process-wide registry once it exists, published inside the registry's
// one-time guard: the lookups that take no lock read it with one load. Defined in the index's
// unit rather than the registry's, where GCC would reach it through a section anchor: one
// instruction more before an Arm64 acquire load.
[[gnu::visibility("hidden")]] extern std::atomic<const StoreIndex*> gRegistryIndex;

inline const LogPriority* NameLookup::firstProbe(uint64_t hash) const {
    const NameTable* table = mNames.load(std::memory_order_acquire);
    const NameSlot& entry = table->slots[name_hash::nameSlotOf(hash, table->mask)];
    const LogPriority* tag = entry.tag.load(std::memory_order_acquire);
    if (tag == nullptr || entry.hash != hash) return nullptr;
    return tag;
}

inline LogPriority* NameLookup::findName(const char* name, size_t length, uint64_t hash) const {
    const NameTable* table = mNames.load(std::memory_order_acquire);
    for (size_t slot = name_hash::nameSlotOf(hash, table->mask);; slot = (slot + 1) & table->mask) {
        const NameSlot& entry = table->slots[slot];
        // Acquire pairs with the release that filled the slot: its hash and tag are complete.
        LogPriority* tag = entry.tag.load(std::memory_order_acquire);
        if (tag == nullptr) return nullptr;
        if (entry.hash == hash && tag->mName.size() == length &&
            name_hash::sameBytes(tag->mName.data(), name, length)) {
            return tag;
        }
    }
}

}  // namespace plog_internal
