// The run-time patterns that logSetLevels() makes active, shared with the dump and the fork
// handlers.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "pipelineLog.h"
#include "pipelineLogLocks.h"
#include "pipelineLogNeverDestroyed.h"
#include "pipelineLogPattern.h"
#include "pipelineLogThreadAnnotations.h"

namespace plog_internal {

struct Pattern {
    std::string pattern;
    pipeline_loglevel level;
    uint64_t id;  // new for every logSetLevels(), so that a tag's source names one setting
};

// The active patterns, oldest first; the newest that matches a name wins. Never destroyed:
// tags constructed during exit may consult it. Its `mutex` is 7 of the lock table.
struct Patterns : PatternsLock {
    std::vector<Pattern> active GUARDED_BY(mutex);
    uint64_t lastId GUARDED_BY(mutex) = 0;
};

inline Patterns& patterns() {
    return plog_internal::neverDestroyed<Patterns>();
}

// The newest active pattern matching `name`, or null.
inline const Pattern* newestMatchLocked(const Patterns& state, const std::string& name)
        REQUIRES(state.mutex) {
    for (auto it = state.active.rbegin(); it != state.active.rend(); ++it) {
        if (patternMatches(it->pattern, name)) return &*it;
    }
    return nullptr;
}

// Gives `tag` the level of the newest active pattern that matches its name, if any: the core's
// applyPatterns hook, which the first logSetLevels() switches on. That call switches
// it on and makes the pattern active in one hold of the store lock, then walks the registered
// tags; a tag's constructor appended its rule under that lock after its own level store, and
// looks at the hook after that. So either the constructor sees the hook on and the pattern, or
// the tag was registered before that hold and the walk, which comes after it, sets this tag
// over the constructor's store.
void applyPatternsToNewTag(LogPriority& tag);

}  // namespace plog_internal
