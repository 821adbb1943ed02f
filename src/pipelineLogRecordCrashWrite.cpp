// The recorder's writes that take no lock: a fatal message's and a crash's. They read the
// rings in place, each record claimed in its ring before it is written, so that a flush running
// meanwhile never writes it again.
#include "pipelineLogRecordCrashWrite.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "pipelineLog.h"
#include "pipelineLogCrash.h"
#include "pipelineLogDeferred.h"
#include "pipelineLogFormat.h"
#include "pipelineLogPlatform.h"
#include "pipelineLogRecordCapture.h"
#include "pipelineLogRecordNames.h"
#include "pipelineLogRecordRead.h"
#include "pipelineLogRecordReplay.h"
#include "pipelineLogRecordTime.h"
#include "pipelineLogTestHooks.h"
#include "pipelineLogWrite.h"
#include "pipelinelog/capture.h"

namespace plog_internal::recorder {

namespace {

using plog_internal::kTextBufferSize;

// A record found by a lock-free read: where it lies and its header as read. With `ring` null, a
// line pending for the deferred writer instead, `position` its index there.
struct Held {
    uint64_t ticks;
    uint64_t takenAt;  // its ring's: orders records of equal time
    Ring* ring;
    uint64_t position;
    uint64_t header, stamp;
    bool pendingOwn = false;  // a pending line of the calling thread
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
    clearSignalSafeUnformatted();
    if (name == nullptr || !replay(words, text)) {
        if (name != nullptr) name->unwritable.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    if (signalSafe && signalSafeUnformatted()) {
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
    (void)plog_internal::writeToLog(static_cast<pipeline_loglevel>(levelOf(words)),
                                    name->name.c_str(), line);
    name->written.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// The crash's state: static, as the write must not allocate and a signal stack is small. One
// crash or fatal message writes at a time (the crash unit's guard).
constexpr size_t kCrashRecordsMax = 4096;
Held sCrashHeld[kCrashRecordsMax];
uint64_t sCrashWords[kRecordWordsMax];
// A fatal message's line: formatted by every road, so not the signal-safe line.
char sFatalLine[64 + kTextBufferSize];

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
    const auto own = [self](const Held& held) {
        return held.ring == nullptr ? held.pendingOwn
                                    : held.ring->tid.load(std::memory_order_relaxed) == self;
    };
    const auto worthMore = [&own](const Held& a, const Held& b) {
        const bool aOwn = own(a);
        const bool bOwn = own(b);
        return aOwn != bOwn ? aOwn : heldLater(a, b);
    };
    size_t count = 0;
    const auto consider = [&](const Held& held) {
        if (count < maxRecords) {
            sCrashHeld[count++] = held;
            std::push_heap(sCrashHeld, sCrashHeld + count, worthMore);
        } else if (worthMore(held, sCrashHeld[0])) {
            std::pop_heap(sCrashHeld, sCrashHeld + count, worthMore);
            sCrashHeld[count - 1] = held;
            std::push_heap(sCrashHeld, sCrashHeld + count, worthMore);
        }
    };
    // The lines pending for the deferred writer compete for the bound with the records, and are
    // written among them in capture order.
    const size_t pending = deferred::pendingAtCrashBegin();
    if (maxRecords > 0) {
        forEachHeld(consider);
        for (size_t i = 0; i < pending; ++i) {
            const deferred::PendingLine line = deferred::pendingAtCrash(i);
            Held held{line.ticks, 0, nullptr, i, 0, 0};
            held.pendingOwn = line.own;
            consider(held);
        }
    }
    std::sort(sCrashHeld, sCrashHeld + count, heldEarlier);
    size_t written = 0;
    for (size_t i = 0; i < count; ++i) {
        const Held& held = sCrashHeld[i];
        if (held.ring == nullptr) {
            written += deferred::writePendingAtCrash(static_cast<size_t>(held.position)) ? 1 : 0;
        } else if (copyHeld(held, sCrashWords) &&
                   writeHeld(held, sCrashWords, signalSafe,
                             signalSafe ? signalSafeLine() : sFatalLine)) {
            ++written;
        }
    }
    deferred::pendingAtCrashEnd();
    gLockFreeReaders.fetch_sub(1, std::memory_order_seq_cst);
    return written;
}

// A fatal message's write: not in a signal handler, so every format is formatted.
size_t writeHeldBeforeFatal(size_t maxRecords) {
    return writeHeldNewest(maxRecords, false);
}

}  // namespace

}  // namespace plog_internal::recorder

size_t plog_internal::recorderWriteAtCrash(size_t maxRecords) {
    if (!plog_detail::recorderArmed()) return 0;
    return recorder::writeHeldNewest(maxRecords, true);
}

size_t plog_detail::writeRecordedAtCrashForTest(size_t maxRecords) {
    return plog_internal::recorderWriteAtCrash(maxRecords);
}

void plog_internal::recorderBeforeFatal() {
    if (!plog_detail::recorderArmed()) return;
    (void)plog_internal::crashWriteBeforeFatal(recorder::writeHeldBeforeFatal);
}
