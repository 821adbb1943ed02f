// The recorder's capture side: a record stored in its thread's ring for its tag, the rings
// taken, handed over at thread exit and listed for the readers.
#include "pipelineLogRecordCapture.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "pipelineLogNeverDestroyed.h"
#include "pipelineLogPlatform.h"
#include "pipelineLogRecordNames.h"
#include "pipelineLogTestHooks.h"

// What the call sites compare their decisions with: changed by the decisions' unit, read here by
// a thread's lanes, which follow it too.
plog_detail::RecordGeneration plog_detail::gRecordGeneration;

namespace plog_internal::recorder {

PLOG_NO_DESTROY std::mutex sListMutex;

std::atomic<uint64_t> gDroppedAtCapture{0};
std::atomic<int> gLockFreeReaders{0};
std::atomic<LaneRecorded> gLaneRecorded{nullptr};

uint64_t* mapRingWords(size_t words) {
    void* pages = mmap(nullptr, words * sizeof(uint64_t), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return pages == MAP_FAILED ? nullptr : static_cast<uint64_t*>(pages);
}

void freeRing(Ring* ring) {
    if (ring->data != nullptr) (void)munmap(ring->data, ring->capacity * sizeof(uint64_t));
    delete ring;
}

void releaseWords(Ring* ring) {
    (void)madvise(ring->data, ring->capacity * sizeof(uint64_t), MADV_DONTNEED);
}

namespace {

// The ring size in words. Read by every record: a cache line of its own, which only
// logSetRecorderSize() and a stop write. kStoppedWords, which no ring has, sends every record to
// the slow path, which records nothing once recording stopped.
struct alignas(64) RingSize {
    std::atomic<size_t> words{kDefaultRingBytes / sizeof(uint64_t)};
};
RingSize gRingSize;
std::atomic<bool> gStopped{false};

}  // namespace

size_t ringWords() {
    return gRingSize.words.load(std::memory_order_relaxed);
}

void setRingWords(size_t words) {
    if (gStopped.load(std::memory_order_relaxed)) return;
    gRingSize.words.store(words, std::memory_order_relaxed);
}

bool recordingStopped() {
    return gStopped.load(std::memory_order_relaxed);
}

void stopRecording() {
    gStopped.store(true, std::memory_order_relaxed);
    gRingSize.words.store(kStoppedWords, std::memory_order_relaxed);
}

// Never destroyed: threads may record, and flushes run, during exit.
RingList& rings() {
    return plog_internal::neverDestroyed<RingList>();
}

void pushRing(Ring* ring) {
    std::atomic<Ring*>& head = rings().head;
    Ring* first = head.load(std::memory_order_relaxed);
    do {
        ring->next.store(first, std::memory_order_relaxed);
    } while (!head.compare_exchange_weak(first, ring, std::memory_order_seq_cst,
                                         std::memory_order_relaxed));
}

// The link that holds `ring` (the head, or a ring's next), or null. Under sListMutex only the
// head's value may change meanwhile (a push), and only to a new ring in front.
namespace {
std::atomic<Ring*>* linkOf(Ring* ring) REQUIRES(sListMutex) {
    for (std::atomic<Ring*>* link = &rings().head;;) {
        Ring* const at = link->load(std::memory_order_acquire);
        if (at == ring) return link;
        if (at == nullptr) return nullptr;
        link = &at->next;
    }
}
}  // namespace

bool unlinkRing(Ring* ring) {
    for (;;) {
        std::atomic<Ring*>* const link = linkOf(ring);
        if (link == nullptr) return false;
        Ring* expected = ring;
        // A push that changed the head meanwhile: look again from the new head.
        if (link->compare_exchange_strong(expected, ring->next.load(std::memory_order_relaxed),
                                          std::memory_order_seq_cst)) {
            return true;
        }
    }
}

void relinkRing(Ring* ring) {
    Ring* const after = ring->next.load(std::memory_order_relaxed);
    for (;;) {
        std::atomic<Ring*>* const link = linkOf(after);
        if (link == nullptr) return;  // cannot be: `after` stays linked while the lock is held
        Ring* expected = after;
        if (link->compare_exchange_strong(expected, ring, std::memory_order_seq_cst)) return;
    }
}

namespace {

// Stand-ins for the calling thread's ring: before its first record on a tag, once its exit
// began (a message logged later in the exit is not recorded), and while it takes a ring. While
// it stores a record, its ring's lane id is 0. Either way a signal handler's message on the same
// thread then is not recorded, rather than torn into the one it interrupted.
Ring sNoRing;
Ring sExitedRing;
Ring sBusyRing;

// The calling thread's last ring, never null, and its last record's stamp: one TLS address a
// record. Plain data: no TLS constructor or destructor; a pthread key tells the thread's exit
// instead.
struct ThreadCapture {
    Ring* ring;
    uint64_t lastStamp;
};
thread_local ThreadCapture tCapture{&sNoRing, 0};
thread_local Ring* tLanes[kLanesMax];
thread_local uint64_t tSerial;  // 0 until its first ring
std::atomic<uint64_t> gSerials{0};

pthread_key_t sExitKey;
pthread_once_t sExitKeyOnce = PTHREAD_ONCE_INIT;

// Set while this thread holds sListMutex: a signal handler's record on it then takes no ring
// rather than wait for its own thread. (A handler takes a ring only at its thread's first record
// on a tag or after a size change, which allocate and which the header keeps out of handlers.)
thread_local bool tHoldsList = false;

}  // namespace

ListHold::ListHold() {
    sListMutex.lock();
    tHoldsList = true;
}

ListHold::~ListHold() {
    tHoldsList = false;
    sListMutex.unlock();
}

// Folds a ring's counts into the freed ones, before it is freed or goes back for reuse.
void retireCountsLocked(Ring* ring) REQUIRES(sListMutex) {
    const uint64_t own = ring->sequence.load(std::memory_order_relaxed) -
                         ring->foreign.load(std::memory_order_relaxed);
    if (NameEntry* name = nameOf(ring->nameId.load(std::memory_order_relaxed))) {
        name->retired.fetch_add(own, std::memory_order_relaxed);
    }
    ring->sequence.store(0, std::memory_order_relaxed);
    ring->foreign.store(0, std::memory_order_relaxed);
}

namespace {

// Hands a ring its thread will not write again over to the readers.
void orphan(Ring* ring) {
    ring->orphanedAt.store(rings().orphanCount.fetch_add(1, std::memory_order_relaxed) + 1,
                           std::memory_order_relaxed);
    ring->state.store(RingState::Orphaned, std::memory_order_release);
}

// At thread exit: the rings stay in the list, to be written, then reused or freed.
void onThreadExit(void*) {
    tCapture.ring = &sExitedRing;
    const ListHold hold;
    for (Ring*& lane : tLanes) {
        if (lane != nullptr) orphan(lane);
        lane = nullptr;
    }
}

// Makes `ring` the calling thread's lane of `id` and hands it to the readers.
void takeOver(Ring* ring, uint32_t id, bool shared) {
    ring->laneId = id;
    ring->tid.store(static_cast<int32_t>(gettid()), std::memory_order_relaxed);
    ring->nameId.store(id, std::memory_order_relaxed);
    ring->shared.store(shared, std::memory_order_relaxed);
    ring->takenAt.store(rings().takeCount.fetch_add(1, std::memory_order_relaxed) + 1,
                        std::memory_order_relaxed);
    if (tSerial == 0) tSerial = gSerials.fetch_add(1, std::memory_order_relaxed) + 1;
    ring->owner.store(tSerial, std::memory_order_relaxed);
    ring->lastStamp.store(0, std::memory_order_relaxed);  // nothing of this thread yet
    ring->state.store(RingState::Live, std::memory_order_release);
}

// A free ring of `words` to reuse, or the longest orphaned one when too many wait (its records
// are given up, counted overwritten under its tag); null when there is neither.
Ring* reusableLocked(size_t words) REQUIRES(sListMutex) {
    size_t orphans = 0;
    Ring* oldestOrphan = nullptr;
    for (Ring* ring = rings().head.load(std::memory_order_acquire); ring != nullptr;
         ring = ring->next.load(std::memory_order_acquire)) {
        const RingState state = ring->state.load(std::memory_order_relaxed);
        if (ring->capacity != words) continue;
        if (state == RingState::Free) return ring;
        if (state == RingState::Orphaned) {
            ++orphans;
            if (oldestOrphan == nullptr ||
                ring->orphanedAt.load(std::memory_order_relaxed) <
                        oldestOrphan->orphanedAt.load(std::memory_order_relaxed)) {
                oldestOrphan = ring;
            }
        }
    }
    if (orphans <= kOrphansKept) return nullptr;
    // Its records are given up: moved past, they count as overwritten.
    const uint64_t commit = oldestOrphan->commit.load(std::memory_order_relaxed);
    oldestOrphan->tail.store(commit, std::memory_order_release);
    retireCountsLocked(oldestOrphan);
    return oldestOrphan;
}

// A ring of `words` for the lane of `id`, in place of `old` (null for a new lane). With the list
// lock free: a reused ring (reusableLocked()) or a new one. While a reader holds the lock (it may
// copy the rings for long): a new ring, pushed onto the list without the lock, so that the
// recording thread never waits. Null inside this thread's own hold of the list lock (a signal
// handler's record), or when the system has no memory for a ring.
[[gnu::noinline]] NO_THREAD_SAFETY_ANALYSIS Ring* takeRing(Ring* old, size_t words, uint32_t id,
                                                           bool shared) {
    const KeepErrno keep;
    pthread_once(&sExitKeyOnce, [] { (void)pthread_key_create(&sExitKey, onThreadExit); });
    if (tHoldsList) return nullptr;  // a handler's record inside its own thread's hold
    Ring* taken = nullptr;
    if (sListMutex.try_lock()) {
        tHoldsList = true;
        taken = reusableLocked(words);
        if (taken != nullptr) {
            if (old != nullptr) orphan(old);
            takeOver(taken, id, shared);
        }
        tHoldsList = false;
        sListMutex.unlock();
    }
    if (taken == nullptr) {
        // A new ring, its words cleared, made outside the lock.
        taken = new Ring(words, id);
        if (taken->data == nullptr) {  // no memory: this record is not kept
            freeRing(taken);
            return nullptr;
        }
        if (old != nullptr) orphan(old);
        takeOver(taken, id, shared);
        pushRing(taken);
    }
    (void)pthread_setspecific(sExitKey, &sNoRing);  // any non-null value: the exit is told
    return taken;
}

// The calling thread's ring for `id`, when its last one is not it: a lane of the tag, a new lane,
// or the shared last lane, each taking a ring of the current size when it has none of it. Null
// when the record must not be kept: stopped, exiting, or inside the thread's own record. A record
// of `size` words for the shared lane counts as the lane's foreign record there, and under its
// tag, so that each tag's figures add up; `laneId` is then the lane's own tag, which the ring
// takes back after the record, so that every foreign record comes this way.
struct Lane {
    Ring* ring;       // null: not kept
    uint32_t laneId;  // what the ring's lane id is once the record is stored
};
Lane laneAfterDrop(Ring* last, size_t words, uint32_t id, size_t size);

// The generation of what is recorded that this thread's lanes were last checked against.
thread_local uint64_t tLanesGeneration;

// Hands over the lanes of tags no longer recorded (their records stay, to be written, and the
// ring is then freed); false when the list lock was taken, to try again at the next change of
// lanes. Not inside the thread's own hold of the list lock (a signal handler's record).
NO_THREAD_SAFETY_ANALYSIS bool dropLanesNotRecorded() {
    const LaneRecorded recorded = gLaneRecorded.load(std::memory_order_acquire);
    if (recorded == nullptr) return true;
    bool any = false;
    for (Ring* lane : tLanes) {
        if (lane != nullptr && !recorded(lane->nameId.load(std::memory_order_relaxed))) any = true;
    }
    if (!any) return true;
    if (tHoldsList || !sListMutex.try_lock()) return false;
    for (Ring*& lane : tLanes) {
        if (lane != nullptr && !recorded(lane->nameId.load(std::memory_order_relaxed))) {
            orphan(lane);
            lane = nullptr;
        }
    }
    sListMutex.unlock();
    return true;
}

[[gnu::noinline]] Lane laneFor(Ring* last, size_t words, uint32_t id, size_t size) {
    // Busy: the busy ring while the thread takes a ring, a lane id of 0 while it stores a record.
    if (last == &sExitedRing || last == &sBusyRing || (last->capacity != 0 && last->laneId == 0)) {
        return Lane{nullptr, 0};
    }
    if (gStopped.load(std::memory_order_relaxed) || words == kStoppedWords) return Lane{nullptr, 0};
    const uint64_t generation = plog_detail::recordGeneration();
    if (generation != tLanesGeneration) {
        tCapture.ring = &sBusyRing;
        if (dropLanesNotRecorded()) tLanesGeneration = generation;
        tCapture.ring = last;
        for (Ring* lane : tLanes) {
            if (lane == last) return laneAfterDrop(last, words, id, size);
        }
        last = &sNoRing;
        tCapture.ring = last;
    }
    return laneAfterDrop(last, words, id, size);
}

Lane laneAfterDrop(Ring* last, size_t words, uint32_t id, size_t size) {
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
        tCapture.ring = &sBusyRing;
        const uint32_t ownId =
                lane != nullptr && shared ? lane->nameId.load(std::memory_order_relaxed) : id;
        const bool wasShared = lane != nullptr && lane->shared.load(std::memory_order_relaxed);
        Ring* const old = lane;
        lane = takeRing(old, words, ownId, wasShared);
        tCapture.ring = last;
        if (lane == nullptr) {
            // Handed over all the same (no memory for its successor): the lane is gone.
            if (old != nullptr && old->state.load(std::memory_order_relaxed) != RingState::Live) {
                tLanes[slot] = nullptr;
                if (last == old) tCapture.ring = &sNoRing;
            }
            gDroppedAtCapture.fetch_add(1, std::memory_order_relaxed);
            return Lane{nullptr, 0};
        }
        tLanes[slot] = lane;
    }
    tCapture.ring = lane;
    if (shared) {
        NameEntry* name = nameOf(id);
        if (size > lane->recordMax || name == nullptr) {
            gDroppedAtCapture.fetch_add(1, std::memory_order_relaxed);
            return Lane{nullptr, 0};
        }
        lane->foreign.store(lane->foreign.load(std::memory_order_relaxed) + 1,
                            std::memory_order_relaxed);
        name->foreign.fetch_add(1, std::memory_order_relaxed);
        return Lane{lane, lane->nameId.load(std::memory_order_relaxed)};
    }
    return Lane{lane, id};
}

}  // namespace

}  // namespace plog_internal::recorder

