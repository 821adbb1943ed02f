// Live control of a running process: reloading levels from the properties, the watcher that
// follows property changes, run-time patterns, the dump of every tag, and the fork handlers
// that leave the library's locks usable in a child.
//
// The locks are taken in the order of the lock table (pipelineLogLocks.h). A reload, dump,
// pattern set or clear and reset walks the tags holding the store lock for one bounded step at a
// time, and properties are read with no lock held but the reload lock, so _log() never waits for
// a walk of every tag nor for a property read of another tag.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "pipelineLog.h"
#include "pipelineLogClock.h"
#include "pipelineLogInternal.h"
#include "pipelineLogLocks.h"
#include "pipelineLogPattern.h"
#include "pipelineLogPlatform.h"

std::atomic<bool> plog_internal::g_patternsSet{false};
std::atomic<uint64_t> plog_internal::g_reloadEpoch{0};
std::atomic<bool> plog_internal::g_watchingNewKeys{false};

namespace {

using plog_internal::Access;
using plog_internal::kLevelKeyPrefix;
using plog_internal::levelFromProperties;
using plog_internal::LevelSource;
using plog_internal::loadLevel;
using plog_internal::patternMatches;
using plog_internal::setLevelFrom;

using plog_internal::kLibraryTag;
using plog_internal::kOffKey;
using plog_internal::kRecordKey;

// How long the watcher waits for a property before it looks for a stop request again. A stop
// does not wait for it: the thread leaves at its next wake.
constexpr timespec kWatchTimeout = {0, 200L * 1000 * 1000};

// After a look at the properties that took t of CPU time, the watcher looks again no sooner than
// kPauseFactor * t later, within kMinPause..kMaxPause: a stream of changes costs at most about
// 1/kPauseFactor of a core, and a change after a quiet spell is looked at as soon as it is made.
// The first look, which reads every key once, is followed by the shortest pause.
constexpr auto kMinPause = std::chrono::milliseconds(2);
constexpr auto kMaxPause = std::chrono::milliseconds(1000);
constexpr int kPauseFactor = 40;

// A walk of every tag holds the store lock for at most this many tags (or empty buckets), and
// for about kStepTime, at a time: a thread creating a tag, which holds Logger::sMutex that every
// _log() waits for, takes the store lock several times, and waits for one short step each time,
// never for a whole walk. The clock is looked at every kStepClockTags tags.
constexpr size_t kStepTags = 512;
constexpr size_t kStepBuckets = 8192;
constexpr auto kStepTime = std::chrono::microseconds(50);
constexpr size_t kStepClockTags = 16;
constexpr auto kStepGap = std::chrono::microseconds(50);
// Between two steps a walk waits for the tags being created, for at most this long, so that a
// stream of creations slows a walk down but cannot stop it.
constexpr auto kCreationWait = std::chrono::milliseconds(2);
constexpr auto kCreationPoll = std::chrono::microseconds(20);

// logDump() and logDumpRecorded() give up on a descriptor that has not taken all of the text
// this long after the write began: a reader that stalls, or takes a byte now and then, holds
// the caller no longer than this.
constexpr auto kWriteDeadline = std::chrono::milliseconds(2000);

// What a tag's level key depends on: its name up to the first NUL. Tags of equal keys read the
// same values, so a reload reads each key once.
std::string_view keyNameOf(const LogPriority& tag) {
    return std::string_view(tag.mName.c_str());
}

// Levels read from the properties, by the keys' names, each key once. Held in two blocks rather
// than a node per key: a reload of every tag then leaves no swarm of freed nodes behind for the
// next allocations of another thread (a tag's creation, under Logger::sMutex) to sort through.
class KeyLevels {
  public:
    using Entry = std::pair<std::string, pipeline_loglevel>;

    void reserve(size_t keys) { mEntries.reserve(keys); }
    void add(std::string key) { mEntries.emplace_back(std::move(key), PLOG_DEBUG); }
    // Sorts, drops repeated keys and indexes them; called once every key is added.
    void seal() {
        if (mEntries.empty()) return;  // a look of the watcher that found no change
        std::sort(mEntries.begin(), mEntries.end());
        mEntries.erase(
                std::unique(mEntries.begin(), mEntries.end(),
                            [](const Entry& a, const Entry& b) { return a.first == b.first; }),
                mEntries.end());
        size_t size = 16;
        while (size < 2 * mEntries.size()) size *= 2;
        mSlots.assign(size, 0);
        for (size_t i = 0; i < mEntries.size(); ++i) {
            size_t slot = slotOf(mEntries[i].first);
            while (mSlots[slot] != 0) slot = (slot + 1) & (mSlots.size() - 1);
            mSlots[slot] = i + 1;
        }
    }
    bool empty() const { return mEntries.empty(); }
    std::vector<Entry>::iterator begin() { return mEntries.begin(); }
    std::vector<Entry>::iterator end() { return mEntries.end(); }
    // The entry of `key`, or null; one hash and a probe or two, allocating nothing.
    const Entry* find(std::string_view key) const {
        if (mSlots.empty()) return nullptr;
        for (size_t slot = slotOf(key);; slot = (slot + 1) & (mSlots.size() - 1)) {
            if (mSlots[slot] == 0) return nullptr;
            const Entry& entry = mEntries[mSlots[slot] - 1];
            if (entry.first == key) return &entry;
        }
    }

  private:
    size_t slotOf(std::string_view key) const {
        return plog_internal::name_hash::nameSlotOf(plog_internal::hashName(key.data(), key.size()),
                                                    mSlots.size() - 1);
    }

