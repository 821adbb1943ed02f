// The flight recorder's call-site side, included by pipelineLog.h in a unit that defines
// PLOG_RECORDER: what a macro puts into a
// component to keep a suppressed message in memory instead of formatting it. Not an interface
// of its own; see "Flight recorder" in pipelineLog.h for the contract.
//
// A recorded message is its format pointer and its arguments as they are, packed into 64-bit
// words whose layout follows from the argument types at compile time; a string argument is
// copied, up to kRecordedStringMax bytes. The library stores the words, with the capture time
// and the thread, in a ring of the recording thread and, when the record is written, hands them
// back to replayRecorded<Args...>() of the call site's component, which rebuilds the call.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

#include "pipelineLog.h"

namespace plog_detail {
// The layout version: see pipelinelog/abi.h.
inline namespace PLOG_ABI_NAMESPACE {

// The bytes of a string argument kept in a record; a longer one is written with kCutMark after
// them.
inline constexpr size_t kRecordedStringMax = 64;
inline constexpr char kCutMark[] = "[...]";
// Arguments beyond this many, or of a type printf cannot take, leave a call site unrecorded.
inline constexpr size_t kRecordedArgsMax = 32;

// Set by the library. 0 until recording is first configured in the process; then changed by
// every change of what is recorded, so that a call site knows its cached decision is stale. A
// cache line of its own, also where a program holds a copy of it: every suppressed macro reads
// it, and nothing else written there may slow that read.
struct alignas(64) RecordGeneration {
    std::atomic<uint64_t> value{0};
};
PLOG_EXPORT extern RecordGeneration gRecordGeneration;

// One load: non-zero once recording was configured, and then the generation (40 bits, so that it
// does not come round again within days of nothing but changes) a call site compares its cached
// decision with.
inline uint64_t recordGeneration() {
    return gRecordGeneration.value.load(std::memory_order_relaxed);
}
inline bool recorderArmed() {
    return __builtin_expect(recordGeneration() != 0, 0);
}

// A call site's cached decision, constant-initialized and only touched once recording is
// configured. mDecision: the generation it was made at (its top 40 bits), the library's id of the
// tag's name (the next 16) and the level up to which the site's messages are recorded (the low 8,
// signed: -1 for none; a macro's level is PLOG_FATAL..PLOG_TRACE, so a pattern's level is kept
// clamped to -1..7). A site on held tags also keeps the tag the decision is for: mChange
// is odd while the library changes the pair; it changes it only after moving mChange from even
// to odd itself, so that two threads deciding for one site at once never mix. mFormat: the
// last format the library accepted that holds no %m; mErrnoFormat: the last one it accepted
// with a %m, whose records keep errno; mRejected: the last one it refused.
struct RecordSite {
    std::atomic<uint64_t> mDecision{0};
    std::atomic<uint32_t> mChange{0};
    std::atomic<LogPriority*> mTag{nullptr};
    std::atomic<const char*> mFormat{nullptr};
    std::atomic<const char*> mRejected{nullptr};
    std::atomic<const char*> mErrnoFormat{nullptr};
};

inline constexpr int kDecisionGenerationShift = 24;
inline constexpr int kDecisionNameIdShift = 8;
inline uint64_t decisionGeneration(uint64_t decision) {
    return decision >> kDecisionGenerationShift;
}
inline int32_t decisionLevel(uint64_t decision) {
    return static_cast<int8_t>(static_cast<uint8_t>(decision));
}

// Rebuilds a recorded call into `text` (1024 bytes). `stringMask` bit i: argument i is taken by
// a %s conversion and gets the kept copy; otherwise it gets the pointer as it was (a %p).
using ReplayFunction = void (*)(char* text, const char* format, const uint64_t* words,
                                uint64_t stringMask);

// A record's words: a header of kRecordHeaderWords, then the arguments'. The call site fills in
// the format, the replay function and the name id and level (the id in the low 16 bits, the
// level in the high 32); the library the size and thread and the capture time. A record of a
// format with %m has kRecordKeepsErrno set in its name word and the caller's errno, as a
// 64-bit int, in a last word after the arguments': its %m is written with that errno.
inline constexpr size_t kRecordHeaderWords = 5;
inline constexpr size_t kRecordFormatWord = 2;
inline constexpr size_t kRecordReplayWord = 3;
inline constexpr size_t kRecordNameWord = 4;
inline constexpr uint64_t kRecordNameIdMask = 0xFFFF;
inline constexpr uint64_t kRecordKeepsErrno = uint64_t{1} << 16;

// What acceptRecordedFormat() found: a format refused, one kept, one kept whose records keep
// errno (it holds %m).
enum class FormatAccepted { Refused, Kept, KeptWithErrno };

// The library's side. refreshRecordSite: decides for `tag` under the current generation, keeps
// the decision in the site and returns it; it takes no lock, deciding from the patterns' snapshot
// (a signal handler's pass never waits). acceptRecordedFormat: Kept (KeptWithErrno for a format
// with %m) when `format` lies in a read-only segment of a loaded image (a literal, not a buffer or
// a writable array that may be gone or changed by the time the record is written) and holds no
// %n, else Refused; remembered in the site (mFormat, or mErrnoFormat, or mRejected). recordWords:
// stores the record of `count` words, its call site's part of the header filled in, in the calling
// thread's ring; never blocks.
PLOG_EXPORT uint64_t refreshRecordSite(RecordSite* site, LogPriority* tag);
PLOG_EXPORT FormatAccepted acceptRecordedFormat(RecordSite* site, const char* format);
PLOG_EXPORT void recordWords(const uint64_t* words, size_t count);
// Formats into the 1024-byte `text` as any message is formatted: the replay's last step. The
// format was checked against the arguments where the message was recorded.
PLOG_EXPORT void formatRecorded(char* text, const char* format, ...);

// ---- Argument slots: how each type is packed and handed back ----

enum class SlotKind { None, Word, TwoWords, String };

template <typename T>
constexpr bool isNarrowChar() {
    using C = std::remove_cv_t<T>;
    return std::is_same_v<C, char> || std::is_same_v<C, signed char> ||
           std::is_same_v<C, unsigned char>;
}

template <typename T>
constexpr SlotKind slotKind() {
    if constexpr (std::is_pointer_v<T>) {
        using Pointee = std::remove_cv_t<std::remove_pointer_t<T>>;
        if constexpr (isNarrowChar<Pointee>()) {
            return SlotKind::String;
        } else if constexpr (std::is_same_v<Pointee, wchar_t> ||
                             std::is_same_v<Pointee, char16_t> ||
                             std::is_same_v<Pointee, char32_t> || std::is_function_v<Pointee>) {
            // A wide string would be read when the record is written, long after the caller's
            // buffer is gone; a function pointer is no printf argument.
            return SlotKind::None;
        } else {
            return SlotKind::Word;
        }
    } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T> ||
                         std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, float> ||
                         std::is_same_v<T, double>) {
        // A float travels as the double varargs make of it.
        return sizeof(T) <= sizeof(uint64_t) ? SlotKind::Word : SlotKind::None;
    } else if constexpr (std::is_same_v<T, long double>) {
        return sizeof(T) <= 2 * sizeof(uint64_t) ? SlotKind::TwoWords : SlotKind::None;
    } else {
        return SlotKind::None;
    }
}

// Words a slot takes at most: a string's header (length and flags, then its pointer) and its
// bytes.
template <typename T>
constexpr size_t slotWordsMax() {
    switch (slotKind<T>()) {
        case SlotKind::Word:
            return 1;
        case SlotKind::TwoWords:
            return 2;
        case SlotKind::String:
            return 2 + kRecordedStringMax / sizeof(uint64_t);
        case SlotKind::None:
            break;
    }
    return 0;
}

template <typename... Args>
constexpr bool recordable() {
    return sizeof...(Args) <= kRecordedArgsMax &&
           ((slotKind<std::decay_t<Args>>() != SlotKind::None) && ...);
}

// String header word: the kept length, then whether the text was cut and whether it was null.
inline constexpr uint64_t kStringCut = uint64_t{1} << 32;
inline constexpr uint64_t kStringNull = uint64_t{1} << 33;

// The unsigned type of a narrow integer's or enum's bits.
template <typename T, typename = void>
struct NarrowBitsOf {
    using Type = std::make_unsigned_t<T>;
};
template <typename T>
struct NarrowBitsOf<T, std::enable_if_t<std::is_enum_v<T>>> {
    using Type = typename NarrowBitsOf<std::underlying_type_t<T>>::Type;
};
template <>
struct NarrowBitsOf<bool> {
    using Type = unsigned char;
};
template <typename T>
using NarrowBits = typename NarrowBitsOf<std::remove_cv_t<T>>::Type;

template <typename T>
inline void packSlot(uint64_t* words, size_t& at, T value) {
    constexpr SlotKind kind = slotKind<T>();
    if constexpr (kind == SlotKind::String) {
        const char* text = reinterpret_cast<const char*>(value);
        uint64_t length = 0;
        uint64_t flags = kStringNull;
        if (text != nullptr) {
            // Reads at most one byte past the bound, to tell a cut.
            length = strnlen(text, kRecordedStringMax + 1);
            flags = 0;
            if (length > kRecordedStringMax) {
                length = kRecordedStringMax;
                flags = kStringCut;
            }
        }
        words[at++] = length | flags;
        words[at++] = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(text));
        const size_t wordCount = (length + sizeof(uint64_t) - 1) / sizeof(uint64_t);
        if (wordCount > 0) {
            words[at + wordCount - 1] = 0;
            std::memcpy(&words[at], text, length);
        }
        at += wordCount;
    } else if constexpr (kind == SlotKind::TwoWords) {
        words[at] = 0;
        words[at + 1] = 0;
        std::memcpy(&words[at], &value, sizeof(value));
        at += 2;
    } else if constexpr (std::is_same_v<T, float>) {
        const double widened = value;
        std::memcpy(&words[at++], &widened, sizeof(widened));
    } else if constexpr (sizeof(T) < sizeof(uint64_t) &&
                         (std::is_integral_v<T> || std::is_enum_v<T>)) {
        // One store: zero-extended, the value's bytes first, as unpackSlot() reads them back.
        static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
                      "a narrow slot's bytes come first");
        words[at++] = static_cast<uint64_t>(static_cast<NarrowBits<T>>(value));
    } else {
        if constexpr (sizeof(T) < sizeof(uint64_t)) words[at] = 0;
        std::memcpy(&words[at], &value, sizeof(value));
        ++at;
    }
}

