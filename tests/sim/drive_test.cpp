// Drives the machine through the platform's hardware calls alone, as the
// acquisition process does: scan, map BAR 1, allocate a buffer, program a
// transfer, read it back.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/sim/sim_fixture.h"

namespace {

using namespace simtest;

// Two cards on bus 1 behind a look-alike, with exact chunks, so that every
// word of a transfer is known.
const char* kConfig = R"({
  "buses": 2,
  "functions": [
    { "bus": 0, "device": 0, "function": 0, "vendor_id": "0x8086", "device_id": "0x1237" },
    { "bus": 1, "device": 3, "function": 0, "card": { "device_id": "0x4259" } },
    { "bus": 1, "device": 4, "function": 0, "card": {
        "transfer_us": 100,
        "chunks": [ [ ["0x02000000", "0x18000001"], ["0x00000001", "0x18000002"], ["0x00000002", "0x18000003"],
                      ["0x00000003", "0x18000004"], ["0x03FFFFFF", "0x18000005"] ],
                    [ ["0x11111111", "0x00000006"], ["0x22222222", "0x08000007"], ["0x33333333", "0x10000008"],
                      ["0x44444444", "0x18000009"], ["0x55555555", "0xFFFFFFFF"] ] ] } },
    { "bus": 1, "device": 4, "function": 1, "card": {
        "completion": "never", "transfer_us": 100,
        "chunks": [ [ [1, 2], [3, 4], [5, 6], [7, 8], [9, 10] ] ] } }
  ],
  "memory": { "physical_base": "0x10000000", "size": "0x100000" }
})";

struct Found {
    ULONG bus = 0xFFFFFFFF;
    ULONG slot = 0;
    uint8_t header[64] = {};
};

// The scan order of the system: bus by bus until a bus does not exist; an
// empty slot ends the device.
Found FindCard(unsigned index) {
    Found f;
    unsigned matches = 0;
    for (ULONG bus = 0;; ++bus) {
        for (ULONG device = 0; device < 32; ++device) {
            for (ULONG function = 0; function < 8; ++function) {
                uint8_t h[64];
                std::memset(h, 0xAB, sizeof h);
                ULONG r = RtGetBusDataByOffset(PCIConfiguration, bus, Slot(device, function), h, 0, 64);
                if (r == 0) return f;
                if (r == 2 && h[0] == 0xFF && h[1] == 0xFF) break;
                if (Word(h) == 0x42581172u) {
                    if (matches++ == index) {
                        f.bus = bus;
                        f.slot = Slot(device, function);
                        std::memcpy(f.header, h, sizeof h);
                        return f;
                    }
                }
            }
        }
    }
}

// The card brought up: windows mapped, enabled with 0x0017.
struct Card {
    Found found;
    volatile uint32_t* bar[3] = {};
};

Card BringUp(unsigned index, bool enable = true) {
    Card c;
    c.found = FindCard(index);
    EXPECT_NE(c.found.bus, 0xFFFFFFFFu) << "card " << index << " not found";
    ULONG space = 0;
    for (int i = 0; i < 3; ++i) {
        LARGE_INTEGER translated{};
        if (RtTranslateBusAddress(PCIBus, c.found.bus, Large(Word(c.found.header + 0x10 + 4 * i)), &space,
                                  &translated)) {
            c.bar[i] = static_cast<volatile uint32_t*>(RtMapMemory(translated, 0x1000, 0));
        }
        EXPECT_NE(c.bar[i], nullptr) << "BAR " << i;
    }
    if (enable) {
        c.found.header[4] = 0x17;
        c.found.header[5] = 0;
        EXPECT_EQ(RtSetBusDataByOffset(PCIConfiguration, c.found.bus, c.found.slot, c.found.header, 0, 64), 64u);
    }
    return c;
}

struct Buffer {
    uint32_t* words = nullptr;
    uint32_t physical = 0;
};

