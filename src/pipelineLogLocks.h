// The lock table: every lock of the library and of the host stand-in, in the one order they are
// taken. A thread that holds a lock takes only locks further down the table, never one above
// it. The fork handlers take them all, top to bottom (the watcher's busy and pause locks
// excepted), so that ThreadSanitizer's lock-order check holds every other road of a process
// that forks to this order. Clang (-Wthread-safety-beta, the clang-libcxx preset) checks the
// steps that ACQUIRED_AFTER declares where the locks' declarations meet: 1-2, 4-5-6, 6-7-8-9-10,
// 6-11 and 12-13-14-15. Each lock's declaration points here for its place.
//
//  #  lock                              unit          guards, and why it sits here
//  1  Watcher::mutex                    control       the watcher's run; a start and a stop hold
//                                                     it throughout, and a stop waits for 2
//  2  WatchRun::busy                    control       one look of the watcher thread, which takes
//                                                     the reload lock inside it
//  3  reloadMutex() (FairMutex)         control       one reload, reset, pattern set or clear, or
//                                                     look at a time, handed over in the order of
//                                                     arrival; its own mMutex guards only its
//                                                     tickets
//  4  Logger::sMutex                    core          _log() by name, across a tag's creation;
//                                                     taken with 1-3 held by the fork handlers
//                                                     only
//  5  StoreIndex::creationMutex         core          one creation by name at a time
// 5a  gDefaultTagMutex                  core          the "default" tag's first construction,
//                                                     which takes 6 and below; a caller may hold
//                                                     4 around a handle on it
//  6  StoreIndex::mutex (store lock)    core          the registry's three stores and its index
//  7  Patterns::mutex                   control       the active run-time patterns
//  8  SettledKeys::mutex                control       the newer reads of new tags, and every
//                                                     application of a level read from properties
//  9  NewKeys::mutex                    control       the keys of tags new to the watcher
// 10  ValueNotes::mutex                 control       the value warnings and raw values
// 11  CountPool::mutex                  core          the free write counts, and tags' serials
// 11a gSlotReuseMutex                   call sites    a held-tag line's slot passing from a
//                                                     destroyed tag to a new one; takes nothing
// 12  sFlushMutex                       recorder      one reader of the rings at a time
// 13  sListMutex                        recorder      reusing and unlinking rings (not a push)
// 14  sPatternMutex                     recorder      what is recorded, the name table
// 15  sClockMutex                       recorder      the tick clock's calibration
// 16  the platform's locks (host stand-in: the capture, the property store, the property
//     serial, the abort message), which nest only in its fork handlers: the library reads
//     properties and writes records under some of its own, and the platform calls nothing back.
//
// WatchRun::pauseMutex is a leaf: a pause holds nothing else, a stop holds 1 only.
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

// ---- The recorder's locks: 12-15 above ----
#include <mutex>

#include "pipelineLogThreadAnnotations.h"

namespace plog_internal::recorder {
// One reader of the rings at a time (a flush, a dump, the figures).
extern std::mutex sFlushMutex;
// The list of rings and their hand-over between threads.
extern std::mutex sListMutex ACQUIRED_AFTER(sFlushMutex);
// What is recorded and the name table.
extern std::mutex sPatternMutex ACQUIRED_AFTER(sListMutex);
// The tick clock's calibration.
extern std::mutex sClockMutex ACQUIRED_AFTER(sPatternMutex);
}  // namespace plog_internal::recorder
