// The standard forms that would replace what the library writes by hand for speed, each run
// against the library's own piece on the case that piece serves. Nothing here repeats library
// code: the piece measured is always the library's, its shared library or the objects of its
// units (standardRules.h); what is written here is only the standard form and the road around it.
// Shared by the benchmark's cases (standardFormsBenchmark.cpp) and the instruction-count driver
// (standardFormsCount.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "benchNames.h"
#include "pipelineLog.h"
#include "pipelineLogCore.h"

namespace standard_forms {

// ---- The name index: the library's _log(), and std::unordered_map --------------------------

// The library's own name hash (its private header) as a map's hasher, which tells the table's
// part of the difference from the hash's.
struct LibraryNameHash {
    size_t operator()(std::string_view name) const {
        return static_cast<size_t>(plog_internal::hashName(name.data(), name.size()));
    }
};

// The standard form: a std::unordered_map keyed by views of the tags' own names, looked up by a
// view of the caller's name (no std::string built), under the same lock.
template <typename Hash = std::hash<std::string_view>>
class MappedNames {
  public:
    explicit MappedNames(const std::vector<LogPriority*>& tags) {
        for (LogPriority* tag : tags) mMap.emplace(tag->mName, tag);
    }
    LogPriority* find(std::string_view name) const {
        const auto found = mMap.find(name);
        return found == mMap.end() ? nullptr : found->second;
    }

  private:
    std::unordered_map<std::string_view, LogPriority*, Hash> mMap;
};

// A suppressed _log(name, level) with the map in place of the index: Logger::sMutex, the
// registry and the lookup under it, the level compared after it. The library's _log() does all
// of this and more (the name measured and hashed before the lock), so the map's road is, if
// anything, cheaper than _log() with the map would be.
template <typename Hash>
[[gnu::noinline]] LogMessage logByMap(const MappedNames<Hash>& names, const char* name,
                                      pipeline_loglevel level) {
    const std::string_view key(name);
    LogPriority* tag;
    {
        std::lock_guard<std::mutex> lock(Logger::sMutex);
        (void)Logger::instance();
        tag = names.find(key);
    }
    if (tag != nullptr && __atomic_load_n(&tag->mLevel, __ATOMIC_RELAXED) >= level) {
        return LogMessage(tag, level);
    }
    return LogMessage();
}

// The tags `names` name, created through _log() as a component creates them; at their default
// level 4, so that a PLOG_VERBOSE message on them is suppressed.
inline std::vector<LogPriority*> tagsNamed(const std::vector<std::string>& names) {
    std::vector<LogPriority*> tags;
    for (const std::string& name : names) {
        (void)_log(name.c_str(), PLOG_TRACE);
        std::lock_guard<std::mutex> lock(Logger::sMutex);
        tags.push_back(Logger::instance()->mPriorityMap.at(name));
    }
    return tags;
}

}  // namespace standard_forms
