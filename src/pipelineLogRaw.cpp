// PLOG_RAW's write: one record formatted on the stack by the library's own formatter, for a
// signal handler. Nothing here locks, allocates or calls the C library's printf.
#include <cstdarg>
#include <cstring>

#include "pipelineLog.h"
#include "pipelineLogCatalogue.h"
#include "pipelineLogFormat.h"
#include "pipelineLogRecordText.h"
#include "pipelineLogWrite.h"

namespace {

constexpr char kUnformatted[] = "[raw: unformatted] ";

}  // namespace

namespace {

__attribute__((format(printf, 3, 0))) int rawWriteArgs(LogPriority* tag, pipeline_loglevel level,
                                                       const char* format, va_list args) {
    if (tag == nullptr || format == nullptr) return 0;
    char text[plog_internal::kTextBufferSize];
    const int length = plog_internal::formatPrintfSignalSafe(text, sizeof(text), format, args);
    if (length < 0) {
        // A conversion only the C library formats: the format itself, marked, cut to fit.
        constexpr size_t kMark = sizeof(kUnformatted) - 1;
        std::memcpy(text, kUnformatted, kMark);
        const size_t room = sizeof(text) - 1 - kMark;
        const size_t formatLength = strnlen(format, room);
        std::memcpy(text + kMark, format, formatLength);
        text[kMark + formatLength] = '\0';
    }
    // The log's writer, and nothing of the write tail around it (counts, abort message), which
    // a signal handler may not run.
    return plog_internal::writeToLog(level, tag->mName.c_str(), text);
}

}  // namespace

int plog_detail::rawWrite(LogPriority* tag, pipeline_loglevel level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int written = rawWriteArgs(tag, level, format, args);
    va_end(args);
    return written;
}

int plog_detail::rawWriteAt(SiteEntry* site, LogPriority* tag, pipeline_loglevel level,
                            const char* format, ...) {
    plog_internal::joinLater(*site);  // no lock: a signal handler may be writing
    va_list args;
    va_start(args, format);
    const int written = rawWriteArgs(tag, level, format, args);
    va_end(args);
    return written;
}
