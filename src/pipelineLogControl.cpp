// Live control of a running process: reloading levels from the properties, the watcher that
// follows property changes, run-time patterns, the dump of every tag, and the fork handlers
// that leave the library's locks usable in a child.
//
// Locks, in the order they are taken: the watcher's start/stop mutex, the reload lock (one
// reload at a time, handed over in the order of arrival), Logger::sMutex (only by the fork
// handlers), the registry's store lock, the patterns' mutex, the settled keys' mutex, then the
// new keys' mutex. A walk over every tag holds the store lock for one bounded step at a time,
// and properties are read with no lock held but the reload lock, so _log() never waits for a
// walk of every tag nor for a property read of another tag.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "pipelineLog.h"
#include "pipelineLogInternal.h"
#include "pipelineLogPlatform.h"

std::atomic<bool> plog_internal::g_patternsSet{false};
std::atomic<uint64_t> plog_internal::g_reloadEpoch{0};
std::atomic<bool> plog_internal::g_watchingNewKeys{false};

namespace {

using plog_internal::Access;
using plog_internal::levelFromProperties;
using plog_internal::loadLevel;
using plog_internal::ruleMatches;
using plog_internal::storeLevel;

constexpr char kOffKey[] = "persist.vendor.cam.plog.off";

// How long the watcher waits for a property before it looks for a stop request again. A stop
// does not wait for it: the thread leaves at its next wake.
constexpr timespec kWatchTimeout = {0, 200L * 1000 * 1000};

// After a look at the properties that took t, the watcher looks again no sooner than
// kPauseFactor * t later, within kMinPause..kMaxPause: a stream of changes costs at most about
// 1/kPauseFactor of a core, and a change after a quiet spell is looked at as soon as it is made.
// The first look, which reads every key once, is followed by the shortest pause.
constexpr auto kMinPause = std::chrono::milliseconds(2);
constexpr auto kMaxPause = std::chrono::milliseconds(1000);
constexpr int kPauseFactor = 40;

// A walk of every tag holds the store lock for at most this many tags (or empty buckets) at a
// time: a thread creating a tag, which holds Logger::sMutex that every _log() waits for, waits
// for one step, never for a whole walk.
constexpr size_t kStepTags = 512;
constexpr size_t kStepBuckets = 8192;
constexpr auto kStepGap = std::chrono::microseconds(50);

// logDump() gives up on a descriptor that takes nothing for this long.
constexpr int kDrainTimeoutMs = 2000;

// What a tag's level key depends on: its name up to the first NUL. Tags of equal keys read the
// same values, so a reload reads each key once.
std::string_view keyOf(const LogPriority& tag) {
    return std::string_view(tag.mName.c_str());
}

// Levels read from the properties, by key.
using KeyLevels = std::map<std::string, pipeline_loglevel, std::less<>>;

struct Pattern {
    std::string pattern;
    pipeline_loglevel level;
};

// The active patterns, oldest first; the newest that matches a name wins. Never destroyed:
// tags constructed during exit may consult it.
struct Patterns {
    std::mutex mutex;
    std::vector<Pattern> active;
};

Patterns& patterns() {
    static Patterns* const sPatterns = new Patterns;
    return *sPatterns;
}

// The newest active pattern matching `name`, or null.
const Pattern* newestMatchLocked(const Patterns& state, const std::string& name) {
    for (auto it = state.active.rbegin(); it != state.active.rend(); ++it) {
        if (ruleMatches(it->pattern, name)) return &*it;
    }
    return nullptr;
}

// ---- Walks ----

// Calls visit(tag) under the store lock for every registered tag, one bounded step at a time.
// When the set grew into more buckets between two steps, restart() is called and the walk
// begins again, so a tag may be visited twice: visitors are idempotent or gather what restart()
// clears. A tag registered during the walk may be missed; it has just read its properties.
template <typename Restart, typename Visit>
void walkTags(Logger& registry, Restart&& restart, Visit&& visit) {
    size_t bucket = 0;
    size_t buckets = 0;
    for (;;) {
        {
            std::lock_guard lock(Access::storeMutex(registry));
            const auto& tags = registry.mPriorities;
            if (tags.bucket_count() != buckets) {
                if (buckets != 0) restart();
                buckets = tags.bucket_count();
                bucket = 0;
            }
            const size_t end = std::min(buckets, bucket + kStepBuckets);
            for (size_t visited = 0; bucket < end && visited < kStepTags; ++bucket) {
                for (auto it = tags.begin(bucket); it != tags.end(bucket); ++it, ++visited) {
                    visit(*it);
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
// may reload while the process exits.
class FairMutex {
  public:
    void lock() {
        std::unique_lock<std::mutex> lock(mMutex);
        const uint64_t ticket = mNext++;
        mTurn.wait(lock, [&] { return mServing == ticket; });
    }
    void unlock() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            ++mServing;
        }
        mTurn.notify_all();
    }

    // Held across fork() by the forking thread, with the inner lock.
    void prepareFork() {
        lock();
        mMutex.lock();
    }
    void parentAfterFork() {
        mMutex.unlock();
        unlock();
    }
    // The child's only thread holds it and nobody waits: it starts afresh. The old condition
    // variable may still count the parent's waiters, so it is replaced, not destroyed.
    void childAfterFork() {
        mNext = 0;
        mServing = 0;
        new (&mTurn) std::condition_variable;
        mMutex.unlock();
    }

  private:
    std::mutex mMutex;  // guards the counters
    std::condition_variable mTurn;
    uint64_t mNext = 0;     // the ticket of the next arrival
    uint64_t mServing = 0;  // the ticket that holds the lock
};

FairMutex& reloadMutex() {
    static FairMutex* const sMutex = new FairMutex;
    return *sMutex;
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
    std::mutex mutex;  // also held across every application of a level read from properties
    std::unordered_map<std::string, std::pair<uint64_t, pipeline_loglevel>> newer;
};

SettledKeys& settledKeys() {
    static SettledKeys* const sKeys = new SettledKeys;
    return *sKeys;
}

// The level to apply for `key`, read after `ticket`, or that of a newer read of a new tag.
pipeline_loglevel newestLevelLocked(SettledKeys& settled, std::string_view key, uint64_t ticket,
                                    pipeline_loglevel level) {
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
                const auto found = levels.find(keyOf(*tag));
                if (found == levels.end()) return;
                std::lock_guard<std::mutex> lock(settled.mutex);
                const pipeline_loglevel level =
                        newestLevelLocked(settled, found->first, ticket, found->second);
                if (level == Access::propertyLevel(*tag)) return;  // also on a second visit
                Access::setPropertyLevel(*tag, level);
                storeLevel(*tag, level);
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

// One run of the watcher thread, shared by the thread and the registry of runs. A stop marks it
// and returns: the thread leaves at its next wake, and frees it.
struct WatchRun {
    std::mutex busy;  // held by the thread while it looks and applies; a stop waits for it
    std::atomic<bool> stop{false};
    std::mutex pauseMutex;
    std::condition_variable pauseEnd;  // notified by a stop
};

// Never destroyed: exit may come while a watcher runs.
struct Watcher {
    std::mutex mutex;  // guards run; start and stop hold it throughout
    std::shared_ptr<WatchRun> run;
};

Watcher& watcher() {
    static Watcher* const sWatcher = new Watcher;
    return *sWatcher;
}

// The keys of tags constructed while a watcher runs, for it to watch. Never destroyed.
struct NewKeys {
    std::mutex mutex;
    std::vector<std::string> keys;
};

NewKeys& newKeys() {
    static NewKeys* const sKeys = new NewKeys;
    return *sKeys;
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
          mSwitch{kOffKey} {
        if (mBySerial) (void)look(mSwitch);
    }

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
            if ((mBySerial && look(key)) || all) out.emplace(keyName(key), PLOG_DEBUG);
        }
        for (size_t i : mFresh) out.emplace(keyName(mKeys[i]), PLOG_DEBUG);
        mFresh.clear();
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
    std::vector<Key> mKeys;
    std::unordered_map<std::string, size_t> mIndex;
    std::vector<size_t> mFresh;
};

// One look: the keys of tags new to the watcher, then each key's serial; the keys that changed
// are read and applied under the reload lock.
void watchLook(Logger& registry, KeyWatch& keys, bool first) {
    beginReload();
    if (first) {
        // Every registered tag's key; tags constructed from now on report theirs.
        std::vector<std::string> names;
        walkTags(
                registry, [] {}, [&](const LogPriority* tag) { names.emplace_back(keyOf(*tag)); });
        for (std::string& name : names) keys.add(std::move(name));
    }
    for (std::string& key : takeNewKeys()) keys.add(std::move(key));
    KeyLevels changed = keys.changed();
    if (changed.empty()) return;
    std::lock_guard<FairMutex> reload(reloadMutex());
    (void)reloadKeysLocked(registry, changed);
}

void pause(WatchRun& run, std::chrono::steady_clock::time_point until) {
    std::unique_lock<std::mutex> lock(run.pauseMutex);
    run.pauseEnd.wait_until(lock, until, [&] { return run.stop.load(); });
}

// `serial` was read before the thread was started, so a change made right after the start is
// seen; the first look reads every key.
void watchLoop(std::shared_ptr<WatchRun> run, uint32_t serial) {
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
        const auto started = std::chrono::steady_clock::now();
        {
            std::lock_guard<std::mutex> busy(run->busy);
            if (run->stop.load()) return;
            watchLook(registry, keys, first);
        }
        using Duration = std::chrono::steady_clock::duration;
        const Duration took = first ? Duration{} : std::chrono::steady_clock::now() - started;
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
    const LogPriority* tag;  // only to tell visits apart, never read
    std::string name;
    bool madeByLog;
    pipeline_loglevel level, propertyLevel;
    uint64_t records, bytes;
};

// Waits until `fd` takes more, for at most `timeoutMs`; false when it did not.
bool waitWritable(int fd, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) return false;
        pollfd polled{fd, POLLOUT, 0};
        const int ready = poll(&polled, 1, static_cast<int>(left.count()) + 1);
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0 && (polled.revents & POLLNVAL) == 0;
    }
}

// Writes all of `text`, and returns whether it did. Stops at the first error other than EINTR;
// a descriptor that would block is waited for while it drains, until it takes nothing for
// kDrainTimeoutMs. SIGPIPE, should the reader have gone, is held back on this thread and a
// signal it caused is taken before returning.
bool writeAll(int fd, const std::string& text) {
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
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (waitWritable(fd, kDrainTimeoutMs)) continue;
            break;
        }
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

// ---- fork ----

// Every lock of the library is held across fork(), in the order the library takes them, so
// that a child forked while other threads log, create tags, reload or dump finds each one free
// and what it guards whole. The child has none of the parent's other threads: no watcher runs
// there until it starts its own.
void prepareFork() {
    watcher().mutex.lock();
    reloadMutex().prepareFork();
    Logger::sMutex.lock();
    Access::storeMutex(*Logger::instance()).lock();
    patterns().mutex.lock();
    settledKeys().mutex.lock();
    newKeys().mutex.lock();
}

void unlockAfterFork() {
    newKeys().mutex.unlock();
    settledKeys().mutex.unlock();
    patterns().mutex.unlock();
}

void parentAfterFork() {
    unlockAfterFork();
    Access::storeMutex(*Logger::instance()).unlock();
    Logger::sMutex.unlock();
    reloadMutex().parentAfterFork();
    watcher().mutex.unlock();
}

void childAfterFork() {
    // The parent's watcher thread is not here: its run is left as it is, never freed.
    plog_internal::g_watchingNewKeys.store(false, std::memory_order_relaxed);
    newKeys().keys.clear();
    unlockAfterFork();
    // A recursive mutex knows its owner by thread id, which the forking thread does not keep in
    // the child: it is made afresh, unowned, as no other thread is left to hold it.
    auto& store = Access::storeMutex(*Logger::instance());
    new (&store) std::remove_reference_t<decltype(store)>;
    Logger::sMutex.unlock();
    reloadMutex().childAfterFork();
    Watcher& state = watcher();
    new (&state.run) std::shared_ptr<WatchRun>;
    state.mutex.unlock();
}

}  // namespace

void plog_internal::installForkHandlers() {
    // Registered with the first tag, after the platform's own libraries registered theirs when
    // they were loaded: fork runs the last registered first, so these locks, under which the
    // library reads properties and writes records, are taken before the platform's.
    static const bool sInstalled =
            pthread_atfork(prepareFork, parentAfterFork, childAfterFork) == 0;
    (void)sInstalled;
}

void plog_internal::applyPatternsToNewTag(LogPriority& tag) {
    Patterns& state = patterns();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (const Pattern* found = newestMatchLocked(state, tag.mName)) storeLevel(tag, found->level);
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
    storeLevel(tag, level);
}

void plog_internal::noteNewKey(const LogPriority& tag) {
    NewKeys& state = newKeys();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.keys.emplace_back(keyOf(tag));
}

// ---- Reload ---------------------------------------------------------------------------------

int logReloadLevels() {
    plog_internal::installForkHandlers();
    std::lock_guard<FairMutex> reload(reloadMutex());
    Logger& registry = *Logger::instance();
    beginReload();
    // The keys of the registered tags, gathered a step at a time; the properties are read
    // outside the store lock, and applied to the tags still registered, a step at a time.
    KeyLevels levels;
    walkTags(
            registry, [] {},
            [&](const LogPriority* tag) {
                levels.try_emplace(std::string(keyOf(*tag)), PLOG_DEBUG);
            });
    return reloadKeysLocked(registry, levels);
}

// ---- The watcher ----------------------------------------------------------------------------

bool logWatchProperties() {
    if (__system_property_wait == nullptr || __system_property_area_serial == nullptr) {
        return false;
    }
    plog_internal::installForkHandlers();
    Watcher& state = watcher();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.run != nullptr) return true;
    auto run = std::make_shared<WatchRun>();
    // Before the thread's first walk: a tag constructed after it reports its key.
    plog_internal::g_watchingNewKeys.store(true, std::memory_order_relaxed);
    std::thread(watchLoop, run, __system_property_area_serial()).detach();
    state.run = std::move(run);
    return true;
}

