// The card object: construction, group storage and its release, the two
// static cards, and the DMA buffer calls that need no machine.
//
// The test program replaces the global allocator with one that can log
// every allocation and release, so that released and created records show.
#include <gtest/gtest.h>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "card/BissCard.h"
#include "platform/machine_link.h"
#include "tests/card/card_storage.h"
#include "tests/card/fork_run.h"

// ---------------------------------------------------------------------------
// A logging allocator.
namespace {

struct Event {
    bool allocate;
    void* pointer;
    size_t size;  // allocations only
};

constexpr size_t kMaxEvents = 4096;
Event g_events[kMaxEvents];
size_t g_eventCount = 0;
bool g_logging = false;

// Every allocation since the start of the program, in order, so that the
// order in which the static cards were built shows.
constexpr size_t kMaxEarly = 1 << 14;
void* g_early[kMaxEarly];
size_t g_earlyCount = 0;

void* Allocate(size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    if (g_earlyCount < kMaxEarly) g_early[g_earlyCount++] = p;
    if (g_logging && g_eventCount < kMaxEvents) g_events[g_eventCount++] = Event{true, p, size};
    return p;
}

void Release(void* p) {
    if (p == nullptr) return;
    if (g_logging && g_eventCount < kMaxEvents) g_events[g_eventCount++] = Event{false, p, 0};
    std::free(p);
}

}  // namespace

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }

namespace {

using cardtest::CardStorage;

// Logs the allocations and releases made during its lifetime.
class AllocationLog {
public:
    AllocationLog() {
        g_eventCount = 0;
        g_logging = true;
    }
    ~AllocationLog() { g_logging = false; }
    std::vector<Event> Take() {
        g_logging = false;
        std::vector<Event> out(g_events, g_events + g_eventCount);
        g_eventCount = 0;
        g_logging = true;
        return out;
    }
};

std::set<void*> Released(const std::vector<Event>& events) {
    std::set<void*> out;
    for (const Event& e : events) {
        if (!e.allocate) out.insert(e.pointer);
    }
    return out;
}

std::vector<Event> Allocations(const std::vector<Event>& events) {
    std::vector<Event> out;
    for (const Event& e : events) {
        if (e.allocate) out.push_back(e);
    }
    return out;
}

// The group array and groups as they stand.
struct Groups {
    SampleGroup** array;
    std::vector<SampleGroup*> groups;
};

Groups Snapshot(BissCard& card) {
    Groups g{card.m_ppGroups, {}};
    for (LONG i = 0; i < card.m_nGroupCount; ++i) g.groups.push_back(card.m_ppGroups[i]);
    return g;
}

// The array is made first, then group 0, 1, ... as separate records.
void ExpectFreshGroups(const std::vector<Event>& allocations, const Groups& now, LONG count) {
    ASSERT_EQ(allocations.size(), static_cast<size_t>(count) + 1);
    EXPECT_EQ(allocations[0].pointer, static_cast<void*>(now.array));
    EXPECT_EQ(allocations[0].size, sizeof(SampleGroup*) * static_cast<size_t>(count));
    for (LONG i = 0; i < count; ++i) {
        EXPECT_EQ(allocations[i + 1].pointer, static_cast<void*>(now.groups[i])) << "group " << i;
        EXPECT_GE(allocations[i + 1].size, sizeof(SampleGroup));
    }
}

TEST(CardObject, ConstructionMakesThreeGroupsAndLeavesTheRestAlone) {
    AllocationLog log;
    CardStorage card(0xA5);
    const std::vector<Event> events = log.Take();
    EXPECT_TRUE(Released(events).empty());

    EXPECT_EQ(card->m_nGroupCount, 3);
    ExpectFreshGroups(Allocations(events), Snapshot(*card), 3);
    EXPECT_EQ(card->m_pdwMemoryAddr, nullptr);
    EXPECT_EQ(card->m_llMemoryAddr.QuadPart, 0);
    EXPECT_EQ(card->m_pdwBar[0], nullptr);
    EXPECT_EQ(card->m_pdwBar[1], nullptr);
    EXPECT_EQ(card->m_pdwBar[2], nullptr);
    EXPECT_EQ(card->m_pPciConfig, &card->m_PciConfig);
    // Bus, slot, the sample words and the header keep what the storage held
    // (zero for the static cards).
    EXPECT_EQ(card->m_dwBusNumber, 0xA5A5A5A5u);
    EXPECT_EQ(card->m_dwSlotNumber, 0xA5A5A5A5u);
    EXPECT_EQ(card->m_dwData, 0xA5A5A5A5u);
    EXPECT_EQ(card->m_dwTime, 0xA5A5A5A5u);
    EXPECT_EQ(card->m_PciConfig.VendorID, 0xA5A5);
    EXPECT_EQ(card->m_PciConfig.MaximumLatency, 0xA5);
}

TEST(CardObject, SetGroupCountReplacesEveryRecord) {
    for (LONG count : {3, 1, 204, 2}) {
        SCOPED_TRACE(count);
        CardStorage card;
        const Groups before = Snapshot(*card);
        AllocationLog log;
        card->SetGroupCount(count);
        const std::vector<Event> events = log.Take();

        EXPECT_EQ(card->m_nGroupCount, count);
        const Groups after = Snapshot(*card);
        ExpectFreshGroups(Allocations(events), after, count);
        // The old array and all three old groups are released, nothing else.
        std::set<void*> old(before.groups.begin(), before.groups.end());
        old.insert(before.array);
        EXPECT_EQ(Released(events), old);
        // The new records are distinct from each other.
        EXPECT_EQ(std::set<SampleGroup*>(after.groups.begin(), after.groups.end()).size(),
                  static_cast<size_t>(count));
    }
}

TEST(CardObject, SetGroupCountOutsideOneTo204LeavesTheObjectUnchanged) {
    for (LONG count : {0, -1, 205, 206, INT_MAX, INT_MIN}) {
        SCOPED_TRACE(count);
        CardStorage card;
        const Groups before = Snapshot(*card);
        AllocationLog log;
        card->SetGroupCount(count);
        EXPECT_TRUE(log.Take().empty());
        EXPECT_EQ(card->m_nGroupCount, 3);
        EXPECT_EQ(card->m_ppGroups, before.array);
        for (LONG i = 0; i < 3; ++i) EXPECT_EQ(card->m_ppGroups[i], before.groups[i]);
    }
}

TEST(CardObject, DestructionReleasesTheGroupsOnly) {
    CardStorage card;
    card->SetGroupCount(5);
    const Groups before = Snapshot(*card);
    DWORD buffer[4];
    card->m_pdwMemoryAddr = buffer;
    card->m_llMemoryAddr.QuadPart = 0x12345000;
    volatile DWORD windows[3][1];
    for (int i = 0; i < 3; ++i) card->m_pdwBar[i] = windows[i];

    AllocationLog log;
    card.Destroy();
    const std::vector<Event> events = log.Take();

    std::set<void*> all(before.groups.begin(), before.groups.end());
    all.insert(before.array);
    EXPECT_EQ(Released(events), all);
    EXPECT_TRUE(Allocations(events).empty());
    // What the destructor left in the storage.
    EXPECT_EQ(card.FieldAt<SampleGroup**>(offsetof(BissCard, m_ppGroups)), nullptr);
    EXPECT_EQ(card.FieldAt<DWORD*>(offsetof(BissCard, m_pdwMemoryAddr)), buffer);
    EXPECT_EQ(card.FieldAt<LONGLONG>(offsetof(BissCard, m_llMemoryAddr)), 0x12345000);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(card.FieldAt<volatile DWORD*>(offsetof(BissCard, m_pdwBar) +
                                                i * sizeof(volatile DWORD*)),
                  windows[i]);
    }
}

