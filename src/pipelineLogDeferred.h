// The deferred writer's private interface, for the units above it (the recorder's API writes what
// the writer holds before what was recorded).
#pragma once

#include <cstddef>
#include <cstdint>

namespace plog_internal::deferred {

// Writes every line the queues hold, in capture order, holding the write lock; returns how many.
// Does nothing (0) on the writer thread itself.
int flushPending();

// For the recorder's write at a crash, which merges the pending lines with its records: reads the
// queues in place without a lock or an allocation and returns how many lines are pending (at most
// 4096), each then told by its index; a line is copied when written and passed over when the
// writer thread took it meanwhile (one it is writing may be written twice). End with
// pendingAtCrashEnd(). One crash at a time: the lines are kept in static storage.
struct PendingLine {
    uint64_t ticks;  // its capture time
    bool own;        // of the calling thread
};
size_t pendingAtCrashBegin();
PendingLine pendingAtCrash(size_t index);
bool writePendingAtCrash(size_t index);
void pendingAtCrashEnd();

}  // namespace plog_internal::deferred
