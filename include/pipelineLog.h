// libpipelinelog: per-tag filtering of log output on top of the Android system log.
//
// Most code needs one call-site macro per message:
//
//     PLOGD("CamIsp", "frame %d: %d buffers", frame, count);  // a tag by its name
//     PLOGW(isp, "queue %d deep", depth);                     // a held tag, a LogPriority*
//
//   PLOGF PLOGE PLOGW PLOGI PLOGD PLOGV PLOGT(tag, fmt, ...)    at PLOG_FATAL .. PLOG_TRACE
//   PLOGx_EVERY_N, PLOGx_FIRST_N, PLOGx_EVERY_MS, PLOGx_IF     the same, limited per line
//   PLOG_ENABLED(tag, level)       guards costly work: if (PLOG_ENABLED(tag, PLOG_VERBOSE)) ...
//   PLOG_CHECK(cond, tag, fmt, ...)   a record and abort() when `cond` is false
//   PLOG_RAW(tag, level, fmt, ...)    for a signal handler
//   _log(name, level).__print_log_(fmt, ...)   the original entry point, a lookup per call
//   logIsLoggable(name, level)     PLOG_ENABLED for a name that differs per call
//
// Levels (pipeline_loglevel; larger is more detail): PLOG_FATAL 0 (ends the process), PLOG_ERROR
// 1, PLOG_WARN 2, PLOG_INFO 3, PLOG_DEBUG 4, PLOG_VERBOSE 5, PLOG_TRACE 6. A message is written
// when its tag's level is >= the message's. A tag reads its level once, when it is created, from
// "persist.vendor.cam.plog.<tag>" (default 4) and "persist.vendor.cam.plog.off" (non-zero: a tag
// whose own value reads 4 gets PLOG_ERROR). While the camera common library's override digit
// g_log_level[1] is not '4', each permitted message sets its tag to that digit.
//
// Held tags: for a name built once (one tag per camera), take
// `LogPriority* isp = Logger::instance()->findPriority(name);` once and pass `isp` to the macros;
// a suppressed message on it costs one load and a compare (on a name, two loads and a compare).
//
// Every function may be called from any thread. Read on:
//   the macros, one comment each         "Call-site macros" below; docs/macros.md
//   live control: reload, the watcher,   "Operating a running process" below;
//     patterns, reset, the dump            docs/operating.md
//   the flight recorder                  "Flight recorder" below; docs/recorder.md
//   threads, locks, exit, unloading,     docs/contracts.md
//     signal handlers, integer levels
//   the classes _log() is built on       LogPriority, Logger, LogMessage, just below
#pragma once

#include <atomic>
#include <cstddef>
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

// Message levels and tag thresholds; larger is more detailed. Every int32_t is a valid level,
// compared as a signed integer with no range check. Every function and macro that takes a level
// also takes a plain integer, saturated to the int32_t range; a bool is no level, and
// LogMessage(1) stays LogMessage(bool), a silent handle.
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

    // For live control and the dump: the level its properties gave last, what last set the
    // level (both atomic), and its write counts, kept in a pool off mLevel's cache line.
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

    // The tag created under exactly `name`, created on first use; never null. It lives until the
    // process ends: do not delete it.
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

    // Taken around every lookup by name that may create a tag (_log(), a macro's first pass on a
    // name, logIsLoggable() for a new name) and by no other call; never destroyed.
    static std::mutex sMutex;

    // The stores, guarded by an internal lock: read or edit them only while no other thread uses
    // the registry, and only append rules and add map entries (docs/contracts.md).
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
// suppresses `level`; a null name gives one on the "default" tag with no lookup. While the
// override digit is not '4', every permitted message sets its tag to that digit.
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

// True when a message of `level` for `name` would be written now, on the tag _log(name, ...)
// would use (made as _log() makes it), with no override applied. A name that has a tag is
// answered without a lock by a hash and a compare; PLOG_ENABLED is cheaper for a fixed name.
PLOG_EXPORT bool logIsLoggable(const char* name, pipeline_loglevel level);
template <typename Level, typename = plog_detail::IfIntegerLevel<Level>>
bool logIsLoggable(const char* name, Level level) {
    return logIsLoggable(name, plog_detail::asLevel(level));
}

