// A program built against an installed libpipelinelog and its host stand-in: one tag's level
// comes from a property set before the tag's first use, and a message above it stays hidden.
#include "pipelineLog.h"
#include "pipelineLogHost.h"

int main() {
    if (property_set("persist.vendor.cam.plog.Consumer", "5") != 0) return 1;
    _log("Consumer", PLOG_VERBOSE).__print_log_("verbose passes at level %d", 5);
    _log("Consumer", PLOG_TRACE).__print_log_("trace stays hidden");
    return 0;
}
