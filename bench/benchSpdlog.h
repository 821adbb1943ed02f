// spdlog is the benchmark's peer only where the build provides it (CMake defines
// PLOG_BENCH_SPDLOG; a vendor tree has no spdlog): without it its cases are left out.
#pragma once

#ifndef PLOG_BENCH_SPDLOG
#if __has_include(<spdlog/spdlog.h>)
#define PLOG_BENCH_SPDLOG 1
#else
#define PLOG_BENCH_SPDLOG 0
#endif
#endif
#if PLOG_BENCH_SPDLOG
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#endif
