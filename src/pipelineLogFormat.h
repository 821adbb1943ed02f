// The library's own printf formatter: the text and result of the platform's vsnprintf, without
// its per-call set-up, and safe to call in a signal handler.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace plog_internal {

// Formats `format` with `args` into `text` of `size` bytes exactly as the platform's vsnprintf
// does: the same bytes, the same cut to size - 1 and NUL, the same result. It formats
// d i u x X o c s p % with every flag, width and precision (also *), the lengths hh h l ll z j t,
// and f F e E g G itself. Whatever else the format holds (%n, %ls, %lc, %m, positional
// arguments, long double, %a, conversions it does not know) goes to vsnprintf whole, with the
// arguments from the start: those formats are not signal-safe.
// Does not allocate, lock, read the locale or change errno; its own frames take about 2 KiB of
// stack, std::to_chars's come on top (its test runs it on 6 KiB beside the signal frame).
// Built with PLOG_PLATFORM_PRINTF, every format goes to vsnprintf.
int formatPrintf(char* text, size_t size, const char* format, va_list args)
        __attribute__((format(printf, 3, 0)));

// formatPrintf() without the fallback: -1, the text unspecified, for a format it would hand to
// vsnprintf. Signal-safe for every format (also when built with PLOG_PLATFORM_PRINTF).
int formatPrintfSignalSafe(char* text, size_t size, const char* format, va_list args)
        __attribute__((format(printf, 3, 0)));

// formatPrintf() with the arguments given here, as snprintf.
int formatBytes(char* text, size_t size, const char* format, ...)
        __attribute__((format(printf, 3, 4)));

}  // namespace plog_internal
