// The flight recorder: suppressed messages of recorded tags kept, unformatted, in rings of the
// thread that logged them, and formatted only when they are written (an error on a recorded tag,
// a fatal message, a crash, logFlushRecorded(), logDumpRecorded()).
//
// A thread has a ring for each recorded tag it logs on (its lanes, up to kLanesMax; further
// tags share the last), so that one tag's chatter never overwrites another tag's records. A
// ring has one writer, its thread, and any number of readers. Positions are absolute word
// counts that only grow. The writer keeps `tail` (the oldest record still whole) and `commit`
// (the end of the last complete record): it moves the tail past the records it is about to
// overwrite, writes the new record's words (each a release store) and then publishes the commit.
// A reader copies what lies between the tail and the commit (each word an acquire load) and reads
// the tail again: records from that second tail on were not overwritten while it copied, the
// others are dropped. A reader writes a record only after it set the record's written flag in
// the ring itself, with a compare-and-swap against the header it copied: two readers never write
// one record, and a record overwritten meanwhile (its header, with its sequence number, changed)
// is not written. Neither side ever waits for the other, and a reader never writes a torn record.
//
// The locks are 12-15 of the lock table (pipelineLogLocks.h). A recording thread takes
// sListMutex when it takes a ring (its first record on a tag, or after a size change), and
// sPatternMutex when a site decides for a tag not decided under the current generation; a record
// never waits for either: it tries, and is not recorded when the lock stays busy. Flushes and dumps
// copy the rings holding sListMutex, so that no thread moves to another ring while they copy: a
// thread's older ring is always read by the same read as its newer one, or by an earlier one.
// A read orders records by capture time, and records of equal time (the counter ticks slower than
// a thread records on some CPUs) by the order in which their rings were taken, then by position:
// a thread's older ring before its newer one.
// The writes at a fatal message and at a crash take no lock at all.
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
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
#include <unordered_set>
#include <vector>

#include "pipelineLog.h"
#include "pipelineLogClock.h"
#include "pipelineLogControl.h"
#include "pipelineLogCore.h"
#include "pipelineLogCrash.h"
#include "pipelineLogDump.h"
#include "pipelineLogFormat.h"
#include "pipelineLogLocks.h"
#include "pipelineLogPattern.h"
#include "pipelineLogPlatform.h"
#include "pipelineLogRecorder.h"
#include "pipelineLogTestHooks.h"
#include "pipelineLogWrite.h"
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
constexpr int64_t kAutoWriteInterval = 1000000000;  // one automatic write a second per tag
constexpr int32_t kNotRecorded = -1;                // a decision's level: nothing recorded
constexpr size_t kLanesMax = 4;

// Rings of exited threads kept for reuse once written, and rings of exited threads whose records
// are still unwritten before a new thread takes the oldest of them over (a thread may leave up
// to kLanesMax: this many hold the last records of some 16 such threads, 8 MiB at the default
// size, when nothing flushes).
constexpr size_t kFreeRingsKept = 4;
constexpr size_t kOrphansKept = 64;

// A record: a header of kHeaderWords words, then the call site's argument words.
//   0: size in words (bits 0-23), kPadding
//   1: capture time in plogCpuTicks() (bits 0-61), the readers' flags (62, 63)
//   2: the format      3: the replay function      4: name id (low half), level (high half)
// The call site fills in words 2 to 4. Padding at the end of the ring is a header alone, with
// kPadding set and the size of the gap.
constexpr size_t kHeaderWords = plog_detail::kRecordHeaderWords;
constexpr uint64_t kNameIdMask = plog_detail::kRecordNameIdMask;
constexpr uint64_t kSizeMask = 0xFFFFFF;
constexpr uint64_t kPadding = uint64_t{1} << 24;
// The flags live in the stamp word: a capture time is unique in its ring, so that a flag set
// with a compare-and-swap against the stamp read never lands on a later record in its place.
constexpr size_t kStampWord = 1;
constexpr uint64_t kWritten = uint64_t{1} << 63;     // written (or found unwritable) by a reader
constexpr uint64_t kPassedOver = uint64_t{1} << 62;  // left out by an automatic write, still kept
constexpr uint64_t kTicksMask = kPassedOver - 1;
static_assert(plog_detail::kRecordFormatWord == 2 && plog_detail::kRecordReplayWord == 3 &&
                      plog_detail::kRecordNameWord == 4,
              "the header layout the readers decode");
static_assert(kMaxRingBytes / sizeof(uint64_t) <= kSizeMask, "a gap's size fits its header");
constexpr uint64_t kGenerationMask =
        (uint64_t{1} << (64 - plog_detail::kDecisionGenerationShift)) - 1;
// The most words a record takes: the header and kRecordedArgsMax strings.
constexpr size_t kRecordWordsMax =
        kHeaderWords +
        plog_detail::kRecordedArgsMax * (2 + plog_detail::kRecordedStringMax / sizeof(uint64_t));

// The ring size in words. Read by every record: a cache line of its own, which only
// logSetRecorderSize() and a stop write. kStoppedWords, which no ring has, sends every record to
// the slow path, which records nothing once recording stopped.
struct alignas(64) RingSize {
    std::atomic<size_t> words{kDefaultRingBytes / sizeof(uint64_t)};
};
RingSize gRingSize;
constexpr size_t kStoppedWords = 1;
std::atomic<bool> gStopped{false};
std::atomic<int> gWriteLimit{kDefaultWriteLimit};

// Figures for the dump; relaxed, they publish nothing.
std::atomic<uint64_t> gDroppedAtCapture{0};  // never kept: too large, a format in no image, busy
std::atomic<uint64_t> gTagsRefused{0};       // recorded tags beyond the name table
// The counts of freed rings.
std::atomic<uint64_t> gFreedOverwritten{0};
std::atomic<uint64_t> gFreedWritten{0};
std::atomic<uint64_t> gFreedUnwritable{0};
std::atomic<uint64_t> gSkipped{0};

// A record's words are stored with release and copied with acquire: a reader that copies a word
// a writer has just changed then sees the tail that writer moved before changing it. (Plain
// moves on x86; no fences, which ThreadSanitizer cannot follow.)
uint64_t loadWord(const uint64_t* word) {
    return __atomic_load_n(word, __ATOMIC_ACQUIRE);
}
void storeWord(uint64_t* word, uint64_t value) {
    __atomic_store_n(word, value, __ATOMIC_RELEASE);
}
// Sets `flag` on the stamp at `word` if it still is `stamp`: false when another reader set a
// flag first or the writer overwrote the record.
bool flagRecord(uint64_t* word, uint64_t stamp, uint64_t flag) {
    uint64_t expected = stamp;
    return __atomic_compare_exchange_n(word, &expected, stamp | flag, false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_RELAXED);
}

// Keeps errno as it was, for the paths a signal handler's pass may take.
class KeepErrno {
  public:
    KeepErrno() : mSaved(errno) {}
    ~KeepErrno() { errno = mSaved; }
    KeepErrno(const KeepErrno&) = delete;
    KeepErrno& operator=(const KeepErrno&) = delete;

  private:
    const int mSaved;
};
// ---- Names ----

// Per recorded tag name: its figures and its automatic write's last time. Set once and never
// freed, for readers that hold no lock.
struct NameEntry {
    explicit NameEntry(std::string n) : name(std::move(n)) {}
    const std::string name;
    std::atomic<uint64_t> written{0};
    std::atomic<uint64_t> skipped{0};
    std::atomic<uint64_t> unwritable{0};
    std::atomic<uint64_t> freedOverwritten{0};  // of its freed lanes
    std::atomic<int64_t> lastAutoWrite{INT64_MIN};
};