Buffer Allocate() {
    Buffer b;
    b.words = static_cast<uint32_t*>(RtAllocateContiguousMemory(0x2000, Large(~0ull)));
    EXPECT_NE(b.words, nullptr);
    if (b.words == nullptr) return b;
    LARGE_INTEGER phys = RtGetPhysicalAddress(b.words);
    EXPECT_EQ(phys.HighPart, 0);
    b.physical = phys.LowPart;
    return b;
}

bool Done(volatile uint32_t* bar1) {
    return (reinterpret_cast<volatile uint8_t*>(bar1)[DMA_STATUS] & 1u) != 0;
}

TEST(DriveThroughPlatform, OneTransferCarriesTheConfiguredChunksInOrder) {
    LinkedMachine m(kConfig);
    Card card = BringUp(0);
    ASSERT_EQ(card.found.bus, 1u);
    ASSERT_EQ(card.found.slot, Slot(4, 0));  // the look-alike at 1:3.0 is passed over
    Buffer buf = Allocate();
    ASSERT_NE(buf.words, nullptr);
    std::memset(buf.words, 0xEE, 0x2000);

    ProgramTransfer(card.bar[1], buf.physical, 3 * 40);
    ASSERT_TRUE(WaitFor([&] { return Done(card.bar[1]); })) << "bit 0 of DMA_STATUS never set";
    WriteReg(card.bar[1], DMA_ENABLE, 0);

    const std::vector<uint32_t> chunk0 = {0x02000000, 0x18000001, 1, 0x18000002, 2, 0x18000003,
                                          3, 0x18000004, 0x03FFFFFF, 0x18000005};
    const std::vector<uint32_t> chunk1 = {0x11111111, 6, 0x22222222, 0x08000007, 0x33333333,
                                          0x10000008, 0x44444444, 0x18000009, 0x55555555, 0xFFFFFFFF};
    std::vector<uint32_t> expected = chunk0;
    expected.insert(expected.end(), chunk1.begin(), chunk1.end());
    expected.insert(expected.end(), chunk0.begin(), chunk0.end());  // chunk 2 = chunks[2 mod 2]
    std::vector<uint32_t> got(buf.words, buf.words + 30);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(buf.words[30], 0xEEEEEEEEu) << "the card wrote past DMA_LENGTH";

    rtsim::MachineStatus st = m->Status();
    ASSERT_EQ(st.cards.size(), 3u);
    EXPECT_EQ(st.cards[1].command, 0x0017);
    EXPECT_EQ(st.cards[1].transfers, 1u);
    EXPECT_EQ(st.cards[1].violations, 0u);
    EXPECT_EQ(st.cards[1].lastTransfer, expected);
    ASSERT_EQ(st.cards[1].recentTransfers.size(), 1u);
    EXPECT_EQ(st.cards[1].recentTransfers[0], expected);
    ASSERT_EQ(st.allocations.size(), 1u);
    EXPECT_EQ(st.allocations[0].physical, buf.physical);
    EXPECT_EQ(st.allocations[0].length, 0x2000u);
    EXPECT_EQ(st.allocations[0].pid, getpid());

    // A second transfer re-arms: bit 0 clears at once and sets again.
    ProgramTransfer(card.bar[1], buf.physical, 40);
    EXPECT_TRUE(WaitFor([&] { return m->Status().cards[1].transfers == 2; }));
    EXPECT_TRUE(Done(card.bar[1]));
    EXPECT_EQ(m->Status().cards[1].lastTransfer, chunk0);
    EXPECT_EQ(m->Status().cards[1].recentTransfers.size(), 2u);
    EXPECT_TRUE(RtFreeContiguousMemory(buf.words));
}

