// The value warnings' state, whose raw values the dump shows and whose lock the fork handlers
// hold.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pipelineLog.h"
#include "pipelineLogLocks.h"
#include "pipelineLogNeverDestroyed.h"
#include "pipelineLogThreadAnnotations.h"

namespace plog_internal {

// Never destroyed: tags constructed during exit read their properties too. Its `mutex` is 10 of
// the lock table.
struct ValueNotes : ValueNotesLock {
    std::set<std::string> warned GUARDED_BY(mutex);  // key, NUL, value: one warning each
    // A level key whose value is not a plain number.
    std::map<std::string, std::string> raw GUARDED_BY(mutex);
    // The code that made tags by name: each origin's description and its count, the first
    // kOrigins origins seen (the rest counted together).
    struct Origin {
        const void* at;
        std::string where;
        uint64_t made;
    };
    std::vector<Origin> origins GUARDED_BY(mutex);
    uint64_t otherOrigins GUARDED_BY(mutex) = 0;
};

inline ValueNotes& valueNotes() {
    return plog_internal::neverDestroyed<ValueNotes>();
}

// Notes a value of one of the library's keys as levelFromProperties() read it (`reads` is its
// number). A value that is not a number, or has text after its digits, or lies beyond the int
// range, gets one warning record under the tag "pipelinelog", once per key and value; the dump
// shows the raw text of a tag's own value that is not a plain number.
void noteValueRead(const char* key, const char* value, int reads, bool isSwitch);

// Counts a tag that findPriority() made for a name. The 10,000th and the 100,000th of the process
// each write one warning record under "pipelinelog" that names the most recent names: names
// built per call make a tag per call, kept for the life of the process; it names the code that
// made most of them too (a macro's file and line, _log()'s caller by image and offset).
void noteMadeByName(const LogPriority& tag);

}  // namespace plog_internal