// ---- Call-site macros -----------------------------------------------------------------------
//
// docs/macros.md has what each pass costs, when to use which, and every promise in full. Like
// _log(), a name's first pass must not run while the caller holds Logger::sMutex.

// PLOGx(tag, fmt, ...), x the level's letter F E W I D V T: `_log(tag, level).__print_log_(fmt,
// ...)`, yielding what that returns. `tag` is a held tag (LogPriority*; null writes nothing) or a
// name (a C string or std::string; null: the "default" tag). A string literal's site keeps the tag
// its first pass found; any other name is checked on every pass, and each pass is decided and
// written under its own name's tag. A suppressed message evaluates neither format nor arguments.
#define PLOGF(tag, ...) PLOG_CALL_SITE_(PLOG_FATAL, tag, None, 0, PLOG_ALWAYS_, __VA_ARGS__)
#define PLOGE(tag, ...) PLOG_CALL_SITE_(PLOG_ERROR, tag, None, 0, PLOG_ALWAYS_, __VA_ARGS__)
#define PLOGW(tag, ...) PLOG_CALL_SITE_(PLOG_WARN, tag, None, 0, PLOG_ALWAYS_, __VA_ARGS__)
#define PLOGI(tag, ...) PLOG_CALL_SITE_(PLOG_INFO, tag, None, 0, PLOG_ALWAYS_, __VA_ARGS__)
#define PLOGD(tag, ...) PLOG_CALL_SITE_(PLOG_DEBUG, tag, None, 0, PLOG_ALWAYS_, __VA_ARGS__)
#define PLOGV(tag, ...) PLOG_CALL_SITE_(PLOG_VERBOSE, tag, None, 0, PLOG_ALWAYS_, __VA_ARGS__)
#define PLOGT(tag, ...) PLOG_CALL_SITE_(PLOG_TRACE, tag, None, 0, PLOG_ALWAYS_, __VA_ARGS__)

// PLOGx_EVERY_N(tag, n, fmt, ...): the 1st, (n+1)th, (2n+1)th ... message the level lets through
// at this line, counted per tag and exactly across threads; every one when n <= 1. A message a
// limit skips evaluates no argument, applies no override and ends nothing.
#define PLOGF_EVERY_N(tag, n, ...) PLOG_CALL_SITE_(PLOG_FATAL, tag, EveryN, n, true, __VA_ARGS__)
#define PLOGE_EVERY_N(tag, n, ...) PLOG_CALL_SITE_(PLOG_ERROR, tag, EveryN, n, true, __VA_ARGS__)
#define PLOGW_EVERY_N(tag, n, ...) PLOG_CALL_SITE_(PLOG_WARN, tag, EveryN, n, true, __VA_ARGS__)
#define PLOGI_EVERY_N(tag, n, ...) PLOG_CALL_SITE_(PLOG_INFO, tag, EveryN, n, true, __VA_ARGS__)
#define PLOGD_EVERY_N(tag, n, ...) PLOG_CALL_SITE_(PLOG_DEBUG, tag, EveryN, n, true, __VA_ARGS__)
#define PLOGV_EVERY_N(tag, n, ...) PLOG_CALL_SITE_(PLOG_VERBOSE, tag, EveryN, n, true, __VA_ARGS__)
#define PLOGT_EVERY_N(tag, n, ...) PLOG_CALL_SITE_(PLOG_TRACE, tag, EveryN, n, true, __VA_ARGS__)

// PLOGx_FIRST_N(tag, n, fmt, ...): the first n messages the level lets through; none when n <= 0.
#define PLOGF_FIRST_N(tag, n, ...) PLOG_CALL_SITE_(PLOG_FATAL, tag, FirstN, n, true, __VA_ARGS__)
#define PLOGE_FIRST_N(tag, n, ...) PLOG_CALL_SITE_(PLOG_ERROR, tag, FirstN, n, true, __VA_ARGS__)
#define PLOGW_FIRST_N(tag, n, ...) PLOG_CALL_SITE_(PLOG_WARN, tag, FirstN, n, true, __VA_ARGS__)
#define PLOGI_FIRST_N(tag, n, ...) PLOG_CALL_SITE_(PLOG_INFO, tag, FirstN, n, true, __VA_ARGS__)
#define PLOGD_FIRST_N(tag, n, ...) PLOG_CALL_SITE_(PLOG_DEBUG, tag, FirstN, n, true, __VA_ARGS__)
#define PLOGV_FIRST_N(tag, n, ...) PLOG_CALL_SITE_(PLOG_VERBOSE, tag, FirstN, n, true, __VA_ARGS__)
#define PLOGT_FIRST_N(tag, n, ...) PLOG_CALL_SITE_(PLOG_TRACE, tag, FirstN, n, true, __VA_ARGS__)

