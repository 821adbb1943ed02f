// The lock table: every lock of the library and of the host stand-in, in the one order they are
// taken. A thread that holds a lock takes only locks further down the table, never one above
// it. The fork handlers take them all, top to bottom (the watcher's busy and pause locks
// excepted), so that ThreadSanitizer's lock-order check holds every other road of a process
// that forks to this order. Each lock is declared below, in this order (4 by the public header),
// and each declaration names the lock above it (ACQUIRED_AFTER or ACQUIRED_BEFORE), so that
// Clang's analysis (-Wthread-safety-beta, the clang-libcxx preset) checks every step of the table:
// a lock taken while one further down is held does not build (the test locks.everyStepIsChecked
// takes each step the wrong way round). Locks that live inside an object of their unit are declared
// here as a small base of that object; the unit keeps the data they guard.
//
//  #  lock                              unit          guards, and why it sits here
//  1  WatcherLock::mutex                control       the watcher's run; a start and a stop hold
//                                                     it throughout, and a stop waits for 2
//  2  WatchRunLocks::busy               control       one look of the watcher thread, which takes
//                                                     the reload lock inside it
//  3  ReloadLock::mutex (FairMutex)     control       one reload, reset, pattern set or clear, or
//                                                     look at a time, handed over in the order of
//                                                     arrival; its own mMutex guards only its
//                                                     tickets
//  4  Logger::sMutex                    core          _log() by name, across a tag's creation;
//                                                     taken with 1-3 held by the fork handlers
//                                                     only; declared by the public header
//  5  StoreLocks::creationMutex         core          one creation by name at a time
// 5a  gDefaultTagMutex                  core          the "default" tag's first construction,
//                                                     which takes 6 and below; a caller may hold
//                                                     4 around a handle on it
//  6  StoreLocks::mutex (store lock)    core          the registry's three stores and its index
//  7  PatternsLock::mutex               control       the active run-time patterns
//  8  SettledKeysLock::mutex            control       the newer reads of new tags, and every
//                                                     application of a level read from properties
//  9  NewKeysLock::mutex                control       the keys of tags new to the watcher
// 10  ValueNotesLock::mutex             control       the value warnings and raw values
// 11  CountPoolLock::mutex              core          the free write counts, and tags' serials
// 11a gSlotReuseMutex                   call sites    a held-tag line's slot passing from a
//                                                     destroyed tag to a new one; takes nothing
// 11b CatalogueLock::mutex               catalogue     the components' call sites as they load
//                                                     and unload; takes nothing
// 11c sDeferredControlMutex             deferred      a start or a stop of the deferred writer,
//                                                     which waits for the writer thread to end
// 11d sDeferredWriteMutex               deferred      the one consumer of the queues: the writer
//                                                     thread's batch or a flush; it writes records
//                                                     and lets the recorder write before an error
// 11e sDeferredPlanMutex                deferred      the table of format plans; takes nothing
// 12  sFlushMutex                       recorder      one reader of the rings at a time
// 13  sListMutex                        recorder      reusing and unlinking rings (not a push)
// 14  sPatternMutex                     recorder      what is recorded: the patterns and their
//                                                     snapshots (the name table takes no lock)
// 15  sClockMutex                       recorder      the tick clock's calibration
// 15a gCrashArmMutex                    crash         installing and taking out the crash
//                                                     handlers; takes nothing
// 16  the platform's locks (host stand-in: the capture, the property store, the property
//     serial, the abort message), which nest only in its fork handlers: the library reads
//     properties and writes records under some of its own, and the platform calls nothing back.
//     Not checked: they are another library's, which this one never sees declared.
//
// WatchRunLocks::pauseMutex is a leaf: a pause holds nothing else, a stop holds 1 only. It is
// ordered after every lock of the library's own, so that none can be taken under it.
//
// Every wait has a bound. A lock is held for bounded work only: walks of every tag go in steps
// of kStepTags or kStepTime; the property reads and log writes made under 3, 4, 5 and 8 (a
// reload, a tag's creation, a new tag's settling) are platform calls that never wait for the
// library; nothing waits under a lock for a reader, a clock or another thread beyond the bounds
// below. So a wait for a lock lasts as long as the holders ahead of it, each for one such piece
// of work. The waits with a clock of their own: the dump's write (kWriteDeadline), a walk's
// wait for creations (kCreationWait), the watcher's pauses (kMaxPause) and property waits
// (kWatchTimeout), the recorder's clock calibration (1 ms, once, holding 15 and at most the
// reload lock above it). A recorded message's decision takes none, and a fatal message's
// write of the recorder takes no lock.
#pragma once

#include <mutex>

#include "pipelineLog.h"
#include "pipelineLogFairMutex.h"
#include "pipelineLogNeverDestroyed.h"
#include "pipelineLogThreadAnnotations.h"

