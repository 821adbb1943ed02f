// The lock table's order as Clang's analysis sees it: case 0 takes every lock of the library in
// the table's order and must build; case N takes the lock of step N while the one below it is
// held and must not. Compiled by checkLockOrder.cmake, one case at a time; never linked.
#include <mutex>

#include "pipelineLog.h"
#include "pipelineLogCatalogue.h"
#include "pipelineLogCore.h"
#include "pipelineLogLocks.h"
#include "pipelineLogReload.h"
#include "pipelineLogSetLevels.h"
#include "pipelineLogValueNotes.h"
#include "pipelineLogWatch.h"

namespace plog_internal {
namespace {

using Guard = std::lock_guard<std::mutex>;
using FairGuard = std::lock_guard<FairMutex>;

// RETURN_CAPABILITY tells the analysis that a guard on this call locks StoreLocks::creationMutex,
// so the order declared for that member applies. Without it the call would count as a lock with no
// place in the order, and cases 4 and 5 would have nothing to break.
std::mutex& creationMutex() RETURN_CAPABILITY(StoreLocks::creationMutex) {
    return Access::storeIndex(*Logger::instance()).creationMutex;
}

#if PLOG_LOCK_CASE == 0
// Each guard holds its lock to the end of the body, so every line is checked against all the locks
// taken above it. A new lock belongs here at its own place in the table. Nothing calls this
// function, hence maybe_unused.
[[maybe_unused]] void inOrder(WatchRun& run) {
    Guard watch(watcher().mutex);
    Guard busy(run.busy);
    // reloadMutex() is a FairMutex, which needs its own guard type.
    FairGuard reload(reloadMutex());
    Guard log(Logger::sMutex);
    Guard creation(creationMutex());
    Guard defaultTag(gDefaultTagMutex);
    Guard store(Access::storeMutex(*Logger::instance()));
    Guard active(patterns().mutex);
    Guard settled(settledKeys().mutex);
    Guard keys(newKeys().mutex);
    Guard notes(valueNotes().mutex);
    Guard counts(writeCountsMutex());
    Guard slots(gSlotReuseMutex);
    Guard sites(catalogue().mutex);
    Guard control(deferred::sDeferredControlMutex);
    Guard write(deferred::sDeferredWriteMutex);
    Guard plans(deferred::sDeferredPlanMutex);
    Guard flush(recorder::sFlushMutex);
    Guard list(recorder::sListMutex);
    Guard recorded(recorder::sPatternMutex);
    Guard clock(recorder::sClockMutex);
    Guard arm(gCrashArmMutex);
    Guard pause(run.pauseMutex);
}
#else
// Each case: `held` is a lock further down the table than `taken`.
[[maybe_unused]] void againstTheOrder(WatchRun& run) {
#if PLOG_LOCK_CASE == 0
#elif PLOG_LOCK_CASE == 1
    // Guards lock in the order they are declared, so `held` has to stay first: inOrder() takes
    // watcher().mutex and then run.busy, and swapping these two lines would make the case legal.
    Guard held(run.busy);
    Guard taken(watcher().mutex);
#elif PLOG_LOCK_CASE == 2
    FairGuard held(reloadMutex());
    Guard taken(run.busy);
#elif PLOG_LOCK_CASE == 3
    Guard held(Logger::sMutex);
    FairGuard taken(reloadMutex());
#elif PLOG_LOCK_CASE == 4
    Guard held(creationMutex());
    Guard taken(Logger::sMutex);
#elif PLOG_LOCK_CASE == 5
    Guard held(gDefaultTagMutex);
    Guard taken(creationMutex());
#elif PLOG_LOCK_CASE == 6
    Guard held(Access::storeMutex(*Logger::instance()));
    Guard taken(gDefaultTagMutex);
#elif PLOG_LOCK_CASE == 7
    Guard held(patterns().mutex);
    Guard taken(Access::storeMutex(*Logger::instance()));
#elif PLOG_LOCK_CASE == 8
    Guard held(settledKeys().mutex);
    Guard taken(patterns().mutex);
#elif PLOG_LOCK_CASE == 9
    Guard held(newKeys().mutex);
    Guard taken(settledKeys().mutex);
#elif PLOG_LOCK_CASE == 10
    Guard held(valueNotes().mutex);
    Guard taken(newKeys().mutex);
#elif PLOG_LOCK_CASE == 11
    Guard held(writeCountsMutex());
    Guard taken(valueNotes().mutex);
#elif PLOG_LOCK_CASE == 12
    Guard held(gSlotReuseMutex);
    Guard taken(writeCountsMutex());
#elif PLOG_LOCK_CASE == 13
    // A distant pair: inOrder() takes pauseMutex last, ten steps after gSlotReuseMutex. Case 24
    // has the nearest step below gSlotReuseMutex, and case 19 the nearest above pauseMutex.
    Guard held(run.pauseMutex);
    Guard taken(gSlotReuseMutex);
#elif PLOG_LOCK_CASE == 14
    // Two steps apart: the order is checked through the steps between.
    Guard held(valueNotes().mutex);
    FairGuard taken(reloadMutex());
#elif PLOG_LOCK_CASE == 15
    // From here the case numbers no longer follow the table. This case joins the deferred locks to
    // the recorder's, which cases 16 to 18 go through.
    Guard held(recorder::sFlushMutex);
    Guard taken(deferred::sDeferredPlanMutex);
#elif PLOG_LOCK_CASE == 16
    Guard held(recorder::sListMutex);
    Guard taken(recorder::sFlushMutex);
#elif PLOG_LOCK_CASE == 17
    Guard held(recorder::sPatternMutex);
    Guard taken(recorder::sListMutex);
#elif PLOG_LOCK_CASE == 18
    Guard held(recorder::sClockMutex);
    Guard taken(recorder::sPatternMutex);
#elif PLOG_LOCK_CASE == 19
    Guard held(run.pauseMutex);
    Guard taken(gCrashArmMutex);
#elif PLOG_LOCK_CASE == 20
    // Cases 20 to 22 go from the catalogue through the three deferred locks, ending at the plan
    // mutex that case 15 starts from.
    Guard held(deferred::sDeferredControlMutex);
    Guard taken(catalogue().mutex);
#elif PLOG_LOCK_CASE == 21
    Guard held(deferred::sDeferredWriteMutex);
    Guard taken(deferred::sDeferredControlMutex);
#elif PLOG_LOCK_CASE == 22
    Guard held(deferred::sDeferredPlanMutex);
    Guard taken(deferred::sDeferredWriteMutex);
#elif PLOG_LOCK_CASE == 23
    Guard held(gCrashArmMutex);
    Guard taken(recorder::sClockMutex);
#elif PLOG_LOCK_CASE == 24
    // Closes the chain between cases 12 and 20, so each neighbouring pair in inOrder() has a case
    // that reverses it.
    Guard held(catalogue().mutex);
    Guard taken(gSlotReuseMutex);
#endif
}
#endif

}  // namespace
}  // namespace plog_internal
