// The deferred writer: a thread that writes the lines the queues hold (pipelineLogDeferredQueue),
// formatted as their callers would have formatted them, in capture order; its start and stop,
// the flushes before an error, a fatal message and a failed check, and what it does at exit, at
// fork and in the dump.
//
// The locks are 11c-11e of the lock table. A producer takes none (a plan's first making takes
// 11e); the writer thread holds the write lock for one batch of lines at a time, so that a flush
// waits for one batch at most.
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "pipelineLog.h"
#include "pipelineLogControl.h"
#include "pipelineLogCore.h"
#include "pipelineLogCrash.h"
#include "pipelineLogDeferred.h"
#include "pipelineLogDeferredQueue.h"
#include "pipelineLogFormat.h"
#include "pipelineLogHooks.h"
#include "pipelineLogPlatform.h"
#include "pipelineLogRecordText.h"
#include "pipelineLogRecordTime.h"
#include "pipelineLogTestHooks.h"
#include "pipelineLogWrite.h"

namespace plog_internal::deferred {

namespace {

// ---- Figures, for the dump ----

std::atomic<uint64_t> gWritten{0};
std::atomic<uint64_t> gDropped{0};            // dropped lines reported so far
std::atomic<uint64_t> gWorstLatencyTicks{0};  // capture to the log write, the worst seen
std::atomic<bool> gCallerStamp{false};        // the caller's tid and time before each text
std::atomic<uint64_t> gTextsOfFreedQueues{0};
std::atomic<bool> gEverStarted{false};  // lines formatted on their callers, of freed queues

// The writer thread's state: changed by a start and a stop, under the control lock.
struct Writer {
    bool running GUARDED_BY(sDeferredControlMutex) = false;
    pthread_t thread GUARDED_BY(sDeferredControlMutex){};
    bool exitRegistered GUARDED_BY(sDeferredControlMutex) = false;
};
Writer& writer() {
    static Writer* const sWriter = new Writer;  // never destroyed: a line may come during exit
    return *sWriter;
}
// While set, the writer thread writes nothing (pauseDeferredWriterForTest()).
std::atomic<bool> gPausedForTest{false};

// Set on the writer thread: a flush there would wait for itself.
__thread bool tOnWriterThread = false;

// ---- Replay ----

// Formats one conversion alone. A printf conversion's text does not depend on the others, so the
// pieces joined are the text of the whole format.
// `signalSafe`: the library's formatter alone, -1 for a conversion it leaves to vsnprintf.
int formatPiece(bool signalSafe, char* text, size_t size, const char* conversion, ...)
        __attribute__((format(printf, 4, 5)));
int formatPiece(bool signalSafe, char* text, size_t size, const char* conversion, ...) {
    va_list args;
    va_start(args, conversion);
    const int length = signalSafe ? formatPrintfSignalSafe(text, size, conversion, args)
                                  : formatPrintf(text, size, conversion, args);
    va_end(args);
    return length;
}

// Appends to a text cut at 1023 bytes, as any record's.
struct Text {
    char bytes[kTextBufferSize];
    size_t length = 0;
    void append(const char* from, size_t n) {
        const size_t room = kTextBufferSize - 1 - length;
        n = std::min(n, room);
        std::memcpy(bytes + length, from, n);
        length += n;
    }
    // A literal run of the format, with each "%%" as one '%'.
    void appendLiteral(const char* from, size_t n) {
        while (n > 0) {
            const auto* percent = static_cast<const char*>(std::memchr(from, '%', n));
            if (percent == nullptr) {
                append(from, n);
                return;
            }
            const size_t run = static_cast<size_t>(percent - from) + 1;  // up to the first '%'
            append(from, run);
            const size_t skip = run < n ? run + 1 : run;  // and past the second
            from += skip;
            n -= skip;
        }
    }
};

// The pointer a record's word holds.
template <typename T>
T* pointerIn(uint64_t word) {
    static_assert(sizeof(T*) == sizeof(uint64_t), "a pointer is a word");
    T* pointer;
    std::memcpy(&pointer, &word, sizeof(uint64_t));
    return pointer;
}

// The buffers of one replay: on the writer's stack, or static for a crash's (a signal stack is
// small).
struct ReplayScratch {
    char string[kStringMax + 1];
};

// The value of a word as the type printf reads for `kind`, passed to `format`.
template <typename Format>
int withValue(ArgKind kind, uint64_t word, const char* string, const Format& format) {
    switch (kind) {
        case ArgKind::Int:
            return format(static_cast<int>(static_cast<int64_t>(word)));
        case ArgKind::UInt:
            return format(static_cast<unsigned>(word));
        case ArgKind::Long:
            return format(static_cast<long>(word));
        case ArgKind::ULong:
            return format(static_cast<unsigned long>(word));
        case ArgKind::LongLong:
            return format(static_cast<long long>(word));
        case ArgKind::ULongLong:
            return format(static_cast<unsigned long long>(word));
        case ArgKind::SSize:
            return format(static_cast<std::make_signed_t<size_t>>(word));
        case ArgKind::Size:
            return format(static_cast<size_t>(word));
        case ArgKind::IntMax:
            return format(static_cast<intmax_t>(word));
        case ArgKind::UIntMax:
            return format(static_cast<uintmax_t>(word));
        case ArgKind::PtrDiff:
            return format(static_cast<ptrdiff_t>(word));
        case ArgKind::UPtrDiff:
            return format(static_cast<std::make_unsigned_t<ptrdiff_t>>(word));
        case ArgKind::Double: {
            double value;
            std::memcpy(&value, &word, sizeof(value));
            return format(value);
        }
        case ArgKind::Pointer:
            return format(pointerIn<void>(word));
        case ArgKind::String:
            return format(string);
        case ArgKind::None:
            break;
    }
    return 0;
}

// The planned conversions are formatted one at a time, each from its text the plan took apart: not
// a literal, but checked against its arguments when the plan was made.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

// Rebuilds a record's text from its plan and argument words into `text`; false when, with
// `signalSafe`, a conversion was left unformatted.
bool replay(const FormatPlan& plan, const uint64_t* words, Text& text, ReplayScratch& scratch,
            bool signalSafe) {
    size_t literalFrom = 0;
    size_t at = 0;
    bool whole = true;
    char* const string = scratch.string;
    for (size_t i = 0; i < plan.count; ++i) {
        const Conversion& conversion = plan.conversions[i];
        text.appendLiteral(plan.copy + literalFrom, conversion.start - literalFrom);
        literalFrom = conversion.end;
        const char* const conversionText = plan.pieces + conversion.piece;
        // Formatted in place: the formatter cuts at the room left and ends in a NUL.
        char* const piece = text.bytes + text.length;
        const size_t room = kTextBufferSize - text.length;
        int stars[2] = {0, 0};
        for (uint8_t star = 0; star < conversion.stars; ++star) {
            stars[star] = static_cast<int>(static_cast<int64_t>(words[at++]));
        }
        const char* kept = nullptr;
        const uint64_t word = words[at++];
        if (conversion.kind == ArgKind::String && word != kNullString) {
            std::memcpy(string, &words[at], word);
            string[word] = '\0';
            at += wordsFor(word);
            kept = string;
        }
        const int length = withValue(conversion.kind, word, kept, [&](auto value) {
            switch (conversion.stars) {
                case 0:
                    return formatPiece(signalSafe, piece, room, conversionText, value);
                case 1:
                    return formatPiece(signalSafe, piece, room, conversionText, stars[0], value);
                default:
                    return formatPiece(signalSafe, piece, room, conversionText, stars[0], stars[1],
                                       value);
            }
        });
        if (length > 0) {
            text.length += std::min(static_cast<size_t>(length), room - 1);
        } else if (length < 0) {
            whole = false;
            piece[0] = '\0';
        }
    }
    text.appendLiteral(plan.copy + literalFrom, plan.length - literalFrom);
    return whole;
}

#pragma GCC diagnostic pop

// ---- Draining ----

pipeline_loglevel levelOf(const uint64_t* record) {
    return static_cast<pipeline_loglevel>(static_cast<int32_t>(record[0] >> 32));
}
uint32_t kindOf(const uint64_t* record) {
    return static_cast<uint32_t>((record[0] >> 24) & 0xFF);
}
size_t sizeOf(const uint64_t* record) {
    return static_cast<size_t>(record[0] & kSizeMask);
}

// One queue as a drain sees it.
struct Cursor {
    Queue* queue;
    uint64_t at;
    uint64_t head;
    const uint64_t* front() const {
        return at < head ? &queue->words[at & (queue->capacity - 1)] : nullptr;
    }
};

// Moves past padding; the front record, or null.
const uint64_t* frontRecord(Cursor& cursor) {
    for (;;) {
        const uint64_t* record = cursor.front();
        if (record == nullptr || kindOf(record) != static_cast<uint32_t>(Kind::Padding)) {
            return record;
        }
        cursor.at += sizeOf(record);
    }
}

// In ticks, converted for the dump: a line's two clock conversions would cost as much as its
// write's bookkeeping.
void noteLatency(uint64_t captured, uint64_t now) REQUIRES(sDeferredWriteMutex) {
    const uint64_t latency = now > captured ? now - captured : 0;
    if (latency > gWorstLatencyTicks.load(std::memory_order_relaxed)) {
        gWorstLatencyTicks.store(latency, std::memory_order_relaxed);
    }
}

// Writes one record under its tag, as the synchronous road would have.
void writeLine(const Cursor& cursor, const uint64_t* record, recorder::TimeConverter& time)
        REQUIRES(sDeferredWriteMutex) {
    const pipeline_loglevel level = levelOf(record);
    const char* name = pointerIn<const char>(record[kNameWord]);
    const uint64_t* body = &record[kHeaderWords];
    Text text;
    if (gCallerStamp.load(std::memory_order_relaxed)) {
        char stamp[64];
        char* end = time.format(time.realtime(record[kTicksWord]), false, stamp + 1);
        stamp[0] = '[';
        end += std::snprintf(end, sizeof(stamp) - static_cast<size_t>(end - stamp), " tid %d] ",
                             static_cast<int>(cursor.queue->tid));
        text.append(stamp, static_cast<size_t>(end - stamp));
    }
    if (kindOf(record) == static_cast<uint32_t>(Kind::Text)) {
        text.append(reinterpret_cast<const char*>(body), static_cast<size_t>(record[kThirdWord]));
    } else {
        ReplayScratch scratch;
        (void)replay(*pointerIn<const FormatPlan>(record[kThirdWord]), body, text, scratch, false);
    }
    text.bytes[text.length] = '\0';
    // The tag may be gone by now (its component unloaded): its counts are the pool's, never freed.
    if (WriteCount* counts = liveCounts(record[kSerialWord])) {
        Access::countWriteAt(counts, text.length);
    }
    (void)writeToLog(level, name, text.bytes);
    // One writer at a time (the write lock): no locked add is needed.
    gWritten.store(gWritten.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    noteLatency(record[kTicksWord], plogCpuTicks());
}

// One record saying how many lines a thread's full queue dropped since the last one.
void reportDropped(Queue& queue) REQUIRES(sDeferredWriteMutex) {
    const uint64_t dropped = queue.dropped.load(std::memory_order_relaxed);
    if (dropped == queue.droppedReported) return;
    const uint64_t count = dropped - queue.droppedReported;
    queue.droppedReported = dropped;
    char text[128];
    (void)std::snprintf(text, sizeof(text),
                        "deferred writer: %llu lines dropped on thread %d (its queue was full)",
                        static_cast<unsigned long long>(count), static_cast<int>(queue.tid));
    (void)__android_log_write(ANDROID_LOG_WARN, "pipelinelog", text);
    gDropped.fetch_add(count, std::memory_order_relaxed);
}

// The queues' cursors; `order` for a head read that must see every record published before a
// stop (sequentially consistent) or the records seen so far (acquire).
// Adds the cursors of the queues pushed since `seen` was the list's head (all of them for null),
// and makes `seen` the head now. Only pushes change the list while the write lock is held.
void addQueues(std::vector<Cursor>& all, Queue*& seen, std::memory_order order)
        REQUIRES(sDeferredWriteMutex) {
    Queue* const head = queueList().load(std::memory_order_acquire);
    for (Queue* queue = head; queue != nullptr && queue != seen;
         queue = queue->next.load(std::memory_order_acquire)) {
        all.push_back(Cursor{queue, queue->tail.load(std::memory_order_relaxed),
                             queue->head.load(order)});
    }
    seen = head;
}

// Readers of the queues that hold no lock (a crash's write): a queue unlinked while one reads
// is not freed.
std::atomic<int> gCrashReaders{0};

// Frees the queues whose threads ended once they are empty.
void freeEmptyOrphans() REQUIRES(sDeferredWriteMutex) {
    std::atomic<Queue*>* link = &queueList();
    for (Queue* queue = link->load(std::memory_order_acquire); queue != nullptr;) {
        Queue* next = queue->next.load(std::memory_order_acquire);
        if (queue->orphaned.load(std::memory_order_acquire) &&
            queue->tail.load(std::memory_order_relaxed) ==
                    queue->head.load(std::memory_order_acquire)) {
            reportDropped(*queue);
            gTextsOfFreedQueues.fetch_add(queue->texts.load(std::memory_order_relaxed),
                                          std::memory_order_relaxed);
            Queue* expected = queue;
            // The head may meet a push; a link further down only the write lock changes.
            if (link->compare_exchange_strong(expected, next, std::memory_order_seq_cst)) {
                // A crash reading the queues may hold it: then it stays, the process is ending.
                if (gCrashReaders.load(std::memory_order_seq_cst) == 0) freeQueue(queue);
                queue = next;
                continue;
            }
            link = &queueList();  // a push came first: look again from the head
            queue = link->load(std::memory_order_acquire);
            continue;
        }
        link = &queue->next;
        queue = next;
    }
}

// Writes up to `most` lines in capture order: each time the front record of least capture time.
// Before writing it, the queues that looked empty are read again, and queues made since are
// added: a record published before the chosen one was (on another thread, say, that signalled
// this one's caller) is seen then, and goes first when it is older. Returns how many it wrote.
size_t drainLocked(size_t most, std::memory_order order) REQUIRES(sDeferredWriteMutex) {
    recorder::TimeConverter time;
    std::vector<Cursor> all;
    Queue* seen = nullptr;
    addQueues(all, seen, order);
    size_t written = 0;
    while (written < most) {
        Cursor* chosen = nullptr;
        const uint64_t* record = nullptr;
        for (int pass = 0; pass < 2; ++pass) {
            if (pass == 1) {
                // A thread's first line makes its queue: one made since is looked at too.
                addQueues(all, seen, order);
                chosen = nullptr;
                record = nullptr;
            }
            for (Cursor& cursor : all) {
                const uint64_t* front = frontRecord(cursor);
                if (front == nullptr && pass == 1) {
                    cursor.head = cursor.queue->head.load(order);
                    front = frontRecord(cursor);
                }
                if (front != nullptr &&
                    (record == nullptr || front[kTicksWord] < record[kTicksWord])) {
                    chosen = &cursor;
                    record = front;
                }
            }
            if (record == nullptr && pass == 1) break;
        }
        if (record == nullptr) break;
        writeLine(*chosen, record, time);
        chosen->at += sizeOf(record);
        chosen->queue->tail.store(chosen->at, std::memory_order_release);
        ++written;
    }
    for (Cursor& cursor : all) {
        (void)frontRecord(cursor);  // padding at the end is consumed too
        cursor.queue->tail.store(cursor.at, std::memory_order_release);
        reportDropped(*cursor.queue);
    }
    freeEmptyOrphans();
    return written;
}

// Whether any queue holds a record (sequentially consistent: the writer's look before it sleeps).
bool anyPending() REQUIRES(sDeferredWriteMutex) {
    for (Queue* queue = queueList().load(std::memory_order_acquire); queue != nullptr;
         queue = queue->next.load(std::memory_order_acquire)) {
        if (queue->head.load(std::memory_order_seq_cst) !=
            queue->tail.load(std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

// ---- At a crash ----

// A pending record a crash's write found.
struct Pending {
    Queue* queue;
    uint64_t at;  // its position
    uint64_t ticks;
    bool own;  // of the crashing thread
};
constexpr size_t kCrashPendingMax = 4096;
constexpr size_t kCrashWordsMax = kHeaderWords + kPlanConversionsMax * (3 + kStringMax / 8 + 1);
// Static, as the write must not allocate and a signal stack is small; one crash writes at a time
// (the crash unit's guard).
Pending sCrashPending[kCrashPendingMax];
uint64_t sCrashWords[kCrashWordsMax];
ReplayScratch sCrashScratch;
Text sCrashText;

// Writes one pending record found at a crash, copied first and written only when the consumer
// had not passed it by the end of the copy: the producer reuses only what lies before the tail.
bool writePendingRecord(const Pending& pending) {
    Queue& queue = *pending.queue;
    const uint64_t* record = &queue.words[pending.at & (queue.capacity - 1)];
    const size_t size = sizeOf(record);
    if (size < kHeaderWords || size > kCrashWordsMax) return false;
    std::memcpy(sCrashWords, record, size * sizeof(uint64_t));
    if (queue.tail.load(std::memory_order_acquire) > pending.at) return false;  // written
    const pipeline_loglevel level = levelOf(sCrashWords);
    sCrashText.length = 0;
    if (kindOf(sCrashWords) == static_cast<uint32_t>(Kind::Text)) {
        sCrashText.append(reinterpret_cast<const char*>(&sCrashWords[kHeaderWords]),
                          static_cast<size_t>(sCrashWords[kThirdWord]));
    } else {
        const FormatPlan& plan = *pointerIn<const FormatPlan>(sCrashWords[kThirdWord]);
        if (!replay(plan, &sCrashWords[kHeaderWords], sCrashText, sCrashScratch, true)) {
            // Left to vsnprintf, which a crash may not call: the format as it stands instead.
            sCrashText.length = 0;
            static const char kNote[] = "[not formatted] ";
            sCrashText.append(kNote, sizeof(kNote) - 1);
            sCrashText.append(plan.copy, plan.length);
        }
    }
    sCrashText.bytes[sCrashText.length] = '\0';
    (void)writeToLog(level, pointerIn<const char>(sCrashWords[kNameWord]), sCrashText.bytes);
    return true;
}

// The pending records in the queues, read in place without a lock, into sCrashPending; returns
// how many. A crash's readers keep every queue from being freed until endCrashRead().
size_t collectPending() {
    gCrashReaders.fetch_add(1, std::memory_order_seq_cst);
    const auto self = static_cast<int32_t>(syscall(SYS_gettid));
    size_t count = 0;
    for (Queue* queue = queueList().load(std::memory_order_seq_cst);
         queue != nullptr && count < kCrashPendingMax;
         queue = queue->next.load(std::memory_order_seq_cst)) {
        const uint64_t head = queue->head.load(std::memory_order_acquire);
        for (uint64_t at = queue->tail.load(std::memory_order_acquire);
             at < head && count < kCrashPendingMax;) {
            const uint64_t* record = &queue->words[at & (queue->capacity - 1)];
            const size_t size = sizeOf(record);
            if (size == 0) break;  // torn: the consumer moved on meanwhile
            if (kindOf(record) != static_cast<uint32_t>(Kind::Padding)) {
                sCrashPending[count++] = Pending{queue, at, record[kTicksWord], queue->tid == self};
            }
            at += size;
        }
    }
    return count;
}

void endCrashRead() {
    gCrashReaders.fetch_sub(1, std::memory_order_seq_cst);
}

// The crash unit's writer of pending lines while nothing is recorded: at most `most`, the
// crashing thread's first, then the newest of the others, written in capture order.
size_t writePendingAlone(size_t most) {
    size_t count = collectPending();
    // Worth more: the crashing thread's, then the newer.
    std::sort(sCrashPending, sCrashPending + count, [](const Pending& a, const Pending& b) {
        return a.own != b.own ? a.own : a.ticks > b.ticks;
    });
    count = std::min(count, most);
    std::sort(sCrashPending, sCrashPending + count,
              [](const Pending& a, const Pending& b) { return a.ticks < b.ticks; });
    size_t written = 0;
    for (size_t i = 0; i < count; ++i) written += writePendingRecord(sCrashPending[i]) ? 1 : 0;
    endCrashRead();
    return written;
}

// ---- The writer thread ----

// Lines written per hold of the write lock.
constexpr size_t kBatchLines = 256;
// After its queues ran empty the writer waits this long, this many times, for more before it
// sleeps until a line wakes it: under a steady flow no caller makes a system call, and an idle
// writer wakes no more.
constexpr long kLingerNanoseconds = 1000L * 1000;
constexpr int kLingerRounds = 4;

void waitForLines(uint32_t expected, const timespec* timeout) {
    (void)syscall(SYS_futex, reinterpret_cast<uint32_t*>(&gState), FUTEX_WAIT_PRIVATE, expected,
                  timeout, nullptr, 0);
}

void* writerMain(void* niceness) {
    tOnWriterThread = true;
    (void)pthread_setname_np(pthread_self(), "plog-writer");
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)),
                      *static_cast<const int*>(niceness));
    int lingered = 0;
    for (;;) {
        size_t written;
        bool pending;
        uint32_t bits = 0;
        {
            const std::lock_guard<std::mutex> lock(sDeferredWriteMutex);
            written = gPausedForTest.load(std::memory_order_relaxed)
                              ? 0
                              : drainLocked(kBatchLines, std::memory_order_acquire);
            if (written > 0) {
                lingered = 0;
                continue;
            }
            if ((gState.load(std::memory_order_seq_cst) & kOn) == 0) break;
            bits = kWaiting | (lingered >= kLingerRounds ? kAsleep : 0);
            (void)gState.fetch_or(bits, std::memory_order_seq_cst);
            pending = !gPausedForTest.load(std::memory_order_relaxed) && anyPending();
        }
        if (!pending) {
            const timespec linger{0, kLingerNanoseconds};
            waitForLines(kOn | bits, (bits & kAsleep) != 0 ? nullptr : &linger);
            if (lingered < kLingerRounds) ++lingered;
        }
        (void)gState.fetch_and(~(kWaiting | kAsleep), std::memory_order_seq_cst);
    }
    return nullptr;
}

// ---- The roads' side ----

int flushLocked(std::memory_order order) REQUIRES(sDeferredWriteMutex) {
    int total = 0;
    for (;;) {
        const size_t written = drainLocked(SIZE_MAX, order);
        total += static_cast<int>(written);
        if (written == 0) return total;
    }
}

int flushWith(std::memory_order order) {
    if (tOnWriterThread) return 0;
    const std::lock_guard<std::mutex> lock(sDeferredWriteMutex);
    return flushLocked(order);
}

// A message the queue did not take as it came: a queued or dropped line returns 1 or 0, as the
// log write's result is not known yet; a line written at once returns the write's result.
int notQueued(LogPriority& tag, pipeline_loglevel level, const char* format, va_list args,
              Taken taken) __attribute__((format(printf, 3, 0)));
int notQueued(LogPriority& tag, pipeline_loglevel level, const char* format, va_list args,
              Taken taken) {
    int result = taken == Taken::Dropped ? 0 : 1;
    if (taken == Taken::NotPlanned || taken == Taken::NotTaken) {
        va_list again;
        va_copy(again, args);
        char text[kTextBufferSize];
        size_t length = formatText(text, format, args);
        if (length == kFormatError) length = formatTextAfterError(text, format, again);
        va_end(again);
        taken = taken == Taken::NotPlanned ? takeText(tag, level, text, length) : Taken::NotTaken;
        if (taken == Taken::NotTaken) {
            (void)flushWith(std::memory_order_seq_cst);
            return writeRecord(tag, level, text, length);
        }
        result = taken == Taken::Dropped ? 0 : 1;
    }
    if (taken == Taken::QueuedAfterStop) (void)flushWith(std::memory_order_seq_cst);
    return result;
}

// Every level but an error's or a fatal message's back on the common road, once deferWrite is
// off: a message that still sees every level special reads that gate and is written here.
void leaveSpecialLevels() {
    g_specialLevels.store(PLOG_ERROR, std::memory_order_relaxed);
}

void flushBeforeError() {
    (void)flushWith(std::memory_order_seq_cst);
}

// Stops deferring: from now on every message is written on its caller. With `join`, waits for
// the writer thread to end; at exit it is only told to.
void stopLocked(bool join) REQUIRES(sDeferredControlMutex) {
    Writer& state = writer();
    if (!state.running) return;
    g_coreHooks.deferWrite.on.store(false, std::memory_order_release);
    leaveSpecialLevels();
    (void)gState.fetch_and(~kOn, std::memory_order_seq_cst);
    wakeWriter();
    if (join) (void)pthread_join(state.thread, nullptr);
    if (!join) (void)pthread_detach(state.thread);
    state.running = false;
    (void)flushWith(std::memory_order_seq_cst);
    g_coreHooks.flushDeferred.on.store(false, std::memory_order_release);
    if (join) crashPendingWriterSet(nullptr);
}

// At exit: what the queues hold is written, and lines of later atexit handlers and static
// destructors are written on their callers.
void stopAtExit() {
    const std::lock_guard<std::mutex> lock(sDeferredControlMutex);
    stopLocked(false);
}

void lockForFork() NO_THREAD_SAFETY_ANALYSIS {
    sDeferredControlMutex.lock();
    sDeferredWriteMutex.lock();
    sDeferredPlanMutex.lock();
}

// A child has no writer thread and writes its own lines on their callers; the parent's pending
// lines are the parent's to write, so the child's copies of them are passed over.
void unlockAfterFork(bool child) NO_THREAD_SAFETY_ANALYSIS {
    if (child) {
        Writer& state = writer();
        if (state.running) {
            state.running = false;
            g_coreHooks.deferWrite.on.store(false, std::memory_order_relaxed);
            leaveSpecialLevels();
            g_coreHooks.flushDeferred.on.store(false, std::memory_order_relaxed);
            gState.store(0, std::memory_order_relaxed);
        }
        adoptQueuesInChild();
    }
    sDeferredPlanMutex.unlock();
    sDeferredWriteMutex.unlock();
    sDeferredControlMutex.unlock();
}

int64_t worstLatencyMicroseconds() {
    const uint64_t ticks = gWorstLatencyTicks.load(std::memory_order_relaxed);
    const uint64_t now = plogCpuTicks();
    if (ticks == 0 || ticks > now) return 0;
    return (recorder::realtimeOfTicks(now) - recorder::realtimeOfTicks(now - ticks)) / 1000;
}

void appendDump(std::string& out) {
    bool running;
    {
        const std::lock_guard<std::mutex> lock(sDeferredControlMutex);
        running = writer().running;
    }
    size_t queues = 0, pending = 0;
    uint64_t texts = gTextsOfFreedQueues.load(std::memory_order_relaxed);
    {
        const std::lock_guard<std::mutex> lock(sDeferredWriteMutex);
        for (Queue* queue = queueList().load(std::memory_order_acquire); queue != nullptr;
             queue = queue->next.load(std::memory_order_acquire)) {
            ++queues;
            texts += queue->texts.load(std::memory_order_relaxed);
            pending += static_cast<size_t>(queue->head.load(std::memory_order_acquire) -
                                           queue->tail.load(std::memory_order_relaxed)) *
                       sizeof(uint64_t);
        }
    }
    if (!gEverStarted.load(std::memory_order_relaxed)) return;
    out += running ? "deferred writer on" : "deferred writer off";
    out += " queues=" + std::to_string(queues) +
           " queue_bytes=" + std::to_string(gNextQueueBytes.load(std::memory_order_relaxed)) +
           " held_bytes=" + std::to_string(gQueueBytes.load(std::memory_order_relaxed)) +
           " pending_bytes=" + std::to_string(pending) +
           " written=" + std::to_string(gWritten.load(std::memory_order_relaxed)) +
           " dropped=" + std::to_string(gDropped.load(std::memory_order_relaxed)) +
           " caller_formatted=" + std::to_string(texts) +
           " unqueued_threads=" + std::to_string(gUnqueuedThreads.load(std::memory_order_relaxed)) +
           " worst_latency_us=" + std::to_string(worstLatencyMicroseconds()) + "\n";
}

[[gnu::constructor]] void subscribe() {
    gNotQueued.store(notQueued, std::memory_order_relaxed);
    g_coreHooks.flushDeferred.function.store(flushBeforeError, std::memory_order_relaxed);
    g_controlHooks.appendDeferredDump.store(appendDump, std::memory_order_relaxed);
    g_controlHooks.deferredLockForFork.store(lockForFork, std::memory_order_relaxed);
    g_controlHooks.deferredUnlockAfterFork.store(unlockAfterFork, std::memory_order_relaxed);
}

}  // namespace

int flushPending() {
    return flushWith(std::memory_order_seq_cst);
}

size_t pendingAtCrashBegin() {
    return collectPending();
}
PendingLine pendingAtCrash(size_t index) {
    const Pending& pending = sCrashPending[index];
    return PendingLine{pending.ticks, pending.own};
}
bool writePendingAtCrash(size_t index) {
    return writePendingRecord(sCrashPending[index]);
}
void pendingAtCrashEnd() {
    endCrashRead();
}

}  // namespace plog_internal::deferred

using plog_internal::deferred::gState;
using plog_internal::deferred::sDeferredControlMutex;

bool logDeferWrites(const LogDeferOptions& given) {
    using namespace plog_internal::deferred;
    // The fields the caller's header knew, the rest at their defaults: read no further than its
    // structure.
    if (given.structSize < sizeof(uint32_t)) return false;
    LogDeferOptions options;
    std::memcpy(static_cast<void*>(&options), &given,
                std::min<size_t>(given.structSize, sizeof(options)));
    const std::lock_guard<std::mutex> lock(sDeferredControlMutex);
    Writer& state = writer();
    if (state.running) return true;
    // A power of two within the bounds, for the queues made from now on.
    size_t bytes = std::clamp(options.queueBytes, kMinQueueBytes, kMaxQueueBytes);
    size_t rounded = kMinQueueBytes;
    while (rounded < bytes) rounded *= 2;
    gNextQueueBytes.store(rounded, std::memory_order_relaxed);
    gTotalBytesAllowed.store(std::max(options.totalBytes, rounded), std::memory_order_relaxed);
    gFullWaitMicroseconds.store(options.fullWaitMicroseconds, std::memory_order_relaxed);
    gCallerStamp.store(options.callerStamp, std::memory_order_relaxed);
    plog_internal::recorder::calibrateClock();
    if (!state.exitRegistered) {
        // Registered at the first start: handlers registered before it run after this one, and
        // their lines are written on their callers.
        state.exitRegistered = std::atexit(stopAtExit) == 0;
    }
    gState.store(kOn, std::memory_order_seq_cst);
    plog_internal::g_coreHooks.flushDeferred.on.store(true, std::memory_order_release);
    plog_internal::g_coreHooks.deferWrite.on.store(true, std::memory_order_release);
    plog_internal::g_specialLevels.store(UINT32_MAX, std::memory_order_relaxed);
    // Read by the writer thread once it runs; the next start waits for this one's stop.
    static int sNiceness;
    sNiceness = options.niceness;
    // The writer takes no signal meant for the process's own threads.
    sigset_t all, saved;
    sigfillset(&all);
    (void)pthread_sigmask(SIG_SETMASK, &all, &saved);
    const int made = pthread_create(&state.thread, nullptr, writerMain, &sNiceness);
    (void)pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (made != 0) {
        plog_internal::g_coreHooks.deferWrite.on.store(false, std::memory_order_release);
        plog_internal::deferred::leaveSpecialLevels();
        gState.store(0, std::memory_order_seq_cst);
        (void)flushPending();
        plog_internal::g_coreHooks.flushDeferred.on.store(false, std::memory_order_release);
        return false;
    }
    state.running = true;
    gEverStarted.store(true, std::memory_order_relaxed);
    plog_internal::crashPendingWriterSet(writePendingAlone);
    return true;
}

void logStopDeferring() {
    const std::lock_guard<std::mutex> lock(sDeferredControlMutex);
    plog_internal::deferred::stopLocked(true);
}

void plog_detail::pauseDeferredWriterForTest(bool pause) {
    plog_internal::deferred::gPausedForTest.store(pause, std::memory_order_relaxed);
    if (!pause) plog_internal::deferred::wakeWriter();
}

int logFlushDeferred() {
    return plog_internal::deferred::flushPending();
}
