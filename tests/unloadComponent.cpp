// A component that logs through every macro form, for unloadTest: loaded and unloaded again and
// again, it must leave nothing behind that keeps it in memory.
#include <string>

#include "pipelineLog.h"

namespace {

// The component's own tags, constructed when it is loaded and destroyed when it is unloaded.
LogPriority sOwn("UnloadOwn");
LogPriority sOwnMuted("UnloadMuted");  // -1, from its property: its fatal messages are suppressed

}  // namespace

// Every form at every level on `tag`; the fatal ones on `muted`, whose level suppresses them.
#define PLOG_UNLOAD_EVERY_LEVEL(form, muted, tag, ...)  \
    (PLOGF##form(muted __VA_ARGS__, "fatal %d", pass) + \
     PLOGE##form(tag __VA_ARGS__, "error %d", pass) +   \
     PLOGW##form(tag __VA_ARGS__, "warn %d", pass) +    \
     PLOGI##form(tag __VA_ARGS__, "info %d", pass) +    \
     PLOGD##form(tag __VA_ARGS__, "debug %d", pass) +   \
     PLOGV##form(tag __VA_ARGS__, "verbose %d", pass) + \
     PLOGT##form(tag __VA_ARGS__, "trace %d", pass))

#define PLOG_UNLOAD_EVERY_LEVEL_IF(cond, muted, tag)                                   \
    (PLOGF_IF(cond, muted, "fatal %d", pass) + PLOGE_IF(cond, tag, "error %d", pass) + \
     PLOGW_IF(cond, tag, "warn %d", pass) + PLOGI_IF(cond, tag, "info %d", pass) +     \
     PLOGD_IF(cond, tag, "debug %d", pass) + PLOGV_IF(cond, tag, "verbose %d", pass) + \
     PLOGT_IF(cond, tag, "trace %d", pass))

#define PLOG_UNLOAD_EVERY_FORM(muted, tag)                       \
    (PLOG_UNLOAD_EVERY_LEVEL(, muted, tag, ) +                   \
     PLOG_UNLOAD_EVERY_LEVEL(_EVERY_N, muted, tag, , 2) +        \
     PLOG_UNLOAD_EVERY_LEVEL(_FIRST_N, muted, tag, , 1) +        \
     PLOG_UNLOAD_EVERY_LEVEL(_EVERY_MS, muted, tag, , 3600000) + \
     PLOG_UNLOAD_EVERY_LEVEL_IF(pass % 2 == 0, muted, tag))

extern "C" __attribute__((visibility("default"))) int plogUnloadComponentLog(int pass);

// The records written by one pass; the limited forms' counts start again with every load.
extern "C" __attribute__((visibility("default"))) int plogUnloadComponentLog(int pass) {
    int written = PLOG_UNLOAD_EVERY_FORM("UnloadMuted", "UnloadComponent");
    written += PLOG_UNLOAD_EVERY_FORM(&sOwnMuted, &sOwn);
    written += PLOG_UNLOAD_EVERY_FORM(&sOwnMuted, Logger::instance()->findPriority("UnloadFound"));
    written += PLOGI(nullptr, "null name %d", pass);
    written += PLOGI(std::string("UnloadString"), "string name %d", pass);
    written += PLOG_ENABLED("UnloadComponent", PLOG_DEBUG) ? 1 : 0;
    written += PLOG_ENABLED(&sOwn, PLOG_VERBOSE) ? 1 : 0;
    written += PLOG_CHECK(pass >= 0, "UnloadComponent", "never fails");
    written += PLOG_CHECK(pass >= 0, &sOwn, "never fails");
    return written;
}
