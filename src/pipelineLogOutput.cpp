// Text the control units and the recorder hand out: bytes quoted for a line of the dump or of a
// warning, and a text written whole to a descriptor within a deadline.
#include "pipelineLogOutput.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <string>

#include "pipelineLogClock.h"

namespace plog_internal {

namespace {

// logDump() and logDumpRecorded() give up on a descriptor that has not taken all of the text
// this long after the write began: a reader that stalls, or takes a byte now and then, holds
// the caller no longer than this.
constexpr auto kWriteDeadline = std::chrono::milliseconds(2000);

// Waits until `fd` takes more, at the latest until `deadline`; false when it did not, or the
// descriptor is not open. An error or a hang-up counts as ready: the write then says which.
bool waitWritable(int fd, SteadyTime deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steadyNow());
        if (left.count() <= 0) return false;
        pollfd polled{fd, POLLOUT, 0};
        const int ready = poll(&polled, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0 && (polled.revents & POLLNVAL) == 0;
    }
}

}  // namespace

// Between quotes, with every byte outside '!'..'~', and '"' and '\\', as \xHH.
void appendQuoted(std::string& out, const char* bytes, size_t size) {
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
bool writeAll(int fd, const std::string& text) {
    if (fd < 0) return false;  // poll() would pass over it and wait out the deadline
    const auto deadline = steadyNow() + kWriteDeadline;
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

}  // namespace plog_internal