    std::vector<Entry> mEntries;
    std::vector<size_t> mSlots;  // an entry's index + 1, or 0 for none
};

// The property key a name reads, as the constructor builds it: the name up to its first NUL.
// Tags whose keys are equal read the same values, so a reload reads each key once.
std::string keyOf(const std::string& name) {
    return std::string(kLevelKeyPrefix) + name.c_str();
}

struct Pattern {
    std::string pattern;
    pipeline_loglevel level;
    uint64_t id;  // new for every logSetLevels(), so that a tag's source names one setting
};

// The active patterns, oldest first; the newest that matches a name wins. Never destroyed:
// tags constructed during exit may consult it.
struct Patterns {
    std::mutex mutex ACQUIRED_AFTER(Access::storeIndex(*Logger::instance()).mutex);  // 7
    std::vector<Pattern> active GUARDED_BY(mutex);
    uint64_t lastId GUARDED_BY(mutex) = 0;
};

Patterns& patterns() {
    return plog_internal::neverDestroyed<Patterns>();
}

// The newest active pattern matching `name`, or null.
const Pattern* newestMatchLocked(const Patterns& state, const std::string& name)
        REQUIRES(state.mutex) {
    for (auto it = state.active.rbegin(); it != state.active.rend(); ++it) {
        if (patternMatches(it->pattern, name)) return &*it;
    }
    return nullptr;
}

// ---- Walks ----

// Calls visit(tag) under the store lock for every registered tag, one bounded step at a time.
// When the set grew into more buckets between two steps, restart() is called and the walk
// begins again, so a tag may be visited twice: visitors are idempotent or gather what restart()
// clears. A tag registered during the walk may be missed; it has just read its properties.
// Waits, for a bounded time, until no tag is being created by name.
void waitForCreations(Logger& registry) {
    const std::atomic<int>& creating = Access::storeIndex(registry).creating;
    if (creating.load() == 0) return;
    const auto until = plog_internal::steadyNow() + kCreationWait;
    while (creating.load() != 0 && plog_internal::steadyNow() < until) {
        std::this_thread::sleep_for(kCreationPoll);
    }
}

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

// ---- Reload ----

// One reload at a time, in the order of arrival: the watcher, reloading again and again while
// properties keep changing, cannot keep an explicit reload waiting. Never destroyed: a watcher
// may reload while the process exits. 3 of the lock table. A wait lasts as long as the holders
// ahead of it in the queue, each holding it for one reload, reset, pattern set or look, which is
// bounded work (pipelineLogLocks.h).
class CAPABILITY("mutex") FairMutex {
  public:
    void lock() ACQUIRE() {
        std::unique_lock<std::mutex> lock(mMutex);
        const uint64_t ticket = mNext++;
        // The wait holds mMutex whenever it calls the predicate, which the analysis cannot see.
        mTurn.wait(lock, [&]() NO_THREAD_SAFETY_ANALYSIS { return mServing == ticket; });
    }
    void unlock() RELEASE() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            ++mServing;
        }
        mTurn.notify_all();
    }

    // Held across fork() by the forking thread, with the inner lock: taken here, released by
    // one of the two below, which the analysis cannot pair.
    void prepareFork() NO_THREAD_SAFETY_ANALYSIS {
        lock();
        mMutex.lock();
    }
    void parentAfterFork() NO_THREAD_SAFETY_ANALYSIS {
        mMutex.unlock();
        unlock();
    }
    // The child's only thread holds it and nobody waits: it starts afresh. The old condition
    // variable may still count the parent's waiters, so it is replaced, not destroyed.
    void childAfterFork() NO_THREAD_SAFETY_ANALYSIS {
        mNext = 0;
        mServing = 0;
        new (&mTurn) std::condition_variable;
        mMutex.unlock();
    }

  private:
    std::mutex mMutex;
    std::condition_variable mTurn;
    uint64_t mNext GUARDED_BY(mMutex) = 0;     // the ticket of the next arrival
    uint64_t mServing GUARDED_BY(mMutex) = 0;  // the ticket that holds the lock
};

FairMutex& reloadMutex() {
    return plog_internal::neverDestroyed<FairMutex>();
}

// Of two reads of one key, the one that took the later ticket before reading saw every change
// the other saw.
std::atomic<uint64_t> gReadTickets{0};

