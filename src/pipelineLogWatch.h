// The watcher's state that the dump and the fork handlers see.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pipelineLog.h"
#include "pipelineLogHooks.h"
#include "pipelineLogLocks.h"
#include "pipelineLogNeverDestroyed.h"
#include "pipelineLogThreadAnnotations.h"

namespace plog_internal {

struct WatchRun;

// Never destroyed: exit may come while a watcher runs. Its `mutex` is 1 of the lock table; start
// and stop hold it throughout.
struct Watcher : WatcherLock {
    std::shared_ptr<WatchRun> run GUARDED_BY(mutex);
    std::atomic<bool> running{false};  // for the dump, which must not wait for a stop
};

inline Watcher& watcher() {
    return plog_internal::neverDestroyed<Watcher>();
}

// One run of the watcher thread, shared by the thread and the registry of runs. A stop marks it
// and returns: the thread leaves at its next wake, and frees it. Its locks: `busy`, 2 of the lock
// table, held by the thread while it looks and applies, and `pauseMutex`, a leaf.
struct WatchRun : WatchRunLocks {
    std::atomic<bool> stop{false};     // set under pauseMutex, so that a pause cannot miss it
    std::condition_variable pauseEnd;  // notified by a stop
};

// The keys of tags constructed while a watcher runs, for it to watch. Never destroyed. Its
// `mutex` is 9 of the lock table.
struct NewKeys : NewKeysLock {
    std::vector<std::string> keys GUARDED_BY(mutex);
};

inline NewKeys& newKeys() {
    return plog_internal::neverDestroyed<NewKeys>();
}

// Reports a new tag's key to the running watcher, which reads it at its next look. The core's
// watchKey hook, switched on while a watcher runs.
void noteNewKey(LogPriority& tag);

// Switches the reports of new tags' keys on or off.
inline void watchNewTags(bool on) {
    g_coreHooks.watchKey.on.store(on, std::memory_order_release);
}

}  // namespace plog_internal
