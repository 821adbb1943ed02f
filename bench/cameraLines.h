// The five camera lines the formatter is priced on, each written four ways: the C library's
// vsnprintf into a 1024-byte buffer and the discarding writer (the bare floor of today), the
// library's formatter the same way, the call-site macro PLOGI, and spdlog's null-sink logger with
// the fmt pattern of the same content. The arguments change with `frame`, so that no pass
// formats what the last one did. Shared by the benchmark and the instruction-count driver.
#pragma once

#include <cstddef>
#include <cstdint>

#include "benchSpdlog.h"
#include "pipelineLog.h"

namespace camera_lines {

// Defined in cameraLines.cpp: the two formatters into a stack buffer, then the discarding write.
int vsnprintfAndDiscard(const char* format, ...) __attribute__((format(printf, 1, 2)));
int formatterAndDiscard(const char* format, ...) __attribute__((format(printf, 1, 2)));
#if PLOG_BENCH_SPDLOG
spdlog::logger* nullSinkLogger();  // on a null_sink_mt, at info
#endif

inline const char* state(int frame) {
    static const char* const kStates[] = {"IDLE", "CONFIGURED", "ACTIVE", "FLUSHING"};
    return kStates[frame & 3];
}
inline const void* bufferAddress(int frame) {
    return reinterpret_cast<const void*>(uintptr_t{0x7a5c001000} +
                                         (static_cast<uintptr_t>(frame) << 12));
}

#if PLOG_BENCH_SPDLOG
#define PLOG_LINE_SPDLOG_(pattern, ...)               \
    static void spdlogLine(int frame) {               \
        nullSinkLogger()->info(pattern, __VA_ARGS__); \
    }
#else
#define PLOG_LINE_SPDLOG_(pattern, ...)
#endif

// One line: its four ways, none inlined into the loop that calls it.
#define PLOG_CAMERA_LINE_(Name, format, pattern, ...)           \
    struct Name {                                               \
        static constexpr const char* kName = #Name;             \
        [[gnu::noinline]] static int vsnprintfLine(int frame) { \
            return vsnprintfAndDiscard(format, __VA_ARGS__);    \
        }                                                       \
        [[gnu::noinline]] static int formatterLine(int frame) { \
            return formatterAndDiscard(format, __VA_ARGS__);    \
        }                                                       \
        [[gnu::noinline]] static int macroLine(int frame) {     \
            return PLOGI("CamBenchLines", format, __VA_ARGS__); \
        }                                                       \
        PLOG_LINE_SPDLOG_(pattern, __VA_ARGS__)                 \
    }

PLOG_CAMERA_LINE_(Frame, "frame %d: %d buffers, exposure %.3f ms",
                  "frame {}: {} buffers, exposure {:.3f} ms", frame, 4 + (frame & 3),
                  33.3333 + (frame & 7));
PLOG_CAMERA_LINE_(Request, "req %u: stream %d %dx%d fmt 0x%x", "req {}: stream {} {}x{} fmt 0x{:x}",
                  static_cast<unsigned>(frame), frame & 3, 4032, 3024, 0x23u + (frame & 1));
PLOG_CAMERA_LINE_(State, "%s: state %s -> %s", "{}: state {} -> {}", "Camera3Device", state(frame),
                  state(frame + 1));
PLOG_CAMERA_LINE_(Exposure, "AE: gain %.2f exp %lld ns lux %.1f",
                  "AE: gain {:.2f} exp {} ns lux {:.1f}", 2.5 + (frame & 7) * 0.125,
                  33333333LL + frame, 412.75 + (frame & 15));
PLOG_CAMERA_LINE_(Buffer, "buffer %p fd %d size %zu", "buffer {} fd {} size {}",
                  bufferAddress(frame), 71 + (frame & 7), size_t{12441600});

}  // namespace camera_lines
