// Small helpers shared by the tests: record capture, properties and registry queries.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipelineLog.h"
#include "pipelineLogHost.h"
#include "pipelineLogPlatform.h"

// Keeps the records written while it lives, and makes every write return `result`.
class RecordCapture {
  public:
    explicit RecordCapture(int result = 1) { plog_host::startCapture(result); }
    ~RecordCapture() { plog_host::stopCapture(); }
    RecordCapture(const RecordCapture&) = delete;
    RecordCapture& operator=(const RecordCapture&) = delete;
    std::vector<plog_host::Record> records() const { return plog_host::capturedRecords(); }
};

inline std::string levelKey(const std::string& name) {
    return "persist.vendor.cam.plog." + name;
}

inline void setProperty(const std::string& key, const std::string& value) {
    ASSERT_EQ(property_set(key.c_str(), value.c_str()), 0) << key;
}

inline pipeline_loglevel levelOf(const LogPriority* tag) {
    return __atomic_load_n(&tag->mLevel, __ATOMIC_RELAXED);
}

// The levels of the rules named exactly `name`, oldest first.
inline std::vector<int> ruleLevels(const Logger& registry, const std::string& name) {
    std::vector<int> levels;
    for (const LevelEntry& rule : registry.mLevelList) {
        if (rule.name == name) levels.push_back(rule.level);
    }
    return levels;
}

inline bool isRegistered(const Logger& registry, LogPriority* tag) {
    return registry.mPriorities.count(tag) == 1;
}

// Sets the global override digit for the test's lifetime.
class OverrideDigit {
  public:
    explicit OverrideDigit(char digit) : mSaved(g_log_level[1]) { g_log_level[1] = digit; }
    ~OverrideDigit() { g_log_level[1] = mSaved; }
    OverrideDigit(const OverrideDigit&) = delete;
    OverrideDigit& operator=(const OverrideDigit&) = delete;

  private:
    char mSaved;
};
