// Stands in for the library of the next layout version at link time: its SONAME and the entry
// point a component calls, under the next version's symbol version. Never loaded.
#include "pipelineLog.h"

LogMessage _log(const char* /*name*/, pipeline_loglevel level) {
    return LogMessage(level);
}
