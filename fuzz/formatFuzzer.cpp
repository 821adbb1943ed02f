// The library's printf formatter against the C library's vsnprintf: a format of literal bytes and
// conversions (every flag, width and precision, also *, every length, the conversions it handles
// and some it leaves to vsnprintf) drawn from the input with its arguments, formatted by both into
// buffers of 1024 bytes and of a drawn size; the results and the bytes must be the same.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzzSupport.h"
#include "pipelineLogFormat.h"

namespace {

// Integer, pointer and string arguments travel in 64-bit slots, doubles in their own: both
// 64-bit ABIs read each kind in order from its own registers, and from the stack in order past
// them, so every conversion takes the next slot of its kind whatever its length.
constexpr int kSlots = 8;

struct Input {
    const uint8_t* data;
    size_t size;
    uint8_t byte() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    uint64_t word() {
        uint64_t value = 0;
        for (int i = 0; i < 8; ++i) value = value << 8 | byte();
        return value;
    }
};

std::string longText() {
    return std::string(1500, 'w');
}

const char* stringArgument(uint8_t pick) {
    static const std::string sLong = longText();
    static const char* const sStrings[] = {nullptr,          "",           "a", "camera3",
                                           "\xff\x80 bytes", sLong.c_str()};
    return sStrings[pick % (sizeof sStrings / sizeof sStrings[0])];
}

uint64_t integerArgument(Input& in) {
    static const uint64_t sSpecial[] = {
            0,          1,   UINT64_MAX, 0x80000000u, 0xFFFFFFFF80000000u, 0x8000000000000000u,
            0x7FFFFFFF, 255, 0x80,       0x8000,      0x7FFFFFFFFFFFFFFFu};
    const uint8_t how = in.byte();
    if (how < 96) return sSpecial[how % (sizeof sSpecial / sizeof sSpecial[0])];
    if (how < 160) return in.byte();
    return in.word();
}

double doubleArgument(Input& in) {
    static const double sSpecial[] = {0.0,
                                      -0.0,
                                      0.125,
                                      0.5,
                                      1.5,
                                      2.5,
                                      1e308,
                                      4.9e-324,
                                      1e-300,
                                      9.9999995,
                                      99.95,
                                      0.05,
                                      1e15,
                                      1e16,
                                      123456.0,
                                      1e-5,
                                      1e-4,
                                      33.3333,
                                      __builtin_inf(),
                                      -__builtin_inf(),
                                      __builtin_nan(""),
                                      -__builtin_nan(""),
                                      2.2250738585072014e-308,
                                      1.7976931348623157e308};
    const uint8_t how = in.byte();
    if (how < 128) return sSpecial[how % (sizeof sSpecial / sizeof sSpecial[0])];
    if (how < 192) {
        // A decimal of a few digits at a random scale: where rounding ties and carries live.
        const double value = static_cast<double>(in.byte() | in.byte() << 8);
        static const double sScales[] = {1, 10, 100, 1000, 1e-1, 1e-2, 1e-3, 1e-4, 1e6, 1e20};
        return value / sScales[in.byte() % (sizeof sScales / sizeof sScales[0])];
    }
    const uint64_t bits = in.word();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// A width or precision in digits: mostly small, now and then past the 1024-byte cut.
void appendNumber(std::string& format, Input& in) {
    const uint8_t how = in.byte();
    const unsigned value = how < 200 ? how % 48u : how < 240 ? 1000u + how : 5000u;
    format += std::to_string(value);
}

int starArgument(Input& in) {
    const uint8_t how = in.byte();
    if (how < 200) return how % 48 - 8;
    if (how < 250) return 1000 + how;
    return -3000;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    const size_t bufferSize = in.byte() * 5u;  // 0 to 1275: around the cut, and tiny
    std::string format;
    uint64_t integers[kSlots] = {};
    double doubles[kSlots] = {};
    int integerCount = 0;
    int doubleCount = 0;
    for (int piece = 0; piece < 12 && in.size > 0; ++piece) {
        const uint8_t kind = in.byte();
        if (kind < 80) {
            const char c = static_cast<char>(kind % 3 == 0 ? ' ' + kind % 90 : 'a' + kind % 26);
            format += c == '%' ? 'q' : c;
            continue;
        }
        if (kind < 84) {
            format += "%%";
            continue;
        }
        if (integerCount + 3 > kSlots || doubleCount + 1 > kSlots) break;
        format += '%';
        const uint8_t flags = in.byte();
        for (int bit = 0; bit < 5; ++bit) {
            if ((flags >> bit & 1) != 0) format += "-+ #0"[bit];
        }
        const uint8_t width = in.byte() % 4;
        if (width == 1) appendNumber(format, in);
        if (width == 2) {
            format += '*';
            integers[integerCount++] = static_cast<uint64_t>(starArgument(in));
        }
        const uint8_t precision = in.byte() % 5;
        if (precision == 1) format += '.';
        if (precision == 2) {
            format += '.';
            appendNumber(format, in);
        }
        if (precision == 3) {
            format += ".*";
            integers[integerCount++] = static_cast<uint64_t>(starArgument(in));
        }
        static const char kConversions[] = "diuxXocspfFeEgGaAmyd%";
        const char conversion = kConversions[in.byte() % (sizeof kConversions - 1)];
        static const char* const kLengths[] = {"", "", "", "hh", "h", "l", "ll", "z", "j", "t"};
        const char* length = kLengths[in.byte() % (sizeof kLengths / sizeof kLengths[0])];
        // No wide strings (they would be read past the narrow strings' ends) and no long double.
        if (conversion == 's' || conversion == 'p') length = "";
        if (std::strchr("fFeEgGaA", conversion) != nullptr && *length != '\0') length = "l";
        format += length;
        format += conversion;
        if (std::strchr("diuxXoc", conversion) != nullptr) {
            integers[integerCount++] = integerArgument(in);
        } else if (conversion == 's') {
            integers[integerCount++] = reinterpret_cast<uintptr_t>(stringArgument(in.byte()));
        } else if (conversion == 'p') {
            integers[integerCount++] = integerArgument(in);
        } else if (std::strchr("fFeEgGaA", conversion) != nullptr) {
            doubles[doubleCount++] = doubleArgument(in);
        }
    }

    static char own[8192];
    static char platform[8192];
    const size_t sizes[] = {1024, bufferSize};
    for (const size_t bufferBytes : sizes) {
        std::memset(own, 0x5A, sizeof own);
        std::memset(platform, 0x5A, sizeof platform);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#define PLOG_FUZZ_ARGUMENTS                                                                       \
    format.c_str(), integers[0], integers[1], integers[2], integers[3], integers[4], integers[5], \
            integers[6], integers[7], doubles[0], doubles[1], doubles[2], doubles[3], doubles[4], \
            doubles[5], doubles[6], doubles[7]
        const int ownResult = plog_internal::formatBytes(own, bufferBytes, PLOG_FUZZ_ARGUMENTS);
        const int platformResult = std::snprintf(platform, bufferBytes, PLOG_FUZZ_ARGUMENTS);
#undef PLOG_FUZZ_ARGUMENTS
#pragma GCC diagnostic pop
        if (ownResult != platformResult || std::memcmp(own, platform, sizeof own) != 0) {
            std::fprintf(stderr, "format \"%s\" size %zu: own %d, platform %d\n", format.c_str(),
                         bufferBytes, ownResult, platformResult);
            std::fprintf(stderr, "own:      %.200s\nplatform: %.200s\n", own, platform);
            for (int i = 0; i < kSlots; ++i) {
                std::fprintf(stderr, "slot %d: integer %#llx, double %a\n", i,
                             static_cast<unsigned long long>(integers[i]), doubles[i]);
            }
            require(false, "the formatter's text differs from vsnprintf's");
        }
    }
    return 0;
}
