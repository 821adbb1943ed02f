// libpipelinelog: per-tag filtering of log output on top of the Android system log.
//
// A component asks _log(tag, level) for a handle and prints printf-style text through it:
//
//     _log("CamIsp", PLOG_DEBUG).__print_log_("frame %d: %d buffers", frame, count);
//
// or, where the tag name is the same on every pass, through a call-site macro that costs two
// loads and a compare when the message is suppressed:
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
// accesses, so level changes from a control thread never race with logging threads. Only _log(),
// logIsLoggable() for a name that has no tag yet, and the first pass of a call-site macro or
// PLOG_ENABLED on a name (below) take Logger::sMutex; no library call takes it while holding the
// internal lock, so callers may hold sMutex around their own registry calls. A _log() by name costs
// a few uncontended lock operations on one thread; threads logging by name at once queue for
// sMutex.
//
// Unloading: a component that uses this header can be unloaded with dlclose(). The header puts
// nothing in it that is shared beyond the component (no inline variable, no static of an inline
// function but the call sites' own), so with GCC no STB_GNU_UNIQUE symbol pins it in memory. A
// call site in an inline function of the component's own headers is such a static: build those
// components with -fno-gnu-unique.
//
// Signal handlers: a message that the tag's level suppresses takes no lock and makes no call on
// a held tag, and on a name once its site reads the tag's level (after its first suppressed
// pass, or from its first pass where the process had the "default" tag), so a handler may pass
// one. To write from a handler, use PLOG_RAW on a held tag (below): it formats on the stack and
// writes one record, nothing else. Anything else that writes a record, looks up a name (_log() by
// name, a site's first pass) or changes levels takes locks or allocates and is not
// async-signal-safe. The log's writer itself is the platform's: on a device one datagram to the
// log daemon, which the platform does not promise to be async-signal-safe but which takes no
// lock of the process's.
//
// Integer levels: every function, constructor and macro argument that takes a pipeline_loglevel
// also takes a plain integer (5, an int32_t, a long, an unsigned), as an inline form that
// forwards to the one taking the level type; a bool is no level. A value beyond the int32_t range
// saturates at its nearer end (INT32_MIN or INT32_MAX), as a property value beyond it does. The
// one exception is LogMessage's one-argument constructor: LogMessage(1) has always meant
// LogMessage(bool), a silent handle, and still does; write LogMessage(PLOG_ERROR).
//
// Level values that are not numbers: a value of "persist.vendor.cam.plog.<tag>" or of the switch
// with no digit where the number starts (read as 0), with text after its digits, or beyond the
// int range, is written up once per key and value, as a warning record under the tag
// "pipelinelog" that says what it reads as and what to write instead.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>

#define PLOG_EXPORT __attribute__((visibility("default")))

