#include "tests/card/fake_hardware.h"

#include <unistd.h>

#include "platform/machine_link.h"

namespace fakehw {

State g_state;

PVOID Buffer() {
    alignas(4096) static unsigned char buffer[8192];
    return buffer;
}

void Reset() { g_state = State{}; }

}  // namespace fakehw

using fakehw::g_state;

namespace rtplatform {
DWORD MachineServiceFault(ServiceFault) { return 0; }
void DetachMachine() {}
}  // namespace rtplatform

ULONG RtGetBusDataByOffset(ULONG, ULONG, ULONG, PVOID, ULONG, ULONG) {
    ++g_state.anyOtherCalls;
    return 0;
}
ULONG RtSetBusDataByOffset(ULONG, ULONG, ULONG, PVOID, ULONG, ULONG) {
    ++g_state.anyOtherCalls;
    return 0;
}
BOOL RtTranslateBusAddress(ULONG, ULONG, LARGE_INTEGER, ULONG*, LARGE_INTEGER*) {
    ++g_state.anyOtherCalls;
    return 0;
}
PVOID RtMapMemory(LARGE_INTEGER, ULONG, ULONG) {
    ++g_state.anyOtherCalls;
    return nullptr;
}

PVOID RtAllocateContiguousMemory(ULONG length, LARGE_INTEGER highestAcceptable) {
    ++g_state.allocateCalls;
    g_state.requestedLength = length;
    g_state.requestedHighest = highestAcceptable.QuadPart;
    return g_state.failAllocation ? nullptr : fakehw::Buffer();
}

LARGE_INTEGER RtGetPhysicalAddress(PVOID address) {
    ++g_state.physicalCalls;
    LARGE_INTEGER result;
    result.QuadPart = address == fakehw::Buffer() ? g_state.physical : 0;
    return result;
}

BOOL RtFreeContiguousMemory(PVOID address) {
    ++g_state.freeCalls;
    g_state.freed = address;
    const char line[] = "free\n";
    ssize_t ignored = write(STDERR_FILENO, line, sizeof line - 1);
    (void)ignored;
    return 1;
}