// PLOGx_EVERY_MS(tag, ms, fmt, ...): the first message, then at most one per `ms` milliseconds of
// the steady clock; every one when ms <= 0.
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

// PLOGx_IF(cond, tag, fmt, ...): only when `cond`, evaluated after the level check, is true.
#define PLOGF_IF(cond, tag, ...) PLOG_CALL_SITE_(PLOG_FATAL, tag, None, 0, cond, __VA_ARGS__)
#define PLOGE_IF(cond, tag, ...) PLOG_CALL_SITE_(PLOG_ERROR, tag, None, 0, cond, __VA_ARGS__)
#define PLOGW_IF(cond, tag, ...) PLOG_CALL_SITE_(PLOG_WARN, tag, None, 0, cond, __VA_ARGS__)
#define PLOGI_IF(cond, tag, ...) PLOG_CALL_SITE_(PLOG_INFO, tag, None, 0, cond, __VA_ARGS__)
#define PLOGD_IF(cond, tag, ...) PLOG_CALL_SITE_(PLOG_DEBUG, tag, None, 0, cond, __VA_ARGS__)
#define PLOGV_IF(cond, tag, ...) PLOG_CALL_SITE_(PLOG_VERBOSE, tag, None, 0, cond, __VA_ARGS__)
#define PLOGT_IF(cond, tag, ...) PLOG_CALL_SITE_(PLOG_TRACE, tag, None, 0, cond, __VA_ARGS__)

// PLOG_ENABLED(tag, level): true when a message of `level` on `tag` would be written now; costs
// what a suppressed macro costs, applies no override, writes nothing.
#define PLOG_ENABLED(tag, level) PLOG_ENABLED_(tag, level)

// PLOG_CHECK(cond, tag, fmt, ...): when `cond` is false, writes "Check failed: <cond>: <message>"
// at ANDROID_LOG_FATAL whatever the tag's level, sets the abort message and calls abort().
#define PLOG_CHECK(cond, tag, ...) PLOG_CHECK_(cond, tag, __VA_ARGS__)

// PLOG_RAW(tag, level, fmt, ...): async-signal-safe, on a held tag: formats on the stack with the
// library's formatter and writes one record, nothing else (no override, limit, recorder, abort).
// A format it cannot take is written unformatted; docs/macros.md lists what it takes.
#define PLOG_RAW(tag, level, ...) PLOG_RAW_(tag, level, __VA_ARGS__)

// PLOG_COMPILED_MAX_LEVEL, defined (to PLOG_DEBUG, say), makes every macro of a higher level the
// constant 0, nothing evaluated; PLOG_CHECK and PLOG_RAW stay.

// ---- Operating a running process ------------------------------------------------------------
//
// All opt-in: until one of these is called, nothing runs in the background and no property is
// read again. None may be called while the caller holds Logger::sMutex. docs/operating.md.

// Every registered tag reads its two properties again; a tag whose computed level changed takes
// it, over any run-time change. Returns the number of tags that took a new level.
PLOG_EXPORT int logReloadLevels();

// Starts one thread that reloads the tags whose properties change, as logReloadLevels() does.
// False where the platform has no property wait; a second call is a no-op returning true.
PLOG_EXPORT bool logWatchProperties();
// Stops that thread; once it returns, no change is applied any more.
PLOG_EXPORT void logStopWatching();

