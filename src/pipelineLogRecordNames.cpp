// The recorder's name table: a chunked array of entries that readers index without a lock, and
// a map by name under the pattern lock.
#include "pipelineLogRecordNames.h"

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "pipelineLogNeverDestroyed.h"

namespace plog_internal::recorder {

namespace {

// The table grows by chunks as names come.
constexpr size_t kNameChunk = 1024;
constexpr size_t kNameChunks = (kNamesMax + kNameChunk - 1) / kNameChunk;
std::atomic<std::atomic<NameEntry*>*> gNameChunks[kNameChunks];
std::atomic<uint32_t> gNameCount{0};
std::atomic<uint64_t> gTagsRefused{0};

// Never destroyed, like the other process-wide state.
struct NameIds {
    std::unordered_map<std::string, uint32_t> ids GUARDED_BY(sPatternMutex);
    std::unordered_set<std::string> refused GUARDED_BY(sPatternMutex);  // beyond the table
};
NameIds& nameIds() {
    return plog_internal::neverDestroyed<NameIds>();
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
    return gNameCount.load(std::memory_order_acquire);
}

uint64_t tagsRefused() {
    return gTagsRefused.load(std::memory_order_relaxed);
}

uint32_t nameIdLocked(const std::string& name) {
    const auto& ids = nameIds().ids;
    const auto found = ids.find(name);
    return found != ids.end() ? found->second : 0;
}

uint32_t internLocked(const std::string& name) {
    auto& ids = nameIds().ids;
    const auto found = ids.find(name);
    if (found != ids.end()) return found->second;
    const uint32_t count = gNameCount.load(std::memory_order_relaxed);
    if (count >= kNamesMax) {
        if (nameIds().refused.insert(name).second) {
            gTagsRefused.fetch_add(1, std::memory_order_relaxed);
        }
        return 0;
    }
    const uint32_t id = count + 1;
    std::atomic<std::atomic<NameEntry*>*>& chunkSlot = gNameChunks[count / kNameChunk];
    std::atomic<NameEntry*>* chunk = chunkSlot.load(std::memory_order_relaxed);
    if (chunk == nullptr) {
        chunk = new std::atomic<NameEntry*>[kNameChunk]();
        chunkSlot.store(chunk, std::memory_order_release);
    }
    chunk[count % kNameChunk].store(new NameEntry(name), std::memory_order_release);
    gNameCount.store(id, std::memory_order_release);
    ids.emplace(name, id);
    return id;
}

}  // namespace plog_internal::recorder