// The macros' machinery and the call-site state.
#include "pipelinelog/detail.h"
#include "pipelinelog/raw.h"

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
    template <typename Level, typename = plog_detail::IfIntegerLevel<Level>>
    void setLevel(Level level) {
        setLevel(plog_detail::asLevel(level));
    }
    // The current level (relaxed atomic load).
    pipeline_loglevel level() const { return __atomic_load_n(&mLevel, __ATOMIC_RELAXED); }

    std::string mName;         // never changes after construction
    pipeline_loglevel mLevel;  // access with atomic loads and stores only

  private:
    friend struct plog_internal::Access;

    // Live control: the level computed from the properties at construction or the last reload,
    // and what last set the level (both accessed atomically); the tag's counts of records and
    // text bytes written, which live in a pool of the library's, out of the cache line of
    // mLevel, so that a written message stores nothing here (set once, at construction).
    pipeline_loglevel mPropertyLevel = PLOG_DEBUG;
    uint64_t mLevelSource = 0;  // what last set the level, for the dump: its properties at first
    plog_internal::WriteCount* mWriteCounts;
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
    template <typename Level, typename = plog_detail::IfIntegerLevel<Level>>
    void pushLevelList(std::string name, Level level) {
        pushLevelList(std::move(name), plog_detail::asLevel(level));
    }
    // Ends the process with abort().
    [[noreturn]] void backtrace();

    // The tag created under exactly `name`, created on first use and kept until the process ends;
    // never null.
    LogPriority* findPriority(std::string name);
    // True when some rule named exactly `name` has a level >= `level`. Reads rules only, never
    // a tag's current level.
    bool permission(std::string name, pipeline_loglevel level);
    template <typename Level, typename = plog_detail::IfIntegerLevel<Level>>
    bool permission(std::string name, Level level) {
        return permission(std::move(name), plog_detail::asLevel(level));
    }
    // Sets the level of the tag created under `name` by findPriority(). When there is none, sets
    // the first rule named exactly `name` whose level differs from `level`. Exact byte
    // comparison: '*' and prefixes mean nothing here.
    void changePerm(std::string name, pipeline_loglevel level);
    template <typename Level, typename = plog_detail::IfIntegerLevel<Level>>
    void changePerm(std::string name, Level level) {
        changePerm(std::move(name), plog_detail::asLevel(level));
    }
    // Sets the level of the first registered tag named exactly `name`, in mPriorities' own order.
    void logSetLevel(std::string name, pipeline_loglevel level);
    template <typename Level, typename = plog_detail::IfIntegerLevel<Level>>
    void logSetLevel(std::string name, Level level) {
        logSetLevel(std::move(name), plog_detail::asLevel(level));
    }

    // Taken by every _log() by name (and a call site's first pass) around its lookup, and by no
    // other library call: a caller holding it keeps those waiting (other registry calls it keeps
    // apart itself). Threads using a new name at once get one tag by the internal lock alone.
    // The price is one more lock per call, for which logging threads queue.
    static std::mutex sMutex;

    // The stores. Reading or editing them directly is only safe while no other thread uses the
    // registry; an edit keeps to their rules: rules are only appended, map entries only added,
    // and a tag's name never changes. The library guards them with an internal lock; they carry
    // no thread-safety annotation, which would make callers' own direct uses warn.
    std::unordered_set<LogPriority*> mPriorities;
    std::list<LevelEntry> mLevelList;
    std::map<std::string, LogPriority*> mPriorityMap;

  private:
    friend struct plog_internal::Access;

    // The lock of the stores and their lookup indexes, defined in the library.
    std::unique_ptr<plog_internal::StoreIndex, void (*)(plog_internal::StoreIndex*)> mIndex;
};

// The handle of one log call. A handle belongs to the thread that uses it and takes no lock.
class PLOG_EXPORT LogMessage {
  public:
    // On the "default" tag with `level`, not silent.
    explicit LogMessage(pipeline_loglevel level);
    // On `priority` (null accepted: such a handle writes nothing), not silent. It applies no
    // override digit: that is _log()'s and the call-site macros' alone.
    LogMessage(LogPriority* priority, pipeline_loglevel level);
    template <typename Level, typename = plog_detail::IfIntegerLevel<Level>>
    LogMessage(LogPriority* priority, Level level)
        : LogMessage(priority, plog_detail::asLevel(level)) {}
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

  private:
    friend struct plog_internal::Access;
    struct Permitted {};
    // The library's own handle on a tag that permits the message: LogMessage(priority, level)
    // made in place, with no call.
    LogMessage(Permitted, LogPriority* priority, pipeline_loglevel level)
        : mPriority(priority), mLevel(level), mSilent(false) {}
};

// A handle for the tag named `name` (created on first use), or a silent handle when the tag
// suppresses `level`. A null name gives a handle on the "default" tag without any lookup. While
// the global override digit is not '4', every permitted message sets its tag to that digit.
PLOG_EXPORT LogMessage _log(const char* name, pipeline_loglevel level);
template <typename Level, typename = plog_detail::IfIntegerLevel<Level>>
LogMessage _log(const char* name, Level level) {
    return _log(name, plog_detail::asLevel(level));
}

// Sets the level of the first registered tag named exactly `name` in the single registry.
PLOG_EXPORT void logSetLevel(std::string name, pipeline_loglevel level);
template <typename Level, typename = plog_detail::IfIntegerLevel<Level>>
void logSetLevel(std::string name, Level level) {
    logSetLevel(std::move(name), plog_detail::asLevel(level));
}

// True when a message of `level` for `name` would be written now: answered on the tag
// _log(name, ...) would use (created on first use as _log() creates it; the "default" tag for a
// null name), with no override applied and no record written. For a name that varies per call:
// a name that has a tag already is answered without any lock (a name of up to 31 bytes asked
// again from the same address by one compare of its bytes, others by a hash and a compare), so
// threads asking at once never queue; a new name costs what a first _log() costs.
// PLOG_ENABLED is the cheaper check for a held tag or a fixed name.
PLOG_EXPORT bool logIsLoggable(const char* name, pipeline_loglevel level);
template <typename Level, typename = plog_detail::IfIntegerLevel<Level>>
bool logIsLoggable(const char* name, Level level) {
    return logIsLoggable(name, plog_detail::asLevel(level));
}