// What a slot hands back to the rebuilt call: the type the caller passed (varargs promote it as
// they did then), a double for a float, and for a string either the kept copy, NUL-terminated in
// `buffer` (kCutMark after a cut text), or the pointer as it was.
template <typename T>
struct Unpacked {
    using Type = std::conditional_t<std::is_same_v<T, float>, double, T>;
};

template <typename T>
inline typename Unpacked<T>::Type unpackSlot(const uint64_t* words, size_t& at, char* buffer,
                                             bool asString) {
    constexpr SlotKind kind = slotKind<T>();
    if constexpr (kind == SlotKind::String) {
        const size_t slot = at;
        const uint64_t header = words[slot];
        const auto length = static_cast<size_t>(header & 0xFFFFFFFFu);
        at += 2;
        const char* copy = reinterpret_cast<const char*>(&words[at]);
        at += (length + sizeof(uint64_t) - 1) / sizeof(uint64_t);
        if (!asString) {  // the pointer as it was, for a %p
            T pointer;
            std::memcpy(&pointer, &words[slot + 1], sizeof(pointer));
            return pointer;
        }
        if ((header & kStringNull) != 0) return nullptr;
        std::memcpy(buffer, copy, length);
        size_t end = length;
        if ((header & kStringCut) != 0) {
            std::memcpy(buffer + end, kCutMark, sizeof(kCutMark) - 1);
            end += sizeof(kCutMark) - 1;
        }
        buffer[end] = '\0';
        return reinterpret_cast<T>(buffer);
    } else {
        typename Unpacked<T>::Type value;
        std::memcpy(&value, &words[at], sizeof(value));
        at += kind == SlotKind::TwoWords ? 2 : 1;
        return value;
    }
}

