// The seam between the platform's hardware calls (rtapi.h, hardware.cpp) and
// the backends behind them: one for PCI access (configuration space, bus
// address translation, window mapping) and one for contiguous memory. The
// calls choose both once, at the first hardware call, from the environment:
//
//   nothing set                             this PC: PCI through sysfs at /sys,
//                                           memory from huge pages
//   BISS_SYSFS_ROOT=DIR                     PCI through the sysfs tree at DIR,
//                                           memory from huge pages
//   RTSIM_MACHINE=M                         the simulated machine M for both
//   RTSIM_MACHINE=M and BISS_SYSFS_ROOT=DIR PCI through the sysfs tree at DIR
//                                           (rtsim start --sysfs DIR), memory
//                                           from machine M
//
// The huge pages come from the hugetlbfs mount named by BISS_HUGETLBFS
// (default /dev/hugepages). See docs/hardware.md.
//
// One file per backend: machine_link.cpp (the simulated machine), sysfs_pci.cpp
// (the kernel's PCI files), hugepage_memory.cpp (hugetlbfs and pagemap).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/rtapi.h"

namespace rtplatform {

// One PCI function of domain 0.
struct PciFunctionId {
    uint8_t bus;
    uint8_t device;
    uint8_t function;
    bool operator==(const PciFunctionId&) const = default;
};

// At most this many functions claimed by one process are kept with its
// buffers (the system claims two).
constexpr size_t kMaxClaims = 16;

// Each member does what the rtapi.h call of the same purpose does; a failing
// member sets the last error where that call does.
class PciAccess {
public:
    // busDataType is PCIConfiguration and buffer not null (the calls check).
    virtual ULONG ReadConfig(ULONG bus, ULONG slot, void* buffer, ULONG offset, ULONG length) = 0;
    // Takes the function's claim first (a card belongs to one process at a
    // time); a function claimed by another process is not written.
    virtual ULONG WriteConfig(ULONG bus, ULONG slot, const void* buffer, ULONG offset, ULONG length) = 0;
    // Memory space: true when `address` lies in a memory window of a
    // function on `bus`; it then translates one to one.
    virtual bool TranslateMemory(ULONG bus, uint64_t address) = 0;
    // The process address of [physical, physical + length) inside one
    // memory window, mapped uncached; null otherwise.
    virtual void* MapWindow(uint64_t physical, ULONG length) = 0;
    // The physical address of a byte of a mapped window.
    virtual bool WindowPhysical(const void* address, uint64_t* physical) = 0;
    // The functions this process has claimed; returns how many (at most max).
    virtual size_t Claims(PciFunctionId* out, size_t max) = 0;

protected:
    ~PciAccess() = default;
};

class ContiguousMemory {
public:
    virtual void* Allocate(ULONG length, uint64_t highestAcceptable) = 0;
    // The physical address of any byte of a live allocation of this process.
    virtual bool Physical(const void* address, uint64_t* physical) = 0;
    // `address` is the first byte of a live allocation of this process.
    virtual bool Free(void* address) = 0;
    // The process address of [physical, physical + length) inside a live
    // allocation, for backends that map memory by physical address; null
    // otherwise.
    virtual void* MapAllocated(uint64_t physical, ULONG length) = 0;
    // Told after every configuration write: the functions the process has
    // claimed so far, which the memory keeps with its buffers (a card of
    // theirs may write into them).
    virtual void NoteClaims(const PciFunctionId* claims, size_t count) = 0;

protected:
    ~ContiguousMemory() = default;
};

// The backends. Each returns an object of the process that lives until it
// ends; the first two reach the machine named by RTSIM_MACHINE.
PciAccess* MachinePci();
ContiguousMemory* MachineMemory();
// Forgets the attached machine (its claims of functions go with it).
void DetachMachineLink();
// PCI through the sysfs tree at `root`; a new selection forgets the claims
// of the previous one.
PciAccess* SysfsPci(const std::string& root);
// Huge pages from the hugetlbfs mount at `mount`.
ContiguousMemory* HugePageMemory(const std::string& mount);

// Writes one line to standard error at once (start-up diagnostics of the
// backends; never called on the timer's thread).
void HardwareWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The warning for a function whose claim another process holds.
void WarnClaimedElsewhere(unsigned bus, unsigned device, unsigned function);

}  // namespace rtplatform
