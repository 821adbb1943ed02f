// Run-time patterns: logSetLevels() and logClearLevels(), and logResetLevels(), which ends them
// all and puts back the levels the properties give.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "pipelineLog.h"
#include "pipelineLogControl.h"
#include "pipelineLogCore.h"
#include "pipelineLogHooks.h"
#include "pipelineLogLocks.h"
#include "pipelineLogPattern.h"
#include "pipelineLogSetLevels.h"
#include "pipelineLogSiteLevels.h"
#include "pipelineLogWalk.h"

namespace plog_internal {

void applyPatternsToNewTag(LogPriority& tag) {
    Patterns& state = patterns();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (const Pattern* found = newestMatchLocked(state, tag.mName)) {
        setLevelFrom(tag, found->level, LevelSource::Pattern, found->id);
    }
}

namespace {

uint64_t patternSource(uint64_t id) {
    return id << 8 | static_cast<uint8_t>(LevelSource::Pattern);
}

// The level each key of the registered tags that `covers` takes computes from its properties
// now, read outside the store lock as the reload reads them.
template <typename Covers>
KeyLevels propertyLevelsOf(Logger& registry, Covers covers) {
    KeyLevels levels = registeredKeys(registry, covers);
    for (auto& [key, level] : levels) level = levelFromProperties(key);
    return levels;
}

void setLevels(const std::string& pattern, pipeline_loglevel level) {
    // Held from the property reads to the end of the walk, so that no reload, other pattern or
    // reset comes between them: patterns and property changes apply in the order they came.
    std::lock_guard<FairMutex> reload(reloadMutex());
    Logger& registry = *Logger::instance();
    // The covered tags' properties as they are now become the ones the next reload compares
    // with: a property change made before this call then stays under the pattern, whichever
    // road (an explicit reload or the watcher) would have applied it, and a later one wins.
    const auto levels = propertyLevelsOf(
            registry, [&](const std::string& name) { return patternMatches(pattern, name); });

    Patterns& state = patterns();
    uint64_t id = 0;
    {
        // Active before the walk, and in one hold of the store lock with the flag: a tag whose
        // constructor appends its rule after this hold takes the pattern itself, and one that
        // appended it before is registered already, so the walk sets it (see
        // applyPatternsToNewTag()).
        std::lock_guard storeLock(Access::storeMutex(registry));
        std::lock_guard<std::mutex> lock(state.mutex);
        // Switched on by the first logSetLevels() and never off: until then a new tag pays one
        // load for patterns.
        g_coreHooks.applyPatterns.on.store(true, std::memory_order_release);
        auto& active = state.active;
        active.erase(std::remove_if(active.begin(), active.end(),
                                    [&](const Pattern& p) { return p.pattern == pattern; }),
                     active.end());
        id = ++state.lastId;
        active.push_back(Pattern{pattern, level, id});
    }
    walkTags(
            registry, [] {},
            [&](LogPriority* tag) {
                if (!patternMatches(pattern, tag->mName)) return;
                // A tag registered since the reads has just read its properties itself.
                const KeyLevels::Entry* found = levels.find(keyNameOf(*tag));
                if (found != nullptr) Access::setPropertyLevel(*tag, found->second);
                setLevelFrom(*tag, level, LevelSource::Pattern, id);
            });
}

void clearLevels(const std::string& pattern) {
    // One pattern set, clear or reset at a time: a walk of one never meets another's.
    std::lock_guard<FairMutex> reload(reloadMutex());
    Logger& registry = *Logger::instance();
    Patterns& state = patterns();
    Pattern cleared{};
    {
        // Inactive before the walk: a tag constructed from now on no longer takes it.
        std::lock_guard<std::mutex> lock(state.mutex);
        auto& active = state.active;
        const auto found = std::find_if(active.begin(), active.end(),
                                        [&](const Pattern& p) { return p.pattern == pattern; });
        if (found == active.end()) return;
        cleared = *found;
        active.erase(found);
    }
    // Only the tags whose level this pattern set last, and that still hold it, go back.
    const uint64_t clearedSource = patternSource(cleared.id);
    walkTags(
            registry, [] {},
            [&](LogPriority* tag) {
                if (Access::levelSource(*tag) != clearedSource) return;
                std::lock_guard<std::mutex> lock(state.mutex);
                // Asked again under the lock, which a new tag holds as it takes a pattern.
                if (Access::levelSource(*tag) != clearedSource) return;
                if (loadLevel(*tag) != cleared.level) {  // stored into mLevel directly since
                    Access::setLevelSource(*tag, static_cast<uint8_t>(LevelSource::Unknown));
                    return;
                }
                if (const Pattern* other = newestMatchLocked(state, tag->mName)) {
                    setLevelFrom(*tag, other->level, LevelSource::Pattern, other->id);
                } else {
                    setLevelFrom(*tag, Access::propertyLevel(*tag), LevelSource::Property);
                }
            });
}

// ---- Reset ----------------------------------------------------------------------------------

int resetLevels() {
    std::lock_guard<FairMutex> reload(reloadMutex());
    Logger& registry = *Logger::instance();
    const auto levels = propertyLevelsOf(registry, [](const std::string&) { return true; });

    // Cleared before the walk: a tag constructed from now on takes no pattern, and one that took
    // a pattern before is registered already, so the walk resets it.
    Patterns& state = patterns();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.active.clear();
    }
    clearSiteSelections();
    int changed = 0;
    walkTags(
            registry, [] {},
            [&](LogPriority* tag) {
                // A tag registered since the reads has just read its properties itself.
                const KeyLevels::Entry* found = levels.find(keyNameOf(*tag));
                const pipeline_loglevel level =
                        found != nullptr ? found->second : Access::propertyLevel(*tag);
                Access::setPropertyLevel(*tag, level);
                if (loadLevel(*tag) != level) ++changed;  // a second visit finds it reset
                setLevelFrom(*tag, level, LevelSource::Property);
            });
    return changed;
}

// Subscribed when the library is loaded, before any tag can be made; switched on by the first
// pattern.
[[gnu::constructor]] void subscribePatterns() {
    g_coreHooks.applyPatterns.function.store(applyPatternsToNewTag, std::memory_order_relaxed);
}

}  // namespace

}  // namespace plog_internal

void logSetLevels(std::string pattern, pipeline_loglevel level) {
    plog_internal::setLevels(pattern, level);
}

void logClearLevels(std::string pattern) {
    plog_internal::clearLevels(pattern);
}

int logResetLevels() {
    return plog_internal::resetLevels();
}
