// Pieces the library writes by hand for speed, copied here as they stand in src/ and
// platform/host/, each beside the standard form that would replace it, so that the two run in
// one binary, built alike, on the same data. Shared by the benchmark's cases
// (standardFormsBenchmark.cpp) and the instruction-count driver (standardFormsCount.cpp).
// The copies are measuring fixtures: when the library's piece changes, copy it again. The
// pieces the standard form won against (the recorder's FormatScans, stamp digits and
// appendNumber, the host stand-in's putNumber) have since been replaced by it in the library;
// their copies stay here as the record of the comparison.
#pragma once

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "benchNames.h"
#include "pipelineLog.h"
#include "pipelineLogCore.h"

namespace standard_forms {

// ---- The name table: the library's lock-free index, and std::unordered_map -----------------

// The library's own name hash and compare, from its private header: the piece that stays.
namespace library {
using plog_internal::hashName;
using plog_internal::name_hash::nameSlotOf;
using plog_internal::name_hash::sameBytes;
}  // namespace library

// The library's index of the name map: open addressing, at most half full, slots filled once and
// read with acquire loads through an atomic table pointer, as StoreIndex::findName() reads them.
class IndexedNames {
  public:
    explicit IndexedNames(const std::vector<LogPriority*>& tags) {
        size_t size = 16;
        while (tags.size() * 2 > size) size *= 2;  // where the library's doubling leaves it
        mTable.mask = size - 1;
        mTable.slots.reset(new Slot[size]);
        for (LogPriority* tag : tags) {
            const uint64_t hash = library::hashName(tag->mName.data(), tag->mName.size());
            size_t slot = library::nameSlotOf(hash, mTable.mask);
            while (mTable.slots[slot].tag.load(std::memory_order_relaxed) != nullptr) {
                slot = (slot + 1) & mTable.mask;
            }
            mTable.slots[slot].hash.store(hash, std::memory_order_relaxed);
            mTable.slots[slot].tag.store(tag, std::memory_order_release);
        }
        mCurrent.store(&mTable, std::memory_order_release);
    }

    LogPriority* find(const char* name, size_t length, uint64_t hash) const {
        const Table* table = mCurrent.load(std::memory_order_acquire);
        if (table == nullptr) return nullptr;
        for (size_t slot = library::nameSlotOf(hash, table->mask);;
             slot = (slot + 1) & table->mask) {
            const Slot& entry = table->slots[slot];
            LogPriority* tag = entry.tag.load(std::memory_order_acquire);
            if (tag == nullptr) return nullptr;
            if (entry.hash.load(std::memory_order_relaxed) == hash && tag->mName.size() == length &&
                library::sameBytes(tag->mName.data(), name, length)) {
                return tag;
            }
        }
    }

  private:
    struct Slot {
        std::atomic<uint64_t> hash{0};
        std::atomic<LogPriority*> tag{nullptr};
    };
    struct Table {
        size_t mask = 0;
        std::unique_ptr<Slot[]> slots;
    };
    Table mTable;
    std::atomic<const Table*> mCurrent{nullptr};
};

// The standard form: a std::unordered_map keyed by views of the tags' own names, looked up by a
// view of the caller's name (no std::string built), under the same lock. `Hash` is the standard
// one, or the library's hash as the map's hasher, which tells the table's part from the hash's.
struct LibraryNameHash {
    size_t operator()(std::string_view name) const {
        return static_cast<size_t>(library::hashName(name.data(), name.size()));
    }
};

template <typename Hash = std::hash<std::string_view>>
class MappedNames {
  public:
    explicit MappedNames(const std::vector<LogPriority*>& tags) {
        for (LogPriority* tag : tags) mMap.emplace(tag->mName, tag);
    }
    LogPriority* find(std::string_view name) const {
        const auto found = mMap.find(name);
        return found == mMap.end() ? nullptr : found->second;
    }

