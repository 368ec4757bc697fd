// The hardware stand-in of the fuzz targets (see fuzz_hardware.h). It takes
// the place of platform/machine_link.cpp: the rest of the platform layer is
// linked as it is.
#include "tests/fuzz/fuzz_hardware.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/machine_link.h"
#include "platform/rtapi.h"

namespace fuzzhw {
namespace {

const Topology* g_topology = nullptr;
const void* g_buffer = nullptr;
uint32_t g_bus = 0;
Record g_record;
alignas(4096) uint8_t g_windows[3][4096];

[[noreturn]] void Finding(const char* what) {
    std::fprintf(stderr, "hardware stand-in: %s\n", what);
    std::abort();
}

}  // namespace

void Install(const Topology* topology, const void* expectedBuffer, uint32_t expectedBus) {
    g_topology = topology;
    g_buffer = expectedBuffer;
    g_bus = expectedBus;
    g_record = Record{};
}

const Record& Seen() { return g_record; }
const void* Window(int i) { return g_windows[i]; }
int64_t Translated(int i) { return 0xFE000000LL + 0x1000LL * i; }

}  // namespace fuzzhw

using namespace fuzzhw;

namespace rtplatform {
// No real-time service fails here.
DWORD MachineServiceFault(ServiceFault) { return 0; }
void DetachMachine() {}
// No machine keeps timer statistics here.
struct TimerTelemetrySlot;
TimerTelemetrySlot* ClaimTimerTelemetry() { return nullptr; }
void PublishTimerTelemetry(TimerTelemetrySlot*, const RtTimerStatistics&) {}
}  // namespace rtplatform

ULONG RtGetBusDataByOffset(ULONG busDataType, ULONG busNumber, ULONG slotNumber, PVOID buffer,
                           ULONG offset, ULONG length) {
    if (g_topology == nullptr) return 0;  // no machine: no bus
    if (busDataType != PCIConfiguration) Finding("read of a bus data type other than PCI");
    if (offset != 0 || length != sizeof(PciConfigHeader)) Finding("read outside the 64-byte header");
    if (buffer != g_buffer) Finding("read into a buffer other than the card's header");
    if ((slotNumber & ~0xFFu) != 0) Finding("slot word with bits 8-31 set");
    // The scan has no bus limit of its own; on this topology it can make at
    // most one read per function of every present bus plus the missing one.
    if (++g_record.reads > uint64_t{kBusLimit + 1} * 256) Finding("the scan does not end");
    if (busNumber >= kBusLimit || !g_topology->busPresent[busNumber]) return 0;
    auto* out = static_cast<uint8_t*>(buffer);
    auto it = g_topology->functions.find({busNumber, slotNumber});
    if (it == g_topology->functions.end() || it->second.kind == ReadKind::Empty) {
        out[0] = 0xFF;
        out[1] = 0xFF;
        return 2;
    }
    const Function& f = it->second;
    if (f.kind == ReadKind::Full) {
        std::memcpy(out, f.header.data(), 64);
        return 64;
    }
    // A misbehaving read: it reports any count, and fills what it reports
    // up to the length asked for.
    std::memcpy(out, f.header.data(), f.reportedBytes < 64 ? f.reportedBytes : 64);
    return f.reportedBytes;
}

ULONG RtSetBusDataByOffset(ULONG busDataType, ULONG busNumber, ULONG slotNumber, PVOID buffer,
                           ULONG offset, ULONG length) {
    if (g_topology == nullptr) return 0;
    if (busDataType != PCIConfiguration) Finding("write of a bus data type other than PCI");
    if (offset != 0 || length != sizeof(PciConfigHeader)) Finding("write outside the 64-byte header");
    if (buffer != g_buffer) Finding("write from a buffer other than the card's header");
    if (busNumber != g_bus) Finding("write to another bus than the card's");
    ++g_record.writes;
    g_record.written.assign(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + 64);
    g_record.writeBus = busNumber;
    g_record.writeSlot = slotNumber;
    return g_topology->writeResult;
}

BOOL RtTranslateBusAddress(ULONG interfaceType, ULONG busNumber, LARGE_INTEGER busAddress,
                           ULONG* addressSpace, LARGE_INTEGER* translatedAddress) {
    if (g_topology == nullptr) return 0;
    if (interfaceType != PCIBus) Finding("translation on an interface other than PCI");
    if (busNumber != g_bus) Finding("translation on another bus than the card's");
    if (busAddress.HighPart != 0) Finding("bus address with a high half");
    if (addressSpace == nullptr || *addressSpace != 0) Finding("address space not memory");
    const auto* header = static_cast<const PciConfigHeader*>(g_buffer);
    const uint64_t i = g_record.translations++;
    if (i >= 3) Finding("more than three translations");
    if (busAddress.LowPart != header->BaseAddresses[i]) Finding("bus address is not BAR i as read");
    if (g_topology->translateFails[i]) return 0;
    translatedAddress->QuadPart = Translated(static_cast<int>(i));
    return 1;
}

PVOID RtMapMemory(LARGE_INTEGER physicalAddress, ULONG length, ULONG cacheType) {
    if (g_topology == nullptr) return nullptr;
    if (length != 0x1000) Finding("window mapping not 4 KiB");
    if (cacheType != 0) Finding("window mapping not non-cached");
    for (int i = 0; i < 3; ++i) {
        if (physicalAddress.QuadPart == Translated(i)) {
            ++g_record.mappings;
            return g_topology->mapFails[i] ? nullptr : g_windows[i];
        }
    }
    Finding("mapping of an address no translation gave");
}

// No contiguous memory on this stand-in: no fuzz target allocates a buffer.
PVOID RtAllocateContiguousMemory(ULONG, LARGE_INTEGER) { return nullptr; }
LARGE_INTEGER RtGetPhysicalAddress(PVOID) {
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    return zero;
}
BOOL RtFreeContiguousMemory(PVOID) { return 0; }
