// Hardware calls of a PC without cards and without a machine behind them:
// no PCI bus exists, nothing translates or maps, no contiguous memory.
#include "platform/machine_link.h"

namespace rtplatform {
DWORD MachineServiceFault(ServiceFault) { return 0; }
void DetachMachine() {}
}  // namespace rtplatform

ULONG RtGetBusDataByOffset(ULONG, ULONG, ULONG, PVOID, ULONG, ULONG) { return 0; }
ULONG RtSetBusDataByOffset(ULONG, ULONG, ULONG, PVOID, ULONG, ULONG) { return 0; }
BOOL RtTranslateBusAddress(ULONG, ULONG, LARGE_INTEGER, ULONG*, LARGE_INTEGER*) {
    SetLastError(ERROR_DEVICE_NOT_AVAILABLE);
    return 0;
}
PVOID RtMapMemory(LARGE_INTEGER, ULONG, ULONG) {
    SetLastError(ERROR_DEVICE_NOT_AVAILABLE);
    return nullptr;
}
PVOID RtAllocateContiguousMemory(ULONG, LARGE_INTEGER) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}
LARGE_INTEGER RtGetPhysicalAddress(PVOID) {
    LARGE_INTEGER none;
    none.QuadPart = 0;
    SetLastError(ERROR_INVALID_PARAMETER);
    return none;
}
BOOL RtFreeContiguousMemory(PVOID) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
}
