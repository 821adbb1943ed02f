// The machinery behind pipelineLog.h: what its macros expand to, the state of a call site and the
// library calls they make. Included by pipelineLog.h; nothing here is for a program to use
// directly. Its layout is versioned: see pipelinelog/abi.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <type_traits>

#include "pipelinelog/abi.h"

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
// The layout version: see pipelinelog/abi.h.
inline namespace PLOG_ABI_NAMESPACE {

// Enables the integer forms of the calls that take a level: every integer type but bool. The level
// type itself takes the functions' own signatures, which it matches exactly.
template <typename Level>
using IfIntegerLevel = typename std::enable_if<std::is_integral<Level>::value &&
                                               !std::is_same<Level, bool>::value>::type;

// An integer as a level: a value beyond the int32_t range saturates at its nearer end, as a
// property value beyond it does.
template <typename Level, typename = IfIntegerLevel<Level>>
constexpr pipeline_loglevel asLevel(Level level) {
    if constexpr (std::is_signed<Level>::value) {
        if (static_cast<intmax_t>(level) < INT32_MIN)
            return static_cast<pipeline_loglevel>(INT32_MIN);
        if (static_cast<intmax_t>(level) > INT32_MAX)
            return static_cast<pipeline_loglevel>(INT32_MAX);
    } else if (static_cast<uintmax_t>(level) > static_cast<uintmax_t>(INT32_MAX)) {
        return static_cast<pipeline_loglevel>(INT32_MAX);
    }
    return static_cast<pipeline_loglevel>(static_cast<int32_t>(level));
}
constexpr pipeline_loglevel asLevel(pipeline_loglevel level) {
    return level;
}

// Which limit a call site applies to the messages its tag's level lets through.
enum class SiteLimit : int32_t { None, EveryN, FirstN, EveryMs };

// The state of one call site: a static of the site's own, constant-initialized (no guard, no
// constructor at run time) and with nothing shared with other sites or other components, so a
// component that holds call sites can be unloaded. It keeps the tag its first pass found and the
// address of the level the inline check reads: its own level, which no message passes, until the
// library has decided a pass of the site's own, then the tag's. The library reads and writes it.
class CallSite {
  public:
    constexpr CallSite(const char* file, int line) : mFile(file), mLine(line) {}
    CallSite(const CallSite&) = delete;
    CallSite& operator=(const CallSite&) = delete;

    // False only when the message is surely suppressed: one load of the level's address and one
    // relaxed load of the level. Acquire pairs with the library's release, so a tag another
    // thread constructed is complete before its level is read here.
    __attribute__((always_inline)) bool mayPermit(pipeline_loglevel level) const {
        const pipeline_loglevel* tagLevel = mLevel.load(std::memory_order_acquire);
        return __atomic_load_n(tagLevel, __ATOMIC_RELAXED) >= level;
    }
    // Whether a first pass has found the tag; from then on the name is no longer needed.
    bool resolved() const { return mTag.load(std::memory_order_acquire) != nullptr; }
    // Whether the inline check reads the tag's level.
    __attribute__((always_inline)) bool levelKnown() const {
        return mLevel.load(std::memory_order_relaxed) != &mNoLevel;
    }
    // Whether the site has its tag and that tag's level lets `level` through now: a pass of a
    // site whose inline check cannot read the level yet (no message suppressed so far) that is
    // to be written, so that it takes the written road without asking the library first. A
    // template, so that LogPriority need only be complete where a macro expands.
    template <typename Tag = LogPriority>
    __attribute__((always_inline)) bool tagPermits(pipeline_loglevel level) const {
        const Tag* tag = mTag.load(std::memory_order_acquire);
        return tag != nullptr && __atomic_load_n(&tag->mLevel, __ATOMIC_RELAXED) >= level;
    }

    // For a pass the inline check let through without reading the tag's level: true when the
    // site has no tag yet (its first pass decides) or its tag's level lets `level` through now;
    // false when the library is to decide the pass before anything else is evaluated.
    template <typename Tag = LogPriority>
    __attribute__((always_inline)) bool unresolvedOrPermits(pipeline_loglevel level) const {
        const Tag* tag = mTag.load(std::memory_order_acquire);
        return tag == nullptr || __atomic_load_n(&tag->mLevel, __ATOMIC_RELAXED) >= level;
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
    // Set once the site has warned that its name changed.
    std::atomic<bool> mNameWarned{false};
    const char* const mFile;
    const int mLine;
};

// A limited form's counts on held tags, per tag at one line: each tag gets a slot, with a fresh
// count, while one is free or held by a destroyed tag; while all kTags slots' tags live, further
// tags share mOverflow. Constant-initialized, a static of the site's own.
struct TagLimits {
    static constexpr int kTags = 16;
    struct Slot {
        // The tag's serial, a number of the library's that no other tag ever has (not its
        // address, which a later tag may share); null while the slot is free.
        std::atomic<LogPriority*> mTag{nullptr};
        std::atomic<int64_t> mState{0};  // as CallSite::mLimitState
    };
    Slot mSlots[kTags];
    std::atomic<int64_t> mOverflow{0};
};

// What a macro's tag argument is, by its type: a held tag, or a name (a C string, a
// std::string, null).
template <typename Tag>
constexpr bool isHeldTag() {
    return std::is_same<typename std::decay<Tag>::type, LogPriority*>::value;
}
// Makes `value` depend on a macro lambda's parameter: only the branch for the tag's own type is
// then instantiated, the other one not even checked.
template <typename Dependent, typename T>
constexpr T&& depend(const Dependent& /*unused*/, T&& value) {
    return static_cast<T&&>(value);
}
// The same by the parameter's type alone, so that an out-of-line part of a pass need not capture
// it.
template <typename Dependent, typename T>
constexpr T&& dependOn(T&& value) {
    return static_cast<T&&>(value);
}
// Whether a macro's condition is spelled `true`, as the forms without one give it.
constexpr bool spelledTrue(const char* spelling) {
    return spelling[0] == 't' && spelling[1] == 'r' && spelling[2] == 'u' && spelling[3] == 'e' &&
           spelling[4] == '\0';
}
inline const char* nameOf(const char* name) {
    return name;
}
inline const char* nameOf(const std::string& name) {
    return name.c_str();
}

// The level a null held tag reads: the lowest, which only a message of that very level passes,
// and the library then writes nothing for a null tag. Defined in the library, so that the
// component holds no copy of it.
PLOG_EXPORT extern const pipeline_loglevel kNullTagLevel;

// The inline check of a held tag: one load of its level and a compare, with no branch for a null
// tag. A template, so that LogPriority need only be complete where a macro expands.
template <typename Tag>
__attribute__((always_inline)) inline bool heldMayPermit(Tag* tag, pipeline_loglevel level) {
    const pipeline_loglevel* source = tag != nullptr ? &tag->mLevel : &kNullTagLevel;
    return __atomic_load_n(source, __ATOMIC_RELAXED) >= level;
}

// Whether a name argument is a string literal, by its spelling and its type together (the one
// alone also fits `"a" + i`, the other any array): a literal cannot change, so its site skips the
// changed-name check.
template <typename Name>
constexpr bool isLiteralName(const char* spelling) {
    return spelling[0] == '"' && std::is_array<typename std::remove_reference<Name>::type>::value;
}

// The name PLOG_CHECK writes under: the name, or the held tag's name; null for "default".
inline const char* checkName(const char* name) {
    return name;
}
inline const char* checkName(const std::string& name) {
    return name.c_str();
}
template <typename Tag,
          typename = typename std::enable_if<std::is_same<Tag, LogPriority>::value>::type>
const char* checkName(Tag* tag) {
    return tag != nullptr ? tag->mName.c_str() : nullptr;
}

// The library's side of a pass that the inline check let through. On the first pass it finds the
// tag for `name` as _log() does (the "default" tag for a null name; `name` is ignored once the
// site has its tag); then it makes _log()'s decision on that tag, with the site's limit counting
// only the messages the level lets through. Returns the tag to write the message on, the
// override applied as _log() applies it, or null when nothing is to be written. The caller's
// handle ends the process for a fatal message.
PLOG_EXPORT LogPriority* siteTarget(CallSite* site, const char* name, pipeline_loglevel level,
                                    SiteLimit limit, int64_t count);

// A pass of an unlimited name's site whose tag's level let the message through as the caller
// read it (the inline check, or CallSite::tagPermits()), in one call: the decision of
// siteTarget(), then the changed-name check of siteCheckName() when `nameMayChange` (the name is
// no string literal), then what writeOn() writes and returns. Returns 0 when nothing is written:
// the tag's level changed since the caller read it.
PLOG_EXPORT int siteWrite(CallSite* site, const char* name, bool nameMayChange,
                          pipeline_loglevel level, const char* format, ...)
        __attribute__((format(printf, 5, 6)));

// For a site whose level is pending: whether the site's tag lets `level` through. A suppressed
// pass leaves what _log()'s silent handle leaves (the "default" tag made) and from then on the
// inline check reads the tag's level.
PLOG_EXPORT bool siteLevelPasses(CallSite* site, pipeline_loglevel level);

// A written pass of a name site after its first: when `name` differs from the first pass's name,
// writes one warning record under "pipelinelog" (once per site) naming the file, line and names.
PLOG_EXPORT void siteCheckName(CallSite* site, const char* name);

// PLOG_ENABLED on a name: finds the site's tag as the first pass of a macro does, from then on
// lets the inline check read its level, and says whether the tag lets `level` through now.
PLOG_EXPORT bool siteEnabled(CallSite* site, const char* name, pipeline_loglevel level);

// A held tag's pass that the inline check let through: _log()'s decision on `tag`, with the
// limit counted per tag in `limits` (null for the unlimited forms). Returns the tag to write on,
// the override applied, or null when nothing is to be written.
PLOG_EXPORT LogPriority* heldTarget(LogPriority* tag, pipeline_loglevel level, TagLimits* limits,
                                    SiteLimit limit, int64_t count);

// An unlimited pass on a held tag that the inline check let through, in one call: heldTarget()'s
// decision, then what writeOn() writes and returns. Returns 0 when nothing is written.
PLOG_EXPORT int heldWrite(LogPriority* tag, pipeline_loglevel level, const char* format, ...)
        __attribute__((format(printf, 3, 4)));

// The write of a pass the library decided to write on `tag` (not null): what
// LogMessage(tag, level).__print_log_(format, ...) writes and returns, and then its destructor's
// end of a fatal message, in one call.
PLOG_EXPORT int writeOn(LogPriority* tag, pipeline_loglevel level, const char* format, ...)
        __attribute__((format(printf, 3, 4)));

// PLOG_CHECK's failure: writes "Check failed: <condition>: <message>" at ANDROID_LOG_FATAL under
// `name` ("default" when null), sets the abort message and ends the process.
[[noreturn, gnu::cold]] PLOG_EXPORT void checkFailed(const char* name, const char* condition,
                                                     const char* format, ...)
        __attribute__((format(printf, 3, 4)));

// The end of a macro's message arguments after its format, as the macros hand them on by value:
// a pass's out-of-line part takes them as parameters of its own, so that no argument's variable
// needs an address, and calls with the format as written, so that it stays checked.
struct ArgsEnd {};
template <typename Call>
__attribute__((always_inline)) inline auto withoutEnd(const Call& call, ArgsEnd /*unused*/) {
    return call();
}
template <typename Call, typename First, typename... Rest>
__attribute__((always_inline)) inline auto withoutEnd(const Call& call, const First& first,
                                                      const Rest&... rest) {
    return withoutEnd([&](const auto&... kept) { return call(first, kept...); }, rest...);
}

}  // namespace PLOG_ABI_NAMESPACE
}  // namespace plog_detail

