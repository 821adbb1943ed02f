// The deferred writer's capture side: what a written message leaves on its thread while the
// writer runs (its arguments, taken from the va_list by the plan of its format, or its text), the
// per-thread queues that hold it, and the writer's state word. It calls nothing of the writer.
//
// A queue has one producer, its thread, and one consumer at a time, whoever holds the write lock
// (the writer thread or a flush). Positions are absolute word counts that only grow: the producer
// writes a record's words and then publishes `head`; the consumer reads up to `head` and then
// publishes `tail`. A record that does not fit is dropped, never waited for unless the waiting
// option is set, and the producer counts it.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "pipelineLog.h"
#include "pipelineLogLocks.h"
#include "pipelineLogWriteCounts.h"

namespace plog_internal::deferred {

// ---- Format plans ----

// What a conversion takes from the va_list, besides the ints of its '*'s.
// An integer is read as the type its length and letter name, as printf reads it.
enum class ArgKind : uint8_t {
    None,
    Int,
    UInt,
    Long,
    ULong,
    LongLong,
    ULongLong,
    SSize,
    Size,
    IntMax,
    UIntMax,
    PtrDiff,
    UPtrDiff,
    Double,
    Pointer,
    String
};

struct Conversion {
    uint16_t start;      // the '%' in the plan's copy of the format
    uint16_t end;        // one past the conversion's letter
    uint8_t stars;       // ints taken first: a width, a precision, or both
    bool starPrecision;  // the last star is the precision
    ArgKind kind;
    int32_t precision;  // a written precision, -1 for none
    uint16_t piece;     // where the plan's `pieces` hold this conversion alone
};

inline constexpr size_t kPlanConversionsMax = 24;
inline constexpr size_t kPlanFormatMax = 512;  // longer formats are formatted on the caller

// A format whose every conversion the writer can rebuild from the words a capture keeps: its
// copy (the writer reads that one, never the caller's format, which may lie in an image that is
// unloaded by then) and its conversions. Made once per distinct format text, never freed.
struct FormatPlan {
    const char* copy;
    const char* pieces;  // each conversion's text, NUL-terminated, one after the other
    size_t length;
    size_t count;
    size_t wordsMost;                    // the most words its arguments take
    bool plain;                          // no '*' and no string: each conversion takes one word
    ArgKind kinds[kPlanConversionsMax];  // the conversions' kinds, for a plain plan's capture
    Conversion conversions[kPlanConversionsMax];
};

// ---- Records ----

// A record in a queue: kHeaderWords words, then the arguments' words or the text.
//   0: size in words (bits 0-23), kind (bits 24-31), level (bits 32-63)
//   1: capture ticks (plogCpuTicks())
//   2: the plan (Kind::Arguments) or the text's length (Kind::Text)
//   3: the tag's serial (its write counted only while that tag lives)
//   4: the tag's name, a copy the library keeps (the tag may be gone by the time it is written)
// A string argument is its length (or kNullString) and its bytes, whole up to 1023 bytes or its
// precision, whichever is less: what printf would read of it, and all a text can show.
enum class Kind : uint8_t { Arguments = 1, Text = 2, Padding = 3 };
inline constexpr size_t kHeaderWords = 5;
inline constexpr size_t kTicksWord = 1, kThirdWord = 2, kSerialWord = 3, kNameWord = 4;
inline constexpr uint64_t kSizeMask = 0xFFFFFF;
inline uint64_t firstWord(size_t words, Kind kind, pipeline_loglevel level) {
    return words | uint64_t{static_cast<uint8_t>(kind)} << 24 |
           uint64_t{static_cast<uint32_t>(level)} << 32;
}
inline constexpr uint64_t kNullString = ~uint64_t{0};
inline constexpr size_t kStringMax = 1023;

inline size_t wordsFor(size_t bytes) {
    return (bytes + sizeof(uint64_t) - 1) / sizeof(uint64_t);
}

inline constexpr size_t kDefaultQueueBytes = size_t{256} * 1024;
inline constexpr size_t kMinQueueBytes = size_t{16} * 1024;
inline constexpr size_t kMaxQueueBytes = size_t{16} * 1024 * 1024;
inline constexpr size_t kDefaultTotalBytes = size_t{16} * 1024 * 1024;

struct alignas(64) Queue {
    // The producer's.
    std::atomic<uint64_t> head{0};
    std::atomic<uint64_t> dropped{0};  // records that found no room
    std::atomic<uint64_t> texts{0};    // records of a text formatted on the caller
    uint64_t tailSeen = 0;             // the producer's last look at `tail`
    // The consumer's.
    alignas(64) std::atomic<uint64_t> tail{0};
    uint64_t droppedReported = 0;  // under the write lock
    // Set once its thread has ended: the consumer frees it once it is empty.
    std::atomic<bool> orphaned{false};
    // Fixed when made (the thread id again in a child after fork).
    int32_t tid = 0;
    size_t capacity = 0;  // in words, a power of two
    uint64_t* words = nullptr;
    // The list of queues: pushed at the head without a lock, unlinked under the write lock.
    std::atomic<Queue*> next{nullptr};
};

// Every queue, newest first. Never destroyed: threads write during exit.
std::atomic<Queue*>& queueList();
// Bytes of every queue that lives, against the total allowed.
extern std::atomic<size_t> gQueueBytes;
// The size of a queue made from now on, and the total of all queues.
extern std::atomic<size_t> gNextQueueBytes;
extern std::atomic<size_t> gTotalBytesAllowed;
// How long a thread whose queue is full waits for room before it drops the record; 0: it drops.
extern std::atomic<uint32_t> gFullWaitMicroseconds;
// Threads that found no queue (the total reached) and wrote their lines at once.
extern std::atomic<uint64_t> gUnqueuedThreads;

// In a child after fork(), holding the write lock: the parent's pending lines are the parent's
// to write, so each queue is passed over; the thread that forked keeps its queue under its own
// thread id, and the other threads' queues, whose threads are not in the child, are left to be
// freed.
void adoptQueuesInChild() REQUIRES(sDeferredWriteMutex);

// Frees a queue its thread left, once it is empty; under the write lock.
void freeQueue(Queue* queue) REQUIRES(sDeferredWriteMutex);

// ---- The writer's state word ----

// kOn: messages are deferred. kWaiting: the writer waits for lines, and is woken by an error's
// queueing; kAsleep: it waits without a time-out, and is woken by any line. A producer publishes
// its record and then reads this word, both sequentially consistent, and the writer sets its
// bits and then looks at every queue, so that one of the two always sees the other.
inline constexpr uint32_t kOn = 1;
inline constexpr uint32_t kWaiting = 2;
inline constexpr uint32_t kAsleep = 4;
extern std::atomic<uint32_t> gState;
void wakeWriter();

// ---- Capture ----

// What became of a message handed to the capture. NotPlanned: its format has no plan (a format
// not in a read-only image, or one with a conversion the plan does not take: %n, %m, a
// positional argument, a long double, a wide character or string, the ' flag, an unknown one),
// so the caller formats it and hands over its text. NotTaken: this thread has no queue (its
// thread-local state is gone, or the total is reached): the caller writes it at once, after
// what is pending. QueuedAfterStop: queued, but the writer stopped meanwhile: the caller writes
// what is pending.
enum class Taken { Queued, Dropped, NotPlanned, NotTaken, QueuedAfterStop };

// What the deferWrite hook does with a message it did not queue (`taken`, with its arguments
// unread): formats it and queues its text, writes it at once, or writes what is pending after
// a stop. Set by the writer when the library is loaded.
using NotQueued = int (*)(LogPriority& tag, pipeline_loglevel level, const char* format,
                          va_list args, Taken taken);
extern std::atomic<NotQueued> gNotQueued;

// Takes a message's text of `length` bytes.
Taken takeText(const LogPriority& tag, pipeline_loglevel level, const char* text, size_t length);

}  // namespace plog_internal::deferred
