// A fault inside the log's write while a flush writes a record: the crash's write writes that
// record, which the flush had taken and not finished. The program brings its own log writer,
// which faults at one record, as a device's would on a broken log buffer.
#define PLOG_RECORDER 1

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pipelineLog.h"
#include "pipelineLogPlatform.h"

namespace {
// Set in the child: the writer faults at the first record that holds "boom".
bool gFaultAtBoom = false;

// A load through a pointer into the unmapped first page, where the compiler cannot see it.
volatile int* volatile gFaultAddress = reinterpret_cast<volatile int*>(0x10);
[[noreturn]] void fault() {
    (void)*gFaultAddress;
    std::abort();  // not reached
}

struct Outcome {
    bool endedBySignal;  // or, under a sanitizer that reports the fault, by its exit code
    std::vector<std::string> lines;
};

// Runs `work` in a forked child whose stderr goes to a file; its end and its lines.
template <typename Work>
Outcome inChild(Work work) {
    char path[] = "/tmp/plogFaultTestXXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return {};
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        (void)dup2(fd, STDERR_FILENO);
        work();
        _exit(0);
    }
    close(fd);
    int status = 0;
    (void)waitpid(child, &status, 0);
    Outcome outcome{WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0), {}};
    if (FILE* file = std::fopen(path, "r")) {
        char line[4096];
        while (std::fgets(line, sizeof(line), file) != nullptr) {
            outcome.lines.emplace_back(line, strcspn(line, "\n"));
        }
        std::fclose(file);
    }
    unlink(path);
    return outcome;
}
}  // namespace

extern "C" {
char g_log_level[PROPERTY_VALUE_MAX] = "44";

// "<tag>: <text>" on stderr, in one write(2); signal-safe, as the crash's write calls it.
int __android_log_write(int, const char* tag, const char* text) {
    if (gFaultAtBoom && std::strstr(text, "boom") != nullptr) {
        gFaultAtBoom = false;
        fault();
    }
    char line[1200];
    const size_t tagLength = std::min<size_t>(std::strlen(tag), 100);
    const size_t textLength = std::min<size_t>(std::strlen(text), 1023);
    std::memcpy(line, tag, tagLength);
    std::memcpy(line + tagLength, ": ", 2);
    std::memcpy(line + tagLength + 2, text, textLength);
    line[tagLength + 2 + textLength] = '\n';
    (void)!write(STDERR_FILENO, line, tagLength + 3 + textLength);
    return 1;
}

int property_get(const char*, char* value, const char* default_value) {
    const size_t length = std::min<size_t>(std::strlen(default_value), PROPERTY_VALUE_MAX - 1);
    std::memcpy(value, default_value, length);
    value[length] = '\0';
    return static_cast<int>(length);
}
}

namespace {

TEST(RecorderFaultTest, RecordWhoseWriteFaultedIsWrittenByTheCrashWrite) {
    const Outcome outcome = inChild([] {
        LogPriority tag("RecFaultInWrite");
        tag.setLevel(PLOG_WARN);
        logRecordLevels("RecFaultInWrite", PLOG_TRACE);
        PLOGD(&tag, "before");
        PLOGD(&tag, "boom");
        PLOGD(&tag, "after");
        gFaultAtBoom = true;
        (void)logFlushRecorded();
    });
    EXPECT_TRUE(outcome.endedBySignal);
    std::string all;
    for (const std::string& line : outcome.lines) all += line + "\n";
    const auto count = [&](const std::string& text) {
        size_t found = 0;
        for (const std::string& line : outcome.lines) {
            if (line.size() >= text.size() &&
                line.compare(line.size() - text.size(), text.size(), text) == 0) {
                ++found;
            }
        }
        return found;
    };
    // "before" by the flush, then the crash's write: "boom", which the flush took, and "after".
    EXPECT_EQ(count("] before"), 1u) << all;
    EXPECT_EQ(count("] boom"), 1u) << all;
    EXPECT_EQ(count("] after"), 1u) << all;
    const size_t boom = static_cast<size_t>(
            std::find_if(outcome.lines.begin(), outcome.lines.end(),
                         [](const std::string& line) { return line.find("] boom") != line.npos; }) -
            outcome.lines.begin());
    const size_t after =
            static_cast<size_t>(std::find_if(outcome.lines.begin(), outcome.lines.end(),
                                             [](const std::string& line) {
                                                 return line.find("] after") != line.npos;
                                             }) -
                                outcome.lines.begin());
    EXPECT_LT(boom, after) << all;
}

}  // namespace
