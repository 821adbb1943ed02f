// The watcher: a thread that follows changes of the properties the registered tags read and
// reloads the keys that changed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pipelineLog.h"
#include "pipelineLogClock.h"
#include "pipelineLogControl.h"
#include "pipelineLogHooks.h"
#include "pipelineLogKeys.h"
#include "pipelineLogLocks.h"
#include "pipelineLogPlatform.h"
#include "pipelineLogReload.h"
#include "pipelineLogSiteLevels.h"
#include "pipelineLogWalk.h"
#include "pipelineLogWatch.h"

namespace plog_internal {

namespace {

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
          mRecord{kRecordKey},
          mSites{kSitesKey},
          mFlood{kFloodKey} {
        if (mBySerial) (void)look(mSwitch);
        if (mBySerial) (void)look(mRecord);
        if (mBySerial) (void)look(mSites);
        if (mBySerial) (void)look(mFlood);
    }

    // Whether the recorder's list may have changed since the last look (always, at the first).
    bool recordChanged(bool first) { return first || !mBySerial || look(mRecord); }
    // Whether the levels per call site or the flood threshold may have changed, as
    // recordChanged(): both keys are looked at.
    bool sitesChanged(bool first) {
        if (first || !mBySerial) return true;
        const bool sites = look(mSites);
        const bool flood = look(mFlood);
        return sites || flood;
    }

    // A key seen for the first time is read at the next look.
    void add(std::string key) {
        if (mIndex.count(key) != 0) return;
        mIndex.emplace(key, mKeys.size());
        mKeys.push_back(Key{std::string(kLevelKeyPrefix) + key});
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
        return out;
    }

  private:
    struct Key {
        std::string property;  // the whole key
        const prop_info* info = nullptr;
        uint32_t serial = 0;
    };

    static std::string keyName(const Key& key) {
        return key.property.substr(sizeof(kLevelKeyPrefix) - 1);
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
    Key mSites;
    Key mFlood;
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
    const bool sites = keys.sitesChanged(first);
    if (changed.empty() && !record && !sites) return;
    std::lock_guard<FairMutex> reload(reloadMutex());
    if (record) callHook(g_controlHooks.readProperty);  // as a reload does
    if (sites) readSiteProperty();
    if (!changed.empty()) (void)reloadKeysLocked(registry, changed);
}

// The calling thread's CPU time.
std::chrono::steady_clock::duration threadCpuTime() {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::nanoseconds(threadCpuNanoseconds()));
}

void pause(WatchRun& run, SteadyTime until) {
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
        const auto started = steadyNow();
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

}  // namespace

void noteNewKey(LogPriority& tag) {
    NewKeys& state = newKeys();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.keys.emplace_back(keyNameOf(tag));
}

namespace {

bool watchProperties() {
    if (__system_property_wait == nullptr || __system_property_area_serial == nullptr) {
        return false;
    }
    Watcher& state = watcher();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.run != nullptr) return true;
    auto run = std::make_shared<WatchRun>();
    // Before the thread's first walk: a tag constructed after it reports its key.
    watchNewTags(true);
    std::thread(watchLoop, run, __system_property_area_serial()).detach();
    state.run = std::move(run);
    state.running.store(true, std::memory_order_relaxed);
    return true;
}

void stopWatching() {
    Watcher& state = watcher();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.run == nullptr) return;
    const std::shared_ptr<WatchRun> run = std::move(state.run);
    state.run = nullptr;
    state.running.store(false, std::memory_order_relaxed);
    watchNewTags(false);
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

// Subscribed when the library is loaded, before any tag can be made; switched on while a
// watcher runs.
[[gnu::constructor]] void subscribeWatcher() {
    g_coreHooks.watchKey.function.store(noteNewKey, std::memory_order_relaxed);
}

}  // namespace

}  // namespace plog_internal

bool logWatchProperties() {
    return plog_internal::watchProperties();
}

void logStopWatching() {
    plog_internal::stopWatching();
}
