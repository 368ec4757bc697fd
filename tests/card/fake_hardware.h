// A stand-in for the platform's hardware calls, linked instead of the
// machine link: it records the contiguous-memory calls and gives out one
// buffer at a physical address the test chooses. The PCI calls report no bus.
#pragma once

#include "platform/rtapi.h"

namespace fakehw {

struct State {
    // Allocation: what the last request asked, and what it gets.
    int allocateCalls = 0;
    ULONG requestedLength = 0;
    LONGLONG requestedHighest = 0;
    bool failAllocation = false;
    LONGLONG physical = 0;  // what RtGetPhysicalAddress reports for the buffer
    int physicalCalls = 0;
    // Release.
    int freeCalls = 0;
    PVOID freed = nullptr;
    int anyOtherCalls = 0;
};

extern State g_state;
// The buffer the fake gives out: 8 KiB, page-aligned.
PVOID Buffer();
// Each RtFreeContiguousMemory also writes "free\n" to standard error, so a
// release right before the process ends shows.
void Reset();

}  // namespace fakehw
