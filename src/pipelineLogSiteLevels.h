// Levels per call site: the selections of logSetSiteLevel() and "persist.vendor.cam.plog.sites",
// applied to every catalogued site they match and to the sites of components loaded later.
#pragma once

namespace plog_internal {

// Reads "persist.vendor.cam.plog.sites" and, when it changed, makes its clauses the property's
// selections; a value that does not parse changes nothing and is warned. With the reload lock.
void readSiteProperty();

// Ends every selection, the property's included (logResetLevels()).
void clearSiteSelections();

}  // namespace plog_internal
