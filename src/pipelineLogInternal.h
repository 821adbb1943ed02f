// What the library's units share and its users never see: access to the registry's and the
// tags' private state, and the steps of the road of a log call that more than one unit takes.
#pragma once

#include <mutex>

#include "pipelineLog.h"

// Keeps the exit-time destructor of a static from running. Clang only; with libstdc++ the one
// static it is used on, a std::mutex, has no destructor to run anyway.
#if defined(__has_cpp_attribute)
#if __has_cpp_attribute(clang::no_destroy)
#define PLOG_NO_DESTROY [[clang::no_destroy]]
#endif
#endif
#if !defined(PLOG_NO_DESTROY)
#define PLOG_NO_DESTROY
#endif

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
