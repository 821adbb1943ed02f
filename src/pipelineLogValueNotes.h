// The value warnings' state, whose raw values the dump shows and whose lock the fork handlers
// hold.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "pipelineLogNeverDestroyed.h"
#include "pipelineLogThreadAnnotations.h"
#include "pipelineLogWatch.h"

namespace plog_internal {

// Never destroyed: tags constructed during exit read their properties too.
struct ValueNotes {
    std::mutex mutex ACQUIRED_AFTER(newKeys().mutex);  // 10 of the lock table
    std::set<std::string> warned GUARDED_BY(mutex);    // key, NUL, value: one warning each
    // A level key whose value is not a plain number.
    std::map<std::string, std::string> raw GUARDED_BY(mutex);
};

inline ValueNotes& valueNotes() {
    return plog_internal::neverDestroyed<ValueNotes>();
}

}  // namespace plog_internal
