// The grammar that selects call sites, for logSetSiteLevel() and "persist.vendor.cam.plog.sites":
// parsing a selector and matching it against a catalogued site. Pure functions, no state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pipelineLog.h"

namespace plog_internal {

// Terms, all of which a site must match; a term not given matches every site. Globs take the
// pattern grammar of logSetLevels(): each '*' any run of bytes, every other byte itself.
struct SiteSelector {
    bool hasFile = false, hasFunction = false, hasFormat = false, hasTag = false;
    std::string file;      // the base name of the site's file
    std::string function;  // the calling function's name
    std::string format;    // the whole format
    std::string tag;       // the name of the site's tag
    int64_t lineFrom = 0;  // lines lineFrom..lineTo; 0..INT64_MAX when not given
    int64_t lineTo = INT64_MAX;
};

// One clause of the property: a selector and the level it gives.
struct SiteSelection {
    SiteSelector selector;
    pipeline_loglevel level;
    std::string text;  // the clause as written, for the warnings and the dump
};

// Parses `text`, terms separated by ',' ("file=isp*.cpp,line=100-180,tag=CamIsp*"), into
// `selector`. False, with `error` saying why, for an empty selector, an unknown or repeated term,
// or a line that is not a number or a range of two.
bool parseSiteSelector(const std::string& text, SiteSelector& selector, std::string& error);

// Parses the property's value, clauses separated by ';', each "<selector>:<level>" (the level
// after the last ':', an integer as a property level is): all or nothing. Blank clauses are
// skipped. False, with `error` naming the clause, when one does not parse.
bool parseSiteSelections(const std::string& value, std::vector<SiteSelection>& selections,
                         std::string& error);

// Whether a site matches: its file's base name, line, function, format and, for a tag term, the
// name of the tag it found (null while it has none: no match).
bool siteSelected(const SiteSelector& selector, const char* file, int32_t line,
                  const char* function, const char* format, const char* tag);

}  // namespace plog_internal
