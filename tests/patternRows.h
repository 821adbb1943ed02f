// The table of patterns and names that every test of the pattern grammar shares, so that the
// calls and the property that take a pattern are held to the same rows.
#pragma once

#include <ostream>
#include <vector>

struct PatternRow {
    const char* label;
    const char* pattern;
    const char* name;
    bool covers;
};

inline void PrintTo(const PatternRow& row, std::ostream* out) {
    *out << '"' << row.pattern << "\" on \"" << row.name << '"';
}

// Kept free of ',', ':' and spaces, which the record property's list gives a meaning of its own.
// A test puts a prefix of its own in front of both the pattern and the name.
inline const std::vector<PatternRow> kPatternRows = {
        {"ExactNamesItself", "CamIsp1", "CamIsp1", true},
        {"ExactIsNoPrefix", "CamIsp1", "CamIsp10", false},
        {"ExactIsCaseSensitive", "CamIsp1", "camIsp1", false},
        {"ExactIsNoLongerName", "CamIsp10", "CamIsp1", false},
        {"TrailingStarIsAPrefix", "CamIsp1*", "CamIsp10", true},
        {"TrailingStarCoversTheNameItself", "CamIsp1*", "CamIsp1", true},
        {"TrailingStarNeedsThePrefix", "CamIsp1*", "CamIsp", false},
        {"StarInsideMatchesAnyRun", "Cam*0", "CamIsp0", true},
        {"StarInsideNeedsTheEnd", "Cam*0", "CamIsp1", false},
        {"StarInsideNeedsTheLastByte", "Cam*0", "CamIsp01", false},
        {"StarInsideMatchesNothingToo", "Cam*Isp", "CamIsp", true},
        {"BytesAfterStarCount", "Cam*Jpeg", "CamIsp", false},
        {"StarsRetryLaterBytes", "C*p*1", "CamIsp0Isp1", true},
        {"StarRetriesARepeatedEnd", "*ab", "aab", true},
        {"TwoStarsAsOne", "Cam**0", "CamIsp0", true},
        {"LoneStarCoversEveryName", "*", "AnyName", true},
        {"StarInTheNameIsOrdinary", "Cam*", "Cam*Isp", true},
        {"ExactStarNameIsNoWildcard", "Ca", "Ca*", false},
};
