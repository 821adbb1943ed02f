// The call sites in the dump: the sites that wrote most lately, and the whole catalogue as text
// for a tool.
#pragma once

#include <string>

namespace plog_internal {

// Appends the dump's lines of the call sites, each ending in '\n'.
void appendSiteDump(std::string& out);

// Every catalogued site, one line each (logSiteCatalogue()).
std::string siteCatalogueText();

}  // namespace plog_internal