// ---- Call-site macros -----------------------------------------------------------------------
//
// PLOGF, PLOGE, PLOGW, PLOGI, PLOGD, PLOGV and PLOGT(tag, fmt, ...) log at PLOG_FATAL ..
// PLOG_TRACE and yield what __print_log_ returns. `tag` is, by its type:
//   - a held tag, a LogPriority*: one from Logger::instance()->findPriority(name), or one the
//     component owns. The message is decided, written, applies the override and ends the
//     process exactly as _log() does for the tag it finds by name, the same decision made on the
//     held tag. A suppressed message costs one load of the tag's level and a compare, inline: no
//     lock, no call, no lookup, nothing evaluated but `tag`. A null LogPriority* writes nothing
//     and ends nothing. `tag` is evaluated on every pass.
//   - a name, a C string or a std::string (null for the "default" tag, as _log(nullptr, ...)).
//     The macro behaves as `_log(tag, level).__print_log_(fmt, ...)`: the same tag, record and
//     process end, and the same registry afterwards (tags, rules, the "default" tag made or
//     not). The call site keeps the tag its first pass found (by name under Logger::sMutex, as
//     _log() finds it): use a name that is the same on every pass, hold the tag for a name built
//     at start-up, and use _log() for a name that differs per call. A written pass whose name no
//     longer equals the first pass's writes one warning record under the library's own tag
//     "pipelinelog" at ANDROID_LOG_WARN (once per line, naming the file, the line and both
//     names); the message itself still goes to the first pass's tag. `tag` is evaluated on the
//     first pass and on every later written pass. A suppressed message costs two loads and a
//     compare, inline (the address of the level the site reads, then the level); until the
//     site's first suppressed pass a pass its tag's level suppresses is decided in the library
//     (one call), so that the "default" tag is made exactly when _log() would make it.
// Any other pass makes one call into the library; a permitted message takes no lock and looks up
// no name. While the override digit at g_log_level[1] is not '4', each permitted message sets
// its tag's level to the digit, as _log() does (a null name's "default" tag excepted, as with
// _log()), and the new level decides whether this message's text is written. A fatal message on
// a null name always ends the process. Like _log(), a name's first pass must not run while the
// caller holds Logger::sMutex.
//
// Limited forms, for x in F, E, W, I, D, V, T. They count only the messages the tag's level lets
// through; the counts are exact across threads. A message the limit skips evaluates neither
// format nor arguments, writes nothing, applies no override and does not end the process:
//   PLOGx_EVERY_N(tag, n, fmt, ...)    the 1st, (n+1)th, (2n+1)th ... (every one when n <= 1);
//   PLOGx_FIRST_N(tag, n, fmt, ...)    the first n (none when n <= 0);
//   PLOGx_EVERY_MS(tag, ms, fmt, ...)  at most one per `ms` milliseconds of the steady clock, the
//                                      first always (every one when ms <= 0);
//   PLOGx_IF(cond, tag, fmt, ...)      only when `cond` is true.
// A name's line counts for its one tag. A held tag's line counts per tag: two cameras at one
// line each get their own 1st, (n+1)th, ... message, their own first n and their own interval.
// 16 live tags at a line count apart, each from a fresh count (a tag made where a destroyed one
// lived too); a destroyed tag's slot goes to the next new tag, and while 16 live tags hold the
// slots, further tags share one more count.
// `n`, `ms` and `cond` are evaluated after the level check, once per pass that the level lets
// through, so a suppressed message still costs the inline check alone. A name site's first pass
// has no level to check yet: it evaluates them before the tag is looked up, and a site whose
// `cond` is false looks no tag up.
//
// PLOG_ENABLED(tag, level): true when a message of `level` on `tag` (a held tag or a name, as
// above) would be written now; false for a level compiled out (below) and for a null held tag.
// It costs what a suppressed macro costs, applies no override and writes nothing. For guarding
// an expensive dump: `if (PLOG_ENABLED(tag, PLOG_VERBOSE)) { ... }`.
//
// PLOG_CHECK(cond, tag, fmt, ...): when `cond` is false, writes one record under `tag` (the held
// tag's name; "default" for a null one) at ANDROID_LOG_FATAL, whatever the tag's level:
// "Check failed: <cond as written>: <message>", hands that text to the platform's abort message
// and ends the process with abort(). It looks up no tag and takes no lock. When `cond` is true it
// costs the test and a branch and yields 0.
//
// PLOG_RAW(tag, level, fmt, ...): for a signal handler of the program's own (async-signal-safe).
// `tag` is a held tag (a LogPriority*, null writes nothing) and `level` a level or an integer,
// both evaluated once. When the tag's level lets the message through, formats it with the
// library's own formatter into a buffer on the stack (1023 bytes and the NUL, cut as any
// message; no allocation, no lock, no locale, errno kept) and writes one record under the tag's
// name at the level's priority; yields what the log's writer returned, 0 when suppressed. Nothing
// else: no override applied, no limit, no recorder, no count in the dump, no abort message, and
// PLOG_FATAL does not end the process. The conversions it formats are d i u x X o c s p % and
// f F e E g G with every flag, width, precision and length but L; a format with anything else
// (%n, %m, %ls, %lc, %a, positional arguments, long double) is written as it stands, unformatted,
// after "[raw: unformatted] ". Always compiled in; about 2 KiB of stack besides the log writer's.
//
// PLOG_COMPILED_MAX_LEVEL: defined by a program (to PLOG_DEBUG, say), every macro of a higher
// level compiles to the constant 0: no static, no load, no argument evaluated. Unset, every level
// is compiled in. PLOG_CHECK and PLOG_RAW are always compiled in.
#define PLOGF(tag, ...) PLOG_CALL_SITE_(PLOG_FATAL, tag, None, 0, true, __VA_ARGS__)
#define PLOGE(tag, ...) PLOG_CALL_SITE_(PLOG_ERROR, tag, None, 0, true, __VA_ARGS__)
#define PLOGW(tag, ...) PLOG_CALL_SITE_(PLOG_WARN, tag, None, 0, true, __VA_ARGS__)
#define PLOGI(tag, ...) PLOG_CALL_SITE_(PLOG_INFO, tag, None, 0, true, __VA_ARGS__)
#define PLOGD(tag, ...) PLOG_CALL_SITE_(PLOG_DEBUG, tag, None, 0, true, __VA_ARGS__)
#define PLOGV(tag, ...) PLOG_CALL_SITE_(PLOG_VERBOSE, tag, None, 0, true, __VA_ARGS__)
#define PLOGT(tag, ...) PLOG_CALL_SITE_(PLOG_TRACE, tag, None, 0, true, __VA_ARGS__)

