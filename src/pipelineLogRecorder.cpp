// The flight recorder: suppressed messages of recorded tags kept, unformatted, in rings of the
// thread that logged them, and formatted only when they are written (an error on a recorded tag,
// a fatal message, a crash, logFlushRecorded(), logDumpRecorded()).
//
// This unit is the recorder's API and its answers to the library's hooks. Its units, bottom up:
// the time (pipelineLogRecordTime), the name table (pipelineLogRecordNames), the capture
// (pipelineLogRecordCapture: rings, lanes, the record), the format check
// (pipelineLogRecordImage), the decisions (pipelineLogRecordDecision: patterns, generations, the
// sites' cache), the readers (pipelineLogRecordRead: flush, dump, figures, order) and the writes
// that take no lock (pipelineLogRecordCrashWrite: a fatal message, a crash). Each calls only the
// ones below it; the capture calls nothing of the readers.
//
// The locks are 12-15 of the lock table (pipelineLogLocks.h). A site decides without a lock:
// sPatternMutex guards only changes of what is recorded. A recording thread tries sListMutex
// when it takes a ring (its first record on a tag, or after a size change), to reuse a ring, and
// pushes a new one onto the list without it while a reader holds it: a record never waits.
// Flushes and dumps copy the rings holding sListMutex. The writes at a fatal message and at a
// crash take no lock at all.
#include "pipelineLogRecorder.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "pipelineLog.h"
#include "pipelineLogClock.h"
#include "pipelineLogControl.h"
#include "pipelineLogCore.h"
#include "pipelineLogCrash.h"
#include "pipelineLogHooks.h"
#include "pipelineLogKeys.h"
#include "pipelineLogLocks.h"
#include "pipelineLogPlatform.h"
#include "pipelineLogRecordCapture.h"
#include "pipelineLogRecordCrashWrite.h"
#include "pipelineLogRecordDecision.h"
#include "pipelineLogRecordNames.h"
#include "pipelineLogRecordRead.h"
#include "pipelineLogRecordTime.h"
#include "pipelinelog/capture.h"

namespace {

using namespace plog_internal::recorder;

using plog_internal::kRecordKey;

constexpr int kDefaultWriteLimit = 200;
constexpr int64_t kAutoWriteInterval = 1000000000;  // one automatic write a second per tag
std::atomic<int> gWriteLimit{kDefaultWriteLimit};

// Once, when recording is first configured: the tick rate.
void armOnce() {
    static std::once_flag sOnce;
    std::call_once(sOnce, [] {
        // From now on the core tells the recorder of errors and destroyed tags.
        plog_internal::g_coreHooks.tagDestroyed.on.store(true, std::memory_order_release);
        plog_internal::g_coreHooks.beforeError.on.store(true, std::memory_order_release);
        calibrateClock();
    });
}

// The crash handlers are installed while any pattern is set, and taken out with the last one.
void followPatternsWithCrashHandlersLocked() REQUIRES(sPatternMutex) {
    plog_internal::crashHandlersSet(
            recording().active.empty() ? nullptr : plog_internal::recorderWriteAtCrash);
}

}  // namespace

// ---- The API --------------------------------------------------------------------------------

void plog_internal::recordPattern(std::string pattern, pipeline_loglevel level) {
    armOnce();
    std::lock_guard<std::mutex> lock(sPatternMutex);
    setPatternLocked(std::move(pattern), level, false);
    followPatternsWithCrashHandlersLocked();
}

void plog_internal::clearRecordedPattern(const std::string& pattern) {
    std::lock_guard<std::mutex> lock(sPatternMutex);
    if (clearPatternLocked(pattern)) followPatternsWithCrashHandlersLocked();
}

void logSetRecorderSize(size_t bytes) {
    bytes = std::min(std::max(bytes, kMinRingBytes), kMaxRingBytes);
    size_t rounded = kMinRingBytes;
    while (rounded < bytes) rounded *= 2;
    setRingWords(rounded / sizeof(uint64_t));
}

void logSetRecordedWriteLimit(int records) {
    gWriteLimit.store(records, std::memory_order_relaxed);
}

// ---- The library's other units --------------------------------------------------------------

