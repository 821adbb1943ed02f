// The crash handlers: while the recorder has something to write, the fatal signals write it to
// the log before the handlers that were installed before them run. The recorder arms them; this
// unit knows nothing of rings.
#pragma once

#include <cstddef>

namespace plog_internal {

// Writes at most `maxRecords` held records to the log (from a signal handler: no lock, no
// allocation) and returns how many it wrote.
using CrashWriter = size_t (*)(size_t maxRecords);

// The most records a crash writes (the writer chooses which: the crashing thread's newest first).
inline constexpr size_t kCrashWriteMax = 1000;

// With a writer: the fatal signals' handlers are installed, over whatever each signal had (the
// platform's crash handler on a device), where they are not in place already, and call
// `writer`. Null: each handler is taken out again, the previous action put back as it was; one
// that a program installed over it since stays, and ours under it then only passes each signal
// on. Holds gCrashArmMutex (the recorder calls it under its pattern lock).
void crashHandlersSet(CrashWriter writer);

// The deferred writer's: with a writer, the handlers are installed (as above) and, while the
// recorder's writer is not set (which merges the pending lines with its records), write the
// lines pending for the log with it; null: taken out again unless the recorder's writer is set.
// Either call holds gCrashArmMutex.
void crashPendingWriterSet(CrashWriter writer);

// Before a fatal message or a failed check ends the process: writes with `writer` between two
// lines of the library's, as a fatal signal's handler does, and returns how many it wrote. A
// process death has one such write: none when a crash or a fatal message wrote, or is writing,
// already, and the signal that the abort raises next only passes on. Takes no lock.
size_t crashWriteBeforeFatal(CrashWriter writer);

// How many of the fatal signals have the library's handler armed, for the dump.
int crashHandlersArmed();

}  // namespace plog_internal
