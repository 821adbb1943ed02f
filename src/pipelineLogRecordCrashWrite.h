// The recorder's writes that take no lock: before a fatal message ends the process, and from a
// crash handler (recorderBeforeFatal() and recorderWriteAtCrash() of pipelineLogRecorder.h).
#pragma once

#include "pipelineLogRecorder.h"
