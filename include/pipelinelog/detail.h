// The machinery behind pipelineLog.h: what its macros expand to, the state of a call site and the
// library calls they make. Included by pipelineLog.h; nothing here is for a program to use
// directly. Its layout is versioned: see pipelinelog/abi.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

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

// The macro a catalogued site is: a name (a string literal, or one that may change), a held tag,
// PLOG_ENABLED (on a literal, or on a name that may change), PLOG_CHECK or PLOG_RAW.
enum class SiteKind : int32_t { Name, Names, Held, Enabled, EnabledNames, Check, Raw };

// The level of a catalogued PLOG_CHECK or PLOG_RAW site, which has none of its own or takes it at
// run time.
constexpr int32_t kSiteLevelNone = INT32_MIN;

// The counts of a site's written messages since the process began, and the flood view's window
// over them: the counts when it began, and the last whole window's. The library's alone.
struct SiteCounts {
    std::atomic<uint64_t> mLines{0};  // negated (0 less the lines): see linesOf()
    std::atomic<uint64_t> mBytes{0};
    std::atomic<int64_t> mWindowStart{0};  // the steady clock's nanoseconds; 0: not yet begun
    std::atomic<uint64_t> mWindowLines{0};
    std::atomic<uint64_t> mWindowBytes{0};
    std::atomic<uint64_t> mLastLines{0};    // lines of the last whole window
    std::atomic<uint64_t> mLastBytes{0};    // bytes of the last whole window
    std::atomic<int64_t> mLastDuration{0};  // its length in nanoseconds; 0: none yet
    std::atomic<int64_t> mWarnedAt{0};      // when the rate warning was last written
    // The cap: lines a second the site may write (0: none), the second being counted and its
    // lines, and the lines dropped in it, said in a record when the second is over.
    std::atomic<int32_t> mCap{0};
    std::atomic<int32_t> mCapLines{0};
    std::atomic<int64_t> mCapSecond{0};
    std::atomic<uint64_t> mDropped{0};
};

// The bits of SiteEntry::mSpecial (and, but kSiteUnjoined, of CallSite::mFlags).
constexpr uint32_t kSiteSelected = 1;
constexpr uint32_t kSiteCapped = 2;
constexpr uint32_t kSiteUnjoined = 8;
// A site on a name that may change while a selection gives one of its tags a level of its own
// there (the library keeps the level per site and tag): SiteEntry::mSpecial only.
constexpr uint32_t kSiteTagSelected = 16;

// A call site as the catalogue knows it from the moment its component is loaded, whether or not
// it ever runs: the macro's constants, then what the library keeps for the site. A static of the
// site's own, constant-initialized, named by the component's site section (SiteSection) or,
// where the toolchain has none, joined to the catalogue by the site's first pass.
struct SiteEntry {
    constexpr SiteEntry(const void* module, const char* file, const char* function,
                        const char* format, int32_t line, int32_t level, SiteLimit limit,
                        SiteKind kind, bool inSection)
        : mModule(module),
          mFile(file),
          mFunction(function),
          mFormat(format),
          mLine(line),
          mLevel(level),
          mLimit(limit),
          mKind(kind),
          mJoined(inSection),
          mInSection(inSection),
          mSpecial(inSection ? 0 : kSiteUnjoined) {}
    SiteEntry(const SiteEntry&) = delete;
    SiteEntry& operator=(const SiteEntry&) = delete;

    const void* const mModule;  // the component's SiteSection: the entry goes when it does
    const char* const mFile;
    const char* const mFunction;  // the caller's __func__
    const char* const mFormat;    // as written; null for PLOG_ENABLED
    const int32_t mLine;
    const int32_t mLevel;  // the macro's, or kSiteLevelNone
    const SiteLimit mLimit;
    const SiteKind mKind;
    // The site's CallSite or NameSite once a pass of it reached the library, for its tags.
    std::atomic<void*> mState{nullptr};
    SiteCounts mCounts;
    // Set once the site is in the catalogue by its component's site section, or once it joined
    // by a pass (a component without one).
    std::atomic<bool> mJoined;
    const bool mInSection;  // named in its component's site section
    // What makes the site's written pass take more than the common steps, one word for one
    // test: kSiteSelected while a selection gives it a level of its own, mSiteLevel, in place of
    // its tag's (a string literal's site only; its inline check then reads mSiteLevel),
    // kSiteTagSelected while a selection gives one of a varying name's tags a level of its own,
    // kSiteCapped while its lines are capped (mCounts.mCap), and kSiteUnjoined until a site
    // without a site section has joined the catalogue.
    std::atomic<uint32_t> mSpecial;
    pipeline_loglevel mSiteLevel = static_cast<pipeline_loglevel>(0);  // atomic loads and stores
};

// The catalogue's side of a component: the one object of each component (executable or shared
// library; hidden, so never shared between them) whose construction adds the component's site
// section to the library's catalogue and whose destruction, at exit or dlclose(), takes it out
// with every site that joined under it. A site's SiteEntry names it, so that only a component
// with call sites has one.
class SiteSection {
  public:
    SiteSection();
    ~SiteSection();
    SiteSection(const SiteSection&) = delete;
    SiteSection& operator=(const SiteSection&) = delete;
};

// Adds the sites named from `begin` to `end` (the component's site section; empty where the
// toolchain has none) under `module`, once; each name is the address of a SiteEntry whose size
// is `entrySize`.
PLOG_EXPORT void catalogueAdd(const void* module, SiteEntry* const* begin, SiteEntry* const* end,
                              size_t entrySize);
// Takes out every site of `module`, whether from its section or joined by a pass. Once it
// returns, the library refers to none of them.
PLOG_EXPORT void catalogueRemove(const void* module);
// A site of a component without a site section, at its first pass: joins the catalogue.
PLOG_EXPORT void catalogueJoin(SiteEntry* entry);

}  // namespace PLOG_ABI_NAMESPACE
}  // namespace plog_detail