#define PLOGF_EVERY_N(tag, n, ...) PLOG_CALL_SITE_(PLOG_FATAL, tag, EveryN, n, true, __VA_ARGS__)
#define PLOGE_EVERY_N(tag, n, ...) PLOG_CALL_SITE_(PLOG_ERROR, tag, EveryN, n, true, __VA_ARGS__)
#define PLOGW_EVERY_N(tag, n, ...) PLOG_CALL_SITE_(PLOG_WARN, tag, EveryN, n, true, __VA_ARGS__)
#define PLOGI_EVERY_N(tag, n, ...) PLOG_CALL_SITE_(PLOG_INFO, tag, EveryN, n, true, __VA_ARGS__)
#define PLOGD_EVERY_N(tag, n, ...) PLOG_CALL_SITE_(PLOG_DEBUG, tag, EveryN, n, true, __VA_ARGS__)
#define PLOGV_EVERY_N(tag, n, ...) PLOG_CALL_SITE_(PLOG_VERBOSE, tag, EveryN, n, true, __VA_ARGS__)
#define PLOGT_EVERY_N(tag, n, ...) PLOG_CALL_SITE_(PLOG_TRACE, tag, EveryN, n, true, __VA_ARGS__)

#define PLOGF_FIRST_N(tag, n, ...) PLOG_CALL_SITE_(PLOG_FATAL, tag, FirstN, n, true, __VA_ARGS__)
#define PLOGE_FIRST_N(tag, n, ...) PLOG_CALL_SITE_(PLOG_ERROR, tag, FirstN, n, true, __VA_ARGS__)
#define PLOGW_FIRST_N(tag, n, ...) PLOG_CALL_SITE_(PLOG_WARN, tag, FirstN, n, true, __VA_ARGS__)
#define PLOGI_FIRST_N(tag, n, ...) PLOG_CALL_SITE_(PLOG_INFO, tag, FirstN, n, true, __VA_ARGS__)
#define PLOGD_FIRST_N(tag, n, ...) PLOG_CALL_SITE_(PLOG_DEBUG, tag, FirstN, n, true, __VA_ARGS__)
#define PLOGV_FIRST_N(tag, n, ...) PLOG_CALL_SITE_(PLOG_VERBOSE, tag, FirstN, n, true, __VA_ARGS__)
#define PLOGT_FIRST_N(tag, n, ...) PLOG_CALL_SITE_(PLOG_TRACE, tag, FirstN, n, true, __VA_ARGS__)