  private:
    std::unordered_map<std::string_view, LogPriority*, Hash> mMap;
};

// What _log() returns for the tag its lookup found.
inline LogMessage handleFor(LogPriority* tag, pipeline_loglevel level) {
    if (tag != nullptr && __atomic_load_n(&tag->mLevel, __ATOMIC_RELAXED) >= level) {
        return LogMessage(tag, level);
    }
    return LogMessage();
}

// _log(name, level)'s road on a name through each table: the name measured (and, for the index,
// hashed) before Logger::sMutex, the registry and the lookup under it, the decision after it.
[[gnu::noinline]] inline LogMessage logByIndex(const IndexedNames& names, const char* name,
                                               pipeline_loglevel level) {
    const size_t length = std::strlen(name);
    const uint64_t hash = library::hashName(name, length);
    LogPriority* tag;
    {
        std::lock_guard<std::mutex> lock(Logger::sMutex);
        (void)Logger::instance();
        tag = names.find(name, length, hash);
    }
    return handleFor(tag, level);
}

template <typename Hash>
[[gnu::noinline]] LogMessage logByMap(const MappedNames<Hash>& names, const char* name,
                                      pipeline_loglevel level) {
    const std::string_view key(name);
    LogPriority* tag;
    {
        std::lock_guard<std::mutex> lock(Logger::sMutex);
        (void)Logger::instance();
        tag = names.find(key);
    }
    return handleFor(tag, level);
}

// The tags `names` name, created through _log() as a component creates them; at their default
// level 4, so that a PLOG_VERBOSE message on them is suppressed.
inline std::vector<LogPriority*> tagsNamed(const std::vector<std::string>& names) {
    std::vector<LogPriority*> tags;
    for (const std::string& name : names) {
        (void)_log(name.c_str(), PLOG_TRACE);
        std::lock_guard<std::mutex> lock(Logger::sMutex);
        tags.push_back(Logger::instance()->mPriorityMap.at(name));
    }
    return tags;
}

// ---- The coarse clock of an EVERY_MS site's skip --------------------------------------------

using ClockRead = int (*)(clockid_t, timespec*);

// The library's reader (src/pipelineLogClock.cpp), copied: the kernel's own entry in the vDSO
// where the C library lets it be found, else clock_gettime().
inline ClockRead vdsoCoarseRead() {
    if (void* vdso = dlopen("linux-vdso.so.1", RTLD_LAZY | RTLD_NOLOAD)) {
        for (const char* name : {"__vdso_clock_gettime", "__kernel_clock_gettime"}) {
            auto entry = reinterpret_cast<ClockRead>(dlsym(vdso, name));
            timespec now{};
            if (entry != nullptr && entry(CLOCK_MONOTONIC_COARSE, &now) == 0) return entry;
        }
    }
    return &clock_gettime;
}

inline std::atomic<ClockRead> gCoarseRead{nullptr};
inline std::atomic<int64_t> gCoarseTick{0};

// Sets the reader and the tick as the library's first limited skip does; true when the reader
// is the vDSO's own entry.
inline bool prepareCoarseClock() {
    timespec resolution{};
    (void)clock_getres(CLOCK_MONOTONIC_COARSE, &resolution);
    gCoarseTick.store(static_cast<int64_t>(resolution.tv_sec) * 1000000000 + resolution.tv_nsec,
                      std::memory_order_release);
    gCoarseRead.store(vdsoCoarseRead(), std::memory_order_relaxed);
    return gCoarseRead.load(std::memory_order_relaxed) != &clock_gettime;
}

// The skip's test, surelyWithin() once the tick is known: through the reader found (the
// library's), and through clock_gettime() called by name (the standard form).
[[gnu::noinline]] inline bool surelyWithinByReader(int64_t last, int64_t interval) {
    const int64_t tick = gCoarseTick.load(std::memory_order_acquire);
    if (tick >= interval) return false;
    timespec now{};
    (void)gCoarseRead.load(std::memory_order_relaxed)(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec + tick - last < interval;
}

[[gnu::noinline]] inline bool surelyWithinByClockGettime(int64_t last, int64_t interval) {
    const int64_t tick = gCoarseTick.load(std::memory_order_acquire);
    if (tick >= interval) return false;
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec + tick - last < interval;
}

// ---- The reload's key table: KeyLevels, and std::unordered_map ------------------------------

// The library's KeyLevels (src/pipelineLogWalk.h), copied.
class CopiedKeyLevels {
  public:
    using Entry = std::pair<std::string, pipeline_loglevel>;

    void reserve(size_t keys) { mEntries.reserve(keys); }
    void add(std::string key) { mEntries.emplace_back(std::move(key), PLOG_DEBUG); }
    void seal() {
        if (mEntries.empty()) return;
        std::sort(mEntries.begin(), mEntries.end());
        mEntries.erase(
                std::unique(mEntries.begin(), mEntries.end(),
                            [](const Entry& a, const Entry& b) { return a.first == b.first; }),
                mEntries.end());
        size_t size = 16;
        while (size < 2 * mEntries.size()) size *= 2;
        mSlots.assign(size, 0);
        for (size_t i = 0; i < mEntries.size(); ++i) {
            size_t slot = slotOf(mEntries[i].first);
            while (mSlots[slot] != 0) slot = (slot + 1) & (mSlots.size() - 1);
            mSlots[slot] = i + 1;
        }
    }
    std::vector<Entry>::iterator begin() { return mEntries.begin(); }
    std::vector<Entry>::iterator end() { return mEntries.end(); }
    const Entry* find(std::string_view key) const {
        if (mSlots.empty()) return nullptr;
        for (size_t slot = slotOf(key);; slot = (slot + 1) & (mSlots.size() - 1)) {
            if (mSlots[slot] == 0) return nullptr;
            const Entry& entry = mEntries[mSlots[slot] - 1];
            if (entry.first == key) return &entry;
        }
    }

  private:
    size_t slotOf(std::string_view key) const {
        return library::nameSlotOf(library::hashName(key.data(), key.size()), mSlots.size() - 1);
    }

    std::vector<Entry> mEntries;
    std::vector<size_t> mSlots;
};

// The standard form: one std::unordered_map from key to level, which drops repeated keys as
// they come; found by a std::string reused for every probe (C++17's unordered_map has no lookup
// by a view), so that a long key allocates once per reload, not once per tag.
class MappedKeyLevels {
  public:
    using Map = std::unordered_map<std::string, pipeline_loglevel>;

    void reserve(size_t keys) { mLevels.reserve(keys); }
    void add(std::string key) { mLevels.emplace(std::move(key), PLOG_DEBUG); }
    void seal() {}
    Map::iterator begin() { return mLevels.begin(); }
    Map::iterator end() { return mLevels.end(); }
    const Map::value_type* find(std::string_view key) const {
        mProbe.assign(key.data(), key.size());
        const auto found = mLevels.find(mProbe);
        return found == mLevels.end() ? nullptr : &*found;
    }

  private:
    Map mLevels;
    mutable std::string mProbe;
};

// One reload's use of the table over `tags`: every tag's key added, the table sealed, a level
// stored for each key (the property read itself, the same for both, left out), then every tag
// found again. Returns a sum of what was found, so that nothing is optimised away.
template <typename Levels>
[[gnu::noinline]] int reloadRound(const std::vector<LogPriority*>& tags) {
    Levels levels;
    levels.reserve(tags.size() + tags.size() / 8 + 64);
    for (const LogPriority* tag : tags) levels.add(std::string(tag->mName.c_str()));
    levels.seal();
    for (auto& [key, level] : levels) level = static_cast<pipeline_loglevel>(key.size() % 7);
    int sum = 0;
    for (const LogPriority* tag : tags) {
        if (const auto* found = levels.find(std::string_view(tag->mName.c_str()))) {
            sum += found->second;
        }
    }
    return sum;
}

// ---- The flush's format scans: FormatScans, no cache, and std::unordered_map ----------------

// The recorder's scanFormat() and FormatScans (src/pipelineLogRecorder.cpp), copied; the
// library's FormatScans has since become the map below.
namespace copied {

inline bool isFlag(char c) {
    return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0' || c == '\'' || c == 'I';
}
inline bool isLength(char c) {
    return c == 'h' || c == 'l' || c == 'L' || c == 'q' || c == 'j' || c == 'z' || c == 't';
}

inline bool scanFormat(const char* format, uint64_t* stringMask) {
    uint64_t mask = 0;
    unsigned next = 0;
    for (const char* c = format; *c != '\0'; ++c) {
        if (*c != '%') continue;
        if (*++c == '%') continue;
        const auto positional = [&c](unsigned* index) {
            const char* digits = c;
            unsigned value = 0;
            while (*digits >= '0' && *digits <= '9') value = value * 10 + unsigned(*digits++ - '0');
            if (digits == c || *digits != '$' || value == 0) return false;
            *index = value - 1;
            c = digits + 1;
            return true;
        };
        unsigned index = 0;
        const bool explicitIndex = positional(&index);
        while (isFlag(*c)) ++c;
        for (int part = 0; part < 2; ++part) {
            if (part == 1) {
                if (*c != '.') break;
                ++c;
            }
            if (*c == '*') {
                ++c;
                unsigned starIndex = 0;
                if (!positional(&starIndex)) ++next;
            } else {
                while (*c >= '0' && *c <= '9') ++c;
            }
        }
        bool wide = false;
        while (isLength(*c)) wide |= *c++ == 'l';
        if (*c == '\0') break;
        if (!explicitIndex) index = next++;
        if (*c == 'n') return false;
        if (*c == 's' && !wide && index < 64) mask |= uint64_t{1} << index;
    }
    *stringMask = mask;
    return true;
}

}  // namespace copied

class CopiedFormatScans {
  public:
    bool scan(const char* format, uint64_t* stringMask) {
        Slot& slot = mSlots[(reinterpret_cast<uintptr_t>(format) >> 3) % kSlots];
        if (slot.format != format) {
            slot.format = format;
            slot.replayable = copied::scanFormat(format, &slot.mask);
        }
        *stringMask = slot.mask;
        return slot.replayable;
    }

  private:
    static constexpr size_t kSlots = 61;
    struct Slot {
        const char* format = nullptr;
        uint64_t mask = 0;
        bool replayable = false;
    };
    Slot mSlots[kSlots];
};

// The plainest form: every record's format scanned again.
struct UncachedScans {
    bool scan(const char* format, uint64_t* stringMask) {
        return copied::scanFormat(format, stringMask);
    }
};

// The standard cache: a std::unordered_map from the format's address to what its scan gave.
class MappedScans {
  public:
    bool scan(const char* format, uint64_t* stringMask) {
        auto found = mScans.find(format);
        if (found == mScans.end()) {
            uint64_t mask = 0;
            const bool replayable = copied::scanFormat(format, &mask);
            found = mScans.emplace(format, std::make_pair(replayable, mask)).first;
        }
        *stringMask = found->second.second;
        return found->second.first;
    }

  private:
    std::unordered_map<const char*, std::pair<bool, uint64_t>> mScans;
};

// The formats of a flush's records: realistic camera messages, the first one that of the
// recorder's benchmark, whose flush case records that one alone.
inline const char* const kRecordedFormats[] = {
        "frame %d: exposure %d us, gain %.2f",
        "request %u: %zu buffers, stream %d",
        "%s: state %d -> %d",
        "sensor %d: temp %.1f C, fps %.2f",
        "af: lens %d, target %d, %s",
        "jpeg %dx%d q%d: %zu bytes in %lld us",
        "pipeline %s: queue %d of %d",
        "eis: crop %d,%d %dx%d",
};

// One flush's scans: a fresh cache (the flush makes one), `records` records whose formats come
// from the first `formats` of the list in turn. Returns a sum of the masks.
template <typename Scans>
[[gnu::noinline]] uint64_t flushScans(int records, int formats) {
    Scans scans;
    uint64_t sum = 0;
    for (int i = 0; i < records; ++i) {
        uint64_t mask = 0;
        if (scans.scan(kRecordedFormats[i % formats], &mask)) sum += mask + 1;
    }
    return sum;
}

// ---- The hand-written number and date formatters, and std::to_chars / snprintf -------------

// Makes the bytes at `text` count as read, so that writing them is not optimised away.
inline void escape(const char* text) {
    asm volatile("" : : "r"(text) : "memory");
}

// The host stand-in's putNumber() (platform/host/pipelineLogHost.cpp), as it stood before
// toCharsPutNumber() below replaced it.
inline char* copiedPutNumber(char* at, unsigned long value, int width, char pad) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (int i = count; i < width; ++i) *at++ = pad;
    while (count > 0) *at++ = digits[--count];
    return at;
}

// The standard form: std::to_chars straight into the head, moved right and padded when short.
inline char* toCharsPutNumber(char* at, unsigned long value, int width, char pad) {
    char* const end = std::to_chars(at, at + 20, value).ptr;
    const int count = static_cast<int>(end - at);
    if (count >= width) return end;
    for (int i = count - 1; i >= 0; --i) at[i + width - count] = at[i];
    for (int i = 0; i < width - count; ++i) at[i] = pad;
    return at + width;
}

// The recorder's digits() (src/pipelineLogRecorder.cpp), as it stood before std::to_chars
// replaced it: `count` digits, zero-padded.
inline char* copiedDigits(char* out, int value, int count) {
    for (int i = count - 1; i >= 0; --i, value /= 10) {
        out[i] = static_cast<char>('0' + value % 10);
    }
    return out + count;
}

// The same through std::to_chars.
inline char* toCharsDigits(char* out, int value, int count) {
    return toCharsPutNumber(out, static_cast<unsigned long>(value), count, '0');
}

// The recorder's TimeConverter::format() text (src/pipelineLogRecorder.cpp), copied: the local
// date and time cached per second, the microseconds written by `kDigits` (the library's own
// digits(), or std::to_chars).
template <char* (*kDigits)(char*, int, int)>
class CachedStamp {
  public:
    char* format(int64_t realtime, bool withDate, char* out) {
        const time_t seconds = static_cast<time_t>(realtime / 1000000000);
        if (seconds != mCachedSecond) {
            mCachedSecond = seconds;
            tm local{};
            (void)localtime_r(&seconds, &local);
            char* at = mCachedText;
            at = digits(at, local.tm_mon + 1, 2);
            *at++ = '-';
            at = digits(at, local.tm_mday, 2);
            *at++ = ' ';
            at = digits(at, local.tm_hour, 2);
            *at++ = ':';
            at = digits(at, local.tm_min, 2);
            *at++ = ':';
            at = digits(at, local.tm_sec, 2);
            *at++ = '.';
        }
        constexpr size_t kDate = sizeof("MM-DD ") - 1;
        constexpr size_t kTime = sizeof("HH:MM:SS.") - 1;
        const char* from = withDate ? mCachedText : mCachedText + kDate;
        const size_t length = withDate ? kDate + kTime : kTime;
        std::memcpy(out, from, length);
        return digits(out + length, static_cast<int>((realtime % 1000000000) / 1000), 6);
    }

