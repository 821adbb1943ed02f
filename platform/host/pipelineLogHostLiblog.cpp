// The host stand-in's log part when the host's own Android liblog writes the records.
#include <android/log.h>

namespace {

// On a device liblog passes every priority that the library writes; on a host it drops those
// below INFO until the minimum is lowered. The stand-in plays the device, so it lowers it once,
// at load time, before main(): a program that wants less sets its own minimum in main().
__attribute__((constructor)) void passEveryPriority() {
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
}

}  // namespace