#if defined(PLOG_COMPILED_MAX_LEVEL)
#define PLOG_COMPILED_MAX_LEVEL_ (PLOG_COMPILED_MAX_LEVEL)
#else
#define PLOG_COMPILED_MAX_LEVEL_ INT32_MAX
#endif

// The recorder's hooks in a macro: nothing, unless the unit defines PLOG_RECORDER before it
// includes pipelineLog.h (pipelinelog/capture.h then defines them).
#if !defined(PLOG_RECORDER)
#define PLOG_RECORD_SITE_(plogRecordSite_) static_assert(true, "no recorder")
#define PLOG_RECORD_SUPPRESSED_(plogRecordSite_, plogTag_, plogHeldTags_, plogLevel_, plogCond_, \
                                ...)                                                             \
    do {                                                                                         \
    } while (false)
#endif

// A macro's format, and the message arguments after it followed by plog_detail::ArgsEnd{}: the
// pack split with no preprocessor extension, a call's format being always there.
#define PLOG_FORMAT_(plogFormat_, ...) plogFormat_
#define PLOG_ARGUMENTS_(plogFormat_, ...) __VA_ARGS__

// The body of every logging macro, on a held tag or on a name as the tag argument's type says.
// The generic lambda gives every call site its own statics and makes the macro an expression;
// its parameter says at compile time whether the level is compiled in, and a discarded branch is
// never instantiated, so a stripped site has no static and evaluates nothing. The format is part
// of the variadic pack, so no call needs a preprocessor extension. Only the first test, and the
// flight recorder's one load, run on a suppressed message. A name is evaluated on the site's first
// pass, for the lookup, and on its later written passes, for the changed-name check; a held tag on
// every pass. The check is forced inline and the rest of a pass is out of line, so the check sits
// in the caller's code and a function holding the macro stays small enough to be inlined wherever
// it is used. The out-of-line parts take the message arguments as parameters, by value, evaluated
// where the decision allows them (a pass the library decides first evaluates them only when the
// message is written), so that no variable given as an argument needs an address of its own.
#define PLOG_CALL_SITE_(plogLevel_, plogTag_, plogLimit_, plogCount_, plogCond_, ...)              \
    ([&](auto plogCompiledIn_) __attribute__((always_inline)) {                                    \
        if constexpr (!decltype(plogCompiledIn_)::value) {                                         \
            return 0;                                                                              \
        } else {                                                                                   \
            /* The write of a pass whose message is to be written: the arguments come by value. */ \
            const auto plogPrint_ = [&](LogPriority* const plogWrite_, auto... plogArgs_)          \
                    __attribute__((noinline, cold)) {                                              \
                return plog_detail::withoutEnd(                                                    \
                        [&](const auto&... plogRest_) {                                            \
                            return plog_detail::writeOn(plogWrite_, (plogLevel_),                  \
                                                        PLOG_FORMAT_(__VA_ARGS__, 0),              \
                                                        plogRest_...);                             \
                        },                                                                         \
                        plogArgs_...);                                                             \
            };                                                                                     \
            if constexpr (plog_detail::isHeldTag<decltype(plogTag_)>()) {                          \
                LogPriority* const plogHeld_ =                                                     \
                        plog_detail::dependOn<decltype(plogCompiledIn_)>((plogTag_));              \
                PLOG_RECORD_SITE_(sPlogRecordSite_);                                               \
                if (__builtin_expect(!plog_detail::heldMayPermit(plogHeld_, (plogLevel_)), 1)) {   \
                    PLOG_RECORD_SUPPRESSED_(sPlogRecordSite_, plogHeld_, true, plogLevel_,         \
                                            plogCond_, __VA_ARGS__);                               \
                    return 0;                                                                      \
                }                                                                                  \
                if (!(plogCond_)) return 0;                                                        \
                if constexpr (plog_detail::SiteLimit::plogLimit_ ==                                \
                              plog_detail::SiteLimit::None) {                                      \
                    /* Nothing to evaluate lazily: one call decides and writes. */                 \
                    const auto plogHeldWrite_ = [&](LogPriority* const plogTagPassed_,             \
                                                    auto... plogArgs_)                             \
                            __attribute__((noinline, cold)) {                                      \
                        return plog_detail::withoutEnd(                                            \
                                [&](const auto&... plogRest_) {                                    \
                                    return plog_detail::heldWrite(plogTagPassed_, (plogLevel_),    \
                                                                  PLOG_FORMAT_(__VA_ARGS__, 0),    \
                                                                  plogRest_...);                   \
                                },                                                                 \
                                plogArgs_...);                                                     \
                    };                                                                             \
                    return plogHeldWrite_(plogHeld_,                                               \
                                          PLOG_ARGUMENTS_(__VA_ARGS__, plog_detail::ArgsEnd{}));   \
                }                                                                                  \
                const auto plogTarget_ = [&](LogPriority* const plogTagPassed_,                    \
                                             int64_t plogCounted_) __attribute__((noinline))       \
                                                 ->LogPriority* {                                  \
                    static plog_detail::TagLimits sPlogLimits_;                                    \
                    LogPriority* const plogWrite_ = plog_detail::heldTarget(                       \
                            plogTagPassed_, (plogLevel_), &sPlogLimits_,                           \
                            plog_detail::SiteLimit::plogLimit_, plogCounted_);                     \
                    if (plogWrite_ == nullptr) {                                                   \
                        PLOG_RECORD_SUPPRESSED_(sPlogRecordSite_, plogTagPassed_, true,            \
                                                plogLevel_, true, __VA_ARGS__);                    \
                    }                                                                              \
                    return plogWrite_;                                                             \
                };                                                                                 \
                LogPriority* const plogWrite_ =                                                    \
                        plogTarget_(plogHeld_, static_cast<int64_t>(plogCount_));                  \
                if (plogWrite_ == nullptr) return 0;                                               \
                return plogPrint_(plogWrite_,                                                      \
                                  PLOG_ARGUMENTS_(__VA_ARGS__, plog_detail::ArgsEnd{}));           \
            } else {                                                                               \
                static plog_detail::CallSite sPlogCallSite_(__FILE__, __LINE__);                   \
                /* An unlimited form without a condition has nothing else to evaluate lazily. */   \
                constexpr bool plogPlain_ =                                                        \
                        plog_detail::SiteLimit::plogLimit_ == plog_detail::SiteLimit::None &&      \
                        plog_detail::spelledTrue(#plogCond_);                                      \
                PLOG_RECORD_SITE_(sPlogRecordSite_);                                               \
                if (__builtin_expect(!sPlogCallSite_.mayPermit((plogLevel_)), 1)) {                \
                    PLOG_RECORD_SUPPRESSED_(sPlogRecordSite_,                                      \
                                            sPlogCallSite_.mTag.load(std::memory_order_acquire),   \
                                            false, plogLevel_, plogCond_, __VA_ARGS__);            \
                    return 0;                                                                      \
                }                                                                                  \
                /* A site that has no level to read yet: the library decides the level first. */   \
                const auto plogPending_ = [&]() __attribute__((noinline)) {                        \
                    if (!sPlogCallSite_.unresolvedOrPermits((plogLevel_)) &&                       \
                        !plog_detail::siteLevelPasses(&sPlogCallSite_, (plogLevel_))) {            \
                        PLOG_RECORD_SUPPRESSED_(                                                   \
                                sPlogRecordSite_,                                                  \
                                sPlogCallSite_.mTag.load(std::memory_order_acquire), false,        \
                                plogLevel_, plogCond_, __VA_ARGS__);                               \
                        return false;                                                              \
                    }                                                                              \
                    return true;                                                                   \
                };                                                                                 \
                /* Then whether the message is written, and on which tag, the first pass say. */   \
                const auto plogTarget_ = [&](int64_t plogCounted_) __attribute__((noinline))       \
                                                 ->LogPriority* {                                  \
                    if constexpr (plogPlain_) {                                                    \
                        if (!plogPending_()) return nullptr;                                       \
                    }                                                                              \
                    const bool plogFirst_ = !sPlogCallSite_.resolved();                            \
                    LogPriority* const plogWrite_ = plog_detail::siteTarget(                       \
                            &sPlogCallSite_,                                                       \
                            plogFirst_ ? plog_detail::nameOf(                                      \
                                                 plog_detail::dependOn<decltype(plogCompiledIn_)>( \
                                                         (plogTag_)))                              \
                                       : nullptr,                                                  \
                            (plogLevel_), plog_detail::SiteLimit::plogLimit_, plogCounted_);       \
                    if (plogWrite_ == nullptr) {                                                   \
                        PLOG_RECORD_SUPPRESSED_(                                                   \
                                sPlogRecordSite_,                                                  \
                                sPlogCallSite_.mTag.load(std::memory_order_acquire), false,        \
                                plogLevel_, true, __VA_ARGS__);                                    \
                        return nullptr;                                                            \
                    }                                                                              \
                    if (!plogFirst_ &&                                                             \
                        !plog_detail::isLiteralName<decltype(plogTag_)>(#plogTag_)) {              \
                        plog_detail::siteCheckName(                                                \
                                &sPlogCallSite_,                                                   \
                                plog_detail::nameOf(                                               \
                                        plog_detail::dependOn<decltype(plogCompiledIn_)>(          \
                                                (plogTag_))));                                     \
                    }                                                                              \
                    return plogWrite_;                                                             \
                };                                                                                 \
                if constexpr (!plogPlain_) {                                                       \
                    if (!sPlogCallSite_.levelKnown() &&                                            \
                        !sPlogCallSite_.unresolvedOrPermits((plogLevel_)) && !plogPending_()) {    \
                        return 0;                                                                  \
                    }                                                                              \
                    if (!(plogCond_)) return 0;                                                    \
                }                                                                                  \
                if constexpr (plog_detail::SiteLimit::plogLimit_ ==                                \
                              plog_detail::SiteLimit::None) {                                      \
                    if (__builtin_expect(sPlogCallSite_.levelKnown() ||                            \
                                                 sPlogCallSite_.tagPermits((plogLevel_)),          \
                                         1)) {                                                     \
                        /* The tag's level let it through: one call decides and writes. */         \
                        const auto plogSiteWrite_ = [&](auto... plogArgs_)                         \
                                __attribute__((noinline, cold)) {                                  \
                            return plog_detail::withoutEnd(                                        \
                                    [&](const auto&... plogRest_) {                                \
                                        return plog_detail::siteWrite(                             \
                                                &sPlogCallSite_,                                   \
                                                plog_detail::nameOf(plog_detail::dependOn<         \
                                                                    decltype(plogCompiledIn_)>(    \
                                                        (plogTag_))),                              \
                                                !plog_detail::isLiteralName<decltype(plogTag_)>(   \
                                                        #plogTag_),                                \
                                                (plogLevel_), PLOG_FORMAT_(__VA_ARGS__, 0),        \
                                                plogRest_...);                                     \
                                    },                                                             \
                                    plogArgs_...);                                                 \
                        };                                                                         \
                        return plogSiteWrite_(                                                     \
                                PLOG_ARGUMENTS_(__VA_ARGS__, plog_detail::ArgsEnd{}));             \
                    }                                                                              \
                }                                                                                  \
                LogPriority* const plogWrite_ = plogTarget_(static_cast<int64_t>(plogCount_));     \
                if (plogWrite_ == nullptr) return 0;                                               \
                return plogPrint_(plogWrite_,                                                      \
                                  PLOG_ARGUMENTS_(__VA_ARGS__, plog_detail::ArgsEnd{}));           \
            }                                                                                      \
        }                                                                                          \
    }(std::integral_constant<bool, (PLOG_COMPILED_MAX_LEVEL_) >= (plogLevel_)>{}))

// PLOG_ENABLED: the inline check alone, on a held tag or on a name's own site. A level above
// PLOG_COMPILED_MAX_LEVEL is never enabled: its macros are compiled out.
#define PLOG_ENABLED_(plogTag_, plogLevel_)                                                      \
    ([&](auto plogDependent_) __attribute__((always_inline)) {                                   \
        const pipeline_loglevel plogAsked_ = plog_detail::asLevel(plogLevel_);                   \
        if (static_cast<int64_t>(plogAsked_) > static_cast<int64_t>(PLOG_COMPILED_MAX_LEVEL_)) { \
            return false;                                                                        \
        }                                                                                        \
        if constexpr (plog_detail::isHeldTag<decltype(plogTag_)>()) {                            \
            LogPriority* const plogHeld_ = plog_detail::depend(plogDependent_, (plogTag_));      \
            return __builtin_expect(plog_detail::heldMayPermit(plogHeld_, plogAsked_), 0) &&     \
                   plogHeld_ != nullptr;                                                         \
        } else {                                                                                 \
            static plog_detail::CallSite sPlogCallSite_(__FILE__, __LINE__);                     \
            if (__builtin_expect(!sPlogCallSite_.mayPermit(plogAsked_), 1)) return false;        \
            if (sPlogCallSite_.levelKnown()) return true;                                        \
            return plog_detail::siteEnabled(&sPlogCallSite_,                                     \
                                            sPlogCallSite_.resolved()                            \
                                                    ? nullptr                                    \
                                                    : plog_detail::nameOf(plog_detail::depend(   \
                                                              plogDependent_, (plogTag_))),      \
                                            plogAsked_);                                         \
        }                                                                                        \
    }(0))

#define PLOG_CHECK_(cond, tag, ...)               \
    (__builtin_expect(static_cast<bool>(cond), 1) \
             ? 0                                  \
             : (plog_detail::checkFailed(plog_detail::checkName(tag), #cond, __VA_ARGS__), 0))