uint64_t takeReadTicket() {
    return gReadTickets.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The reads that new tags made because a reload started while they were being built, by key,
// with their tickets: a reload whose own read of the key is older applies these instead. An
// entry goes once a newer reload has applied its own read. Never destroyed.
struct SettledKeys {
    // 8 of the lock table; also held across every application of a level read from properties.
    std::mutex mutex ACQUIRED_AFTER(patterns().mutex);
    std::unordered_map<std::string, std::pair<uint64_t, pipeline_loglevel>> newer GUARDED_BY(mutex);
};

SettledKeys& settledKeys() {
    return plog_internal::neverDestroyed<SettledKeys>();
}

// The level to apply for `key`, read after `ticket`, or that of a newer read of a new tag.
pipeline_loglevel newestLevelLocked(SettledKeys& settled, std::string_view key, uint64_t ticket,
                                    pipeline_loglevel level) REQUIRES(settled.mutex) {
    if (settled.newer.empty()) return level;
    const auto found = settled.newer.find(std::string(key));
    if (found == settled.newer.end()) return level;
    if (found->second.first > ticket) return found->second.second;
    settled.newer.erase(found);
    return level;
}

// Every registered tag whose key is in `levels` (read after `ticket`) takes the level read for
// it when that differs from the level its properties gave last time. Returns how many did.
int applyLevels(Logger& registry, const KeyLevels& levels, uint64_t ticket) {
    SettledKeys& settled = settledKeys();
    int changed = 0;
    walkTags(
            registry, [] {},
            [&](LogPriority* tag) {
                const KeyLevels::Entry* found = levels.find(keyNameOf(*tag));
                if (found == nullptr) return;
                std::lock_guard<std::mutex> lock(settled.mutex);
                const pipeline_loglevel level =
                        newestLevelLocked(settled, found->first, ticket, found->second);
                if (level == Access::propertyLevel(*tag)) return;  // also on a second visit
                Access::setPropertyLevel(*tag, level);
                setLevelFrom(*tag, level, LevelSource::Property);
                ++changed;
            });
    return changed;
}

// Reads every key of `levels` and applies what it read. Expects the reload lock held.
int reloadKeysLocked(Logger& registry, KeyLevels& levels) {
    const uint64_t ticket = takeReadTicket();
    for (auto& [key, level] : levels) level = levelFromProperties(key);
    return applyLevels(registry, levels, ticket);
}

// Starts a reload or a watcher's look: a tag whose constructor read its properties before this
// may be missed by the walk that follows, and settles its level itself (afterTagConstructed()).
void beginReload() {
    plog_internal::g_reloadEpoch.fetch_add(1, std::memory_order_seq_cst);
}

// ---- The watcher ----

struct WatchRun;

// Never destroyed: exit may come while a watcher runs.
struct Watcher {
    std::mutex mutex;  // 1 of the lock table; start and stop hold it throughout
    std::shared_ptr<WatchRun> run GUARDED_BY(mutex);
    std::atomic<bool> running{false};  // for the dump, which must not wait for a stop
};

Watcher& watcher() {
    return plog_internal::neverDestroyed<Watcher>();
}

// One run of the watcher thread, shared by the thread and the registry of runs. A stop marks it
// and returns: the thread leaves at its next wake, and frees it.
struct WatchRun {
    // 2 of the lock table: held by the thread while it looks and applies.
    std::mutex busy ACQUIRED_AFTER(watcher().mutex);
    std::atomic<bool> stop{false};     // set under pauseMutex, so that a pause cannot miss it
    std::mutex pauseMutex;             // a leaf of the lock table
    std::condition_variable pauseEnd;  // notified by a stop
};

// The keys of tags constructed while a watcher runs, for it to watch. Never destroyed.
struct NewKeys {
    std::mutex mutex ACQUIRED_AFTER(settledKeys().mutex);  // 9 of the lock table
    std::vector<std::string> keys GUARDED_BY(mutex);
};

NewKeys& newKeys() {
    return plog_internal::neverDestroyed<NewKeys>();
}

std::vector<std::string> takeNewKeys() {
    NewKeys& state = newKeys();
    std::vector<std::string> keys;
    std::lock_guard<std::mutex> lock(state.mutex);
    keys.swap(state.keys);
    return keys;
}

bool newKeysWaiting() {
    NewKeys& state = newKeys();
    std::lock_guard<std::mutex> lock(state.mutex);
    return !state.keys.empty();
}

// The watcher thread's own table of the keys the registered tags read. A key that exists is
// seen to change by its own serial, one load; only a key not set yet is looked up again. Where
// the platform has no serials per key, every key counts as changed at every look.
class KeyWatch {
  public:
    KeyWatch()
        : mBySerial(__system_property_find != nullptr && __system_property_serial != nullptr),
          mSwitch{kOffKey},
          mRecord{kRecordKey} {
        if (mBySerial) (void)look(mSwitch);
        if (mBySerial) (void)look(mRecord);
    }

    // Whether the recorder's list may have changed since the last look (always, at the first).
    bool recordChanged(bool first) { return first || !mBySerial || look(mRecord); }

    // A key seen for the first time is read at the next look.
    void add(std::string key) {
        if (mIndex.count(key) != 0) return;
        mIndex.emplace(key, mKeys.size());
        mKeys.push_back(Key{std::string(plog_internal::kLevelKeyPrefix) + key});
        if (mBySerial) (void)look(mKeys.back());
        mFresh.push_back(mKeys.size() - 1);
    }

    // The keys whose properties changed since the last look, and those added since; every
    // serial is taken here, before any of these keys is read.
    KeyLevels changed() {
        KeyLevels out;
        const bool all = !mBySerial || look(mSwitch);
        for (size_t i = 0; i < mKeys.size(); ++i) {
            Key& key = mKeys[i];
            if ((mBySerial && look(key)) || all) out.add(keyName(key));
        }
        for (size_t i : mFresh) out.add(keyName(mKeys[i]));
        mFresh.clear();
        out.seal();
        return out;
    }

  private:
    struct Key {
        std::string property;  // the whole key
        const prop_info* info = nullptr;
        uint32_t serial = 0;
    };

    static std::string keyName(const Key& key) {
        return key.property.substr(sizeof(plog_internal::kLevelKeyPrefix) - 1);
    }

    // True when the key's serial moved, or the key appeared, since the last look.
    static bool look(Key& key) {
        if (key.info == nullptr) {
            key.info = __system_property_find(key.property.c_str());
            if (key.info == nullptr) return false;
            key.serial = __system_property_serial(key.info);
            return true;
        }
        const uint32_t serial = __system_property_serial(key.info);
        if (serial == key.serial) return false;
        key.serial = serial;
        return true;
    }

    bool mBySerial;
    Key mSwitch;
    Key mRecord;
    std::vector<Key> mKeys;
    std::unordered_map<std::string, size_t> mIndex;
    std::vector<size_t> mFresh;
};

// One look: the keys of tags new to the watcher, then each key's serial; the keys that changed
// are read and applied under the reload lock, and the recorder's list read when it changed.
void watchLook(Logger& registry, KeyWatch& keys, bool first) {
    beginReload();
    if (first) {
        // Every registered tag's key; tags constructed from now on report theirs.
        std::vector<std::string> names;
        walkTags(
                registry, [] {},
                [&](const LogPriority* tag) { names.emplace_back(keyNameOf(*tag)); });
        for (std::string& name : names) keys.add(std::move(name));
    }
    for (std::string& key : takeNewKeys()) keys.add(std::move(key));
    KeyLevels changed = keys.changed();
    const bool record = keys.recordChanged(first);
    if (changed.empty() && !record) return;
    std::lock_guard<FairMutex> reload(reloadMutex());
    if (record) plog_internal::recorderReadProperty();  // as a reload reads it
    if (!changed.empty()) (void)reloadKeysLocked(registry, changed);
}

// The calling thread's CPU time.
std::chrono::steady_clock::duration threadCpuTime() {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::nanoseconds(plog_internal::threadCpuNanoseconds()));
}

void pause(WatchRun& run, plog_internal::SteadyTime until) {
    std::unique_lock<std::mutex> lock(run.pauseMutex);
    run.pauseEnd.wait_until(lock, until, [&] { return run.stop.load(); });
}

// `serial` was read before the thread was started, so a change made right after the start is
// seen; the first look reads every key.
// The thread's own copy of `run` (std::thread keeps it until this returns) keeps the run alive.
void watchLoop(const std::shared_ptr<WatchRun>& run, uint32_t serial) {
    Logger& registry = *Logger::instance();
    KeyWatch keys;
    for (bool first = true;; first = false) {
        if (!first) {
            uint32_t now = serial;
            const bool moved = __system_property_wait(nullptr, serial, &now, &kWatchTimeout);
            if (run->stop.load()) return;
            if (moved) {
                serial = now;
            } else if (!newKeysWaiting()) {
                continue;
            }
        }
        const auto started = plog_internal::steadyNow();
        const auto cpuBefore = threadCpuTime();
        {
            std::lock_guard<std::mutex> busy(run->busy);
            if (run->stop.load()) return;
            watchLook(registry, keys, first);
        }
        // The look's own CPU time: a look that waited for a lock or was preempted on a busy
        // device does not stretch the pause.
        using Duration = std::chrono::steady_clock::duration;
        const Duration took = first ? Duration{} : threadCpuTime() - cpuBefore;
        pause(*run, started + std::clamp<Duration>(took * kPauseFactor, kMinPause, kMaxPause));
        if (run->stop.load()) return;
    }
}