// The site section: every site's SiteEntry is named by a pointer in the section "plog_sites_v<N>"
// of its component, whose bounds the linker gives each ELF component as __start_ and __stop_
// symbols (hidden: each component's own). Weak, so that a component without sites has none.
// Where the toolchain cannot (no ELF; GCC, which leaves a named section off the statics of an
// inline function or a template, every macro's among them) or a unit defines
// PLOG_NO_SITE_SECTION (as a test does), a site joins the catalogue at its first pass instead.
#define PLOG_SITE_STRING2_(x) #x
#define PLOG_SITE_STRING_(x) PLOG_SITE_STRING2_(x)
#define PLOG_SITE_SECTION_NAME_ "plog_sites_v" PLOG_SITE_STRING_(PLOG_ABI_VERSION)
#define PLOG_SITE_START_ PLOG_ABI_JOIN_(__start_plog_sites_v, PLOG_ABI_VERSION)
#define PLOG_SITE_STOP_ PLOG_ABI_JOIN_(__stop_plog_sites_v, PLOG_ABI_VERSION)
#if defined(__ELF__)
// NOLINTBEGIN(bugprone-reserved-identifier): the names the linker gives the section's bounds.
extern "C" __attribute__((weak, visibility("hidden")))
plog_detail::SiteEntry* const PLOG_SITE_START_[];
extern "C" __attribute__((weak, visibility("hidden")))
plog_detail::SiteEntry* const PLOG_SITE_STOP_[];
// NOLINTEND(bugprone-reserved-identifier)
#endif
#if defined(__ELF__) && defined(__clang__) && !defined(PLOG_NO_SITE_SECTION)
// Retained, so that a linker that collects sections no code refers to (lld's start-stop-gc)
// keeps it.
#if defined(__has_attribute) && __has_attribute(retain)
#define PLOG_SITE_KEPT_ __attribute__((section(PLOG_SITE_SECTION_NAME_), used, retain))
#else
#define PLOG_SITE_KEPT_ __attribute__((section(PLOG_SITE_SECTION_NAME_), used))
#endif
// Names `entry` in the component's site section.
#define PLOG_SITE_NAMED_(plogEntry_) \
    static plog_detail::SiteEntry* plogEntry_##At_ PLOG_SITE_KEPT_ = &plogEntry_
#define PLOG_SITE_IN_SECTION_ true
#else
#define PLOG_SITE_NAMED_(plogEntry_) static_assert(true, "sites join at their first pass")
#define PLOG_SITE_IN_SECTION_ false
#endif

