// The recorder's decisions: the patterns, published as an immutable snapshot whenever they
// change, and a call site's decision for its tag, made from the snapshot without a lock, so that
// any number of threads deciding at once all decide and none waits.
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

namespace plog_internal::recorder {

PLOG_NO_DESTROY std::mutex sPatternMutex;

namespace {

using plog_detail::RecordSite;

constexpr int32_t kNotRecorded = -1;  // a decision's level: nothing recorded

// What is recorded under one generation. Never changed once published; freed only when no
// decision reads it.
struct Snapshot {
    uint64_t generation = 0;
    std::vector<RecordPattern> patterns;  // oldest first; the newest that matches wins
};
std::atomic<const Snapshot*> gSnapshot{nullptr};
// Decisions reading a snapshot now. A snapshot replaced is freed once a count of 0 was seen
// after the replacement (each side's step sequentially consistent: a decision that came later
// reads the new one).
std::atomic<int> gSnapshotReaders{0};
struct Retired {
    std::vector<const Snapshot*> snapshots GUARDED_BY(sPatternMutex);
};
Retired& retired() {
    return plog_internal::neverDestroyed<Retired>();
}

// Holds the current snapshot for a decision: null before recording was first configured.
class SnapshotRead {
  public:
    SnapshotRead() {
        gSnapshotReaders.fetch_add(1, std::memory_order_seq_cst);
        mSnapshot = gSnapshot.load(std::memory_order_seq_cst);
    }
    ~SnapshotRead() { gSnapshotReaders.fetch_sub(1, std::memory_order_seq_cst); }
    SnapshotRead(const SnapshotRead&) = delete;
    SnapshotRead& operator=(const SnapshotRead&) = delete;
    const Snapshot* get() const { return mSnapshot; }

