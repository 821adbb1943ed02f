// Live control of a running process: reloading levels from the properties, the watcher that
// reloads when a property changes, run-time patterns and the dump of every tag.
//
// Locks, in the order they are taken: sReloadMutex (one reload at a time), the registry's store
// lock, then the patterns' mutex. Properties are read with no lock held but sReloadMutex, so
// _log() never waits for a property read of another tag.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "pipelineLog.h"
#include "pipelineLogInternal.h"
#include "pipelineLogPlatform.h"

std::atomic<bool> plog_internal::g_patternsSet{false};

namespace {

using plog_internal::Access;

using plog_internal::kLevelKeyPrefix;

// How long the watcher waits for a property before it looks for a stop request again.
constexpr timespec kWatchTimeout = {0, 200L * 1000 * 1000};

using plog_internal::loadLevel;
using plog_internal::ruleMatches;
using plog_internal::storeLevel;

// The property key a name reads, as the constructor builds it: the name up to its first NUL.
// Tags whose keys are equal read the same values, so a reload reads each key once.
std::string keyOf(const std::string& name) {
    return std::string(kLevelKeyPrefix) + name.c_str();
}

struct Pattern {
    std::string pattern;
    pipeline_loglevel level;
};

// The active patterns, oldest first; the newest that matches a name wins. Never destroyed:
// tags constructed during exit may consult it.
struct Patterns {
    std::mutex mutex;  // taken after the store lock, when both are held
    std::vector<Pattern> active GUARDED_BY(mutex);
};

Patterns& patterns() {
    static Patterns* const sPatterns = new Patterns;
    return *sPatterns;
}

// The newest active pattern matching `name`, or null.
const Pattern* newestMatchLocked(const Patterns& state, const std::string& name)
        REQUIRES(state.mutex) {
    for (auto it = state.active.rbegin(); it != state.active.rend(); ++it) {
        if (ruleMatches(it->pattern, name)) return &*it;
    }
    return nullptr;
}

// Left alive at exit, like Logger::sMutex: a running watcher may reload while the process exits.
PLOG_NO_DESTROY std::mutex sReloadMutex;

// ---- The watcher ----

// Never destroyed, nor is the thread object of a running watcher: exit may come while it runs,
// and a joinable std::thread destroyed at exit would end the process with terminate().
struct Watcher {
    std::mutex mutex;  // start and stop hold it throughout
    std::thread* thread GUARDED_BY(mutex) = nullptr;
    std::atomic<bool> stopRequested{false};
};

Watcher& watcher() {
    static Watcher* const sWatcher = new Watcher;
    return *sWatcher;
}

// `serial` was read before the thread was started, so a change made right after the start is
// seen.
void watchLoop(Watcher* state, uint32_t serial) {
    while (!state->stopRequested.load(std::memory_order_relaxed)) {
        uint32_t changed = serial;
        // The serial is taken before the reload reads, so a change made during the reload is
        // seen by the next wait.
        if (__system_property_wait(nullptr, serial, &changed, &kWatchTimeout)) {
            serial = changed;
            logReloadLevels();
        }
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
    uint64_t records, bytes;
};

// Writes all of `text`; stops at the first error other than EINTR. SIGPIPE, should the reader
// have gone, is held back on this thread and a signal it caused is taken before returning.
void writeAll(int fd, const std::string& text) {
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
        if (n <= 0) {
            brokenPipe = n < 0 && errno == EPIPE;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (!masked) return;
    if (brokenPipe && sigismember(&pendingBefore, SIGPIPE) == 0) {
        const timespec now = {0, 0};
        while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

}  // namespace

void plog_internal::applyPatternsToNewTag(LogPriority& tag) {
    Patterns& state = patterns();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (const Pattern* found = newestMatchLocked(state, tag.mName)) storeLevel(tag, found->level);
}

// ---- Reload ---------------------------------------------------------------------------------

int logReloadLevels() {
    std::lock_guard<std::mutex> reload(sReloadMutex);
    Logger& registry = *Logger::instance();

    // The keys of the registered tags, copied under the store lock; the properties are read
    // outside it, since caller-owned tags may go away meanwhile and _log() waits on this lock.
    std::map<std::string, pipeline_loglevel> levels;
    {
        std::lock_guard lock(Access::storeMutex(registry));
        for (const LogPriority* tag : registry.mPriorities)
            levels.emplace(keyOf(tag->mName), PLOG_DEBUG);
    }
    for (auto& [key, level] : levels) {
        level = plog_internal::levelFromProperties(key.substr(sizeof(kLevelKeyPrefix) - 1));
    }

    // Only the tags still registered are touched; one registered since has just read its
    // properties itself.
    int changed = 0;
    std::lock_guard lock(Access::storeMutex(registry));
    for (LogPriority* tag : registry.mPriorities) {
        const auto found = levels.find(keyOf(tag->mName));
        if (found == levels.end() || found->second == Access::propertyLevel(*tag)) continue;
        Access::setPropertyLevel(*tag, found->second);
        storeLevel(*tag, found->second);
        ++changed;
    }
    return changed;
}

// ---- The watcher ----------------------------------------------------------------------------

bool logWatchProperties() {
    if (__system_property_wait == nullptr || __system_property_area_serial == nullptr) {
        return false;
    }
    Watcher& state = watcher();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.thread != nullptr) return true;
    state.stopRequested.store(false, std::memory_order_relaxed);
    state.thread = new std::thread(watchLoop, &state, __system_property_area_serial());
    return true;
}

void logStopWatching() {
    Watcher& state = watcher();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.thread == nullptr) return;
    state.stopRequested.store(true, std::memory_order_relaxed);
    state.thread->join();
    delete state.thread;
    state.thread = nullptr;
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
    std::vector<TagLine> tags;
    size_t rules = 0;
    std::vector<Pattern> active;
    {
        // Copied under the locks, formatted outside them.
        std::lock_guard storeLock(Access::storeMutex(registry));
        tags.reserve(registry.mPriorities.size());
        for (const LogPriority* tag : registry.mPriorities) {
            const auto made = registry.mPriorityMap.find(tag->mName);
            tags.push_back(TagLine{tag->mName,
                                   made != registry.mPriorityMap.end() && made->second == tag,
                                   loadLevel(*tag), Access::propertyLevel(*tag),
                                   Access::recordsWritten(*tag), Access::bytesWritten(*tag)});
        }
        rules = registry.mLevelList.size();
        Patterns& state = patterns();
        std::lock_guard<std::mutex> lock(state.mutex);
        active = state.active;
    }
    std::sort(tags.begin(), tags.end(), [](const TagLine& a, const TagLine& b) {
        return std::tie(a.name, b.madeByLog) < std::tie(b.name, a.madeByLog);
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

void logDump(int fd) {
    writeAll(fd, logDumpString());
}
