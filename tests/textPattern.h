// Regular expressions for the tests that check the shape of a text. <regex> is compiled once, in
// textPattern.cpp: each unit that included it took seconds longer to build.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

// What one match found: the text of each group, the whole match first.
class TextMatch {
  public:
    TextMatch() = default;
    TextMatch(std::vector<std::string> groups, std::vector<bool> matched, std::string suffix)
        : mGroups(std::move(groups)), mMatched(std::move(matched)), mSuffix(std::move(suffix)) {}

    // Group `group`'s text; empty for a group that took no part in the match.
    const std::string& str(size_t group) const { return mGroups.at(group); }
    // Whether group `group` took part in the match.
    bool matched(size_t group) const { return mMatched.at(group); }
    // The text after the match.
    const std::string& suffix() const { return mSuffix; }

  private:
    std::vector<std::string> mGroups;
    std::vector<bool> mMatched;
    std::string mSuffix;
};

// An ECMAScript regular expression, compiled when constructed.
class TextPattern {
  public:
    explicit TextPattern(const std::string& pattern);
    ~TextPattern();
    TextPattern(const TextPattern&) = delete;
    TextPattern& operator=(const TextPattern&) = delete;

    // Whether the pattern matches the whole of `text`; fills `match` when it does.
    bool matches(const std::string& text, TextMatch* match = nullptr) const;
    // Whether the pattern matches some part of `text`, the first such part in `match`.
    bool occursIn(const std::string& text, TextMatch* match = nullptr) const;

  private:
    struct Compiled;
    std::unique_ptr<Compiled> mCompiled;
};