// ---- The dump ----

// Between quotes, with every byte outside '!'..'~', and '"' and '\\', as \xHH.
void appendQuoted(std::string& out, const char* bytes, size_t size) {
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    for (size_t i = 0; i < size; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte < '!' || byte > '~' || byte == '"' || byte == '\\') {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        } else {
            out += static_cast<char>(byte);
        }
    }
    out += '"';
}

struct TagLine {
    std::string name;
    bool madeByLog;
    pipeline_loglevel level, propertyLevel;
    uint64_t records, bytes;  // summed under the store lock, or from `counts` after the walk
    const plog_internal::WriteCount* counts;  // a tag made by _log(), which is never destroyed
    uint64_t source;       // what set the level (LevelSource, a pattern's id above)
    std::string rawValue;  // its own value when that is not a plain number
};

// Waits until `fd` takes more, at the latest until `deadline`; false when it did not, or the
// descriptor is not open. An error or a hang-up counts as ready: the write then says which.
bool waitWritable(int fd, plog_internal::SteadyTime deadline) {
    for (;;) {
        const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - plog_internal::steadyNow());
        if (left.count() <= 0) return false;
        pollfd polled{fd, POLLOUT, 0};
        const int ready = poll(&polled, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0 && (polled.revents & POLLNVAL) == 0;
    }
}

}  // namespace

// Writes all of `text`, and returns whether it did. Stops at the first error other than EINTR,
// and at kWriteDeadline after the start, however the reader drains. Each write waits for poll()
// to say the descriptor takes more and then writes at most PIPE_BUF bytes, which a pipe with
// room takes without blocking, so that a blocking descriptor cannot hold it past the deadline
// either. SIGPIPE, should the reader have gone, is held back on this thread and a signal it
// caused is taken before returning.
bool plog_internal::writeAll(int fd, const std::string& text) {
    if (fd < 0) return false;  // poll() would pass over it and wait out the deadline
    const auto deadline = plog_internal::steadyNow() + kWriteDeadline;
    sigset_t pipe, saved;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pendingBefore;
    sigemptyset(&pendingBefore);
    const bool masked = pthread_sigmask(SIG_BLOCK, &pipe, &saved) == 0;
    if (masked) sigpending(&pendingBefore);
    bool brokenPipe = false;
    size_t done = 0;
    while (done < text.size()) {
        if (!waitWritable(fd, deadline)) break;
        const size_t chunk = std::min<size_t>(text.size() - done, PIPE_BUF);
        const ssize_t n = write(fd, text.data() + done, chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) {
            brokenPipe = n < 0 && errno == EPIPE;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (masked) {
        if (brokenPipe && sigismember(&pendingBefore, SIGPIPE) == 0) {
            const timespec now = {0, 0};
            while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    }
    return done == text.size();
}

void plog_internal::applyPatternsToNewTag(LogPriority& tag) {
    Patterns& state = patterns();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (const Pattern* found = newestMatchLocked(state, tag.mName)) {
        setLevelFrom(tag, found->level, LevelSource::Pattern, found->id);
    }
}

// A reload started since the constructor read the properties, and its walk may not have seen
// the tag: it reads them again. Or a reload's walk saw it and set the level the constructor
// then overwrote: the reload's level is put back. Held under the settled keys' mutex, which
// every application of a read level holds too, so a reload's older read cannot win over this.
void plog_internal::settleNewTag(LogPriority& tag, uint64_t readEpoch) {
    SettledKeys& settled = settledKeys();
    std::lock_guard<std::mutex> lock(settled.mutex);
    pipeline_loglevel level = Access::propertyLevel(tag);
    if (readEpoch != reloadEpoch()) {
        const uint64_t ticket = takeReadTicket();
        level = levelFromProperties(tag.mName);
        settled.newer[tag.mName.c_str()] = {ticket, level};
    }
    Access::setPropertyLevel(tag, level);
    setLevelFrom(tag, level, LevelSource::Property);
}

void plog_internal::noteNewKey(const LogPriority& tag) {
    NewKeys& state = newKeys();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.keys.emplace_back(keyNameOf(tag));
}

// ---- Reload ---------------------------------------------------------------------------------

int logReloadLevels() {
    std::lock_guard<FairMutex> reload(reloadMutex());
    plog_internal::recorderReadProperty();
    Logger& registry = *Logger::instance();
    beginReload();
    // The keys of the registered tags, copied a step at a time into room reserved up front and
    // sorted outside the store lock; the properties are read outside it too, and applied to the
    // tags still registered, a step at a time.
    size_t registered = 0;
    {
        std::lock_guard lock(Access::storeMutex(registry));
        registered = registry.mPriorities.size();
    }
    KeyLevels levels;
    levels.reserve(registered + registered / 8 + 64);
    walkTags(
            registry, [] {},
            [&](const LogPriority* tag) { levels.add(std::string(keyNameOf(*tag))); });
    levels.seal();
    return reloadKeysLocked(registry, levels);
}

// ---- The watcher ----------------------------------------------------------------------------

bool logWatchProperties() {
    if (__system_property_wait == nullptr || __system_property_area_serial == nullptr) {
        return false;
    }
    Watcher& state = watcher();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.run != nullptr) return true;
    auto run = std::make_shared<WatchRun>();
    // Before the thread's first walk: a tag constructed after it reports its key.
    plog_internal::g_watchingNewKeys.store(true, std::memory_order_relaxed);
    std::thread(watchLoop, run, __system_property_area_serial()).detach();
    state.run = std::move(run);
    state.running.store(true, std::memory_order_relaxed);
    return true;
}

void logStopWatching() {
    Watcher& state = watcher();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.run == nullptr) return;
    const std::shared_ptr<WatchRun> run = std::move(state.run);
    state.run = nullptr;
    state.running.store(false, std::memory_order_relaxed);
    plog_internal::g_watchingNewKeys.store(false, std::memory_order_relaxed);
    (void)takeNewKeys();
    {
        std::lock_guard<std::mutex> pauseLock(run->pauseMutex);
        run->stop.store(true);
    }
    run->pauseEnd.notify_all();
    // A look under way ends first (one look: bounded work, see pipelineLogLocks.h); after that
    // the thread applies nothing more.
    std::lock_guard<std::mutex> busy(run->busy);
}

// ---- Patterns -------------------------------------------------------------------------------

namespace {

uint64_t patternSource(uint64_t id) {
    return id << 8 | static_cast<uint8_t>(LevelSource::Pattern);
}

// The level each key of the registered tags that `covers` takes computes from its properties
// now. The keys are copied a step at a time under the store lock and read outside it, as the
// reload reads them.
template <typename Covers>
KeyLevels propertyLevelsOf(Logger& registry, Covers covers) {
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
    levels.seal();
    for (auto& [key, level] : levels) level = levelFromProperties(key);
    return levels;
}

}  // namespace

void logSetLevels(std::string pattern, pipeline_loglevel level) {
    // Held from the property reads to the end of the walk, so that no reload, other pattern or
    // reset comes between them: patterns and property changes apply in the order they came.
    std::lock_guard<FairMutex> reload(reloadMutex());
    Logger& registry = *Logger::instance();
    // The covered tags' properties as they are now become the ones the next reload compares
    // with: a property change made before this call then stays under the pattern, whichever
    // road (an explicit reload or the watcher) would have applied it, and a later one wins.
    const auto levels = propertyLevelsOf(
            registry, [&](const std::string& name) { return patternMatches(pattern, name); });

    Patterns& state = patterns();
    uint64_t id = 0;
    {
        // Active before the walk, and in one hold of the store lock with the flag: a tag whose
        // constructor appends its rule after this hold takes the pattern itself, and one that
        // appended it before is registered already, so the walk sets it (afterTagConstructed()).
        std::lock_guard storeLock(Access::storeMutex(registry));
        std::lock_guard<std::mutex> lock(state.mutex);
        plog_internal::g_patternsSet.store(true, std::memory_order_release);
        auto& active = state.active;
        active.erase(std::remove_if(active.begin(), active.end(),
                                    [&](const Pattern& p) { return p.pattern == pattern; }),
                     active.end());
        id = ++state.lastId;
        active.push_back(Pattern{pattern, level, id});
    }
    walkTags(
            registry, [] {},
            [&](LogPriority* tag) {
                if (!patternMatches(pattern, tag->mName)) return;
                // A tag registered since the reads has just read its properties itself.
                const KeyLevels::Entry* found = levels.find(keyNameOf(*tag));
                if (found != nullptr) Access::setPropertyLevel(*tag, found->second);
                setLevelFrom(*tag, level, LevelSource::Pattern, id);
            });
}

void logClearLevels(std::string pattern) {
    // One pattern set, clear or reset at a time: a walk of one never meets another's.
    std::lock_guard<FairMutex> reload(reloadMutex());
    Logger& registry = *Logger::instance();
    Patterns& state = patterns();
    Pattern cleared{};
    {
        // Inactive before the walk: a tag constructed from now on no longer takes it.
        std::lock_guard<std::mutex> lock(state.mutex);
        auto& active = state.active;
        const auto found = std::find_if(active.begin(), active.end(),
                                        [&](const Pattern& p) { return p.pattern == pattern; });
        if (found == active.end()) return;
        cleared = *found;
        active.erase(found);
    }
    // Only the tags whose level this pattern set last, and that still hold it, go back.
    const uint64_t clearedSource = patternSource(cleared.id);
    walkTags(
            registry, [] {},
            [&](LogPriority* tag) {
                if (Access::levelSource(*tag) != clearedSource) return;
                std::lock_guard<std::mutex> lock(state.mutex);
                // Asked again under the lock, which a new tag holds as it takes a pattern.
                if (Access::levelSource(*tag) != clearedSource) return;
                if (loadLevel(*tag) != cleared.level) {  // stored into mLevel directly since
                    Access::setLevelSource(*tag, static_cast<uint8_t>(LevelSource::Unknown));
                    return;
                }
                if (const Pattern* other = newestMatchLocked(state, tag->mName)) {
                    setLevelFrom(*tag, other->level, LevelSource::Pattern, other->id);
                } else {
                    setLevelFrom(*tag, Access::propertyLevel(*tag), LevelSource::Property);
                }
            });
}

// ---- Reset ----------------------------------------------------------------------------------

int logResetLevels() {
    std::lock_guard<FairMutex> reload(reloadMutex());
    Logger& registry = *Logger::instance();
    const auto levels = propertyLevelsOf(registry, [](const std::string&) { return true; });

    // Cleared before the walk: a tag constructed from now on takes no pattern, and one that took
    // a pattern before is registered already, so the walk resets it.
    Patterns& state = patterns();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.active.clear();
    }
    int changed = 0;
    walkTags(
            registry, [] {},
            [&](LogPriority* tag) {
                // A tag registered since the reads has just read its properties itself.
                const KeyLevels::Entry* found = levels.find(keyNameOf(*tag));
                const pipeline_loglevel level =
                        found != nullptr ? found->second : Access::propertyLevel(*tag);
                Access::setPropertyLevel(*tag, level);
                if (loadLevel(*tag) != level) ++changed;  // a second visit finds it reset
                setLevelFrom(*tag, level, LevelSource::Property);
            });
    return changed;
}