void plog_detail::recordWords(const uint64_t* words, size_t count) {
    using namespace plog_internal::recorder;  // the capture's own names, above
    // First: the work after it runs while the counter is read.
    const uint64_t now = plogCpuTicks();
    const size_t ringSize = ringWords();
    const uint64_t nameWord = words[kRecordNameWord];
    const auto id = static_cast<uint32_t>(nameWord & kRecordNameIdMask);
    // The thread's state by one address, kept across the signal fences below.
    ThreadCapture* thread = &tCapture;
    asm("" : "+r"(thread));
    Ring* ring = thread->ring;
    uint32_t laneId = id;
    if (__builtin_expect(ring->laneId != id || ring->capacity != ringSize, 0)) {
        const Lane lane = laneFor(ring, ringSize, id, count);
        if (lane.ring == nullptr) return;
        ring = lane.ring;
        laneId = lane.laneId;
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
    // The stamp: the counter, or one more than the thread's last one where the counter stood
    // still or went back (a move to a core whose counter lags): a thread's stamps only grow.
    // (The counter stays below kClaimed, bit 61, for years of uptime at any rate it runs.)
    uint64_t ticks = now;
    if (__builtin_expect(ticks <= thread->lastStamp, 0)) ticks = thread->lastStamp + 1;
    thread->lastStamp = ticks;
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
    ring->lastStamp.store(ticks, std::memory_order_release);
    ring->sequence.store(ring->sequence.load(std::memory_order_relaxed) + 1,
                         std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    ring->laneId = laneId;
}

NO_THREAD_SAFETY_ANALYSIS void plog_detail::holdRingListForTest(bool hold) {
    if (hold) {
        plog_internal::recorder::sListMutex.lock();
        plog_internal::recorder::tHoldsList = true;
    } else {
        plog_internal::recorder::tHoldsList = false;
        plog_internal::recorder::sListMutex.unlock();
    }
}