void plog_internal::recorderBeforeError(const LogPriority& tag, pipeline_loglevel level) {
    if (level == PLOG_FATAL) {
        recorderBeforeFatal();
        return;
    }
    const int limit = gWriteLimit.load(std::memory_order_relaxed);
    if (limit <= 0) return;
    if (!nameRecorded(tag.mName)) return;
    const uint32_t id = findName(tag.mName);
    NameEntry* name = nameOf(id);
    if (name == nullptr) return;  // never recorded: nothing of its own to write
    const int64_t now = plog_internal::coarseNanoseconds();
    int64_t last = name->lastAutoWrite.load(std::memory_order_relaxed);
    do {
        if (last != INT64_MIN && now - last < kAutoWriteInterval) return;
    } while (!name->lastAutoWrite.compare_exchange_weak(last, now, std::memory_order_relaxed));
    (void)flushRecords(Mode::ForTag, limit, id);
}

// A child forked while another thread held one of these would wait for it for ever.
NO_THREAD_SAFETY_ANALYSIS void plog_internal::recorderLockForFork() {
    sFlushMutex.lock();
    sListMutex.lock();
    sPatternMutex.lock();
    sClockMutex.lock();
}

NO_THREAD_SAFETY_ANALYSIS void plog_internal::recorderUnlockAfterFork() {
    sClockMutex.unlock();
    sPatternMutex.unlock();
    sListMutex.unlock();
    sFlushMutex.unlock();
}

void plog_internal::recorderForgetTag() {
    std::lock_guard<std::mutex> lock(sPatternMutex);
    bumpGenerationLocked();
}

void plog_internal::recorderReadProperty() {
    char value[PROPERTY_VALUE_MAX] = {};
    property_get(kRecordKey, value, "");
    const auto entries = parseRecordList(value);
    // Before the pattern lock: the first arming measures the clock for a millisecond, which a
    // macro deciding whether its tag is recorded must not wait for.
    if (!entries.empty()) armOnce();
    std::lock_guard<std::mutex> lock(sPatternMutex);
    Recording& state = recording();
    if (state.lastProperty == value) return;
    state.lastProperty = value;
    // Patterns the property set before and no longer lists end; a pattern set since through
    // logRecordLevels() belongs to that call and stays.
    std::vector<std::string> ended;
    for (const RecordPattern& p : state.active) {
        if (!p.fromProperty) continue;
        const bool listed = std::any_of(entries.begin(), entries.end(),
                                        [&](const auto& e) { return e.first == p.pattern; });
        if (!listed) ended.push_back(p.pattern);
    }
    for (const std::string& pattern : ended) (void)clearPatternLocked(pattern);
    for (const auto& [pattern, level] : entries) setPatternLocked(pattern, level, true);
    followPatternsWithCrashHandlersLocked();
}

namespace {

void forgetTagIfArmed() {
    if (plog_detail::recorderArmed()) plog_internal::recorderForgetTag();
}

void beforeErrorIfArmed(const LogPriority& tag, pipeline_loglevel level) {
    if (plog_detail::recorderArmed()) plog_internal::recorderBeforeError(tag, level);
}

// Subscribed when the library is loaded, before any thread can log, reload, dump or fork.
[[gnu::constructor]] void subscribeRecorder() {
    using plog_internal::g_controlHooks;
    using plog_internal::g_coreHooks;
    g_coreHooks.tagDestroyed.function.store(forgetTagIfArmed, std::memory_order_relaxed);
    g_coreHooks.beforeError.function.store(beforeErrorIfArmed, std::memory_order_relaxed);
    g_coreHooks.beforeFatal.store(plog_internal::recorderBeforeFatal, std::memory_order_relaxed);
    g_controlHooks.readProperty.store(plog_internal::recorderReadProperty,
                                      std::memory_order_relaxed);
    g_controlHooks.appendDump.store(plog_internal::appendRecorderDump, std::memory_order_relaxed);
    g_controlHooks.lockForFork.store(plog_internal::recorderLockForFork, std::memory_order_relaxed);
    g_controlHooks.unlockAfterFork.store(plog_internal::recorderUnlockAfterFork,
                                         std::memory_order_relaxed);
}

}  // namespace
