// The DMA buffer's allocation and release, against a stand-in for the
// platform's contiguous-memory calls that gives out one buffer at a chosen
// physical address and records every call.
#include <gtest/gtest.h>

#include <string>

#include "card/BissCard.h"
#include "tests/card/card_storage.h"
#include "tests/card/fake_hardware.h"
#include "tests/card/fork_run.h"

namespace {

using cardtest::CardStorage;
using fakehw::g_state;

class CardBuffer : public ::testing::Test {
protected:
    void SetUp() override { fakehw::Reset(); }
};

TEST_F(CardBuffer, AllocationAsksForMemoryBelow4GiBAndKeepsBothAddresses) {
    g_state.physical = 0x7FFFE000;
    CardStorage card;
    card->AllocateDmaBuffer();
    EXPECT_EQ(g_state.allocateCalls, 1);
    EXPECT_EQ(g_state.requestedLength, 8192u);
    EXPECT_EQ(g_state.requestedHighest, 0xFFFFFFFFLL);
    EXPECT_EQ(card->m_pdwMemoryAddr, fakehw::Buffer());
    EXPECT_EQ(card->m_llMemoryAddr.QuadPart, 0x7FFFE000);
    EXPECT_EQ(g_state.freeCalls, 0);
    EXPECT_EQ(g_state.anyOtherCalls, 0);

    card->FreeDmaBuffer();
    EXPECT_EQ(g_state.freeCalls, 1);
    EXPECT_EQ(g_state.freed, fakehw::Buffer());
}

TEST_F(CardBuffer, ABufferEndingAtTheLastByteBelow4GiBIsTaken) {
    g_state.physical = 0xFFFFE000;  // bytes 0xFFFFE000 to 0xFFFFFFFF
    CardStorage card;
    card->AllocateDmaBuffer();
    EXPECT_EQ(card->m_llMemoryAddr.QuadPart, 0xFFFFE000LL);
    EXPECT_EQ(card->m_llMemoryAddr.HighPart, 0);
    EXPECT_EQ(g_state.freeCalls, 0);
}

TEST_F(CardBuffer, FreeWithoutABufferMakesNoCall) {
    CardStorage card;
    card->FreeDmaBuffer();
    EXPECT_EQ(g_state.freeCalls, 0);
    EXPECT_EQ(g_state.allocateCalls + g_state.physicalCalls + g_state.anyOtherCalls, 0);
}

// A buffer the card cannot reach in full, or none at all: one line, exit 7,
// and a buffer that was given out goes back first.
struct FailureCase {
    const char* name;
    bool failAllocation;
    LONGLONG physical;
    const char* released;  // standard error: one "free" line per release
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class CardBufferFailure : public CardBuffer, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CardBufferFailure, PrintsOneLineAndEndsWithCode7) {
    const FailureCase c = GetParam();
    const cardtest::ForkResult r = cardtest::RunForked([&] {
        g_state.failAllocation = c.failAllocation;
        g_state.physical = c.physical;
        CardStorage card;
        card->AllocateDmaBuffer();
        RtPrintf("after the allocation\n");
    });
    ASSERT_TRUE(r.exited()) << r.status;
    EXPECT_EQ(r.code(), 7);
    EXPECT_EQ(r.out, "RtAllocateContiguousMemory failed.\n");
    EXPECT_EQ(r.err, c.released);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, CardBufferFailure,
    ::testing::Values(FailureCase{"NoMemory", true, 0, ""},
                      FailureCase{"Above4GiB", false, 0x100000000LL, "free\n"},
                      FailureCase{"HighPartOnly", false, 0x7FFFFFFF00001000LL, "free\n"},
                      FailureCase{"Straddles4GiB", false, 0xFFFFF000LL, "free\n"},
                      FailureCase{"LastByteAbove4GiB", false, 0xFFFFE001LL, "free\n"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

}  // namespace
