// The one pattern grammar of every call and property that takes a pattern: logSetLevels() and
// logClearLevels(), logRecordLevels() and logClearRecording(), and the recorder's property.
// (The registry's level rules keep their own prefix match, in pipelineLogIndex.cpp.)
#pragma once

#include <cstddef>
#include <string>

namespace plog_internal {

// A pattern without '*' names one name exactly; each '*' stands for any run of bytes, none
// included, wherever it stands: "CamIsp1*" covers "CamIsp1" and "CamIsp10", "Cam*0" every name
// that starts with "Cam" and ends in '0', "*" every name and "" only the empty name. Every other
// byte, NUL included, stands for itself. Linear in the name for each '*' of the pattern.
inline bool patternMatches(const std::string& pattern, const std::string& name) {
    size_t p = 0;
    size_t n = 0;
    size_t afterStar = std::string::npos;  // where the last '*' seen resumes, and its start in
    size_t starFrom = 0;                   // the name: on a mismatch it takes one byte more
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            afterStar = ++p;
            starFrom = n;
        } else if (p < pattern.size() && pattern[p] == name[n]) {
            ++p;
            ++n;
        } else if (afterStar != std::string::npos) {
            p = afterStar;
            n = ++starFrom;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace plog_internal