// ---- Values that are not numbers ------------------------------------------------------------

namespace {

// Never destroyed: tags constructed during exit read their properties too.
struct ValueNotes {
    std::mutex mutex ACQUIRED_AFTER(newKeys().mutex);  // 10 of the lock table
    std::set<std::string> warned GUARDED_BY(mutex);    // key, NUL, value: one warning each
    // A level key whose value is not a plain number.
    std::map<std::string, std::string> raw GUARDED_BY(mutex);
};

ValueNotes& valueNotes() {
    return plog_internal::neverDestroyed<ValueNotes>();
}

// Set once a raw value was kept: until then a plain value costs no lock.
std::atomic<bool> gRawValuesKept{false};

// Past this many distinct warnings (someone cycling values), no more are written.
constexpr size_t kMaxWarnedValues = 1024;

enum class ValueForm {
    Plain,            // digits, with an optional '-'
    Readable,         // leading white space or a '+': read as meant, not a plain number
    NoDigits,         // no digit where the number starts: reads 0
    TextAfterDigits,  // the digits are read, the rest ignored
    OutOfRange,       // beyond the int range: saturates
};

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// As atoi reads the value: white space, a sign, the digits; then what is left over.
ValueForm formOf(const char* value) {
    const char* at = value;
    while (*at == ' ' || (*at >= '\t' && *at <= '\r')) ++at;
    const bool readable = at != value || *at == '+';
    const bool negative = *at == '-';
    if (*at == '+' || *at == '-') ++at;
    if (!isDigit(*at)) return ValueForm::NoDigits;
    while (*at == '0' && isDigit(at[1])) ++at;
    int64_t magnitude = 0;
    int digits = 0;
    for (; isDigit(*at); ++at, ++digits) {
        if (digits < 11) magnitude = magnitude * 10 + (*at - '0');
    }
    if (*at != '\0') return ValueForm::TextAfterDigits;
    if (digits > 10 || magnitude > (negative ? -int64_t{INT_MIN} : int64_t{INT_MAX})) {
        return ValueForm::OutOfRange;
    }
    return readable ? ValueForm::Readable : ValueForm::Plain;
}

// The key as text for a record: bytes outside '!'..'~' as \xHH, as in the dump.
std::string printable(const char* key) {
    std::string quoted;
    appendQuoted(quoted, key, std::strlen(key));
    return quoted.substr(1, quoted.size() - 2);
}

// The level a liblog priority letter (or its word) stands for here, or -1. Fatal and assert are
// 0. Silent has no level of its own here: 0, fatal messages only, is the nearest that still ends
// the process on a fatal message.
int levelOfLetter(const char* value) {
    std::string word;
    for (const char* at = value; *at != '\0'; ++at) {
        if (*at == ' ' || (*at >= '\t' && *at <= '\r')) continue;
        word += static_cast<char>(*at >= 'A' && *at <= 'Z' ? *at - 'A' + 'a' : *at);
    }
    static const struct {
        const char* word;
        int level;
    } kWords[] = {{"v", 5},     {"verbose", 5}, {"d", 4},     {"debug", 4},   {"i", 3},
                  {"info", 3},  {"w", 2},       {"warn", 2},  {"warning", 2}, {"e", 1},
                  {"error", 1}, {"f", 0},       {"fatal", 0}, {"a", 0},       {"assert", 0},
                  {"s", 0},     {"silent", 0}};
    for (const auto& entry : kWords) {
        if (word == entry.word) return entry.level;
    }
    return -1;
}

// A value written as a hexadecimal number ("0x10", "-0X1f"), which atoi reads as 0: its value,
// or false when it is not one.
bool hexValue(const char* value, int64_t& out) {
    const char* at = value;
    while (*at == ' ' || (*at >= '\t' && *at <= '\r')) ++at;
    const bool negative = *at == '-';
    if (*at == '+' || *at == '-') ++at;
    if (at[0] != '0' || (at[1] != 'x' && at[1] != 'X') || at[2] == '\0') return false;
    int64_t magnitude = 0;
    for (at += 2; *at != '\0'; ++at) {
        int digit = -1;
        if (isDigit(*at)) digit = *at - '0';
        if (*at >= 'a' && *at <= 'f') digit = *at - 'a' + 10;
        if (*at >= 'A' && *at <= 'F') digit = *at - 'A' + 10;
        if (digit < 0) return false;
        if (magnitude <= INT64_MAX / 16) magnitude = magnitude * 16 + digit;
    }
    out = negative ? -magnitude : magnitude;
    return true;
}

// What a value that warns most likely meant, as a level in digits, and why; false when nothing
// in it says. A number beyond the int range stands for the level of the same effect: 6 lets every
// message through, -1 none.
bool meantLevel(const char* value, ValueForm form, int reads, int64_t& level, std::string& why) {
    const int letter = levelOfLetter(value);
    if (letter >= 0) {
        level = letter;
        return true;
    }
    int64_t hex = 0;
    const bool isHex = form == ValueForm::TextAfterDigits && hexValue(value, hex);
    if (form == ValueForm::OutOfRange || (isHex && (hex > INT_MAX || hex < INT_MIN))) {
        level = reads > 0 || hex > 0 ? PLOG_TRACE : -1;
        why = level > 0 ? ", which lets every message through, as that value does"
                        : ", which writes nothing, as that value does";
        return true;
    }
    if (isHex) {
        level = hex;
        why = ", which is " + printable(value) + " in decimal";
        return true;
    }
    if (form != ValueForm::TextAfterDigits) return false;
    level = reads;  // the digits before the text, as they are read now
    return true;
}

std::string warningText(const char* key, const char* value, int reads, bool isSwitch,
                        ValueForm form) {
    const std::string name = printable(key);
    std::string text = name + " is ";
    appendQuoted(text, value, std::strlen(value));
    switch (form) {
        case ValueForm::NoDigits:
            text += ", which is not a number";
            break;
        case ValueForm::TextAfterDigits: {
            int64_t hex = 0;
            text += hexValue(value, hex) ? ", which is hexadecimal"
                                         : ", which has text after its digits";
            break;
        }
        default:
            text += ", which is beyond the range of a level";
            break;
    }
    if (isSwitch) {
        text += ": the switch reads it as " + std::to_string(reads) +
                (reads != 0 ? ", on" : ", off");
        text += ".\nWrite 1 to turn it on (tags at the default 4 then log errors only) or 0 for "
                "off.";
        return text;
    }
    text += ": the tag reads it as level " + std::to_string(reads);
    if (reads == PLOG_FATAL) text += ", fatal messages only";
    const bool letter = levelOfLetter(value) >= 0;
    text += form == ValueForm::OutOfRange ? ".\nWrite a level within the int range instead"
                                          : ".\nWrite the level in digits instead";
    int64_t meant = 0;
    std::string why;
    if (meantLevel(value, form, reads, meant, why)) {
        text += ": setprop " + name + " " + std::to_string(meant) + why;
    }
    text += " (0 fatal, 1 error, 2 warn, 3 info, 4 debug, 5 verbose, 6 trace)";
    if (letter) {
        text += "\nliblog's letters are these levels: V=5 D=4 I=3 W=2 E=1 F=0 A=0; S has none: "
                "0 writes fatal messages only, -1 nothing";
    }
    return text;
}

}  // namespace

