// The flight recorder: suppressed messages of recorded tags kept, unformatted, in a ring of the
// thread that logged them, and formatted only when they are written (an error on a recorded tag,
// a fatal message, logFlushRecorded(), logDumpRecorded()).
//
// A ring has one writer, its thread, and any number of readers, one at a time (a flush or a
// dump, serialised by sFlushMutex). Positions are absolute word counts that only grow. The
// writer keeps `tail` (the oldest record still whole) and `commit` (the end of the last
// complete record): it moves the tail past the records it is about to overwrite, writes the new
// record's words (each a release store) and then publishes the commit. A reader copies what lies
// between the tail and the commit (each word an acquire load) and reads the tail again: records
// from that second tail on were not overwritten while it copied, the others are dropped. Neither
// side ever waits for the other, and a reader never writes a torn record.
//
// The locks are 12-15 of the lock table (pipelineLogLocks.h). A recording thread takes
// sListMutex on its first record only, and sPatternMutex once per change of what is recorded;
// readers hold sListMutex only to copy the list.
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "pipelineLog.h"
#include "pipelineLogClock.h"
#include "pipelineLogControl.h"
#include "pipelineLogCore.h"
#include "pipelineLogCrash.h"
#include "pipelineLogDump.h"
#include "pipelineLogLocks.h"
#include "pipelineLogPattern.h"
#include "pipelineLogPlatform.h"
#include "pipelineLogRecorder.h"
#include "pipelinelog/capture.h"

// Referenced weakly: without it, a format is checked by dladdr() alone (in a loaded image,
// read-only or not).
#pragma weak dl_iterate_phdr

plog_detail::RecordGeneration plog_detail::gRecordGeneration;

namespace {

using plog_detail::RecordSite;
using plog_detail::ReplayFunction;

using plog_internal::kRecordKey;
using plog_internal::kTextBufferSize;

constexpr size_t kDefaultRingBytes = size_t{128} * 1024;
constexpr size_t kMinRingBytes = size_t{4} * 1024;
constexpr size_t kMaxRingBytes = size_t{64} * 1024 * 1024;
constexpr int kDefaultWriteLimit = 200;
constexpr int64_t kAutoWriteInterval = 1000000000;  // one automatic write a second at most
constexpr int32_t kNotRecorded = INT32_MIN;

// Rings of exited threads kept for reuse once written, and rings of exited threads whose records
// are still unwritten before a new thread takes the oldest of them over.
constexpr size_t kFreeRingsKept = 4;
constexpr size_t kOrphansKept = 16;

// A record: a header of kHeaderWords words, then the call site's argument words.
//   0: size in words (low half), thread id (high half; 0 marks padding at the end of the ring)
//   1: capture time in plogCpuTicks()
//   2: the format      3: the replay function      4: name id (low half), level (high half)
// The call site fills in words 2 to 4.
constexpr size_t kHeaderWords = plog_detail::kRecordHeaderWords;
constexpr uint64_t kNameIdMask = plog_detail::kRecordNameIdMask;
static_assert(plog_detail::kRecordFormatWord == 2 && plog_detail::kRecordReplayWord == 3 &&
                      plog_detail::kRecordNameWord == 4,
              "the header layout the readers decode");
constexpr uint32_t kGenerationMask = (1u << (64 - plog_detail::kDecisionGenerationShift)) - 1;

// The ring size in words. Read by every record: a cache line of its own, which only
// logSetRecorderSize() writes.
struct alignas(64) RingSize {
    std::atomic<size_t> words{kDefaultRingBytes / sizeof(uint64_t)};
};
RingSize gRingSize;
std::atomic<int> gWriteLimit{kDefaultWriteLimit};
std::atomic<int64_t> gLastAutoWrite{INT64_MIN};

// Figures for the dump; relaxed, they publish nothing.
std::atomic<uint64_t> gWritten{0};
std::atomic<uint64_t> gSkipped{0};           // not written by an automatic write's bound
std::atomic<uint64_t> gDroppedAtCapture{0};  // never kept: too large, a format in no image
std::atomic<uint64_t> gUnwritable{0};        // read but not written: a %n, a name unknown
// The counts of freed rings.
std::atomic<uint64_t> gFreedRecorded{0};
std::atomic<uint64_t> gFreedOverwritten{0};

// A record's words are stored with release and copied with acquire: a reader that copies a word
// a writer has just changed then sees the tail that writer moved before changing it. (Plain
// moves on x86; no fences, which ThreadSanitizer cannot follow.)
uint64_t loadWord(const uint64_t* word) {
    return __atomic_load_n(word, __ATOMIC_ACQUIRE);
}
void storeWord(uint64_t* word, uint64_t value) {
    __atomic_store_n(word, value, __ATOMIC_RELEASE);
}

// ---- Rings ----

// Readers of the rings, one at a time, then the list of rings, then what is recorded.
PLOG_NO_DESTROY std::mutex sFlushMutex;
PLOG_NO_DESTROY std::mutex sListMutex ACQUIRED_AFTER(sFlushMutex);
PLOG_NO_DESTROY std::mutex sPatternMutex ACQUIRED_AFTER(sListMutex);

enum class RingState : int { Live, Orphaned, Free };

struct alignas(64) Ring {
    explicit Ring(size_t words) : capacity(words), data(new uint64_t[words]()) {}
    // A stand-in that holds nothing: its capacity matches no size, so a record takes the slow
    // path.
    constexpr Ring() : capacity(0), data(nullptr) {}
    // Trivially destructible, so that the stand-ins below outlive every thread; a freed ring's
    // words go with it (freeRing()).
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;