// Index of the last allocation of `p` since the program started.
long AllocationIndex(const void* p) {
    for (size_t i = g_earlyCount; i-- > 0;) {
        if (g_early[i] == p) return static_cast<long>(i);
    }
    return -1;
}

TEST(CardObject, TheStaticCardsAreBuiltCardZeroFirst) {
    std::vector<long> order;
    for (BissCard* card : {&g_Card0, &g_Card1}) {
        ASSERT_EQ(card->m_nGroupCount, 3);
        EXPECT_EQ(card->m_pPciConfig, &card->m_PciConfig);
        EXPECT_EQ(card->m_pdwMemoryAddr, nullptr);
        EXPECT_EQ(card->m_dwBusNumber, 0u);
        EXPECT_EQ(card->m_dwSlotNumber, 0u);
        order.push_back(AllocationIndex(card->m_ppGroups));
        for (int i = 0; i < 3; ++i) order.push_back(AllocationIndex(card->m_ppGroups[i]));
    }
    // Card 0's array and groups 0-2, then card 1's: each strictly after the last.
    ASSERT_NE(order[0], -1);
    for (size_t i = 1; i < order.size(); ++i) EXPECT_GT(order[i], order[i - 1]) << i;
}

// ---------------------------------------------------------------------------
// The DMA buffer without a machine behind the platform: no contiguous memory.

TEST(CardBuffer, AFailedAllocationPrintsOneLineAndEndsWithCode7) {
    const cardtest::ForkResult r = cardtest::RunForked([] {
        setenv("RTSIM_MACHINE", ("no-such-machine-" + std::to_string(getpid())).c_str(), 1);
        rtplatform::DetachMachine();
        CardStorage card;
        card->AllocateDmaBuffer();
        RtPrintf("after the allocation\n");
    });
    ASSERT_TRUE(r.exited()) << r.status;
    EXPECT_EQ(r.code(), 7);
    EXPECT_EQ(r.out, "RtAllocateContiguousMemory failed.\n");
}

}  // namespace
