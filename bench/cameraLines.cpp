#include "cameraLines.h"

#include <cstdarg>
#include <cstdio>
#include <memory>

#include "pipelineLogFormat.h"
#include "pipelineLogPlatform.h"
#if PLOG_BENCH_SPDLOG
#include <spdlog/sinks/null_sink.h>
#endif

int camera_lines::vsnprintfAndDiscard(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return __android_log_write(ANDROID_LOG_INFO, "CamBenchLines", text);
}

int camera_lines::formatterAndDiscard(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    plog_internal::formatPrintf(text, sizeof text, format, args);
    va_end(args);
    return __android_log_write(ANDROID_LOG_INFO, "CamBenchLines", text);
}

#if PLOG_BENCH_SPDLOG
spdlog::logger* camera_lines::nullSinkLogger() {
    static spdlog::logger* const sLogger = [] {
        auto* logger = new spdlog::logger("CamBenchLines",
                                          std::make_shared<spdlog::sinks::null_sink_mt>());
        logger->set_level(spdlog::level::info);
        return logger;
    }();
    return sLogger;
}
#endif