    // Written by the owning thread only.
    std::atomic<uint64_t> commit{0};
    std::atomic<uint64_t> tail{0};
    std::atomic<uint64_t> recorded{0};
    std::atomic<uint64_t> overwritten{0};  // records overwritten before any flush wrote them
    std::atomic<int32_t> tid{0};           // set when a thread takes the ring
    const size_t capacity;                 // a power of two
    uint64_t* const data;

    // Written by readers (under sFlushMutex); the owner reads it to count what it overwrites.
    alignas(64) std::atomic<uint64_t> consumed{0};
    // Changed under sListMutex; the state is atomic, as the dump's figures read it.
    std::atomic<RingState> state{RingState::Live};
    uint64_t orphanedAt GUARDED_BY(sListMutex) = 0;
    Ring* next GUARDED_BY(sListMutex) = nullptr;
};

// Never destroyed: threads may record, and flushes run, during exit.
struct RingList {
    Ring* head GUARDED_BY(sListMutex) = nullptr;
    uint64_t orphanCount GUARDED_BY(sListMutex) = 0;
};
RingList& rings() {
    return plog_internal::neverDestroyed<RingList>();
}

// Stand-ins for the calling thread's ring: before its first record, and once its exit began (a
// message logged later in the exit is not recorded).
Ring sNoRing;
Ring sExitedRing;

// The calling thread's ring, never null: one TLS read a record. Plain data: no TLS constructor
// or destructor; a pthread key tells the thread's exit instead.
thread_local Ring* tRing = &sNoRing;
thread_local bool tInFlush = false;

pthread_key_t sExitKey;
pthread_once_t sExitKeyOnce = PTHREAD_ONCE_INIT;

void orphanLocked(Ring* ring) REQUIRES(sListMutex) {
    ring->orphanedAt = ++rings().orphanCount;
    ring->state.store(RingState::Orphaned, std::memory_order_release);
}

// At thread exit: the ring stays in the list, to be written, then reused or freed.
void onThreadExit(void* ring) {
    {
        std::lock_guard<std::mutex> lock(sListMutex);
        orphanLocked(static_cast<Ring*>(ring));
    }
    tRing = &sExitedRing;
}

// The calling thread's first record, or its first after logSetRecorderSize(): a free ring of the
// size, the longest orphaned one when too many wait, or a new one.
[[gnu::noinline]] Ring* takeRing(Ring* old, size_t words) {
    if (old == &sExitedRing) return nullptr;
    if (old == &sNoRing) old = nullptr;
    pthread_once(&sExitKeyOnce, [] { (void)pthread_key_create(&sExitKey, onThreadExit); });
    Ring* taken = nullptr;
    {
        std::lock_guard<std::mutex> lock(sListMutex);
        if (old != nullptr) orphanLocked(old);
        size_t orphans = 0;
        Ring* oldestOrphan = nullptr;
        for (Ring* ring = rings().head; ring != nullptr; ring = ring->next) {
            const RingState state = ring->state.load(std::memory_order_relaxed);
            if (ring->capacity != words) continue;
            if (state == RingState::Free) {
                taken = ring;
                break;
            }
            if (state == RingState::Orphaned) {
                ++orphans;
                if (oldestOrphan == nullptr || ring->orphanedAt < oldestOrphan->orphanedAt) {
                    oldestOrphan = ring;
                }
            }
        }
        if (taken == nullptr && orphans > kOrphansKept) taken = oldestOrphan;
        if (taken == nullptr) {
            taken = new Ring(words);
            taken->next = rings().head;
            rings().head = taken;
        }
        taken->tid.store(static_cast<int32_t>(gettid()), std::memory_order_relaxed);
        taken->state.store(RingState::Live, std::memory_order_release);
    }
    (void)pthread_setspecific(sExitKey, taken);
    tRing = taken;
    return taken;
}

}  // namespace

