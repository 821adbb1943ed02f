// Small helpers shared by the fuzz targets: reading an input as fields, and failing a check.
#pragma once

#include <climits>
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

// atoi's reading, with values past the int range held at its ends: white space, an optional
// sign, then as many decimal digits as follow.
inline int modelReadInt(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long magnitude = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        magnitude = magnitude * 10 + (text[i] - '0');
        if (magnitude > 1LL << 32) magnitude = 1LL << 32;  // beyond both ends; stop growing
    }
    const long long value = negative ? -magnitude : magnitude;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}