namespace plog_internal {

// 1: the base of the watcher's state (pipelineLogWatch.h).
struct WatcherLock {
    std::mutex mutex;
};

// 2, and the pause lock: the base of one run of the watcher thread (pipelineLogWatch.h).
struct WatchRunLocks {
    std::mutex busy ACQUIRED_AFTER(WatcherLock::mutex);
    std::mutex pauseMutex;  // ordered after every other lock: see gSlotReuseMutex
};

// 3: the reload lock, taken in the order of arrival: the watcher, reloading again and again while
// properties keep changing, cannot keep an explicit reload waiting. A wait lasts as long as the
// holders ahead of it in the queue, each holding it for one reload, reset, pattern set or look,
// which is bounded work (above). Never destroyed: a watcher may reload while the process exits.
struct ReloadLock {
    FairMutex mutex ACQUIRED_AFTER(WatchRunLocks::busy) ACQUIRED_BEFORE(Logger::sMutex);
};
inline FairMutex& reloadMutex() RETURN_CAPABILITY(ReloadLock::mutex) {
    return neverDestroyed<ReloadLock>().mutex;
}

// 4 is Logger::sMutex, declared by the public header; 3 above and 5 below name it.

// 5 and 6: the base of a registry's lock and indexes (pipelineLogStoreIndex.h).
struct StoreLocks {
    // Serialises the creation of tags by findPriority(), so that threads using one new name at
    // once get one tag. Held across the tag's constructor, which takes `mutex` itself.
    std::mutex creationMutex ACQUIRED_AFTER(Logger::sMutex);
    // Guards the registry's three stores (public fields, so not annotated) and the indexes.
    // Nothing done while it is held calls back into the registry, so it need not be recursive.
    std::mutex mutex ACQUIRED_AFTER(creationMutex);
};

// 5a: held while the "default" tag is first constructed, and by the fork handlers across fork(),
// so that a child never finds that construction half done. Defined with the tag.
extern std::mutex gDefaultTagMutex ACQUIRED_AFTER(StoreLocks::creationMutex)
        ACQUIRED_BEFORE(StoreLocks::mutex);

// 7: the base of the run-time patterns (pipelineLogSetLevels.h).
struct PatternsLock {
    std::mutex mutex ACQUIRED_AFTER(StoreLocks::mutex);
};

// 8: the base of the new tags' newer reads (pipelineLogReload.h); also held across every
// application of a level read from properties.
struct SettledKeysLock {
    std::mutex mutex ACQUIRED_AFTER(PatternsLock::mutex);
};

// 9: the base of the keys of tags new to the watcher (pipelineLogWatch.h).
struct NewKeysLock {
    std::mutex mutex ACQUIRED_AFTER(SettledKeysLock::mutex);
};

// 10: the base of the value warnings' state (pipelineLogValueNotes.h).
struct ValueNotesLock {
    std::mutex mutex ACQUIRED_AFTER(NewKeysLock::mutex);
};

// 11: the base of the pool of write counts (pipelineLog.cpp), taken by tags' lifetimes only.
struct CountPoolLock {
    std::mutex mutex ACQUIRED_AFTER(ValueNotesLock::mutex);
};
// The pool's lock, which the library's fork handlers hold across fork(): made, or waited for,
// with what a child must not find half made.
std::mutex& writeCountsMutex() RETURN_CAPABILITY(CountPoolLock::mutex);

// 11a: the lock under which a held-tag line's slot passes from a destroyed tag to a new one; the
// fork handlers hold it across fork(). Defined with the call sites.
extern std::mutex gSlotReuseMutex ACQUIRED_AFTER(CountPoolLock::mutex)
        ACQUIRED_BEFORE(WatchRunLocks::pauseMutex);

// 11b: the base of the catalogue of call sites (pipelineLogCatalogue.h), taken by a component's
// load and unload, a site's first pass where it joins, and the dump; never destroyed.
struct CatalogueLock {
    std::mutex mutex ACQUIRED_AFTER(gSlotReuseMutex) ACQUIRED_BEFORE(WatchRunLocks::pauseMutex);
};

// ---- The recorder's locks (12-15) -------------------------------------------------------------

// ---- The deferred writer's locks (11c-11e) -----------------------------------------------------

namespace deferred {
// 11c: a start or a stop of the writer.
extern std::mutex sDeferredControlMutex ACQUIRED_AFTER(CatalogueLock::mutex);
// 11d: the consumer of the queues.
extern std::mutex sDeferredWriteMutex ACQUIRED_AFTER(sDeferredControlMutex);
// 11e: the format plans.
extern std::mutex sDeferredPlanMutex ACQUIRED_AFTER(sDeferredWriteMutex);
}  // namespace deferred

namespace recorder {
// 12: one reader of the rings at a time (a flush, a dump, the figures).
extern std::mutex sFlushMutex ACQUIRED_AFTER(deferred::sDeferredPlanMutex);
// 13: reusing and unlinking the rings of the list, and their hand-over between threads.
extern std::mutex sListMutex ACQUIRED_AFTER(sFlushMutex);
// 14: what is recorded and the name table.
extern std::mutex sPatternMutex ACQUIRED_AFTER(sListMutex);
// 15: the tick clock's calibration.
extern std::mutex sClockMutex ACQUIRED_AFTER(sPatternMutex);
}  // namespace recorder

// 15a: the crash handlers' installing (pipelineLogCrash.cpp).
extern std::mutex gCrashArmMutex ACQUIRED_AFTER(recorder::sClockMutex)
        ACQUIRED_BEFORE(WatchRunLocks::pauseMutex);

}  // namespace plog_internal
