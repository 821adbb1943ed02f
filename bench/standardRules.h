// The rule table at registration: the library's index of level rules (StoreIndex, built from
// src/pipelineLogIndex.cpp's own object), and its standard form, a std::unordered_map by key.
// For the instruction-count driver only, which links that object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "pipelineLog.h"
#include "pipelineLogCore.h"

namespace standard_forms {

// The library's piece: the first rule that matches `name`, as registration asks it.
class IndexedRules {
  public:
    const LevelEntry* firstMatch(const std::list<LevelEntry>& list, const std::string& name) {
        std::lock_guard<std::mutex> lock(mIndex.mutex);
        return mIndex.firstMatchLocked(list, name);
    }

  private:
    plog_internal::StoreIndex mIndex;
};

// The standard form: the earliest rule of each key (its bytes before the first '*') in a
// std::unordered_map by a view of the key, and the distinct key lengths in a std::set; a name is
// looked up once per length no longer than it, each prefix hashed by std::hash.
class MappedRules {
  public:
    const LevelEntry* firstMatch(const std::list<LevelEntry>& list, const std::string& name) {
        // The rules appended since the last call, found from the end as the library finds them.
        auto rule = list.end();
        std::advance(rule, -static_cast<std::ptrdiff_t>(list.size() - mIndexed));
        for (; rule != list.end(); ++rule, ++mIndexed) {
            const size_t length = plog_internal::prefixLength(rule->name);
            mKeys.emplace(std::string_view(rule->name.data(), length),
                          std::make_pair(mIndexed, &*rule));
            mLengths.insert(length);
        }
        const LevelEntry* best = nullptr;
        size_t bestOrder = SIZE_MAX;
        for (size_t length : mLengths) {
            if (length > name.size()) break;
            const auto found = mKeys.find(std::string_view(name.data(), length));
            if (found != mKeys.end() && found->second.first < bestOrder) {
                best = found->second.second;
                bestOrder = found->second.first;
            }
        }
        return best;
    }

  private:
    std::unordered_map<std::string_view, std::pair<size_t, const LevelEntry*>> mKeys;
    std::set<size_t> mLengths;
    size_t mIndexed = 0;  // the rules of the list taken in, from the first
};

}  // namespace standard_forms
