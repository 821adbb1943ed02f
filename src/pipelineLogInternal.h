// What the library's units share and its users never see: access to the registry's and the
// tags' private state, and the steps of the road of a log call that more than one unit takes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "pipelineLog.h"

// Keeps the exit-time destructor of a static from running. Clang only; with libstdc++ the one
// static it is used on, a std::mutex, has no destructor to run anyway.
#if defined(__has_cpp_attribute)
#if __has_cpp_attribute(clang::no_destroy)
#define PLOG_NO_DESTROY [[clang::no_destroy]]
#endif
#endif
#if !defined(PLOG_NO_DESTROY)
#define PLOG_NO_DESTROY
#endif

namespace plog_internal {

// Relaxed is enough: the level is one word and publishes no other data, and the tag itself
// reached the reader through a lock or a function-local static.
inline pipeline_loglevel loadLevel(const LogPriority& tag) {
    return __atomic_load_n(&tag.mLevel, __ATOMIC_RELAXED);
}

inline void storeLevel(LogPriority& tag, pipeline_loglevel level) {
    __atomic_store_n(&tag.mLevel, level, __ATOMIC_RELAXED);
}

// The level rules' match, also for run-time patterns: the bytes before the pattern's first '*'
// (all of them when it has none) must start the name, so "cam*" matches "cam".
inline size_t prefixLength(const std::string& pattern) {
    const size_t star = pattern.find('*');
    return star == std::string::npos ? pattern.size() : star;
}

inline bool ruleMatches(const std::string& pattern, const std::string& name) {
    const size_t length = prefixLength(pattern);
    return length <= name.size() && name.compare(0, length, pattern, 0, length) == 0;
}

// A friend of Logger and LogPriority.
struct Access {
    // The lock that guards the registry's three stores; recursive, as a tag constructed inside
    // findPriority() registers itself while the lookup holds it.
    static std::recursive_mutex& storeMutex(Logger& registry) { return registry.mStoreMutex; }
    // The registry's lookup caches; guarded by storeMutex(), except that _log()'s lookups read
    // the name index beside it while no writer is active.
    static StoreIndex& storeIndex(Logger& registry) { return *registry.mIndex; }

    // Live control's per-tag state. The property level is written under the store lock (and by
    // the constructor before it registers); all of it is atomic, so the dump may read it anytime.
    static pipeline_loglevel propertyLevel(const LogPriority& tag) {
        return __atomic_load_n(&tag.mPropertyLevel, __ATOMIC_RELAXED);
    }
    static void setPropertyLevel(LogPriority& tag, pipeline_loglevel level) {
        __atomic_store_n(&tag.mPropertyLevel, level, __ATOMIC_RELAXED);
    }
    // Relaxed: counters publish nothing, and only the dump reads them.
    static void countWrite(LogPriority& tag, size_t bytes) {
        tag.mRecordsWritten.fetch_add(1, std::memory_order_relaxed);
        tag.mBytesWritten.fetch_add(bytes, std::memory_order_relaxed);
    }
    static uint64_t recordsWritten(const LogPriority& tag) {
        return tag.mRecordsWritten.load(std::memory_order_relaxed);
    }
    static uint64_t bytesWritten(const LogPriority& tag) {
        return tag.mBytesWritten.load(std::memory_order_relaxed);
    }
};

// The tag _log(name, ...) uses: findPriority(name) under Logger::sMutex. `name` is not null.
LogPriority* findForLog(const char* name);

// What _log() returns once the lookup gave `tag`: a silent handle when the tag suppresses
// `level`; otherwise the override, when set, is applied to the tag and the handle is on it.
LogMessage messageFor(LogPriority* tag, pipeline_loglevel level);

}  // namespace plog_internal

// ---- Live control of levels (pipelineLogControl.cpp) ----------------------------------------
namespace plog_internal {

// The start of every tag's own level property; the name follows, up to its first NUL.
inline constexpr char kLevelKeyPrefix[] = "persist.vendor.cam.plog.";

// The level a tag named `name` computes from "persist.vendor.cam.plog.<name>" and the switch,
// reading both exactly as its constructor does. Defined with the constructor.
pipeline_loglevel levelFromProperties(const std::string& name);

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

// Registers the library's fork handlers, once; later calls cost one load.
void installForkHandlers();

// Called by a tag's constructor once its level and rule are in place, with the level it read
// and the reload epoch from before that read. A reload whose walk began after the read may
// have missed the tag, which then reads its properties again; one whose walk saw it may have
// set the level that the constructor then replaced. Patterns: logSetLevels() sets the flag
// under the store lock and walks the registered tags in the same hold; the constructor's rule
// append took that lock after its own level store. So either this load sees the flag, or that
// walk came after the append and set this tag over the constructor's store.
inline void afterTagConstructed(LogPriority& tag, pipeline_loglevel readLevel, uint64_t readEpoch) {
    installForkHandlers();
    if (readEpoch != reloadEpoch() || Access::propertyLevel(tag) != readLevel) {
        settleNewTag(tag, readEpoch);
    }
    if (g_patternsSet.load(std::memory_order_acquire)) applyPatternsToNewTag(tag);
    if (g_watchingNewKeys.load(std::memory_order_relaxed)) noteNewKey(tag);
}

}  // namespace plog_internal

// ---- Call sites and fatal messages (pipelineLogCallSite.cpp) ---------------------------------

namespace plog_internal {

// Hands the text of a written fatal message to the platform, for the crash report's "Abort
// message"; does nothing when the program provides no such function.
void setAbortMessage(const char* text);

}  // namespace plog_internal
