// The message text: arbitrary bytes passed to __print_log_ as a "%s" argument, with widths,
// precisions and repetitions that make it any length, against a model of the formatted text
// cut to 1023 bytes. The program defines the platform symbols itself, so the log writer sees
// the raw buffer the library passes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzzSupport.h"
#include "pipelineLog.h"
#include "pipelineLogPlatform.h"

namespace {

constexpr size_t kTextBufferSize = 1024;  // the library's buffer; records hold at most 1023 bytes
constexpr size_t kHeaderSize = 5;         // mode, tag level, message level, a 16-bit number
const char kTagName[] = "printLogFuzzer";

struct Written {
    int calls = 0;
    int priority = 0;
    std::string tag, text;
};
Written gWritten;
int gWriteResult = 0;

// Android priorities: error 6, warn 5, info 4, debug 3, verbose and trace 2, anything else 3.
int modelPriority(int level) {
    switch (level) {
        case 1:
            return 6;
        case 2:
            return 5;
        case 3:
            return 4;
        case 5:
        case 6:
            return 2;
        default:
            return 3;
    }
}

std::string padded(const std::string& text, int width, bool left) {
    if (width <= 0 || static_cast<size_t>(width) <= text.size()) return text;
    const std::string fill(static_cast<size_t>(width) - text.size(), ' ');
    return left ? text + fill : fill + text;
}

}  // namespace

extern "C" {
char g_log_level[PROPERTY_VALUE_MAX] = "44";

// One record: the text must end in a NUL inside the library's buffer.
int __android_log_write(int prio, const char* tag, const char* text) {
    require(tag != nullptr && text != nullptr, "the writer gets a tag and a text");
    require(strnlen(text, kTextBufferSize) < kTextBufferSize,
            "the text is one NUL-terminated string within the buffer");
    ++gWritten.calls;
    gWritten.priority = prio;
    gWritten.tag = tag;
    gWritten.text = text;
    return gWriteResult;
}

// No properties: every tag reads the defaults.
int property_get(const char* /*key*/, char* value, const char* default_value) {
    const size_t length = strnlen(default_value, PROPERTY_VALUE_MAX - 1);
    std::memcpy(value, default_value, length);
    value[length] = '\0';
    return static_cast<int>(length);
}
}

// Input: the format mode, the tag's level and the message's level (signed bytes), a 16-bit
// number (width, precision, or the write's result), then the text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHeaderSize) return 0;
    const int mode = data[0] % 6;
    const int tagLevel = static_cast<int8_t>(data[1]);
    const int messageLevel = static_cast<int8_t>(data[2]);
    const int number = data[3] | (data[4] << 8);
    const int precision = static_cast<int16_t>(number);
    const std::string bytes(reinterpret_cast<const char*>(data) + kHeaderSize, size - kHeaderSize);
    const char* text = bytes.c_str();  // "%s" reads up to the first NUL
    const std::string arg(text);

    static LogPriority sTag(kTagName);
    sTag.setLevel(static_cast<pipeline_loglevel>(tagLevel));
    gWritten = Written{};
    gWriteResult = number - 0x8000;

    std::string formatted;
    LogMessage message(&sTag, static_cast<pipeline_loglevel>(messageLevel));
    int result = 0;
    switch (mode) {
        case 0:
            result = message.__print_log_("%s", text);
            formatted = arg;
            break;
        case 1:  // a negative precision counts as none
            result = message.__print_log_("%.*s", precision, text);
            formatted = precision < 0 ? arg : arg.substr(0, static_cast<size_t>(precision));
            break;
        case 2:
            result = message.__print_log_("%*s", number, text);
            formatted = padded(arg, number, false);
            break;
        case 3:
            result = message.__print_log_("%-*s", number, text);
            formatted = padded(arg, number, true);
            break;
        case 4:
            result = message.__print_log_("<%s|%s>", text, text);
            formatted = "<" + arg + "|" + arg + ">";
            break;
        default:
            result = message.__print_log_("%s%s%s%s", text, text, text, text);
            formatted = arg + arg + arg + arg;
            break;
    }
    message.mSilent = true;  // a fatal handle would end the run when destroyed

    const bool permitted = tagLevel >= messageLevel;
    require(message.permission() == permitted, "permission compares the levels as signed");
    if (!permitted) {
        require(gWritten.calls == 0 && result == 0, "a suppressed message writes nothing");
        return 0;
    }
    require(gWritten.calls == 1, "a permitted message writes one record");
    require(result == gWriteResult, "the write's result comes back unchanged");
    require(gWritten.priority == modelPriority(messageLevel), "the level maps to its priority");
    require(gWritten.tag == kTagName, "the record carries the tag's name");
    require(gWritten.text == formatted.substr(0, kTextBufferSize - 1),
            "the text is the formatted text cut to 1023 bytes");
    return 0;
}
