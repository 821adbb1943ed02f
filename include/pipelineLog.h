// libpipelinelog: per-tag filtering of log output on top of the Android system log.
//
// A component asks _log(tag, level) for a handle and prints printf-style text through it:
//
//     _log("CamIsp", PLOG_DEBUG).__print_log_("frame %d: %d buffers", frame, count);
//
// or, where the tag name is the same on every pass, through a call-site macro that costs two
// loads (the level's address, then the level) and a compare when the message is suppressed:
//
//     PLOGD("CamIsp", "frame %d: %d buffers", frame, count);
//
// The record goes to the Android log under the tag's name when the tag's level is greater than or
// equal to the message's level. A tag reads its level once, when it is created, from the system
// properties "persist.vendor.cam.plog.<tag>" (default 4) and "persist.vendor.cam.plog.off" (when
// non-zero, a tag whose own value reads 4 gets PLOG_ERROR instead).
//
// Ownership: the registry (Logger) refers to tags by address and owns none of them. Tags that
// findPriority() creates for _log() live until the process ends and must not be deleted; tags a
// caller constructs belong to that caller, and a static one unregisters when it is destroyed.
// The registry, the "default" tag and Logger::sMutex are never destroyed. A LogMessage refers to
// its tag without owning it.
//
// At exit: atexit handlers, static destructors and threads still running may call _log() (by
// name or with a null name), the call-site macros, logSetLevel(), changePerm(), permission() and
// LogMessage on any tag that is still alive, in any order, and their records are written. Only a
// caller's own tags end: do not use one after its destructor has run.
//
// Threads: every function here may be called from any thread. The registry's stores are guarded
// by an internal lock of the Logger, and tag levels are read and written with relaxed atomic
// accesses, so level changes from a control thread never race with logging threads. Only _log()
// and the first pass of a call-site macro (below) take Logger::sMutex; no library call takes it
// while holding the internal lock, so callers may hold sMutex around their own registry calls.
// A _log() by name takes sMutex around a hash lookup of the name, which reads the name map
// beside the internal lock (the calls that change the map wait for such a lookup instead): a
// few uncontended lock costs on one thread, and threads logging at once queue for sMutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#define PLOG_EXPORT __attribute__((visibility("default")))

class Logger;
class LogPriority;

namespace plog_internal {
struct Access;      // the library's own units reach private state through it
struct StoreIndex;  // the registry's lookup caches, defined in the library
}  // namespace plog_internal

// Message levels and tag thresholds; larger is more detailed. Every int32_t is a valid value and
// levels are compared as signed integers without any range check.
enum pipeline_loglevel : int32_t {
    PLOG_FATAL = 0,  // the process ends when the message's handle is destroyed
    PLOG_ERROR = 1,
    PLOG_WARN = 2,
    PLOG_INFO = 3,
    PLOG_DEBUG = 4,  // the default threshold of a tag
    PLOG_VERBOSE = 5,
    PLOG_TRACE = 6,
};

// One level rule: a tag registered later whose name matches `name` gets `level`. The part of
// `name` before its first '*' (all of it when it has none) must be a prefix of the tag's name.
struct LevelEntry {
    std::string name;
    pipeline_loglevel level;
};

// A named tag. Construction reads the tag's properties, registers it with Logger::instance() and
// appends a rule with its name and final level; destruction unregisters it.
class PLOG_EXPORT LogPriority {
  public:
    explicit LogPriority(std::string name);
    ~LogPriority();
    LogPriority(const LogPriority&) = delete;  // the registry knows tags by address
    LogPriority& operator=(const LogPriority&) = delete;

    // The built-in tag named "default", created on first use; never null. It is not in the
    // registry's name map, so findPriority("default") makes a second tag of that name.
    static LogPriority* defaultPriority();

    // Stores `level` unchanged (relaxed atomic store).
    void setLevel(pipeline_loglevel level);

    std::string mName;         // never changes after construction
    pipeline_loglevel mLevel;  // access with atomic loads and stores only

  private:
    friend struct plog_internal::Access;

    // Live control: the level computed from the properties at construction or the last reload,
    // and the records and text bytes written under this tag. All accessed atomically.
    pipeline_loglevel mPropertyLevel = PLOG_DEBUG;
    std::atomic<uint64_t> mRecordsWritten{0};
    std::atomic<uint64_t> mBytesWritten{0};
};

// The process-wide registry of tags, its ordered level rules and the tags created by name.
class PLOG_EXPORT Logger {
  public:
    // The single registry, created on the first call; never null.
    static Logger* instance();
    Logger();

