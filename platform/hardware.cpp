// The platform's hardware calls: each checks what the call itself defines
// and hands the rest to the backend chosen from the environment
// (platform/hardware.h).
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/hardware.h"
#include "platform/machine_link.h"
#include "platform/rtapi.h"

namespace {

// Routes the Rt hardware calls to two backends, one for PCI access and one for contiguous memory.
// Both are chosen together from the environment on the first call that needs them, then kept in
// one shared selection until DetachMachine clears it. Mapping and physical address lookups may
// belong to either backend, so those calls ask one and then the other. Configuration writes also
// carry the PCI side's claims over to the memory side.
struct Selection {
    bool made = false;
    rtplatform::PciAccess* pci = nullptr;
    rtplatform::ContiguousMemory* memory = nullptr;
};

std::mutex g_selectionMutex;
Selection g_selection;

// A variable set to an empty text counts as unset, so an empty BISS_HUGETLBFS still gives
// /dev/hugepages.
std::string Setting(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? value : fallback;
}

const Selection& Hardware() {
    std::lock_guard<std::mutex> lock(g_selectionMutex);
    Selection& s = g_selection;
    // The environment is read once per selection; a later change to it has no effect until
    // DetachMachine resets `made`.
    if (!s.made) {
        s.made = true;
        const bool machine = !Setting("RTSIM_MACHINE", "").empty();
        const std::string sysfs = Setting("BISS_SYSFS_ROOT", "");
        // A sysfs root overrides the machine for PCI only. With RTSIM_MACHINE and BISS_SYSFS_ROOT
        // both set, PCI goes through that root while memory still comes from the machine.
        s.pci = machine && sysfs.empty() ? rtplatform::MachinePci()
                                         : rtplatform::SysfsPci(sysfs.empty() ? "/sys" : sysfs);
        s.memory = machine ? rtplatform::MachineMemory()
                           : rtplatform::HugePageMemory(Setting("BISS_HUGETLBFS", "/dev/hugepages"));
    }
    return s;
}

}  // namespace

namespace rtplatform {

void DetachMachine() {
    DetachMachineLink();
    std::lock_guard<std::mutex> lock(g_selectionMutex);
    // Only the pointers are dropped here; the next hardware call chooses again from the
    // environment.
    g_selection = Selection{};
}

void HardwareWarning(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof text - 1, format, args);
    va_end(args);
    if (n < 0) return;
    // vsnprintf returns the untruncated length, so n is cut to the 510 characters that fit. A
    // 600-character message gets its newline at index 510, over the terminating null, and 511
    // bytes go out.
    if (static_cast<size_t>(n) > sizeof text - 2) n = sizeof text - 2;
    text[n++] = '\n';
    ssize_t ignored = write(STDERR_FILENO, text, static_cast<size_t>(n));
    (void)ignored;
}

void WarnClaimedElsewhere(unsigned bus, unsigned device, unsigned function) {
    // Bus 3, device 0, function 1 prints as 03:00.1.
    HardwareWarning("warning: PCI function %02x:%02x.%x is claimed by another process; it is not configured",
                    bus, device, function);
}

}  // namespace rtplatform

ULONG RtGetBusDataByOffset(ULONG busDataType, ULONG busNumber, ULONG slotNumber, PVOID buffer,
                           ULONG offset, ULONG length) {
    if (busDataType != PCIConfiguration || buffer == nullptr) return 0;
    return Hardware().pci->ReadConfig(busNumber, slotNumber, buffer, offset, length);
}

ULONG RtSetBusDataByOffset(ULONG busDataType, ULONG busNumber, ULONG slotNumber, PVOID buffer,
                           ULONG offset, ULONG length) {
    if (busDataType != PCIConfiguration || buffer == nullptr) return 0;
    const Selection& hw = Hardware();
    const ULONG written = hw.pci->WriteConfig(busNumber, slotNumber, buffer, offset, length);
    // The memory learns of every claim before the write returns, so that no
    // card is started into a buffer whose record does not name its function.
    rtplatform::PciFunctionId claims[rtplatform::kMaxClaims];
    // This runs whatever `written` is, so a write that returned 0 still passes the claims on.
    const size_t count = hw.pci->Claims(claims, rtplatform::kMaxClaims);
    hw.memory->NoteClaims(claims, count);
    return written;
}

BOOL RtTranslateBusAddress(ULONG interfaceType, ULONG busNumber, LARGE_INTEGER busAddress,
                           ULONG* addressSpace, LARGE_INTEGER* translatedAddress) {
    const Selection& hw = Hardware();
    // `addressSpace` is an input too: the caller must set it to 0 before the call.
    if (interfaceType != PCIBus || addressSpace == nullptr || translatedAddress == nullptr ||
        *addressSpace != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const auto address = static_cast<uint64_t>(busAddress.QuadPart);
    if (!hw.pci->TranslateMemory(busNumber, address)) return 0;
    // Memory windows translate one to one, as on a PC whose host bridge maps
    // PCI memory space at the same addresses.
    translatedAddress->QuadPart = busAddress.QuadPart;
    *addressSpace = 0;
    return 1;
}

PVOID RtMapMemory(LARGE_INTEGER physicalAddress, ULONG length, ULONG /*cacheType*/) {
    const Selection& hw = Hardware();
    if (length == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const auto physical = static_cast<uint64_t>(physicalAddress.QuadPart);
    // PCI windows are tried before allocated memory, and the error is set only once both have
    // declined.
    if (void* p = hw.pci->MapWindow(physical, length)) return p;
    if (void* p = hw.memory->MapAllocated(physical, length)) return p;
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
}

PVOID RtAllocateContiguousMemory(ULONG length, LARGE_INTEGER highestAcceptable) {
    return Hardware().memory->Allocate(length, static_cast<uint64_t>(highestAcceptable.QuadPart));
}

LARGE_INTEGER RtGetPhysicalAddress(PVOID address) {
    const Selection& hw = Hardware();
    LARGE_INTEGER result;
    uint64_t physical = 0;
    // `physical` counts only when one backend returns true; otherwise the caller gets address 0
    // with the error set.
    if (hw.memory->Physical(address, &physical) || hw.pci->WindowPhysical(address, &physical)) {
        result.QuadPart = static_cast<LONGLONG>(physical);
        return result;
    }
    result.QuadPart = 0;
    SetLastError(ERROR_INVALID_PARAMETER);
    return result;
}

BOOL RtFreeContiguousMemory(PVOID address) {
    if (Hardware().memory->Free(address)) return 1;
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
}
