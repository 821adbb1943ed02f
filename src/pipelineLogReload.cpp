// Reloading levels from the properties: each registered tag's key read once, outside the store
// lock, and applied a bounded step at a time; and a new tag's settling against a reload that
// raced its constructor.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "pipelineLog.h"
#include "pipelineLogControl.h"
#include "pipelineLogCore.h"
#include "pipelineLogHooks.h"
#include "pipelineLogLocks.h"
#include "pipelineLogReload.h"
#include "pipelineLogSiteLevels.h"
#include "pipelineLogWalk.h"

namespace plog_internal {

ControlHooks g_controlHooks;

namespace {

// Of two reads of one key, the one that took the later ticket before reading saw every change
// the other saw.
std::atomic<uint64_t> gReadTickets{0};

uint64_t takeReadTicket() {
    return gReadTickets.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The level to apply for `key`, read after `ticket`, or that of a newer read of a new tag.
pipeline_loglevel newestLevelLocked(SettledKeys& settled, std::string_view key, uint64_t ticket,
                                    pipeline_loglevel level) REQUIRES(settled.mutex) {
    if (settled.newer.empty()) return level;
    const auto found = settled.newer.find(std::string(key));
    if (found == settled.newer.end()) return level;
    if (found->second.first > ticket) return found->second.second;
    settled.newer.erase(found);
    return level;
}

// Every registered tag whose key is in `levels` (read after `ticket`) takes the level read for
// it when that differs from the level its properties gave last time. Returns how many did.
int applyLevels(Logger& registry, const KeyLevels& levels, uint64_t ticket) {
    SettledKeys& settled = settledKeys();
    int changed = 0;
    walkTags(
            registry, [] {},
            [&](LogPriority* tag) {
                const KeyLevels::Entry* found = levels.find(keyNameOf(*tag));
                if (found == nullptr) return;
                std::lock_guard<std::mutex> lock(settled.mutex);
                const pipeline_loglevel level =
                        newestLevelLocked(settled, found->first, ticket, found->second);
                if (level == Access::propertyLevel(*tag)) return;  // also on a second visit
                Access::setPropertyLevel(*tag, level);
                setLevelFrom(*tag, level, LevelSource::Property);
                ++changed;
            });
    return changed;
}

}  // namespace

// Reads every key of `levels` and applies what it read. Expects the reload lock held.
int reloadKeysLocked(Logger& registry, KeyLevels& levels) {
    const uint64_t ticket = takeReadTicket();
    for (auto& [key, level] : levels) level = levelFromProperties(key);
    return applyLevels(registry, levels, ticket);
}

void beginReload() {
    g_reloadEpoch.fetch_add(1, std::memory_order_seq_cst);
}

// A reload started since the constructor read the properties, and its walk may not have seen
// the tag: it reads them again. Or a reload's walk saw it and set the level the constructor
// then overwrote: the reload's level is put back. Held under the settled keys' mutex, which
// every application of a read level holds too, so a reload's older read cannot win over this.
void settleNewTag(LogPriority& tag, uint64_t readEpoch) {
    SettledKeys& settled = settledKeys();
    std::lock_guard<std::mutex> lock(settled.mutex);
    pipeline_loglevel level = Access::propertyLevel(tag);
    if (readEpoch != reloadEpoch()) {
        const uint64_t ticket = takeReadTicket();
        level = levelFromProperties(tag.mName);
        settled.newer[tag.mName.c_str()] = {ticket, level};
    }
    Access::setPropertyLevel(tag, level);
    setLevelFrom(tag, level, LevelSource::Property);
}

namespace {

int reloadLevels() {
    std::lock_guard<FairMutex> reload(reloadMutex());
    callHook(g_controlHooks.readProperty);
    readSiteProperty();
    Logger& registry = *Logger::instance();
    beginReload();
    // The properties are read outside the store lock too, and applied to the tags still
    // registered, a step at a time.
    KeyLevels levels = registeredKeys(registry, [](const std::string&) { return true; });
    return reloadKeysLocked(registry, levels);
}

// Subscribed when the library is loaded, before any tag can be made.
[[gnu::constructor]] void subscribeToSettling() {
    g_coreHooks.settleTag.store(settleNewTag, std::memory_order_relaxed);
}

}  // namespace

}  // namespace plog_internal

int logReloadLevels() {
    return plog_internal::reloadLevels();
}
