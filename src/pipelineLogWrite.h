// The write path's private interface: the decision once a tag is known, the global override,
// and the write tail every road that writes a message ends in.
#pragma once

#include <cstddef>

#include "pipelineLog.h"
#include "pipelineLogCore.h"
#include "pipelineLogPlatform.h"

namespace plog_internal {

// The Android priority of a record at `level`: PLOG_ERROR..PLOG_TRACE by the table, every other
// level at DEBUG.
inline int writePriority(pipeline_loglevel level) {
    static constexpr int kAndroidPriority[] = {ANDROID_LOG_ERROR,   ANDROID_LOG_WARN,
                                               ANDROID_LOG_INFO,    ANDROID_LOG_DEBUG,
                                               ANDROID_LOG_VERBOSE, ANDROID_LOG_VERBOSE};
    if (level >= PLOG_ERROR && level <= PLOG_TRACE) return kAndroidPriority[level - 1];
    return ANDROID_LOG_DEBUG;
}
// Hands the text of a written fatal message to the platform, for the crash report's "Abort
// message"; does nothing when the program provides no such function.
void setAbortMessage(const char* text);

// Writes a formatted text of `length` bytes as a record of `tag` at `level`: counts it for the
// dump, leaves a fatal text for the crash report, and returns what the log's writer returned.
// The last step of every road that writes a message.
inline int writeRecord(LogPriority& tag, pipeline_loglevel level, const char* text, size_t length) {
    Access::countWrite(tag, length);
    if (level == PLOG_FATAL) setAbortMessage(text);
    // The tag's name never changes after construction, and tags outlive their writers.
    return __android_log_write(writePriority(level), tag.mName.c_str(), text);
}

// The override digit published at index 1 of g_log_level, or PLOG_DEBUG (no override) for any
// byte that is not '0'..'9', such as the NUL of an array the common library has not filled yet.
// The relaxed load keeps a concurrent writer race-free; the byte publishes nothing else.
inline pipeline_loglevel overrideLevel() {
    const auto byte =
            static_cast<unsigned char>(__atomic_load_n(&g_log_level[1], __ATOMIC_RELAXED));
    if (byte < '0' || byte > '9') return PLOG_DEBUG;
    return static_cast<pipeline_loglevel>(byte - '0');
}

// The last step of the decision, for a message whose level (and limit) let it through: applies
// the override, when set, straight to `tag`, the one findPriority() keeps under its name, the tag
// that changePerm() by that name would set; the same holds for a tag a call site keeps. Stored
// only when it changes the level: a store on every message would move the level's line between
// the writing threads and every reader of the tag.
inline LogPriority* overrideApplied(LogPriority& tag) {
    const pipeline_loglevel forced = overrideLevel();
    if (forced != PLOG_DEBUG &&
        (loadLevel(tag) != forced ||
         Access::levelSource(tag) != static_cast<uint8_t>(LevelSource::Override))) {
        setLevelFrom(tag, forced, LevelSource::Override);
    }
    return &tag;
}

// The one decision of _log() and the unlimited call sites once the tag is known: the tag the
// message writes to, or null when there is no tag or its level suppresses `level`. The decision
// rests on the level before any override; only a message to be written applies it. A limited
// call site asks its limit between the two steps, with no second load of the level. A null name
// is not decided here: its handle is on the "default" tag, with no override.
inline LogPriority* writeTarget(LogPriority* tag, pipeline_loglevel level) {
    if (tag == nullptr || loadLevel(*tag) < level) return nullptr;
    return overrideApplied(*tag);
}
}  // namespace plog_internal
