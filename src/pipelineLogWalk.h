// The control units' walk of every registered tag, in bounded steps under the store lock, and
// their table of levels by property key.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pipelineLog.h"
#include "pipelineLogClock.h"
#include "pipelineLogCore.h"
#include "pipelineLogKeys.h"
#include "pipelineLogNameHash.h"

namespace plog_internal {

// A walk of every tag holds the store lock for at most this many tags (or empty buckets), and
// for about kStepTime, at a time: a thread creating a tag, which holds Logger::sMutex that every
// _log() waits for, takes the store lock several times, and waits for one short step each time,
// never for a whole walk. The clock is looked at every kStepClockTags tags.
inline constexpr size_t kStepTags = 512;
inline constexpr size_t kStepBuckets = 8192;
inline constexpr auto kStepTime = std::chrono::microseconds(50);
inline constexpr size_t kStepClockTags = 16;
inline constexpr auto kStepGap = std::chrono::microseconds(50);
// Between two steps a walk waits for the tags being created, for at most this long, so that a
// stream of creations slows a walk down but cannot stop it.
inline constexpr auto kCreationWait = std::chrono::milliseconds(2);
inline constexpr auto kCreationPoll = std::chrono::microseconds(20);

// What a tag's level key depends on: its name up to the first NUL. Tags of equal keys read the
// same values, so a reload reads each key once.
inline std::string_view keyNameOf(const LogPriority& tag) {
    return std::string_view(tag.mName.c_str());
}

// Levels read from the properties, by the keys' names, each key once (a repeated key is dropped
// as it is added).
class KeyLevels {
  public:
    using Map = std::unordered_map<std::string, pipeline_loglevel>;
    using Entry = Map::value_type;

    void reserve(size_t keys) { mLevels.reserve(keys); }
    void add(std::string key) { mLevels.emplace(std::move(key), PLOG_DEBUG); }
    bool empty() const { return mLevels.empty(); }
    Map::iterator begin() { return mLevels.begin(); }
    Map::iterator end() { return mLevels.end(); }
    // The entry of `key`, or null. The map is found by a std::string (C++17 has no lookup by a
    // view): one kept for every lookup of this table, so a long key allocates once, not per tag.
    const Entry* find(std::string_view key) const {
        mProbe.assign(key.data(), key.size());
        const auto found = mLevels.find(mProbe);
        return found == mLevels.end() ? nullptr : &*found;
    }

  private:
    Map mLevels;
    mutable std::string mProbe;  // one thread's table: a reload's or a look's own
};

// The property key a name reads, as the constructor builds it: the name up to its first NUL.
// Tags whose keys are equal read the same values, so a reload reads each key once.
inline std::string keyOf(const std::string& name) {
    return std::string(kLevelKeyPrefix) + name.c_str();
}

// Waits, for a bounded time, until no tag is being created by name.
inline void waitForCreations(Logger& registry) {
    const std::atomic<int>& creating = Access::storeIndex(registry).creating;
    if (creating.load() == 0) return;
    const auto until = plog_internal::steadyNow() + kCreationWait;
    while (creating.load() != 0 && plog_internal::steadyNow() < until) {
        std::this_thread::sleep_for(kCreationPoll);
    }
}

// Calls visit(tag) under the store lock for every registered tag, one bounded step at a time.
// When the set grew into more buckets between two steps, restart() is called and the walk
// begins again, so a tag may be visited twice: visitors are idempotent or gather what restart()
// clears. A tag registered during the walk may be missed; it has just read its properties.
template <typename Restart, typename Visit>
void walkTags(Logger& registry, Restart&& restart, Visit&& visit) {
    size_t bucket = 0;
    size_t buckets = 0;
    for (;;) {
        waitForCreations(registry);
        {
            std::lock_guard lock(Access::storeMutex(registry));
            const auto stepEnd = plog_internal::steadyNow() + kStepTime;
            const auto& tags = registry.mPriorities;
            if (tags.bucket_count() != buckets) {
                if (buckets != 0) restart();
                buckets = tags.bucket_count();
                bucket = 0;
            }
            const size_t end = std::min(buckets, bucket + kStepBuckets);
            size_t clockAt = kStepClockTags;
            for (size_t visited = 0; bucket < end && visited < kStepTags; ++bucket) {
                for (auto it = tags.begin(bucket); it != tags.end(bucket); ++it, ++visited) {
                    visit(*it);
                }
                if (visited >= clockAt) {
                    if (plog_internal::steadyNow() >= stepEnd) {
                        ++bucket;
                        break;
                    }
                    clockAt = visited + kStepClockTags;
                }
            }
            if (bucket >= buckets) return;
        }
        // A mutex is not handed over: a waiter woken by the unlock needs a moment to run, and a
        // walk that took the lock straight back would keep it waiting (a _log() creating a tag,
        // holding sMutex) across every step. The pause gives it that moment.
        std::this_thread::sleep_for(kStepGap);
    }
}

// The keys of the registered tags whose names `covers` takes, copied a step at a time into room
// reserved up front; their levels are left for the caller.
template <typename Covers>
KeyLevels registeredKeys(Logger& registry, Covers&& covers) {
    size_t registered = 0;
    {
        std::lock_guard lock(Access::storeMutex(registry));
        registered = registry.mPriorities.size();
    }
    KeyLevels levels;
    levels.reserve(registered + registered / 8 + 64);
    walkTags(
            registry, [] {},
            [&](const LogPriority* tag) {
                if (covers(tag->mName)) levels.add(std::string(keyNameOf(*tag)));
            });
    return levels;
}

}  // namespace plog_internal