TEST(DriveThroughPlatform, TheCardWaitsForMemorySpaceAndBusMaster) {
    LinkedMachine m(kConfig);
    Card card = BringUp(0, /*enable=*/false);
    Buffer buf = Allocate();
    ProgramTransfer(card.bar[1], buf.physical, 40);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(Done(card.bar[1]));
    EXPECT_EQ(m->Status().cards[1].transfers, 0u);
    // Enabling the card lets the armed transfer run.
    card.found.header[4] = 0x17;
    ASSERT_NE(RtSetBusDataByOffset(PCIConfiguration, card.found.bus, card.found.slot, card.found.header, 0, 64), 0u);
    EXPECT_TRUE(WaitFor([&] { return Done(card.bar[1]); }));
    EXPECT_EQ(buf.words[0], 0x02000000u);
    RtFreeContiguousMemory(buf.words);
}

TEST(DriveThroughPlatform, CompletionNeverLeavesBitZeroClear) {
    LinkedMachine m(kConfig);
    Card card = BringUp(1);
    ASSERT_EQ(card.found.slot, Slot(4, 1));
    Buffer buf = Allocate();
    ProgramTransfer(card.bar[1], buf.physical, 40);
    // The card does write the data; it only never reports completion.
    ASSERT_TRUE(WaitFor([&] { return m->Status().cards[2].transfers == 1; }));
    EXPECT_EQ(buf.words[0], 1u);
    EXPECT_EQ(buf.words[9], 10u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_FALSE(Done(card.bar[1]));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    RtFreeContiguousMemory(buf.words);
}

// The DMA checker: a transfer whose target is not wholly inside one live
// allocation is not made and counts as a violation.
struct BadTarget {
    const char* what;
    // The target, given the (freed or live) buffer's physical address.
    uint32_t (*target)(uint32_t buffer);
    bool freeFirst;
};

void PrintTo(const BadTarget& c, std::ostream* os) { *os << c.what; }

class DmaChecker : public ::testing::TestWithParam<BadTarget> {};

TEST_P(DmaChecker, RefusesTheWriteAndCountsAViolation) {
    LinkedMachine m(kConfig);
    Card card = BringUp(0);
    Buffer buf = Allocate();
    ASSERT_NE(buf.words, nullptr);
    // A second live allocation right behind the first: a write straddling
    // both is inside neither.
    void* neighbour = RtAllocateContiguousMemory(0x2000, Large(~0ull));
    ASSERT_NE(neighbour, nullptr);
    ASSERT_EQ(RtGetPhysicalAddress(neighbour).QuadPart, buf.physical + 0x2000);
    std::memset(buf.words, 0x5A, 0x2000);
    std::memset(neighbour, 0x5A, 0x2000);
    if (GetParam().freeFirst) {
        ASSERT_TRUE(RtFreeContiguousMemory(buf.words));
    }

    ProgramTransfer(card.bar[1], GetParam().target(buf.physical), 120);
    ASSERT_TRUE(WaitFor([&] { return m->Status().cards[1].violations == 1; })) << GetParam().what;
    EXPECT_EQ(m->Status().cards[1].transfers, 0u);
    // Nothing is written, in the buffer or behind it (the mapping stays
    // readable to the test even after the free).
    auto* bytes = reinterpret_cast<const uint8_t*>(buf.words);
    for (int i = 0; i < 0x4000; ++i) ASSERT_EQ(bytes[i], 0x5A) << GetParam().what << " byte " << i;
    RtFreeContiguousMemory(neighbour);
    if (!GetParam().freeFirst) RtFreeContiguousMemory(buf.words);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, DmaChecker,
    ::testing::Values(
        BadTarget{"freed buffer", [](uint32_t b) { return b; }, true},
        BadTarget{"never allocated, inside the memory range", [](uint32_t b) { return b + 0x10000; }, false},
        BadTarget{"outside the memory range", [](uint32_t) { return 0x00001000u; }, false},
        BadTarget{"straddling two allocations", [](uint32_t b) { return b + 0x2000 - 40; }, false}));

TEST(DriveThroughPlatform, EnableZeroStopsATransferInFlight) {
    LinkedMachine m(R"({ "buses": 1, "functions": [ { "bus": 0, "device": 1, "function": 0,
        "card": { "transfer_us": 500000, "chunks": [ [ [1, 2], [3, 4], [5, 6], [7, 8], [9, 10] ] ] } } ] })");
    Card card = BringUp(0);
    Buffer buf = Allocate();
    std::memset(buf.words, 0, 0x2000);
    ProgramTransfer(card.bar[1], buf.physical, 40);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    WriteReg(card.bar[1], DMA_ENABLE, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_FALSE(Done(card.bar[1]));
    EXPECT_EQ(buf.words[0], 0u);
    EXPECT_EQ(m->Status().cards[0].transfers, 0u);
    RtFreeContiguousMemory(buf.words);
}

}  // namespace

