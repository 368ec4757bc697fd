// The platform's hardware calls against a machine: configuration space,
// translation and mapping, contiguous memory, faults, reclaim.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "tests/sim/sim_fixture.h"

namespace {

using namespace simtest;

// Bus 1 is left out between two existing buses. Status() lists cards alone, in this order:
// cards[0] is the sound one at 0:4.0, cards[1] the one at 2:7.3 whose BAR 0 and configuration
// writes fail. The function at 0:0.0 is not a card and has no entry there.
const char* kMachine = R"({
  "buses": [0, 2],
  "functions": [
    { "bus": 0, "device": 0, "function": 0, "vendor_id": "0x8086", "device_id": "0x1237", "class_code": "0x060000" },
    { "bus": 0, "device": 4, "function": 0, "card": {} },
    { "bus": 2, "device": 7, "function": 3, "card": { "unmappable_bars": [0], "config_write_fails": true } }
  ],
  "memory": { "physical_base": "0x10000000", "size": "0x100000" }
})";

TEST(NoMachine, IsAPcWithoutCards) {
    setenv("RTSIM_MACHINE", "simtest-no-such-machine", 1);
    rtplatform::DetachMachine();
    uint8_t h[64] = {};
    // With no machine behind them the calls fail each in its own way: 0 bytes for configuration
    // access, false for translation, null for mapping and allocation. The fault query also answers
    // 0, which means that no fault is configured.
    EXPECT_EQ(RtGetBusDataByOffset(PCIConfiguration, 0, 0, h, 0, 64), 0u);
    EXPECT_EQ(RtSetBusDataByOffset(PCIConfiguration, 0, 0, h, 0, 64), 0u);
    ULONG space = 0;
    LARGE_INTEGER out{};
    EXPECT_FALSE(RtTranslateBusAddress(PCIBus, 0, Large(0xFE000000), &space, &out));
    EXPECT_EQ(RtMapMemory(Large(0xFE000000), 0x1000, 0), nullptr);
    // Cleared first, so that the code read afterwards must come from the allocation and not from
    // an earlier call.
    SetLastError(0);
    EXPECT_EQ(RtAllocateContiguousMemory(0x2000, Large(~0ull)), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(rtplatform::MachineServiceFault(rtplatform::ServiceFault::CreateTimer), 0u);
    rtplatform::DetachMachine();
    unsetenv("RTSIM_MACHINE");
}

TEST(ConfigRead, MissingBusEmptySlotAndPresentFunction) {
    LinkedMachine m(kMachine);
    uint8_t h[64];
    // Bus 1 is missing although bus 2 exists; bus 3 and beyond are missing.
    for (ULONG bus : {1u, 3u, 255u, 256u, 100000u}) {
        EXPECT_EQ(RtGetBusDataByOffset(PCIConfiguration, bus, 0, h, 0, 64), 0u) << "bus " << bus;
    }
    // Empty slot: 2 bytes, vendor 0xFFFF, the rest of the buffer untouched.
    std::memset(h, 0x11, sizeof h);
    EXPECT_EQ(RtGetBusDataByOffset(PCIConfiguration, 0, Slot(4, 1), h, 0, 64), 2u);
    EXPECT_EQ(h[0], 0xFF);
    EXPECT_EQ(h[1], 0xFF);
    EXPECT_EQ(h[2], 0x11);
    // Function 0 of device 7 is empty although function 3 holds a card. A scan that leaves a
    // device at its first empty function does not reach that card.
    EXPECT_EQ(RtGetBusDataByOffset(PCIConfiguration, 2, Slot(7, 0), h, 0, 64), 2u);
    // Slot words with bits 8-31 set name no function.
    EXPECT_EQ(RtGetBusDataByOffset(PCIConfiguration, 0, Slot(4, 0) | 0x100, h, 0, 64), 2u);
    // Present: the bytes asked for, exactly as the machine holds them.
    const auto space = m->ConfigSpace(2, 7, 3);
    // Wiped, so that bytes left from the earlier reads cannot make the comparison pass.
    std::memset(h, 0, sizeof h);
    EXPECT_EQ(RtGetBusDataByOffset(PCIConfiguration, 2, Slot(7, 3), h, 0, 64), 64u);
    EXPECT_EQ(0, std::memcmp(h, space.data(), 64));
    EXPECT_EQ(Word(h), 0x42581172u);
    // The dword at 0x08 has the revision in its low byte; the shift drops it and leaves the three
    // class code bytes.
    EXPECT_EQ(Word(h + 0x08) >> 8, 0x118000u);  // class code
    // Reads at an offset, and reads clipped at the end of the 256 bytes.
    uint8_t tail[16];
    EXPECT_EQ(RtGetBusDataByOffset(PCIConfiguration, 2, Slot(7, 3), tail, 0x10, 12), 12u);
    EXPECT_EQ(0, std::memcmp(tail, space.data() + 0x10, 12));
    // 0x100 - 0xF8 leaves 8 of the 16 bytes asked for. At 0x100 nothing is left, which gives 0,
    // the same answer as for a missing bus.
    EXPECT_EQ(RtGetBusDataByOffset(PCIConfiguration, 2, Slot(7, 3), tail, 0xF8, 16), 8u);
    EXPECT_EQ(RtGetBusDataByOffset(PCIConfiguration, 2, Slot(7, 3), tail, 0x100, 4), 0u);
    // Another bus data type reads nothing.
    EXPECT_EQ(RtGetBusDataByOffset(PCIBus, 0, 0, h, 0, 64), 0u);
}

TEST(ConfigWrite, OnlyTheCommandRegisterAndInterruptLineChange) {
    LinkedMachine m(kMachine);
    const auto before = m->ConfigSpace(0, 4, 0);
    uint8_t h[64];
    std::memset(h, 0xFF, sizeof h);  // every bit set, identity and BARs included
    // The result counts the bytes taken, not the bytes changed: all 64 are reported although
    // nearly all of them are read-only.
    EXPECT_EQ(RtSetBusDataByOffset(PCIConfiguration, 0, Slot(4, 0), h, 0, 64), 64u);
    auto after = m->ConfigSpace(0, 4, 0);
    // 0x0557 is bits 0, 1, 2, 4, 6, 8 and 10. The other bits were written as 1 too and must read
    // back as 0.
    EXPECT_EQ(after[4] | after[5] << 8, 0x0557) << "only implemented command bits are writable";
    EXPECT_EQ(after[0x3C], 0xFF);
    for (int i = 0; i < 64; ++i) {
        if (i == 4 || i == 5 || i == 0x3C) continue;
        EXPECT_EQ(after[i], before[i]) << "read-only byte " << i << " changed";
    }
    // The system's value.
    std::memcpy(h, before.data(), 64);
    // The rest of the header goes back as it was read, so this write also restores the interrupt
    // line that the previous one set to 0xFF.
    h[4] = 0x17;
    h[5] = 0x00;
    EXPECT_EQ(RtSetBusDataByOffset(PCIConfiguration, 0, Slot(4, 0), h, 0, 64), 64u);
    EXPECT_EQ(m->Status().cards[0].command, 0x0017);
    // A partial write that reaches only the high byte of the command.
    uint8_t high = 0x04;
    EXPECT_EQ(RtSetBusDataByOffset(PCIConfiguration, 0, Slot(4, 0), &high, 5, 1), 1u);
    // The low byte keeps 0x17 from the write before; a one-byte write must not clear its
    // neighbour.
    EXPECT_EQ(m->Status().cards[0].command, 0x0417);
    // Writes clipped at the end; nothing for empty slots, missing buses, or
    // a card whose configuration write fails.
    EXPECT_EQ(RtSetBusDataByOffset(PCIConfiguration, 0, Slot(4, 0), h, 0xF0, 64), 16u);
    // In turn: an empty slot on an existing bus, the missing bus 1, and the card set up with
    // config_write_fails, whose command register must still be 0 afterwards.
    EXPECT_EQ(RtSetBusDataByOffset(PCIConfiguration, 0, Slot(5, 0), h, 0, 64), 0u);
    EXPECT_EQ(RtSetBusDataByOffset(PCIConfiguration, 1, Slot(4, 0), h, 0, 64), 0u);
    EXPECT_EQ(RtSetBusDataByOffset(PCIConfiguration, 2, Slot(7, 3), h, 0, 64), 0u);
    EXPECT_EQ(m->Status().cards[1].command, 0);
}

TEST(Translation, MemoryBarsTranslateAndMapEverythingElseFails) {
    LinkedMachine m(kMachine);
    const rtsim::MachineStatus st = m->Status();
    const auto space = m->ConfigSpace(0, 4, 0);
    ULONG spaceWord = 0;
    for (int b = 0; b < 3; ++b) {
        // The three BARs are consecutive dwords at 0x10, 0x14 and 0x18.
        const uint32_t bar = Word(space.data() + 0x10 + 4 * b);
        EXPECT_EQ(bar, st.cards[0].barPhysical[b]);
        EXPECT_EQ(bar & 0xFFFu, 0u) << "a 32-bit non-prefetchable memory BAR, 4 KiB aligned";
        LARGE_INTEGER out{};
        ASSERT_TRUE(RtTranslateBusAddress(PCIBus, 0, Large(bar), &spaceWord, &out)) << "BAR " << b;
        // Translation leaves the address as it is: the translated physical address equals the BAR
        // value. The space word goes in as 0, for memory, and must come back as 0.
        EXPECT_EQ(static_cast<uint64_t>(out.QuadPart), bar);
        EXPECT_EQ(spaceWord, 0u);
        void* p = RtMapMemory(out, 0x1000, 0);
        ASSERT_NE(p, nullptr);
        // The sum is one past the last byte, so a window ending exactly at 4 GiB still passes.
        EXPECT_LE(reinterpret_cast<uintptr_t>(p) + 0x1000, 0x100000000u) << "32-bit process address";
        // The reverse lookup covers card windows as well as allocated memory, and any address
        // inside them, not just the start.
        EXPECT_EQ(RtGetPhysicalAddress(static_cast<uint8_t*>(p) + 0x10).QuadPart, bar + 0x10);
    }
    // Three windows, three different places.
    void* w0 = RtMapMemory(Large(st.cards[0].barPhysical[0]), 0x1000, 0);
    void* w1 = RtMapMemory(Large(st.cards[0].barPhysical[1]), 0x1000, 0);
    EXPECT_NE(w0, w1);

    LARGE_INTEGER out{};
    const uint64_t bar1 = st.cards[0].barPhysical[1];
    // The bus number counts as well as the address: the same BAR value asked for on another bus
    // finds nothing.
    EXPECT_FALSE(RtTranslateBusAddress(PCIBus, 2, Large(bar1), &spaceWord, &out)) << "card is on bus 0";
    EXPECT_FALSE(RtTranslateBusAddress(PCIBus, 0, Large(0x12345000), &spaceWord, &out)) << "no BAR there";
    // The space word is passed by pointer, for input and output. A variable of its own keeps
    // spaceWord at 0 for the calls that follow.
    ULONG io = 1;
    EXPECT_FALSE(RtTranslateBusAddress(PCIBus, 0, Large(bar1), &io, &out)) << "I/O space";
    EXPECT_FALSE(RtTranslateBusAddress(PCIConfiguration, 0, Large(bar1), &spaceWord, &out));
    // The card on bus 2 has BAR 0 unmappable, BAR 1 fine.
    EXPECT_FALSE(RtTranslateBusAddress(PCIBus, 2, Large(st.cards[1].barPhysical[0]), &spaceWord, &out));
    EXPECT_EQ(RtMapMemory(Large(st.cards[1].barPhysical[0]), 0x1000, 0), nullptr);
    EXPECT_TRUE(RtTranslateBusAddress(PCIBus, 2, Large(st.cards[1].barPhysical[1]), &spaceWord, &out));

    // The window is 0x1000 bytes long, so this range would end 0x800 bytes beyond it. A mapping
    // must fit as a whole; it is not shortened.
    EXPECT_EQ(RtMapMemory(Large(bar1 + 0x800), 0x1000, 0), nullptr) << "runs past the window";
    // The address lies in the machine's memory range, but no buffer has been allocated there yet.
    EXPECT_EQ(RtMapMemory(Large(0x10000000), 0x1000, 0), nullptr) << "memory not allocated";
    EXPECT_EQ(RtMapMemory(Large(0x7000000), 0x1000, 0), nullptr) << "nothing there";

    // Allocated memory maps onto the same bytes.
    auto* buf = static_cast<uint8_t*>(RtAllocateContiguousMemory(0x2000, Large(~0ull)));
    ASSERT_NE(buf, nullptr);
    const LARGE_INTEGER phys = RtGetPhysicalAddress(buf);
    auto* again = static_cast<uint8_t*>(RtMapMemory(Large(phys.QuadPart + 0x100), 0x100, 0));
    ASSERT_NE(again, nullptr);
    // The second mapping starts 0x100 into the buffer, so byte 0x180 of the buffer is byte 0x80 of
    // the mapping.
    buf[0x180] = 0x5C;
    EXPECT_EQ(again[0x80], 0x5C);
    // 0x1000 + 0x1001 is 0x2001, one byte more than the buffer has.
    EXPECT_EQ(RtMapMemory(Large(phys.QuadPart + 0x1000), 0x1001, 0), nullptr) << "past the allocation";
    EXPECT_TRUE(RtFreeContiguousMemory(buf));
    EXPECT_EQ(RtMapMemory(phys, 0x100, 0), nullptr) << "freed";
}

TEST(ContiguousMemory, AllocateTranslateFreeAndHighestAcceptable) {
    LinkedMachine m(kMachine);
    // Only 0x10000000-0x10003FFF is acceptable: two buffers fit, a third not.
    const LARGE_INTEGER highest = Large(0x10003FFF);
    // The limit names the last acceptable byte, which leaves 0x4000 bytes. The first buffer takes
    // 0x2000 and the second ends at 0x100037FF. The 0x800 bytes behind it are not given out: even
    // a request for 0x100 fails, as the rest of a started 4 KiB page is not shared with another
    // buffer.
    auto* a = static_cast<uint8_t*>(RtAllocateContiguousMemory(0x2000, highest));
    auto* b = static_cast<uint8_t*>(RtAllocateContiguousMemory(0x1800, highest));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    SetLastError(0);
    EXPECT_EQ(RtAllocateContiguousMemory(0x100, highest), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(RtGetPhysicalAddress(a).QuadPart, 0x10000000);
    EXPECT_EQ(RtGetPhysicalAddress(b).QuadPart, 0x10002000);
    // Any byte of it.
    EXPECT_EQ(RtGetPhysicalAddress(a + 0x1FFF).QuadPart, 0x10001FFF);
    EXPECT_EQ(RtGetPhysicalAddress(b + 0x17FF).QuadPart, 0x100037FF);
    // Process addresses lie as far apart as the physical ones, 0x2000, even though they are
    // separate allocations.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) - reinterpret_cast<uintptr_t>(a), 0x2000u);
    EXPECT_LE(reinterpret_cast<uintptr_t>(a), 0xFFFFFFFFu);

    const rtsim::MachineStatus st = m->Status();
    ASSERT_EQ(st.allocations.size(), 2u);
    // The length is reported as requested, not rounded up to pages. The request counter includes
    // the refused third request.
    EXPECT_EQ(st.allocations[1].length, 0x1800u);
    EXPECT_EQ(st.allocationRequests, 3u);

    // Freeing gives it back; the next allocation takes the same place.
    EXPECT_TRUE(RtFreeContiguousMemory(a));
    EXPECT_FALSE(RtFreeContiguousMemory(a)) << "freed twice";
    // Freeing takes nothing but the exact start address, whereas the physical address lookup above
    // accepts any byte of the buffer.
    EXPECT_FALSE(RtFreeContiguousMemory(b + 8)) << "not the start";
    int local = 0;
    EXPECT_FALSE(RtFreeContiguousMemory(&local));
    EXPECT_EQ(RtGetPhysicalAddress(a).QuadPart, 0) << "freed memory has no physical address";
    EXPECT_EQ(RtGetPhysicalAddress(&local).QuadPart, 0);
    void* c = RtAllocateContiguousMemory(0x2000, highest);
    // The freed place is the lowest one that fits, so the same process address comes back as well
    // as the same physical one.
    EXPECT_EQ(c, a);
    EXPECT_TRUE(RtFreeContiguousMemory(c));
    EXPECT_TRUE(RtFreeContiguousMemory(b));
    EXPECT_TRUE(m->Status().allocations.empty());
    // More than the whole range, and zero bytes, fail.
    EXPECT_EQ(RtAllocateContiguousMemory(0x100001, Large(~0ull)), nullptr);
    // The range is 0x100000 bytes, so the request before this one was a single byte too large.
    EXPECT_EQ(RtAllocateContiguousMemory(0, Large(~0ull)), nullptr);
}

TEST(ContiguousMemory, MemoryAbove4GiBGivesNothingBelow4GiB) {
    LinkedMachine m(R"({ "buses": 1, "functions": [],
        "memory": { "physical_base": "0x100000000", "size": "0x100000" } })");
    SetLastError(0);
    // The memory starts at exactly 4 GiB, one byte above this limit, so no part of it is
    // acceptable.
    EXPECT_EQ(RtAllocateContiguousMemory(0x2000, Large(0xFFFFFFFF)), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    void* p = RtAllocateContiguousMemory(0x2000, Large(~0ull));
    ASSERT_NE(p, nullptr);
    const LARGE_INTEGER phys = RtGetPhysicalAddress(p);
    // The address needs both halves: LowPart alone reads 0, which is why a caller with a 32-bit
    // register has to look at HighPart too.
    EXPECT_EQ(phys.HighPart, 1);
    EXPECT_EQ(phys.LowPart, 0u);
    EXPECT_TRUE(RtFreeContiguousMemory(p));
}

TEST(ContiguousMemory, ChosenRequestsFailByNumber) {
    LinkedMachine m(R"({ "buses": 1, "functions": [],
        "faults": { "allocate_contiguous": [2, "0x4"] } })");
    std::vector<void*> got;
    for (int n = 1; n <= 5; ++n) {
        SetLastError(0);
        void* p = RtAllocateContiguousMemory(0x2000, Large(~0ull));
        // Requests are numbered from 1 and failed ones count too, so after the failure of request
        // 2 the request numbered 4 is still the fourth call. The list takes plain numbers and
        // hexadecimal strings alike.
        if (n == 2 || n == 4) {
            EXPECT_EQ(p, nullptr) << "request " << n;
            EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
        } else {
            EXPECT_NE(p, nullptr) << "request " << n;
            got.push_back(p);
        }
    }
    const rtsim::MachineStatus st = m->Status();
    EXPECT_EQ(st.allocationRequests, 5u);
    EXPECT_EQ(st.allocations.size(), 3u);
    for (void* p : got) RtFreeContiguousMemory(p);
}

TEST(ContiguousMemory, AllocationsOfAnEndedProcessAreReclaimed) {
    LinkedMachine m(kMachine);
    void* mine = RtAllocateContiguousMemory(0x2000, Large(~0ull));
    ASSERT_NE(mine, nullptr);
    // The child reports its allocation through up and then waits on down, so the parent can look
    // at the status while the child is certainly still alive and holding the memory.
    int up[2], down[2];
    ASSERT_EQ(pipe(up), 0);
    ASSERT_EQ(pipe(down), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit on every path. A normal return would run the machine's
    // destructor and the rest of the test program a second time.
    if (child == 0) {
        char ok = RtAllocateContiguousMemory(0x3000, Large(~0ull)) != nullptr ? 'y' : 'n';
        if (write(up[1], &ok, 1) != 1) _exit(2);
        char go;
        if (read(down[0], &go, 1) != 1) _exit(3);
        _exit(0);  // ends without freeing
    }
    char ok = 0;
    // Blocks until the child has made its allocation; without this the status below could be taken
    // too early and show one entry.
    ASSERT_EQ(read(up[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    rtsim::MachineStatus st = m->Status();
    ASSERT_EQ(st.allocations.size(), 2u);
    EXPECT_EQ(st.allocations[1].pid, child);
    EXPECT_EQ(st.allocations[1].length, 0x3000u);

    char go = 'g';
    ASSERT_EQ(write(down[1], &go, 1), 1);
    int status = 0;
    // The child is reaped here, so its process id is gone before the wait for the reclaim starts.
    // The reclaim happens some time later, hence the polling.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(WaitFor([&] { return m->Status().allocations.size() == 1; }))
        << "the ended child's allocation was not reclaimed";
    st = m->Status();
    ASSERT_EQ(st.allocations.size(), 1u);
    EXPECT_EQ(st.allocations[0].pid, getpid()) << "the living process keeps its own";
    for (int fd : {up[0], up[1], down[0], down[1]}) close(fd);
    EXPECT_TRUE(RtFreeContiguousMemory(mine));
}

// The callback has nothing to do, as no timer in the test below gets as far as running: one cannot
// be created, the other cannot be armed.
void NoTick(PVOID) {}

TEST(ServiceFaults, TimerCreationAndArmingFailWithTheConfiguredCode) {
    {
        LinkedMachine m(R"({ "buses": 1, "functions": [], "faults": { "create_timer": 1450 } })");
        EXPECT_EQ(rtplatform::MachineServiceFault(rtplatform::ServiceFault::CreateTimer), 1450u);
        // The two faults are independent: configuring one leaves the other at 0. Each block has
        // its own machine, which is gone before the next one is made.
        EXPECT_EQ(rtplatform::MachineServiceFault(rtplatform::ServiceFault::ArmTimer), 0u);
        SetLastError(0);
        EXPECT_EQ(RtCreateTimer(nullptr, 0, NoTick, nullptr, 127, CLOCK_FASTEST), nullptr);
        EXPECT_EQ(GetLastError(), 1450u);
    }
    {
        LinkedMachine m(R"({ "buses": 1, "functions": [], "faults": { "arm_timer": "0x5B4" } })");
        // Creation succeeds with this fault and just the arming fails, so the handle is valid and
        // has to be deleted.
        HANDLE t = RtCreateTimer(nullptr, 0, NoTick, nullptr, 127, CLOCK_FASTEST);
        ASSERT_NE(t, nullptr);
        LARGE_INTEGER period = Large(10000);
        SetLastError(0);
        EXPECT_FALSE(RtSetTimerRelative(t, &period, &period));
        EXPECT_EQ(GetLastError(), 0x5B4u);
        RtDeleteTimer(t);
    }
}

TEST(Encoders, TransfersCarryTimeCountsAndValidSamplesOfTheMotion) {
    LinkedMachine m(R"({ "buses": 1, "functions": [ { "bus": 0, "device": 2, "function": 0, "card": {
        "transfer_us": 300,
        "channels": [ { "motion": "static", "angle": 90 },
                      { "motion": "static", "angle": 10, "multiturn": true },
                      { "motion": "static", "angle": 0, "dead": true },
                      { "motion": "constant", "rpm": 60 },
                      { "motion": "static", "angle": 270, "invalid_rate": 1 } ] } } ] })");
    uint8_t h[64];
    ASSERT_EQ(RtGetBusDataByOffset(PCIConfiguration, 0, Slot(2, 0), h, 0, 64), 64u);
    // 0x17 includes memory space (bit 1) and bus master (bit 2). Without them the card would not
    // carry out the transfer.
    h[4] = 0x17;
    ASSERT_EQ(RtSetBusDataByOffset(PCIConfiguration, 0, Slot(2, 0), h, 0, 64), 64u);
    auto* bar1 = static_cast<volatile uint32_t*>(RtMapMemory(Large(Word(h + 0x14)), 0x1000, 0));
    ASSERT_NE(bar1, nullptr);
    auto* buf = static_cast<uint32_t*>(RtAllocateContiguousMemory(0x2000, Large(~0ull)));
    ASSERT_NE(buf, nullptr);
    // Three groups of 40 bytes. A group is ten words, a position and a status word for each of the
    // five channels, so channel c has words 2c and 2c + 1.
    ProgramTransfer(bar1, RtGetPhysicalAddress(buf).LowPart, 3 * 40);
    ASSERT_TRUE(WaitFor([&] { return (ReadReg(bar1, DMA_STATUS) & 1u) != 0; }));

    const uint32_t valid = (1u << 27) | (1u << 28);
    for (int g = 0; g < 3; ++g) {
        const uint32_t* w = buf + 10 * g;
        // 67108863 / 4 is 16777215.75, which rounds up to 16777216, or 0x1000000.
        EXPECT_EQ(w[0], 0x1000000u) << "90 degrees: (2^26-1)/4 rounded";
        EXPECT_EQ(w[1] & valid, valid);
        EXPECT_EQ(w[2] >> 26, 0u) << "turn 0";
        // One position step is about 5.4e-6 degrees, so rounding to the nearest step stays well
        // within the tolerance.
        EXPECT_NEAR(static_cast<double>(w[2] & 0x3FFFFFF) * 360.0 / 67108863.0, 10.0, 1e-5);
        EXPECT_EQ(w[3] & valid, valid);
        EXPECT_EQ(w[4], 0u) << "dead channel";
        EXPECT_EQ(w[5] & valid, 0u);
        EXPECT_EQ(w[7] & valid, valid);
        // Compared with both bits together, because an invalid sample may lose either of them.
        EXPECT_NE(w[9] & valid, valid) << "always invalid: CRC or error bit";
        // One time count for the group, the card's 10 us counter.
        for (int j = 1; j < 5; ++j) EXPECT_EQ(w[2 * j + 1] & 0xFFFF, w[1] & 0xFFFF);
    }
    // Groups are sampled one after another over the transfer time.
    const uint32_t t0 = buf[1] & 0xFFFF, t2 = buf[21] & 0xFFFF;
    // The cast takes the difference modulo 2^16, so a counter that wraps during the transfer still
    // gives the right result: from 65530 to 14 is 20. Groups 0 and 2 are two steps of 100 us
    // apart.
    EXPECT_EQ(static_cast<uint16_t>(t2 - t0), 20u) << "300 us over 3 groups: 100 us = 10 counts apart";
    // The constant motion advances between groups (360 degrees/s).
    EXPECT_NE(buf[6] & 0x3FFFFFF, buf[26] & 0x3FFFFFF);
    RtFreeContiguousMemory(buf);
}

}  // namespace
