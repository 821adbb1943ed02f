// The text of a record: its call replayed through the formatter it was captured for, with the
// errno it kept for a %m, into an ordinary buffer or into the crash write's signal-safe line.
#include "pipelineLogRecordReplay.h"

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstring>

#include "pipelineLog.h"
#include "pipelineLogFormat.h"
#include "pipelineLogPlatform.h"
#include "pipelineLogRecordCapture.h"
#include "pipelineLogRecordImage.h"
#include "pipelineLogWrite.h"
#include "pipelinelog/capture.h"

// Referenced weakly where the C library declares it; without it a crash's %m is the number.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
#pragma weak strerrordesc_np
namespace {
const char* errnoDescription(int error, const char** unknown) {
    if (&strerrordesc_np == nullptr) return nullptr;
    *unknown = "Unknown error ";
    return strerrordesc_np(error);
}
}  // namespace
#else
namespace {
const char* errnoDescription(int, const char**) {
    return nullptr;
}
}  // namespace
#endif

namespace plog_internal::recorder {

namespace {
char sSignalSafeLine[kSignalSafeLineSize];
// Written and read by the crash's write alone, on its thread: the formatter runs inside it.
volatile bool sSignalSafeUnformatted = false;
// A crash's format with its %m spelled out (withErrnoText()).
char sSignalSafeFormat[2 * plog_internal::kTextBufferSize];

bool inSignalSafeLine(const char* text) {
    const auto at = reinterpret_cast<uintptr_t>(text);
    const auto begin = reinterpret_cast<uintptr_t>(sSignalSafeLine);
    return at - begin < sizeof(sSignalSafeLine);
}
}  // namespace

char* signalSafeLine() {
    return sSignalSafeLine;
}

bool signalSafeUnformatted() {
    return sSignalSafeUnformatted;
}

void clearSignalSafeUnformatted() {
    sSignalSafeUnformatted = false;
}

namespace {

using plog_detail::ReplayFunction;

// Appends `value` in decimal (at most 11 bytes) and returns the end.
char* appendNumber(char* out, int32_t value) {
    return std::to_chars(out, out + 11, value).ptr;
}

// The text %m gives for `error`, without strerror(), which a signal handler may not call:
// strerrordesc_np() where the C library has it (glibc 2.32 on, async-signal-safe, the text
// strerror() gives in the C locale; "Unknown error N" as strerror() for a number it does not
// know), else "errno N". Returns the end of the text in `out` (32 bytes at least).
char* errnoTextSignalSafe(int error, char* out, size_t size) {
    const char* lead = "errno ";
    const char* const text = errnoDescription(error, &lead);
    if (text != nullptr) {
        const size_t length = strnlen(text, size - 1);
        std::memcpy(out, text, length);
        return out + length;
    }
    char* const number = std::strcpy(out, lead) + std::strlen(lead);
    return std::to_chars(number, out + size, error).ptr;
}

// `format` with each bare %m replaced by the text of `error` (its '%' doubled) in
// sSignalSafeFormat, for the signal-safe formatter, which leaves %m to vsnprintf; the format
// itself where it does not fit (then left unformatted). A %m with flags or a width stays, and
// is left unformatted too.
const char* withErrnoText(const char* format, int error) {
    char text[256];
    char* const textEnd = errnoTextSignalSafe(error, text, sizeof(text));
    char* out = sSignalSafeFormat;
    char* const last = sSignalSafeFormat + sizeof(sSignalSafeFormat) - 1;
    for (const char* c = format; *c != '\0'; ++c) {
        if (c[0] == '%' && c[1] == 'm') {
            for (const char* t = text; t != textEnd; ++t) {
                if (last - out < 2) return format;
                if (*t == '%') *out++ = '%';
                *out++ = *t;
            }
            ++c;
            continue;
        }
        if (last - out < 2) return format;
        *out++ = *c;
        if (c[0] == '%' && c[1] == '%') *out++ = *++c;
    }
    *out = '\0';
    return sSignalSafeFormat;
}

}  // namespace

char levelLetter(int32_t level) {
    switch (plog_internal::writePriority(static_cast<pipeline_loglevel>(level))) {
        case ANDROID_LOG_ERROR:
            return 'E';
        case ANDROID_LOG_WARN:
            return 'W';
        case ANDROID_LOG_INFO:
            return 'I';
        case ANDROID_LOG_VERBOSE:
            return 'V';
        default:
            return 'D';
    }
}

// Formats the record's call into `text` (1024 bytes); false for a format that cannot be replayed.
// `scans` null: scans the format each time (no allocation). A %m is written with the errno the
// record kept: set for the replay, or, in the signal-safe line, spelled out in the format.
bool replayScanned(const uint64_t* header, FormatScans* scans, char* text) {
    const char* format = nullptr;
    ReplayFunction replayFunction = nullptr;
    std::memcpy(&format, &header[2], sizeof(format));
    std::memcpy(&replayFunction, &header[3], sizeof(replayFunction));
    uint64_t stringMask = 0;
    bool usesErrno = false;
    if (format == nullptr || replayFunction == nullptr) return false;
    const bool replayable = scans != nullptr ? scans->scan(format, &stringMask, &usesErrno)
                                             : scanFormat(format, &stringMask, &usesErrno);
    if (!replayable) return false;
    text[0] = '\0';
    const uint64_t* const arguments = header + kHeaderWords;
    if (!usesErrno) {
        replayFunction(text, format, arguments, stringMask);
        return true;
    }
    const size_t size = static_cast<size_t>(header[0] & kSizeMask);
    if ((header[plog_detail::kRecordNameWord] & plog_detail::kRecordKeepsErrno) == 0 ||
        size <= kHeaderWords) {
        return false;
    }
    const auto error = static_cast<int>(static_cast<int64_t>(header[size - 1]));
    if (inSignalSafeLine(text)) {
        replayFunction(text, withErrnoText(format, error), arguments, stringMask);
        return true;
    }
    const KeepErrno keep;
    errno = error;
    replayFunction(text, format, arguments, stringMask);
    return true;
}

bool replay(const uint64_t* header, char* text) {
    return replayScanned(header, nullptr, text);
}

// "[recorded HH:MM:SS.uuuuuu tid N] " into `line`; returns the end.
char* linePrefix(char* line, const char* time, size_t timeLength, int32_t tid) {
    char* end = std::strcpy(line, "[recorded ") + sizeof("[recorded ") - 1;
    std::memcpy(end, time, timeLength);
    end += timeLength;
    end = std::strcpy(end, " tid ") + sizeof(" tid ") - 1;
    end = appendNumber(end, tid);
    *end++ = ']';
    *end++ = ' ';
    return end;
}

}  // namespace plog_internal::recorder

namespace plog_detail {
inline namespace PLOG_ABI_NAMESPACE {
void formatRecorded(char* text, const char* format, ...) __attribute__((format(printf, 2, 3)));
}  // namespace PLOG_ABI_NAMESPACE
}  // namespace plog_detail

using plog_internal::recorder::inSignalSafeLine;
using plog_internal::recorder::sSignalSafeUnformatted;

void plog_detail::formatRecorded(char* text, const char* format, ...) {
    auto& buffer = *reinterpret_cast<char(*)[plog_internal::kTextBufferSize]>(text);
    if (__builtin_expect(inSignalSafeLine(text), 0)) {
        va_list args;
        va_start(args, format);
        const int length = plog_internal::formatPrintfSignalSafe(
                text, plog_internal::kTextBufferSize, format, args);
        va_end(args);
        if (length < 0) sSignalSafeUnformatted = true;
        return;
    }
    // Through the same helper as every written message: the same bytes, the same cut.
    size_t length;
    PLOG_FORMAT_VARIADIC_(buffer, format, length);
    (void)length;
}
