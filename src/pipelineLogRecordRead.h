// The recorder's readers: copies of the rings, records put in capture order and replayed into
// text, flushes, the dump of the records and the figures.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pipelineLogCore.h"
#include "pipelineLogRecordText.h"

namespace plog_internal::recorder {

enum class Mode { All, ForTag };

// Writes the records not written yet, each under its own tag and priority, holding the flush
// lock. Mode::All: all of them, in capture order. Mode::ForTag: the newest `limit` of tag `id`'s
// first, then, within what is left of the limit, the newest of other tags, each group in capture
// order; the records left out stay for a later write (counted skipped, once). Returns how many it
// wrote; 0 inside a flush of this thread (a record's write that logs an error).
int flushRecords(Mode mode, int limit, uint32_t id);

}  // namespace plog_internal::recorder

namespace plog_internal {

// For the dump (appendRecorderDump()). Per recorded tag: records kept (not written yet), written,
// overwritten before any write took them, and skipped (left out by an automatic write, once each;
// they stay kept).
struct TagFigures {
    std::string name;
    uint64_t kept = 0, written = 0, overwritten = 0, skipped = 0;
};
struct RecorderFigures {
    std::vector<std::pair<std::string, pipeline_loglevel>> patterns;  // oldest first
    uint64_t rings = 0, bytes = 0;
    uint64_t kept = 0, overwritten = 0, written = 0, skipped = 0, dropped = 0;
    uint64_t names = 0, tagsRefused = 0;  // recorded tag names, and tags beyond the table
    std::vector<TagFigures> tags;         // by name id
};
RecorderFigures recorderFigures();

// The dump's lines of the recorder: its patterns and figures, once recording was configured.
void appendRecorderDump(std::string& out);

}  // namespace plog_internal
