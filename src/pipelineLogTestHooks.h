// The library's hooks for its own tests. Defined in every build of the library, exported only
// by the tests' build of it (pipelinelog_testing, linked with no version script) and never
// installed: libpipelinelog.so keeps them local.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pipelineLog.h"

namespace plog_detail {

// The clock of PLOGx_EVERY_MS, in nanoseconds; null restores the steady clock.
PLOG_EXPORT void setCallSiteClockForTest(int64_t (*nowNanoseconds)());
// The clock of the call sites' flood view (windows, rate warnings, caps); null restores the
// steady clock.
PLOG_EXPORT void setSiteFloodClockForTest(int64_t (*nowNanoseconds)());

// The recorder's write at a crash (plog_internal::recorderWriteAtCrash()), for a test's child.
PLOG_EXPORT size_t writeRecordedAtCrashForTest(size_t maxRecords);

// Holds the recorder's list of rings, as a reader copying the rings does, until called with
// false (from the same thread).
PLOG_EXPORT void holdRingListForTest(bool hold);

// Arms the crash handlers with `writer` in place of the recorder's crash write; null takes them
// out again, as a clear of every recording pattern does.
PLOG_EXPORT void setCrashWriterForTest(size_t (*writer)(size_t maxRecords));

// Keeps the deferred writer thread from writing (true) until called with false: its lines stay
// pending, for a flush, a fork or a full queue to meet them. A flush still writes them.
PLOG_EXPORT void pauseDeferredWriterForTest(bool pause);

}  // namespace plog_detail
