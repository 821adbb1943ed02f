// The fork handlers: every lock of the library held across fork(), so that a child finds each
// one free and what it guards whole.
#include <pthread.h>

#include <memory>
#include <mutex>
#include <new>

#include "pipelineLog.h"
#include "pipelineLogCatalogue.h"
#include "pipelineLogControl.h"
#include "pipelineLogCore.h"
#include "pipelineLogHooks.h"
#include "pipelineLogLocks.h"
#include "pipelineLogReload.h"
#include "pipelineLogSetLevels.h"
#include "pipelineLogValueNotes.h"
#include "pipelineLogWatch.h"

namespace plog_internal {

namespace {

// Every lock of the library is held across fork(), in the order of the lock table, so
// that a child forked while other threads log, create tags, reload or dump finds each one free
// and what it guards whole. The child has none of the parent's other threads: no watcher runs
// there until it starts its own. The locks are taken in one handler and released in another,
// which the analysis cannot pair.
void prepareFork() NO_THREAD_SAFETY_ANALYSIS {
    watcher().mutex.lock();
    reloadMutex().prepareFork();
    Logger::sMutex.lock();
    Access::storeIndex(*Logger::instance()).creationMutex.lock();
    gDefaultTagMutex.lock();
    Access::storeMutex(*Logger::instance()).lock();
    patterns().mutex.lock();
    settledKeys().mutex.lock();
    newKeys().mutex.lock();
    valueNotes().mutex.lock();
    writeCountsMutex().lock();
    gSlotReuseMutex.lock();
    catalogue().mutex.lock();
    // The deferred writer's locks (11c-11e), then the recorder's (12-15).
    callHook(g_controlHooks.deferredLockForFork);
    callHook(g_controlHooks.lockForFork);
    gCrashArmMutex.lock();
}

void unlockAfterFork(bool child) NO_THREAD_SAFETY_ANALYSIS {
    gCrashArmMutex.unlock();
    callHook(g_controlHooks.unlockAfterFork);
    callHook(g_controlHooks.deferredUnlockAfterFork, child);
    catalogue().mutex.unlock();
    gSlotReuseMutex.unlock();
    writeCountsMutex().unlock();
    valueNotes().mutex.unlock();
    newKeys().mutex.unlock();
    settledKeys().mutex.unlock();
    patterns().mutex.unlock();
}

void parentAfterFork() NO_THREAD_SAFETY_ANALYSIS {
    unlockAfterFork(false);
    Access::storeMutex(*Logger::instance()).unlock();
    gDefaultTagMutex.unlock();
    Access::storeIndex(*Logger::instance()).creationMutex.unlock();
    Logger::sMutex.unlock();
    reloadMutex().parentAfterFork();
    watcher().mutex.unlock();
}

void childAfterFork() NO_THREAD_SAFETY_ANALYSIS {
    // The parent's watcher thread is not here: its run is left as it is, never freed.
    watchNewTags(false);
    newKeys().keys.clear();
    unlockAfterFork(true);
    Access::storeMutex(*Logger::instance()).unlock();
    gDefaultTagMutex.unlock();
    Access::storeIndex(*Logger::instance()).creationMutex.unlock();
    Logger::sMutex.unlock();
    reloadMutex().childAfterFork();
    Watcher& state = watcher();
    new (&state.run) std::shared_ptr<WatchRun>;
    state.running.store(false, std::memory_order_relaxed);
    state.mutex.unlock();
}

// Registered when the library is loaded, before any thread can take one of its locks: a fork at
// any later moment finds them registered. The loader runs the load-time code of the libraries this
// one uses (liblog, libcutils) first, and fork runs the last registered first, so these locks,
// under which the library reads properties and writes records, are taken before the platform's.
[[gnu::constructor]] void registerForkHandlers() {
    (void)pthread_atfork(prepareFork, parentAfterFork, childAfterFork);
}

}  // namespace

}  // namespace plog_internal
