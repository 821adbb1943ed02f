// A component for catalogueTest: one site of each macro kind, none of which runs until
// plogCatalogueRun() is called. Built twice: as it is, and with PLOG_NO_SITE_SECTION, whose sites
// join the catalogue at their first pass.
#include <string>

#include "pipelineLog.h"

namespace {

LogPriority sHeld("CatalogueHeld");

}  // namespace

extern "C" __attribute__((visibility("default"))) bool plogCatalogueInSection();
extern "C" __attribute__((visibility("default"))) int plogCatalogueRun(int pass);

// Whether this build's sites are in the catalogue from the moment it is loaded.
extern "C" bool plogCatalogueInSection() {
    return PLOG_SITE_IN_SECTION_;
}

// Every site once; `pass` only feeds the messages.
extern "C" int plogCatalogueRun(int pass) {
    const std::string name = "CatalogueNames" + std::to_string(pass % 2);
    int written = PLOGI("CatalogueName", "catalogue-name=%d", pass);
    written += PLOGD(name.c_str(), "catalogue-names=%d", pass);
    written += PLOGW(&sHeld, "catalogue-held=%d", pass);
    written += PLOGV_EVERY_N("CatalogueName", 2, "catalogue-every=%d", pass);
    written += PLOG_ENABLED("CatalogueName", PLOG_DEBUG) ? 1 : 0;
    written += PLOG_CHECK(pass >= 0, "CatalogueName", "catalogue-check=%d", pass);
    written += PLOG_RAW(&sHeld, PLOG_ERROR, "catalogue-raw=%d", pass);
    return written;
}
