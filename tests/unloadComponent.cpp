// A component that logs through every macro form, for unloadTest: loaded and unloaded again and
// again, it must leave nothing behind that keeps it in memory.
#include "pipelineLog.h"

// Every level of a form; the fatal one on a tag whose level (-1, set by the test) suppresses it.
#define PLOG_UNLOAD_EVERY_LEVEL                                                                  \
    (PLOGF("UnloadMuted", "fatal %d", pass) + PLOGE("UnloadComponent", "error %d", pass) +       \
     PLOGW("UnloadComponent", "warn %d", pass) + PLOGI("UnloadComponent", "info %d", pass) +     \
     PLOGD("UnloadComponent", "debug %d", pass) + PLOGV("UnloadComponent", "verbose %d", pass) + \
     PLOGT("UnloadComponent", "trace %d", pass))

#define PLOG_UNLOAD_EVERY_LEVEL_IF(cond)                     \
    (PLOGF_IF(cond, "UnloadMuted", "fatal %d", pass) +       \
     PLOGE_IF(cond, "UnloadComponent", "error %d", pass) +   \
     PLOGW_IF(cond, "UnloadComponent", "warn %d", pass) +    \
     PLOGI_IF(cond, "UnloadComponent", "info %d", pass) +    \
     PLOGD_IF(cond, "UnloadComponent", "debug %d", pass) +   \
     PLOGV_IF(cond, "UnloadComponent", "verbose %d", pass) + \
     PLOGT_IF(cond, "UnloadComponent", "trace %d", pass))

#define PLOG_UNLOAD_LIMITED(form, limit)                          \
    (PLOGF_##form("UnloadMuted", limit, "fatal %d", pass) +       \
     PLOGE_##form("UnloadComponent", limit, "error %d", pass) +   \
     PLOGW_##form("UnloadComponent", limit, "warn %d", pass) +    \
     PLOGI_##form("UnloadComponent", limit, "info %d", pass) +    \
     PLOGD_##form("UnloadComponent", limit, "debug %d", pass) +   \
     PLOGV_##form("UnloadComponent", limit, "verbose %d", pass) + \
     PLOGT_##form("UnloadComponent", limit, "trace %d", pass))

extern "C" __attribute__((visibility("default"))) int plogUnloadComponentLog(int pass);

// The records written by one pass; the limited forms' counts start again with every load.
extern "C" __attribute__((visibility("default"))) int plogUnloadComponentLog(int pass) {
    int written = PLOG_UNLOAD_EVERY_LEVEL;
    written += PLOG_UNLOAD_LIMITED(EVERY_N, 2);
    written += PLOG_UNLOAD_LIMITED(FIRST_N, 1);
    written += PLOG_UNLOAD_LIMITED(EVERY_MS, 3600 * 1000);
    written += PLOG_UNLOAD_EVERY_LEVEL_IF(pass % 2 == 0);
    written += PLOGI(nullptr, "null name %d", pass);
    written += PLOG_CHECK(pass >= 0, "UnloadComponent", "never fails");
    return written;
}