    // Adds the tag to mPriorities (once) and gives it the level of the first matching rule, on
    // every call. No matching rule leaves its level alone.
    void registerPriority(LogPriority* priority);
    // Removes the pointer from mPriorities; an unknown pointer changes nothing.
    void unregisterPriority(LogPriority* priority);
    // Appends a rule. It changes no registered tag; it takes part in later registrations.
    void pushLevelList(std::string name, pipeline_loglevel level);
    // Ends the process with abort().
    [[noreturn]] void backtrace();

    // The tag created under exactly `name`, created on first use and kept until the process ends;
    // never null.
    LogPriority* findPriority(std::string name);
    // True when some rule named exactly `name` has a level >= `level`. Reads rules only, never
    // a tag's current level.
    bool permission(std::string name, pipeline_loglevel level);
    // Sets the level of the tag created under `name` by findPriority(). When there is none, sets
    // the first rule named exactly `name` whose level differs from `level`. Exact byte
    // comparison: '*' and prefixes mean nothing here.
    void changePerm(std::string name, pipeline_loglevel level);
    // Sets the level of the first registered tag named exactly `name`, in mPriorities' own order.
    void logSetLevel(std::string name, pipeline_loglevel level);

    // Taken by every _log() by name (and a call site's first pass) around its lookup, and by no
    // other library call: a caller holding it keeps those waiting (other registry calls it keeps
    // apart itself). Threads using a new name at once get one tag by the internal lock alone.
    // The price is one more lock per call, for which logging threads queue.
    static std::mutex sMutex;

    // The stores. Reading or editing them directly is only safe while no other thread uses the
    // registry; the index below notices most edits (see there).
    std::unordered_set<LogPriority*> mPriorities;
    std::list<LevelEntry> mLevelList;
    std::map<std::string, LogPriority*> mPriorityMap;

  private:
    friend struct plog_internal::Access;

    // Guards the three stores and the index; _log()'s lookups read the name map and its index
    // beside it, and the calls that change those two wait for them. Recursive: a tag
    // constructed inside findPriority() registers itself while the lookup holds the lock.
    std::recursive_mutex mStoreMutex;

    // Caches of the stores, never a second truth: a hash index of the tags in mPriorityMap by
    // the bytes of their names, and of the rules by the bytes before their first '*' (the
    // earliest rule of each such prefix), so that _log() and registration cost the name's length,
    // not the number of names or rules. Every call that uses the index first checks it against
    // the stores and rebuilds it when they were changed directly. Detected: a change of
    // mPriorityMap's size; a change of mLevelList's size, or of its last rule's address or name.
    // Not detected: renaming a rule other than the last in place, reordering rules, or an erase
    // plus an insert that leaves those sizes (and the last rule) as they were; after an erase
    // the index may then read a freed rule. Levels are never cached: a rule's level,
    // changePerm() included, is read from the rule itself.
    std::unique_ptr<plog_internal::StoreIndex, void (*)(plog_internal::StoreIndex*)> mIndex;
};

// The handle of one log call. A handle belongs to the thread that uses it and takes no lock.
class PLOG_EXPORT LogMessage {
  public:
    // On the "default" tag with `level`, not silent.
    explicit LogMessage(pipeline_loglevel level);
    // On `priority` (null accepted: such a handle writes nothing), not silent.
    LogMessage(LogPriority* priority, pipeline_loglevel level);
    // On the "default" tag at PLOG_INFO, silent as given.
    explicit LogMessage(bool silent);
    // Silent, on the "default" tag at PLOG_INFO.
    LogMessage();
    // Ends the process when the handle is not silent and its level is PLOG_FATAL, whether or
    // not anything was written.
    ~LogMessage();

    // True when the handle has a tag whose current level is >= the handle's level.
    bool permission();
    // Formats the text (cut to 1023 bytes) and writes it as one record when the handle is not
    // silent and its tag's current level allows it. Returns the log write's result, or 0 when
    // nothing was written (a null format writes nothing).
    int __print_log_(const char* format, ...) __attribute__((format(printf, 2, 3)));

    LogPriority* mPriority;
    pipeline_loglevel mLevel;
    bool mSilent;
};

// A handle for the tag named `name` (created on first use), or a silent handle when the tag
// suppresses `level`. A null name gives a handle on the "default" tag without any lookup. While
// the global override digit is not '4', every permitted message sets its tag to that digit.
PLOG_EXPORT LogMessage _log(const char* name, pipeline_loglevel level);