void plog_detail::recordWords(const uint64_t* words, size_t count) {
    // First: the work after it runs while the counter is read.
    const uint64_t ticks = plogCpuTicks();
    const size_t ringWords = gRingSize.words.load(std::memory_order_relaxed);
    Ring* ring = tRing;
    if (__builtin_expect(ring->capacity != ringWords, 0)) {
        ring = takeRing(ring, ringWords);
        if (ring == nullptr) return;
    }

    const size_t size = count;
    if (size > ring->capacity / 4) {
        gDroppedAtCapture.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const size_t mask = ring->capacity - 1;
    const uint64_t start = ring->commit.load(std::memory_order_relaxed);
    // A record never wraps: the end of the ring is padded instead.
    const size_t offset = static_cast<size_t>(start) & mask;
    const size_t padding = offset + size > ring->capacity ? ring->capacity - offset : 0;
    const uint64_t at = start + padding;
    const uint64_t end = at + size;

    uint64_t tail = ring->tail.load(std::memory_order_relaxed);
    if (end - tail > ring->capacity) {
        const uint64_t consumed = ring->consumed.load(std::memory_order_relaxed);
        uint64_t lost = 0;
        while (end - tail > ring->capacity) {
            const uint64_t header = loadWord(&ring->data[tail & mask]);
            if ((header >> 32) != 0 && tail >= consumed) ++lost;
            tail += header & 0xFFFFFFFFu;
        }
        if (lost != 0) {
            ring->overwritten.store(ring->overwritten.load(std::memory_order_relaxed) + lost,
                                    std::memory_order_relaxed);
        }
        // Visible to any reader that copies a word stored below.
        ring->tail.store(tail, std::memory_order_relaxed);
    }

    uint64_t* data = ring->data;
    const uint64_t tid = static_cast<uint32_t>(ring->tid.load(std::memory_order_relaxed));
    if (padding != 0) storeWord(&data[offset], padding);  // thread id 0: padding
    uint64_t* record = &data[at & mask];
    storeWord(&record[0], size | tid << 32);
    storeWord(&record[1], ticks);
    // Word by word, each an atomic store; unrolled, as a record has a few words only.
#pragma GCC unroll 4
    for (size_t i = 2; i < size; ++i) storeWord(&record[i], words[i]);
    ring->commit.store(end, std::memory_order_release);
    ring->recorded.store(ring->recorded.load(std::memory_order_relaxed) + 1,
                         std::memory_order_relaxed);
}

// The format was checked where the message was recorded; declared so here, the library's own
// formatting call is checked too.
namespace plog_detail {
inline namespace PLOG_ABI_NAMESPACE {
void formatRecorded(char* text, const char* format, ...) __attribute__((format(printf, 2, 3)));
}  // namespace PLOG_ABI_NAMESPACE
}  // namespace plog_detail

void plog_detail::formatRecorded(char* text, const char* format, ...) {
    // Through the same helper as every written message: the same bytes, the same cut.
    auto& buffer = *reinterpret_cast<char(*)[plog_internal::kTextBufferSize]>(text);
    size_t length;
    PLOG_FORMAT_VARIADIC_(buffer, format, length);
    (void)length;
}

// ---- What is recorded -----------------------------------------------------------------------

namespace {

struct RecordPattern {
    std::string pattern;
    pipeline_loglevel level;
    bool fromProperty;
};

// Never destroyed, like the other process-wide state.
struct Recording {
    // Oldest first; the newest that matches wins.
    std::vector<RecordPattern> active GUARDED_BY(sPatternMutex);
    std::string lastProperty GUARDED_BY(sPatternMutex);
    std::vector<std::string> nameIds GUARDED_BY(sPatternMutex);  // the name of each id
};
Recording& recording() {
    return plog_internal::neverDestroyed<Recording>();
}

// Names by id, for readers that hold no lock: an entry is set once and never freed. An id has
// the 12 bits a site's decision gives it.
constexpr size_t kNamesMax = kNameIdMask;
std::atomic<const std::string*> gNames[kNamesMax];

const RecordPattern* newestMatchLocked(const std::string& name) REQUIRES(sPatternMutex) {
    const auto& active = recording().active;
    for (auto it = active.rbegin(); it != active.rend(); ++it) {
        if (plog_internal::patternMatches(it->pattern, name)) return &*it;
    }
    return nullptr;
}

// A name's id, 1-based, or 0 when the table is full.
uint32_t internLocked(const std::string& name) REQUIRES(sPatternMutex) {
    auto& ids = recording().nameIds;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] == name) return static_cast<uint32_t>(i + 1);
    }
    if (ids.size() >= kNamesMax) return 0;
    ids.push_back(name);
    gNames[ids.size() - 1].store(new std::string(name), std::memory_order_release);
    return static_cast<uint32_t>(ids.size());
}

const std::string* nameOf(uint32_t id) {
    if (id == 0 || id > kNamesMax) return nullptr;
    return gNames[id - 1].load(std::memory_order_acquire);
}

// Every change of what is recorded: call sites decide again at their next message.
void bumpGenerationLocked() REQUIRES(sPatternMutex) {
    std::atomic<uint32_t>& generation = plog_detail::gRecordGeneration.value;
    uint32_t next = (generation.load(std::memory_order_relaxed) + 1) & kGenerationMask;
    if (next == 0) next = 1;
    generation.store(next, std::memory_order_release);
}

// ---- Time ----

// plogCpuTicks() against CLOCK_MONOTONIC: a pair sampled when recording is first configured,
// and a rate measured then, refined by every later conversion over the longer span.
PLOG_NO_DESTROY std::mutex sClockMutex ACQUIRED_AFTER(sPatternMutex);
struct TickClock {
    uint64_t ticks0 GUARDED_BY(sClockMutex) = 0;
    int64_t nanoseconds0 GUARDED_BY(sClockMutex) = 0;
    double nanosecondsPerTick GUARDED_BY(sClockMutex) = 1.0;
};
TickClock& tickClock() {
    return plog_internal::neverDestroyed<TickClock>();
}

// A tick count and the monotonic time it stands for, read as close together as may be.
void samplePair(uint64_t* ticks, int64_t* nanoseconds) {
    const int64_t before = plog_internal::monotonicNanoseconds();
    *ticks = plogCpuTicks();
    const int64_t after = plog_internal::monotonicNanoseconds();
    *nanoseconds = before + (after - before) / 2;
}

// Once, when recording is first configured: the tick rate.
void armOnce() {
    static std::once_flag sOnce;
    std::call_once(sOnce, [] {
        // From now on the core tells the recorder of errors and destroyed tags.
        plog_internal::g_coreHooks.tagDestroyed.on.store(true, std::memory_order_release);
        plog_internal::g_coreHooks.beforeError.on.store(true, std::memory_order_release);
        std::lock_guard<std::mutex> lock(sClockMutex);  // a flush may convert times meanwhile
        TickClock& clock = tickClock();
        samplePair(&clock.ticks0, &clock.nanoseconds0);
        uint64_t ticks;
        int64_t nanoseconds;
        do {  // a millisecond: the rate to a few parts in 10^5 until a longer span refines it
            samplePair(&ticks, &nanoseconds);
        } while (nanoseconds - clock.nanoseconds0 < 1000000);
        if (ticks > clock.ticks0) {
            clock.nanosecondsPerTick = static_cast<double>(nanoseconds - clock.nanoseconds0) /
                                       static_cast<double>(ticks - clock.ticks0);
        }
    });
}

