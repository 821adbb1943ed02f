// The recorder's name table: an open-addressed set of entries by name, each slot set once with a
// compare-and-swap, and an array of the entries by id in chunks, each chunk set once the same
// way. Nothing is ever removed, so that readers hold no lock and nothing they read is freed.
#include "pipelineLogRecordNames.h"

#include <string>

#include "pipelineLogCore.h"

namespace plog_internal::recorder {

namespace {

// Twice the ids, so that probes stay short even with every id given out.
constexpr size_t kNameSlots = size_t{1} << 17;
constexpr size_t kProbesMax = 256;
std::atomic<NameEntry*> gNameSlots[kNameSlots];

constexpr size_t kNameChunk = 1024;
constexpr size_t kNameChunks = (kNamesMax + kNameChunk - 1) / kNameChunk;
std::atomic<std::atomic<NameEntry*>*> gNameChunks[kNameChunks];
std::atomic<uint32_t> gIdsTaken{0};
std::atomic<uint64_t> gTagsRefused{0};

uint64_t hashOf(const std::string& name) {
    return plog_internal::hashName(name.data(), name.size());
}

// The chunk of `id`'s entry, made when it is first needed.
std::atomic<NameEntry*>* chunkOf(uint32_t id) {
    std::atomic<std::atomic<NameEntry*>*>& slot = gNameChunks[(id - 1) / kNameChunk];
    std::atomic<NameEntry*>* chunk = slot.load(std::memory_order_acquire);
    if (chunk != nullptr) return chunk;
    auto* made = new std::atomic<NameEntry*>[kNameChunk]();
    if (slot.compare_exchange_strong(chunk, made, std::memory_order_acq_rel)) return made;
    delete[] made;
    return chunk;
}

// Walks the slots of `hash`: the entry of `name`, or null at its first empty slot (in `empty`),
// or null with `empty` null when every probe is taken.
NameEntry* probe(const std::string& name, uint64_t hash, std::atomic<NameEntry*>** empty) {
    *empty = nullptr;
    for (size_t i = 0; i < kProbesMax; ++i) {
        std::atomic<NameEntry*>& slot = gNameSlots[(hash + i) & (kNameSlots - 1)];
        NameEntry* entry = slot.load(std::memory_order_acquire);
        if (entry == nullptr) {
            *empty = &slot;
            return nullptr;
        }
        if (entry->hash == hash && entry->name == name) return entry;
    }
    return nullptr;
}

}  // namespace

NameEntry* nameOf(uint32_t id) {
    if (id == 0 || id > kNamesMax) return nullptr;
    const std::atomic<NameEntry*>* chunk =
            gNameChunks[(id - 1) / kNameChunk].load(std::memory_order_acquire);
    if (chunk == nullptr) return nullptr;
    return chunk[(id - 1) % kNameChunk].load(std::memory_order_acquire);
}

uint32_t nameCount() {
    const uint32_t taken = gIdsTaken.load(std::memory_order_acquire);
    return taken < kNamesMax ? taken : static_cast<uint32_t>(kNamesMax);
}

uint64_t tagsRefused() {
    return gTagsRefused.load(std::memory_order_relaxed);
}

uint32_t findName(const std::string& name) {
    std::atomic<NameEntry*>* empty = nullptr;
    const NameEntry* entry = probe(name, hashOf(name), &empty);
    return entry != nullptr ? entry->id : 0;
}

uint32_t internName(const std::string& name) {
    const uint64_t hash = hashOf(name);
    std::atomic<NameEntry*>* empty = nullptr;
    if (const NameEntry* entry = probe(name, hash, &empty)) return entry->id;
    // The id first, and the entry where its id finds it: a thread that finds the entry by name
    // records under an id that names it already.
    const uint32_t taken = gIdsTaken.fetch_add(1, std::memory_order_acq_rel) + 1;
    const uint32_t id = taken <= kNamesMax ? taken : 0;
    auto* made = new NameEntry(name, hash, id);
    if (id != 0) chunkOf(id)[(id - 1) % kNameChunk].store(made, std::memory_order_release);
    for (;;) {
        if (empty == nullptr) {  // every probe taken: only past some 10^5 names
            gTagsRefused.fetch_add(1, std::memory_order_relaxed);
            if (id == 0)
                delete made;  // in no chunk: no reader has it
            else
                made->unused.store(true, std::memory_order_release);
            return 0;
        }
        NameEntry* expected = nullptr;
        if (empty->compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
            if (id == 0) gTagsRefused.fetch_add(1, std::memory_order_relaxed);
            return id;
        }
        // Another name took the slot first; if it was this one, its id holds, and this entry,
        // which no record names, stays in its chunk left out of the figures (a reader of the
        // figures may hold it).
        if (const NameEntry* entry = probe(name, hash, &empty)) {
            if (id == 0) {
                delete made;
            } else {
                made->unused.store(true, std::memory_order_release);
            }
            return entry->id;
        }
    }
}

}  // namespace plog_internal::recorder
