// The machinery behind pipelineLog.h: what its macros expand to, the state of a call site and the
// library calls they make, and the hooks for tests. Included by pipelineLog.h; nothing here is
// for a program to use directly, and any of it may change with the library.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

#if !defined(PLOG_EXPORT)
#define PLOG_EXPORT __attribute__((visibility("default")))
#endif

enum pipeline_loglevel : int32_t;  // defined in pipelineLog.h
class Logger;
class LogPriority;
class LogMessage;

namespace plog_internal {
struct Access;      // the library's own units reach private state through it
struct StoreIndex;  // the registry's lock and lookup indexes, defined in the library
struct WriteCount;  // a tag's records and bytes written, kept apart from the tag
}  // namespace plog_internal

namespace plog_detail {

// Which limit a call site applies to the messages its tag's level lets through.
enum class SiteLimit : int32_t { None, EveryN, FirstN, EveryMs };

// The state of one call site: a static of the site's own, constant-initialized (no guard, no
// constructor at run time) and with nothing shared with other sites or other components, so a
// component that holds call sites can be unloaded. It keeps the tag its first pass found and the
// address of the level the inline check reads: its own level, which no message passes, until the
// library has decided a pass of the site's own, then the tag's. The library reads and writes it.
class CallSite {
  public:
    constexpr CallSite() = default;
    CallSite(const CallSite&) = delete;
    CallSite& operator=(const CallSite&) = delete;

    // False only when the message is surely suppressed: one load of the level's address and one
    // relaxed load of the level. Acquire pairs with the library's release, so a tag another
    // thread constructed is complete before its level is read here.
    bool mayPermit(pipeline_loglevel level) const {
        const pipeline_loglevel* tagLevel = mLevel.load(std::memory_order_acquire);
        return __atomic_load_n(tagLevel, __ATOMIC_RELAXED) >= level;
    }
    // Whether a first pass has found the tag; from then on the name is no longer needed.
    bool resolved() const { return mTag.load(std::memory_order_acquire) != nullptr; }
    // Whether the site has its tag but the inline check does not read its level yet: the library
    // decides the level of such a pass before the limit's arguments are evaluated.
    bool levelPending() const {
        return mLevel.load(std::memory_order_relaxed) == &mNoLevel &&
               mTag.load(std::memory_order_relaxed) != nullptr;
    }

    // A level no message exceeds: what the inline check reads while the library decides.
    const pipeline_loglevel mNoLevel = static_cast<pipeline_loglevel>(INT32_MAX);
    std::atomic<const pipeline_loglevel*> mLevel{&mNoLevel};
    std::atomic<LogPriority*> mTag{nullptr};
    // EveryN, FirstN: the messages counted so far. EveryMs: 0 before the first written message,
    // then the steady clock's time of the last one in nanoseconds, plus one.
    std::atomic<int64_t> mLimitState{0};
    // Set by the first pass when the name was null; read after an acquire load of mTag.
    std::atomic<bool> mNullName{false};
};

// The library's side of a pass that the inline check let through. On the first pass it finds the
// tag for `name` as _log() does (the "default" tag for a null name; `name` is ignored once the
// site has its tag); then it makes _log()'s decision on that tag, with the site's limit counting
// only the messages the level lets through. Returns the tag to write the message on, the
// override applied as _log() applies it, or null when nothing is to be written. The caller's
// handle ends the process for a fatal message.
PLOG_EXPORT LogPriority* siteTarget(CallSite* site, const char* name, pipeline_loglevel level,
                                    SiteLimit limit, int64_t count);

// For a site whose level is pending: whether the site's tag lets `level` through. A suppressed
// pass leaves what _log()'s silent handle leaves (the "default" tag made) and from then on the
// inline check reads the tag's level.
PLOG_EXPORT bool siteLevelPasses(CallSite* site, pipeline_loglevel level);

// PLOG_CHECK's failure: writes "Check failed: <condition>: <message>" at ANDROID_LOG_FATAL under
// `name` ("default" when null), sets the abort message and ends the process.
[[noreturn, gnu::cold]] PLOG_EXPORT void checkFailed(const char* name, const char* condition,
                                                     const char* format, ...)
        __attribute__((format(printf, 3, 4)));

// For tests: the clock of PLOGx_EVERY_MS, in nanoseconds; null restores the steady clock.
PLOG_EXPORT void setCallSiteClockForTest(int64_t (*nowNanoseconds)());

}  // namespace plog_detail

#if defined(PLOG_COMPILED_MAX_LEVEL)
#define PLOG_COMPILED_MAX_LEVEL_ (PLOG_COMPILED_MAX_LEVEL)
#else
#define PLOG_COMPILED_MAX_LEVEL_ INT32_MAX
#endif

// The body of every logging macro. The generic lambda gives every call site its own static and
// makes the macro an expression; its parameter says at compile time whether the level is
// compiled in, and the discarded branch is never instantiated, so a stripped site has no static
// and evaluates nothing. The format is part of the variadic pack, so no call needs a
// preprocessor extension. Only the first test runs on a suppressed message; the name is passed
// only until the site has its tag.
#define PLOG_CALL_SITE_(plogLevel_, plogName_, plogLimit_, plogCount_, plogCond_, ...)  \
    ([&](auto plogCompiledIn_) -> int {                                                 \
        if constexpr (decltype(plogCompiledIn_)::value) {                               \
            static plog_detail::CallSite sPlogCallSite_;                                \
            if (__builtin_expect(!sPlogCallSite_.mayPermit((plogLevel_)), 1)) return 0; \
            if (sPlogCallSite_.levelPending() &&                                        \
                !plog_detail::siteLevelPasses(&sPlogCallSite_, (plogLevel_))) {         \
                return 0;                                                               \
            }                                                                           \
            if (!(plogCond_)) return 0;                                                 \
            LogPriority* const plogTag_ = plog_detail::siteTarget(                      \
                    &sPlogCallSite_, sPlogCallSite_.resolved() ? nullptr : (plogName_), \
                    (plogLevel_), plog_detail::SiteLimit::plogLimit_,                   \
                    static_cast<int64_t>(plogCount_));                                  \
            if (plogTag_ == nullptr) return 0;                                          \
            return LogMessage(plogTag_, (plogLevel_)).__print_log_(__VA_ARGS__);        \
        } else {                                                                        \
            return 0;                                                                   \
        }                                                                               \
    }(std::integral_constant<bool, (PLOG_COMPILED_MAX_LEVEL_) >= (plogLevel_)>{}))

#define PLOG_CHECK_(cond, tag, ...)               \
    (__builtin_expect(static_cast<bool>(cond), 1) \
             ? 0                                  \
             : (plog_detail::checkFailed((tag), #cond, __VA_ARGS__), 0))
