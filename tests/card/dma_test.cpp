// The DMA engine driver, observed access by access: every register access
// to window 1 and every read of the DMA buffer is recorded in order with its
// width and value, so a write that a later one overwrites, a merged or
// reordered access and a buffer read ahead of the stop write all show.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "card/BissCard.h"
#include "tests/card/access_recorder.h"
#include "tests/card/card_storage.h"

namespace {

using cardtest::Access;
using cardtest::AccessRecorder;
using cardtest::CardStorage;
using cardtest::WatchedRegion;

// The register block as the card's documentation gives it (byte offsets in
// window 1), written out here rather than taken from card/ so that a wrong
// offset there shows up.
constexpr uint32_t kStatus = 0x04, kAddress = 0x08, kLength = 0x0C, kControl = 0x10,
                   kEnable = 0x48;
constexpr int kWindow = 0, kBuffer = 1;
constexpr uint32_t kPhysical = 0x3A5C1000;

Access W32(uint32_t offset, uint64_t value) { return Access{kWindow, offset, 4, true, value}; }

std::string Show(const std::vector<Access>& accesses) {
    std::string out;
    for (const Access& a : accesses) out += cardtest::Describe(a) + "\n";
    return out;
}

bool Same(const Access& a, const Access& b) {
    return a.region == b.region && a.offset == b.offset && a.width == b.width &&
           a.write == b.write && a.value == b.value;
}

void ExpectAccesses(const std::vector<Access>& actual, const std::vector<Access>& expected) {
    bool equal = actual.size() == expected.size();
    for (size_t i = 0; equal && i < actual.size(); ++i) equal = Same(actual[i], expected[i]);
    EXPECT_TRUE(equal) << "expected:\n" << Show(expected) << "actual:\n" << Show(actual);
}

// The value of the word at byte `offset` of the test buffer: distinct for
// every word, and different in both halves of a sample.
uint32_t Pattern(uint32_t offset) { return 0xB0000000u ^ (offset * 0x01010101u + 0x5A); }

// Scripted status register: the n-th read (0 first) of the status register
// sees values[n], reads past the end see the last value.
struct StatusScript {
    std::vector<uint32_t> values;
    size_t reads = 0;
};

void StatusHook(int region, uint32_t offset, void* address, void* context) {
    auto* script = static_cast<StatusScript*>(context);
    if (region != kWindow || offset != kStatus) return;
    const size_t n = script->reads < script->values.size() ? script->reads
                                                           : script->values.size() - 1;
    *static_cast<uint32_t*>(address) = script->values[n];
    ++script->reads;
}

class DmaTest : public ::testing::Test {
protected:
    void SetUp() override {
        recorder_.Watch(kWindow, window_);
        recorder_.Watch(kBuffer, buffer_);
        recorder_.SetReadHook(StatusHook, &script_);
        for (uint32_t offset = 0; offset < DMA_BUFFER_SIZE; offset += 4) {
            buffer_.Store32(offset, Pattern(offset));
        }
        card_->m_pdwBar[1] = static_cast<volatile DWORD*>(window_.base());
        card_->m_pdwMemoryAddr = static_cast<DWORD*>(buffer_.base());
        card_->m_llMemoryAddr.QuadPart = kPhysical;
    }

    // Fills every group with a value no buffer word has.
    void SpoilGroups() {
        for (LONG g = 0; g < card_->m_nGroupCount; ++g) {
            std::memset(card_->m_ppGroups[g], 0xEE, sizeof(SampleGroup));
        }
    }

