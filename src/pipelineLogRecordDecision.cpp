// The recorder's decisions: the patterns, the generation, a cache of the decisions made for held
// tags, and a call site's decision for its tag.
#include "pipelineLogRecordDecision.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "pipelineLogNeverDestroyed.h"
#include "pipelineLogPattern.h"
#include "pipelineLogRecordCapture.h"
#include "pipelineLogRecordNames.h"
#include "pipelinelog/capture.h"

plog_detail::RecordGeneration plog_detail::gRecordGeneration;

namespace plog_internal::recorder {

PLOG_NO_DESTROY std::mutex sPatternMutex;

namespace {

using plog_detail::RecordSite;

constexpr int32_t kNotRecorded = -1;  // a decision's level: nothing recorded

// Takes `mutex` if it is free or frees up within some microseconds of spinning (no sleep, no
// system call): threads deciding at once for tags new to them take turns without dropping.
bool tryLockSpinning(std::mutex& mutex)
        PLOG_THREAD_ATTRIBUTE_(try_acquire_capability(true, mutex)) {
    for (int tries = 0; tries < 1024; ++tries) {
        if (mutex.try_lock()) return true;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        __asm__ __volatile__("yield");
#endif
    }
    return false;
}

// The decisions last made for held tags, by the tag's address, so that a site on held tags that
// sees another tag decides again without the pattern lock. Written under sPatternMutex; an
// entry's `change` is odd while it changes.
struct TagDecision {
    std::atomic<uint32_t> change{0};
    std::atomic<const LogPriority*> tag{nullptr};
    std::atomic<uint64_t> decision{0};
};
// Four ways a set, so that a few busy tags whose addresses meet in a set still keep theirs.
constexpr size_t kTagDecisionSets = 256;
constexpr size_t kTagDecisionWays = 4;
TagDecision gTagDecisions[kTagDecisionSets][kTagDecisionWays];
uint8_t gTagDecisionNext[kTagDecisionSets] GUARDED_BY(sPatternMutex);  // the way replaced next

size_t tagDecisionSetOf(const LogPriority* tag) {
    const auto address = reinterpret_cast<uintptr_t>(tag);
    return (address >> 6 ^ address >> 14) % kTagDecisionSets;
}

// The decision cached for `tag` under `generation`, or 0.
uint64_t cachedDecision(const LogPriority* tag, uint64_t generation) {
    const TagDecision* set = gTagDecisions[tagDecisionSetOf(tag)];
    for (size_t way = 0; way < kTagDecisionWays; ++way) {
        const TagDecision& slot = set[way];
        const uint32_t before = slot.change.load(std::memory_order_acquire);
        const LogPriority* const cached = slot.tag.load(std::memory_order_acquire);
        const uint64_t decision = slot.decision.load(std::memory_order_acquire);
        if ((before & 1) == 0 && before == slot.change.load(std::memory_order_relaxed) &&
            cached == tag && plog_detail::decisionGeneration(decision) == generation) {
            return decision;
        }
    }
    return 0;
}

void cacheDecisionLocked(const LogPriority* tag, uint64_t decision) REQUIRES(sPatternMutex) {
    const size_t index = tagDecisionSetOf(tag);
    TagDecision* set = gTagDecisions[index];
    size_t way = 0;
    while (way < kTagDecisionWays && set[way].tag.load(std::memory_order_relaxed) != tag) ++way;
    if (way == kTagDecisionWays) {  // not there: the way next in turn
        uint8_t& next = gTagDecisionNext[index];
        way = next;
        next = static_cast<uint8_t>((next + 1) % kTagDecisionWays);
    }
    TagDecision& slot = set[way];
    const uint32_t change = slot.change.load(std::memory_order_relaxed);
    slot.change.store(change + 1, std::memory_order_relaxed);
    slot.tag.store(tag, std::memory_order_release);
    slot.decision.store(decision, std::memory_order_release);
    slot.change.store(change + 2, std::memory_order_release);
}

// Keeps `decision` for `tag` in the site, unless another thread is changing the site: then
// that thread's decision stands, and this one is used for this pass only.
void publishDecision(RecordSite* site, LogPriority* tag, uint64_t decision) {
    uint32_t change = site->mChange.load(std::memory_order_relaxed);
    if ((change & 1) != 0 ||
        !site->mChange.compare_exchange_strong(change, change + 1, std::memory_order_acquire,
                                               std::memory_order_relaxed)) {
        return;
    }
    site->mTag.store(tag, std::memory_order_release);
    site->mDecision.store(decision, std::memory_order_release);
    site->mChange.store(change + 2, std::memory_order_release);
}

}  // namespace

Recording& recording() {
    return plog_internal::neverDestroyed<Recording>();
}

const RecordPattern* newestMatchLocked(const std::string& name) REQUIRES(sPatternMutex) {
    const auto& active = recording().active;
    for (auto it = active.rbegin(); it != active.rend(); ++it) {
        if (plog_internal::patternMatches(it->pattern, name)) return &*it;
    }
    return nullptr;
}

void bumpGenerationLocked() REQUIRES(sPatternMutex) {
    std::atomic<uint64_t>& generation = plog_detail::gRecordGeneration.value;
    uint64_t next = (generation.load(std::memory_order_relaxed) + 1) & kGenerationMask;
    if (next == 0) next = 1;
    generation.store(next, std::memory_order_release);
}

void setPatternLocked(std::string pattern, pipeline_loglevel level, bool fromProperty)
        REQUIRES(sPatternMutex) {
    auto& active = recording().active;
    active.erase(std::remove_if(active.begin(), active.end(),
                                [&](const RecordPattern& p) { return p.pattern == pattern; }),
                 active.end());
    active.push_back(RecordPattern{std::move(pattern), level, fromProperty});
    bumpGenerationLocked();
}

bool clearPatternLocked(const std::string& pattern) REQUIRES(sPatternMutex) {
    auto& active = recording().active;
    const auto found = std::find_if(active.begin(), active.end(),
                                    [&](const RecordPattern& p) { return p.pattern == pattern; });
    if (found == active.end()) return false;
    active.erase(found);
    bumpGenerationLocked();
    return true;
}

// "pattern:level" entries separated by commas, spaces around either part ignored. An entry that
// does not have that form is skipped.
std::vector<std::pair<std::string, pipeline_loglevel>> parseRecordList(const std::string& text) {
    std::vector<std::pair<std::string, pipeline_loglevel>> entries;
    const auto trim = [](std::string s) {
        const size_t first = s.find_first_not_of(" \t");
        if (first == std::string::npos) return std::string();
        return s.substr(first, s.find_last_not_of(" \t") - first + 1);
    };
    size_t at = 0;
    while (at <= text.size()) {
        size_t comma = text.find(',', at);
        if (comma == std::string::npos) comma = text.size();
        const std::string entry = text.substr(at, comma - at);
        at = comma + 1;
        const size_t colon = entry.rfind(':');
        if (colon == std::string::npos) continue;
        const std::string pattern = trim(entry.substr(0, colon));
        const std::string number = trim(entry.substr(colon + 1));
        char* end = nullptr;
        errno = 0;
        const long level = std::strtol(number.c_str(), &end, 10);
        if (pattern.empty() || number.empty() || *end != '\0' || errno != 0 || level < INT32_MIN ||
            level > INT32_MAX) {
            continue;
        }
        entries.emplace_back(pattern, static_cast<pipeline_loglevel>(level));
    }
    return entries;
}

}  // namespace plog_internal::recorder