namespace {

using namespace simtest;

const char* kSlowCard = R"({ "buses": 1, "functions": [ { "bus": 0, "device": 1, "function": 0,
    "card": { "transfer_us": 400000, "chunks": [ [ [1, 2], [3, 4], [5, 6], [7, 8], [9, 10] ] ] } } ] })";

// The stop path's hazard: the buffer is given back while a transfer is in
// flight; the write at its end is refused.
TEST(DmaCheckerInFlight, ABufferFreedDuringATransferIsNotWritten) {
    LinkedMachine m(kSlowCard);
    Card card = BringUp(0);
    Buffer buf = Allocate();
    std::memset(buf.words, 0x77, 0x2000);
    ProgramTransfer(card.bar[1], buf.physical, 120);
    ASSERT_TRUE(RtFreeContiguousMemory(buf.words));
    ASSERT_TRUE(WaitFor([&] { return m->Status().cards[0].violations == 1; }));
    EXPECT_EQ(buf.words[0], 0x77777777u);
    EXPECT_EQ(m->Status().cards[0].transfers, 0u);
    // The status shows the end, with the error bit.
    EXPECT_EQ(ReadReg(card.bar[1], DMA_STATUS), 0x5u);
}

TEST(CardModel, AfterCompletionTheCardWritesNothingUntilArmedAgain) {
    LinkedMachine m(kConfig);
    Card card = BringUp(0);
    Buffer buf = Allocate();
    ProgramTransfer(card.bar[1], buf.physical, 40);
    ASSERT_TRUE(WaitFor([&] { return Done(card.bar[1]); }));
    // DMA_ENABLE stays 1; the buffer is reused by the host.
    std::memset(buf.words, 0x33, 0x2000);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(buf.words[0], 0x33333333u);
    EXPECT_EQ(m->Status().cards[1].transfers, 1u);
    EXPECT_TRUE(RtFreeContiguousMemory(buf.words));
}

TEST(CardModel, ATransferLongerThanTheCardTakesEndsWithTheErrorBitAndNoWrite) {
    LinkedMachine m(kConfig);
    Card card = BringUp(0);
    auto* big = static_cast<uint32_t*>(RtAllocateContiguousMemory(0x4000, Large(~0ull)));
    ASSERT_NE(big, nullptr);
    std::memset(big, 0x44, 0x4000);
    ProgramTransfer(card.bar[1], RtGetPhysicalAddress(big).LowPart, 0x2004);
    ASSERT_TRUE(WaitFor([&] { return Done(card.bar[1]); }));
    EXPECT_EQ(ReadReg(card.bar[1], DMA_STATUS), 0x5u);
    EXPECT_EQ(big[0], 0x44444444u);
    EXPECT_EQ(m->Status().cards[1].transfers, 0u);
    EXPECT_EQ(m->Status().cards[1].violations, 0u);
    // The largest one it takes: 0x2000 bytes, 204 whole groups and 32 bytes.
    ProgramTransfer(card.bar[1], RtGetPhysicalAddress(big).LowPart, 0x2000);
    ASSERT_TRUE(WaitFor([&] { return m->Status().cards[1].transfers == 1; }));
    EXPECT_EQ(big[0x2000 / 4 - 1], 0x18000004u) << "last word: chunk 204 = chunks[0], word 7";
    EXPECT_EQ(big[0x2000 / 4], 0x44444444u);
    EXPECT_EQ(m->Status().cards[1].lastTransfer.size(), 0x800u);
    EXPECT_TRUE(RtFreeContiguousMemory(big));
}

}  // namespace

