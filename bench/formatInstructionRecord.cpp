// The recorded messages of formatInstructionCount: this unit's macros record.
#define PLOG_RECORDER 1

#include "pipelineLog.h"

int recordFrames(int count);

int recordFrames(int count) {
    LogPriority* tag = Logger::instance()->findPriority("CamBenchRecorded");
    // At WARN the verbose messages below are not written, while the TRACE recording level still
    // admits them, so the loop prices recording without a write.
    tag->setLevel(PLOG_WARN);
    logRecordLevels("CamBenchRecorded", PLOG_TRACE);
    int sum = 0;
    for (int frame = 1; frame <= count; ++frame) {
        sum += PLOGV("CamBenchRecorded", "frame %d: exposure %d us, gain %.2f", frame, 8000, 1.5);
    }
    return sum;
}