    WatchedRegion window_{0x1000};
    WatchedRegion buffer_{DMA_BUFFER_SIZE};
    AccessRecorder recorder_;
    StatusScript script_;
    CardStorage card_;
};

std::vector<Access> StartSequence(uint32_t length) {
    return {W32(kEnable, 0),          W32(kControl, 0x80000000), W32(kControl, 0),
            W32(kAddress, kPhysical), W32(kLength, length),      W32(kControl, 0x100),
            W32(kStatus, 2),          W32(kEnable, 1)};
}

TEST_F(DmaTest, StartDmaWritesTheEightRegistersInOrderAndTouchesNoBuffer) {
    card_->StartDma();
    ExpectAccesses(recorder_.Take(), StartSequence(120));

    // Unchanged object, same eight writes again.
    card_->StartDma();
    ExpectAccesses(recorder_.Take(), StartSequence(120));
    EXPECT_FALSE(recorder_.overflowed());
}

TEST_F(DmaTest, StartDmaGivesTheCardOnlyTheLowHalfOfTheAddress) {
    card_->m_llMemoryAddr.HighPart = 0x12;
    card_->StartDma();
    ExpectAccesses(recorder_.Take(), StartSequence(120));
}

TEST_F(DmaTest, StartDmaLengthFollowsTheGroupCount) {
    struct Case { LONG groups; uint32_t length; };
    for (const Case c : {Case{1, 40}, Case{2, 80}, Case{204, 8160}}) {
        card_->SetGroupCount(c.groups);
        card_->StartDma();
        SCOPED_TRACE(c.groups);
        ExpectAccesses(recorder_.Take(), StartSequence(c.length));
    }
}

struct WaitCase {
    const char* name;
    std::vector<uint32_t> status;  // values of successive status reads
    size_t reads;                  // status reads ReadDma makes
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class ReadDmaWait : public DmaTest, public ::testing::WithParamInterface<WaitCase> {};

// The wait: `reads` byte reads of the status register, then the stop write,
// then the buffer words of the three chunks, each once, in ascending order.
TEST_P(ReadDmaWait, StatusReadsThenStopThenTheBufferInOrder) {
    script_.values = GetParam().status;
    SpoilGroups();
    card_->ReadDma();
    const std::vector<Access> accesses = recorder_.Take();

    std::vector<Access> expected;
    for (size_t n = 0; n < GetParam().reads; ++n) {
        const uint32_t v = GetParam().status[std::min(n, GetParam().status.size() - 1)];
        expected.push_back(Access{kWindow, kStatus, 1, false, v & 0xFF});
    }
    expected.push_back(W32(kEnable, 0));
    for (uint32_t offset = 0; offset < 120; offset += 4) {
        expected.push_back(Access{kBuffer, offset, 4, false, Pattern(offset)});
    }
    ExpectAccesses(accesses, expected);
    // Whatever the wait saw, the groups receive the buffer.
    EXPECT_EQ(card_->m_ppGroups[0]->Channel[4].dwTime, Pattern(116));
}

// `zeros` reads with bit 0 clear, then one with it set.
std::vector<uint32_t> ReadyAfter(size_t zeros) {
    std::vector<uint32_t> values(zeros, 0);
    values.push_back(1);
    return values;
}

INSTANTIATE_TEST_SUITE_P(
    Completion, ReadDmaWait,
    ::testing::Values(
        WaitCase{"CompleteAtOnce", {1}, 1},
        WaitCase{"CompleteWithOtherBits", {0xFFFFFFFF}, 1},
        WaitCase{"CompleteAtFifthReread", {0, 0, 0, 0, 0, 1}, 6},
        WaitCase{"CompleteAtLastReread", ReadyAfter(200), 201},
        WaitCase{"NeverComplete", {0}, 201},
        WaitCase{"OtherBitsWithoutBitZero", {0xFFFFFFFE}, 201},
        WaitCase{"HighBitsOnly", {0x00000100, 0x80000000, 0x00000001}, 3}),
    [](const ::testing::TestParamInfo<WaitCase>& info) { return std::string(info.param.name); });

TEST_F(DmaTest, ReadDmaPutsTheLastChunkIntoGroupZero) {
    script_.values = {1};
    SpoilGroups();
    card_->ReadDma();
    for (int g = 0; g < 3; ++g) {
        const uint32_t chunk = static_cast<uint32_t>(2 - g) * 40;  // group 2 <- bytes 0-39
        for (int j = 0; j < 5; ++j) {
            SCOPED_TRACE(testing::Message() << "group " << g << " channel " << j);
            EXPECT_EQ(card_->m_ppGroups[g]->Channel[j].dwData, Pattern(chunk + 8 * j));
            EXPECT_EQ(card_->m_ppGroups[g]->Channel[j].dwTime, Pattern(chunk + 8 * j + 4));
        }
    }
    EXPECT_EQ(card_->m_dwData, Pattern(112));
    EXPECT_EQ(card_->m_dwTime, Pattern(116));
}

TEST_F(DmaTest, ReadDmaOfAFullBufferReadsNothingPastTheTransfer) {
    card_->SetGroupCount(204);
    script_.values = {1};
    SpoilGroups();
    card_->ReadDma();
    const std::vector<Access> accesses = recorder_.Take();
    ASSERT_FALSE(recorder_.overflowed());
    size_t bufferReads = 0;
    uint32_t highest = 0;
    for (const Access& a : accesses) {
        if (a.region != kBuffer) continue;
        EXPECT_FALSE(a.write) << cardtest::Describe(a);
        ++bufferReads;
        highest = std::max(highest, a.offset);
    }
    EXPECT_EQ(bufferReads, 204u * 10);
    EXPECT_EQ(highest, 8156u);
    EXPECT_EQ(card_->m_ppGroups[203]->Channel[0].dwData, Pattern(0));
    EXPECT_EQ(card_->m_ppGroups[0]->Channel[0].dwData, Pattern(8120));
    EXPECT_EQ(card_->m_ppGroups[0]->Channel[4].dwTime, Pattern(8156));
    EXPECT_EQ(card_->m_ppGroups[101]->Channel[2].dwTime, Pattern(102 * 40 + 20));
}

TEST_F(DmaTest, QuiesceDmaWaitsAndStopsWithoutReadingTheBuffer) {
    script_.values = {0, 0, 1};
    SpoilGroups();
    card_->QuiesceDma();
    ExpectAccesses(recorder_.Take(), {Access{kWindow, kStatus, 1, false, 0},
                                      Access{kWindow, kStatus, 1, false, 0},
                                      Access{kWindow, kStatus, 1, false, 1}, W32(kEnable, 0)});
    EXPECT_EQ(card_->m_ppGroups[0]->Channel[0].dwData, 0xEEEEEEEEu);
}

}  // namespace
