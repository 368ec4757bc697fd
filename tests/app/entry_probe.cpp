// A process image that starts through ProcessEntry instead of the C entry:
// before the C runtime calls main, this constructor enters the way the
// subsystem would, with the two values given in BISS_ENTRY_VALUES ("v1 v2").
// The start-up then takes the command line in 16-bit units, narrows it and
// calls main, which ends the process.
#include <cstdio>
#include <cstdlib>

#include "app/process.h"

namespace {
__attribute__((constructor)) void EnterThroughProcessEntry() {
    const char* values = std::getenv("BISS_ENTRY_VALUES");
    if (values == nullptr) return;
    unsigned v1 = 0, v2 = 0;
    if (std::sscanf(values, "%u %u", &v1, &v2) != 2) return;
    const int result = ProcessEntry(v1, v2);
    // main never returns; reaching this line is a fault of the entry path.
    RtPrintf("ProcessEntry returned %d\n", result);
    ExitProcess(100);
}
}  // namespace