namespace {

using namespace simtest;

// Each condition alone keeps an armed transfer from running; putting it
// right lets the transfer run.
struct Hold {
    const char* what;
    uint16_t command;
    uint32_t control;
    uint32_t enable;
};

void PrintTo(const Hold& c, std::ostream* os) { *os << c.what; }

class EngineHeld : public ::testing::TestWithParam<Hold> {};

TEST_P(EngineHeld, UntilTheConditionIsPutRight) {
    const Hold& h = GetParam();
    LinkedMachine m(kConfig);
    Card card = BringUp(0, /*enable=*/false);
    card.found.header[4] = static_cast<uint8_t>(h.command);
    ASSERT_EQ(RtSetBusDataByOffset(PCIConfiguration, card.found.bus, card.found.slot, card.found.header + 4, 4, 2), 2u);
    Buffer buf = Allocate();
    std::memset(buf.words, 0, 0x2000);
    ProgramTransfer(card.bar[1], buf.physical, 40);
    WriteReg(card.bar[1], DMA_CONTROL, h.control);
    WriteReg(card.bar[1], DMA_ENABLE, h.enable);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(Done(card.bar[1])) << h.what;
    EXPECT_EQ(buf.words[0], 0u) << h.what;

    card.found.header[4] = 0x17;
    ASSERT_EQ(RtSetBusDataByOffset(PCIConfiguration, card.found.bus, card.found.slot, card.found.header + 4, 4, 2), 2u);
    WriteReg(card.bar[1], DMA_CONTROL, 0x100);
    WriteReg(card.bar[1], DMA_ENABLE, 1);
    EXPECT_TRUE(WaitFor([&] { return Done(card.bar[1]); })) << h.what;
    EXPECT_EQ(buf.words[0], 0x02000000u) << h.what;
    RtFreeContiguousMemory(buf.words);
}

INSTANTIATE_TEST_SUITE_P(Conditions, EngineHeld,
                         ::testing::Values(Hold{"memory space off", 0x0005, 0x100, 1},
                                           Hold{"bus master off", 0x0003, 0x100, 1},
                                           Hold{"DMA_ENABLE 0", 0x0017, 0x100, 0},
                                           Hold{"DMA_CONTROL without bit 8", 0x0017, 0x0, 1},
                                           Hold{"DMA_CONTROL reset held", 0x0017, 0x80000100, 1}));

}  // namespace

