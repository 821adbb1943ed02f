// The call-site selector: parsing any text never crashes or hangs; a selector that parses
// matches a site exactly when every term it gives matches (checked against a model of the
// terms); a property value that does not parse leaves the selections as they were; and through
// the library, a selector that does not parse is refused with a warning record and changes no
// site's level.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzzSupport.h"
#include "pipelineLog.h"
#include "pipelineLogHost.h"
#include "pipelineLogPattern.h"
#include "pipelineLogSiteSelector.h"

namespace {

using plog_internal::SiteSelector;

// '*' any run of bytes, every other byte itself (the pattern grammar's model of its own: a
// match built up from the ends, as in ruleMatchFuzzer).
bool modelMatches(const std::string& pattern, const std::string& text) {
    std::vector<char> matches(text.size() + 1, 0);
    matches[text.size()] = 1;
    for (size_t i = pattern.size(); i-- > 0;) {
        std::vector<char> longer(text.size() + 1, 0);
        for (size_t j = text.size() + 1; j-- > 0;) {
            longer[j] = pattern[i] == '*'
                                ? matches[j] || (j < text.size() && longer[j + 1])
                                : j < text.size() && pattern[i] == text[j] && matches[j + 1];
        }
        matches.swap(longer);
    }
    return matches[0] != 0;
}

std::string baseName(const std::string& file) {
    const size_t slash = file.rfind('/');
    return slash == std::string::npos ? file : file.substr(slash + 1);
}

bool modelSelected(const SiteSelector& s, const std::string& file, int32_t line,
                   const std::string& function, const std::string& format, const std::string* tag) {
    return line >= s.lineFrom && line <= s.lineTo &&
           (!s.hasFile || modelMatches(s.file, baseName(file))) &&
           (!s.hasFunction || modelMatches(s.function, function)) &&
           (!s.hasFormat || modelMatches(s.format, format)) &&
           (!s.hasTag || (tag != nullptr && modelMatches(s.tag, *tag)));
}

// The one site of this target: its format says whether it is written.
int fuzzSite() {
    return PLOGV("SiteFuzz", "site-fuzz");
}

}  // namespace

// Fields: the selector, a property value, then a site's file, line, function, format and tag
// (the tag absent when that field is missing). NULs stay in the text, as a C string ends there.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string> fields = splitFields(data, size);
    const auto field = [&fields](size_t i) {
        return i < fields.size() ? fields[i] : std::string();
    };
    const std::string text = field(0);

    SiteSelector selector;
    std::string error;
    const bool parsed = plog_internal::parseSiteSelector(text, selector, error);
    require(parsed || !error.empty(), "a refused selector says why");
    if (parsed) {
        // The site's texts as C strings: up to their first NUL.
        const std::string file = field(2).c_str();
        const std::string function = field(4).c_str();
        const std::string format = field(5).c_str();
        const std::string tag = field(6).c_str();
        const int32_t line = static_cast<int32_t>(modelReadInt(field(3)));
        const bool withTag = fields.size() > 6;
        require(plog_internal::siteSelected(selector, file.c_str(), line, function.c_str(),
                                            format.c_str(), withTag ? tag.c_str() : nullptr) ==
                        modelSelected(selector, file, line, function, format,
                                      withTag ? &tag : nullptr),
                "a site is selected when every given term matches it");
    }

    std::vector<plog_internal::SiteSelection> selections(1);
    selections[0].text = "kept";
    if (!plog_internal::parseSiteSelections(field(1), selections, error)) {
        require(selections.size() == 1 && selections[0].text == "kept",
                "a property value that does not parse changes nothing");
    }

    // Through the library: a selector that does not parse is warned and changes nothing.
    plog_host::startCapture();
    const int before = fuzzSite();
    const int matched = logSetSiteLevel(text, PLOG_TRACE);
    require((matched < 0) == !parsed, "the library refuses exactly what does not parse");
    if (!parsed) {
        require(fuzzSite() == before, "a refused selector changes no level");
        bool warned = false;
        for (const plog_host::Record& record : plog_host::capturedRecords()) {
            warned |= record.tag == "pipelinelog" && record.text.find("site selector") == 0;
        }
        require(warned, "a refused selector is warned");
    }
    logClearSiteLevels();
    plog_host::stopCapture();
    return 0;
}