inline constexpr size_t kStringBufferSize = kRecordedStringMax + sizeof(kCutMark);

template <typename... Args, size_t... I>
void replayWith(char* text, const char* format, const uint64_t* words, uint64_t stringMask,
                std::index_sequence<I...>) {
    char strings[sizeof...(Args) > 0 ? sizeof...(Args) : 1][kStringBufferSize];
    size_t at = 0;
    // A braced list is evaluated left to right, as the words were packed.
    std::tuple<typename Unpacked<Args>::Type...> values{
            unpackSlot<Args>(words, at, strings[I], ((stringMask >> I) & 1) != 0)...};
    (void)strings, (void)at, (void)words, (void)stringMask;
    std::apply([&](auto... value) { formatRecorded(text, format, value...); }, values);
}

template <typename... Args>
void replayRecorded(char* text, const char* format, const uint64_t* words, uint64_t stringMask) {
    replayWith<Args...>(text, format, words, stringMask, std::index_sequence_for<Args...>{});
}

// Packs the arguments and stores the record; with kErrno, `error` in a last word.
template <bool kErrno, typename... Args>
inline void storePacked(uint64_t decision, pipeline_loglevel level, const char* format, int error,
                        Args... args) {
    uint64_t words[(slotWordsMax<Args>() + ... + kRecordHeaderWords) + (kErrno ? 1 : 0)];
    words[kRecordFormatWord] = reinterpret_cast<uintptr_t>(format);
    words[kRecordReplayWord] = reinterpret_cast<uintptr_t>(&replayRecorded<Args...>);
    words[kRecordNameWord] = ((decision >> kDecisionNameIdShift) & kRecordNameIdMask) |
                             (kErrno ? kRecordKeepsErrno : 0) |
                             uint64_t{static_cast<uint32_t>(level)} << 32;
    size_t count = kRecordHeaderWords;
    (packSlot<Args>(words, count, args), ...);
    if constexpr (kErrno) words[count++] = static_cast<uint64_t>(static_cast<int64_t>(error));
    (void)error;
    recordWords(words, count);
}

