// What the flight recorder records, as its callers name it: the patterns of tags whose
// suppressed messages are kept.
#include <string>
#include <utility>

#include "pipelineLog.h"
#include "pipelineLogRecorder.h"

void logRecordLevels(std::string pattern, pipeline_loglevel level) {
    plog_internal::recordPattern(std::move(pattern), level);
}

void logClearRecording(std::string pattern) {
    plog_internal::clearRecordedPattern(pattern);
}