// Sets every tag whose name matches `pattern` (exact without '*'; each '*' any run of bytes) to
// `level`, and every tag created later, until logClearLevels(pattern); the newest pattern wins.
PLOG_EXPORT void logSetLevels(std::string pattern, pipeline_loglevel level);
template <typename Level, typename = plog_detail::IfIntegerLevel<Level>>
void logSetLevels(std::string pattern, Level level) {
    logSetLevels(std::move(pattern), plog_detail::asLevel(level));
}
// Ends the pattern set under exactly this text; the tags it still holds go back to the newest
// other matching pattern, or to their properties. An unknown pattern changes nothing.
PLOG_EXPORT void logClearLevels(std::string pattern);

// Every tag back to what its properties give now, every pattern cleared, the override's effect
// undone (the digit stays). Returns the number of tags whose level changed.
PLOG_EXPORT int logResetLevels();

// Every registered tag's state, then live control's and the recorder's, as text one line each for
// a HAL's dump(), in a stable layout (docs/operating.md has each line).
PLOG_EXPORT std::string logDumpString();
// Writes logDumpString() to `fd`. True when all of it was written; false after a bad descriptor
// or one that had not taken it all 2 s after the write began. Raises no SIGPIPE.
PLOG_EXPORT bool logDump(int fd);

// ---- Call sites ------------------------------------------------------------------------------
//
// The catalogue of every call-site macro of every loaded component, from the moment it is loaded
// until it is unloaded, whether or not the site ever ran. docs/operating.md.

// Every catalogued site, one line each, for a tool: file, line, the calling function, the kind
// of macro, its level and limit, the tags it has found so far, the lines and bytes it has written
// and its format. Quoted fields escape every byte outside '!'..'~' as the dump does.
PLOG_EXPORT std::string logSiteCatalogue();

// Gives every catalogued site that `selector` matches `level` in place of its tag's level, the
// tag keeping its own at every other site; the newest selection that matches a site wins, and a
// component loaded later takes it. `selector` is terms separated by ',', all of which a site must
// match: "file=<base name>", "line=<n>" or "line=<n>-<m>", "func=<function>", "format=<format>",
// "tag=<name>", each but line with '*' for any run of bytes ("file=isp*.cpp,line=100-180").
// A string literal's site takes a level of its own; a site on a name that may change takes one
// for each of its tags the selector matches (a tag term then selects per site and tag), its
// other tags keeping theirs; held-tag sites keep their tag's. Returns the number of sites it
// matches now, or -1, with a warning record under "pipelinelog", for a selector that does not parse
// (which changes nothing); one that matches none is warned too, and kept. logResetLevels() ends
// every selection. With a reload or the watcher running, "persist.vendor.cam.plog.sites" sets them
// as well: "<selector>:<level>" clauses separated by ';' ("file=isp.cpp,line=120:5;tag=CamJpeg:1").
PLOG_EXPORT int logSetSiteLevel(const std::string& selector, pipeline_loglevel level);
template <typename Level, typename = plog_detail::IfIntegerLevel<Level>>
int logSetSiteLevel(const std::string& selector, Level level) {
    return logSetSiteLevel(selector, plog_detail::asLevel(level));
}
// Ends every selection logSetSiteLevel() made; the property's stay.
PLOG_EXPORT void logClearSiteLevels();

// Caps every site that `selector` (as logSetSiteLevel() reads it) matches, now or once its
// component is loaded, at `linesPerSecond` lines a second of the steady clock (0 or less: no cap;
// a later cap on the same selector replaces it): a line over it is
// dropped before it is formatted, and the lines dropped in a second are said in one warning
// record under "pipelinelog" at the site's first line of a later second. A fatal message is
// never dropped. Returns the number of sites capped now, or -1 for a selector that does not
// parse.
PLOG_EXPORT int logSetSiteCap(const std::string& selector, int linesPerSecond);

// ---- Flight recorder ------------------------------------------------------------------------
//
// Keeps the macro messages that tags suppress in memory, unformatted, and writes them when
// something goes wrong: before an error on a recorded tag, before a fatal message ends the
// process, at a crash, or on demand. Opt-in: nothing is recorded until recording is configured,
// and only the macros of units compiled with PLOG_RECORDER defined record. None of these may be
// called while the caller holds Logger::sMutex. A site decides without a lock or a wait: besides
// what cannot be kept (a format in no read-only image, a record larger than its ring), the one
// message lost (counted dropped) is one a signal handler makes while its own thread is in the
// middle of a record. Each record keeps one time, fixed when it is stored; a thread's records and
// times never go back. docs/recorder.md has what is kept and when.

