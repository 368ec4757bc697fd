// A hardware stand-in for the fuzz targets: the platform's hardware calls
// answer from a topology that the fuzz input describes, instead of from a
// simulated machine, so that one input costs microseconds. Every call checks
// the arguments the system must pass and aborts on a wrong one.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "card/pci_config.h"

namespace fuzzhw {

constexpr uint32_t kBusLimit = 32;  // buses at and above this read as missing

enum class ReadKind : uint8_t { Empty, Short, Full };

struct Function {
    ReadKind kind = ReadKind::Full;
    uint32_t reportedBytes = 64;      // what a Short read reports (any value)
    std::array<uint8_t, 64> header{};
};

struct Topology {
    std::array<bool, kBusLimit> busPresent{};
    std::map<std::pair<uint32_t, uint32_t>, Function> functions;  // (bus, slot word)

    // Configuration of a found card.
    bool translateFails[3] = {};
    bool mapFails[3] = {};
    uint32_t writeResult = 64;
};

// What the calls saw.
struct Record {
    uint64_t reads = 0;
    uint64_t writes = 0;
    std::vector<uint8_t> written;  // the last header written back
    uint32_t writeBus = 0, writeSlot = 0;
    uint64_t translations = 0;
    uint64_t mappings = 0;
};

// The topology the next calls answer from, and the buffer they must be given.
void Install(const Topology* topology, const void* expectedBuffer, uint32_t expectedBus);
const Record& Seen();

// The 4 KiB page a mapping of window i returns.
const void* Window(int i);
// The translated address the stand-in gives window i's bus address.
int64_t Translated(int i);

}  // namespace fuzzhw
