// What the recorder records: its patterns, the generation that tells call sites a decision is
// stale, and a site's decision for a tag.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "pipelineLog.h"
#include "pipelineLogLocks.h"

namespace plog_internal::recorder {

struct RecordPattern {
    std::string pattern;
    pipeline_loglevel level;
    bool fromProperty;
};

// Never destroyed, like the other process-wide state.
struct Recording {
    // Oldest first; the newest that matches wins.
    std::vector<RecordPattern> active GUARDED_BY(sPatternMutex);
    std::string lastProperty GUARDED_BY(sPatternMutex);
};
Recording& recording();

// Whether a pattern matches `name` now. Takes no lock.
bool nameRecorded(const std::string& name);

// Every change of what is recorded: publishes the patterns as they are now under a new
// generation, so that call sites decide again at their next message.
void bumpGenerationLocked() REQUIRES(sPatternMutex);

// Records the tags `pattern` matches at `level` and below, in place of its earlier level; or
// stops recording it (false when it was not set).
void setPatternLocked(std::string pattern, pipeline_loglevel level, bool fromProperty)
        REQUIRES(sPatternMutex);
bool clearPatternLocked(const std::string& pattern) REQUIRES(sPatternMutex);

// "pattern:level" entries separated by commas, spaces around either part ignored. An entry that
// does not have that form is skipped.
std::vector<std::pair<std::string, pipeline_loglevel>> parseRecordList(const std::string& text);

}  // namespace plog_internal::recorder
