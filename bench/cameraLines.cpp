/*
 * Runs one printf-style line through either vsnprintf or the library's formatter by one shared
 * template, so the two paths differ only in the formatter.
 */
#include "cameraLines.h"

#include <cstdarg>
#include <cstdio>
#include <memory>

#include "pipelineLogFormat.h"
#include "pipelineLogPlatform.h"

namespace {

// `Format` into a stack buffer of the library's size, then the discarding write.
template <int (*Format)(char*, size_t, const char*, va_list)>
int formatAndDiscard(const char* format, va_list args) {
    char text[1024];
    Format(text, sizeof text, format, args);
    // The formatter's own return value is dropped; callers get the writer's result, not a length.
    return __android_log_write(ANDROID_LOG_INFO, "CamBenchLines", text);
}

}  // namespace

int camera_lines::vsnprintfAndDiscard(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Kept in a local because va_end must run before the function returns.
    const int result = formatAndDiscard<std::vsnprintf>(format, args);
    va_end(args);
    return result;
}

int camera_lines::formatterAndDiscard(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int result = formatAndDiscard<plog_internal::formatPrintf>(format, args);
    va_end(args);
    return result;
}

#if PLOG_BENCH_SPDLOG
spdlog::logger* camera_lines::nullSinkLogger() {
    // Built once, even if several threads arrive together, and never deleted, so the raw pointer
    // stays valid until exit.
    static spdlog::logger* const sLogger = [] {
        auto* logger = new spdlog::logger("CamBenchLines",
                                          std::make_shared<spdlog::sinks::null_sink_mt>());
        logger->set_level(spdlog::level::info);
        return logger;
    }();
    return sLogger;
}
#endif