// Converts capture ticks to the realtime clock, for the text of recorded lines.
class TimeConverter {
  public:
    TimeConverter() {
        uint64_t ticks;
        int64_t monotonic;
        samplePair(&ticks, &monotonic);
        mRealMinusMonotonic = plog_internal::realtimeNanoseconds() - monotonic;
        std::lock_guard<std::mutex> lock(sClockMutex);
        TickClock& clock = tickClock();
        if (monotonic - clock.nanoseconds0 > 1000000000 && ticks > clock.ticks0) {
            clock.nanosecondsPerTick = static_cast<double>(monotonic - clock.nanoseconds0) /
                                       static_cast<double>(ticks - clock.ticks0);
        }
        mTicksNow = ticks;
        mMonotonicNow = monotonic;
        mRate = clock.nanosecondsPerTick;
    }

    int64_t realtime(uint64_t ticks) const {
        const double ago = static_cast<double>(static_cast<int64_t>(mTicksNow - ticks)) * mRate;
        return mMonotonicNow - static_cast<int64_t>(ago) + mRealMinusMonotonic;
    }

    // Writes "MM-DD HH:MM:SS.uuuuuu" (withDate) or "HH:MM:SS.uuuuuu", local time, and returns
    // the end. Not by printf: two printf calls a line would cost as much as the message's own.
    char* format(int64_t realtime, bool withDate, char* out) {
        const time_t seconds = static_cast<time_t>(realtime / 1000000000);
        if (seconds != mCachedSecond) {  // localtime_r() costs more than the rest of a line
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
    // `value` (never more than `count` digits here) zero-padded to `count` digits: written by
    // std::to_chars, then moved right and padded when shorter.
    static char* digits(char* out, int value, int count) {
        char* const end = std::to_chars(out, out + 11, value).ptr;
        const int written = static_cast<int>(end - out);
        if (written >= count) return end;
        for (int i = written - 1; i >= 0; --i) out[i + count - written] = out[i];
        for (int i = 0; i < count - written; ++i) out[i] = '0';
        return out + count;
    }

    uint64_t mTicksNow = 0;
    int64_t mMonotonicNow = 0;
    int64_t mRealMinusMonotonic = 0;
    double mRate = 1.0;
    time_t mCachedSecond = -1;
    char mCachedText[sizeof("MM-DD HH:MM:SS.")] = {};
};

// ---- Reading the rings ----

struct RingCopy {
    Ring* ring;
    std::vector<uint64_t> words;  // positions [begin, end)
    uint64_t begin = 0, start = 0, end = 0;
};

struct Entry {
    uint64_t ticks;
    size_t ring;
    uint64_t position;
    const uint64_t* words;  // the record's header, inside its RingCopy
};

// Copies the records of `ring` from `from` on that no writer overwrote meanwhile.
void copyRing(Ring* ring, uint64_t from, RingCopy* copy) {
    copy->ring = ring;
    const uint64_t commit = ring->commit.load(std::memory_order_acquire);
    const uint64_t tail = ring->tail.load(std::memory_order_relaxed);
    uint64_t begin = std::max(from, tail);
    if (begin > commit) begin = commit;
    if (commit - begin > ring->capacity) begin = commit - ring->capacity;  // never, by the tail
    const size_t mask = ring->capacity - 1;
    copy->words.resize(static_cast<size_t>(commit - begin));
    for (uint64_t p = begin; p < commit; ++p) {
        copy->words[static_cast<size_t>(p - begin)] = loadWord(&ring->data[p & mask]);
    }
    // A word copied above that a writer changed means this load sees the tail it moved first.
    const uint64_t tailAfter = ring->tail.load(std::memory_order_relaxed);
    copy->begin = begin;
    copy->start = std::min(std::max(begin, tailAfter), commit);
    copy->end = commit;
}

// The records of the copies, in capture order.
std::vector<Entry> entriesOf(const std::vector<RingCopy>& copies) {
    std::vector<Entry> entries;
    for (size_t r = 0; r < copies.size(); ++r) {
        const RingCopy& copy = copies[r];
        uint64_t p = copy.start;
        while (p < copy.end) {
            const uint64_t* header = &copy.words[static_cast<size_t>(p - copy.begin)];
            const uint64_t size = header[0] & 0xFFFFFFFFu;
            if (size == 0 || p + size > copy.end) break;  // cannot happen; never loop on it
            if ((header[0] >> 32) != 0 && size >= kHeaderWords) {
                entries.push_back(Entry{header[1], r, p, header});
            }
            p += size;
        }
    }
    const auto earlier = [](const Entry& a, const Entry& b) {
        if (a.ticks != b.ticks) return a.ticks < b.ticks;
        if (a.ring != b.ring) return a.ring < b.ring;
        return a.position < b.position;
    };
    // Each ring is in order already; often only one has records.
    if (!std::is_sorted(entries.begin(), entries.end(), earlier)) {
        std::sort(entries.begin(), entries.end(), earlier);
    }
    return entries;
}

std::vector<Ring*> ringSnapshot() {
    std::vector<Ring*> list;
    std::lock_guard<std::mutex> lock(sListMutex);
    for (Ring* ring = rings().head; ring != nullptr; ring = ring->next) list.push_back(ring);
    return list;
}

bool isFlag(char c) {
    return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0' || c == '\'' || c == 'I';
}
bool isLength(char c) {
    return c == 'h' || c == 'l' || c == 'L' || c == 'q' || c == 'j' || c == 'z' || c == 't';
}

// Which arguments %s conversions take (bit i for argument i; %m takes none), and false for a
// format that must never be replayed: a %n would write through a pointer the caller has long
// since dropped, a %m would show the errno of the replay, not of the capture.
bool scanFormat(const char* format, uint64_t* stringMask) {
    uint64_t mask = 0;
    unsigned next = 0;
    bool replayable = true;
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
        for (int part = 0; part < 2; ++part) {  // the width, then the precision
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
        if (*c == 'm') {
            replayable = false;
            continue;
        }
        if (!explicitIndex) index = next++;
        if (*c == 'n') replayable = false;
        if (*c == 's' && !wide && index < 64) mask |= uint64_t{1} << index;
    }
    *stringMask = mask;
    return replayable;
}

// Appends `value` in decimal (at most 11 bytes) and returns the end.
char* appendNumber(char* out, int32_t value) {
    return std::to_chars(out, out + 11, value).ptr;
}

int androidPriority(int32_t level) {
    static constexpr int kPriorities[] = {ANDROID_LOG_ERROR,   ANDROID_LOG_WARN,
                                          ANDROID_LOG_INFO,    ANDROID_LOG_DEBUG,
                                          ANDROID_LOG_VERBOSE, ANDROID_LOG_VERBOSE};
    if (level >= PLOG_ERROR && level <= PLOG_TRACE) return kPriorities[level - 1];
    return ANDROID_LOG_DEBUG;
}

char levelLetter(int32_t level) {
    switch (androidPriority(level)) {
        case ANDROID_LOG_ERROR:
            return 'E';
        case ANDROID_LOG_WARN:
            return 'W';
        case ANDROID_LOG_INFO:
            return 'I';
        case ANDROID_LOG_VERBOSE:
            return 'V';
        default:
            return 'D';
    }
}

struct Decoded {
    const std::string* name;
    int32_t level;
    int32_t tid;
};

Decoded decode(const Entry& entry) {
    return Decoded{nameOf(static_cast<uint32_t>(entry.words[4])),
                   static_cast<int32_t>(entry.words[4] >> 32),
                   static_cast<int32_t>(entry.words[0] >> 32)};
}

// scanFormat() of each format a flush meets, by the format's address: a flush meets the same few
// formats again and again.
class FormatScans {
  public:
    bool scan(const char* format, uint64_t* stringMask) {
        auto found = mScans.find(format);
        if (found == mScans.end()) {
            Scan scan;
            scan.replayable = scanFormat(format, &scan.mask);
            found = mScans.emplace(format, scan).first;
        }
        *stringMask = found->second.mask;
        return found->second.replayable;
    }

  private:
    struct Scan {
        uint64_t mask = 0;
        bool replayable = false;
    };
    std::unordered_map<const char*, Scan> mScans;
};

// Formats the record's call into `text` (1024 bytes); false for a format that cannot be replayed.
bool replay(const Entry& entry, FormatScans& scans, char* text) {
    const char* format = nullptr;
    ReplayFunction replayFunction = nullptr;
    std::memcpy(&format, &entry.words[2], sizeof(format));
    std::memcpy(&replayFunction, &entry.words[3], sizeof(replayFunction));
    uint64_t stringMask = 0;
    if (format == nullptr || replayFunction == nullptr || !scans.scan(format, &stringMask)) {
        return false;
    }
    text[0] = '\0';
    replayFunction(text, format, entry.words + kHeaderWords, stringMask);
    return true;
}

enum class Mode { All, Bounded };

// Writes the records not written yet, in capture order, each under its own tag and priority;
// with Mode::Bounded only the newest `limit` of them (the rest count as skipped). Every record
// read is written or skipped, never read again. Expects sFlushMutex held.
int flushLocked(Mode mode, int limit) REQUIRES(sFlushMutex) {
    std::vector<Ring*> list = ringSnapshot();
    std::vector<RingCopy> copies(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        copyRing(list[i], list[i]->consumed.load(std::memory_order_relaxed), &copies[i]);
    }
    const std::vector<Entry> entries = entriesOf(copies);
    size_t first = 0;
    if (mode == Mode::Bounded && entries.size() > static_cast<size_t>(limit)) {
        first = entries.size() - static_cast<size_t>(limit);
        gSkipped.fetch_add(first, std::memory_order_relaxed);
    }

    TimeConverter time;
    FormatScans scans;
    int written = 0;
    char line[64 + kTextBufferSize];
    for (size_t i = first; i < entries.size(); ++i) {
        const Decoded record = decode(entries[i]);
        char* end = std::strcpy(line, "[recorded ") + sizeof("[recorded ") - 1;
        end = time.format(time.realtime(entries[i].ticks), false, end);
        end = std::strcpy(end, " tid ") + sizeof(" tid ") - 1;
        end = appendNumber(end, record.tid);
        *end++ = ']';
        *end++ = ' ';
        const long prefix = end - line;
        if (record.name == nullptr || !replay(entries[i], scans, line + prefix)) {
            gUnwritable.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        (void)__android_log_write(androidPriority(record.level), record.name->c_str(), line);
        ++written;
    }
    gWritten.fetch_add(static_cast<uint64_t>(written), std::memory_order_relaxed);

    // Rings of exited threads that are now fully written go back for reuse, or are freed.
    std::lock_guard<std::mutex> lock(sListMutex);
    size_t freeRings = 0;
    for (Ring* ring = rings().head; ring != nullptr; ring = ring->next) {
        if (ring->state.load(std::memory_order_relaxed) == RingState::Free) ++freeRings;
    }
    for (size_t i = 0; i < copies.size(); ++i) {
        Ring* ring = copies[i].ring;
        ring->consumed.store(copies[i].end, std::memory_order_relaxed);
        if (ring->state.load(std::memory_order_relaxed) != RingState::Orphaned ||
            ring->commit.load(std::memory_order_relaxed) != copies[i].end) {
            continue;
        }
        if (freeRings < kFreeRingsKept &&
            ring->capacity == gRingSize.words.load(std::memory_order_relaxed)) {
            ring->state.store(RingState::Free, std::memory_order_relaxed);
            ++freeRings;
            continue;
        }
        for (Ring** link = &rings().head; *link != nullptr; link = &(*link)->next) {
            if (*link == ring) {
                *link = ring->next;
                gFreedRecorded.fetch_add(ring->recorded.load(std::memory_order_relaxed),
                                         std::memory_order_relaxed);
                gFreedOverwritten.fetch_add(ring->overwritten.load(std::memory_order_relaxed),
                                            std::memory_order_relaxed);
                delete[] ring->data;
                delete ring;  // no writer: orphaned; no reader: this one holds sFlushMutex
                break;
            }
        }
    }
    return written;
}

// Writes everything with the flush lock, unless this thread is inside a flush already. Outside
// the analysis: `acquire` takes the lock by blocking, trying or polling.
template <typename Lock>
NO_THREAD_SAFETY_ANALYSIS int flushWith(Lock&& acquire, Mode mode, int limit) {
    if (tInFlush) return 0;
    std::unique_lock<std::mutex> lock(sFlushMutex, std::defer_lock);
    if (!acquire(lock)) return 0;
    tInFlush = true;
    const int written = flushLocked(mode, limit);
    tInFlush = false;
    return written;
}

void setPatternLocked(std::string pattern, pipeline_loglevel level, bool fromProperty)
        REQUIRES(sPatternMutex) {
    auto& active = recording().active;
    active.erase(std::remove_if(active.begin(), active.end(),
                                [&](const RecordPattern& p) { return p.pattern == pattern; }),
                 active.end());
    active.push_back(RecordPattern{std::move(pattern), level, fromProperty});
    bumpGenerationLocked();
}

bool clearPatternLocked(const std::string& pattern) REQUIRES(sPatternMutex) {
    auto& active = recording().active;
    const auto found = std::find_if(active.begin(), active.end(),
                                    [&](const RecordPattern& p) { return p.pattern == pattern; });
    if (found == active.end()) return false;
    active.erase(found);
    bumpGenerationLocked();
    return true;
}

// "pattern:level" entries separated by commas, spaces around either part ignored. An entry that
// does not have that form is skipped.
std::vector<std::pair<std::string, pipeline_loglevel>> parseRecordList(const std::string& text) {
    std::vector<std::pair<std::string, pipeline_loglevel>> entries;
    const auto trim = [](std::string s) {
        const size_t first = s.find_first_not_of(" \t");
        if (first == std::string::npos) return std::string();
        return s.substr(first, s.find_last_not_of(" \t") - first + 1);
    };
    size_t at = 0;
    while (at <= text.size()) {
        size_t comma = text.find(',', at);
        if (comma == std::string::npos) comma = text.size();
        const std::string entry = text.substr(at, comma - at);
        at = comma + 1;
        const size_t colon = entry.rfind(':');
        if (colon == std::string::npos) continue;
        const std::string pattern = trim(entry.substr(0, colon));
        const std::string number = trim(entry.substr(colon + 1));
        char* end = nullptr;
        errno = 0;
        const long level = std::strtol(number.c_str(), &end, 10);
        if (pattern.empty() || number.empty() || *end != '\0' || errno != 0 || level < INT32_MIN ||
            level > INT32_MAX) {
            continue;
        }
        entries.emplace_back(pattern, static_cast<pipeline_loglevel>(level));
    }
    return entries;
}

}  // namespace

// ---- The call sites' side -------------------------------------------------------------------

namespace {

struct SegmentLookup {
    uintptr_t address;
    bool found;
    bool readOnly;
};

int findSegment(dl_phdr_info* info, size_t, void* data) {
    auto* lookup = static_cast<SegmentLookup*>(data);
    bool inRelro = false;
    for (size_t i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD && segment.p_type != PT_GNU_RELRO) continue;
        const uintptr_t start = info->dlpi_addr + segment.p_vaddr;
        if (lookup->address - start >= segment.p_memsz) continue;
        if (segment.p_type == PT_GNU_RELRO) {
            inRelro = true;  // writable until relocated
        } else {
            lookup->found = true;
            lookup->readOnly = (segment.p_flags & PF_W) == 0;
        }
    }
    if (lookup->found) lookup->readOnly &= !inRelro;
    return lookup->found ? 1 : 0;
}

// A format may be kept by its address only where nothing can change or free it: in a segment of
// a loaded image that is not writable (a literal, not a buffer, not a writable global array).
bool inReadOnlyImage(const char* format) {
    if (&dl_iterate_phdr != nullptr) {
        SegmentLookup lookup{reinterpret_cast<uintptr_t>(format), false, false};
        (void)dl_iterate_phdr(findSegment, &lookup);
        return lookup.found && lookup.readOnly;
    }
    Dl_info info{};
    return dladdr(format, &info) != 0 && info.dli_fbase != nullptr;
}

}  // namespace

uint64_t plog_detail::refreshRecordSite(RecordSite* site, LogPriority* tag) {
    std::lock_guard<std::mutex> lock(sPatternMutex);
    const uint32_t generation = gRecordGeneration.value.load(std::memory_order_relaxed);
    int32_t level = kNotRecorded;
    uint32_t id = 0;
    if (tag != nullptr) {
        if (const RecordPattern* found = newestMatchLocked(tag->mName)) {
            id = internLocked(tag->mName);
            if (id != 0) level = found->level;
        }
    }
    const uint64_t decision = uint64_t{generation} << kDecisionGenerationShift |
                              uint64_t{id} << 32 | static_cast<uint32_t>(level);
    // Odd while the pair changes; the release stores keep the odd count before them. Sites change
    // only here, under sPatternMutex.
    const uint32_t change = site->mChange.load(std::memory_order_relaxed);
    site->mChange.store(change + 1, std::memory_order_relaxed);
    site->mTag.store(tag, std::memory_order_release);
    site->mDecision.store(decision, std::memory_order_release);
    site->mChange.store(change + 2, std::memory_order_release);
    return decision;
}

bool plog_detail::acceptRecordedFormat(RecordSite* site, const char* format) {
    uint64_t stringMask = 0;
    if (format == nullptr || !inReadOnlyImage(format) || !scanFormat(format, &stringMask)) {
        site->mRejected.store(format, std::memory_order_relaxed);
        gDroppedAtCapture.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    site->mFormat.store(format, std::memory_order_relaxed);
    return true;
}

// ---- The API --------------------------------------------------------------------------------

void plog_internal::recordPattern(std::string pattern, pipeline_loglevel level) {
    armOnce();
    std::lock_guard<std::mutex> lock(sPatternMutex);
    setPatternLocked(std::move(pattern), level, false);
}

void plog_internal::clearRecordedPattern(const std::string& pattern) {
    std::lock_guard<std::mutex> lock(sPatternMutex);
    (void)clearPatternLocked(pattern);
}

void logSetRecorderSize(size_t bytes) {
    bytes = std::min(std::max(bytes, kMinRingBytes), kMaxRingBytes);
    size_t rounded = kMinRingBytes;
    while (rounded < bytes) rounded *= 2;
    gRingSize.words.store(rounded / sizeof(uint64_t), std::memory_order_relaxed);
}

void logSetRecordedWriteLimit(int records) {
    gWriteLimit.store(records, std::memory_order_relaxed);
}

int logFlushRecorded() {
    return flushWith([](auto& lock) { return lock.lock(), true; }, Mode::All, 0);
}

void logDumpRecorded(int fd) {
    std::string out = "pipelinelog-recorded 1\n";
    {
        std::lock_guard<std::mutex> lock(sFlushMutex);
        std::vector<Ring*> list = ringSnapshot();
        std::vector<RingCopy> copies(list.size());
        for (size_t i = 0; i < list.size(); ++i) {
            copyRing(list[i], list[i]->consumed.load(std::memory_order_relaxed), &copies[i]);
        }
        TimeConverter time;
        FormatScans scans;
        char text[kTextBufferSize];
        for (const Entry& entry : entriesOf(copies)) {
            const Decoded record = decode(entry);
            if (record.name == nullptr || !replay(entry, scans, text)) continue;
            char prefix[64];
            char* end = time.format(time.realtime(entry.ticks), true, prefix);
            (void)std::snprintf(end, static_cast<size_t>(prefix + sizeof(prefix) - end), " %5d %c ",
                                record.tid, levelLetter(record.level));
            out += prefix;
            out += *record.name;
            out += ": ";
            out += text;
            out += '\n';
        }
    }
    (void)plog_internal::writeAll(fd, out);
}

// ---- The library's other units --------------------------------------------------------------

void plog_internal::recorderBeforeError(const LogPriority& tag, pipeline_loglevel level) {
    if (level == PLOG_FATAL) {
        recorderBeforeFatal();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(sPatternMutex);
        if (newestMatchLocked(tag.mName) == nullptr) return;
    }
    const int limit = gWriteLimit.load(std::memory_order_relaxed);
    if (limit <= 0) return;
    const int64_t now = plog_internal::coarseNanoseconds();
    int64_t last = gLastAutoWrite.load(std::memory_order_relaxed);
    do {
        if (last != INT64_MIN && now - last < kAutoWriteInterval) return;
    } while (!gLastAutoWrite.compare_exchange_weak(last, now, std::memory_order_relaxed));
    // Another thread's flush in progress writes the same records: no need to wait for it.
    (void)flushWith([](auto& lock) { return lock.try_lock(); }, Mode::Bounded, limit);
}

void plog_internal::recorderBeforeFatal() {
    if (!plog_detail::recorderArmed()) return;
    // Bounded, so that a flush stuck in a log write cannot keep the process from ending.
    // Polled rather than a timed lock, which ThreadSanitizer does not follow.
    const auto tryFor2s = [](auto& lock) {
        for (int tries = 0; tries < 2000; ++tries) {
            if (lock.try_lock()) return true;
            const timespec millisecond = {0, 1000000};
            (void)nanosleep(&millisecond, nullptr);
        }
        return false;
    };
    (void)flushWith(tryFor2s, Mode::All, 0);
}

// A child forked while another thread held one of these would wait for it for ever.
NO_THREAD_SAFETY_ANALYSIS void plog_internal::recorderLockForFork() {
    sFlushMutex.lock();
    sListMutex.lock();
    sPatternMutex.lock();
    sClockMutex.lock();
}

NO_THREAD_SAFETY_ANALYSIS void plog_internal::recorderUnlockAfterFork() {
    sClockMutex.unlock();
    sPatternMutex.unlock();
    sListMutex.unlock();
    sFlushMutex.unlock();
}

void plog_internal::recorderForgetTag() {
    std::lock_guard<std::mutex> lock(sPatternMutex);
    bumpGenerationLocked();
}

void plog_internal::recorderReadProperty() {
    char value[PROPERTY_VALUE_MAX] = {};
    property_get(kRecordKey, value, "");
    const auto entries = parseRecordList(value);
    // Before the pattern lock: the first arming measures the clock for a millisecond, which a
    // macro deciding whether its tag is recorded must not wait for.
    if (!entries.empty()) armOnce();
    std::lock_guard<std::mutex> lock(sPatternMutex);
    Recording& state = recording();
    if (state.lastProperty == value) return;
    state.lastProperty = value;
    // Patterns the property set before and no longer lists end; a pattern set since through
    // logRecordLevels() belongs to that call and stays.
    std::vector<std::string> ended;
    for (const RecordPattern& p : state.active) {
        if (!p.fromProperty) continue;
        const bool listed = std::any_of(entries.begin(), entries.end(),
                                        [&](const auto& e) { return e.first == p.pattern; });
        if (!listed) ended.push_back(p.pattern);
    }
    for (const std::string& pattern : ended) (void)clearPatternLocked(pattern);
    for (const auto& [pattern, level] : entries) setPatternLocked(pattern, level, true);
}

plog_internal::RecorderFigures plog_internal::recorderFigures() {
    RecorderFigures figures;
    {
        std::lock_guard<std::mutex> lock(sPatternMutex);
        for (const RecordPattern& p : recording().active) {
            figures.patterns.emplace_back(p.pattern, p.level);
        }
    }
    uint64_t recorded = gFreedRecorded.load(std::memory_order_relaxed);
    uint64_t overwritten = gFreedOverwritten.load(std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(sListMutex);
        for (Ring* ring = rings().head; ring != nullptr; ring = ring->next) {
            ++figures.rings;
            figures.bytes += ring->capacity * sizeof(uint64_t);
            recorded += ring->recorded.load(std::memory_order_relaxed);
            overwritten += ring->overwritten.load(std::memory_order_relaxed);
        }
    }
    figures.written = gWritten.load(std::memory_order_relaxed);
    figures.skipped = gSkipped.load(std::memory_order_relaxed);
    const uint64_t unwritable = gUnwritable.load(std::memory_order_relaxed);
    figures.dropped = gDroppedAtCapture.load(std::memory_order_relaxed) + unwritable;
    figures.overwritten = overwritten;
    const uint64_t gone = overwritten + figures.written + figures.skipped + unwritable;
    figures.kept = recorded > gone ? recorded - gone : 0;
    return figures;
}

void plog_internal::appendRecorderDump(std::string& out) {
    if (!plog_detail::recorderArmed()) return;
    const plog_internal::RecorderFigures recorder = plog_internal::recorderFigures();
    for (const auto& [pattern, level] : recorder.patterns) {
        out += "record ";
        plog_internal::appendQuoted(out, pattern.data(), pattern.size());
        out += " level=" + std::to_string(static_cast<int>(level)) + "\n";
    }
    char figures[320];
    (void)std::snprintf(figures, sizeof(figures),
                        "recorder rings=%llu bytes=%llu kept=%llu overwritten=%llu "
                        "written=%llu skipped=%llu dropped=%llu\n",
                        static_cast<unsigned long long>(recorder.rings),
                        static_cast<unsigned long long>(recorder.bytes),
                        static_cast<unsigned long long>(recorder.kept),
                        static_cast<unsigned long long>(recorder.overwritten),
                        static_cast<unsigned long long>(recorder.written),
                        static_cast<unsigned long long>(recorder.skipped),
                        static_cast<unsigned long long>(recorder.dropped));
    out += figures;
    out += plog_internal::crashHandlersArmed() > 0 ? "crash handlers on\n" : "crash handlers off\n";
}

namespace {

void forgetTagIfArmed() {
    if (plog_detail::recorderArmed()) plog_internal::recorderForgetTag();
}

void beforeErrorIfArmed(const LogPriority& tag, pipeline_loglevel level) {
    if (plog_detail::recorderArmed()) plog_internal::recorderBeforeError(tag, level);
}

// Subscribed when the library is loaded, before any thread can log, reload, dump or fork.
[[gnu::constructor]] void subscribeRecorder() {
    using plog_internal::g_controlHooks;
    using plog_internal::g_coreHooks;
    g_coreHooks.tagDestroyed.function.store(forgetTagIfArmed, std::memory_order_relaxed);
    g_coreHooks.beforeError.function.store(beforeErrorIfArmed, std::memory_order_relaxed);
    g_coreHooks.beforeFatal.store(plog_internal::recorderBeforeFatal, std::memory_order_relaxed);
    g_controlHooks.readProperty.store(plog_internal::recorderReadProperty,
                                      std::memory_order_relaxed);
    g_controlHooks.appendDump.store(plog_internal::appendRecorderDump, std::memory_order_relaxed);
    g_controlHooks.lockForFork.store(plog_internal::recorderLockForFork, std::memory_order_relaxed);
    g_controlHooks.unlockAfterFork.store(plog_internal::recorderUnlockAfterFork,
                                         std::memory_order_relaxed);
}

}  // namespace
