// The recorder's readers: copies of the rings, records put in capture order and replayed into
// text, flushes, the dump of the records and the figures.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "pipelineLogFormat.h"

namespace plog_internal::recorder {

enum class Mode { All, ForTag };

// Writes the records not written yet, each under its own tag and priority, holding the flush
// lock. Mode::All: all of them, in capture order. Mode::ForTag: the newest `limit` of tag `id`'s
// first, then, within what is left of the limit, the newest of other tags, each group in capture
// order; the records left out stay for a later write (counted skipped, once). Returns how many it
// wrote; 0 inside a flush of this thread (a record's write that logs an error).
int flushRecords(Mode mode, int limit, uint32_t id);

// Formats the record's call into `text` (kTextBufferSize bytes); false for a format that cannot
// be replayed. Scans the format each time (no allocation).
bool replay(const uint64_t* header, char* text);

// "[recorded HH:MM:SS.uuuuuu tid N] " into `line`; returns the end.
char* linePrefix(char* line, const char* time, size_t timeLength, int32_t tid);

// Set while a crash's write formats: the library's own formatter alone, which is signal-safe; a
// format it leaves to vsnprintf is not formatted, and gUnformatted tells so.
extern std::atomic<bool> gSignalSafeOnly;
extern std::atomic<bool> gUnformatted;

}  // namespace plog_internal::recorder