  private:
    const Snapshot* mSnapshot;
};

const RecordPattern* newestMatchIn(const std::vector<RecordPattern>& patterns,
                                   const std::string& name) {
    for (auto it = patterns.rbegin(); it != patterns.rend(); ++it) {
        if (plog_internal::patternMatches(it->pattern, name)) return &*it;
    }
    return nullptr;
}

// The decisions this thread made last for held tags, by the tag's address: a site on held tags
// that sees another tag takes its decision from here, and leaves the site's shared line alone.
// Plain data, written by its thread only; `busy` while it changes, when a signal handler's pass
// on the thread neither reads nor writes it.
struct ThreadDecision {
    const LogPriority* tag;
    uint64_t decision;
};
constexpr size_t kThreadDecisions = 16;
struct ThreadDecisions {
    ThreadDecision slots[kThreadDecisions];
    bool busy;
    uint8_t misses;  // passes that found the site holding another tag's decision
};
thread_local ThreadDecisions tDecisions;

// Two slots a tag may take, so that a few tags of a thread never push each other out.
size_t threadSetOf(const LogPriority* tag) {
    const auto address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(tag));
    return static_cast<size_t>((address * 0x9E3779B97F4A7C15u) >> 61) * 2;
}

// The decision this thread made for `tag` under `generation`, or 0.
uint64_t threadDecision(const LogPriority* tag, uint64_t generation) {
    if (tDecisions.busy) return 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    const ThreadDecision* set = &tDecisions.slots[threadSetOf(tag)];
    for (size_t way = 0; way < 2; ++way) {
        if (set[way].tag == tag &&
            plog_detail::decisionGeneration(set[way].decision) == generation) {
            return set[way].decision;
        }
    }
    return 0;
}

void keepThreadDecision(const LogPriority* tag, uint64_t decision) {
    if (tDecisions.busy) return;
    tDecisions.busy = true;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    ThreadDecision* set = &tDecisions.slots[threadSetOf(tag)];
    const uint64_t generation = plog_detail::decisionGeneration(decision);
    // Its own slot, else a stale one, else the second, which the newer tag takes.
    ThreadDecision* slot = &set[1];
    if (set[0].tag == tag ||
        (set[1].tag != tag && plog_detail::decisionGeneration(set[0].decision) != generation)) {
        slot = &set[0];
    } else if (set[1].tag != tag &&
               plog_detail::decisionGeneration(set[1].decision) == generation) {
        set[0] = set[1];
    }
    slot->tag = tag;
    slot->decision = decision;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    tDecisions.busy = false;
}

// Keeps `decision` for `tag` in the site when the site's own is stale, or at one in 256 of this
// thread's passes that find it holding another tag's (a site that now sees another tag alone
// takes it over; one that sees two in turn is rewritten rarely: a rewrite of the shared line
// costs every thread on the site more than the pass through this thread's own table). Not while
// another thread is changing the site: then that thread's decision stands.
void publishDecision(RecordSite* site, LogPriority* tag, uint64_t decision, uint64_t generation) {
    if (plog_detail::decisionGeneration(site->mDecision.load(std::memory_order_relaxed)) ==
                generation &&
        site->mTag.load(std::memory_order_relaxed) != tag) {
        if (++tDecisions.misses != 0) return;  // one in 256
    }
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

// The decision for `tag` from the current snapshot.
uint64_t decide(const LogPriority* tag) {
    const SnapshotRead read;
    const Snapshot* snapshot = read.get();
    if (snapshot == nullptr) return 0;
    int32_t level = kNotRecorded;
    uint32_t id = 0;
    if (tag != nullptr) {
        if (const RecordPattern* found = newestMatchIn(snapshot->patterns, tag->mName)) {
            id = internName(tag->mName);
            if (id != 0) level = std::min(std::max(static_cast<int32_t>(found->level), -1), 7);
        }
    }
    return snapshot->generation << plog_detail::kDecisionGenerationShift |
           uint64_t{id} << plog_detail::kDecisionNameIdShift |
           static_cast<uint8_t>(static_cast<int8_t>(level));
}

// Whether the tag of name `id` is recorded now, for the capture's lanes.
bool laneTagRecorded(uint32_t id) {
    const NameEntry* name = nameOf(id);
    const SnapshotRead read;
    return name == nullptr || read.get() == nullptr ||
           newestMatchIn(read.get()->patterns, name->name) != nullptr;
}

}  // namespace

Recording& recording() {
    return plog_internal::neverDestroyed<Recording>();
}

bool nameRecorded(const std::string& name) {
    const SnapshotRead read;
    return read.get() != nullptr && newestMatchIn(read.get()->patterns, name) != nullptr;
}

void bumpGenerationLocked() {
    std::atomic<uint64_t>& generation = plog_detail::gRecordGeneration.value;
    uint64_t next = (generation.load(std::memory_order_relaxed) + 1) & kGenerationMask;
    if (next == 0) next = 1;
    auto* snapshot = new Snapshot{next, recording().active};
    gLaneRecorded.store(laneTagRecorded, std::memory_order_release);
    // The snapshot first: a site that sees the new generation decides from it (or from the one
    // before, whose decision is then stale at once and made again).
    const Snapshot* old = gSnapshot.exchange(snapshot, std::memory_order_seq_cst);
    generation.store(next, std::memory_order_release);
    auto& snapshots = retired().snapshots;
    if (old != nullptr) snapshots.push_back(old);
    if (gSnapshotReaders.load(std::memory_order_seq_cst) == 0) {
        for (const Snapshot* done : snapshots) delete done;
        snapshots.clear();
    }
}

void setPatternLocked(std::string pattern, pipeline_loglevel level, bool fromProperty) {
    auto& active = recording().active;
    active.erase(std::remove_if(active.begin(), active.end(),
                                [&](const RecordPattern& p) { return p.pattern == pattern; }),
                 active.end());
    active.push_back(RecordPattern{std::move(pattern), level, fromProperty});
    bumpGenerationLocked();
}

bool clearPatternLocked(const std::string& pattern) {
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

using plog_internal::recorder::decide;
using plog_internal::recorder::KeepErrno;
using plog_internal::recorder::keepThreadDecision;
using plog_internal::recorder::publishDecision;
using plog_internal::recorder::threadDecision;

// Takes no lock: a decision for a tag this thread decided before under the current generation
// comes from its own table, any other from the snapshot.
uint64_t plog_detail::refreshRecordSite(RecordSite* site, LogPriority* tag) {
    const KeepErrno keep;
    const uint64_t generation = gRecordGeneration.value.load(std::memory_order_acquire);
    uint64_t decision = tag != nullptr ? threadDecision(tag, generation) : 0;
    if (decision == 0) {
        decision = decide(tag);
        if (decision == 0) return 0;  // never configured: nothing recorded
        if (tag != nullptr) keepThreadDecision(tag, decision);
    }
    publishDecision(site, tag, decision, decisionGeneration(decision));
    return decision;
}
