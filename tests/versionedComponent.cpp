// A component that calls only _log() and the message, none of the macros' machinery: what it
// asks of the library is the symbol version of the library it was linked against.
#include "pipelineLog.h"

extern "C" __attribute__((visibility("default"))) int plogVersionedComponentLog();

int plogVersionedComponentLog() {
    return _log("VersionedComponent", PLOG_ERROR).__print_log_("written through _log");
}