// The pass of a format other than the site's last accepted one without %m: one refused, one
// with %m (errno read first, before the library's check may touch it), or one to check.
template <typename... Args>
[[gnu::noinline]] void recordOtherFormat(RecordSite* site, uint64_t decision,
                                         pipeline_loglevel level, const char* format,
                                         Args... args) {
    const int error = errno;
    if (format == site->mRejected.load(std::memory_order_relaxed)) return;
    FormatAccepted accepted = FormatAccepted::KeptWithErrno;
    if (format != site->mErrnoFormat.load(std::memory_order_relaxed)) {
        accepted = acceptRecordedFormat(site, format);
    }
    if (accepted == FormatAccepted::KeptWithErrno) {
        storePacked<true, Args...>(decision, level, format, error, args...);
    } else if (accepted == FormatAccepted::Kept) {
        storePacked<false, Args...>(decision, level, format, 0, args...);
    }
}

// Stores the record when the site's format is one the library accepted. The format last
// accepted without %m is one compare; errno is read only for a format with %m.
template <typename... Args>
inline void recordPacked(RecordSite* site, uint64_t decision, pipeline_loglevel level,
                         const char* format, Args... args) {
    if (__builtin_expect(format == site->mFormat.load(std::memory_order_relaxed), 1)) {
        storePacked<false, Args...>(decision, level, format, 0, args...);
        return;
    }
    recordOtherFormat<Args...>(site, decision, level, format, args...);
}

// The site's decision for `tag` under `generation`. A site on a name always has the same tag; a
// site on held tags may be handed another one at every pass.
template <bool kHeldTags>
inline uint64_t siteDecision(RecordSite& site, uint64_t generation, LogPriority* tag) {
    if constexpr (kHeldTags) {
        const uint32_t before = site.mChange.load(std::memory_order_acquire);
        const uint64_t decision = site.mDecision.load(std::memory_order_acquire);
        LogPriority* const decided = site.mTag.load(std::memory_order_acquire);
        if (__builtin_expect(before == site.mChange.load(std::memory_order_relaxed) &&
                                     (before & 1) == 0 && decided == tag &&
                                     decisionGeneration(decision) == generation,
                             1)) {
            return decision;
        }
    } else {
        const uint64_t decision = site.mDecision.load(std::memory_order_acquire);
        if (__builtin_expect(decisionGeneration(decision) == generation, 1)) return decision;
    }
    return refreshRecordSite(&site, tag);
}

