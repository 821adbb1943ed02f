#pragma once

#include <string>
#include <utility>
#include <vector>

// Realistic tag names: prefix + component + role, the first 200 of them 5 to 23 bytes after
// "Cam", 157 of them within std::string's in-place size; past the first 200, a number follows.
inline std::vector<std::string> realisticNames(const std::string& prefix, size_t count) {
    static const char* const kComponents[] = {"Isp",    "Hal3",  "Sensor", "Jpeg",    "Aec",
                                              "Awb",    "Af",    "Lsc",    "Tnr",     "Eis",
                                              "Face",   "Flash", "Meta",   "Buffer",  "Request",
                                              "Stream", "Pipe",  "Sync",   "Control", "Device"};
    static const char* const kRoles[] = {"",     "Mgr",    "Node",       "Ctrl",          "Thread",
                                         "Pool", "Worker", "Dispatcher", "ResultHandler", "Stats"};
    std::vector<std::string> names;
    for (size_t i = 0; names.size() < count; ++i) {
        std::string name = prefix + kComponents[i % 20] + kRoles[i / 20 % 10];
        if (i >= 200) name += std::to_string(i / 200);
        names.push_back(std::move(name));
    }
    return names;
}
