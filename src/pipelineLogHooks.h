// What the core tells the units above it, which it never calls by name: the hooks they subscribe
// to, and the reload epoch that a new tag compares against.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <utility>

class LogPriority;
enum pipeline_loglevel : int32_t;  // defined in pipelineLog.h

namespace plog_internal {

// Advanced by every reload and every look of the watcher before it walks the tags. A tag's
// constructor reads it before it reads its properties: when it moved by the end of the
// constructor, a reload may have missed the tag (the settleTag hook).
extern std::atomic<uint64_t> g_reloadEpoch;
inline uint64_t reloadEpoch() {
    return g_reloadEpoch.load(std::memory_order_acquire);
}

// A hook that its subscriber switches on while it has something to do, so that until then the
// core pays one load for it, as it would for a flag of its own. The function is stored when the
// library is loaded; `on` may change at any time. Acquire pairs with the release that switched
// it on: what the subscriber did before that is seen by the call.
template <typename Function>
struct GatedHook {
    std::atomic<Function> function{nullptr};
    std::atomic<bool> on{false};
};

// The core's hooks. Each function is one of a unit above the core, stored by that unit's
// constructor function when the library is loaded, before any thread can make a tag or write a
// message and with no lock held, and never changed after: a relaxed load finds it. A null one
// (its unit is not in the build) is skipped.
struct CoreHooks {
    // levelFromProperties() read `value` for `key`; `reads` is its number.
    std::atomic<void (*)(const char* key, const char* value, int reads, bool isSwitch)> valueRead{
            nullptr};
    // A tag's constructor has its level and rule in place, but a reload began since it read the
    // reload epoch (`readEpoch`), or the level its properties gave is no longer the one it read.
    std::atomic<void (*)(LogPriority& tag, uint64_t readEpoch)> settleTag{nullptr};
    // A tag's constructor has its level and rule in place (after settleTag): the tag takes the
    // newest run-time pattern that matches its name, then reports its key to a running watcher.
    // Called under Logger::sMutex and the creation lock when findPriority() makes the tag.
    GatedHook<void (*)(LogPriority& tag)> applyPatterns;
    GatedHook<void (*)(LogPriority& tag)> watchKey;
    // findPriority() made `tag` for a name; outside the store lock, as it may write a record.
    std::atomic<void (*)(const LogPriority& tag)> madeByName{nullptr};
    // A tag is being destroyed, after it left the registry.
    GatedHook<void (*)()> tagDestroyed;
    // A message at PLOG_ERROR or PLOG_FATAL on `tag` is about to be written.
    GatedHook<void (*)(const LogPriority& tag, pipeline_loglevel level)> beforeError;
    // The process is about to end for a fatal message or a failed check.
    std::atomic<void (*)()> beforeFatal{nullptr};
    // While the deferred writer runs (deferWrite.on): takes a written message below error level
    // off its thread, its arguments (deferWrite) or its text (deferText), and returns what its
    // caller returns; and writes what it holds, before an error, a fatal message or a failed
    // check.
    GatedHook<int (*)(LogPriority& tag, pipeline_loglevel level, const char* format, va_list args)>
            deferWrite;
    std::atomic<int (*)(LogPriority& tag, pipeline_loglevel level, const char* format,
                        va_list args)>
            deferText{nullptr};
    GatedHook<void (*)()> flushDeferred;
};
// Constant-initialised: every slot is null and off before any constructor function runs.
extern CoreHooks g_coreHooks;

// The written road's one test of a message's level, as an unsigned compare: a level at or below
// it leaves the common road (PLOG_ERROR, so errors and fatal messages; every level while the
// deferred writer runs). Read relaxed: the road then reads the gate it needs.
[[gnu::visibility("hidden")]] extern std::atomic<uint32_t> g_specialLevels;

// Calls the function of `slot` with `args`, when a unit subscribed to it.
template <typename Function, typename... Args>
inline void callHook(const std::atomic<Function>& slot, Args&&... args) {
    if (const Function function = slot.load(std::memory_order_relaxed)) {
        function(std::forward<Args>(args)...);
    }
}
template <typename Function, typename... Args>
inline void callHook(const GatedHook<Function>& hook, Args&&... args) {
    if (__builtin_expect(hook.on.load(std::memory_order_acquire), 0)) {
        callHook(hook.function, std::forward<Args>(args)...);
    }
}

// Said by every road that ends the process for a message, before it does: what the deferred
// writer holds goes to the log first, then what was recorded.
inline void beforeFatal() {
    callHook(g_coreHooks.flushDeferred);
    callHook(g_coreHooks.beforeFatal);
}

}  // namespace plog_internal
