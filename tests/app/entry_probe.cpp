// The shipped image with the loader's two values chosen by the test: the C
// runtime's entry (after static construction) enters through ProcessEntry
// with the values given in BISS_ENTRY_VALUES ("v1 v2"), as the subsystem
// would with its own. The start-up then takes the command line in 16-bit
// units, narrows it and calls main, which ends the process.
#include <cstdio>
#include <cstdlib>

#include "app/process.h"

int main() {
    unsigned v1 = 0, v2 = 0;
    const char* values = std::getenv("BISS_ENTRY_VALUES");
    if (values == nullptr || std::sscanf(values, "%u %u", &v1, &v2) != 2) {
        std::fputs("entry_probe: BISS_ENTRY_VALUES must hold two numbers\n", stderr);
        return 100;
    }
    const int result = ProcessEntry(v1, v2);
    // main never returns; reaching this line is a fault of the entry path.
    RtPrintf("ProcessEntry returned %d\n", result);
    ExitProcess(100);
}
