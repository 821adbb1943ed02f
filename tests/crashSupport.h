// Children that crash: a stand-in for the platform's crash handler, installed before the
// library's, and the child's log output (its stderr, where the host stand-in writes records)
// read back line by line once it has died.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testSupport.h"

namespace crash_test {

inline constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP};

// Appends `value` in decimal or hex without the C library's printf: for signal handlers.
inline char* appendUnsigned(char* out, unsigned long long value, unsigned base) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = "0123456789abcdef"[value % base];
        value /= base;
    } while (value != 0);
    while (count > 0) *out++ = digits[--count];
    return out;
}
inline char* appendText(char* out, const char* text) {
    while (*text != '\0') *out++ = *text++;
    return out;
}
inline char* appendSigned(char* out, long long value) {
    if (value < 0) {
        *out++ = '-';
        return appendUnsigned(out, 0ull - static_cast<unsigned long long>(value), 10);
    }
    return appendUnsigned(out, static_cast<unsigned long long>(value), 10);
}

// The line the stand-in writes for a signal it gets, into `line` (160 bytes); returns its end.
inline char* renderStandIn(char* line, int signal, int code, const void* address) {
    char* end = appendText(line, "stand-in handler: signal ");
    end = appendSigned(end, signal);
    end = appendText(end, " code ");
    end = appendSigned(end, code);
    end = appendText(end, " address 0x");
    return appendUnsigned(end, reinterpret_cast<uintptr_t>(address), 16);
}
inline std::string standInLine(int signal, int code, const void* address) {
    char line[160];
    return std::string(line, renderStandIn(line, signal, code, address));
}

// An alternate signal stack filled with kStackFill, set by a test to learn how much of it the
// handlers before the stand-in used.
inline constexpr unsigned char kStackFill = 0xA5;
inline unsigned char* gWatchedStack = nullptr;
inline size_t gWatchedStackSize = 0;

// The stand-in for the platform's handler, as a device's behaves: it writes what it got to
// stderr, puts the default action back and lets the signal come again: a fault by running the
// instruction again, any other signal (a sent one, a trap, a refused system call, which the
// thread would run past) by sending it again with its siginfo, kept blocked until the stand-in
// returns. With a watched stack, it writes first how many bytes of it are used, from the top
// down to the lowest byte changed.
inline void standInHandler(int signal, siginfo_t* info, void*) {
    char line[160];
    if (gWatchedStack != nullptr) {
        size_t untouched = 0;
        while (untouched < gWatchedStackSize && gWatchedStack[untouched] == kStackFill) ++untouched;
        char* end = appendText(line, "alternate stack used ");
        end = appendUnsigned(end, gWatchedStackSize - untouched, 10);
        *end++ = '\n';
        (void)!write(STDERR_FILENO, line, static_cast<size_t>(end - line));
    }
    char* end = renderStandIn(line, signal, info->si_code, info->si_addr);
    *end++ = '\n';
    (void)!write(STDERR_FILENO, line, static_cast<size_t>(end - line));
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    (void)sigaction(signal, &fallback, nullptr);
    if (info->si_code <= 0 || signal == SIGTRAP || signal == SIGSYS) {
        (void)syscall(SYS_rt_tgsigqueueinfo, getpid(), syscall(SYS_gettid), signal, info);
    }
}

inline void installStandIn() {
    struct sigaction action {};
    action.sa_sigaction = standInHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signal : kFatalSignals) (void)sigaction(signal, &action, nullptr);
}

// A load through a pointer into the unmapped first page, held where the compiler cannot see it
// (a load: two threads faulting at once on a store would be a data race to ThreadSanitizer).
inline volatile int* volatile gFaultAddress = reinterpret_cast<volatile int*>(0x10);
[[noreturn]] inline void faultAtKnownAddress() {
    (void)*gFaultAddress;
    std::abort();  // not reached
}
inline std::string faultLine() {
    return standInLine(SIGSEGV, SEGV_MAPERR, reinterpret_cast<void*>(0x10));
}

struct Outcome {
    int status;  // as reapChild() gives it: 128 plus the signal that ended the child
    std::vector<std::string> lines;
};

// Runs `work` in a forked child whose stderr goes to a file, with the stand-in installed first;
// the child's status and output once it has ended.
template <typename Work>
Outcome inChild(Work work, std::chrono::seconds deadline = std::chrono::seconds(30)) {
    char path[] = "/tmp/plogCrashTestXXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return Outcome{-2, {}};
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        (void)dup2(fd, STDERR_FILENO);
        installStandIn();
        work();
        _exit(0);
    }
    close(fd);
    Outcome outcome{reapChild(child, std::chrono::steady_clock::now() + deadline), {}};
    if (FILE* file = std::fopen(path, "r")) {
        char line[4096];
        while (std::fgets(line, sizeof(line), file) != nullptr) {
            std::string text(line);
            if (!text.empty() && text.back() == '\n') text.pop_back();
            outcome.lines.push_back(text);
        }
        std::fclose(file);
    }
    unlink(path);
    return outcome;
}

inline bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The indexes of the lines that end with `end`.
inline std::vector<size_t> linesEndingWith(const Outcome& outcome, const std::string& end) {
    std::vector<size_t> found;
    for (size_t i = 0; i < outcome.lines.size(); ++i) {
        if (endsWith(outcome.lines[i], end)) found.push_back(i);
    }
    return found;
}

inline std::vector<size_t> linesStartingWith(const Outcome& outcome, const std::string& start) {
    std::vector<size_t> found;
    for (size_t i = 0; i < outcome.lines.size(); ++i) {
        if (outcome.lines[i].rfind(start, 0) == 0) found.push_back(i);
    }
    return found;
}

inline std::string joined(const Outcome& outcome) {
    std::string all;
    for (const std::string& line : outcome.lines) all += line + "\n";
    return all;
}

// Each of `texts` on exactly one line, in this order, the first line the stand-in wrote after
// them all, matching `standIn`, and no sanitizer's report.
inline void expectWrittenOnceBefore(const Outcome& outcome, const std::vector<std::string>& texts,
                                    const ::testing::Matcher<std::string>& standIn) {
    size_t last = 0;
    bool any = false;
    for (const std::string& text : texts) {
        const std::vector<size_t> found = linesEndingWith(outcome, text);
        ASSERT_EQ(found.size(), 1u) << text << "\n" << joined(outcome);
        if (any) {
            EXPECT_GT(found[0], last) << text << "\n" << joined(outcome);
        }
        last = found[0];
        any = true;
    }
    size_t standInAt = outcome.lines.size();
    for (size_t i = 0; i < outcome.lines.size(); ++i) {
        if (outcome.lines[i].rfind("stand-in handler:", 0) == 0) {
            standInAt = i;
            break;
        }
    }
    ASSERT_LT(standInAt, outcome.lines.size()) << joined(outcome);
    EXPECT_THAT(outcome.lines[standInAt], standIn) << joined(outcome);
    // Under a sanitizer: no report, such as ThreadSanitizer's of an allocation in a handler.
    size_t reports = 0;
    for (const std::string& line : outcome.lines) reports += line.find("Sanitizer:") != line.npos;
    EXPECT_EQ(reports, 0u) << joined(outcome);
    if (any) {
        EXPECT_GT(standInAt, last) << joined(outcome);
    }
}

}  // namespace crash_test