#define PLOGF_EVERY_MS(tag, ms, ...) \
    PLOG_CALL_SITE_(PLOG_FATAL, tag, EveryMs, ms, true, __VA_ARGS__)
#define PLOGE_EVERY_MS(tag, ms, ...) \
    PLOG_CALL_SITE_(PLOG_ERROR, tag, EveryMs, ms, true, __VA_ARGS__)
#define PLOGW_EVERY_MS(tag, ms, ...) PLOG_CALL_SITE_(PLOG_WARN, tag, EveryMs, ms, true, __VA_ARGS__)
#define PLOGI_EVERY_MS(tag, ms, ...) PLOG_CALL_SITE_(PLOG_INFO, tag, EveryMs, ms, true, __VA_ARGS__)
#define PLOGD_EVERY_MS(tag, ms, ...) \
    PLOG_CALL_SITE_(PLOG_DEBUG, tag, EveryMs, ms, true, __VA_ARGS__)
#define PLOGV_EVERY_MS(tag, ms, ...) \
    PLOG_CALL_SITE_(PLOG_VERBOSE, tag, EveryMs, ms, true, __VA_ARGS__)
#define PLOGT_EVERY_MS(tag, ms, ...) \
    PLOG_CALL_SITE_(PLOG_TRACE, tag, EveryMs, ms, true, __VA_ARGS__)

#define PLOGF_IF(cond, tag, ...) PLOG_CALL_SITE_(PLOG_FATAL, tag, None, 0, cond, __VA_ARGS__)
#define PLOGE_IF(cond, tag, ...) PLOG_CALL_SITE_(PLOG_ERROR, tag, None, 0, cond, __VA_ARGS__)
#define PLOGW_IF(cond, tag, ...) PLOG_CALL_SITE_(PLOG_WARN, tag, None, 0, cond, __VA_ARGS__)
#define PLOGI_IF(cond, tag, ...) PLOG_CALL_SITE_(PLOG_INFO, tag, None, 0, cond, __VA_ARGS__)
#define PLOGD_IF(cond, tag, ...) PLOG_CALL_SITE_(PLOG_DEBUG, tag, None, 0, cond, __VA_ARGS__)
#define PLOGV_IF(cond, tag, ...) PLOG_CALL_SITE_(PLOG_VERBOSE, tag, None, 0, cond, __VA_ARGS__)
#define PLOGT_IF(cond, tag, ...) PLOG_CALL_SITE_(PLOG_TRACE, tag, None, 0, cond, __VA_ARGS__)

#define PLOG_ENABLED(tag, level) PLOG_ENABLED_(tag, level)

#define PLOG_CHECK(cond, tag, ...) PLOG_CHECK_(cond, tag, __VA_ARGS__)

#define PLOG_RAW(tag, level, ...) PLOG_RAW_(tag, level, __VA_ARGS__)

// ---- Operating a running process ------------------------------------------------------------
//
// All opt-in: until one of these is called, nothing runs in the background, no property is read
// again and no pattern is consulted. Every function may be called from any thread; none may be
// called while the caller holds Logger::sMutex. docs/operating.md has the details.

// Every registered tag reads its two properties again, exactly as its constructor did. A tag
// whose level so computed differs from the one it computed last time takes the new level (over
// any run-time change, or a pattern set before that property change); any other tag keeps its
// current level. Returns the number of tags that took a new level.
PLOG_EXPORT int logReloadLevels();

// Starts one background thread that follows the properties of the registered tags: when one of
// them (or the switch) changes, the tags that read it reload as logReloadLevels() does. Other
// properties cost a look at each key's own serial, and a stream of changes is looked at a few
// hundred times a second at most. Returns true when the thread runs (a second call is a no-op
// and returns true), false where the platform offers no property wait. Exit with it running is
// safe; a forked child has no watcher until it calls this itself.
PLOG_EXPORT bool logWatchProperties();
// Stops the thread: returns once any change it was applying is in force, and nothing is applied
// after that. Without a running thread, nothing.
PLOG_EXPORT void logStopWatching();

