// The dump: every registered tag with its level, what set it and its write counts, and the
// process-wide state, as text written to a descriptor within a deadline.
#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "pipelineLog.h"
#include "pipelineLogControl.h"
#include "pipelineLogCore.h"
#include "pipelineLogHooks.h"
#include "pipelineLogNameHash.h"
#include "pipelineLogOutput.h"
#include "pipelineLogPlatform.h"
#include "pipelineLogSetLevels.h"
#include "pipelineLogSiteDump.h"
#include "pipelineLogStoreIndex.h"
#include "pipelineLogValueNotes.h"
#include "pipelineLogWalk.h"
#include "pipelineLogWatch.h"
#include "pipelineLogWriteCounts.h"

namespace plog_internal {

namespace {

struct TagLine {
    std::string name;
    bool madeByLog;
    pipeline_loglevel level, propertyLevel;
    uint64_t records, bytes;   // summed under the store lock, or from `counts` after the walk
    const WriteCount* counts;  // a tag made by _log(), which is never destroyed
    uint64_t source;           // what set the level (LevelSource, a pattern's id above)
    std::string rawValue;      // its own value when that is not a plain number
};

bool watcherRuns() {
    return watcher().running.load(std::memory_order_relaxed);
}

// What set the level, as the dump's set= field gives it.
void appendSource(std::string& out, uint64_t source, const std::vector<Pattern>& active) {
    switch (static_cast<LevelSource>(source & 0xFF)) {
        case LevelSource::Property:
            out += "property";
            return;
        case LevelSource::Rule:
            out += "rule";
            return;
        case LevelSource::SetLevel:
            out += "setLevel";
            return;
        case LevelSource::LogSetLevel:
            out += "logSetLevel";
            return;
        case LevelSource::ChangePerm:
            out += "changePerm";
            return;
        case LevelSource::Override:
            out += "override";
            return;
        case LevelSource::Pattern:
            for (const Pattern& p : active) {
                if (p.id != source >> 8) continue;
                out += "pattern:";
                appendQuoted(out, p.pattern.data(), p.pattern.size());
                return;
            }
            break;  // no longer active
        case LevelSource::Unknown:
            break;
    }
    out += "unknown";
}

// The dump's text from what the walk copied: the header line, one line per tag, then the
// process-wide lines. Sorts `tags`.
std::string dumpText(std::vector<TagLine>& tags, size_t rules, const std::vector<Pattern>& active) {
    std::sort(tags.begin(), tags.end(), [](const TagLine& a, const TagLine& b) {
        return std::tie(a.name, b.madeByLog) < std::tie(b.name, a.madeByLog);
    });
    // The raw text of each tag's own value that is not a plain number, as last read: copied, so
    // that a tag's creation, which notes its values, never waits for a look-up of every tag.
    std::map<std::string, std::string> raw;
    {
        ValueNotes& notes = valueNotes();
        std::lock_guard<std::mutex> lock(notes.mutex);
        raw = notes.raw;
    }
    if (!raw.empty()) {
        for (TagLine& tag : tags) {
            const auto found = raw.find(keyOf(tag.name));
            if (found != raw.end()) tag.rawValue = found->second;
        }
    }

    std::string out = "pipelinelog-dump 2\n";
    char numbers[160];
    for (const TagLine& tag : tags) {
        out += "tag ";
        appendQuoted(out, tag.name.data(), tag.name.size());
        out += " level=" + std::to_string(static_cast<int>(tag.level)) +
               " property=" + std::to_string(static_cast<int>(tag.propertyLevel));
        if (!tag.rawValue.empty()) {
            out += " value=";
            appendQuoted(out, tag.rawValue.data(), tag.rawValue.size());
        }
        out += " set=";
        appendSource(out, tag.source, active);
        (void)std::snprintf(numbers, sizeof(numbers), " made=%s records=%llu bytes=%llu\n",
                            tag.madeByLog ? "log" : "caller",
                            static_cast<unsigned long long>(tag.records),
                            static_cast<unsigned long long>(tag.bytes));
        out += numbers;
    }
    const char digit = __atomic_load_n(&g_log_level[1], __ATOMIC_RELAXED);
    out += "override ";
    appendQuoted(out, &digit, 1);
    out += watcherRuns() ? "\nwatcher on" : "\nwatcher off";
    out += "\nrules " + std::to_string(rules) + "\n";
    for (const Pattern& p : active) {
        out += "pattern ";
        appendQuoted(out, p.pattern.data(), p.pattern.size());
        out += " level=" + std::to_string(static_cast<int>(p.level)) + "\n";
    }
    appendSiteDump(out);
    callHook(g_controlHooks.appendDump, out);
    callHook(g_controlHooks.appendDeferredDump, out);
    return out;
}

std::string dumpString() {
    Logger& registry = *Logger::instance();
    StoreIndex& index = Access::storeIndex(registry);
    // Copied a step at a time under the store lock, formatted outside it. Under the lock a tag
    // costs its fields and one probe of the name index, which holds exactly the map's tags
    // (synced here first), and the vector is reserved up front, so that no step grows it.
    std::vector<TagLine> tags;
    size_t registered = 0;
    {
        std::lock_guard<std::mutex> lock(index.mutex);
        index.syncNamesLocked(registry.mPriorityMap);
        registered = registry.mPriorities.size();
    }
    tags.reserve(registered + registered / 8 + 64);
    walkTags(
            registry, [&] { tags.clear(); },
            [&](const LogPriority* tag) {
                const std::string& name = tag->mName;
                const bool madeByLog = index.findName(name.data(), name.size(),
                                                      hashName(name.data(), name.size())) == tag;
                // Counts of a tag made by _log(), which is never destroyed, are summed after
                // the walk; a caller's tag may go once the lock is released.
                tags.push_back(TagLine{name,
                                       madeByLog,
                                       loadLevel(*tag),
                                       Access::propertyLevel(*tag),
                                       madeByLog ? 0 : Access::recordsWritten(*tag),
                                       madeByLog ? 0 : Access::bytesWritten(*tag),
                                       madeByLog ? Access::writeCounts(*tag) : nullptr,
                                       Access::levelSource(*tag),
                                       {}});
            });
    for (TagLine& tag : tags) {
        if (tag.counts == nullptr) continue;
        tag.records = Access::sumCounts(tag.counts, &WriteCount::records);
        tag.bytes = Access::sumCounts(tag.counts, &WriteCount::bytes);
    }
    size_t rules = 0;
    std::vector<Pattern> active;
    {
        std::lock_guard storeLock(Access::storeMutex(registry));
        rules = registry.mLevelList.size();
        Patterns& state = patterns();
        std::lock_guard<std::mutex> lock(state.mutex);
        active = state.active;
    }
    return dumpText(tags, rules, active);
}

}  // namespace

}  // namespace plog_internal

std::string logDumpString() {
    return plog_internal::dumpString();
}

bool logDump(int fd) {
    return plog_internal::writeAll(fd, logDumpString());
}
