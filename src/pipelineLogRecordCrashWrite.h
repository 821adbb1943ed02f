// The recorder's writes that take no lock: before a fatal message ends the process, and from a
// crash handler.
#pragma once

#include <cstddef>

namespace plog_internal {

// Before the process ends (a fatal handle, PLOG_CHECK): writes what is recorded as a crash does
// (at most kCrashWriteMax records, the calling thread's newest first, between the crash unit's
// two lines; the one write of the process's death), formatting every format; nothing when
// recording was never configured. Recording stops first, so that what was held is what is
// written; takes no lock.
void recorderBeforeFatal();

// For a crash handler: stops recording and writes the held records to the log, at most
// `maxRecords` of them (at most 4096; when it must cut, the calling thread's newest first, then
// the newest of the others), in capture order, and
// returns how many it wrote. Takes no lock, allocates nothing and formats with the library's
// own formatter only (a record whose format needs vsnprintf is written as its format, marked);
// records another thread is storing are passed over, never torn; one a reader took and did not
// finish writing is written (at least once).
// One caller at a time: its buffers are static. Nothing when recording was never configured.
size_t recorderWriteAtCrash(size_t maxRecords);

}  // namespace plog_internal
