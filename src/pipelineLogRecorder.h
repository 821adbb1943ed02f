// The recorder's private interface: what it does when the core and control announce a message,
// a tag's destruction, a reload, a dump or a fork (it subscribes to their hooks when the library
// is loaded), and the calls of its API unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pipelineLog.h"

namespace plog_internal {

// The write road's side, for a message about to be written at PLOG_ERROR or PLOG_FATAL while
// recording is configured: on a recorded tag an error first writes what was recorded (at most
// once a second for the tag, at most logSetRecordedWriteLimit() records, the tag's own newest
// first); a fatal message writes as recorderBeforeFatal().
void recorderBeforeError(const LogPriority& tag, pipeline_loglevel level);

// Before the process ends (a fatal handle, PLOG_CHECK): writes what is recorded as a crash does
// (at most kCrashWriteMax records, the calling thread's newest first, between the crash unit's
// two lines; the one write of the process's death), formatting every format; nothing when
// recording was never configured. Recording stops first, so that what was held is what is
// written; takes no lock.
void recorderBeforeFatal();

// For a crash handler: stops recording and writes the held records to the log, at most
// `maxRecords` of them (at most 4096; when it must cut, the calling thread's newest first, then
// the newest of the others), in capture order, and
// returns how many it wrote. Takes no lock, allocates nothing and formats with the library's
// own formatter only (a record whose format needs vsnprintf is written as its format, marked);
// records another thread is storing are passed over, never torn; one a reader took and did not
// finish writing is written (at least once).
// One caller at a time: its buffers are static. Nothing when recording was never configured.
size_t recorderWriteAtCrash(size_t maxRecords);

// A tag is being destroyed while recording is configured: a call site on held tags decided for
// its address, which a tag made later may reuse, so every site decides again.
void recorderForgetTag();

// Reads "persist.vendor.cam.plog.record" and, when it changed, makes its list what is recorded.
void recorderReadProperty();

// Take and release every lock of the recorder, for the library's fork handlers: taken last,
// released first. The recorder takes none of the library's locks while it holds one of its own,
// and a reload reads its list holding the reload lock: its locks come after all of the library's.
void recorderLockForFork();
void recorderUnlockAfterFork();

// What logRecordLevels() and logClearRecording() do: record the tags that `pattern` matches at
// `level` and below (replacing its level if it is recorded already), or stop recording it.
void recordPattern(std::string pattern, pipeline_loglevel level);
void clearRecordedPattern(const std::string& pattern);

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