void logStopWatching() {
    Watcher& state = watcher();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.run == nullptr) return;
    const std::shared_ptr<WatchRun> run = std::move(state.run);
    state.run = nullptr;
    plog_internal::g_watchingNewKeys.store(false, std::memory_order_relaxed);
    (void)takeNewKeys();
    {
        std::lock_guard<std::mutex> pauseLock(run->pauseMutex);
        run->stop.store(true);
    }
    run->pauseEnd.notify_all();
    // A look under way ends first; after that the thread applies nothing more.
    std::lock_guard<std::mutex> busy(run->busy);
}

// ---- Patterns -------------------------------------------------------------------------------

void logSetLevels(std::string pattern, pipeline_loglevel level) {
    Logger& registry = *Logger::instance();
    Patterns& state = patterns();
    std::lock_guard storeLock(Access::storeMutex(registry));
    std::lock_guard<std::mutex> lock(state.mutex);
    // Set in the same hold of the store lock as the walk below: a tag whose constructor appends
    // its rule after this hold sees the flag (see afterTagConstructed()).
    plog_internal::g_patternsSet.store(true, std::memory_order_release);
    auto& active = state.active;
    active.erase(std::remove_if(active.begin(), active.end(),
                                [&](const Pattern& p) { return p.pattern == pattern; }),
                 active.end());
    for (LogPriority* tag : registry.mPriorities) {
        if (ruleMatches(pattern, tag->mName)) storeLevel(*tag, level);
    }
    active.push_back(Pattern{std::move(pattern), level});
}

