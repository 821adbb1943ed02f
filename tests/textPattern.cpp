/*
 * Runs std::regex behind the header's incomplete type; both queries copy what they find into
 * strings the TextMatch owns, so a result outlives the searched text.
 */
#include "textPattern.h"

#include <regex>

struct TextPattern::Compiled {
    std::regex regex;
};

namespace {

TextMatch matchOf(const std::smatch& found) {
    std::vector<std::string> groups;
    std::vector<bool> matched;
    // The flag tells a group that matched nothing from one that took no part: "(a)|(b)" on "b"
    // gives "b", "", "b" with true, false, true.
    for (const auto& group : found) {
        groups.push_back(group.str());
        matched.push_back(group.matched);
    }
    return TextMatch(std::move(groups), std::move(matched), found.suffix().str());
}

}  // namespace

// A malformed pattern throws std::regex_error here.
TextPattern::TextPattern(const std::string& pattern)
    : mCompiled(std::make_unique<Compiled>(Compiled{std::regex(pattern)})) {}

// Must stand where Compiled is complete, since unique_ptr deletes it.
TextPattern::~TextPattern() = default;

bool TextPattern::matches(const std::string& text, TextMatch* match) const {
    std::smatch found;
    if (!std::regex_match(text, found, mCompiled->regex)) return false;
    if (match != nullptr) *match = matchOf(found);
    return true;
}

bool TextPattern::occursIn(const std::string& text, TextMatch* match) const {
    std::smatch found;
    // On failure `match` keeps its earlier contents.
    if (!std::regex_search(text, found, mCompiled->regex)) return false;
    if (match != nullptr) *match = matchOf(found);
    return true;
}
