// The registry's lookup indexes: the tags of the name map by the bytes of their names, for
// _log(), and the level rules by the bytes before their first '*', for registration. Both hold
// pointers into the stores and no data of their own; both follow the stores by their sizes
// alone, as rules are only appended and map entries only added.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>

#include "pipelineLog.h"
#include "pipelineLogNameHash.h"
#include "pipelineLogStoreIndex.h"

namespace plog_internal {

namespace {

using name_hash::nameSlotOf;

// A rule's key grows one byte at a time, so that the keys of all of a name's prefixes cost one
// pass over the name.
constexpr uint64_t kPrefixSeed = 0xCBF29CE484222325ULL;
uint64_t extendPrefix(uint64_t hash, char byte) {
    return hash * 0x100000001B3ULL + static_cast<unsigned char>(byte) + 1;
}

size_t ruleSlotOf(uint64_t hash, size_t mask) {
    hash ^= hash >> 31;
    hash *= 0x94D049BB133111EBULL;
    return static_cast<size_t>(hash ^ (hash >> 29)) & mask;
}

constexpr size_t kFirstTableSize = 16;

}  // namespace

// ---- Tags by name -----------------------------------------------------------------------------

std::atomic<const StoreIndex*> gRegistryIndex{nullptr};

NameLookup::NameTable::NameTable(size_t size) : mask(size - 1), slots(new NameSlot[size]) {}

// The first name table is made with the index, so that a lookup never finds none.
StoreIndex::StoreIndex() {
    auto first = std::make_unique<NameTable>(kFirstTableSize);
    mNames.store(first.get(), std::memory_order_relaxed);
    mNameTables.push_back(std::move(first));
}

void StoreIndex::syncNamesLocked(const std::map<std::string, LogPriority*>& map) {
    if (map.size() == mIndexedMapSize) return;
    // Entries added to the map directly: the ones the index lacks go in.
    for (const auto& entry : map) {
        const std::string& name = entry.second->mName;
        if (findName(name.data(), name.size(), hashName(name.data(), name.size())) == nullptr) {
            insertNameLocked(entry.second);
        }
    }
    mIndexedMapSize = map.size();
}

void StoreIndex::addNameLocked(LogPriority* tag) {
    insertNameLocked(tag);
    ++mIndexedMapSize;
}

void StoreIndex::insertNameLocked(LogPriority* tag) {
    const NameTable* current = mNames.load(std::memory_order_relaxed);
    if ((mNameCount + 1) * 2 > current->mask + 1) {
        // A larger copy, published whole; lookups still reading the old table finish there.
        auto grown = std::make_unique<NameTable>(2 * (current->mask + 1));
        for (size_t i = 0; i <= current->mask; ++i) {
            LogPriority* held = current->slots[i].tag.load(std::memory_order_relaxed);
            if (held != nullptr) {
                placeNameLocked(*grown, current->slots[i].hash, held);
            }
        }
        mNames.store(grown.get(), std::memory_order_release);
        mNameTables.push_back(std::move(grown));
    }
    placeNameLocked(*mNames.load(std::memory_order_relaxed),
                    hashName(tag->mName.data(), tag->mName.size()), tag);
    ++mNameCount;
}

// A slot is filled once and never changed: a lookup sees it empty or complete.
void StoreIndex::placeNameLocked(NameTable& table, uint64_t hash, LogPriority* tag) {
    size_t slot = nameSlotOf(hash, table.mask);
    while (table.slots[slot].tag.load(std::memory_order_relaxed) != nullptr) {
        slot = (slot + 1) & table.mask;
    }
    table.slots[slot].hash = hash;
    table.slots[slot].tag.store(tag, std::memory_order_release);
}

// ---- Rules by prefix --------------------------------------------------------------------------

const LevelEntry* StoreIndex::firstMatchLocked(const std::list<LevelEntry>& list,
                                               const std::string& name) {
    syncRulesLocked(list);
    const LevelEntry* best = nullptr;
    uint64_t bestOrder = UINT64_MAX;
    uint64_t hash = kPrefixSeed;
    size_t hashed = 0;
    // The earliest rule among those whose key is one of the name's prefixes: one probe per
    // distinct key length up to the name's length.
    for (size_t length : mKeyLengths) {
        if (length > name.size()) break;
        for (; hashed < length; ++hashed) hash = extendPrefix(hash, name[hashed]);
        const RuleSlot* entry = findKeyLocked(name.data(), length, hash);
        if (entry != nullptr && entry->order < bestOrder) {
            best = entry->rule;
            bestOrder = entry->order;
        }
    }
    return best;
}

void StoreIndex::syncRulesLocked(const std::list<LevelEntry>& list) {
    if (list.size() <= mIndexedRuleCount) return;
    // The rules appended since the last call, oldest first.
    auto rule = list.end();
    std::advance(rule, -static_cast<std::ptrdiff_t>(list.size() - mIndexedRuleCount));
    for (; rule != list.end(); ++rule) addRuleLocked(*rule);
}

const StoreIndex::RuleSlot* StoreIndex::findKeyLocked(const char* key, size_t length,
                                                      uint64_t hash) const {
    if (mRules.empty()) return nullptr;
    const size_t mask = mRules.size() - 1;
    for (size_t slot = ruleSlotOf(hash, mask);; slot = (slot + 1) & mask) {
        const RuleSlot& entry = mRules[slot];
        if (entry.rule == nullptr) return nullptr;
        if (entry.hash == hash && entry.length == length &&
            std::memcmp(entry.rule->name.data(), key, length) == 0) {
            return &entry;
        }
    }
}

// Keeps the earlier rule of a key that is there already.
void StoreIndex::addRuleLocked(const LevelEntry& rule) {
    const uint64_t order = mIndexedRuleCount++;
    const size_t length = prefixLength(rule.name);
    uint64_t hash = kPrefixSeed;
    for (size_t i = 0; i < length; ++i) hash = extendPrefix(hash, rule.name[i]);
    if (findKeyLocked(rule.name.data(), length, hash) != nullptr) return;
    if ((mRuleKeyCount + 1) * 2 > mRules.size()) growRulesLocked();
    insertRuleLocked(RuleSlot{hash, length, order, &rule});
    const auto at = std::lower_bound(mKeyLengths.begin(), mKeyLengths.end(), length);
    if (at == mKeyLengths.end() || *at != length) mKeyLengths.insert(at, length);
}

void StoreIndex::growRulesLocked() {
    std::vector<RuleSlot> old(std::max(kFirstTableSize, mRules.size() * 2),
                              RuleSlot{0, 0, 0, nullptr});
    old.swap(mRules);
    mRuleKeyCount = 0;
    for (const RuleSlot& entry : old) {
        if (entry.rule != nullptr) insertRuleLocked(entry);
    }
}

void StoreIndex::insertRuleLocked(const RuleSlot& entry) {
    const size_t mask = mRules.size() - 1;
    size_t slot = ruleSlotOf(entry.hash, mask);
    while (mRules[slot].rule != nullptr) slot = (slot + 1) & mask;
    mRules[slot] = entry;
    ++mRuleKeyCount;
}

}  // namespace plog_internal