// Sets every registered tag whose name matches `pattern` to `level`, and every tag created later
// whose name matches it, once its properties were read, until logClearLevels(pattern). A pattern
// without '*' names one tag exactly ("CamIsp1" is not "CamIsp10"); each '*' stands for any run
// of bytes ("CamIsp1*" covers both, "*" every tag). Where active patterns overlap, the one set
// last wins; setting a pattern again replaces its level and makes it the newest. The covered
// tags' properties are read as it is set, so a property change made before it stays under the
// pattern and one made after it wins, whether a reload or the watcher applies it. Level rules
// and permission() are not touched.
PLOG_EXPORT void logSetLevels(std::string pattern, pipeline_loglevel level);
template <typename Level, typename = plog_detail::IfIntegerLevel<Level>>
void logSetLevels(std::string pattern, Level level) {
    logSetLevels(std::move(pattern), plog_detail::asLevel(level));
}
// Ends the pattern set under exactly this text (so "CamIsp1*" does not end "CamIsp1"): later
// tags no longer take it, and every tag whose level it set last, and that still holds it, goes
// back to the level of the newest other active pattern that matches it, or else to the level
// computed from its properties. Tags changed since (by name, by the override or by a reload)
// keep their level. An unknown pattern changes nothing.
PLOG_EXPORT void logClearLevels(std::string pattern);

// Every registered tag back to the level its properties give now (read again, as a reload reads
// them), every pattern cleared and the override's effect on the tags undone; the override digit
// itself is the camera common library's and stays, so a permitted message sets its tag again
// while it is not '4'. Level rules are not touched. Returns the number of tags whose level
// changed.
PLOG_EXPORT int logResetLevels();

// The state of every registered tag as text, one '\n'-terminated line each, for a HAL's dump()
// and bug reports. The layout is stable:
//
//     pipelinelog-dump 2
//     tag "<name>" level=<n> property=<n> [value="<text>"] set=<source> made=<log|caller>
//         records=<n> bytes=<n>                                      (one line per tag)
//     override "<byte>"
//     watcher <on|off>
//     rules <n>
//     pattern "<pattern>" level=<n>                       (one per active pattern, oldest first)
//
// Tags are sorted by name (bytewise), those made by _log() first among equal names. level is the
// current level, property the one computed from the properties at creation or the last reload;
// value, present only when the tag's own value is not a plain number, its text as last read.
// set says what last set the level: property (creation, a reload or a reset), rule (a level rule
// at registration), setLevel, logSetLevel, changePerm, pattern:"<pattern>", override (the
// digit), or unknown (a store into mLevel the library did not make). made says whether _log()
// (by name) or a caller constructed the tag, records and bytes count the records written under
// it and their text bytes. override is the byte at g_log_level[1]; watcher whether
// logWatchProperties() runs; rules the number of level rules. Once recording is configured,
// the flight recorder's lines follow:
//     record "<pattern>" level=<n>                   (one per recording pattern, oldest first)
//     recorder rings=<n> bytes=<n> kept=<n> overwritten=<n> written=<n> skipped=<n>
//         dropped=<n> names=<n> refused=<n>
//     recorded "<tag>" kept=<n> written=<n> overwritten=<n> skipped=<n>   (one per recorded tag)
// kept counts records held and not written yet, written those written, overwritten those their
// ring overwrote (or another thread took over) before any write took them, skipped those an
// automatic write left out (once each; they stay kept). dropped counts messages never kept (a
// format in no read-only image or with %n, a record too large for its ring, a record made
// by a signal handler inside its own thread's record) and records found unwritable; names
// the recorded tag names known, refused the tags beyond the 65535 names the recorder holds,
// which are not recorded. Each tag's kept, written and overwritten add up to the records it made
// (a tag beyond a thread's fourth too); the recorder's four, dropped included, to all messages.
// Inside quotes, every byte outside '!'..'~', and '"' and '\\', is written \xHH (two lowercase
// hex digits), so a line never holds a space, control byte or NUL within a field.
PLOG_EXPORT std::string logDumpString();
// Writes logDumpString() to `fd`, retrying short and interrupted writes, and waiting while the
// descriptor drains. Returns true when all of it was written; false after a bad or closed
// descriptor, or one that had not taken all of it 2 s after the write began (a reader that
// stalls or trickles), which ends the write early, the text cut, and changes nothing else (no
// SIGPIPE is raised).
PLOG_EXPORT bool logDump(int fd);