void logClearLevels(std::string pattern) {
    Logger& registry = *Logger::instance();
    Patterns& state = patterns();
    std::lock_guard storeLock(Access::storeMutex(registry));
    std::lock_guard<std::mutex> lock(state.mutex);
    auto& active = state.active;
    const auto found = std::find_if(active.begin(), active.end(),
                                    [&](const Pattern& p) { return p.pattern == pattern; });
    if (found == active.end()) return;
    const pipeline_loglevel cleared = found->level;
    active.erase(found);
    for (LogPriority* tag : registry.mPriorities) {
        if (!ruleMatches(pattern, tag->mName) || loadLevel(*tag) != cleared) continue;
        const Pattern* other = newestMatchLocked(state, tag->mName);
        storeLevel(*tag, other != nullptr ? other->level : Access::propertyLevel(*tag));
    }
}

// ---- The dump -------------------------------------------------------------------------------

std::string logDumpString() {
    Logger& registry = *Logger::instance();
    // Copied a step at a time under the store lock, formatted outside it.
    std::vector<TagLine> tags;
    walkTags(
            registry, [&] { tags.clear(); },
            [&](const LogPriority* tag) {
                const auto made = registry.mPriorityMap.find(tag->mName);
                tags.push_back(TagLine{tag, tag->mName,
                                       made != registry.mPriorityMap.end() && made->second == tag,
                                       loadLevel(*tag), Access::propertyLevel(*tag),
                                       Access::recordsWritten(*tag), Access::bytesWritten(*tag)});
            });
    size_t rules = 0;
    std::vector<Pattern> active;
    {
        std::lock_guard storeLock(Access::storeMutex(registry));
        rules = registry.mLevelList.size();
        Patterns& state = patterns();
        std::lock_guard<std::mutex> lock(state.mutex);
        active = state.active;
    }
    std::sort(tags.begin(), tags.end(), [](const TagLine& a, const TagLine& b) {
        return std::tie(a.name, b.madeByLog, a.tag) < std::tie(b.name, a.madeByLog, b.tag);
    });

    std::string out = "pipelinelog-dump 1\n";
    char numbers[160];
    for (const TagLine& tag : tags) {
        out += "tag ";
        appendQuoted(out, tag.name.data(), tag.name.size());
        (void)std::snprintf(
                numbers, sizeof(numbers), " level=%d property=%d made=%s records=%llu bytes=%llu\n",
                static_cast<int>(tag.level), static_cast<int>(tag.propertyLevel),
                tag.madeByLog ? "log" : "caller", static_cast<unsigned long long>(tag.records),
                static_cast<unsigned long long>(tag.bytes));
        out += numbers;
    }
    const char digit = __atomic_load_n(&g_log_level[1], __ATOMIC_RELAXED);
    out += "override ";
    appendQuoted(out, &digit, 1);
    out += "\nrules " + std::to_string(rules) + "\n";
    for (const Pattern& p : active) {
        out += "pattern ";
        appendQuoted(out, p.pattern.data(), p.pattern.size());
        out += " level=" + std::to_string(static_cast<int>(p.level)) + "\n";
    }
    return out;
}

bool logDump(int fd) {
    return writeAll(fd, logDumpString());
}
