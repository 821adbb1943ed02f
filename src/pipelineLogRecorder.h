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
#include "pipelineLogRecordCrashWrite.h"
#include "pipelineLogRecordRead.h"

namespace plog_internal {

// The write road's side, for a message about to be written at PLOG_ERROR or PLOG_FATAL while
// recording is configured: on a recorded tag an error first writes what was recorded (at most
// once a second for the tag, at most logSetRecordedWriteLimit() records, the tag's own newest
// first); a fatal message writes as recorderBeforeFatal().
void recorderBeforeError(const LogPriority& tag, pipeline_loglevel level);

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

}  // namespace plog_internal