void plog_internal::noteValueRead(const char* key, const char* value, int reads, bool isSwitch) {
    const ValueForm form = formOf(value);
    const bool plain = form == ValueForm::Plain;
    const bool warns = form != ValueForm::Plain && form != ValueForm::Readable;
    // The dump keeps the raw text of tags' own values only, so a plain switch needs nothing.
    if (plain && (isSwitch || !gRawValuesKept.load(std::memory_order_relaxed))) return;
    if (isSwitch && !warns) return;
    ValueNotes& notes = valueNotes();
    {
        std::lock_guard<std::mutex> lock(notes.mutex);
        if (!isSwitch && plain) {
            notes.raw.erase(key);
        } else if (!isSwitch) {
            notes.raw[key] = value;
            gRawValuesKept.store(true, std::memory_order_relaxed);
        }
        if (!warns) return;
        if (notes.warned.size() >= kMaxWarnedValues) return;
        if (!notes.warned.insert(std::string(key) + '\0' + value).second) return;
    }
    // Written where the value is read, also inside a lookup that creates the tag: once per key
    // and value, one record, which is what a device's log write costs.
    const std::string text = warningText(key, value, reads, isSwitch, form);
    (void)__android_log_write(ANDROID_LOG_WARN, kLibraryTag, text.c_str());
}