// A macro's pass on a recorded tag, out of line so that the macro's own code grows by little:
// records the message when `tag` suppresses `level` and `cond()` holds. `emit` hands over the
// format and the arguments, which are evaluated only then.
template <typename Cond, typename Emit>
[[gnu::noinline]] void recordPass(RecordSite& site, uint64_t decision, LogPriority* tag,
                                  pipeline_loglevel level, const Cond& cond, const Emit& emit) {
    if (__atomic_load_n(&tag->mLevel, __ATOMIC_RELAXED) >= level || !cond()) return;
    emit([&](const char* format, auto... args) {
        if constexpr (recordable<decltype(args)...>()) {
            recordPacked<decltype(args)...>(&site, decision, level, format, args...);
        }
    });
}

// The site's decision when its tag is recorded at `level`, else 0; inline, a load and two
// compares once the site has decided under the current generation. `tagOf()` gives the tag, and
// a site on a name reads it only when it decides again: its tag never changes once found, and
// never goes back to null.
template <bool kHeldTags, typename TagOf>
inline uint64_t siteRecords(RecordSite& site, uint64_t generation, const TagOf& tagOf,
                            pipeline_loglevel level) {
    uint64_t decision;
    if constexpr (kHeldTags) {
        LogPriority* const tag = tagOf();
        if (tag == nullptr) return 0;
        decision = siteDecision<true>(site, generation, tag);
    } else {
        decision = site.mDecision.load(std::memory_order_acquire);
        if (__builtin_expect(decisionGeneration(decision) != generation, 0)) {
            LogPriority* const tag = tagOf();
            if (tag == nullptr) return 0;
            decision = refreshRecordSite(&site, tag);
        }
    }
    return decisionLevel(decision) >= level ? decision : 0;
}

// A macro's tag, evaluated at its first use only: the decision and the record share it.
class TagOnce {
  public:
    template <typename Evaluate>
    LogPriority* get(const Evaluate& evaluate) {
        if (!mTaken) {
            mTag = evaluate();
            mTaken = true;
        }
        return mTag;
    }

  private:
    LogPriority* mTag = nullptr;
    bool mTaken = false;
};

}  // namespace PLOG_ABI_NAMESPACE
}  // namespace plog_detail

// The recorder's hook in a macro's suppressed pass: until recording is configured one load and
// a branch. `plogRecordSite_` is the site's RecordSite, a static of its own; `plogTag_` is
// evaluated at most once, and only once recording is configured (on a name, only when the site
// decides again or records), the condition and the arguments only when the message is recorded.
// Compiled in only where the unit defines PLOG_RECORDER: the load alone doubles what a suppressed
// macro costs, and a process that never records must not pay it.
#if defined(PLOG_RECORDER)
#define PLOG_RECORD_SITE_(plogRecordSite_) static plog_detail::RecordSite plogRecordSite_
#define PLOG_RECORD_SUPPRESSED_(plogRecordSite_, plogTag_, plogHeldTags_, plogLevel_, plogCond_, \
                                ...)                                                             \
    do {                                                                                         \
        const uint64_t plogGeneration_ = plog_detail::recordGeneration();                        \
        if (__builtin_expect(plogGeneration_ != 0, 0)) {                                         \
            plog_detail::TagOnce plogTagOnce_;                                                   \
            const auto plogRecordTag_ = [&]() -> LogPriority* {                                  \
                return plogTagOnce_.get([&]() -> LogPriority* { return (plogTag_); });           \
            };                                                                                   \
            if (const uint64_t plogDecision_ = plog_detail::siteRecords<plogHeldTags_>(          \
                        plogRecordSite_, plogGeneration_, plogRecordTag_, (plogLevel_))) {       \
                plog_detail::recordPass(                                                         \
                        plogRecordSite_, plogDecision_, plogRecordTag_(), (plogLevel_),          \
                        [&]() -> bool { return static_cast<bool>(plogCond_); },                  \
                        [&](const auto& plogRecord_) { plogRecord_(__VA_ARGS__); });             \
            }                                                                                    \
        }                                                                                        \
    } while (false)
#endif