// Sets the level of the first registered tag named exactly `name` in the single registry.
PLOG_EXPORT void logSetLevel(std::string name, pipeline_loglevel level);

// ---- Call-site macros -----------------------------------------------------------------------
//
// PLOGF, PLOGE, PLOGW, PLOGI, PLOGD, PLOGV and PLOGT(tag, fmt, ...) log at PLOG_FATAL ..
// PLOG_TRACE. Each behaves as `_log(tag, level).__print_log_(fmt, ...)` and yields its result:
// the same tag for a name, the override applied by permitted messages only, the same record, and
// a fatal message that ends the process exactly when _log()'s would. What differs is the cost:
//   - the call site keeps the tag its first pass found (by name under Logger::sMutex, as _log()
//     finds it), and `tag` is evaluated on that pass only: use a name that is the same on every
//     pass (a literal, say), and _log() for a name that varies at run time;
//   - later passes take no lock and look up no name (while the override is set, a permitted
//     message stores the digit's level into its tag); a suppressed message costs two loads, the
//     level's address and the level, and evaluates neither the format nor the arguments.
// Like _log(), a call site's first pass must not run while the caller holds Logger::sMutex.
#define PLOGF(tag, ...) PLOG_CALL_SITE_(PLOG_FATAL, tag, __VA_ARGS__)
#define PLOGE(tag, ...) PLOG_CALL_SITE_(PLOG_ERROR, tag, __VA_ARGS__)
#define PLOGW(tag, ...) PLOG_CALL_SITE_(PLOG_WARN, tag, __VA_ARGS__)
#define PLOGI(tag, ...) PLOG_CALL_SITE_(PLOG_INFO, tag, __VA_ARGS__)
#define PLOGD(tag, ...) PLOG_CALL_SITE_(PLOG_DEBUG, tag, __VA_ARGS__)
#define PLOGV(tag, ...) PLOG_CALL_SITE_(PLOG_VERBOSE, tag, __VA_ARGS__)
#define PLOGT(tag, ...) PLOG_CALL_SITE_(PLOG_TRACE, tag, __VA_ARGS__)

// The shared body. The lambda gives every call site its own static and makes the macro an
// expression; the format is part of the variadic pack, so no call needs a preprocessor extension.
// Only the first test runs on a suppressed message; the rest is the first pass or a permitted one.
#define PLOG_CALL_SITE_(plogLevel_, plogName_, ...)                                                \
    ([&]() -> int {                                                                                \
        static plog_detail::CallSite sPlogCallSite_;                                               \
        if (__builtin_expect(!sPlogCallSite_.mayPermit((plogLevel_)), 1)) return 0;                \
        LogPriority* plogCallSiteTag_ = sPlogCallSite_.foundTag();                                 \
        if (plogCallSiteTag_ == nullptr) {                                                         \
            plogCallSiteTag_ = sPlogCallSite_.find((plogName_), (plogLevel_));                     \
        }                                                                                          \
        if (!plog_detail::sitePermits(plogCallSiteTag_, (plogLevel_))) return 0;                   \
        return plog_detail::logFoundTag(plogCallSiteTag_, (plogLevel_)).__print_log_(__VA_ARGS__); \
    }())

namespace plog_detail {

// What _log(name, level) returns when findPriority(name) gives `tag`, without the lookup and so
// without Logger::sMutex: the same decision, override and handle. The "default" tag stands for a
// null name. For the call-site macros; `tag` must be one that findPriority() returned, or the
// "default" tag.
PLOG_EXPORT LogMessage logFoundTag(LogPriority* tag, pipeline_loglevel level);

// A level no message exceeds: what a call site reads until its first pass has found its tag.
inline constexpr pipeline_loglevel kUnresolvedLevel = static_cast<pipeline_loglevel>(INT32_MAX);

// Whether _log() would give a handle that writes or ends the process: the tag's level allows the
// message, or it is a fatal message on a null name, whose handle is never silent. Relaxed is
// enough, as in the library: the level is one word and publishes nothing else.
inline bool sitePermits(const LogPriority* tag, pipeline_loglevel level) {
    if (tag == nullptr) return false;
    if (__atomic_load_n(&tag->mLevel, __ATOMIC_RELAXED) >= level) return true;
    return level == PLOG_FATAL && tag == LogPriority::defaultPriority();
}

// The state of one call site, constant-initialized: no guard, no constructor at run time. It
// keeps the tag its first pass found and the address of that tag's level. Tags found by name are
// never freed and the "default" tag lives until exit, so both stay valid.
class CallSite {
  public:
    // False only when the message is surely suppressed: one load of the level's address and one
    // relaxed load of the level. Acquire pairs with the release in find(), so the tag that
    // another thread constructed is complete when this thread reads its level.
    bool mayPermit(pipeline_loglevel level) const {
        const pipeline_loglevel* tagLevel = mLevel.load(std::memory_order_acquire);
        return __atomic_load_n(tagLevel, __ATOMIC_RELAXED) >= level;
    }