// ---- Names made per call --------------------------------------------------------------------

namespace {

// The tags made by name so far, and the most recent of them: such tags are never freed, so their
// names can be read at any time. Release and acquire publish each tag to the thread that names it.
constexpr size_t kRecentNames = 8;
constexpr size_t kNameShown = 64;  // bytes of each name in the warning
std::atomic<uint64_t> gMadeByName{0};
std::atomic<const LogPriority*> gRecentByName[kRecentNames];

bool warnsOfManyNames(uint64_t made) {
    return made == 10000 || made == 100000;
}

}  // namespace

void plog_internal::noteMadeByName(const LogPriority& tag) {
    const uint64_t made = gMadeByName.fetch_add(1, std::memory_order_relaxed) + 1;
    gRecentByName[made % kRecentNames].store(&tag, std::memory_order_release);
    if (__builtin_expect(!warnsOfManyNames(made), 1)) return;
    std::string text =
            std::to_string(made) +
            " tags made by name: every distinct name given to _log() (or to a macro's first "
            "pass at a line) is a tag for the life of the process, and a name built per call "
            "(a frame number, a pointer) makes one on every call. Keep the name fixed and put "
            "what varies in the text.\nThe most recent names, newest first:";
    for (uint64_t back = 0; back < kRecentNames && back < made; ++back) {
        const LogPriority* recent =
                gRecentByName[(made - back) % kRecentNames].load(std::memory_order_acquire);
        if (recent == nullptr) continue;
        const std::string& name = recent->mName;
        text += ' ';
        appendQuoted(text, name.data(), std::min(name.size(), kNameShown));
        if (name.size() > kNameShown) text += "...";
    }
    (void)__android_log_write(ANDROID_LOG_WARN, kLibraryTag, text.c_str());
}

// ---- The dump -------------------------------------------------------------------------------

namespace {

bool watcherRuns() {
    return watcher().running.load(std::memory_order_relaxed);
}

// What set the level, as the dump's set= field gives it.
void appendSource(std::string& out, uint64_t source, const std::vector<Pattern>& active) {
    switch (static_cast<LevelSource>(source & 0xFF)) {
        case LevelSource::Property:
            out += "property";
            return;
        case LevelSource::Rule:
            out += "rule";
            return;
        case LevelSource::SetLevel:
            out += "setLevel";
            return;
        case LevelSource::LogSetLevel:
            out += "logSetLevel";
            return;
        case LevelSource::ChangePerm:
            out += "changePerm";
            return;
        case LevelSource::Override:
            out += "override";
            return;
        case LevelSource::Pattern:
            for (const Pattern& p : active) {
                if (p.id != source >> 8) continue;
                out += "pattern:";
                appendQuoted(out, p.pattern.data(), p.pattern.size());
                return;
            }
            break;  // no longer active
        case LevelSource::Unknown:
            break;
    }
    out += "unknown";
}

// The dump's text from what the walk copied: the header line, one line per tag, then the
// process-wide lines. Sorts `tags`.
std::string dumpText(std::vector<TagLine>& tags, size_t rules, const std::vector<Pattern>& active) {
    std::sort(tags.begin(), tags.end(), [](const TagLine& a, const TagLine& b) {
        return std::tie(a.name, b.madeByLog) < std::tie(b.name, a.madeByLog);
    });
    // The raw text of each tag's own value that is not a plain number, as last read: copied, so
    // that a tag's creation, which notes its values, never waits for a look-up of every tag.
    std::map<std::string, std::string> raw;
    {
        ValueNotes& notes = valueNotes();
        std::lock_guard<std::mutex> lock(notes.mutex);
        raw = notes.raw;
    }
    if (!raw.empty()) {
        for (TagLine& tag : tags) {
            const auto found = raw.find(keyOf(tag.name));
            if (found != raw.end()) tag.rawValue = found->second;
        }
    }

    std::string out = "pipelinelog-dump 2\n";
    char numbers[160];
    for (const TagLine& tag : tags) {
        out += "tag ";
        appendQuoted(out, tag.name.data(), tag.name.size());
        out += " level=" + std::to_string(static_cast<int>(tag.level)) +
               " property=" + std::to_string(static_cast<int>(tag.propertyLevel));
        if (!tag.rawValue.empty()) {
            out += " value=";
            appendQuoted(out, tag.rawValue.data(), tag.rawValue.size());
        }
        out += " set=";
        appendSource(out, tag.source, active);
        (void)std::snprintf(numbers, sizeof(numbers), " made=%s records=%llu bytes=%llu\n",
                            tag.madeByLog ? "log" : "caller",
                            static_cast<unsigned long long>(tag.records),
                            static_cast<unsigned long long>(tag.bytes));
        out += numbers;
    }
    const char digit = __atomic_load_n(&g_log_level[1], __ATOMIC_RELAXED);
    out += "override ";
    appendQuoted(out, &digit, 1);
    out += watcherRuns() ? "\nwatcher on" : "\nwatcher off";
    out += "\nrules " + std::to_string(rules) + "\n";
    for (const Pattern& p : active) {
        out += "pattern ";
        appendQuoted(out, p.pattern.data(), p.pattern.size());
        out += " level=" + std::to_string(static_cast<int>(p.level)) + "\n";
    }
    if (plog_detail::recorderArmed()) {
        const plog_internal::RecorderFigures recorder = plog_internal::recorderFigures();
        for (const auto& [pattern, level] : recorder.patterns) {
            out += "record ";
            appendQuoted(out, pattern.data(), pattern.size());
            out += " level=" + std::to_string(static_cast<int>(level)) + "\n";
        }
        char figures[320];
        (void)std::snprintf(figures, sizeof(figures),
                            "recorder rings=%llu bytes=%llu kept=%llu overwritten=%llu "
                            "written=%llu skipped=%llu dropped=%llu names=%llu refused=%llu\n",
                            static_cast<unsigned long long>(recorder.rings),
                            static_cast<unsigned long long>(recorder.bytes),
                            static_cast<unsigned long long>(recorder.kept),
                            static_cast<unsigned long long>(recorder.overwritten),
                            static_cast<unsigned long long>(recorder.written),
                            static_cast<unsigned long long>(recorder.skipped),
                            static_cast<unsigned long long>(recorder.dropped),
                            static_cast<unsigned long long>(recorder.names),
                            static_cast<unsigned long long>(recorder.tagsRefused));
        out += figures;
        for (const plog_internal::TagFigures& tag : recorder.tags) {
            out += "recorded ";
            appendQuoted(out, tag.name.data(), tag.name.size());
            (void)std::snprintf(figures, sizeof(figures),
                                " kept=%llu written=%llu overwritten=%llu skipped=%llu\n",
                                static_cast<unsigned long long>(tag.kept),
                                static_cast<unsigned long long>(tag.written),
                                static_cast<unsigned long long>(tag.overwritten),
                                static_cast<unsigned long long>(tag.skipped));
            out += figures;
        }
    }
    return out;
}

}  // namespace