// ---- Flight recorder ------------------------------------------------------------------------
//
// Keeps the detail that tags suppress in memory, unformatted, at a few tens of nanoseconds a
// message, and writes it when something goes wrong. All opt-in: until recording is configured
// (logRecordLevels(), or the property below with logReloadLevels() or the watcher running),
// nothing is recorded. Only the macros of a unit compiled with PLOG_RECORDER defined (say
// -DPLOG_RECORDER for the component whose detail is wanted) record; in every other unit a
// suppressed macro costs what it did, recording or not. Every function may be called from any
// thread, none while the caller holds Logger::sMutex.
//
// What is recorded: a call-site macro's message (PLOGx and the limited forms, whose limits count
// only written messages) on a tag matching a recording pattern, whose level the tag suppresses but
// which is at or below the pattern's level. A _log() handle formats printf varargs, which cannot be
// kept: its suppressed messages are not recorded. Neither are those of a call site with an argument
// printf cannot take as it is kept (a wide string) or with more than plog_detail::kRecordedArgsMax
// arguments, nor those whose format lies in no read-only segment of a loaded image (a buffer or a
// writable array rather than a literal), nor those whose format holds a %n. A record of a format
// with %m keeps the caller's errno (only such a site reads it), and its %m is written with it.
//
// How: the macro keeps the format pointer and the arguments as passed, with the capture time and
// thread id, in a ring of its thread; a string argument is copied, up to 64 bytes, a longer one
// written with "[...]" after them. No lock and no allocation after the thread's first record on
// a tag, no formatting; a call site that sees several held tags decides for each without a lock
// once it decided for it. A ring overwrites its oldest records. Rings of exited threads are
// written by the next flush and then reused or freed.
//
// How a thread's rings divide: a thread has a ring of its own for each recorded tag it logs on,
// each of the size below, up to 4 (its first four recorded tags; any further ones share the
// fourth). So a chatty tag overwrites only its own records, never the last records of a quiet
// tag that the same thread logs on, at the cost of a ring per tag and thread (a thread on one
// recorded tag, as a camera's threads mostly are, has one).
//
// A site decides whether its tag is recorded without a lock, from the patterns as last set, so
// that threads deciding at once all decide. The one message not kept (counted dropped) is one a
// signal handler makes while its own thread is in the middle of a record; otherwise a handler's
// message on a held tag is recorded whole, and never waits on the recorder's behalf. A site's
// first pass (which checks its format against the loaded images), a tag's first decision, a
// thread's first record on a tag and its first after a size change (which take a ring) allocate
// or call the dynamic linker: make them once outside the handler, as it would make any first
// call. errno is as it was.
//
// When it is written, in capture order (by a CPU counter; records of two threads within one tick
// of it keep no order between them), each record once (a record written is not written or dumped
// again), and with one time, fixed when it is stored, in every output; a thread's times and
// records never go back, in one read or across reads (docs/recorder.md: how reads meet):
//   - before an error message written on a recorded tag (macros, _log(), the write of a
//     LogMessage), at most once a second for that tag, at most logSetRecordedWriteLimit()
//     records: the tag's own newest first, then, within what is left of the limit, the newest of
//     the other recorded tags, the two groups each in capture order. Records it leaves out are
//     not lost: they stay for a later write, logFlushRecorded(), logDumpRecorded() and a fatal
//     message, until their ring overwrites them (so a later write may write a thread's older
//     records after newer ones this write took);
//   - before a fatal message or a failed PLOG_CHECK ends the process, all of them: recording
//     stops first, so that what was held is what is written, and the write takes no lock;
//   - by logFlushRecorded(), all of them; logDumpRecorded(fd) shows them without writing them;
//   - at a crash, 1000 at most (below).
// A written line goes to the log under its own tag and priority as
//     "[recorded HH:MM:SS.uuuuuu tid N] <text>"
// with the local capture time (the log stamps the write time) and the text exactly as the call
// would have formatted it when it was captured: the same bytes, the same 1023-byte cut.
//
// At a crash: while any recording pattern is set (by logRecordLevels() or the property), the
// library's handlers for SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS and SIGTRAP are
// installed, over whatever each signal had when the first pattern was set (on a device the
// platform's crash handler). At a fatal signal the handler stops recording and writes, under
// "pipelinelog" at ANDROID_LOG_FATAL, a line naming the signal, then the records not written yet,
// in capture order, then a line counting them; then it hands the signal, its siginfo and context
// to the handler it replaced, as the kernel would have called it, or for the default action
// raises it again: the process dies of the same signal with the same tombstone or core, which on
// a device now holds those lines. It takes no lock, allocates nothing, formats with the library's
// own formatter, and runs on the thread's alternate signal stack (SA_ONSTACK; about 4 KiB of it
// besides the kernel's signal frame and the log writer's): bionic gives every thread one, so a
// stack overflow is written too; on a host C library that
// gives threads none, a thread needs one of its own (sigaltstack) for that. It writes at most
// 1000 records: when it must cut, the crashing thread's own newest first, then the newest of the
// other threads (the tombstone keeps the newest log lines, and those nearest the crash, on its
// thread, say most about it; other threads recording flat out would fill the bound alone). A
// record that another thread is storing at that moment is left out, never written torn; one a
// write had taken and not finished (a fault in the log's write) is written, maybe twice. The first
// thread to crash writes, once; a thread crashing meanwhile waits up to 2 s for that write and then
// passes its own signal on; a fault inside the write passes the first crash on at once. A signal
// that the replaced action ignores and that no fault raised writes nothing. A handler the program
// installs later stays in front of the library's and keeps working (it reaches the library's if it
// passes signals on). When the last recording pattern is cleared (logClearRecording()), each signal
// whose action is still the library's gets back the action it replaced, exactly as it was; the
// switch that turns the crash write off.
//
// Unloading: a record points at its call site's format and at code of the component that
// recorded it. A component that records and is unloaded with dlclose() must call
// logFlushRecorded() after its last message and before dlclose(); that retires its records, and
// nothing reads them afterwards.

