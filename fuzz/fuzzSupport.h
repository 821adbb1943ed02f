// Small helpers shared by the fuzz targets: reading an input as fields, and failing a check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// The first byte of the input separates the fields that follow it, so any other byte, NUL
// included, can stand in a field. An empty input has no fields.
inline std::vector<std::string> splitFields(const uint8_t* data, size_t size) {
    std::vector<std::string> fields;
    if (size == 0) return fields;
    const char separator = static_cast<char>(data[0]);
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    size_t start = 0;
    for (;;) {
        const size_t end = rest.find(separator, start);
        fields.push_back(
                rest.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return fields;
}

// A model mismatch is a finding: abort, so that libFuzzer keeps the input as a crash.
inline void require(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}
