// What the instruction-count drivers share: their table of named cases, and the reading of the
// case asked for, whose name may end in a word that says in what process it runs.
#pragma once

#include <cstddef>
#include <string>

namespace count_cases {

template <typename Run>
struct Case {
    const char* name;
    Run run;
};
// A table's entry for the function `name`, under its own name.
#define PLOG_COUNT_ENTRY_(name) \
    { #name, name }

// Whether `asked` ends in `suffix` (and is more than that); if so, takes the suffix off.
inline bool takeSuffix(std::string& asked, const std::string& suffix) {
    if (asked.size() <= suffix.size() ||
        asked.compare(asked.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return false;
    }
    asked.resize(asked.size() - suffix.size());
    return true;
}

// The case named `asked`, or null.
template <typename Run, size_t N>
const Case<Run>* find(const Case<Run> (&cases)[N], const std::string& asked) {
    for (const Case<Run>& c : cases) {
        if (asked == c.name) return &c;
    }
    return nullptr;
}

}  // namespace count_cases