namespace {

using namespace simtest;

// The stop path's hazard again, with the memory handed out anew: the freed
// buffer's place is allocated again while the transfer aimed at it is in
// flight. Its write would land in memory that now belongs to someone else:
// refused and counted.
TEST(DmaCheckerInFlight, MemoryHandedOutAgainDuringATransferIsNotWritten) {
    LinkedMachine m(kSlowCard);
    Card card = BringUp(0);
    Buffer buf = Allocate();
    ProgramTransfer(card.bar[1], buf.physical, 120);
    // The engine takes the transfer up at its next poll; two wakeups later
    // it is under way.
    const uint64_t wakeups = m->EngineWakeups();
    ASSERT_TRUE(WaitFor([&] { return m->EngineWakeups() >= wakeups + 2; }));
    ASSERT_TRUE(RtFreeContiguousMemory(buf.words));
    Buffer again = Allocate();
    ASSERT_EQ(again.physical, buf.physical) << "first fit gives the same place";
    std::memset(again.words, 0x66, 0x2000);
    ASSERT_TRUE(WaitFor([&] { return m->Status().cards[0].violations == 1; }));
    EXPECT_EQ(again.words[0], 0x66666666u);
    EXPECT_EQ(m->Status().cards[0].transfers, 0u);
    RtFreeContiguousMemory(again.words);
}

// What a later driver does to a card that an ended process left armed and
// running into its buffer, and whether the machine may then take that buffer
// back.
struct LaterDriver {
    const char* what;
    void (*act)(volatile uint32_t* bar1, uint32_t ownBuffer, const Card& card);
    bool reclaimed;
};

void PrintTo(const LaterDriver& c, std::ostream* os) { *os << c.what; }

class DeadProcessMemory : public ::testing::TestWithParam<LaterDriver> {};

TEST_P(DeadProcessMemory, StaysWhileItsCardMayWriteIntoIt) {
    const LaterDriver& c = GetParam();
    // Transfers of 1 s: the dead process's one is in flight throughout.
    LinkedMachine m(R"({ "buses": 1, "functions": [ { "bus": 0, "device": 1, "function": 0,
        "card": { "transfer_us": 1000000, "chunks": [ [ [1, 2], [3, 4], [5, 6], [7, 8], [9, 10] ] ] } } ],
        "memory": { "physical_base": "0x10000000", "size": "0x100000" } })");
    Card card = BringUp(0);
    int up[2];
    ASSERT_EQ(pipe(up), 0);
    const pid_t child = fork();
    if (child == 0) {
        // A driver that starts the card into its buffer and dies with it running.
        auto* words = RtAllocateContiguousMemory(0x2000, Large(~0ull));
        const uint32_t physical = words != nullptr ? RtGetPhysicalAddress(words).LowPart : 0;
        if (physical != 0) ProgramTransfer(card.bar[1], physical, 120);
        _exit(write(up[1], &physical, sizeof physical) == sizeof physical ? 0 : 1);
    }
    // The parent's write end closed at once: a child that dies before it
    // writes ends the read below (0 bytes) instead of leaving it waiting.
    close(up[1]);
    uint32_t dead = 0;
    const ssize_t got = child > 0 ? read(up[0], &dead, sizeof dead) : -1;
    close(up[0]);
    ASSERT_GE(child, 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof dead)) << "the driver ended before it reported";
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_NE(dead, 0u);

    // Reclaims run every 100 ms and at every request: the dead buffer stays,
    // and a new request gets other memory.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Buffer own = Allocate();
    ASSERT_NE(own.words, nullptr);
    EXPECT_GE(own.physical, dead + 0x2000) << "memory a card may write into was handed out";
    auto st = m->Status();
    ASSERT_EQ(st.allocations.size(), 2u);
    EXPECT_EQ(st.allocations[0].physical, dead);
    EXPECT_FALSE(st.allocations[0].alive);

    c.act(card.bar[1], own.physical, card);
    if (c.reclaimed) {
        EXPECT_TRUE(WaitFor([&] { return m->Status().allocations.size() == 1; })) << c.what;
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(m->Status().allocations.size(), 2u) << c.what;
    }
    EXPECT_EQ(m->Status().cards[0].violations, 0u);
    WriteReg(card.bar[1], DMA_ENABLE, 0);
    RtFreeContiguousMemory(own.words);
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, DeadProcessMemory,
    ::testing::Values(
        LaterDriver{"reprograms it to its own buffer",
                    [](volatile uint32_t* bar1, uint32_t own, const Card&) { ProgramTransfer(bar1, own, 120); }, true},
        LaterDriver{"stops its engine",
                    [](volatile uint32_t* bar1, uint32_t, const Card&) { WriteReg(bar1, DMA_ENABLE, 0); }, true},
        LaterDriver{"switches bus mastering off only (its next configuration write turns it on again)",
                    [](volatile uint32_t*, uint32_t, const Card& card) {
                        uint8_t command[2] = {0x03, 0x00};
                        RtSetBusDataByOffset(PCIConfiguration, card.found.bus, card.found.slot, command, 4, 2);
                    },
                    false}));

}  // namespace