// From now on, macro messages on tags matching `pattern` (as logSetLevels() reads a pattern:
// exact without '*', each '*' any run of bytes) that the tag suppresses and that are at or
// below `level` are recorded, also on tags created later. Where patterns overlap, the one set
// last wins; setting a pattern again replaces its level.
PLOG_EXPORT void logRecordLevels(std::string pattern, pipeline_loglevel level);
template <typename Level, typename = plog_detail::IfIntegerLevel<Level>>
void logRecordLevels(std::string pattern, Level level) {
    logRecordLevels(std::move(pattern), plog_detail::asLevel(level));
}
// Ends the pattern set under exactly `pattern`. What was recorded stays until written.
PLOG_EXPORT void logClearRecording(std::string pattern);
// The size of each thread's ring, from 4 KiB to 64 MiB, rounded up to a power of two (default
// 128 KiB: some 2000 records of a few arguments, seconds of a busy camera thread). A thread
// takes a ring of the new size at its next record; its old ring is written by the next flush.
PLOG_EXPORT void logSetRecorderSize(size_t bytes);
// The most records an error's automatic write writes, the newest (default 200); 0 or less turns
// the automatic write off (fatal messages still write everything).
PLOG_EXPORT void logSetRecordedWriteLimit(int records);
// Writes every record not written yet to the log; returns how many were written.
PLOG_EXPORT int logFlushRecorded();
// Writes the records not written yet to `fd`, formatted, one '\n'-terminated line each, after
// the line "pipelinelog-recorded 1":
//     MM-DD HH:MM:SS.uuuuuu <tid> <E|W|I|D|V> <tag>: <text>
// A newline inside a text is written as the two bytes "\n", so that each record stays one line.
// The log is not touched and the records stay, for a HAL's dump() in a bug report. The write
// gives up, as logDump()'s does, 2 s after it began.
PLOG_EXPORT void logDumpRecorded(int fd);
//
// With logReloadLevels() (and so with the watcher running), the property
// "persist.vendor.cam.plog.record" holds patterns to record as a list of pattern:level entries,
// "CamIsp*:6,CamSensor0:5" say; entries of another form are skipped. When it changes, the
// patterns it listed before and no longer lists end, and those it lists are set; a pattern set
// meanwhile by logRecordLevels() belongs to that call and is not ended by the property.

// The recorder's call-site side, templates that only a recording unit compiles.
#if defined(PLOG_RECORDER)
#include "pipelinelog/capture.h"  // IWYU pragma: export
#endif