// From now on records the macro messages on tags matching `pattern` (read as logSetLevels()
// reads it) that the tag suppresses and that are at or below `level`; the newest pattern wins.
PLOG_EXPORT void logRecordLevels(std::string pattern, pipeline_loglevel level);
template <typename Level, typename = plog_detail::IfIntegerLevel<Level>>
void logRecordLevels(std::string pattern, Level level) {
    logRecordLevels(std::move(pattern), plog_detail::asLevel(level));
}
// Ends the pattern set under exactly `pattern`. What was recorded stays until written.
PLOG_EXPORT void logClearRecording(std::string pattern);
// Each thread's ring, 4 KiB to 64 MiB rounded up to a power of two (default 128 KiB), taken at
// the thread's next record.
PLOG_EXPORT void logSetRecorderSize(size_t bytes);
// The most records an error's automatic write writes, the newest (default 200); 0 or less turns
// that write off.
PLOG_EXPORT void logSetRecordedWriteLimit(int records);
// Writes every record not written yet to the log; returns how many were written.
PLOG_EXPORT int logFlushRecorded();
// Writes the records not written yet to `fd`, one line each, leaving the log and the records as
// they are; gives up 2 s after it began, as logDump() does.
PLOG_EXPORT void logDumpRecorded(int fd);
// With a reload or the watcher running, "persist.vendor.cam.plog.record" ("CamIsp*:6,CamIsp0:5")
// sets and ends recording patterns too; a pattern logRecordLevels() set is not ended by it.

// The recorder's call-site side, templates that only a recording unit compiles.
#if defined(PLOG_RECORDER)
#include "pipelinelog/capture.h"  // IWYU pragma: export
#endif

// ---- Deferred writer -------------------------------------------------------------------------
//
// Takes the log write off the calling thread. Opt-in: until logDeferWrites() is called, every
// message is written on its caller, as before. While the writer runs, a permitted message below
// PLOG_ERROR is taken on its thread and written by a writer thread ("plog-writer"): a macro's
// arguments are kept (strings whole up to 1023 bytes or their precision) and formatted there, a
// handle's text (`_log`'s) is formatted on the caller. The text, tag and priority are those the
// caller would have written; the log's own time stamp and thread id are the writer's. A thread's
// lines keep its order, and lines of different threads go in the order of their capture times.
// An error, a fatal message, a failed check, logFlushRecorded() and exit first write what is
// pending. __print_log_() and the macros return 1 for a line taken, 0 for one dropped. A full
// queue drops the line (counted; the writer writes a record of how many, on which thread) unless
// `fullWaitMicroseconds` lets the caller wait that long for room. docs/deferred.md has when to
// use it and what it changes. None of these may be called while the caller holds Logger::sMutex.

// The writer's settings. `structSize` tells the library which fields the caller knows.
struct LogDeferOptions {
    uint32_t structSize = sizeof(LogDeferOptions);
    // Each thread's queue, 16 KiB to 16 MiB rounded up to a power of two, made at its first
    // deferred line and given back when the thread has ended and its lines are written.
    size_t queueBytes = size_t{256} * 1024;
    // All queues together; a thread that finds no room writes its lines on itself.
    size_t totalBytes = size_t{16} * 1024 * 1024;
    // The writer thread's nice value.
    int niceness = 0;
    // Puts "[HH:MM:SS.uuuuuu tid N] ", the caller's capture time and thread, before each text.
    bool callerStamp = false;
    // How long a caller whose queue is full waits for room; 0: the line is dropped at once.
    uint32_t fullWaitMicroseconds = 0;
};
// Starts the writer (true), or finds it running (true, the settings unchanged); false when no
// thread could be made.
PLOG_EXPORT bool logDeferWrites(const LogDeferOptions& options = LogDeferOptions());
// Writes what is pending and stops the writer: from now on messages are written on their callers.
PLOG_EXPORT void logStopDeferring();
// Writes every pending line now, on the caller; returns how many.
PLOG_EXPORT int logFlushDeferred();
