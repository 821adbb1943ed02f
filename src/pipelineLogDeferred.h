// The deferred writer's private interface, for the units above it (the recorder's API writes what
// the writer holds before what was recorded).
#pragma once

namespace plog_internal::deferred {

// Writes every line the queues hold, in capture order, holding the write lock; returns how many.
// Does nothing (0) on the writer thread itself.
int flushPending();

}  // namespace plog_internal::deferred
