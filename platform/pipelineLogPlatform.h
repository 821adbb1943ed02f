// The library's boundary to the platform: the Android log, the system properties and the global
// level digit of the camera common library. On a device these come from liblog, libcutils and
// the common library; on a host the same symbols are declared here and provided by whatever the
// program links (the host stand-in by default). The library never defines them itself.
#pragma once

#if defined(__ANDROID__)
#include <android/log.h>
#include <cutils/properties.h>
#else
extern "C" {
int __android_log_write(int prio, const char* tag, const char* text);
int property_get(const char* key, char* value, const char* default_value);
}

#define PROPERTY_VALUE_MAX 92

enum android_LogPriority {
    ANDROID_LOG_UNKNOWN = 0,
    ANDROID_LOG_DEFAULT,
    ANDROID_LOG_VERBOSE,
    ANDROID_LOG_DEBUG,
    ANDROID_LOG_INFO,
    ANDROID_LOG_WARN,
    ANDROID_LOG_ERROR,
    ANDROID_LOG_FATAL,
    ANDROID_LOG_SILENT,
};
#endif

// Published by the camera common library; index 1 holds the global override digit.
extern "C" char g_log_level[];

// bionic's property serials, lookup and wait (the wait since API 26), referenced weakly: a program
// that provides none of them still links and runs, and their addresses are then null.
#include <cstdint>
#include <ctime>

extern "C" {
typedef struct prop_info prop_info;  // opaque
__attribute__((weak)) uint32_t __system_property_area_serial(void);
__attribute__((weak)) bool __system_property_wait(const prop_info* pi, uint32_t old_serial,
                                                  uint32_t* new_serial_ptr,
                                                  const struct timespec* relative_timeout);
__attribute__((weak)) const prop_info* __system_property_find(const char* name);
__attribute__((weak)) uint32_t __system_property_serial(const prop_info* pi);
}
// bionic (API 21): the text a tombstone shows as "Abort message". Referenced weakly, so that the
// library links in a program that does not provide it; the address is then null.
extern "C" void android_set_abort_message(const char* msg) __attribute__((weak));

// A counter every CPU reads at one constant rate, cheaper than clock_gettime(): it orders and
// times the flight recorder's records across threads. Its rate is measured against
// CLOCK_MONOTONIC; without such a counter it is CLOCK_MONOTONIC in nanoseconds. The barrier
// keeps the read from running ahead of the loads before it (as the kernel's own clock reads
// do): otherwise a thread that has seen another's record could stamp its own earlier.
inline uint64_t plogCpuTicks() {
#if defined(__x86_64__)
    __builtin_ia32_lfence();
    return __builtin_ia32_rdtsc();
#elif defined(__aarch64__)
    uint64_t ticks;
    __asm__ __volatile__("isb\n\tmrs %0, cntvct_el0" : "=r"(ticks)::"memory");
    return ticks;
#else
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
#endif
}

// The C library whose printf text the library's own formatter reproduces byte for byte: bionic's
// on a device, glibc's elsewhere. They differ in a few texts (a null %p is "0x0" on bionic,
// "(nil)" on glibc; a null %s under a precision, a NaN's sign); the formatter leaves to vsnprintf
// whatever it does not know to be the same on bionic.
#if defined(__BIONIC__)
inline constexpr bool kPlatformPrintfIsBionic = true;
#else
inline constexpr bool kPlatformPrintfIsBionic = false;
#endif
