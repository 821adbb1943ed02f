// Warnings of the library's own, under the tag "pipelinelog": property values that are not
// plain numbers, and names that make a tag per call.
#include <dlfcn.h>
#include <unwind.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pipelineLog.h"
#include "pipelineLogCore.h"
#include "pipelineLogHooks.h"
#include "pipelineLogKeys.h"
#include "pipelineLogOutput.h"
#include "pipelineLogPlatform.h"
#include "pipelineLogValueNotes.h"

// Referenced weakly: without them, the code that made a tag by name is told apart only where it
// is a macro; without dladdr() it is named by its address alone.
#pragma weak dladdr
#pragma weak _Unwind_Backtrace
#pragma weak _Unwind_GetIP

namespace plog_internal {

// ---- Values that are not numbers ------------------------------------------------------------

namespace {

// Set once a raw value was kept: until then a plain value costs no lock.
std::atomic<bool> gRawValuesKept{false};

// Past this many distinct warnings (someone cycling values), no more are written.
constexpr size_t kMaxWarnedValues = 1024;

enum class ValueForm {
    Plain,            // digits, with an optional '-'
    Readable,         // leading white space or a '+': read as meant, not a plain number
    NoDigits,         // no digit where the number starts: reads 0
    TextAfterDigits,  // the digits are read, the rest ignored
    OutOfRange,       // beyond the int range: saturates
};

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// As atoi reads the value: white space, a sign, the digits; then what is left over.
ValueForm formOf(const char* value) {
    const char* at = value;
    while (*at == ' ' || (*at >= '\t' && *at <= '\r')) ++at;
    const bool readable = at != value || *at == '+';
    const bool negative = *at == '-';
    if (*at == '+' || *at == '-') ++at;
    if (!isDigit(*at)) return ValueForm::NoDigits;
    while (*at == '0' && isDigit(at[1])) ++at;
    int64_t magnitude = 0;
    int digits = 0;
    for (; isDigit(*at); ++at, ++digits) {
        if (digits < 11) magnitude = magnitude * 10 + (*at - '0');
    }
    if (*at != '\0') return ValueForm::TextAfterDigits;
    if (digits > 10 || magnitude > (negative ? -int64_t{INT_MIN} : int64_t{INT_MAX})) {
        return ValueForm::OutOfRange;
    }
    return readable ? ValueForm::Readable : ValueForm::Plain;
}

// The key as text for a record: bytes outside '!'..'~' as \xHH, as in the dump.
std::string printable(const char* key) {
    std::string quoted;
    appendQuoted(quoted, key, std::strlen(key));
    return quoted.substr(1, quoted.size() - 2);
}

// The level a liblog priority letter (or its word) stands for here, or -1. Fatal and assert are
// 0. Silent has no level of its own here: 0, fatal messages only, is the nearest that still ends
// the process on a fatal message.
int levelOfLetter(const char* value) {
    std::string word;
    for (const char* at = value; *at != '\0'; ++at) {
        if (*at == ' ' || (*at >= '\t' && *at <= '\r')) continue;
        word += static_cast<char>(*at >= 'A' && *at <= 'Z' ? *at - 'A' + 'a' : *at);
    }
    static const struct {
        const char* word;
        int level;
    } kWords[] = {{"v", 5},     {"verbose", 5}, {"d", 4},     {"debug", 4},   {"i", 3},
                  {"info", 3},  {"w", 2},       {"warn", 2},  {"warning", 2}, {"e", 1},
                  {"error", 1}, {"f", 0},       {"fatal", 0}, {"a", 0},       {"assert", 0},
                  {"s", 0},     {"silent", 0}};
    for (const auto& entry : kWords) {
        if (word == entry.word) return entry.level;
    }
    return -1;
}

// A value written as a hexadecimal number ("0x10", "-0X1f"), which atoi reads as 0: its value,
// or false when it is not one.
bool hexValue(const char* value, int64_t& out) {
    const char* at = value;
    while (*at == ' ' || (*at >= '\t' && *at <= '\r')) ++at;
    const bool negative = *at == '-';
    if (*at == '+' || *at == '-') ++at;
    if (at[0] != '0' || (at[1] != 'x' && at[1] != 'X') || at[2] == '\0') return false;
    int64_t magnitude = 0;
    for (at += 2; *at != '\0'; ++at) {
        int digit = -1;
        if (isDigit(*at)) digit = *at - '0';
        if (*at >= 'a' && *at <= 'f') digit = *at - 'a' + 10;
        if (*at >= 'A' && *at <= 'F') digit = *at - 'A' + 10;
        if (digit < 0) return false;
        if (magnitude <= INT64_MAX / 16) magnitude = magnitude * 16 + digit;
    }
    out = negative ? -magnitude : magnitude;
    return true;
}

// What a value that warns most likely meant, as a level in digits, and why; false when nothing
// in it says. A number beyond the int range stands for the level of the same effect: 6 lets every
// message through, -1 none.
bool meantLevel(const char* value, ValueForm form, int reads, int64_t& level, std::string& why) {
    const int letter = levelOfLetter(value);
    if (letter >= 0) {
        level = letter;
        return true;
    }
    int64_t hex = 0;
    const bool isHex = form == ValueForm::TextAfterDigits && hexValue(value, hex);
    if (form == ValueForm::OutOfRange || (isHex && (hex > INT_MAX || hex < INT_MIN))) {
        level = reads > 0 || hex > 0 ? PLOG_TRACE : -1;
        why = level > 0 ? ", which lets every message through, as that value does"
                        : ", which writes nothing, as that value does";
        return true;
    }
    if (isHex) {
        level = hex;
        why = ", which is " + printable(value) + " in decimal";
        return true;
    }
    if (form != ValueForm::TextAfterDigits) return false;
    level = reads;  // the digits before the text, as they are read now
    return true;
}

std::string warningText(const char* key, const char* value, int reads, bool isSwitch,
                        ValueForm form) {
    const std::string name = printable(key);
    std::string text = name + " is ";
    appendQuoted(text, value, std::strlen(value));
    switch (form) {
        case ValueForm::NoDigits:
            text += ", which is not a number";
            break;
        case ValueForm::TextAfterDigits: {
            int64_t hex = 0;
            text += hexValue(value, hex) ? ", which is hexadecimal"
                                         : ", which has text after its digits";
            break;
        }
        default:
            text += ", which is beyond the range of a level";
            break;
    }
    if (isSwitch) {
        text += ": the switch reads it as " + std::to_string(reads) +
                (reads != 0 ? ", on" : ", off");
        text += ".\nWrite 1 to turn it on (tags at the default 4 then log errors only) or 0 for "
                "off.";
        return text;
    }
    text += ": the tag reads it as level " + std::to_string(reads);
    if (reads == PLOG_FATAL) text += ", fatal messages only";
    const bool letter = levelOfLetter(value) >= 0;
    text += form == ValueForm::OutOfRange ? ".\nWrite a level within the int range instead"
                                          : ".\nWrite the level in digits instead";
    int64_t meant = 0;
    std::string why;
    if (meantLevel(value, form, reads, meant, why)) {
        text += ": setprop " + name + " " + std::to_string(meant) + why;
    }
    text += " (0 fatal, 1 error, 2 warn, 3 info, 4 debug, 5 verbose, 6 trace)";
    if (letter) {
        text += "\nliblog's letters are these levels: V=5 D=4 I=3 W=2 E=1 F=0 A=0; S has none: "
                "0 writes fatal messages only, -1 nothing";
    }
    return text;
}

}  // namespace

void noteValueRead(const char* key, const char* value, int reads, bool isSwitch) {
    const ValueForm form = formOf(value);
    const bool plain = form == ValueForm::Plain;
    const bool warns = form != ValueForm::Plain && form != ValueForm::Readable;
    // The dump keeps the raw text of tags' own values only, so a plain switch needs nothing.
    if (plain && (isSwitch || !gRawValuesKept.load(std::memory_order_relaxed))) return;
    if (isSwitch && !warns) return;
    ValueNotes& notes = valueNotes();
    {
        std::lock_guard<std::mutex> lock(notes.mutex);
        if (!isSwitch && plain) {
            notes.raw.erase(key);
        } else if (!isSwitch) {
            notes.raw[key] = value;
            gRawValuesKept.store(true, std::memory_order_relaxed);
        }
        if (!warns) return;
        if (notes.warned.size() >= kMaxWarnedValues) return;
        if (!notes.warned.insert(std::string(key) + '\0' + value).second) return;
    }
    // Written where the value is read, also inside a lookup that creates the tag: once per key
    // and value, one record, which is what a device's log write costs.
    const std::string text = warningText(key, value, reads, isSwitch, form);
    (void)__android_log_write(ANDROID_LOG_WARN, kLibraryTag, text.c_str());
}

// ---- Names made per call --------------------------------------------------------------------

namespace {

// The tags made by name so far, and the most recent of them: such tags are never freed, so their
// names can be read at any time. Release and acquire publish each tag to the thread that names it.
constexpr size_t kRecentNames = 8;
constexpr size_t kNameShown = 64;  // bytes of each name in the warning
std::atomic<uint64_t> gMadeByName{0};
std::atomic<const LogPriority*> gRecentByName[kRecentNames];

bool warnsOfManyNames(uint64_t made) {
    return made == 10000 || made == 100000;
}

constexpr size_t kOrigins = 16;  // origins told apart; the rest are counted together
constexpr size_t kOriginsShown = 3;

// Where `origin` is in the code, as the warning names it: a macro's file and line, or the image,
// offset and (where the image exports it) function of a return address. Read while the origin
// is making a tag: a site's entry is then alive, its component loaded.
std::string describe(const NameOrigin& origin) {
    char text[512];
    if (origin.site) {
        const auto* entry = static_cast<const plog_detail::SiteEntry*>(origin.at);
        (void)std::snprintf(text, sizeof(text), "%s:%d", entry->mFile, entry->mLine);
        return text;
    }
    Dl_info info{};
    if (&dladdr != nullptr && dladdr(origin.at, &info) != 0 && info.dli_fname != nullptr) {
        const char* slash = std::strrchr(info.dli_fname, '/');
        const uintptr_t offset = reinterpret_cast<uintptr_t>(origin.at) -
                                 reinterpret_cast<uintptr_t>(info.dli_fbase);
        (void)std::snprintf(text, sizeof(text), "%s+0x%" PRIxPTR "%s%s%s",
                            slash != nullptr ? slash + 1 : info.dli_fname, offset,
                            info.dli_sname != nullptr ? " (" : "",
                            info.dli_sname != nullptr ? info.dli_sname : "",
                            info.dli_sname != nullptr ? ")" : "");
        return text;
    }
    (void)std::snprintf(text, sizeof(text), "%p", origin.at);
    return text;
}

// The first return address on this thread's stack outside this library: the code that called
// _log() or findPriority(). Walked only when a name makes a tag.
struct CallerWalk {
    const void* libraryBase;
    const void* caller;
};

_Unwind_Reason_Code visitFrame(_Unwind_Context* context, void* state) {
    auto& walk = *static_cast<CallerWalk*>(state);
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the unwinder gives the address as an integer.
    const auto ip = reinterpret_cast<const void*>(_Unwind_GetIP(context));
    Dl_info info{};
    if (ip == nullptr || dladdr(ip, &info) == 0) return _URC_NORMAL_STOP;
    if (info.dli_fbase == walk.libraryBase) return _URC_NO_REASON;
    walk.caller = ip;
    return _URC_NORMAL_STOP;
}

NameOrigin callerOutsideLibrary() {
    if (&_Unwind_Backtrace == nullptr || &_Unwind_GetIP == nullptr || &dladdr == nullptr) {
        return {nullptr, false};
    }
    Dl_info self{};
    if (dladdr(reinterpret_cast<const void*>(&callerOutsideLibrary), &self) == 0) {
        return {nullptr, false};
    }
    CallerWalk walk{self.dli_fbase, nullptr};
    (void)_Unwind_Backtrace(visitFrame, &walk);
    return {walk.caller, false};
}

// Counts a tag made by `origin`, and returns the origins that made most, for a warning.
std::string countOrigin(const NameOrigin& origin, bool describeTop) {
    ValueNotes& notes = valueNotes();
    std::lock_guard<std::mutex> lock(notes.mutex);
    if (origin.at != nullptr) {
        auto found = std::find_if(notes.origins.begin(), notes.origins.end(),
                                  [&](const ValueNotes::Origin& o) { return o.at == origin.at; });
        if (found != notes.origins.end()) {
            ++found->made;
        } else if (notes.origins.size() < kOrigins) {
            notes.origins.push_back(ValueNotes::Origin{origin.at, describe(origin), 1});
        } else {
            ++notes.otherOrigins;
        }
    } else {
        ++notes.otherOrigins;
    }
    if (!describeTop) return "";
    std::vector<ValueNotes::Origin> top = notes.origins;
    std::sort(top.begin(), top.end(), [](const ValueNotes::Origin& a, const ValueNotes::Origin& b) {
        return a.made > b.made;
    });
    std::string text = "\nMade most by:";
    for (size_t i = 0; i < top.size() && i < kOriginsShown; ++i) {
        text += ' ' + top[i].where + " (" + std::to_string(top[i].made) + ")";
    }
    if (notes.otherOrigins != 0) {
        text += " elsewhere (" + std::to_string(notes.otherOrigins) + ")";
    }
    return text;
}

}  // namespace

void noteMadeByName(const LogPriority& tag) {
    const uint64_t made = gMadeByName.fetch_add(1, std::memory_order_relaxed) + 1;
    gRecentByName[made % kRecentNames].store(&tag, std::memory_order_release);
    // A macro's first pass says where it is; any other lookup is named by its caller.
    const NameOrigin origin = tNameOrigin.at != nullptr ? tNameOrigin : callerOutsideLibrary();
    const std::string origins = countOrigin(origin, warnsOfManyNames(made));
    if (__builtin_expect(!warnsOfManyNames(made), 1)) return;
    std::string text =
            std::to_string(made) +
            " tags made by name: every distinct name given to _log() (or to a macro's first "
            "pass at a line) is a tag for the life of the process, and a name built per call "
            "(a frame number, a pointer) makes one on every call. Keep the name fixed and put "
            "what varies in the text.\nThe most recent names, newest first:";
    for (uint64_t back = 0; back < kRecentNames && back < made; ++back) {
        const LogPriority* recent =
                gRecentByName[(made - back) % kRecentNames].load(std::memory_order_acquire);
        if (recent == nullptr) continue;
        const std::string& name = recent->mName;
        text += ' ';
        appendQuoted(text, name.data(), std::min(name.size(), kNameShown));
        if (name.size() > kNameShown) text += "...";
    }
    text += origins;
    (void)__android_log_write(ANDROID_LOG_WARN, kLibraryTag, text.c_str());
}

namespace {

// Subscribed when the library is loaded, before any tag can read its properties.
[[gnu::constructor]] void subscribeToValueReads() {
    g_coreHooks.valueRead.store(noteValueRead, std::memory_order_relaxed);
    g_coreHooks.madeByName.store(noteMadeByName, std::memory_order_relaxed);
}

}  // namespace

}  // namespace plog_internal
