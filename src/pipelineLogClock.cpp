// The coarse clock's reader, found once (pipelineLogClock.h).
#include "pipelineLogClock.h"

#include <dlfcn.h>

#include <initializer_list>

// Referenced weakly: a program that links no dynamic loader library reads its clock through the
// C library.
#pragma weak dlopen
#pragma weak dlsym

std::atomic<plog_internal::ClockRead> plog_internal::gCoarseRead{nullptr};

namespace {

using plog_internal::ClockRead;

ClockRead findCoarseRead() {
    if (dlopen != nullptr && dlsym != nullptr) {
        if (void* vdso = dlopen("linux-vdso.so.1", RTLD_LAZY | RTLD_NOLOAD)) {
            for (const char* name : {"__vdso_clock_gettime", "__kernel_clock_gettime"}) {
                auto entry = reinterpret_cast<ClockRead>(dlsym(vdso, name));
                timespec now{};
                if (entry != nullptr && entry(CLOCK_MONOTONIC_COARSE, &now) == 0) return entry;
            }
        }
    }
    return &clock_gettime;
}

}  // namespace

int64_t plog_internal::prepareCoarseReader() {
    timespec resolution{};
    int64_t tick = INT64_MAX;
    if (clock_getres(CLOCK_MONOTONIC_COARSE, &resolution) == 0) tick = toNanoseconds(resolution);
    if (gCoarseRead.load(std::memory_order_relaxed) == nullptr) {
        gCoarseRead.store(findCoarseRead(), std::memory_order_relaxed);
    }
    return tick;
}
