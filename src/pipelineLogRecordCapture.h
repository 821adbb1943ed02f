// The recorder's capture side: the rings of the recording threads, their lanes and the list
// that holds them, and the store of a record. It calls nothing of the readers.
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
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "pipelineLogLocks.h"
#include "pipelinelog/capture.h"

namespace plog_internal::recorder {

inline constexpr size_t kDefaultRingBytes = size_t{128} * 1024;
inline constexpr size_t kMinRingBytes = size_t{4} * 1024;
inline constexpr size_t kMaxRingBytes = size_t{64} * 1024 * 1024;
inline constexpr size_t kLanesMax = 4;

// Rings of exited threads kept for reuse once written, and rings of exited threads whose records
// are still unwritten before a new thread takes the oldest of them over (a thread may leave up
// to kLanesMax: this many hold the last records of some 16 such threads, 8 MiB at the default
// size, when nothing flushes).
inline constexpr size_t kFreeRingsKept = 4;
inline constexpr size_t kOrphansKept = 64;

// A record: a header of kHeaderWords words, then the call site's argument words.
//   0: size in words (bits 0-23), kPadding
//   1: the stamp: capture time in plogCpuTicks() (bits 0-60), made to grow along each thread's
//      records, and the readers' flags (61-63)
//   2: the format      3: the replay function      4: name id (bits 0-15), kRecordKeepsErrno
//      (bit 16), level (high half); a record that keeps errno ends in a word holding it
// The call site fills in words 2 to 4. Padding at the end of the ring is a header alone, with
// kPadding set and the size of the gap.
inline constexpr size_t kHeaderWords = plog_detail::kRecordHeaderWords;
inline constexpr uint64_t kNameIdMask = plog_detail::kRecordNameIdMask;
inline constexpr uint64_t kSizeMask = 0xFFFFFF;
inline constexpr uint64_t kPadding = uint64_t{1} << 24;
// The flags live in the stamp word: a capture time is unique in its ring, so that a flag set
// with a compare-and-swap against the stamp read never lands on a later record in its place.
inline constexpr size_t kStampWord = 1;
// A reader sets kClaimed before it writes the record to the log and kWritten once it did: a
// crash's write writes a record claimed and not written yet too (the write that claimed it may
// be the one that faulted).
inline constexpr uint64_t kWritten = uint64_t{1} << 63;     // written (or found unwritable)
inline constexpr uint64_t kPassedOver = uint64_t{1} << 62;  // left out by an automatic write
inline constexpr uint64_t kClaimed = uint64_t{1} << 61;     // being written by a reader
inline constexpr uint64_t kTicksMask = kClaimed - 1;
static_assert(plog_detail::kRecordFormatWord == 2 && plog_detail::kRecordReplayWord == 3 &&
                      plog_detail::kRecordNameWord == 4,
              "the header layout the readers decode");
static_assert(kMaxRingBytes / sizeof(uint64_t) <= kSizeMask, "a gap's size fits its header");
inline constexpr uint64_t kGenerationMask =
        (uint64_t{1} << (64 - plog_detail::kDecisionGenerationShift)) - 1;
// The most words a record takes: the header, kRecordedArgsMax strings and the errno of a %m.
inline constexpr size_t kRecordWordsMax =
        kHeaderWords +
        plog_detail::kRecordedArgsMax * (2 + plog_detail::kRecordedStringMax / sizeof(uint64_t)) +
        1;

// The ring size in words that the next records take (kStoppedWords once recording stopped), and
// whether recording stopped.
size_t ringWords();
void setRingWords(size_t words);
bool recordingStopped();
inline constexpr size_t kStoppedWords = 1;
// Stops recording: from now on no record is kept (one a thread is storing right now completes,
// and a read passes over it while it is incomplete).
void stopRecording();

// Figures for the dump; relaxed, they publish nothing.
extern std::atomic<uint64_t>
        gDroppedAtCapture;  // never kept: too large, a format in no image, busy
// The counts of freed rings.
extern std::atomic<uint64_t> gFreedOverwritten;
extern std::atomic<uint64_t> gFreedWritten;
extern std::atomic<uint64_t> gFreedUnwritable;

// A record's words are stored with release and copied with acquire: a reader that copies a word
// a writer has just changed then sees the tail that writer moved before changing it. (Plain
// moves on x86; no fences, which ThreadSanitizer cannot follow.)
inline uint64_t loadWord(const uint64_t* word) {
    return __atomic_load_n(word, __ATOMIC_ACQUIRE);
}
inline void storeWord(uint64_t* word, uint64_t value) {
    __atomic_store_n(word, value, __ATOMIC_RELEASE);
}
// Sets `flag` on the stamp at `word` if it still is `stamp`: false when another reader set a
// flag first or the writer overwrote the record.
inline bool flagRecord(uint64_t* word, uint64_t stamp, uint64_t flag) {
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

inline uint32_t nameIdOf(const uint64_t* header) {
    return static_cast<uint32_t>(header[plog_detail::kRecordNameWord] & kNameIdMask);
}
inline int32_t levelOf(const uint64_t* header) {
    return static_cast<int32_t>(header[plog_detail::kRecordNameWord] >> 32);
}

// A ring's words: mapped zeroed pages of their own, so that a freed ring's memory goes back to
// the system; null when the system has none to give.
uint64_t* mapRingWords(size_t words);

enum class RingState : int { Live, Orphaned, Free };

struct alignas(64) Ring {
    Ring(size_t words, uint32_t id)
        : laneId(id), capacity(words), recordMax(words / 4), data(mapRingWords(words)) {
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
    std::atomic<uint64_t> foreign{0};   // of them, those of other tags than its lane's
    // The stamp of the last record, stored after its commit: every record of the thread with
    // a stamp up to it, in any of its rings, is committed.
    std::atomic<uint64_t> lastStamp{0};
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
    std::atomic<uint64_t> owner{0};    // the thread's serial: one for all its rings, never reused

    // Written by readers: every record below `consumed` is written or gone.
    alignas(64) std::atomic<uint64_t> consumed{0};
    std::atomic<uint64_t> orphanedAt{0};  // the list's count of hand-overs when handed over
    // Set before the ring is pushed onto the list; changed after under sListMutex alone (an
    // unlink), read without it at a crash.
    std::atomic<Ring*> next{nullptr};
};

// Never destroyed: threads may record, and flushes run, during exit.
// A thread pushes a new ring onto the head with a compare-and-swap, with or without
// sListMutex; only a holder of sListMutex unlinks one, with a compare-and-swap where it may meet
// a push (pushRing(), unlinkRing(), relinkRing()).
struct RingList {
    std::atomic<Ring*> head{nullptr};
    std::atomic<uint64_t> orphanCount{0};
    std::atomic<uint64_t> takeCount{0};
};
RingList& rings();
void pushRing(Ring* ring);
// Takes `ring` out of the list; false when it is not in it.
bool unlinkRing(Ring* ring) REQUIRES(sListMutex);
// Puts a ring unlinked a moment ago back in front of its next.
void relinkRing(Ring* ring) REQUIRES(sListMutex);
// Readers of the list that hold no lock (a fatal message's or a crash's write): a ring unlinked
// while one runs is not freed.
extern std::atomic<int> gLockFreeReaders;

// Holds sListMutex, and tells a signal handler's record on this thread not to wait for it.
class SCOPED_CAPABILITY ListHold {
  public:
    ListHold() ACQUIRE(sListMutex);
    ~ListHold() RELEASE();
    ListHold(const ListHold&) = delete;
    ListHold& operator=(const ListHold&) = delete;
};

// Folds a ring's count of its lane's records into its tag's, before it is freed or goes back for
// reuse.
void retireCountsLocked(Ring* ring) REQUIRES(sListMutex);

// A ring no thread writes and no reader reads any more: its words go back to the system, and the
// ring with them (freeRing), or the ring stays for reuse with its pages dropped (releaseWords:
// they read as zero again when next touched; a reader reads none of them, as all are consumed).
void freeRing(Ring* ring);
void releaseWords(Ring* ring);

// Whether recording of a lane's tag `id` goes on, for a thread's lanes after a change of what is
// recorded: a lane of a tag no longer recorded is handed over (its records stay, to be written)
// when the thread next changes lanes. Set by the decisions' unit; null: every lane stays.
using LaneRecorded = bool (*)(uint32_t id);
extern std::atomic<LaneRecorded> gLaneRecorded;

}  // namespace plog_internal::recorder
