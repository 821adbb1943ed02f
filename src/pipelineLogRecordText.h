// A record's text: the buffer it is formatted into, and how the roads that write a message
// format it.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "pipelineLogFormat.h"

namespace plog_internal {

// The buffer a record's text is formatted into: the text is cut to its first 1023 bytes.
inline constexpr size_t kTextBufferSize = 1024;

// Formats a record's text into `text`, which need not be cleared first, and returns its length
// (the formatter's count, cut to 1023), so nothing reads the text again to measure it; the text
// is then NUL-terminated. Returns kFormatError when the formatter failed: then the caller, with
// a fresh va_list, calls formatTextAfterError(). Every road that writes a message formats its
// text through these two, but PLOG_RAW's, which a signal handler calls (formatPrintfSignalSafe()).
inline constexpr size_t kFormatError = SIZE_MAX;
inline size_t formatText(char (&text)[kTextBufferSize], const char* format, va_list args)
        __attribute__((format(printf, 2, 0)));
inline size_t formatText(char (&text)[kTextBufferSize], const char* format, va_list args) {
    const int length = formatPrintf(text, kTextBufferSize, format, args);
    if (__builtin_expect(length < 0, 0)) return kFormatError;
    return std::min(static_cast<size_t>(length), kTextBufferSize - 1);
}

// After a format error the formatter may have left the text unterminated: formats it once more
// into a cleared buffer, which keeps the text before the error, as records always had it, and
// returns that text's length. A second va_start costs a failed message alone, where a copy of
// the arguments kept for the retry would cost every message a va_copy on top of the one
// formatPrintf() makes for its own fallback.
[[gnu::cold]] size_t formatTextAfterError(char (&text)[kTextBufferSize], const char* format,
                                          va_list args) __attribute__((format(printf, 2, 0)));

// Formats the calling function's own variadic arguments after `format` into `text` through the
// two above, restarting them after a format error; stores the length in `length`. A macro:
// va_start must run in the variadic function itself.
#define PLOG_FORMAT_VARIADIC_(text, format, length)                                  \
    do {                                                                             \
        va_list plogArgs_;                                                           \
        va_start(plogArgs_, format);                                                 \
        (length) = plog_internal::formatText(text, format, plogArgs_);               \
        va_end(plogArgs_);                                                           \
        if ((length) == plog_internal::kFormatError) {                               \
            va_start(plogArgs_, format);                                             \
            (length) = plog_internal::formatTextAfterError(text, format, plogArgs_); \
            va_end(plogArgs_);                                                       \
        }                                                                            \
    } while (false)

}  // namespace plog_internal
