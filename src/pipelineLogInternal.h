// What the library's units share and its users never see: access to the registry's and the
// tags' private state, and the steps of the road of a log call that more than one unit takes.
#pragma once

#include <mutex>

#include "pipelineLog.h"

namespace plog_internal {

// A friend of Logger and LogPriority.
struct Access {
    // The lock that guards the registry's three stores; recursive, as a tag constructed inside
    // findPriority() registers itself while the lookup holds it.
    static std::recursive_mutex& storeMutex(Logger& registry) { return registry.mStoreMutex; }
};

// The tag _log(name, ...) uses: findPriority(name) under Logger::sMutex. `name` is not null.
LogPriority* findForLog(const char* name);

// What _log() returns once the lookup gave `tag`: a silent handle when the tag suppresses
// `level`; otherwise the override, when set, is applied to the tag and the handle is on it.
LogMessage messageFor(LogPriority* tag, pipeline_loglevel level);

}  // namespace plog_internal

// ---- Call sites and fatal messages (pipelineLogCallSite.cpp) ---------------------------------

namespace plog_internal {

// Hands the text of a written fatal message to the platform, for the crash report's "Abort
// message"; does nothing when the program provides no such function.
void setAbortMessage(const char* text);

}  // namespace plog_internal