std::string logDumpString() {
    Logger& registry = *Logger::instance();
    plog_internal::StoreIndex& index = Access::storeIndex(registry);
    // Copied a step at a time under the store lock, formatted outside it. Under the lock a tag
    // costs its fields and one probe of the name index, which holds exactly the map's tags
    // (synced here first), and the vector is reserved up front, so that no step grows it.
    std::vector<TagLine> tags;
    size_t registered = 0;
    {
        std::lock_guard<std::mutex> lock(index.mutex);
        index.syncNamesLocked(registry.mPriorityMap);
        registered = registry.mPriorities.size();
    }
    tags.reserve(registered + registered / 8 + 64);
    walkTags(
            registry, [&] { tags.clear(); },
            [&](const LogPriority* tag) {
                const std::string& name = tag->mName;
                const bool madeByLog =
                        index.findName(name.data(), name.size(),
                                       plog_internal::hashName(name.data(), name.size())) == tag;
                // Counts of a tag made by _log(), which is never destroyed, are summed after
                // the walk; a caller's tag may go once the lock is released.
                tags.push_back(TagLine{name,
                                       madeByLog,
                                       loadLevel(*tag),
                                       Access::propertyLevel(*tag),
                                       madeByLog ? 0 : Access::recordsWritten(*tag),
                                       madeByLog ? 0 : Access::bytesWritten(*tag),
                                       madeByLog ? Access::writeCounts(*tag) : nullptr,
                                       Access::levelSource(*tag),
                                       {}});
            });
    for (TagLine& tag : tags) {
        if (tag.counts == nullptr) continue;
        tag.records = Access::sumCounts(tag.counts, &plog_internal::WriteCount::records);
        tag.bytes = Access::sumCounts(tag.counts, &plog_internal::WriteCount::bytes);
    }
    size_t rules = 0;
    std::vector<Pattern> active;
    {
        std::lock_guard storeLock(Access::storeMutex(registry));
        rules = registry.mLevelList.size();
        Patterns& state = patterns();
        std::lock_guard<std::mutex> lock(state.mutex);
        active = state.active;
    }
    return dumpText(tags, rules, active);
}

bool logDump(int fd) {
    return plog_internal::writeAll(fd, logDumpString());
}

namespace {

// ---- fork ----

// Every lock of the library is held across fork(), in the order of the lock table, so
// that a child forked while other threads log, create tags, reload or dump finds each one free
// and what it guards whole. The child has none of the parent's other threads: no watcher runs
// there until it starts its own. The locks are taken in one handler and released in another,
// which the analysis cannot pair.
void prepareFork() NO_THREAD_SAFETY_ANALYSIS {
    watcher().mutex.lock();
    reloadMutex().prepareFork();
    Logger::sMutex.lock();
    Access::storeIndex(*Logger::instance()).creationMutex.lock();
    plog_internal::defaultTagMutex().lock();
    Access::storeMutex(*Logger::instance()).lock();
    patterns().mutex.lock();
    settledKeys().mutex.lock();
    newKeys().mutex.lock();
    valueNotes().mutex.lock();
    plog_internal::writeCountsMutex().lock();
    plog_internal::slotReuseMutex().lock();
    plog_internal::recorderLockForFork();  // taken under the reload lock: after it
}

void unlockAfterFork() NO_THREAD_SAFETY_ANALYSIS {
    plog_internal::recorderUnlockAfterFork();
    plog_internal::slotReuseMutex().unlock();
    plog_internal::writeCountsMutex().unlock();
    valueNotes().mutex.unlock();
    newKeys().mutex.unlock();
    settledKeys().mutex.unlock();
    patterns().mutex.unlock();
}

void parentAfterFork() NO_THREAD_SAFETY_ANALYSIS {
    unlockAfterFork();
    Access::storeMutex(*Logger::instance()).unlock();
    plog_internal::defaultTagMutex().unlock();
    Access::storeIndex(*Logger::instance()).creationMutex.unlock();
    Logger::sMutex.unlock();
    reloadMutex().parentAfterFork();
    watcher().mutex.unlock();
}

void childAfterFork() NO_THREAD_SAFETY_ANALYSIS {
    // The parent's watcher thread is not here: its run is left as it is, never freed.
    plog_internal::g_watchingNewKeys.store(false, std::memory_order_relaxed);
    newKeys().keys.clear();
    unlockAfterFork();
    Access::storeMutex(*Logger::instance()).unlock();
    plog_internal::defaultTagMutex().unlock();
    Access::storeIndex(*Logger::instance()).creationMutex.unlock();
    Logger::sMutex.unlock();
    reloadMutex().childAfterFork();
    Watcher& state = watcher();
    new (&state.run) std::shared_ptr<WatchRun>;
    state.running.store(false, std::memory_order_relaxed);
    state.mutex.unlock();
}

// Registered when the library is loaded, before any thread can take one of its locks: a fork at
// any later moment finds them registered. The loader runs the load-time code of the libraries this
// one uses (liblog, libcutils) first, and fork runs the last registered first, so these locks,
// under which the library reads properties and writes records, are taken before the platform's.
[[gnu::constructor]] void registerForkHandlers() {
    (void)pthread_atfork(prepareFork, parentAfterFork, childAfterFork);
}

}  // namespace