// Ids are 1-based, 16 bits in a site's decision; the table grows by chunks as names come.
constexpr size_t kNamesMax = kNameIdMask;
constexpr size_t kNameChunk = 1024;
constexpr size_t kNameChunks = (kNamesMax + kNameChunk - 1) / kNameChunk;
std::atomic<std::atomic<NameEntry*>*> gNameChunks[kNameChunks];
std::atomic<uint32_t> gNameCount{0};

NameEntry* nameOf(uint32_t id) {
    if (id == 0 || id > kNamesMax) return nullptr;
    const std::atomic<NameEntry*>* chunk =
            gNameChunks[(id - 1) / kNameChunk].load(std::memory_order_acquire);
    if (chunk == nullptr) return nullptr;
    return chunk[(id - 1) % kNameChunk].load(std::memory_order_acquire);
}

// ---- Rings ----

// Readers of the rings, one at a time, then the list of rings, then what is recorded.
PLOG_NO_DESTROY std::mutex sFlushMutex;
PLOG_NO_DESTROY std::mutex sListMutex ACQUIRED_AFTER(sFlushMutex);
PLOG_NO_DESTROY std::mutex sPatternMutex ACQUIRED_AFTER(sListMutex);

enum class RingState : int { Live, Orphaned, Free };

struct alignas(64) Ring {
    Ring(size_t words, uint32_t id)
        : laneId(id), capacity(words), recordMax(words / 4), data(new uint64_t[words]()) {
        nameId.store(id, std::memory_order_relaxed);
    }
    // A stand-in that holds nothing: its lane and size match no record, so a record takes the
    // slow path.
    constexpr Ring() : laneId(0), capacity(0), recordMax(0), data(nullptr) {}
    // Trivially destructible, so that the stand-ins below outlive every thread; a freed ring's
    // words go with it (freeRing()).
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;

    // Written by the owning thread only.
    std::atomic<uint64_t> commit{0};
    std::atomic<uint64_t> tail{0};
    std::atomic<uint64_t> sequence{0};  // the count of records it took
    // The lane's name id, as a record compares it: set when a thread takes the ring, 0 while the
    // thread stores a record in it; read by that thread only.
    uint32_t laneId;
    const size_t capacity;   // a power of two
    const size_t recordMax;  // the largest record kept, a quarter of the ring
    uint64_t* const data;

    // Set when a thread takes the ring (under sListMutex), read by readers.
    std::atomic<int32_t> tid{0};
    std::atomic<uint32_t> nameId{0};
    std::atomic<bool> shared{false};  // records of other tags too: the thread's last lane
    std::atomic<RingState> state{RingState::Live};
    std::atomic<uint64_t> takenAt{0};  // the list's count of takes when a thread took it

    // Written by readers: every record below `consumed` is written or gone; the counts of
    // records written and found unwritable (both flagged kWritten in the ring).
    alignas(64) std::atomic<uint64_t> consumed{0};
    std::atomic<uint64_t> written{0};
    std::atomic<uint64_t> unwritable{0};
    uint64_t orphanedAt GUARDED_BY(sListMutex) = 0;
    std::atomic<Ring*> next{nullptr};  // changed under sListMutex, read without it at a crash
};

// Never destroyed: threads may record, and flushes run, during exit.
struct RingList {
    std::atomic<Ring*> head{nullptr};  // changed under sListMutex
    uint64_t orphanCount GUARDED_BY(sListMutex) = 0;
    uint64_t takeCount GUARDED_BY(sListMutex) = 0;
};
RingList& rings() {
    return plog_internal::neverDestroyed<RingList>();
}
// Readers of the list that hold no lock (a fatal message's or a crash's write): a ring unlinked
// while one runs is not freed.
std::atomic<int> gLockFreeReaders{0};

// Stand-ins for the calling thread's ring: before its first record on a tag, once its exit
// began (a message logged later in the exit is not recorded), and while it takes a ring. While
// it stores a record, its ring's lane id is 0. Either way a signal handler's message on the same
// thread then is not recorded, rather than torn into the one it interrupted.
Ring sNoRing;
Ring sExitedRing;
Ring sBusyRing;

// The calling thread's last ring, never null: one TLS read a record; and its lanes. Plain data:
// no TLS constructor or destructor; a pthread key tells the thread's exit instead.
thread_local Ring* tRing = &sNoRing;
thread_local Ring* tLanes[kLanesMax];
thread_local bool tInFlush = false;

pthread_key_t sExitKey;
pthread_once_t sExitKeyOnce = PTHREAD_ONCE_INIT;

// Takes `mutex` if it is free or frees up within some microseconds of spinning (no sleep, no
// system call): threads deciding at once for tags new to them take turns without dropping.
bool tryLockSpinning(std::mutex& mutex)
        PLOG_THREAD_ATTRIBUTE_(try_acquire_capability(true, mutex)) {
    for (int tries = 0; tries < 1024; ++tries) {
        if (mutex.try_lock()) return true;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        __asm__ __volatile__("yield");
#endif
    }
    return false;
}

// Set while this thread holds sListMutex: a signal handler's record on it then takes no ring
// rather than wait for its own thread. (A handler takes a ring only at its thread's first record
// on a tag or after a size change, which allocate and which the header keeps out of handlers.)
thread_local bool tHoldsList = false;

class SCOPED_CAPABILITY ListHold {
  public:
    ListHold() ACQUIRE(sListMutex) {
        sListMutex.lock();
        tHoldsList = true;
    }
    ~ListHold() RELEASE() {
        tHoldsList = false;
        sListMutex.unlock();
    }
    ListHold(const ListHold&) = delete;
    ListHold& operator=(const ListHold&) = delete;
};

void retireCountsLocked(Ring* ring) REQUIRES(sListMutex);

void orphanLocked(Ring* ring) REQUIRES(sListMutex) {
    ring->orphanedAt = ++rings().orphanCount;
    ring->state.store(RingState::Orphaned, std::memory_order_release);
}

// At thread exit: the rings stay in the list, to be written, then reused or freed.
void onThreadExit(void*) {
    tRing = &sExitedRing;
    const ListHold hold;
    for (Ring*& lane : tLanes) {
        if (lane != nullptr) orphanLocked(lane);
        lane = nullptr;
    }
}

