// The recorder's tests' fixture and readers of what it writes: the text of a recorded line, the
// lines of one tag, and the figures of the dump.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testSupport.h"
#include "textPattern.h"

namespace recorder_test {

inline const TextPattern kRecordedPrefix(R"(^\[recorded \d\d:\d\d:\d\d\.\d{6} tid (\d+)\] )");

// The text of a recorded line without its prefix; the thread id in `tid`.
inline std::string recordedText(const std::string& line, long* tid = nullptr) {
    TextMatch match;
    if (!kRecordedPrefix.occursIn(line, &match)) {
        ADD_FAILURE() << "not a recorded line: " << line;
        return line;
    }
    if (tid != nullptr) *tid = std::stol(match.str(1));
    return match.suffix();
}

inline std::vector<std::string> recordedTexts(const std::vector<plog_host::Record>& records,
                                              const std::string& tag) {
    std::vector<std::string> texts;
    for (const auto& record : records) {
        if (record.tag == tag) texts.push_back(recordedText(record.text));
    }
    return texts;
}

// Puts back what a test changes in the recorder, and retires what it left recorded.
class RecorderTest : public ::testing::Test {
  protected:
    void TearDown() override {
        for (const std::string& pattern : mPatterns) logClearRecording(pattern);
        logSetRecorderSize(128 * 1024);
        logSetRecordedWriteLimit(200);
        RecordCapture quiet;
        (void)logFlushRecorded();
    }

    // A tag at PLOG_WARN, recorded up to `level`.
    LogPriority* recordedTag(const std::string& base, pipeline_loglevel level = PLOG_TRACE) {
        const std::string name = freshName(base);
        LogPriority* tag = Logger::instance()->findPriority(name);
        tag->setLevel(PLOG_WARN);
        record(name, level);
        return tag;
    }

    void record(const std::string& pattern, pipeline_loglevel level) {
        logRecordLevels(pattern, level);
        mPatterns.push_back(pattern);
    }

    // What logFlushRecorded() writes, and its count.
    std::vector<plog_host::Record> flush(int* count = nullptr) {
        RecordCapture capture;
        const int written = logFlushRecorded();
        if (count != nullptr) *count = written;
        return capture.records();
    }

  private:
    std::vector<std::string> mPatterns;
};

// The recorder's `dropped` figure in the dump.
inline uint64_t droppedFigure() {
    const std::string dump = logDumpString();
    const size_t at = dump.find(" dropped=");
    if (at == std::string::npos) {
        ADD_FAILURE() << "no dropped figure in: " << dump;
        return 0;
    }
    return std::stoull(dump.substr(at + sizeof(" dropped=") - 1));
}

}  // namespace recorder_test
