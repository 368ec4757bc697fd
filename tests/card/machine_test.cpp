// The card's PCI discovery, configuration, DMA buffer and one whole transfer
// against the simulated machine, which is built from the card's register
// table independently of card/.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "card/BissCard.h"
#include "platform/machine_link.h"
#include "sim/machine.h"
#include "tests/card/card_storage.h"
#include "tests/card/fork_run.h"
#include "tests/support/block.h"
#include "tests/support/wait.h"

namespace {

using cardtest::CardStorage;

// Starts a machine and points the platform's hardware calls at it.
std::unique_ptr<rtsim::Machine> StartMachine(const std::string& config) {
    const std::string name = testsupport::UniqueName("cardtest");
    auto machine = rtsim::Machine::Start(name, config);
    setenv("RTSIM_MACHINE", name.c_str(), 1);
    rtplatform::DetachMachine();
    return machine;
}

std::string Card(int bus, int device, int function, const std::string& card = "{}") {
    return "{\"bus\": " + std::to_string(bus) + ", \"device\": " + std::to_string(device) +
           ", \"function\": " + std::to_string(function) + ", \"card\": " + card + "}";
}

std::string Other(int bus, int device, int function, const char* vendor, const char* deviceId) {
    return "{\"bus\": " + std::to_string(bus) + ", \"device\": " + std::to_string(device) +
           ", \"function\": " + std::to_string(function) + ", \"vendor_id\": \"" + vendor +
           "\", \"device_id\": \"" + deviceId + "\"}";
}

std::string Machine(const std::string& buses, const std::string& functions,
                    const std::string& extra = "") {
    return "{\"buses\": " + buses + ", \"functions\": [" + functions + "]" + extra + "}";
}

// Functions 0 to function-1 of a device, none of them a card.
std::string FunctionsBelow(int bus, int device, int function) {
    std::string out;
    for (int f = 0; f < function; ++f) out += Other(bus, device, f, "0x8086", "0x2000") + ",";
    return out;
}

constexpr DWORD Slot(DWORD device, DWORD function) { return device | (function << 5); }

// ---------------------------------------------------------------------------
// Discovery.

struct Found {
    LONG bus;
    DWORD slot;  // checked when bus != -1
};
constexpr Found kNone{-1, 0};

struct Topology {
    const char* name;
    std::string config;
    Found card0, card1;
};

void PrintTo(const Topology& t, std::ostream* os) { *os << t.name; }

class Discovery : public ::testing::TestWithParam<Topology> {};

TEST_P(Discovery, FindsCardsInBusDeviceFunctionOrder) {
    const Topology& t = GetParam();
    auto machine = StartMachine(t.config);
    DWORD index = 0;
    for (const Found& want : {t.card0, t.card1}) {
        SCOPED_TRACE(testing::Message() << "index " << index);
        CardStorage card;
        // Bits 8-31 come back zero, whatever the caller left in them.
        card->m_dwSlotNumber = 0xDEADBE00u | 0x5Au;
        const LONG bus = card->FindDevice(index, &card->m_dwSlotNumber, card->m_pPciConfig);
        EXPECT_EQ(bus, want.bus);
        if (want.bus != -1) {
            EXPECT_EQ(card->m_dwSlotNumber, want.slot);
            // The header left in the buffer is the function's own.
            const auto space = machine->ConfigSpace(static_cast<uint32_t>(want.bus),
                                                    want.slot & 0x1F, want.slot >> 5);
            EXPECT_EQ(std::memcmp(card->m_pPciConfig, space.data(), 64), 0);
        } else {
            // The scan ended at the first read of a missing bus: device 0,
            // function 0 of it.
            EXPECT_EQ(card->m_dwSlotNumber, 0u);
        }
        ++index;
    }
}

const std::string kHost = Other(0, 0, 0, "0x8086", "0x1237");

INSTANTIATE_TEST_SUITE_P(
    Topologies, Discovery,
    ::testing::Values(
        Topology{"OneCard", Machine("1", kHost + "," + Card(0, 3, 0)), {0, Slot(3, 0)}, kNone},
        Topology{"NoCard", Machine("2", kHost), kNone, kNone},
        Topology{"LowestBusDeviceFunctionFirst",
                 Machine("3", kHost + "," + Card(2, 0, 0) + "," + Card(1, 9, 2) + "," +
                                  Card(1, 9, 1) + "," + Other(1, 9, 0, "0x8086", "0x1234") +
                                  "," + Card(1, 12, 0)),
                 {1, Slot(9, 1)}, {1, Slot(9, 2)}},
        Topology{"SecondFunctionOfTheSameDevice",
                 Machine("2", kHost + "," + Card(1, 4, 0) + "," + Card(1, 4, 1)),
                 {1, Slot(4, 0)}, {1, Slot(4, 1)}},
        Topology{"CardOnEachBus", Machine("2", kHost + "," + Card(1, 0, 0) + "," + Card(0, 31, 0)),
                 {0, Slot(31, 0)}, {1, Slot(0, 0)}},
        // Bus 1 is missing: the scan ends there, the card on bus 2 is not found.
        Topology{"MissingBusEndsTheScan",
                 Machine("[0, 2]", kHost + "," + Card(0, 5, 0) + "," + Card(2, 0, 0)),
                 {0, Slot(5, 0)}, kNone},
        Topology{"NothingBeforeAMissingBus", Machine("[0, 2, 3]", kHost + "," + Card(2, 1, 0)),
                 kNone, kNone},
        // An empty function 0 skips the whole device; an empty function 2
        // skips functions 3 to 7.
        Topology{"EmptySlotSkipsTheRestOfTheDevice",
                 Machine("1", kHost + "," + Card(0, 6, 1) + "," +
                                  Other(0, 7, 0, "0x8086", "0x1111") + "," +
                                  Other(0, 7, 1, "0x8086", "0x1112") + "," + Card(0, 7, 3) +
                                  "," + Card(0, 9, 0)),
                 {0, Slot(9, 0)}, kNone},
        Topology{"VendorOnlyOrDeviceOnlyIsNoCard",
                 Machine("1", kHost + "," +
                                  Card(0, 1, 0, R"({"vendor_id": "0x1172", "device_id": "0x4259"})") +
                                  "," + Other(0, 2, 0, "0x1173", "0x4258") + "," +
                                  Other(0, 2, 1, "0x4258", "0x1172") + "," + Card(0, 3, 0)),
                 {0, Slot(3, 0)}, kNone},
        // Functions 0-6 present, so function 7 is probed; alone it would not be.
        Topology{"LastFunctionOfTheLastDevice",
                 Machine("4", kHost + "," + FunctionsBelow(3, 31, 7) + Card(3, 31, 7)),
                 {3, Slot(31, 7)}, kNone},
        Topology{"ALoneLastFunctionIsBehindAnEmptySlot", Machine("4", kHost + "," + Card(3, 31, 7)),
                 kNone, kNone}),
    [](const ::testing::TestParamInfo<Topology>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Configuration.

struct Configured {
    std::unique_ptr<rtsim::Machine> machine;
    PciConfigHeader before;  // the header as FindDevice read it
    int result;
};

// Finds the one card at 0/4/0 and configures it.
Configured Configure(CardStorage& card, const std::string& cardJson) {
    Configured c;
    c.machine = StartMachine(Machine("1", kHost + "," + Card(0, 4, 0, cardJson)));
    card->m_dwBusNumber = static_cast<DWORD>(
        card->FindDevice(0, &card->m_dwSlotNumber, card->m_pPciConfig));
    EXPECT_EQ(card->m_dwBusNumber, 0u);
    EXPECT_EQ(card->m_dwSlotNumber, Slot(4, 0));
    c.before = card->m_PciConfig;
    c.result = card->ConfigureDevice(card->m_pPciConfig, card->m_dwSlotNumber);
    return c;
}

uint16_t MachineCommand(const rtsim::Machine& machine) {
    return machine.Status().cards.at(0).command;
}

TEST(Configuration, SuccessEnablesTheCardAndWritesBackTheHeaderAsRead) {
    CardStorage card;
    Configured c = Configure(card, "{}");
    ASSERT_EQ(c.result, 1);
    EXPECT_EQ(MachineCommand(*c.machine), 0x0017);

    // The machine's header is the one read, except the command field.
    PciConfigHeader expected = c.before;
    expected.Command = 0x0017;
    const auto space = c.machine->ConfigSpace(0, 4, 0);
    EXPECT_EQ(std::memcmp(&expected, space.data(), 64), 0);

    // Each window maps the window of its base address register: what the
    // process sees at m_pdwBar[i] is what the platform reports as the
    // physical address of the window.
    const rtsim::CardStatus status = c.machine->Status().cards.at(0);
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(card->m_pdwBar[i], nullptr) << i;
        EXPECT_EQ(static_cast<uint64_t>(
                      RtGetPhysicalAddress(const_cast<DWORD*>(card->m_pdwBar[i])).QuadPart),
                  status.barPhysical[i])
            << i;
    }
}

TEST(Configuration, AnUnmappableWindowZeroStillSucceeds) {
    CardStorage card;
    Configured c = Configure(card, R"({"unmappable_bars": [0]})");
    EXPECT_EQ(c.result, 1);
    EXPECT_EQ(card->m_pdwBar[0], nullptr);
    EXPECT_NE(card->m_pdwBar[1], nullptr);
    EXPECT_NE(card->m_pdwBar[2], nullptr);
    EXPECT_EQ(MachineCommand(*c.machine), 0x0017);
}

TEST(Configuration, AnUnmappableWindowOneOrTwoFailsWithoutAConfigurationWrite) {
    for (const char* bars : {"[1]", "[2]", "[1, 2]", "[0, 1, 2]"}) {
        SCOPED_TRACE(bars);
        CardStorage card;
        Configured c = Configure(card, std::string(R"({"unmappable_bars": )") + bars + "}");
        EXPECT_EQ(c.result, 0);
        EXPECT_EQ(MachineCommand(*c.machine), c.before.Command);
        EXPECT_NE(c.before.Command, 0x0017);  // a write would have shown
        // The windows that could be mapped are.
        const std::string b = bars;
        for (int i = 0; i < 3; ++i) {
            const bool unmappable = b.find(char('0' + i)) != std::string::npos;
            EXPECT_EQ(card->m_pdwBar[i] == nullptr, unmappable) << i;
        }
        // The buffer keeps the command as read.
        EXPECT_EQ(card->m_PciConfig.Command, c.before.Command);
    }
}

TEST(Configuration, AFailedWriteBackFails) {
    CardStorage card;
    Configured c = Configure(card, R"({"config_write_fails": true})");
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(MachineCommand(*c.machine), c.before.Command);
    EXPECT_EQ(card->m_PciConfig.Command, 0x0017);  // the buffer holds the new value
    for (int i = 0; i < 3; ++i) EXPECT_NE(card->m_pdwBar[i], nullptr) << i;
}

// ---------------------------------------------------------------------------
// The DMA buffer and one transfer.

TEST(MachineBuffer, TheBufferIsTheMachinesAllocationUntilFreed) {
    auto machine = StartMachine(Machine("1", kHost));
    CardStorage card;
    card->AllocateDmaBuffer();
    ASSERT_NE(card->m_pdwMemoryAddr, nullptr);
    rtsim::MachineStatus status = machine->Status();
    ASSERT_EQ(status.allocations.size(), 1u);
    EXPECT_EQ(static_cast<uint64_t>(card->m_llMemoryAddr.QuadPart), status.allocations[0].physical);
    EXPECT_EQ(status.allocations[0].length, 8192u);
    EXPECT_EQ(status.allocations[0].pid, getpid());
    EXPECT_EQ(static_cast<uint64_t>(RtGetPhysicalAddress(card->m_pdwMemoryAddr).QuadPart),
              status.allocations[0].physical);

    card->FreeDmaBuffer();
    EXPECT_TRUE(machine->Status().allocations.empty());
}

// A machine whose memory leaves no 8 KiB wholly below 4 GiB, or refuses the
// request: one line, exit 7, and no buffer is left allocated.
TEST(MachineBuffer, NoReachableBufferEndsWithCode7) {
    for (const char* extra :
         {R"(, "memory": {"physical_base": "0x100000000", "size": "0x100000"})",
          R"(, "memory": {"physical_base": "0xFFFFF000", "size": "0x100000"})",
          R"(, "faults": {"allocate_contiguous": [1]})"}) {
        SCOPED_TRACE(extra);
        auto machine = StartMachine(Machine("1", kHost, extra));
        const cardtest::ForkResult r = cardtest::RunForked([] {
            CardStorage card;
            card->AllocateDmaBuffer();
            RtPrintf("after the allocation\n");
        });
        ASSERT_TRUE(r.exited()) << r.status;
        EXPECT_EQ(r.code(), 7);
        EXPECT_EQ(r.out, "RtAllocateContiguousMemory failed.\n");
        EXPECT_TRUE(machine->Status().allocations.empty());
        EXPECT_EQ(machine->Status().allocationRequests, 1u);
    }
}

TEST(MachineBuffer, ABufferEndingAt4GiBIsTaken) {
    auto machine = StartMachine(
        Machine("1", kHost, R"(, "memory": {"physical_base": "0xFFFFE000", "size": "0x100000"})"));
    CardStorage card;
    card->AllocateDmaBuffer();
    EXPECT_EQ(card->m_llMemoryAddr.QuadPart, 0xFFFFE000LL);
    card->FreeDmaBuffer();
}

// Bring-up, one transfer by the machine's card, and its harvest.
TEST(MachineTransfer, GroupsReceiveTheTransferLastChunkFirst) {
    const std::string chunks = R"({"transfer_us": 100, "chunks": [
        [["0x1", "0x18000011"], ["0x2", "0x18000012"], ["0x3", "0x18000013"], ["0x4", "0x18000014"], ["0x5", "0x18000015"]],
        [["0x21", "0x18000031"], ["0x22", "0x18000032"], ["0x23", "0x18000033"], ["0x24", "0x18000034"], ["0x25", "0x18000035"]],
        [["0x41", "0x18000051"], ["0x42", "0x18000052"], ["0x43", "0x18000053"], ["0x44", "0x18000054"], ["0x45", "0x18000055"]]]})";
    auto machine = StartMachine(Machine("1", kHost + "," + Card(0, 4, 0, chunks)));
    CardStorage card;
    card->SetGroupCount(3);
    card->m_dwBusNumber =
        static_cast<DWORD>(card->FindDevice(0, &card->m_dwSlotNumber, card->m_pPciConfig));
    ASSERT_EQ(card->ConfigureDevice(card->m_pPciConfig, card->m_dwSlotNumber), 1);
    card->AllocateDmaBuffer();
    card->StartDma();

    // The card's engine runs on its own thread; a generous bound.
    testsupport::WaitFor([&] { return machine->Status().cards.at(0).transfers != 0; });
    const rtsim::CardStatus status = machine->Status().cards.at(0);
    ASSERT_EQ(status.transfers, 1u);
    EXPECT_EQ(status.violations, 0u);
    ASSERT_EQ(status.lastTransfer.size(), 30u);

    card->ReadDma();
    for (int g = 0; g < 3; ++g) {
        for (int j = 0; j < 5; ++j) {
            const size_t word = static_cast<size_t>(2 - g) * 10 + 2 * j;
            EXPECT_EQ(card->m_ppGroups[g]->Channel[j].dwData, status.lastTransfer[word]);
            EXPECT_EQ(card->m_ppGroups[g]->Channel[j].dwTime, status.lastTransfer[word + 1]);
        }
    }
    EXPECT_EQ(card->m_ppGroups[0]->Channel[0].dwData, 0x41u);
    EXPECT_EQ(card->m_ppGroups[2]->Channel[4].dwTime, 0x18000015u);
    card->FreeDmaBuffer();
}

}  // namespace