namespace plog_detail {
inline namespace PLOG_ABI_NAMESPACE {

inline SiteSection::SiteSection() {
#if defined(__ELF__)
    catalogueAdd(this, PLOG_SITE_START_, PLOG_SITE_STOP_, sizeof(SiteEntry));
#else
    catalogueAdd(this, nullptr, nullptr, sizeof(SiteEntry));
#endif
}
inline SiteSection::~SiteSection() {
    catalogueRemove(this);
}

// The component's one SiteSection; hidden, so that no other component shares it.
inline SiteSection gSiteSection __attribute__((visibility("hidden")));

// The state of one call site: a static of the site's own, constant-initialized (no guard, no
// constructor at run time) and with nothing shared with other sites or other components, so a
// component that holds call sites can be unloaded. It keeps the tag its first pass found and the
// address of the level the inline check reads: its own level, which no message passes, until the
// library has decided a pass of the site's own, then the tag's. The library reads and writes it.
class CallSite {
  public:
    constexpr explicit CallSite(SiteEntry* entry) : mEntry(entry) {}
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
    // What makes the site's written pass take more than the common steps, one word for one
    // test (the library's): kSiteSelected and kSiteCapped as its catalogue entry has them, set
    // and cleared under the catalogue's lock; kSiteNullName, set by the first pass when the name
    // was null (read after an acquire load of mTag).
    std::atomic<uint32_t> mFlags{0};
    SiteEntry* const mEntry;  // the site in the catalogue
};
constexpr uint32_t kSiteNullName = 4;

// A limited form's counts on held tags, per tag at one line: each tag gets a slot, with a fresh
// count, while one is free or held by a destroyed tag; while all kTags slots' tags live, further
// tags share mOverflow. Constant-initialized, a static of the site's own.
struct TagLimits {
    static constexpr int kTags = 16;
    struct Slot {
        // The tag's serial, a number of the library's that no other tag ever has (not its
        // address, which a later tag may share); 0 while the slot is free.
        std::atomic<uint64_t> mSerial{0};
        std::atomic<int64_t> mState{0};  // as CallSite::mLimitState
    };
    Slot mSlots[kTags];
    std::atomic<int64_t> mOverflow{0};
};

// The state of a call site whose name may change from one pass to the next (any name but a
// string literal): the tags it knows, each with the address its name was last given at. The
// address is a hint only (a reused buffer keeps its address and changes its name): a pass takes a
// known tag only when its name's bytes equal the tag's name. Constant-initialized, a static of
// the site's own. The library fills it; a limited form's counts per tag are in its TagLimits.
class NameSite {
  public:
    static constexpr int kNames = 4;
    struct Known {
        constexpr explicit Known(const char* none) : mAt(none) {}
        // Where the inline check looks for the name: the site's own mNoName, which no caller
        // passes, until the tag is stored and the site's suppressed passes need the library no
        // more (the "default" tag made); stored after mTag, with release.
        std::atomic<const char*> mAt;
        // The address the library last found the tag's name at, for its own look.
        std::atomic<const char*> mSeenAt{nullptr};
        // Never null once mAt or mSeenAt holds an address; replaced by another tag only when a
        // name finds every slot taken.
        std::atomic<LogPriority*> mTag{nullptr};
    };
    constexpr explicit NameSite(SiteEntry* entry)
        : mKnown{Known(&mNoName), Known(&mNoName), Known(&mNoName), Known(&mNoName)},
          mEntry(entry) {}
    NameSite(const NameSite&) = delete;
    NameSite& operator=(const NameSite&) = delete;

    // The known tag whose name `name` is, or null: a look at the addresses, then one compare of
    // the bytes (never past the NUL of either); null for a null name. A template, so that
    // LogPriority need only be complete where a macro expands.
    template <typename Tag = LogPriority>
    __attribute__((always_inline)) Tag* known(const char* name) const {
        // No slot holds a null address; a name known to be null at compile time skips the look.
        if (__builtin_constant_p(name == nullptr) && name == nullptr) return nullptr;
        Tag* const tag = taggedAt<0, Tag>(name);
        if (tag == nullptr) return nullptr;
        return __builtin_strcmp(name, tag->mName.c_str()) == 0 ? tag : nullptr;
    }
    // The tag of the first slot, from `kSlot` on, whose address is `name`, or null: a compare
    // and a branch a slot, unrolled.
    template <int kSlot, typename Tag>
    __attribute__((always_inline)) Tag* taggedAt(const char* name) const {
        if constexpr (kSlot == kNames) {
            return nullptr;
        } else {
            // Acquire pairs with the library's release: an address seen comes with its tag.
            if (__builtin_expect(mKnown[kSlot].mAt.load(std::memory_order_acquire) == name,
                                 kSlot == 0)) {
                Tag* const tag = mKnown[kSlot].mTag.load(std::memory_order_acquire);
                // A slot shows an address only once its tag is stored, never null again.
                if (tag == nullptr) __builtin_unreachable();
                return tag;
            }
            return taggedAt<kSlot + 1, Tag>(name);
        }
    }

    // The known tag whose name `name` is, found where the library last saw the name (mSeenAt):
    // what known() finds once the inline check may read the tag's level, for a pass to be
    // written before then. Null for a null name.
    template <typename Tag = LogPriority>
    __attribute__((always_inline)) Tag* seen(const char* name) const {
        if (name == nullptr) return nullptr;  // a slot not seen yet holds null
        Tag* const tag = seenAt<0, Tag>(name);
        if (tag == nullptr) return nullptr;
        return __builtin_strcmp(name, tag->mName.c_str()) == 0 ? tag : nullptr;
    }
    template <int kSlot, typename Tag>
    __attribute__((always_inline)) Tag* seenAt(const char* name) const {
        if constexpr (kSlot == kNames) {
            return nullptr;
        } else {
            // Acquire pairs with the library's release: an address seen comes with its tag.
            if (mKnown[kSlot].mSeenAt.load(std::memory_order_acquire) == name) {
                return mKnown[kSlot].mTag.load(std::memory_order_acquire);
            }
            return seenAt<kSlot + 1, Tag>(name);
        }
    }

    const char mNoName = '\0';
    Known mKnown[kNames];
    // The slot the next new name takes once every slot holds a tag.
    std::atomic<uint32_t> mNext{0};
    SiteEntry* const mEntry;  // the site in the catalogue
};

// A limited form's name site: its counts per tag, as a held tag's line keeps them.
struct LimitedNameSite : NameSite {
    constexpr explicit LimitedNameSite(SiteEntry* entry) : NameSite(entry) {}
    TagLimits mLimits;
};

// What a macro's tag argument is, by its type: a held tag, or a name (a C string, a
// std::string, null).
template <typename Tag>
constexpr bool isHeldTag() {
    return std::is_same<typename std::decay<Tag>::type, LogPriority*>::value;
}

// A macro's tag argument as a pass uses it: a name as a C string, a held tag as it is. The held
// form is a template, so that a null pointer constant (0, NULL) is a null name, as _log() takes it.
inline const char* tagArgument(const char* name) {
    return name;
}
inline const char* tagArgument(const std::string& name) {
    return name.c_str();
}
template <typename Tag,
          typename = typename std::enable_if<std::is_same<Tag, LogPriority>::value>::type>
Tag* tagArgument(Tag* tag) {
    return tag;
}

// The name PLOG_CHECK writes under, from tagArgument(): the name, or the held tag's name; null
// for "default".
inline const char* checkName(const char* name) {
    return name;
}
template <typename Tag,
          typename = typename std::enable_if<std::is_same<Tag, LogPriority>::value>::type>
const char* checkName(Tag* tag) {
    return tag != nullptr ? tag->mName.c_str() : nullptr;
}

// Whether a name argument is a string literal. Only its spelling can tell (a literal and a
// `const char[]` member have the same type); its type rules out `"a" + i`. A literal cannot
// change, so its site skips the changed-name check. The one decision made by a spelling.
template <typename Name>
constexpr bool isStringLiteral(const char* spelling) {
    return spelling[0] == '"' && std::is_array<typename std::remove_reference<Name>::type>::value;
}

// The condition of the forms that take none: true, and known to be by its type.
struct Always {
    constexpr explicit operator bool() const { return true; }
};

// Checks a macro's format against its arguments where the macro expands; never called.
__attribute__((format(printf, 1, 2))) inline void checkFormat(const char* /*format*/, ...) {}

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

// The library's side of a pass that the inline check let through. On the first pass it finds the
// tag for `name` as _log() does (the "default" tag for a null name; `name` is ignored once the
// site has its tag); then it makes _log()'s decision on that tag, with the site's limit counting
// only the messages the level lets through. Returns the tag to write the message on, the
// override applied as _log() applies it, or null when nothing is to be written. The caller's
// handle ends the process for a fatal message.
PLOG_EXPORT LogPriority* siteTarget(CallSite* site, const char* name, pipeline_loglevel level,
                                    SiteLimit limit, int64_t count);

// A pass of an unlimited string literal's site whose level let the message through as the caller
// read it (the inline check, or CallSite::tagPermits()), in one call: the decision of
// siteTarget(), then what writeOn() writes and returns. Returns 0 when nothing is written: the
// level changed since the caller read it, or the site's cap dropped the line.
PLOG_EXPORT int siteWrite(CallSite* site, const char* name, pipeline_loglevel level,
                          const char* format, ...) __attribute__((format(printf, 4, 5)));

// For a site whose level is pending: whether the site's tag lets `level` through. A suppressed
// pass leaves what _log()'s silent handle leaves (the "default" tag made) and from then on the
// inline check reads the tag's level.
PLOG_EXPORT bool siteLevelPasses(CallSite* site, pipeline_loglevel level);

// PLOG_ENABLED on a name: finds the site's tag as the first pass of a macro does, from then on
// lets the inline check read its level, and says whether the tag lets `level` through now.
PLOG_EXPORT bool siteEnabled(CallSite* site, const char* name, pipeline_loglevel level);

// A pass of a name site (a name that may change) whose name the inline check did not find among
// its known tags: finds the tag for `name` as _log() does (by its bytes among the known tags, no
// lock; else by name under Logger::sMutex, kept in the site; the "default" tag for a null name)
// and makes _log()'s decision on it, the limit counted per tag in `limits` (null for the
// unlimited forms). Returns the tag to write on, the override applied, or null.
PLOG_EXPORT LogPriority* namesTarget(NameSite* site, const char* name, pipeline_loglevel level,
                                     TagLimits* limits, SiteLimit limit, int64_t count);

// The tag a name site knows for `name` by its bytes, or null; looks nothing up, takes no lock.
PLOG_EXPORT LogPriority* namesKnown(NameSite* site, const char* name);

// PLOG_ENABLED on a name that may change, not found among the site's known tags: finds its tag
// as namesTarget() does and says whether it lets `level` through now.
PLOG_EXPORT bool namesEnabled(NameSite* site, const char* name, pipeline_loglevel level);

// The inline check of a tag a name site knows, which is never null. A template, so that
// LogPriority need only be complete where a macro expands.
template <typename Tag>
__attribute__((always_inline)) inline bool knownMayPermit(const Tag* tag, pipeline_loglevel level) {
    return __atomic_load_n(&tag->mLevel, __ATOMIC_RELAXED) >= level;
}

// A held tag's pass that the inline check let through: _log()'s decision on `tag`, with the
// limit counted per tag in `limits` (null for the unlimited forms). Returns the tag to write on,
// the override applied, or null when nothing is to be written.
PLOG_EXPORT LogPriority* heldTarget(LogPriority* tag, pipeline_loglevel level, TagLimits* limits,
                                    SiteLimit limit, int64_t count);

// An unlimited pass on a held tag that the inline check let through, in one call: heldTarget()'s
// decision, then what writeOn() writes and returns. Returns 0 when nothing is written.
PLOG_EXPORT int heldWrite(SiteEntry* site, LogPriority* tag, pipeline_loglevel level,
                          const char* format, ...) __attribute__((format(printf, 4, 5)));

// The write of a pass the library decided to write on `tag` (not null) at the site `site`: what
// LogMessage(tag, level).__print_log_(format, ...) writes and returns (the level read again being
// the site's own where a selection gives it one; 0 when the site's cap drops the line), counted
// for the site, and then its destructor's end of a fatal message, in one call.
PLOG_EXPORT int writeOn(SiteEntry* site, LogPriority* tag, pipeline_loglevel level,
                        const char* format, ...) __attribute__((format(printf, 4, 5)));

// PLOG_CHECK's failure: writes "Check failed: <condition>: <message>" at ANDROID_LOG_FATAL under
// `name` ("default" when null), sets the abort message and ends the process.
[[noreturn, gnu::cold]] PLOG_EXPORT void checkFailed(const char* name, const char* condition,
                                                     const char* format, ...)
        __attribute__((format(printf, 3, 4)));
// The same, for the site `site`, which joins the catalogue first where it is not in it yet (a
// component without a site section), taking no lock.
[[noreturn, gnu::cold]] PLOG_EXPORT void checkFailedAt(SiteEntry* site, const char* name,
                                                       const char* condition, const char* format,
                                                       ...) __attribute__((format(printf, 4, 5)));

// A macro form's constants: its level, its limit, whether it has a condition, and whether its
// name may change from one pass to the next (it is no string literal).
template <pipeline_loglevel kLevel, SiteLimit kLimit, bool kCondition, bool kNameMayChange>
struct Form {
    static constexpr pipeline_loglevel level() { return kLevel; }
    static constexpr SiteLimit limit() { return kLimit; }
    // Neither a limit nor a condition: nothing is left to evaluate lazily but the arguments.
    static constexpr bool plain() { return kLimit == SiteLimit::None && !kCondition; }
    static constexpr bool nameMayChange() { return kNameMayChange; }
};

// What only a macro's expansion can hold, each part a closure evaluated when a pass asks for it:
// the tag argument and the message arguments, each handed to a call within the full expression
// that evaluates it (a temporary std::string name lives through the call); the condition; the
// count; the format as written; the recorder's hook of a suppressed pass; and the site's
// catalogue entry.
template <typename TagTo, typename CondOf, typename CountOf, typename ArgsTo, typename FormatOf,
          typename Record, typename EntryOf>
struct Expansion {
    TagTo tagTo;
    CondOf condOf;
    CountOf countOf;
    ArgsTo argsTo;
    FormatOf formatOf;
    Record record;  // record(tagOf, heldTags): the recorder's hook of a suppressed pass
    EntryOf entryOf;
};
template <typename... Parts>
Expansion(Parts...) -> Expansion<Parts...>;

// The parts an out-of-line part of a pass reaches: the site's static, its name (a name site's
// only), the format, the recorder's hook and the site's catalogue entry. None of them reaches a
// variable given as a condition, a count or a message argument (but the recorder's hook, where a
// unit defines PLOG_RECORDER), so that no such variable needs an address. The parts are its bases,
// not its members: with parts that hold nothing it is an empty class, which Clang on 64-bit Arm
// passes without setting a register (a struct of four empty members it sets to zero).
template <typename State, typename NameTo, typename FormatOf, typename Record, typename EntryOf>
struct OutOfLine : State, NameTo, FormatOf, Record, EntryOf {
    // The site's CallSite, or a held tag's TagLimits.
    decltype(auto) state() const { return static_cast<const State&>(*this)(); }
    // The site's catalogue entry, a static of its own.
    SiteEntry* entry() const { return &static_cast<const EntryOf&>(*this)(); }
    template <typename Use>
    decltype(auto) nameTo(const Use& use) const {
        return static_cast<const NameTo&>(*this)(use);
    }
    const char* formatOf() const { return static_cast<const FormatOf&>(*this)(); }
    template <typename TagOf, typename WithCondition>
    void record(const TagOf& tagOf, WithCondition withCondition) const {
        const Record& hook = *this;
        hook(tagOf, withCondition);
    }
};
template <typename... Parts>
OutOfLine(Parts...) -> OutOfLine<Parts...>;
struct NoName {};  // a held tag's: its pass takes the tag as a parameter
struct Identity {
    template <typename T>
    T operator()(T value) const {
        return value;
    }
};

// The end of a macro's message arguments after its format, as the macros hand them on by value:
// a pass's out-of-line part takes them as parameters of its own, so that no argument's variable
// needs an address. withoutEnd() calls with them all but that end.
struct ArgsEnd {};
template <typename Call, typename Args, size_t... kUsed>
__attribute__((always_inline)) inline auto callWith(const Call& call, const Args& args,
                                                    std::index_sequence<kUsed...> /*unused*/) {
    return call(std::get<kUsed>(args)...);
}
template <typename Call, typename... Args>
__attribute__((always_inline)) inline auto withoutEnd(const Call& call, const Args&... args) {
    return callWith(call, std::forward_as_tuple(args...),
                    std::make_index_sequence<sizeof...(Args) - 1>{});
}

// The format reaches the library's calls below through the expansion's closure: the compiler
// checked it with the arguments where the macro expanded (checkFormat()).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

// The write of a pass, out of line and cold: `write(out, format, arguments...)`, `out` made of
// its parts. The parts come by value, empty or a few references, so that nothing of the caller's
// needs an address, and one by one: GCC drops a part that holds nothing, where it sets a register
// for an OutOfLine of empty parts.
template <typename State, typename NameTo, typename FormatOf, typename Record, typename EntryOf,
          typename Write, typename... Args>
[[gnu::noinline, gnu::cold]] int writePass(Write write, Args... args, State state, NameTo nameTo,
                                           FormatOf formatOf, Record record, EntryOf entryOf) {
    const OutOfLine<State, NameTo, FormatOf, Record, EntryOf> out{state, nameTo, formatOf, record,
                                                                  entryOf};
    return write(out, out.formatOf(), args...);
}
// Calls writePass() with the arguments less their end, the parts last: on 64-bit Arm an empty
// part may take a register, which before the arguments would move every one of them.
template <typename State, typename NameTo, typename FormatOf, typename Record, typename EntryOf,
          typename Write, typename... Args>
__attribute__((always_inline)) inline int writeLater(
        const OutOfLine<State, NameTo, FormatOf, Record, EntryOf>& out, const Write& write,
        const Args&... args) {
    return withoutEnd(
            [&](const auto&... kept) {
                return writePass<State, NameTo, FormatOf, Record, EntryOf, Write,
                                 typename std::decay<decltype(kept)>::type...>(
                        write, kept..., static_cast<const State&>(out),
                        static_cast<const NameTo&>(out), static_cast<const FormatOf&>(out),
                        static_cast<const Record&>(out), static_cast<const EntryOf&>(out));
            },
            args...);
}

// A held tag's limited pass that its level let through: the library's decision, the limit
// counted per tag in the site's TagLimits.
template <typename Form, typename Out>
[[gnu::noinline]] LogPriority* heldDecision(Out out, LogPriority* tag, int64_t counted) {
    LogPriority* const write = heldTarget(tag, Form::level(), &out.state(), Form::limit(), counted);
    if (write == nullptr) out.record([tag] { return tag; }, std::false_type{});
    return write;
}

// A pass on a held tag: the inline check, then the condition, then one call that decides and
// writes (unlimited) or the decision and the write.
template <typename Form, typename Site, typename State>
__attribute__((always_inline)) inline int heldPass(const Site& site, const State& state) {
    LogPriority* const held = site.tagTo(Identity{});
    if (__builtin_expect(!heldMayPermit(held, Form::level()), 1)) {
        site.record([held] { return held; }, std::true_type{});
        return 0;
    }
    if (!site.condOf()) return 0;
    const OutOfLine out{state, NoName{}, site.formatOf, site.record, site.entryOf};
    if constexpr (Form::limit() == SiteLimit::None) {
        const auto write = [held](const auto& parts, const char* format, const auto&... args) {
            return heldWrite(parts.entry(), held, Form::level(), format, args...);
        };
        return site.argsTo([&](auto... args) __attribute__((always_inline)) {
            return writeLater(out, write, args...);
        });
    } else {
        LogPriority* const tag = heldDecision<Form>(out, held, site.countOf());
        if (tag == nullptr) return 0;
        const auto write = [tag](const auto& parts, const char* format, const auto&... args) {
            return writeOn(parts.entry(), tag, Form::level(), format, args...);
        };
        return site.argsTo([&](auto... args) __attribute__((always_inline)) {
            return writeLater(out, write, args...);
        });
    }
}

// A name site whose inline check cannot read its tag's level yet: the library decides the level
// first. False when the pass is suppressed.
template <typename Form, typename Out>
[[gnu::noinline]] bool namePending(Out out) {
    CallSite& site = out.state();
    if (!site.unresolvedOrPermits(Form::level()) && !siteLevelPasses(&site, Form::level())) {
        out.record([&site] { return site.mTag.load(std::memory_order_acquire); }, std::true_type{});
        return false;
    }
    return true;
}

// Whether a name site's pass is written, and on which tag; the first pass finds the tag.
template <typename Form, typename Out>
[[gnu::noinline]] LogPriority* nameDecision(Out out, int64_t counted) {
    CallSite& site = out.state();
    if constexpr (Form::plain()) {
        if (!namePending<Form>(out)) return nullptr;
    }
    const bool first = !site.resolved();
    const auto decide = [&site, counted](const char* name) {
        return siteTarget(&site, name, Form::level(), Form::limit(), counted);
    };
    LogPriority* const write = first ? out.nameTo(decide) : decide(nullptr);
    if (write == nullptr) {
        out.record([&site] { return site.mTag.load(std::memory_order_acquire); },
                   std::false_type{});
        return nullptr;
    }
    return write;
}

// A pass on a name: the inline check, then (unless the form is plain) the pending level and the
// condition, then one call that decides and writes (unlimited, the tag's level read) or the
// decision and the write.
template <typename Form, typename Site, typename State>
__attribute__((always_inline)) inline int namePass(const Site& site, const State& state) {
    CallSite& callSite = state();
    if (__builtin_expect(!callSite.mayPermit(Form::level()), 1)) {
        site.record([&callSite] { return callSite.mTag.load(std::memory_order_acquire); },
                    std::true_type{});
        return 0;
    }
    const OutOfLine out{state, site.tagTo, site.formatOf, site.record, site.entryOf};
    if constexpr (!Form::plain()) {
        if (!callSite.levelKnown() && !callSite.unresolvedOrPermits(Form::level()) &&
            !namePending<Form>(out)) {
            return 0;
        }
        if (!site.condOf()) return 0;
    }
    if constexpr (Form::limit() == SiteLimit::None) {
        if (__builtin_expect(callSite.levelKnown() || callSite.tagPermits(Form::level()), 1)) {
            const auto write = [](const auto& parts, const char* format, const auto&... args) {
                return parts.nameTo([&](const char* name) {
                    return siteWrite(&parts.state(), name, Form::level(), format, args...);
                });
            };
            return site.argsTo([&](auto... args) __attribute__((always_inline)) {
                return writeLater(out, write, args...);
            });
        }
    }
    LogPriority* const tag = nameDecision<Form>(out, site.countOf());
    if (tag == nullptr) return 0;
    const auto write = [tag](const auto& parts, const char* format, const auto&... args) {
        return writeOn(parts.entry(), tag, Form::level(), format, args...);
    };
    return site.argsTo([&](auto... args) __attribute__((always_inline)) {
        return writeLater(out, write, args...);
    });
}

// The state of a call site on a name, by its form: a string literal's keeps one tag; any other
// name's the tags it has seen, with their counts per tag for a limited form.
template <typename Form>
using NameSiteOf =
        typename std::conditional<!Form::nameMayChange(), CallSite,
                                  typename std::conditional<Form::limit() == SiteLimit::None,
                                                            NameSite, LimitedNameSite>::type>::type;

// PLOG_ENABLED's state on a name: as a plain form's.
template <bool kNameMayChange>
using EnabledSiteOf = typename std::conditional<kNameMayChange, NameSite, CallSite>::type;

// A limited name site's counts per tag.
inline TagLimits* limitsOf(NameSite& /*site*/) {
    return nullptr;
}
inline TagLimits* limitsOf(LimitedNameSite& site) {
    return &site.mLimits;
}

// `T`, named as a type that depends on `Form`: used where T is complete only at instantiation.
template <typename Form, typename T>
struct DependentOn {
    using type = T;
};

// A name site's pass whose name the inline check did not find: the library finds its tag and
// decides. Also the limited decision of a known tag, as a held tag's.
template <typename Form, typename Out>
[[gnu::noinline]] LogPriority* namesDecision(Out out, const char* name, LogPriority* known,
                                             int64_t counted) {
    auto& site = out.state();
    LogPriority* const write =
            known != nullptr
                    ? heldTarget(known, Form::level(), limitsOf(site), Form::limit(), counted)
                    : namesTarget(&site, name, Form::level(), limitsOf(site), Form::limit(),
                                  counted);
    if (write == nullptr) {
        // A null name is the "default" tag's, which namesTarget() has made by now (the tag's
        // class named through Form, as it is complete only where the macro is used).
        using Tag = typename DependentOn<Form, LogPriority>::type;
        out.record([&site,
                    name] { return name != nullptr ? site.known(name) : Tag::defaultPriority(); },
                   std::false_type{});
    }
    return write;
}

// A pass on a name that may change: the name looked for among the site's known tags (by its
// address, then its bytes), then the known tag's level read inline and the pass made as on a held
// tag; a name the site does not know goes to the library, condition first, as a first pass does.
// The name is used within the call that evaluated it.
template <typename Form, typename Site, typename State>
__attribute__((always_inline)) inline int namesPass(const Site& site, const State& state) {
    return site.tagTo([&](const char* name) __attribute__((always_inline)) {
        auto& names = state();
        LogPriority* const tag = names.known(name);
        const OutOfLine out{state, NoName{}, site.formatOf, site.record, site.entryOf};
        if (__builtin_expect(tag != nullptr, 1)) {
            if (__builtin_expect(!knownMayPermit(tag, Form::level()), 1)) {
                site.record([tag] { return tag; }, std::true_type{});
                return 0;
            }
            if (!site.condOf()) return 0;
            if constexpr (Form::limit() == SiteLimit::None) {
                const auto write = [tag](const auto& parts, const char* format,
                                         const auto&... args) {
                    return heldWrite(parts.entry(), tag, Form::level(), format, args...);
                };
                return site.argsTo([&](auto... args) __attribute__((always_inline)) {
                    return writeLater(out, write, args...);
                });
            }
        } else if constexpr (!Form::plain()) {
            // Known by its bytes (a new address, or a site whose suppressed passes the library
            // still decides): the level first, as on a known tag; else the condition first.
            if (LogPriority* const seen = namesKnown(&names, name)) {
                if (!knownMayPermit(seen, Form::level())) {
                    (void)namesDecision<Form>(out, name, nullptr, 0);
                    return 0;
                }
                if (!site.condOf()) return 0;
                LogPriority* const write = namesDecision<Form>(out, name, seen, site.countOf());
                if (write == nullptr) return 0;
                const auto written = [write](const auto& parts, const char* format,
                                             const auto&... args) {
                    return writeOn(parts.entry(), write, Form::level(), format, args...);
                };
                return site.argsTo([&](auto... args) __attribute__((always_inline)) {
                    return writeLater(out, written, args...);
                });
            }
            if (!site.condOf()) return 0;
        } else if (LogPriority* const seen = names.seen(name)) {
            // A plain form's name the library has seen here, in a process that has suppressed
            // nothing yet (the inline check does not read its level until then): a pass its
            // level lets through is written at once, as on a known tag; the library decides
            // any other, which leaves what a suppressed pass leaves.
            if (knownMayPermit(seen, Form::level())) {
                const auto write = [seen](const auto& parts, const char* format,
                                          const auto&... args) {
                    return heldWrite(parts.entry(), seen, Form::level(), format, args...);
                };
                return site.argsTo([&](auto... args) __attribute__((always_inline)) {
                    return writeLater(out, write, args...);
                });
            }
        }
        LogPriority* const write = namesDecision<Form>(out, name, tag, site.countOf());
        if (write == nullptr) return 0;
        const auto written = [write](const auto& parts, const char* format, const auto&... args) {
            return writeOn(parts.entry(), write, Form::level(), format, args...);
        };
        return site.argsTo([&](auto... args) __attribute__((always_inline)) {
            return writeLater(out, written, args...);
        });
    });
}

// A pass on a name: a string literal's site, or the site of a name that may change.
template <typename Form, typename Site, typename State>
__attribute__((always_inline)) inline int nameSitePass(const Site& site, const State& state) {
    if constexpr (Form::nameMayChange()) {
        return namesPass<Form>(site, state);
    } else {
        return namePass<Form>(site, state);
    }
}

#pragma GCC diagnostic pop

// PLOG_ENABLED: the inline check alone, on a held tag or on a name's own site.
template <typename TagTo, typename State>
__attribute__((always_inline)) inline bool enabled(const TagTo& tagTo, const State& state,
                                                   pipeline_loglevel level) {
    if constexpr (isHeldTag<decltype(tagTo(Identity{}))>()) {
        LogPriority* const held = tagTo(Identity{});
        return __builtin_expect(heldMayPermit(held, level), 0) && held != nullptr;
    } else if constexpr (std::is_same<typename std::decay<decltype(state())>::type,
                                      NameSite>::value) {
        return tagTo([&state, level ](const char* name) __attribute__((always_inline))->bool {
            NameSite& site = state();
            if (LogPriority* const tag = site.known(name)) {
                return __builtin_expect(knownMayPermit(tag, level), 0);
            }
            return namesEnabled(&site, name, level);
        });
    } else {
        CallSite& site = state();
        if (__builtin_expect(!site.mayPermit(level), 1)) return false;
        if (site.levelKnown()) return true;
        if (site.resolved()) return siteEnabled(&site, nullptr, level);
        return tagTo([&site, level](const char* name) { return siteEnabled(&site, name, level); });
    }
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
// Forces a macro's closure inline, where the compiler might not: the arguments' closure, so that
// the arguments are evaluated into registers in the caller.
#define PLOG_INLINE_ __attribute__((always_inline))
// The condition of the forms without one.
#define PLOG_ALWAYS_ plog_detail::Always()

// A site's entry is initialized before anything runs, or the unit does not build.
#if defined(__clang__)
#define PLOG_CONSTANT_INIT_ __attribute__((require_constant_initialization))
#else
#define PLOG_CONSTANT_INIT_ __constinit
#endif
// A site's format as its entry keeps it: the macro's, when it is a constant (as a literal is).
#define PLOG_SITE_FORMAT_(plogFormat_) \
    (__builtin_constant_p(plogFormat_) ? (plogFormat_) : static_cast<const char*>(nullptr))
// The catalogue's entry of the site, `plogEntry_`, named in the site section; `plogFunction_`
// is the caller's __func__, taken where the macro expands, outside its closures.
#define PLOG_SITE_ENTRY_(plogEntry_, plogFormat_, plogLevel_, plogLimit_, plogKind_)             \
    [[maybe_unused]] static PLOG_CONSTANT_INIT_ plog_detail::SiteEntry plogEntry_(               \
            &plog_detail::gSiteSection, __FILE__, plogFunction_, PLOG_SITE_FORMAT_(plogFormat_), \
            __LINE__, (plogLevel_), (plogLimit_), (plogKind_), PLOG_SITE_IN_SECTION_);           \
    PLOG_SITE_NAMED_(plogEntry_)

// The body of every logging macro: what only a macro can do, the passes themselves being
// plog_detail::heldPass() and namePass(). The generic lambda makes the macro an expression, and
// its parameter says at compile time whether the level is compiled in: a stripped site has no
// static and evaluates nothing. A site's static lives in a closure of its own, emitted only where
// a pass uses it. Every expression the macro is given is wrapped in a closure, evaluated where
// the pass asks for it: a suppressed pass evaluates the tag argument alone (on a name, not even
// that).
#define PLOG_CALL_SITE_(plogLevel_, plogTag_, plogLimit_, plogCount_, plogCond_, ...)             \
    __extension__({                                                                               \
        constexpr const char* plogFunction_ = __func__;                                           \
        ([&](auto plogCompiledIn_) __attribute__((always_inline)) {                               \
            if constexpr (!decltype(plogCompiledIn_)::value) {                                    \
                return 0;                                                                         \
            } else {                                                                              \
                if (false) plog_detail::checkFormat(__VA_ARGS__);                                 \
                constexpr bool plogHeld_ = plog_detail::isHeldTag<decltype(plogTag_)>();          \
                using plogForm_ = plog_detail::Form<                                              \
                        (plogLevel_), plog_detail::SiteLimit::plogLimit_,                         \
                        !std::is_same<decltype(plogCond_), plog_detail::Always>::value,           \
                        !plog_detail::isStringLiteral<decltype(plogTag_)>(#plogTag_)>;            \
                PLOG_SITE_ENTRY_(sPlogEntry_, PLOG_FORMAT_(__VA_ARGS__, 0), (plogLevel_),         \
                                 plog_detail::SiteLimit::plogLimit_,                              \
                                 plogHeld_                    ? plog_detail::SiteKind::Held       \
                                 : plogForm_::nameMayChange() ? plog_detail::SiteKind::Names      \
                                                              : plog_detail::SiteKind::Name);     \
                [[maybe_unused]] constexpr bool plogTagsVary_ =                                   \
                        plogHeld_ || plogForm_::nameMayChange();                                  \
                PLOG_RECORD_SITE_(sPlogRecordSite_);                                              \
                const plog_detail::Expansion plogSite_{                                           \
                        [&](const auto& plogUse_) PLOG_INLINE_ {                                  \
                            return plogUse_(plog_detail::tagArgument(plogTag_));                  \
                        },                                                                        \
                        [&] { return static_cast<bool>(plogCond_); },                             \
                        [&] { return static_cast<int64_t>(plogCount_); },                         \
                        [&](const auto& plogTo_) PLOG_INLINE_ {                                   \
                            return plogTo_(PLOG_ARGUMENTS_(__VA_ARGS__, plog_detail::ArgsEnd{})); \
                        },                                                                        \
                        [&]() -> const char* { return PLOG_FORMAT_(__VA_ARGS__, 0); },            \
                        [&]([[maybe_unused]] const auto& plogTagOf_,                              \
                            [[maybe_unused]] auto plogWithCondition_) {                           \
                            PLOG_RECORD_SUPPRESSED_(                                              \
                                    sPlogRecordSite_, plogTagOf_(), plogTagsVary_, plogLevel_,    \
                                    !decltype(plogWithCondition_)::value || (plogCond_),          \
                                    __VA_ARGS__);                                                 \
                        },                                                                        \
                        []() -> plog_detail::SiteEntry& { return sPlogEntry_; }};                 \
                if constexpr (plogHeld_) {                                                        \
                    return plog_detail::heldPass<plogForm_>(                                      \
                            plogSite_, []() -> auto& {                                            \
                                static plog_detail::TagLimits sPlogLimits_;                       \
                                return sPlogLimits_;                                              \
                            });                                                                   \
                } else {                                                                          \
                    return plog_detail::nameSitePass<plogForm_>(                                  \
                            plogSite_, []() -> auto& {                                            \
                                static plog_detail::NameSiteOf<plogForm_> sPlogCallSite_(         \
                                        &sPlogEntry_);                                            \
                                return sPlogCallSite_;                                            \
                            });                                                                   \
                }                                                                                 \
            }                                                                                     \
        }(std::integral_constant<bool, (PLOG_COMPILED_MAX_LEVEL_) >= (plogLevel_)>{}));           \
    })

// PLOG_ENABLED: the inline check alone, on a held tag or on a name's own site. A level above
// PLOG_COMPILED_MAX_LEVEL is never enabled: its macros are compiled out.
#define PLOG_ENABLED_(plogTag_, plogLevel_)                                                        \
    __extension__({                                                                                \
        constexpr const char* plogFunction_ = __func__;                                            \
        ([&]() __attribute__((always_inline)) {                                                    \
            const pipeline_loglevel plogAsked_ = plog_detail::asLevel(plogLevel_);                 \
            if (static_cast<int64_t>(plogAsked_) >                                                 \
                static_cast<int64_t>(PLOG_COMPILED_MAX_LEVEL_)) {                                  \
                return false;                                                                      \
            }                                                                                      \
            constexpr bool plogNameMayChange_ =                                                    \
                    !plog_detail::isStringLiteral<decltype(plogTag_)>(#plogTag_);                  \
            PLOG_SITE_ENTRY_(sPlogEntry_, nullptr, plog_detail::kSiteLevelNone,                    \
                             plog_detail::SiteLimit::None,                                         \
                             plogNameMayChange_ ? plog_detail::SiteKind::EnabledNames              \
                                                : plog_detail::SiteKind::Enabled);                 \
            return plog_detail::enabled(                                                           \
                    [&](const auto& plogUse_)                                                      \
                            PLOG_INLINE_ { return plogUse_(plog_detail::tagArgument(plogTag_)); }, \
                    []() -> auto& {                                                                \
                        static plog_detail::EnabledSiteOf<plogNameMayChange_> sPlogCallSite_(      \
                                &sPlogEntry_);                                                     \
                        return sPlogCallSite_;                                                     \
                    },                                                                             \
                    plogAsked_);                                                                   \
        }());                                                                                      \
    })

#define PLOG_CHECK_(cond, tag, ...)                                                       \
    __extension__({                                                                       \
        constexpr const char* plogFunction_ = __func__;                                   \
        PLOG_SITE_ENTRY_(sPlogCheckEntry_, PLOG_FORMAT_(__VA_ARGS__, 0), PLOG_FATAL,      \
                         plog_detail::SiteLimit::None, plog_detail::SiteKind::Check);     \
        (__builtin_expect(static_cast<bool>(cond), 1)                                     \
                 ? 0                                                                      \
                 : (plog_detail::checkFailedAt(                                           \
                            &sPlogCheckEntry_,                                            \
                            plog_detail::checkName(plog_detail::tagArgument(tag)), #cond, \
                            __VA_ARGS__),                                                 \
                    0));                                                                  \
    })