// A ring of `words` for the lane of `id`, in place of `old` (null for a new lane): a free ring
// of the size, the longest orphaned one when too many wait (its records are given up, counted
// overwritten under its tag), or a new one. Null inside this thread's own hold of the list lock
// (a signal handler's record).
[[gnu::noinline]] NO_THREAD_SAFETY_ANALYSIS Ring* takeRing(Ring* old, size_t words, uint32_t id,
                                                           bool shared) {
    const KeepErrno keep;
    pthread_once(&sExitKeyOnce, [] { (void)pthread_key_create(&sExitKey, onThreadExit); });
    // A new ring is made, and its words cleared, outside the lock; then the list is looked at
    // again.
    Ring* made = nullptr;
    const auto discard = [](Ring* ring) {
        if (ring == nullptr) return;
        delete[] ring->data;
        delete ring;
    };
    if (tHoldsList) return nullptr;  // a handler's record inside its own thread's hold
    for (;;) {
        sListMutex.lock();
        tHoldsList = true;
        if (old != nullptr) {
            orphanLocked(old);
            old = nullptr;
        }
        size_t orphans = 0;
        Ring* taken = nullptr;
        Ring* oldestOrphan = nullptr;
        for (Ring* ring = rings().head.load(std::memory_order_relaxed); ring != nullptr;
             ring = ring->next.load(std::memory_order_relaxed)) {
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
        if (taken == nullptr && orphans > kOrphansKept) {
            taken = oldestOrphan;
            // Its records are given up: moved past, they count as overwritten.
            const uint64_t commit = taken->commit.load(std::memory_order_relaxed);
            taken->tail.store(commit, std::memory_order_release);
            retireCountsLocked(taken);
        }
        if (taken == nullptr) {
            if (made == nullptr) {
                tHoldsList = false;
                sListMutex.unlock();
                made = new Ring(words, id);
                continue;
            }
            taken = made;
            made = nullptr;
            taken->next.store(rings().head.load(std::memory_order_relaxed),
                              std::memory_order_relaxed);
            rings().head.store(taken, std::memory_order_release);
        }
        taken->laneId = id;
        taken->tid.store(static_cast<int32_t>(gettid()), std::memory_order_relaxed);
        taken->nameId.store(id, std::memory_order_relaxed);
        taken->shared.store(shared, std::memory_order_relaxed);
        taken->takenAt.store(++rings().takeCount, std::memory_order_relaxed);
        taken->state.store(RingState::Live, std::memory_order_release);
        tHoldsList = false;
        sListMutex.unlock();
        discard(made);
        (void)pthread_setspecific(sExitKey, &sNoRing);  // any non-null value: the exit is told
        return taken;
    }
}

// The calling thread's ring for `id`, when its last one is not it: a lane of the tag, a new lane,
// or the shared last lane, each taking a ring of the current size when it has none of it. Null
// when the record must not be kept: stopped, exiting, or inside the thread's own record.
[[gnu::noinline]] Ring* laneFor(Ring* last, size_t words, uint32_t id) {
    // Busy: the busy ring while the thread takes a ring, a lane id of 0 while it stores a record.
    if (last == &sExitedRing || last == &sBusyRing || (last->capacity != 0 && last->laneId == 0)) {
        return nullptr;
    }
    if (gStopped.load(std::memory_order_relaxed) || words == kStoppedWords) return nullptr;
    size_t slot = kLanesMax;
    for (size_t i = 0; i < kLanesMax; ++i) {
        if (tLanes[i] == nullptr) {
            if (slot == kLanesMax) slot = i;
        } else if (tLanes[i]->nameId.load(std::memory_order_relaxed) == id) {
            slot = i;
            break;
        }
    }
    bool shared = false;
    if (slot == kLanesMax) {  // every lane taken by other tags: the last one is shared
        slot = kLanesMax - 1;
        shared = true;
    }
    Ring* lane = tLanes[slot];
    if (lane != nullptr && shared) lane->shared.store(true, std::memory_order_relaxed);
    if (lane == nullptr || lane->capacity != words) {
        // A handler's record meanwhile finds this busy ring, or the list lock taken.
        tRing = &sBusyRing;
        const uint32_t laneId =
                lane != nullptr && shared ? lane->nameId.load(std::memory_order_relaxed) : id;
        const bool wasShared = lane != nullptr && lane->shared.load(std::memory_order_relaxed);
        lane = takeRing(lane, words, laneId, wasShared);
        tRing = last;
        if (lane == nullptr) {
            gDroppedAtCapture.fetch_add(1, std::memory_order_relaxed);
            return nullptr;
        }
        tLanes[slot] = lane;
    }
    tRing = lane;
    return lane;
}

}  // namespace

void plog_detail::recordWords(const uint64_t* words, size_t count) {
    // First: the work after it runs while the counter is read.
    const uint64_t ticks = plogCpuTicks();
    const size_t ringWords = gRingSize.words.load(std::memory_order_relaxed);
    const uint64_t nameWord = words[kRecordNameWord];
    const auto id = static_cast<uint32_t>(nameWord);
    Ring* ring = tRing;
    if (__builtin_expect(ring->laneId != id || ring->capacity != ringWords, 0)) {
        ring = laneFor(ring, ringWords, id);
        if (ring == nullptr) return;
    }
    const size_t size = count;
    const size_t capacity = ring->capacity;
    if (size > ring->recordMax) {
        gDroppedAtCapture.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Until the record is whole, a signal handler's record on this thread finds the ring busy
    // (a lane id of 0, which no record has).
    ring->laneId = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    const size_t mask = capacity - 1;
    const uint64_t start = ring->commit.load(std::memory_order_relaxed);
    // A record never wraps: the end of the ring is padded instead.
    const size_t offset = static_cast<size_t>(start) & mask;
    const size_t padding = offset + size > capacity ? capacity - offset : 0;
    const uint64_t at = start + padding;
    const uint64_t end = at + size;

    uint64_t* data = ring->data;
    uint64_t tail = ring->tail.load(std::memory_order_relaxed);
    if (end - tail > capacity) {
        do {
            tail += loadWord(&data[tail & mask]) & kSizeMask;
        } while (end - tail > capacity);
        // Visible to any reader that copies a word stored below.
        ring->tail.store(tail, std::memory_order_relaxed);
    }

    if (padding != 0) storeWord(&data[offset], padding | kPadding);
    uint64_t* record = &data[at & mask];
    storeWord(&record[0], size);
    storeWord(&record[1], ticks);
    // Word by word, each an atomic store; unrolled, as a record has a few words only.
#pragma GCC unroll 4
    for (size_t i = 2; i < size; ++i) storeWord(&record[i], words[i]);
    ring->commit.store(end, std::memory_order_release);
    ring->sequence.store(ring->sequence.load(std::memory_order_relaxed) + 1,
                         std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    ring->laneId = id;
}

// The format was checked where the message was recorded; declared so here, the library's own
// formatting call is checked too.
namespace plog_detail {
inline namespace PLOG_ABI_NAMESPACE {
void formatRecorded(char* text, const char* format, ...) __attribute__((format(printf, 2, 3)));
}  // namespace PLOG_ABI_NAMESPACE
}  // namespace plog_detail

namespace {
// Set while a crash's write formats: the library's own formatter alone, which is signal-safe; a
// format it leaves to vsnprintf is not formatted, and gUnformatted tells so.
std::atomic<bool> gSignalSafeOnly{false};
std::atomic<bool> gUnformatted{false};
}  // namespace

void plog_detail::formatRecorded(char* text, const char* format, ...) {
    auto& buffer = *reinterpret_cast<char(*)[plog_internal::kTextBufferSize]>(text);
    if (__builtin_expect(gSignalSafeOnly.load(std::memory_order_relaxed), 0)) {
        va_list args;
        va_start(args, format);
        const int length =
                plog_internal::formatPrintfSignalSafe(text, kTextBufferSize, format, args);
        va_end(args);
        if (length < 0) gUnformatted.store(true, std::memory_order_relaxed);
        return;
    }
    // Through the same helper as every written message: the same bytes, the same cut.
    size_t length;
    PLOG_FORMAT_VARIADIC_(buffer, format, length);
    (void)length;
}
// ---- Time ----

namespace {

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

// The clock's figures for a write that takes no lock (a fatal message's, a crash's): the rate
// (a double's bits) and the local time's offset from UTC, published whenever they are measured.
std::atomic<uint64_t> gRateBits{0};
std::atomic<int64_t> gLocalOffsetSeconds{0};

void publishRate(double nanosecondsPerTick) {
    uint64_t bits;
    std::memcpy(&bits, &nanosecondsPerTick, sizeof(bits));
    gRateBits.store(bits, std::memory_order_relaxed);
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
        publishRate(clock.nanosecondsPerTick);
        const time_t now = static_cast<time_t>(plog_internal::realtimeNanoseconds() / 1000000000);
        tm local{};
        if (localtime_r(&now, &local) != nullptr) {
            gLocalOffsetSeconds.store(local.tm_gmtoff, std::memory_order_relaxed);
        }
    });
}

// `value` (never more than `count` digits here) zero-padded to `count` digits: written by
// std::to_chars, then moved right and padded when shorter.
char* digits(char* out, int value, int count) {
    char* const end = std::to_chars(out, out + 11, value).ptr;
    const int written = static_cast<int>(end - out);
    if (written >= count) return end;
    for (int i = written - 1; i >= 0; --i) out[i + count - written] = out[i];
    for (int i = 0; i < count - written; ++i) out[i] = '0';
    return out + count;
}

// Writes the local "HH:MM:SS.uuuuuu" of capture `ticks` without a lock or a call that may take
// one (no localtime_r): from the published rate and offset. For a write at a crash.
char* formatTimeLockFree(uint64_t ticks, char* out) {
    double rate;
    const uint64_t bits = gRateBits.load(std::memory_order_relaxed);
    std::memcpy(&rate, &bits, sizeof(rate));
    if (bits == 0) rate = 1.0;
    const uint64_t ticksNow = plogCpuTicks();
    const int64_t realNow = plog_internal::realtimeNanoseconds();
    const double ago = static_cast<double>(static_cast<int64_t>(ticksNow - ticks)) * rate;
    const int64_t local = realNow - static_cast<int64_t>(ago) +
                          gLocalOffsetSeconds.load(std::memory_order_relaxed) * 1000000000;
    const int64_t seconds = ((local / 1000000000) % 86400 + 86400) % 86400;
    out = digits(out, static_cast<int>(seconds / 3600), 2);
    *out++ = ':';
    out = digits(out, static_cast<int>(seconds / 60 % 60), 2);
    *out++ = ':';
    out = digits(out, static_cast<int>(seconds % 60), 2);
    *out++ = '.';
    return digits(out, static_cast<int>((local % 1000000000 + 1000000000) % 1000000000 / 1000), 6);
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
        publishRate(mRate);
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
            gLocalOffsetSeconds.store(local.tm_gmtoff, std::memory_order_relaxed);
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
    uint64_t mTicksNow = 0;
    int64_t mMonotonicNow = 0;
    int64_t mRealMinusMonotonic = 0;
    double mRate = 1.0;
    time_t mCachedSecond = -1;
    char mCachedText[sizeof("MM-DD HH:MM:SS.")] = {};
};

}  // namespace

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
    std::unordered_map<std::string, uint32_t> nameIds GUARDED_BY(sPatternMutex);
    std::unordered_set<std::string> refused GUARDED_BY(sPatternMutex);  // beyond the table
};
Recording& recording() {
    return plog_internal::neverDestroyed<Recording>();
}

