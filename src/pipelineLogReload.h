// What a reload shares with the other control units: the reload lock, which one reload, reset,
// pattern set or clear, or look of the watcher holds at a time, and the reads of new tags.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "pipelineLog.h"
#include "pipelineLogLocks.h"
#include "pipelineLogNeverDestroyed.h"
#include "pipelineLogThreadAnnotations.h"
#include "pipelineLogWalk.h"

namespace plog_internal {

// The reads that new tags made because a reload started while they were being built, by key,
// with their tickets: a reload whose own read of the key is older applies these instead. An
// entry goes once a newer reload has applied its own read. Never destroyed.
// Its `mutex` is 8 of the lock table, also held across every application of a level read from
// properties.
struct SettledKeys : SettledKeysLock {
    std::unordered_map<std::string, std::pair<uint64_t, pipeline_loglevel>> newer GUARDED_BY(mutex);
};

inline SettledKeys& settledKeys() {
    return plog_internal::neverDestroyed<SettledKeys>();
}

// Reads every key of `levels` and applies what it read. Expects the reload lock held.
int reloadKeysLocked(Logger& registry, KeyLevels& levels);

// Starts a reload or a watcher's look: a tag whose constructor read its properties before this
// may be missed by the walk that follows, and settles its level itself (settleNewTag()).
void beginReload();

// Settles the level of a new tag that a reload may have missed or overwritten: a reload started
// since its constructor read the properties (`readEpoch`), or one set its level meanwhile.
void settleNewTag(LogPriority& tag, uint64_t readEpoch);

}  // namespace plog_internal
