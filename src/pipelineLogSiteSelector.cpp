// The call-site selector's grammar: terms "file=", "line=", "func=", "format=" and "tag=", each at
// most once, separated by ','; the property's clauses "<selector>:<level>" separated by ';'.
#include "pipelineLogSiteSelector.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pipelineLogPattern.h"

namespace plog_internal {
namespace {

// A decimal line number of 1 to 2^31-1 taking all of `text`.
bool parseLine(const std::string& text, int64_t& line) {
    // Ten digits is the width of INT32_MAX (2147483647), so the sum cannot pass 9999999999 and
    // int64_t never overflows before the range check below. The bound counts leading zeros too: an
    // eleven-character "00000000001" is refused.
    if (text.empty() || text.size() > 10) return false;
    int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > INT32_MAX) return false;
    line = value;
    return true;
}

// "120" gives 120..120 and "100-180" gives both ends, inclusive. The split is at the first '-', so
// "-5", "100-" and "1-2-3" each leave a part that parseLine() refuses, and "180-100" fails the
// order test. A failure may leave lineFrom already written.
bool parseLines(const std::string& text, SiteSelector& selector) {
    const size_t dash = text.find('-');
    if (dash == std::string::npos) {
        if (!parseLine(text, selector.lineFrom)) return false;
        selector.lineTo = selector.lineFrom;
        return true;
    }
    return parseLine(text.substr(0, dash), selector.lineFrom) &&
           parseLine(text.substr(dash + 1), selector.lineTo) &&
           selector.lineFrom <= selector.lineTo;
}

// One "key=value" term into `selector`.
bool parseTerm(const std::string& term, SiteSelector& selector, std::string& error) {
    // Only the first '=' separates, so "format=a=b" has the value "a=b". Nothing is trimmed: "
    // tag=A" has the unknown key " tag".
    const size_t equals = term.find('=');
    if (equals == std::string::npos) {
        error = "term \"" + term + "\" has no '='";
        return false;
    }
    const std::string key = term.substr(0, equals);
    const std::string value = term.substr(equals + 1);
    // The flag, not the text, records that a term was given, so an empty value as in "func=" still
    // counts as a term and a second one is refused.
    const auto once = [&](bool& given, std::string& into) {
        if (given) {
            error = "term \"" + key + "\" given twice";
            return false;
        }
        given = true;
        into = value;
        return true;
    };
    if (key == "file") return once(selector.hasFile, selector.file);
    if (key == "func") return once(selector.hasFunction, selector.function);
    if (key == "format") return once(selector.hasFormat, selector.format);
    if (key == "tag") return once(selector.hasTag, selector.tag);
    if (key == "line") {
        // The line term has no flag of its own. parseLine() refuses 0, so a parsed term always
        // moves lineFrom off its default.
        if (selector.lineFrom != 0 || selector.lineTo != INT64_MAX) {
            error = "term \"line\" given twice";
            return false;
        }
        if (!parseLines(value, selector)) {
            error = "line \"" + value + "\" is neither a line nor a range of lines";
            return false;
        }
        return true;
    }
    error = "unknown term \"" + key + "\"";
    return false;
}

// A level as a property gives one: an optional sign and decimal digits, in the int32 range.
bool parseLevel(const std::string& text, pipeline_loglevel& level) {
    if (text.empty()) return false;
    // The sign is left out of the ten-digit bound, so "-2147483648" passes, while a sign alone is
    // refused. The range is tested after negation, as INT32_MIN has no positive counterpart in
    // int32.
    size_t at = text[0] == '-' || text[0] == '+' ? 1 : 0;
    if (at == text.size() || text.size() - at > 10) return false;
    int64_t value = 0;
    for (; at < text.size(); ++at) {
        if (text[at] < '0' || text[at] > '9') return false;
        value = value * 10 + (text[at] - '0');
    }
    if (text[0] == '-') value = -value;
    if (value < INT32_MIN || value > INT32_MAX) return false;
    level = static_cast<pipeline_loglevel>(value);
    return true;
}

// The result points into `file`, so it lives only as long as that string.
const char* baseName(const char* file) {
    const char* slash = std::strrchr(file, '/');
    return slash != nullptr ? slash + 1 : file;
}

}  // namespace

bool parseSiteSelector(const std::string& text, SiteSelector& selector, std::string& error) {
    // Starting from the defaults lets parseTerm() detect repeats within this text alone. After a
    // failure the terms parsed so far remain in `selector`.
    selector = SiteSelector{};
    if (text.empty()) {
        error = "empty selector";
        return false;
    }
    size_t from = 0;
    for (;;) {
        const size_t comma = text.find(',', from);
        // At the last term `comma` is npos, and substr() cuts the oversized count at the end of
        // the text. A trailing ',' yields an empty term, which fails for want of '='.
        const std::string term = text.substr(from, comma - from);
        if (!parseTerm(term, selector, error)) return false;
        if (comma == std::string::npos) return true;
        from = comma + 1;
    }
}

bool parseSiteSelections(const std::string& value, std::vector<SiteSelection>& selections,
                         std::string& error) {
    // Clauses gather here and reach `selections` only once all have parsed, so a failure leaves
    // the caller's list as it was. Their order is kept, and it matters: chosenLocked() takes the
    // last one that matches.
    std::vector<SiteSelection> parsed;
    size_t from = 0;
    // An empty value makes one blank pass and succeeds with no selections, which is how clearing
    // the property ends its levels. At the last clause `from` becomes size() + 1 and ends the
    // loop.
    while (from <= value.size()) {
        size_t semicolon = value.find(';', from);
        if (semicolon == std::string::npos) semicolon = value.size();
        const std::string clause = value.substr(from, semicolon - from);
        from = semicolon + 1;
        if (clause.find_first_not_of(' ') == std::string::npos) continue;
        // The last ':' lets a selector hold colons itself: "format=a:b:3" is the selector
        // "format=a:b" at level 3.
        const size_t colon = clause.rfind(':');
        SiteSelection selection;
        selection.text = clause;
        std::string why;
        if (colon == std::string::npos) {
            why = "no \":<level>\"";
        } else if (!parseLevel(clause.substr(colon + 1), selection.level)) {
            why = "level \"" + clause.substr(colon + 1) + "\" is no integer";
        } else if (!parseSiteSelector(clause.substr(0, colon), selection.selector, why)) {
            // `why` says it
        } else {
            parsed.push_back(std::move(selection));
            continue;
        }
        error = "\"";
        error += clause;
        error += "\": ";
        error += why;
        return false;
    }
    selections = std::move(parsed);
    return true;
}

bool siteSelected(const SiteSelector& selector, const char* file, int32_t line,
                  const char* function, const char* format, const char* tag) {
    // With no line term the bounds are 0..INT64_MAX, so this one test needs no flag.
    if (line < selector.lineFrom || line > selector.lineTo) return false;
    if (selector.hasFile && !patternMatches(selector.file, baseName(file != nullptr ? file : ""))) {
        return false;
    }
    if (selector.hasFunction &&
        !patternMatches(selector.function, function != nullptr ? function : "")) {
        return false;
    }
    // A missing format fails even "format=*", whereas a missing file or function is matched as an
    // empty string.
    if (selector.hasFormat && (format == nullptr || !patternMatches(selector.format, format))) {
        return false;
    }
    // A site that has not found its tag fails a tag term, so the selection has to be applied again
    // once the tag is known.
    return !selector.hasTag || (tag != nullptr && patternMatches(selector.tag, tag));
}

}  // namespace plog_internal
