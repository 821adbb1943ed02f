// What live control (reload, the watcher, patterns, value warnings) gives a tag's constructor:
// the steps that settle a new tag's level against a reload or a pattern that raced it, and the
// notes of the values and names it was made from.
#pragma once

#include <atomic>
#include <cstdint>

#include "pipelineLog.h"
#include "pipelineLogCore.h"

namespace plog_internal {

// Notes a value of one of the library's keys as levelFromProperties() read it (`reads` is its
// number). A value that is not a number, or has text after its digits, or lies beyond the int
// range, gets one warning record under the tag "pipelinelog", once per key and value; the dump
// shows the raw text of a tag's own value that is not a plain number.
void noteValueRead(const char* key, const char* value, int reads, bool isSwitch);

// Counts a tag that findPriority() made for a name. The 10,000th and the 100,000th of the process
// each write one warning record under "pipelinelog" that names the most recent names: names
// built per call make a tag per call, kept for the life of the process.
void noteMadeByName(const LogPriority& tag);

// Set by the first logSetLevels() and never cleared: until then a new tag pays one load for
// patterns.
extern std::atomic<bool> g_patternsSet;

// Gives `tag` the level of the newest active pattern that matches its name, if any.
void applyPatternsToNewTag(LogPriority& tag);

// Advanced as every reload and every look of the watcher starts, before it walks the tags.
extern std::atomic<uint64_t> g_reloadEpoch;

// Read by a tag's constructor before it reads its properties, for afterTagConstructed().
inline uint64_t reloadEpoch() {
    return g_reloadEpoch.load(std::memory_order_acquire);
}

// Set while a watcher runs: new tags then report their keys to it (noteNewKey()).
extern std::atomic<bool> g_watchingNewKeys;

// Settles the level of a new tag that a reload may have missed or overwritten.
void settleNewTag(LogPriority& tag, uint64_t readEpoch);
void noteNewKey(const LogPriority& tag);

// Called by a tag's constructor once its level and rule are in place, with the level it read
// and the reload epoch from before that read. A reload whose walk began after the read may
// have missed the tag, which then reads its properties again; one whose walk saw it may have
// set the level that the constructor then replaced. Patterns: logSetLevels() sets the flag and
// makes the pattern active in one hold of the store lock, then walks the registered tags; the
// constructor's rule append took that lock after its own level store. So either this load sees
// the flag and the pattern, or the tag was registered before that hold and the walk, which
// comes after it, set this tag over the constructor's store.
inline void afterTagConstructed(LogPriority& tag, pipeline_loglevel readLevel, uint64_t readEpoch) {
    if (readEpoch != reloadEpoch() || Access::propertyLevel(tag) != readLevel) {
        settleNewTag(tag, readEpoch);
    }
    if (g_patternsSet.load(std::memory_order_acquire)) applyPatternsToNewTag(tag);
    if (g_watchingNewKeys.load(std::memory_order_relaxed)) noteNewKey(tag);
}

}  // namespace plog_internal
