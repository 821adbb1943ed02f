// The recorder's check of a format: in a read-only segment of a loaded image, and free of
// conversions a replay must not make.
#include "pipelineLogRecordImage.h"

#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <cstddef>

#include "pipelineLogRecordCapture.h"
#include "pipelinelog/capture.h"

// Referenced weakly: without it, a format is checked by dladdr() alone (in a loaded image,
// read-only or not).
#pragma weak dl_iterate_phdr

namespace plog_internal::recorder {

namespace {

bool isFlag(char c) {
    return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0' || c == '\'' || c == 'I';
}
bool isLength(char c) {
    return c == 'h' || c == 'l' || c == 'L' || c == 'q' || c == 'j' || c == 'z' || c == 't';
}

}  // namespace

bool scanFormat(const char* format, uint64_t* stringMask, bool* usesErrno) {
    uint64_t mask = 0;
    unsigned next = 0;
    bool replayable = true;
    bool errnoText = false;
    for (const char* c = format; *c != '\0'; ++c) {
        if (*c != '%') continue;
        if (*++c == '%') continue;
        const auto positional = [&c](unsigned* index) {
            const char* digits = c;
            unsigned value = 0;
            while (*digits >= '0' && *digits <= '9') value = value * 10 + unsigned(*digits++ - '0');
            if (digits == c || *digits != '$' || value == 0) return false;
            *index = value - 1;
            c = digits + 1;
            return true;
        };
        unsigned index = 0;
        const bool explicitIndex = positional(&index);
        while (isFlag(*c)) ++c;
        for (int part = 0; part < 2; ++part) {  // the width, then the precision
            if (part == 1) {
                if (*c != '.') break;
                ++c;
            }
            if (*c == '*') {
                ++c;
                unsigned starIndex = 0;
                if (!positional(&starIndex)) ++next;
            } else {
                while (*c >= '0' && *c <= '9') ++c;
            }
        }
        bool wide = false;
        while (isLength(*c)) wide |= *c++ == 'l';
        if (*c == '\0') break;
        if (*c == 'm') {
            errnoText = true;
            continue;
        }
        if (!explicitIndex) index = next++;
        if (*c == 'n') replayable = false;
        if (*c == 's' && !wide && index < 64) mask |= uint64_t{1} << index;
    }
    *stringMask = mask;
    *usesErrno = errnoText;
    return replayable;
}

namespace {

struct SegmentLookup {
    uintptr_t address;
    bool found;
    bool readOnly;
};

int findSegment(dl_phdr_info* info, size_t, void* data) {
    auto* lookup = static_cast<SegmentLookup*>(data);
    bool inRelro = false;
    for (size_t i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD && segment.p_type != PT_GNU_RELRO) continue;
        const uintptr_t start = info->dlpi_addr + segment.p_vaddr;
        if (lookup->address - start >= segment.p_memsz) continue;
        if (segment.p_type == PT_GNU_RELRO) {
            inRelro = true;  // writable until relocated
        } else {
            lookup->found = true;
            lookup->readOnly = (segment.p_flags & PF_W) == 0;
        }
    }
    if (lookup->found) lookup->readOnly &= !inRelro;
    return lookup->found ? 1 : 0;
}

}  // namespace

// A format may be kept by its address only where nothing can change or free it: in a segment of
// a loaded image that is not writable (a literal, not a buffer, not a writable global array).
bool inReadOnlyImage(const char* format) {
    if (&dl_iterate_phdr != nullptr) {
        SegmentLookup lookup{reinterpret_cast<uintptr_t>(format), false, false};
        (void)dl_iterate_phdr(findSegment, &lookup);
        return lookup.found && lookup.readOnly;
    }
    Dl_info info{};
    return dladdr(format, &info) != 0 && info.dli_fbase != nullptr;
}

}  // namespace plog_internal::recorder

using plog_internal::recorder::gDroppedAtCapture;
using plog_internal::recorder::inReadOnlyImage;
using plog_internal::recorder::KeepErrno;
using plog_internal::recorder::scanFormat;

plog_detail::FormatAccepted plog_detail::acceptRecordedFormat(RecordSite* site,
                                                              const char* format) {
    const KeepErrno keep;
    uint64_t stringMask = 0;
    bool usesErrno = false;
    if (format == nullptr || !inReadOnlyImage(format) ||
        !scanFormat(format, &stringMask, &usesErrno)) {
        site->mRejected.store(format, std::memory_order_relaxed);
        gDroppedAtCapture.fetch_add(1, std::memory_order_relaxed);
        return FormatAccepted::Refused;
    }
    if (usesErrno) {
        site->mErrnoFormat.store(format, std::memory_order_relaxed);
        return FormatAccepted::KeptWithErrno;
    }
    site->mFormat.store(format, std::memory_order_relaxed);
    return FormatAccepted::Kept;
}