const RecordPattern* newestMatchLocked(const std::string& name) REQUIRES(sPatternMutex) {
    const auto& active = recording().active;
    for (auto it = active.rbegin(); it != active.rend(); ++it) {
        if (plog_internal::patternMatches(it->pattern, name)) return &*it;
    }
    return nullptr;
}

// A name's id, 1-based, or 0 when the table is full (the tag is then not recorded, and counted).
uint32_t internLocked(const std::string& name) REQUIRES(sPatternMutex) {
    auto& ids = recording().nameIds;
    const auto found = ids.find(name);
    if (found != ids.end()) return found->second;
    const uint32_t count = gNameCount.load(std::memory_order_relaxed);
    if (count >= kNamesMax) {
        if (recording().refused.insert(name).second) {
            gTagsRefused.fetch_add(1, std::memory_order_relaxed);
        }
        return 0;
    }
    const uint32_t id = count + 1;
    std::atomic<std::atomic<NameEntry*>*>& chunkSlot = gNameChunks[count / kNameChunk];
    std::atomic<NameEntry*>* chunk = chunkSlot.load(std::memory_order_relaxed);
    if (chunk == nullptr) {
        chunk = new std::atomic<NameEntry*>[kNameChunk]();
        chunkSlot.store(chunk, std::memory_order_release);
    }
    chunk[count % kNameChunk].store(new NameEntry(name), std::memory_order_release);
    gNameCount.store(id, std::memory_order_release);
    ids.emplace(name, id);
    return id;
}

// Every change of what is recorded: call sites decide again at their next message.
void bumpGenerationLocked() REQUIRES(sPatternMutex) {
    std::atomic<uint64_t>& generation = plog_detail::gRecordGeneration.value;
    uint64_t next = (generation.load(std::memory_order_relaxed) + 1) & kGenerationMask;
    if (next == 0) next = 1;
    generation.store(next, std::memory_order_release);
}

// The decisions last made for held tags, by the tag's address, so that a site on held tags that
// sees another tag decides again without the pattern lock. Written under sPatternMutex; an
// entry's `change` is odd while it changes.
struct TagDecision {
    std::atomic<uint32_t> change{0};
    std::atomic<const LogPriority*> tag{nullptr};
    std::atomic<uint64_t> decision{0};
};
// Four ways a set, so that a few busy tags whose addresses meet in a set still keep theirs.
constexpr size_t kTagDecisionSets = 256;
constexpr size_t kTagDecisionWays = 4;
TagDecision gTagDecisions[kTagDecisionSets][kTagDecisionWays];
uint8_t gTagDecisionNext[kTagDecisionSets] GUARDED_BY(sPatternMutex);  // the way replaced next

size_t tagDecisionSetOf(const LogPriority* tag) {
    const auto address = reinterpret_cast<uintptr_t>(tag);
    return (address >> 6 ^ address >> 14) % kTagDecisionSets;
}

// The decision cached for `tag` under `generation`, or 0.
uint64_t cachedDecision(const LogPriority* tag, uint64_t generation) {
    const TagDecision* set = gTagDecisions[tagDecisionSetOf(tag)];
    for (size_t way = 0; way < kTagDecisionWays; ++way) {
        const TagDecision& slot = set[way];
        const uint32_t before = slot.change.load(std::memory_order_acquire);
        const LogPriority* const cached = slot.tag.load(std::memory_order_acquire);
        const uint64_t decision = slot.decision.load(std::memory_order_acquire);
        if ((before & 1) == 0 && before == slot.change.load(std::memory_order_relaxed) &&
            cached == tag && plog_detail::decisionGeneration(decision) == generation) {
            return decision;
        }
    }
    return 0;
}

void cacheDecisionLocked(const LogPriority* tag, uint64_t decision) REQUIRES(sPatternMutex) {
    const size_t index = tagDecisionSetOf(tag);
    TagDecision* set = gTagDecisions[index];
    size_t way = 0;
    while (way < kTagDecisionWays && set[way].tag.load(std::memory_order_relaxed) != tag) ++way;
    if (way == kTagDecisionWays) {  // not there: the way next in turn
        uint8_t& next = gTagDecisionNext[index];
        way = next;
        next = static_cast<uint8_t>((next + 1) % kTagDecisionWays);
    }
    TagDecision& slot = set[way];
    const uint32_t change = slot.change.load(std::memory_order_relaxed);
    slot.change.store(change + 1, std::memory_order_relaxed);
    slot.tag.store(tag, std::memory_order_release);
    slot.decision.store(decision, std::memory_order_release);
    slot.change.store(change + 2, std::memory_order_release);
}

// Keeps `decision` for `tag` in the site, unless another thread is changing the site: then
// that thread's decision stands, and this one is used for this pass only.
void publishDecision(RecordSite* site, LogPriority* tag, uint64_t decision) {
    uint32_t change = site->mChange.load(std::memory_order_relaxed);
    if ((change & 1) != 0 ||
        !site->mChange.compare_exchange_strong(change, change + 1, std::memory_order_acquire,
                                               std::memory_order_relaxed)) {
        return;
    }
    site->mTag.store(tag, std::memory_order_release);
    site->mDecision.store(decision, std::memory_order_release);
    site->mChange.store(change + 2, std::memory_order_release);
}