using plog_internal::recorder::cachedDecision;
using plog_internal::recorder::cacheDecisionLocked;
using plog_internal::recorder::gDroppedAtCapture;
using plog_internal::recorder::internLocked;
using plog_internal::recorder::KeepErrno;
using plog_internal::recorder::kNotRecorded;
using plog_internal::recorder::newestMatchLocked;
using plog_internal::recorder::publishDecision;
using plog_internal::recorder::RecordPattern;
using plog_internal::recorder::sPatternMutex;
using plog_internal::recorder::tryLockSpinning;

uint64_t plog_detail::refreshRecordSite(RecordSite* site, LogPriority* tag) {
    const KeepErrno keep;
    // Nothing recorded, and nothing kept in the site: the site decides again at its next pass.
    constexpr uint64_t kNoRecordThisOnce = static_cast<uint8_t>(kNotRecorded);
    const uint64_t generation = gRecordGeneration.value.load(std::memory_order_acquire);
    if (tag != nullptr) {
        if (const uint64_t cached = cachedDecision(tag, generation)) {
            publishDecision(site, tag, cached);
            return cached;
        }
    }
    // Tried, never waited for: a signal handler's pass might wait for the frame it interrupted.
    // A pass that finds it taken for some microseconds records nothing, counted dropped, and its
    // site decides again at its next pass.
    if (!tryLockSpinning(sPatternMutex)) {
        gDroppedAtCapture.fetch_add(1, std::memory_order_relaxed);
        return kNoRecordThisOnce;
    }
    std::lock_guard<std::mutex> lock(sPatternMutex, std::adopt_lock);
    const uint64_t current = gRecordGeneration.value.load(std::memory_order_relaxed);
    int32_t level = kNotRecorded;
    uint32_t id = 0;
    if (tag != nullptr) {
        if (const RecordPattern* found = newestMatchLocked(tag->mName)) {
            id = internLocked(tag->mName);
            if (id != 0) level = std::min(std::max(static_cast<int32_t>(found->level), -1), 7);
        }
    }
    const uint64_t decision = current << kDecisionGenerationShift |
                              uint64_t{id} << kDecisionNameIdShift |
                              static_cast<uint8_t>(static_cast<int8_t>(level));
    if (tag != nullptr) cacheDecisionLocked(tag, decision);
    publishDecision(site, tag, decision);
    return decision;
}