  private:
    static char* digits(char* out, int value, int count) { return kDigits(out, value, count); }

    time_t mCachedSecond = -1;
    char mCachedText[sizeof("MM-DD HH:MM:SS.")] = {};
};

using CopiedStamp = CachedStamp<copiedDigits>;
using ToCharsStamp = CachedStamp<toCharsDigits>;

// The standard form: the local time cached per second as well (localtime_r() costs more than the
// rest), the text written by snprintf().
class SnprintfStamp {
  public:
    char* format(int64_t realtime, bool withDate, char* out) {
        const time_t seconds = static_cast<time_t>(realtime / 1000000000);
        if (seconds != mCachedSecond) {
            mCachedSecond = seconds;
            (void)localtime_r(&seconds, &mLocal);
        }
        const int micro = static_cast<int>((realtime % 1000000000) / 1000);
        constexpr size_t kRoom = sizeof("MM-DD HH:MM:SS.uuuuuu");
        const int length =
                withDate ? std::snprintf(out, kRoom, "%02d-%02d %02d:%02d:%02d.%06d",
                                         mLocal.tm_mon + 1, mLocal.tm_mday, mLocal.tm_hour,
                                         mLocal.tm_min, mLocal.tm_sec, micro)
                         : std::snprintf(out, kRoom, "%02d:%02d:%02d.%06d", mLocal.tm_hour,
                                         mLocal.tm_min, mLocal.tm_sec, micro);
        return out + length;
    }