    // The tag the first pass found, or null before it.
    LogPriority* foundTag() const { return mTag.load(std::memory_order_acquire); }

    // The first pass: the tag _log(name, ...) would find, by name under Logger::sMutex exactly as
    // _log() holds it, or the "default" tag for a null name. Threads that race here find the
    // same tag. A fatal call site on a null name keeps reading kUnresolvedLevel: its message is
    // never silent, so every pass takes the full path.
    [[gnu::noinline, gnu::cold]] LogPriority* find(const char* name, pipeline_loglevel level) {
        LogPriority* found;
        if (name == nullptr) {
            found = LogPriority::defaultPriority();
        } else {
            std::lock_guard<std::mutex> lock(Logger::sMutex);
            found = Logger::instance()->findPriority(std::string(name));
        }
        if (found == nullptr) return nullptr;
        mTag.store(found, std::memory_order_release);
        if (name != nullptr || level != PLOG_FATAL) {
            mLevel.store(&found->mLevel, std::memory_order_release);
        }
        return found;
    }

  private:
    std::atomic<const pipeline_loglevel*> mLevel{&kUnresolvedLevel};
    std::atomic<LogPriority*> mTag{nullptr};
};

}  // namespace plog_detail

// ---- Operating a running process ------------------------------------------------------------
//
// All opt-in: until one of these is called, nothing runs in the background, no property is read
// again and no pattern is consulted. Every function may be called from any thread; none may be
// called while the caller holds Logger::sMutex. docs/operating.md has the details.

// Every registered tag reads its two properties again, exactly as its constructor did. A tag
// whose level so computed differs from the one it computed last time takes the new level (over
// any run-time change or pattern); any other tag keeps its current level. Returns the number of
// tags that took a new level.
PLOG_EXPORT int logReloadLevels();

// Starts one background thread that waits for any system property to change and then calls
// logReloadLevels(). Returns true when the thread runs (a second call is a no-op and returns
// true), false where the platform offers no property wait. Exit with it running is safe.
PLOG_EXPORT bool logWatchProperties();
// Stops the thread and joins it (within about 200 ms); without a running thread, nothing.
PLOG_EXPORT void logStopWatching();

// Sets every registered tag whose name matches `pattern` (a prefix, or a prefix then '*', as in
// the level rules) to `level`, and every tag created later whose name matches it, once its
// properties were read, until logClearLevels(pattern). Where active patterns overlap, the one
// set last wins; setting a pattern again replaces its level and makes it the newest. Level rules
// and permission() are not touched.
PLOG_EXPORT void logSetLevels(std::string pattern, pipeline_loglevel level);
// Ends the pattern set under exactly `pattern`: later tags no longer take it, and every
// registered tag it covers that still holds its level goes back to the level of the newest
// other active pattern that matches it, or else to the level computed from its properties.
// Tags changed since (by name, by the override or by a reload) keep their level. An unknown
// pattern changes nothing.
PLOG_EXPORT void logClearLevels(std::string pattern);

// The state of every registered tag as text, one '\n'-terminated line each, for a HAL's dump()
// and bug reports. The layout is stable:
//
//     pipelinelog-dump 1
//     tag "<name>" level=<n> property=<n> made=<log|caller> records=<n> bytes=<n>  (one per tag)
//     override "<byte>"
//     rules <n>
//     pattern "<pattern>" level=<n>                       (one per active pattern, oldest first)
//
// Tags are sorted by name (bytewise), those made by _log() first among equal names. level is the
// current level, property the one computed from the properties, made says whether _log() (by
// name) or a caller constructed the tag, records and bytes count the records written under it
// and their text bytes. override is the byte at g_log_level[1]; rules the number of level rules.
// Inside quotes, every byte outside '!'..'~', and '"' and '\\', is written \xHH (two lowercase
// hex digits), so a line never holds a space, control byte or NUL within a field.
PLOG_EXPORT std::string logDumpString();
// Writes logDumpString() to `fd`, retrying short and interrupted writes. A bad or closed
// descriptor ends the write early and changes nothing else (no SIGPIPE is raised).
PLOG_EXPORT void logDump(int fd);
