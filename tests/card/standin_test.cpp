// The DMA buffer's allocation and release and the card's configuration,
// against a stand-in for the platform's hardware calls that records every
// call and answers as each test chooses (a buffer at any physical address,
// a configuration write that reports fewer bytes).
#include <gtest/gtest.h>

#include <cstring>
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
        g_state.reportFree = true;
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
                      FailureCase{"TopOfTheAddressRange", false, 0x7FFFFFFFFFFFF000LL, "free\n"},
                      FailureCase{"Straddles4GiB", false, 0xFFFFF000LL, "free\n"},
                      FailureCase{"LastByteAbove4GiB", false, 0xFFFFE001LL, "free\n"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Configuration.

class CardConfiguration : public CardBuffer {
protected:
    // A header as the discovery would leave it; BAR 1 and 2 carry flag bits
    // (prefetchable, 64-bit type) that are passed on unmasked.
    void SetUp() override {
        CardBuffer::SetUp();
        for (size_t i = 0; i < sizeof header_; ++i) {
            reinterpret_cast<unsigned char*>(&header_)[i] = static_cast<unsigned char>(0x30 + i);
        }
        header_.VendorID = 0x1172;
        header_.DeviceID = 0x4258;
        header_.Command = 0x0400;
        header_.BaseAddresses[0] = 0xFE000000;
        header_.BaseAddresses[1] = 0xFE001008;
        header_.BaseAddresses[2] = 0xFE00200C;
        card_->m_dwBusNumber = 7;
    }
    int Configure() { return card_->ConfigureDevice(&header_, kSlot); }

    static constexpr DWORD kSlot = 0x65;  // device 5, function 3
    PciConfigHeader header_;
    CardStorage card_;
};

TEST_F(CardConfiguration, TranslatesMapsAndWritesWithTheCallsArguments) {
    PciConfigHeader expected = header_;
    expected.Command = 0x0017;
    ASSERT_EQ(Configure(), 1);

    ASSERT_EQ(g_state.translateCalls, 3);
    ASSERT_EQ(g_state.mapCalls, 3);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto& t = g_state.translations[i];
        EXPECT_EQ(t.interfaceType, 5u);
        EXPECT_EQ(t.bus, 7u);
        EXPECT_EQ(t.busAddress, static_cast<LONGLONG>(header_.BaseAddresses[i]));  // high half 0
        // One address-space word: 0 (memory) at first, then as the previous
        // translation left it.
        EXPECT_EQ(t.addressSpaceIn, i == 0 ? 0u : 0x40u + static_cast<ULONG>(i - 1));
        const auto& m = g_state.mappings[i];
        EXPECT_EQ(m.physical, t.busAddress + fakehw::kTranslateOffset);
        EXPECT_EQ(m.length, 0x1000u);
        EXPECT_EQ(m.cacheType, 0u);
        EXPECT_EQ(card_->m_pdwBar[i], fakehw::Window(i));
    }
    EXPECT_EQ(g_state.writeCalls, 1);
    EXPECT_EQ(g_state.writeType, 4u);
    EXPECT_EQ(g_state.writeBus, 7u);
    EXPECT_EQ(g_state.writeSlot, kSlot);
    EXPECT_EQ(g_state.writeOffset, 0u);
    EXPECT_EQ(g_state.writeLength, 64u);
    EXPECT_EQ(std::memcmp(g_state.written, &expected, 64), 0);
    EXPECT_EQ(g_state.anyOtherCalls, 0);  // no header of its own is read
}

TEST_F(CardConfiguration, AnyNonzeroByteCountOfTheWriteIsSuccess) {
    struct Case { ULONG reported; int result; };
    for (const Case c : {Case{64, 1}, Case{63, 1}, Case{2, 1}, Case{1, 1}, Case{0, 0}}) {
        SCOPED_TRACE(c.reported);
        fakehw::Reset();
        g_state.writeResult = c.reported;
        EXPECT_EQ(Configure(), c.result);
        EXPECT_EQ(g_state.writeCalls, 1);
    }
}

TEST_F(CardConfiguration, AWindowMappedAsNull) {
    struct Case { unsigned mapNull; int result; };
    for (const Case c : {Case{1u << 0, 1}, Case{1u << 1, 0}, Case{1u << 2, 0}}) {
        SCOPED_TRACE(c.mapNull);
        fakehw::Reset();
        g_state.mapNull = c.mapNull;
        EXPECT_EQ(Configure(), c.result);
        EXPECT_EQ(g_state.mapCalls, 3);  // all three are tried
        EXPECT_EQ(g_state.writeCalls, c.result);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(card_->m_pdwBar[i] == nullptr, ((c.mapNull >> i) & 1u) != 0) << i;
        }
    }
}

TEST_F(CardConfiguration, AFailedTranslationIsNotMapped) {
    g_state.failTranslate = 1u << 1;
    card_->m_pdwBar[1] = fakehw::Window(7);  // stale: must be cleared
    EXPECT_EQ(Configure(), 0);
    EXPECT_EQ(g_state.translateCalls, 3);
    EXPECT_EQ(g_state.mapCalls, 2);
    EXPECT_EQ(card_->m_pdwBar[1], nullptr);
    EXPECT_EQ(g_state.writeCalls, 0);
    EXPECT_EQ(header_.Command, 0x0400);
}

}  // namespace
