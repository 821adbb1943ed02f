// The dump: every registered tag with its level, what set it and its write counts, and the
// process-wide state, as text written to a descriptor within a deadline.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "pipelineLog.h"
#include "pipelineLogClock.h"
#include "pipelineLogControl.h"
#include "pipelineLogCore.h"
#include "pipelineLogDump.h"
#include "pipelineLogPlatform.h"
#include "pipelineLogSetLevels.h"
#include "pipelineLogValueNotes.h"
#include "pipelineLogWalk.h"
#include "pipelineLogWatch.h"

namespace {

using plog_internal::Access;
using plog_internal::appendQuoted;
using plog_internal::keyOf;
using plog_internal::LevelSource;
using plog_internal::loadLevel;
using plog_internal::Pattern;
using plog_internal::Patterns;
using plog_internal::patterns;
using plog_internal::ValueNotes;
using plog_internal::valueNotes;
using plog_internal::walkTags;
using plog_internal::watcher;

}  // namespace

namespace {

// logDump() and logDumpRecorded() give up on a descriptor that has not taken all of the text
// this long after the write began: a reader that stalls, or takes a byte now and then, holds
// the caller no longer than this.
constexpr auto kWriteDeadline = std::chrono::milliseconds(2000);

struct TagLine {
    std::string name;
    bool madeByLog;
    pipeline_loglevel level, propertyLevel;
    uint64_t records, bytes;  // summed under the store lock, or from `counts` after the walk
    const plog_internal::WriteCount* counts;  // a tag made by _log(), which is never destroyed
    uint64_t source;       // what set the level (LevelSource, a pattern's id above)
    std::string rawValue;  // its own value when that is not a plain number
};

// Waits until `fd` takes more, at the latest until `deadline`; false when it did not, or the
// descriptor is not open. An error or a hang-up counts as ready: the write then says which.
bool waitWritable(int fd, plog_internal::SteadyTime deadline) {
    for (;;) {
        const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - plog_internal::steadyNow());
        if (left.count() <= 0) return false;
        pollfd polled{fd, POLLOUT, 0};
        const int ready = poll(&polled, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0 && (polled.revents & POLLNVAL) == 0;
    }
}

}  // namespace

// Between quotes, with every byte outside '!'..'~', and '"' and '\\', as \xHH.
void plog_internal::appendQuoted(std::string& out, const char* bytes, size_t size) {
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    for (size_t i = 0; i < size; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte < '!' || byte > '~' || byte == '"' || byte == '\\') {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        } else {
            out += static_cast<char>(byte);
        }
    }
    out += '"';
}

// Writes all of `text`, and returns whether it did. Stops at the first error other than EINTR,
// and at kWriteDeadline after the start, however the reader drains. Each write waits for poll()
// to say the descriptor takes more and then writes at most PIPE_BUF bytes, which a pipe with
// room takes without blocking, so that a blocking descriptor cannot hold it past the deadline
// either. SIGPIPE, should the reader have gone, is held back on this thread and a signal it
// caused is taken before returning.
bool plog_internal::writeAll(int fd, const std::string& text) {
    if (fd < 0) return false;  // poll() would pass over it and wait out the deadline
    const auto deadline = plog_internal::steadyNow() + kWriteDeadline;
    sigset_t pipe, saved;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pendingBefore;
    sigemptyset(&pendingBefore);
    const bool masked = pthread_sigmask(SIG_BLOCK, &pipe, &saved) == 0;
    if (masked) sigpending(&pendingBefore);
    bool brokenPipe = false;
    size_t done = 0;
    while (done < text.size()) {
        if (!waitWritable(fd, deadline)) break;
        const size_t chunk = std::min<size_t>(text.size() - done, PIPE_BUF);
        const ssize_t n = write(fd, text.data() + done, chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) {
            brokenPipe = n < 0 && errno == EPIPE;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (masked) {
        if (brokenPipe && sigismember(&pendingBefore, SIGPIPE) == 0) {
            const timespec now = {0, 0};
            while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    }
    return done == text.size();
}

namespace {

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
    plog_internal::callHook(plog_internal::g_controlHooks.appendDump, out);
    return out;
}

}  // namespace

std::string logDumpString() {
    Logger& registry = *Logger::instance();
    plog_internal::StoreIndex& index = Access::storeIndex(registry);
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
                const bool madeByLog =
                        index.findName(name.data(), name.size(),
                                       plog_internal::hashName(name.data(), name.size())) == tag;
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
        tag.records = Access::sumCounts(tag.counts, &plog_internal::WriteCount::records);
        tag.bytes = Access::sumCounts(tag.counts, &plog_internal::WriteCount::bytes);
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

bool logDump(int fd) {
    return plog_internal::writeAll(fd, logDumpString());
}
