// A stand-in for the platform's hardware calls, linked instead of the
// machine link: it records the calls and answers as the test chooses. It
// gives out one buffer at a chosen physical address, translates and maps
// three windows, and reports a chosen byte count for the configuration write.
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
    bool reportFree = false;  // write "free\n" to standard error at each release
    int anyOtherCalls = 0;  // configuration-space reads

    // Translation: one record per call. A translation adds kTranslateOffset,
    // stores 0x40 + call number in the address-space word, and fails for
    // the windows in failTranslate (bit i: the i-th call).
    struct Translation {
        ULONG interfaceType, bus;
        LONGLONG busAddress;
        ULONG addressSpaceIn;
    };
    Translation translations[8];
    int translateCalls = 0;
    unsigned failTranslate = 0;
    // Mapping: one record per call; returns Window(i) for the i-th call
    // unless bit i of mapNull is set.
    struct Mapping {
        LONGLONG physical;
        ULONG length, cacheType;
    };
    Mapping mappings[8];
    int mapCalls = 0;
    unsigned mapNull = 0;
    // Configuration write.
    int writeCalls = 0;
    ULONG writeType = 0, writeBus = 0, writeSlot = 0, writeOffset = 0, writeLength = 0;
    unsigned char written[64] = {};
    ULONG writeResult = 64;
};

constexpr LONGLONG kTranslateOffset = 0x100000000LL;
volatile DWORD* Window(int i);

extern State g_state;
// The buffer the fake gives out: 8 KiB, page-aligned.
PVOID Buffer();
void Reset();

}  // namespace fakehw