// The crash handlers are installed while any pattern is set, and taken out with the last one.
void followPatternsWithCrashHandlersLocked() REQUIRES(sPatternMutex) {
    plog_internal::crashHandlersSet(
            recording().active.empty() ? nullptr : plog_internal::recorderWriteAtCrash);
}

void setPatternLocked(std::string pattern, pipeline_loglevel level, bool fromProperty)
        REQUIRES(sPatternMutex) {
    auto& active = recording().active;
    active.erase(std::remove_if(active.begin(), active.end(),
                                [&](const RecordPattern& p) { return p.pattern == pattern; }),
                 active.end());
    active.push_back(RecordPattern{std::move(pattern), level, fromProperty});
    bumpGenerationLocked();
    followPatternsWithCrashHandlersLocked();
}

bool clearPatternLocked(const std::string& pattern) REQUIRES(sPatternMutex) {
    auto& active = recording().active;
    const auto found = std::find_if(active.begin(), active.end(),
                                    [&](const RecordPattern& p) { return p.pattern == pattern; });
    if (found == active.end()) return false;
    active.erase(found);
    bumpGenerationLocked();
    followPatternsWithCrashHandlersLocked();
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
// ---- Reading the rings ----

namespace {

struct RingCopy {
    Ring* ring;
    std::vector<uint64_t> words;  // positions [begin, end)
    uint64_t begin = 0, start = 0, end = 0;
    uint64_t sequence = 0;  // the ring's count of records, read before the copy
    uint64_t takenAt = 0;
    int32_t tid = 0;
};

struct Entry {
    uint64_t ticks;
    uint64_t takenAt;  // its ring's: orders records of equal time
    size_t ring;
    uint64_t position;
    uint64_t* words;  // the record's header, inside its RingCopy
};

// Copies the records of `ring` not consumed yet that no writer overwrote meanwhile.
void copyRing(Ring* ring, RingCopy* copy) {
    copy->ring = ring;
    copy->tid = ring->tid.load(std::memory_order_relaxed);
    copy->takenAt = ring->takenAt.load(std::memory_order_relaxed);
    // First: a record counted is in the copy or gone; one stored meanwhile may be copied
    // uncounted, which makes the overwritten figure low by it for this look, never high.
    copy->sequence = ring->sequence.load(std::memory_order_relaxed);
    const uint64_t commit = ring->commit.load(std::memory_order_acquire);
    const uint64_t tail = ring->tail.load(std::memory_order_relaxed);
    uint64_t begin = std::max(ring->consumed.load(std::memory_order_relaxed), tail);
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

// Calls `each(header, position)` for every record of the copy, padding left out.
template <typename Each>
void forEachRecord(RingCopy& copy, const Each& each) {
    uint64_t p = copy.start;
    while (p < copy.end) {
        uint64_t* header = &copy.words[static_cast<size_t>(p - copy.begin)];
        const uint64_t size = header[0] & kSizeMask;
        if (size == 0 || p + size > copy.end) break;  // cannot happen; never loop on it
        if ((header[0] & kPadding) == 0 && size >= kHeaderWords) each(header, p);
        p += size;
    }
}

bool earlier(const Entry& a, const Entry& b) {
    if (a.ticks != b.ticks) return a.ticks < b.ticks;
    if (a.takenAt != b.takenAt) return a.takenAt < b.takenAt;
    return a.position < b.position;
}

// The records of the copies that no reader wrote yet, in capture order.
std::vector<Entry> entriesOf(std::vector<RingCopy>& copies) {
    std::vector<Entry> entries;
    for (size_t r = 0; r < copies.size(); ++r) {
        forEachRecord(copies[r], [&](uint64_t* header, uint64_t p) {
            if ((header[kStampWord] & kWritten) == 0) {
                entries.push_back(
                        Entry{header[kStampWord] & kTicksMask, copies[r].takenAt, r, p, header});
            }
        });
    }
    // Each ring is in order already; often only one has records.
    if (!std::is_sorted(entries.begin(), entries.end(), earlier)) {
        std::sort(entries.begin(), entries.end(), earlier);
    }
    return entries;
}

// Copies every ring, holding the list lock: no thread takes another ring meanwhile, so that
// every ring a thread wrote before the one copied is copied too.
std::vector<RingCopy> copyRings() {
    std::vector<RingCopy> copies;
    const ListHold hold;
    for (Ring* ring = rings().head.load(std::memory_order_relaxed); ring != nullptr;
         ring = ring->next.load(std::memory_order_relaxed)) {
        copies.emplace_back();
        copyRing(ring, &copies.back());
    }
    return copies;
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

char levelLetter(int32_t level) {
    switch (plog_internal::writePriority(static_cast<pipeline_loglevel>(level))) {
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

uint32_t nameIdOf(const uint64_t* header) {
    return static_cast<uint32_t>(header[plog_detail::kRecordNameWord] & kNameIdMask);
}
int32_t levelOf(const uint64_t* header) {
    return static_cast<int32_t>(header[plog_detail::kRecordNameWord] >> 32);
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
// `scans` null: scans the format each time (no allocation).
bool replay(const uint64_t* header, FormatScans* scans, char* text) {
    const char* format = nullptr;
    ReplayFunction replayFunction = nullptr;
    std::memcpy(&format, &header[2], sizeof(format));
    std::memcpy(&replayFunction, &header[3], sizeof(replayFunction));
    uint64_t stringMask = 0;
    if (format == nullptr || replayFunction == nullptr) return false;
    const bool replayable =
            scans != nullptr ? scans->scan(format, &stringMask) : scanFormat(format, &stringMask);
    if (!replayable) return false;
    text[0] = '\0';
    replayFunction(text, format, header + kHeaderWords, stringMask);
    return true;
}

// "[recorded HH:MM:SS.uuuuuu tid N] " into `line`; returns the end.
char* linePrefix(char* line, const char* time, size_t timeLength, int32_t tid) {
    char* end = std::strcpy(line, "[recorded ") + sizeof("[recorded ") - 1;
    std::memcpy(end, time, timeLength);
    end += timeLength;
    end = std::strcpy(end, " tid ") + sizeof(" tid ") - 1;
    end = appendNumber(end, tid);
    *end++ = ']';
    *end++ = ' ';
    return end;
}

// Folds a ring's counts into the freed ones, before it is freed or goes back for reuse.
void retireCountsLocked(Ring* ring) REQUIRES(sListMutex) {
    const uint64_t recorded = ring->sequence.load(std::memory_order_relaxed);
    const uint64_t written = ring->written.load(std::memory_order_relaxed);
    const uint64_t unwritable = ring->unwritable.load(std::memory_order_relaxed);
    const uint64_t overwritten = recorded - std::min(recorded, written + unwritable);
    gFreedWritten.fetch_add(written, std::memory_order_relaxed);
    gFreedUnwritable.fetch_add(unwritable, std::memory_order_relaxed);
    gFreedOverwritten.fetch_add(overwritten, std::memory_order_relaxed);
    // A shared lane's records have no one tag: they count in the recorder's figure only.
    NameEntry* name = nameOf(ring->nameId.load(std::memory_order_relaxed));
    if (name != nullptr && !ring->shared.load(std::memory_order_relaxed)) {
        name->freedOverwritten.fetch_add(overwritten, std::memory_order_relaxed);
    }
    ring->sequence.store(0, std::memory_order_relaxed);
    ring->written.store(0, std::memory_order_relaxed);
    ring->unwritable.store(0, std::memory_order_relaxed);
}

// Rings of exited threads that are now fully written go back for reuse, or are freed; not while
// a reader that holds no lock walks the list.
void freeWrittenRings(const std::vector<RingCopy>& copies) {
    const ListHold hold;
    size_t freeRings = 0;
    for (Ring* ring = rings().head.load(std::memory_order_relaxed); ring != nullptr;
         ring = ring->next.load(std::memory_order_relaxed)) {
        if (ring->state.load(std::memory_order_relaxed) == RingState::Free) ++freeRings;
    }
    for (const RingCopy& copy : copies) {
        Ring* ring = copy.ring;
        if (ring->state.load(std::memory_order_relaxed) != RingState::Orphaned ||
            ring->commit.load(std::memory_order_relaxed) !=
                    ring->consumed.load(std::memory_order_relaxed)) {
            continue;
        }
        if (freeRings < kFreeRingsKept &&
            ring->capacity == gRingSize.words.load(std::memory_order_relaxed)) {
            retireCountsLocked(ring);
            ring->state.store(RingState::Free, std::memory_order_relaxed);
            ++freeRings;
            continue;
        }
        for (std::atomic<Ring*>* link = &rings().head; link->load() != nullptr;
             link = &link->load()->next) {
            if (link->load() != ring) continue;
            link->store(ring->next.load(std::memory_order_relaxed), std::memory_order_seq_cst);
            // A reader without the lock that began before the unlink may still read it.
            if (gLockFreeReaders.load(std::memory_order_seq_cst) != 0) {
                link->store(ring, std::memory_order_relaxed);
                break;
            }
            retireCountsLocked(ring);
            delete[] ring->data;
            delete ring;  // no writer: orphaned; no reader: this one holds sFlushMutex
            break;
        }
    }
}

enum class Mode { All, ForTag };

// Moves each copied ring's `consumed` past the written records at its start.
void advanceConsumed(std::vector<RingCopy>& copies) {
    for (RingCopy& copy : copies) {
        uint64_t consumed = copy.start;
        bool open = false;
        forEachRecord(copy, [&](const uint64_t* header, uint64_t p) {
            if (open) return;
            if ((header[kStampWord] & kWritten) == 0) {
                open = true;
                consumed = p;
            }
        });
        if (!open) consumed = copy.end;
        if (consumed > copy.ring->consumed.load(std::memory_order_relaxed)) {
            copy.ring->consumed.store(consumed, std::memory_order_relaxed);
        }
    }
}

// Claims the record for this reader (sets kWritten in the ring and in the copy): false when
// another reader wrote it or the writer overwrote it.
bool claim(RingCopy& copy, uint64_t position, uint64_t* header) {
    Ring* ring = copy.ring;
    if (!flagRecord(&ring->data[(position + kStampWord) & (ring->capacity - 1)], header[kStampWord],
                    kWritten)) {
        return false;
    }
    header[kStampWord] |= kWritten;
    return true;
}

// Writes the records not written yet, each under its own tag and priority. Mode::All: all of
// them, in capture order. Mode::ForTag: the newest `limit` of tag `id`'s first, then, within what
// is left of the limit, the newest of other tags, each group in capture order; the records left
// out stay for a later write (counted skipped, once). Expects sFlushMutex held.
int flushLocked(Mode mode, int limit, uint32_t id) REQUIRES(sFlushMutex) {
    std::vector<RingCopy> copies = copyRings();
    std::vector<Entry> entries = entriesOf(copies);
    std::vector<Entry> chosen;
    if (mode == Mode::All) {
        chosen.swap(entries);
    } else {
        const size_t bound = static_cast<size_t>(std::max(limit, 0));
        std::vector<Entry> own, others;
        for (const Entry& entry : entries) {
            (nameIdOf(entry.words) == id ? own : others).push_back(entry);
        }
        const size_t ownCount = std::min(bound, own.size());
        const size_t otherCount = std::min(bound - ownCount, others.size());
        chosen.assign(own.end() - static_cast<long>(ownCount), own.end());
        chosen.insert(chosen.end(), others.end() - static_cast<long>(otherCount), others.end());
        // Left out: flagged once, so that each counts skipped once.
        const auto passOver = [&](const std::vector<Entry>& group, size_t keptFrom) {
            for (size_t i = 0; i < keptFrom; ++i) {
                const Entry& entry = group[i];
                Ring* ring = copies[entry.ring].ring;
                if ((entry.words[kStampWord] & kPassedOver) != 0) continue;
                if (!flagRecord(&ring->data[(entry.position + kStampWord) & (ring->capacity - 1)],
                                entry.words[kStampWord], kPassedOver)) {
                    continue;
                }
                entry.words[kStampWord] |= kPassedOver;
                gSkipped.fetch_add(1, std::memory_order_relaxed);
                if (NameEntry* name = nameOf(nameIdOf(entry.words))) {
                    name->skipped.fetch_add(1, std::memory_order_relaxed);
                }
            }
        };
        passOver(own, own.size() - ownCount);
        passOver(others, others.size() - otherCount);
    }

    TimeConverter time;
    FormatScans scans;
    int written = 0;
    char line[64 + kTextBufferSize];
    char stamp[32];
    for (Entry& entry : chosen) {
        RingCopy& copy = copies[entry.ring];
        if (!claim(copy, entry.position, entry.words)) continue;
        NameEntry* name = nameOf(nameIdOf(entry.words));
        char* const stampEnd = time.format(time.realtime(entry.ticks), false, stamp);
        char* const text = linePrefix(line, stamp, static_cast<size_t>(stampEnd - stamp), copy.tid);
        if (name == nullptr || !replay(entry.words, &scans, text)) {
            copy.ring->unwritable.fetch_add(1, std::memory_order_relaxed);
            if (name != nullptr) name->unwritable.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        (void)plog_internal::writeLine(static_cast<pipeline_loglevel>(levelOf(entry.words)),
                                       name->name.c_str(), line);
        copy.ring->written.fetch_add(1, std::memory_order_relaxed);
        name->written.fetch_add(1, std::memory_order_relaxed);
        ++written;
    }
    advanceConsumed(copies);
    freeWrittenRings(copies);
    return written;
}

// ---- Writing without locks: a fatal message, a crash ----

// A record found by a lock-free read: where it lies and its header as read.
struct Held {
    uint64_t ticks;
    uint64_t takenAt;  // its ring's: orders records of equal time
    Ring* ring;
    uint64_t position;
    uint64_t header, stamp;
};

bool heldEarlier(const Held& a, const Held& b) {
    if (a.ticks != b.ticks) return a.ticks < b.ticks;
    if (a.takenAt != b.takenAt) return a.takenAt < b.takenAt;
    if (a.ring != b.ring) return a.ring < b.ring;
    return a.position < b.position;
}
bool heldLater(const Held& a, const Held& b) {
    return heldEarlier(b, a);
}

// Calls `each(held)` for every record of every ring that no reader wrote, reading the rings in
// place without a lock: a record counts when its header and time were read before the writer's
// tail passed it.
template <typename Each>
void forEachHeld(const Each& each) {
    for (Ring* ring = rings().head.load(std::memory_order_seq_cst); ring != nullptr;
         ring = ring->next.load(std::memory_order_acquire)) {
        const size_t mask = ring->capacity - 1;
        const uint64_t takenAt = ring->takenAt.load(std::memory_order_relaxed);
        const uint64_t commit = ring->commit.load(std::memory_order_acquire);
        uint64_t p = std::max(ring->consumed.load(std::memory_order_relaxed),
                              ring->tail.load(std::memory_order_relaxed));
        while (p < commit) {
            const uint64_t header = loadWord(&ring->data[p & mask]);
            const uint64_t stamp = loadWord(&ring->data[(p + kStampWord) & mask]);
            if (ring->tail.load(std::memory_order_acquire) > p) {  // overwritten: from the tail on
                p = ring->tail.load(std::memory_order_acquire);
                continue;
            }
            const uint64_t size = header & kSizeMask;
            if (size == 0 || p + size > commit) break;
            if ((header & kPadding) == 0 && (stamp & kWritten) == 0 && size >= kHeaderWords) {
                each(Held{stamp & kTicksMask, takenAt, ring, p, header, stamp});
            }
            p += size;
        }
    }
}

// The words of a held record, copied whole into `words` (kRecordWordsMax): false when it was
// overwritten meanwhile or another reader took it.
bool copyHeld(const Held& held, uint64_t* words) {
    Ring* ring = held.ring;
    const size_t mask = ring->capacity - 1;
    const size_t size = static_cast<size_t>(held.header & kSizeMask);
    if (size > kRecordWordsMax) return false;
    for (size_t i = 0; i < size; ++i) words[i] = loadWord(&ring->data[(held.position + i) & mask]);
    if (ring->tail.load(std::memory_order_acquire) > held.position) return false;
    return words[0] == held.header && words[kStampWord] == held.stamp &&
           flagRecord(&ring->data[(held.position + kStampWord) & mask], held.stamp, kWritten);
}

// Formats and writes one held record whose words are in `words`; false when it was not written.
bool writeHeld(const Held& held, const uint64_t* words, bool signalSafe, char* line) {
    NameEntry* name = nameOf(nameIdOf(words));
    char stamp[32];
    char* const stampEnd = formatTimeLockFree(held.ticks, stamp);
    char* const text = linePrefix(line, stamp, static_cast<size_t>(stampEnd - stamp),
                                  held.ring->tid.load(std::memory_order_relaxed));
    gUnformatted.store(false, std::memory_order_relaxed);
    if (name == nullptr || !replay(words, nullptr, text)) {
        held.ring->unwritable.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    if (signalSafe && gUnformatted.load(std::memory_order_relaxed)) {
        // Left to vsnprintf, which a crash may not call: the format as it stands instead.
        const char* format = nullptr;
        std::memcpy(&format, &words[2], sizeof(format));
        const char* const note = "[not formatted] ";
        char* end = std::strcpy(text, note) + std::strlen(note);
        const size_t room = kTextBufferSize - static_cast<size_t>(end - text) - 1;
        const size_t length = strnlen(format, room);
        std::memcpy(end, format, length);
        end[length] = '\0';
    }
    (void)__android_log_write(
            plog_internal::writePriority(static_cast<pipeline_loglevel>(levelOf(words))),
            name->name.c_str(), line);
    held.ring->written.fetch_add(1, std::memory_order_relaxed);
    name->written.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// Stops recording: from now on no record is kept (one a thread is storing right now completes,
// and a read passes over it while it is incomplete).
void stopRecording() {
    gStopped.store(true, std::memory_order_relaxed);
    gRingSize.words.store(kStoppedWords, std::memory_order_relaxed);
}

// The crash's state: static, as the write must not allocate and a signal stack is small. One
// crash or fatal message writes at a time (the crash unit's guard).
constexpr size_t kCrashRecordsMax = 4096;
Held sCrashHeld[kCrashRecordsMax];
uint64_t sCrashWords[kRecordWordsMax];
char sCrashLine[64 + kTextBufferSize];

// Stops recording and writes at most `maxRecords` held records, taking no lock: the calling
// thread's newest first, then the newest of the others, in capture order. `signalSafe`: the
// library's own formatter alone, for a signal handler.
size_t writeHeldNewest(size_t maxRecords, bool signalSafe) {
    stopRecording();
    gLockFreeReaders.fetch_add(1, std::memory_order_seq_cst);
    maxRecords = std::min(maxRecords, kCrashRecordsMax);
    // The calling thread's records first, the newest of them, then the newest of the others:
    // called by a crash handler, that is the crashing thread, whose context other threads
    // recording flat out would otherwise push out. A heap whose top is the least worth keeping.
    const int32_t self = static_cast<int32_t>(gettid());
    const auto worthMore = [self](const Held& a, const Held& b) {
        const bool aOwn = a.ring->tid.load(std::memory_order_relaxed) == self;
        const bool bOwn = b.ring->tid.load(std::memory_order_relaxed) == self;
        return aOwn != bOwn ? aOwn : heldLater(a, b);
    };
    size_t count = 0;
    if (maxRecords > 0) {
        forEachHeld([&](const Held& held) {
            if (count < maxRecords) {
                sCrashHeld[count++] = held;
                std::push_heap(sCrashHeld, sCrashHeld + count, worthMore);
            } else if (worthMore(held, sCrashHeld[0])) {
                std::pop_heap(sCrashHeld, sCrashHeld + count, worthMore);
                sCrashHeld[count - 1] = held;
                std::push_heap(sCrashHeld, sCrashHeld + count, worthMore);
            }
        });
    }
    std::sort(sCrashHeld, sCrashHeld + count, heldEarlier);
    if (signalSafe) gSignalSafeOnly.store(true, std::memory_order_relaxed);
    size_t written = 0;
    for (size_t i = 0; i < count; ++i) {
        if (copyHeld(sCrashHeld[i], sCrashWords) &&
            writeHeld(sCrashHeld[i], sCrashWords, signalSafe, sCrashLine)) {
            ++written;
        }
    }
    if (signalSafe) gSignalSafeOnly.store(false, std::memory_order_relaxed);
    gLockFreeReaders.fetch_sub(1, std::memory_order_seq_cst);
    return written;
}

// A fatal message's write: not in a signal handler, so every format is formatted.
size_t writeHeldBeforeFatal(size_t maxRecords) {
    return writeHeldNewest(maxRecords, false);
}

}  // namespace

size_t plog_internal::recorderWriteAtCrash(size_t maxRecords) {
    if (!plog_detail::recorderArmed()) return 0;
    return writeHeldNewest(maxRecords, true);
}

size_t plog_detail::writeRecordedAtCrashForTest(size_t maxRecords) {
    return plog_internal::recorderWriteAtCrash(maxRecords);
}

namespace {

// Writes with the flush lock, unless this thread is inside a flush already. Outside the
// analysis: `acquire` takes the lock by blocking or trying.
template <typename Lock>
NO_THREAD_SAFETY_ANALYSIS int flushWith(Lock&& acquire, Mode mode, int limit, uint32_t id) {
    if (tInFlush) return 0;
    std::unique_lock<std::mutex> lock(sFlushMutex, std::defer_lock);
    if (!acquire(lock)) return 0;
    tInFlush = true;
    const int written = flushLocked(mode, limit, id);
    tInFlush = false;
    return written;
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
    const KeepErrno keep;
    // Nothing recorded, and nothing kept in the site: the site decides again at its next pass.
    constexpr uint64_t kNoRecordThisOnce = static_cast<uint8_t>(kNotRecorded);
    const uint64_t generation = gRecordGeneration.value.load(std::memory_order_acquire);
    if (tag != nullptr) {
        if (const uint64_t cached = cachedDecision(tag, generation)) {
            publishDecision(site, tag, cached);
            return cached;
        }
    }
    // Tried, never waited for: a signal handler's pass might wait for the frame it interrupted.
    // A pass that finds it taken for some microseconds records nothing, counted dropped, and its
    // site decides again at its next pass.
    if (!tryLockSpinning(sPatternMutex)) {
        gDroppedAtCapture.fetch_add(1, std::memory_order_relaxed);
        return kNoRecordThisOnce;
    }
    std::lock_guard<std::mutex> lock(sPatternMutex, std::adopt_lock);
    const uint64_t current = gRecordGeneration.value.load(std::memory_order_relaxed);
    int32_t level = kNotRecorded;
    uint32_t id = 0;
    if (tag != nullptr) {
        if (const RecordPattern* found = newestMatchLocked(tag->mName)) {
            id = internLocked(tag->mName);
            if (id != 0) level = std::min(std::max(static_cast<int32_t>(found->level), -1), 7);
        }
    }
    const uint64_t decision = current << kDecisionGenerationShift |
                              uint64_t{id} << kDecisionNameIdShift |
                              static_cast<uint8_t>(static_cast<int8_t>(level));
    if (tag != nullptr) cacheDecisionLocked(tag, decision);
    publishDecision(site, tag, decision);
    return decision;
}

bool plog_detail::acceptRecordedFormat(RecordSite* site, const char* format) {
    const KeepErrno keep;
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
    if (gStopped.load(std::memory_order_relaxed)) return;
    gRingSize.words.store(rounded / sizeof(uint64_t), std::memory_order_relaxed);
}

void logSetRecordedWriteLimit(int records) {
    gWriteLimit.store(records, std::memory_order_relaxed);
}

int logFlushRecorded() {
    return flushWith([](auto& lock) { return lock.lock(), true; }, Mode::All, 0, 0);
}

void logDumpRecorded(int fd) {
    std::string out = "pipelinelog-recorded 1\n";
    {
        std::lock_guard<std::mutex> lock(sFlushMutex);
        std::vector<RingCopy> copies = copyRings();
        TimeConverter time;
        FormatScans scans;
        char text[kTextBufferSize];
        for (const Entry& entry : entriesOf(copies)) {
            NameEntry* name = nameOf(nameIdOf(entry.words));
            if (name == nullptr || !replay(entry.words, &scans, text)) continue;
            char prefix[64];
            char* end = time.format(time.realtime(entry.ticks), true, prefix);
            (void)std::snprintf(end, static_cast<size_t>(prefix + sizeof(prefix) - end), " %5d %c ",
                                copies[entry.ring].tid, levelLetter(levelOf(entry.words)));
            out += prefix;
            out += name->name;
            out += ": ";
            // One line a record: a newline inside the text is written as the two bytes "\n".
            for (const char* c = text; *c != '\0'; ++c) {
                if (*c == '\n') {
                    out += "\\n";
                } else {
                    out += *c;
                }
            }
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
    const int limit = gWriteLimit.load(std::memory_order_relaxed);
    if (limit <= 0) return;
    uint32_t id = 0;
    {
        std::lock_guard<std::mutex> lock(sPatternMutex);
        if (newestMatchLocked(tag.mName) == nullptr) return;
        const auto found = recording().nameIds.find(tag.mName);
        if (found != recording().nameIds.end()) id = found->second;
    }
    NameEntry* name = nameOf(id);
    if (name == nullptr) return;  // never recorded: nothing of its own to write
    const int64_t now = plog_internal::coarseNanoseconds();
    int64_t last = name->lastAutoWrite.load(std::memory_order_relaxed);
    do {
        if (last != INT64_MIN && now - last < kAutoWriteInterval) return;
    } while (!name->lastAutoWrite.compare_exchange_weak(last, now, std::memory_order_relaxed));
    (void)flushWith([](auto& lock) { return lock.lock(), true; }, Mode::ForTag, limit, id);
}

void plog_internal::recorderBeforeFatal() {
    if (!plog_detail::recorderArmed()) return;
    (void)plog_internal::crashWriteBeforeFatal(writeHeldBeforeFatal);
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
    const uint32_t names = gNameCount.load(std::memory_order_acquire);
    std::vector<TagFigures> tags(names);
    uint64_t written = 0, unwritable = 0, overwritten = 0;
    {
        // Under the flush lock: no reader changes what a ring holds, or retires a ring's counts
        // into the freed ones, while they are read.
        std::lock_guard<std::mutex> flush(sFlushMutex);
        for (uint32_t id = 1; id <= names; ++id) {
            TagFigures& tag = tags[id - 1];
            if (NameEntry* name = nameOf(id)) {
                tag.name = name->name;
                tag.written = name->written.load(std::memory_order_relaxed);
                tag.skipped = name->skipped.load(std::memory_order_relaxed);
                tag.overwritten = name->freedOverwritten.load(std::memory_order_relaxed);
            }
        }
        written = gFreedWritten.load(std::memory_order_relaxed);
        unwritable = gFreedUnwritable.load(std::memory_order_relaxed);
        overwritten = gFreedOverwritten.load(std::memory_order_relaxed);
        std::vector<RingCopy> copies = copyRings();
        for (RingCopy& copy : copies) {
            Ring* ring = copy.ring;
            ++figures.rings;
            figures.bytes += ring->capacity * sizeof(uint64_t);
            uint64_t kept = 0;
            forEachRecord(copy, [&](const uint64_t* header, uint64_t) {
                if ((header[kStampWord] & kWritten) != 0) return;
                ++kept;
                const uint32_t id = nameIdOf(header);
                if (id >= 1 && id <= names) ++tags[id - 1].kept;
            });
            const uint64_t ringWritten = ring->written.load(std::memory_order_relaxed);
            const uint64_t ringUnwritable = ring->unwritable.load(std::memory_order_relaxed);
            const uint64_t gone = ringWritten + ringUnwritable + kept;
            const uint64_t lost = copy.sequence > gone ? copy.sequence - gone : 0;
            written += ringWritten;
            unwritable += ringUnwritable;
            overwritten += lost;
            figures.kept += kept;
            const uint32_t lane = ring->nameId.load(std::memory_order_relaxed);
            if (!ring->shared.load(std::memory_order_relaxed) && lane >= 1 && lane <= names) {
                tags[lane - 1].overwritten += lost;
            }
        }
    }
    figures.written = written;
    figures.skipped = gSkipped.load(std::memory_order_relaxed);
    figures.dropped = gDroppedAtCapture.load(std::memory_order_relaxed) + unwritable;
    figures.overwritten = overwritten;
    figures.names = names;
    figures.tagsRefused = gTagsRefused.load(std::memory_order_relaxed);
    figures.tags = std::move(tags);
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
                        "written=%llu skipped=%llu dropped=%llu names=%llu refused=%llu\n",
                        static_cast<unsigned long long>(recorder.rings),
                        static_cast<unsigned long long>(recorder.bytes),
                        static_cast<unsigned long long>(recorder.kept),
                        static_cast<unsigned long long>(recorder.overwritten),
                        static_cast<unsigned long long>(recorder.written),
                        static_cast<unsigned long long>(recorder.skipped),
                        static_cast<unsigned long long>(recorder.dropped),
                        static_cast<unsigned long long>(recorder.names),
                        static_cast<unsigned long long>(recorder.tagsRefused));
    out += figures;
    for (const plog_internal::TagFigures& tag : recorder.tags) {
        out += "recorded ";
        plog_internal::appendQuoted(out, tag.name.data(), tag.name.size());
        (void)std::snprintf(figures, sizeof(figures),
                            " kept=%llu written=%llu overwritten=%llu skipped=%llu\n",
                            static_cast<unsigned long long>(tag.kept),
                            static_cast<unsigned long long>(tag.written),
                            static_cast<unsigned long long>(tag.overwritten),
                            static_cast<unsigned long long>(tag.skipped));
        out += figures;
    }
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
