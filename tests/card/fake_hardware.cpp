/*
 * Replaces the Rt bus, mapping and contiguous-memory calls with versions that touch no hardware.
 * Each call counts itself in g_state, many also store their arguments there, and results come from
 * fields a test sets beforehand. A test resets the state, chooses failures, runs the code and then
 * inspects the record.
 */
#include "tests/card/fake_hardware.h"

#include <unistd.h>

#include <cstring>

#include "platform/machine_link.h"

namespace fakehw {

State g_state;

PVOID Buffer() {
    alignas(4096) static unsigned char buffer[8192];
    return buffer;
}

// Clears counters and settings only; the static buffer and windows keep their contents.
void Reset() { g_state = State{}; }

// Static storage, so the same index gives the same window in each call; i must be 0 to 7.
volatile DWORD* Window(int i) {
    alignas(4096) static DWORD windows[8][1024];
    return windows[i];
}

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
ULONG RtSetBusDataByOffset(ULONG busDataType, ULONG busNumber, ULONG slotNumber, PVOID buffer,
                           ULONG offset, ULONG length) {
    ++g_state.writeCalls;
    g_state.writeType = busDataType;
    g_state.writeBus = busNumber;
    g_state.writeSlot = slotNumber;
    g_state.writeOffset = offset;
    g_state.writeLength = length;
    // Copies at most 64 bytes, while writeLength keeps the full length asked for.
    std::memcpy(g_state.written, buffer, length < 64 ? length : 64);
    return g_state.writeResult;
}

BOOL RtTranslateBusAddress(ULONG interfaceType, ULONG busNumber, LARGE_INTEGER busAddress,
                           ULONG* addressSpace, LARGE_INTEGER* translatedAddress) {
    const int n = g_state.translateCalls++;
    if (n < 8) {
        // Saves the incoming address space before it is overwritten below.
        g_state.translations[n] = {interfaceType, busNumber, busAddress.QuadPart, *addressSpace};
    }
    *addressSpace = 0x40u + static_cast<ULONG>(n);
    // Bit n fails call n, counted from zero: a mask of 2 fails only the second call. On failure
    // translatedAddress is left alone, but addressSpace has already changed.
    if ((g_state.failTranslate >> n) & 1u) return 0;
    translatedAddress->QuadPart = busAddress.QuadPart + fakehw::kTranslateOffset;
    return 1;
}

PVOID RtMapMemory(LARGE_INTEGER physicalAddress, ULONG length, ULONG cacheType) {
    const int n = g_state.mapCalls++;
    if (n < 8) g_state.mappings[n] = {physicalAddress.QuadPart, length, cacheType};
    // Testing n first keeps the shift and the window index in range.
    if (n >= 8 || ((g_state.mapNull >> n) & 1u)) return nullptr;
    return const_cast<DWORD*>(fakehw::Window(n));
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
    // Only the exact start of the fake buffer has a physical address; other pointers give 0.
    result.QuadPart = address == fakehw::Buffer() ? g_state.physical : 0;
    return result;
}

BOOL RtFreeContiguousMemory(PVOID address) {
    ++g_state.freeCalls;
    g_state.freed = address;
    // A release right before the process ends shows on standard error.
    if (g_state.reportFree) {
        // write is unbuffered, so the line appears even if the process leaves through _exit.
        const char line[] = "free\n";
        ssize_t ignored = write(STDERR_FILENO, line, sizeof line - 1);
        (void)ignored;
    }
    return 1;
}