  private:
    time_t mCachedSecond = -1;
    tm mLocal{};
};

// A flush's stamps: `records` records 1 ms apart from `start`, as a line of the flush writes them
// (no date). Returns the bytes written, so that nothing is optimised away.
template <typename Stamp>
[[gnu::noinline]] size_t flushStamps(int64_t start, int records) {
    Stamp stamp;
    char line[64];
    size_t bytes = 0;
    for (int i = 0; i < records; ++i) {
        bytes +=
                static_cast<size_t>(stamp.format(start + int64_t{i} * 1000000, false, line) - line);
        escape(line);
    }
    return bytes;
}

// The recorder's appendNumber() (a thread id in each flushed line), as it stood before
// toCharsAppendNumber() below replaced it.
inline char* copiedAppendNumber(char* out, int32_t value) {
    char digits[12];
    int count = 0;
    auto magnitude = static_cast<uint32_t>(value);
    if (value < 0) {
        *out++ = '-';
        magnitude = 0u - magnitude;
    }
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    while (count > 0) *out++ = digits[--count];
    return out;
}

inline char* toCharsAppendNumber(char* out, int32_t value) {
    return std::to_chars(out, out + 11, value).ptr;
}

// The numbers of `records` flushed lines: each line's thread id. Returns the bytes written.
template <char* (*kAppend)(char*, int32_t)>
[[gnu::noinline]] size_t flushThreadIds(int records) {
    char line[16];
    size_t bytes = 0;
    for (int i = 0; i < records; ++i) {
        bytes += static_cast<size_t>(kAppend(line, 20000 + i % 4000) - line);
        escape(line);
    }
    return bytes;
}

// The numbers of `records` host record heads: month, day, hours, minutes, seconds,
// milliseconds, pid and tid, padded as the head pads them. Returns the bytes written.
template <char* (*kPut)(char*, unsigned long, int, char)>
[[gnu::noinline]] size_t hostHeadNumbers(int records) {
    char head[64];
    size_t bytes = 0;
    for (int i = 0; i < records; ++i) {
        const auto n = static_cast<unsigned long>(i);
        char* at = head;
        at = kPut(at, 12, 2, '0');
        at = kPut(at, 26, 2, '0');
        at = kPut(at, n / 3600 % 24, 2, '0');
        at = kPut(at, n / 60 % 60, 2, '0');
        at = kPut(at, n % 60, 2, '0');
        at = kPut(at, n % 1000, 3, '0');
        at = kPut(at, 4321, 5, ' ');
        at = kPut(at, 4321 + n % 64, 5, ' ');
        bytes += static_cast<size_t>(at - head);
        escape(head);
    }
    return bytes;
}

}  // namespace standard_forms
