// Which formats the recorder may keep by their address, and what a kept format's conversions
// take: a format is kept only where nothing can change or free it before it is written.
#pragma once

#include <cstdint>

namespace plog_internal::recorder {

// Which arguments %s conversions take (bit i for argument i; %m takes none), whether the format
// holds a %m (its records must keep errno), and false for a format that must never be replayed:
// a %n would write through a pointer the caller has long since dropped.
bool scanFormat(const char* format, uint64_t* stringMask, bool* usesErrno);

// True when `format` lies in a segment of a loaded image that is not writable.
bool inReadOnlyImage(const char* format);

}  // namespace plog_internal::recorder
