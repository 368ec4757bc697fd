// The fault matrix, end to end: every fault the simulated machine can inject
// that tests/app/acquisition_test.cpp does not already cover, against the
// real bissacq. Each row shows its console output and exit code, that no card
// wrote outside a live buffer, and that the block is not corrupted: bytes
// 0x04-0x07 and from 0xC4 on keep their pattern, and the control fields hold
// what the host wrote.
#include <cctype>
#include <cstring>

#include "app/decoding.h"
#include "tests/app/machine_fixture.h"

namespace e2e {
namespace {

constexpr int32_t kHostDisplayTimes = -7;  // negative: no snapshot, never changed

json Card(const json& extra = json::object()) { return extra; }

json Function(int bus, int device, int function, const json& card) {
    return {{"bus", bus}, {"device", device}, {"function", function}, {"card", card}};
}

json Plain(int bus, int device, int function, const char* vendor, const char* deviceId) {
    return {{"bus", bus}, {"device", device}, {"function", function}, {"vendor_id", vendor},
            {"device_id", deviceId}};
}

// A card model that answers with another identity: the engine is there, but
// the process must not take it for a card.
json LookAlike(const char* vendor, const char* device) {
    return {{"vendor_id", vendor}, {"device_id", device}};
}

json Machine(const json& buses, const json& functions, const json& extra = json::object()) {
    json m = {{"buses", buses}, {"functions", functions}};
    for (const auto& [k, v] : extra.items()) m[k] = v;
    return m;
}

class FaultMatrix : public MachineTest {
protected:
    void MakeFaultBlock() {
        MakeBlock();
        block_->data()->nDisplayTimes = kHostDisplayTimes;
    }

    // The control fields hold what the host wrote.
    void ExpectControlFields(uint32_t stop) {
        const SharedDataBlock* d = block_->data();
        EXPECT_EQ(d->dwStopFlag, stop);
        EXPECT_EQ(d->nDisplayTimes, kHostDisplayTimes);
        EXPECT_EQ(d->nErrorCheck, 0);
    }

    // Nothing was published: every value holds the host's sentinel.
    void ExpectNothingPublished() {
        const SharedDataBlock* d = block_->data();
        for (int i = 0; i < 2; ++i) {
            for (int k = 0; k < 5; ++k) {
                EXPECT_EQ(d->dAngle[i][k], -1.0);
                EXPECT_EQ(d->dTime[i][k], -2.0);
            }
        }
        for (int k = 0; k < 5; ++k) EXPECT_EQ(d->nChannelError[k], 7);
    }

    // The card at (bus, device, function) in the machine's status.
    const rtsim::CardStatus* CardAt(const rtsim::MachineStatus& s, uint32_t bus, uint32_t device,
                                    uint32_t function) {
        for (const auto& c : s.cards) {
            if (c.bus == bus && c.device == device && c.function == function) return &c;
        }
        ADD_FAILURE() << "no card at " << bus << ":" << device << "." << function;
        return nullptr;
    }
};

// ---------------------------------------------------------------------------
// Faults that end the process during bring-up.

struct EndCase {
    const char* what;
    json config;
    int exitCode;
    const char* output;  // the whole console output
    // Functions whose command register must still read as reset (0): the
    // process did not enable them.
    std::vector<std::array<uint32_t, 3>> untouched;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.what; }

class EndsDuringBringUp : public FaultMatrix, public ::testing::WithParamInterface<EndCase> {};

TEST_P(EndsDuringBringUp, WithItsLineAndCodeAndAnIntactBlock) {
    const EndCase& c = GetParam();
    StartMachine(c.config);
    MakeFaultBlock();
    auto child = Launch();
    auto st = child->Wait(std::chrono::seconds(10));
    ASSERT_TRUE(st.exited) << "signal " << st.signal;
    EXPECT_EQ(st.code, c.exitCode) << child->Out() << child->Err();
    EXPECT_EQ(child->Out(), c.output);
    ExpectUntouchedBytes();
    ExpectControlFields(0);
    ExpectNothingPublished();
    ExpectNoViolation();
    const auto status = machine_->Status();
    EXPECT_TRUE(status.allocations.empty()) << "the machine reclaims what the process held";
    for (const auto& at : c.untouched) {
        if (const auto* card = CardAt(status, at[0], at[1], at[2])) {
            EXPECT_EQ(card->command & 0x0017, 0) << "the command register was written";
            EXPECT_EQ(card->transfers, 0u);
        }
    }
}

const char* const kNoCard0 = "WARNING: No BISS card 0 was found in this machine.\n";
const char* const kNoCard1 = "WARNING: No BISS card 1 was found in this machine.\n";
const char* const kCard0Config = "WARNING: BISS Card 0 Configuration failed!\n";
const char* const kCard1Config = "WARNING: BISS Card 1 Configuration failed!\n";

INSTANTIATE_TEST_SUITE_P(
    Matrix, EndsDuringBringUp,
    ::testing::Values(
        EndCase{"only look-alike identities",
                Machine(1, {Function(0, 1, 0, LookAlike("0x1172", "0x4259")),
                            Function(0, 2, 0, LookAlike("0x1173", "0x4258")),
                            Plain(0, 3, 0, "0x4258", "0x1172")}),
                5, kNoCard0, {{0, 1, 0}, {0, 2, 0}}},
        EndCase{"look-alikes around a single card",
                Machine(1, {Function(0, 1, 0, LookAlike("0x1172", "0x4259")),
                            Function(0, 2, 0, Card()),
                            Function(0, 2, 1, LookAlike("0x1173", "0x4258"))}),
                5, kNoCard1, {{0, 1, 0}, {0, 2, 1}}},
        EndCase{"both cards behind a missing bus",
                Machine(json::array({0, 2}), {Function(2, 0, 0, Card()), Function(2, 1, 0, Card())}),
                5, kNoCard0, {{2, 0, 0}, {2, 1, 0}}},
        EndCase{"card 1 behind a missing bus",
                Machine(json::array({0, 2}), {Function(0, 4, 0, Card()), Function(2, 0, 0, Card())}),
                5, kNoCard1, {{2, 0, 0}}},
        EndCase{"card 1 behind an empty function 0",
                // Function 0 of device 5 is empty, so its function 1 is never probed.
                Machine(1, {Function(0, 4, 0, Card()), Function(0, 5, 1, Card())}), 5, kNoCard1,
                {{0, 5, 1}}},
        EndCase{"card 0 BAR 2 unmappable",
                Machine(1, {Function(0, 4, 0, Card({{"unmappable_bars", {2}}})),
                            Function(0, 5, 0, Card())}),
                6, kCard0Config, {{0, 4, 0}, {0, 5, 0}}},
        EndCase{"card 0 BARs 0, 1 and 2 unmappable",
                Machine(1, {Function(0, 4, 0, Card({{"unmappable_bars", {0, 1, 2}}})),
                            Function(0, 5, 0, Card())}),
                6, kCard0Config, {{0, 4, 0}, {0, 5, 0}}},
        EndCase{"card 1 BAR 1 unmappable",
                Machine(1, {Function(0, 4, 0, Card()),
                            Function(0, 5, 0, Card({{"unmappable_bars", {1}}}))}),
                6, kCard1Config, {{0, 5, 0}}},
        EndCase{"card 1 configuration write fails",
                Machine(1, {Function(0, 4, 0, Card()),
                            Function(0, 5, 0, Card({{"config_write_fails", true}}))}),
                6, kCard1Config, {{0, 5, 0}}},
        EndCase{"card 1 buffer would lie above 4 GiB",
                // Room for exactly one buffer below 4 GiB, the rest above.
                Machine(1, {Function(0, 4, 0, Card()), Function(0, 5, 0, Card())},
                        {{"memory", {{"physical_base", "0xFFFFE000"}, {"size", "0x100000"}}}}),
                7, "RtAllocateContiguousMemory failed.\n", {}}),
    [](const ::testing::TestParamInfo<EndCase>& info) {
        std::string name;
        for (const char* p = info.param.what; *p != '\0'; ++p) {
            if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
            else if (!name.empty() && name.back() != '_') name += '_';
        }
        return name;
    });

// ---------------------------------------------------------------------------
// Faults the process runs through: it keeps publishing what the documented
// rule gives, and ends with 0 at the host's stop.

class RunsThrough : public FaultMatrix {
protected:
    std::unique_ptr<testsupport::Child> RunFor(const json& config, std::chrono::milliseconds ms) {
        StartMachine(config);
        MakeFaultBlock();
        auto child = LaunchRunning();
        std::this_thread::sleep_for(ms);
        return child;
    }

    void StopAndCheck(testsupport::Child& child) {
        Stop(child, 3);
        const std::string out = child.Out();
        EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
        EXPECT_EQ(Count(out, "\n"), 8u) << "only the address lines: " << out;
        ExpectUntouchedBytes();
        ExpectControlFields(3);
        ExpectNoViolation();
        EXPECT_TRUE(machine_->Status().allocations.empty());
    }

    // Every published value of card i, channel k, is the decoding of a valid
    // sample of one of the card's recent transfers.
    void ExpectPublishedFromTransfers(int i, int k) {
        // The block first, then the machine: while the process runs, a value
        // read after the status could come from a newer transfer than it has.
        SharedDataBlock* d = block_->data();
        const double angle = BlockLoad(d->dAngle[i][k]);
        const double time = BlockLoad(d->dTime[i][k]);
        const auto status = machine_->Status();
        const auto& recent = status.cards[i].recentTransfers;
        bool angleSeen = false, timeSeen = false;
        for (const auto& t : recent) {
            const auto [p, s] = Group0Sample(t, k);
            if (!IsValidSample(s)) continue;
            angleSeen |= SampleAngle(p) == angle;
            timeSeen |= SampleTime(s) == time;
        }
        EXPECT_TRUE(angleSeen) << "card " << i << " ch " << k << " angle " << angle;
        EXPECT_TRUE(timeSeen) << "card " << i << " ch " << k << " time " << time;
    }

    static size_t Count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
        return n;
    }
};

json Moving(const json& extra = json::object()) {
    json channels = json::array();
    for (int rpm : {60, -30, 600, 1, 6000}) {
        json ch = {{"motion", "constant"}, {"rpm", rpm}};
        for (const auto& [k, v] : extra.items()) ch[k] = v;
        channels.push_back(ch);
    }
    return channels;
}

TEST_F(RunsThrough, LookAlikesAreSkippedAndTheRealCardsUsed) {
    // Look-alikes first in scan order; card 1 is function 1 of card 0's device.
    auto child = RunFor(Machine(2, {Function(0, 1, 0, LookAlike("0x1172", "0x4259")),
                                    Plain(0, 2, 0, "0x1173", "0x4258"),
                                    Function(0, 3, 0, LookAlike("0x1173", "0x4258")),
                                    Function(1, 7, 0, {{"channels", Moving()}}),
                                    Function(1, 7, 1, {{"channels", Moving()}})}),
                        std::chrono::milliseconds(200));
    EXPECT_TRUE(testsupport::WaitFor([&] {
        const auto st = machine_->Status();
        const auto *a = CardAt(st, 1, 7, 0), *b = CardAt(st, 1, 7, 1);
        return a != nullptr && b != nullptr && a->transfers > 10 && b->transfers > 10;
    }));
    StopAndCheck(*child);
    const auto status = machine_->Status();
    for (const auto& lookAlike : {CardAt(status, 0, 1, 0), CardAt(status, 0, 3, 0)}) {
        ASSERT_NE(lookAlike, nullptr);
        EXPECT_EQ(lookAlike->command & 0x0017, 0);
        EXPECT_EQ(lookAlike->transfers, 0u);
    }
    for (uint32_t fn : {0u, 1u}) {
        const auto* card = CardAt(status, 1, 7, fn);
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(card->command, 0x0017);
        EXPECT_GT(card->transfers, 10u);
    }
}

TEST_F(RunsThrough, AnUnmappableBar0OfCard1StillRuns) {
    auto child = RunFor(TwoCardMachine({{"channels", Moving()}},
                                       {{"channels", Moving()}, {"unmappable_bars", {0}}}),
                        std::chrono::milliseconds(100));
    StopAndCheck(*child);
    EXPECT_EQ(machine_->Status().cards[1].command, 0x0017);
    for (int k = 0; k < 5; ++k) ExpectPublishedFromTransfers(1, k);
}

TEST_F(RunsThrough, CompletionNeverSetStillHarvestsTheBufferAfterTheBoundedWait) {
    // Bit 0 never comes: every ReadDma waits its 201 reads, stops the engine
    // and copies what the buffer holds, which is the transfer the card wrote.
    auto child = RunFor(TwoCardMachine({{"channels", Moving()}, {"completion", "never"}},
                                       {{"channels", Moving()}, {"completion", "never"}}),
                        std::chrono::milliseconds(300));
    EXPECT_TRUE(WaitForTransfers(0, 21) && WaitForTransfers(1, 21));
    for (int i = 0; i < 2; ++i) {
        for (int k = 0; k < 5; ++k) ExpectPublishedFromTransfers(i, k);
    }
    StopAndCheck(*child);
    for (const auto& c : machine_->Status().cards) EXPECT_GT(c.transfers, 20u);
}

class CompletionLate : public RunsThrough, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(CompletionLate, NeverStallsATickAndPublishesOnlyWhatTheCardWrote) {
    // A transfer longer than the period: ticks find it unfinished, wait
    // their 201 reads, stop the engine and copy what the buffer holds, with
    // no report. Whatever reaches the block is the decoding of a transfer
    // the card completed, and a stop still ends the process at once.
    const uint32_t us = GetParam();
    auto child = RunFor(TwoCardMachine({{"channels", Moving()}, {"transfer_us", us}},
                                       {{"channels", Moving()}, {"transfer_us", us}}),
                        std::chrono::milliseconds(300));
    const auto before = std::chrono::steady_clock::now();
    StopAndCheck(*child);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
    const auto status = machine_->Status();
    const SharedDataBlock* d = block_->data();
    for (int i = 0; i < 2; ++i) {
        // Far fewer transfers complete than ticks ran (300 ms).
        EXPECT_LT(status.cards[i].transfers, 300u * 1000 / us + 5);
        for (int k = 0; k < 5; ++k) {
            if (d->dAngle[i][k] == -1.0 && d->dTime[i][k] == -2.0) continue;  // none valid yet
            ExpectPublishedFromTransfers(i, k);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Matrix, CompletionLate, ::testing::Values(1500u, 20000u));

class InvalidRate : public RunsThrough, public ::testing::WithParamInterface<double> {};

TEST_P(InvalidRate, PublishesOnlyValidSamplesAndFlagsTheRest) {
    const double rate = GetParam();
    auto child = RunFor(TwoCardMachine({{"channels", Moving({{"invalid_rate", rate}})}},
                                       {{"channels", Moving({{"invalid_rate", rate}})}}),
                        std::chrono::milliseconds(50));
    int flagsSet = 0, flagsClear = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
    while (std::chrono::steady_clock::now() < end) {
        for (int k = 0; k < 5; ++k) {
            const int32_t f = BlockLoad(block_->data()->nChannelError[k]);
            ASSERT_TRUE(f == 0 || f == 1) << f;
            (f == 1 ? flagsSet : flagsClear)++;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(700));
    }
    StopAndCheck(*child);
    const SharedDataBlock* d = block_->data();
    if (rate >= 1.0) {
        // Not one valid sample: flags all 1, values as the host left them.
        EXPECT_EQ(flagsClear, 0);
        ExpectControlFields(3);
        for (int i = 0; i < 2; ++i) {
            for (int k = 0; k < 5; ++k) {
                EXPECT_EQ(d->dAngle[i][k], -1.0);
                EXPECT_EQ(d->dTime[i][k], -2.0);
            }
        }
        return;
    }
    EXPECT_GT(flagsClear, 0);
    if (rate >= 0.1) {
        EXPECT_GT(flagsSet, 0);
    }
    for (int i = 0; i < 2; ++i) {
        for (int k = 0; k < 5; ++k) ExpectPublishedFromTransfers(i, k);
    }
}

INSTANTIATE_TEST_SUITE_P(Matrix, InvalidRate, ::testing::Values(0.01, 0.5, 0.9, 1.0));

TEST_F(RunsThrough, ADeadChannelIsFlaggedAndKeepsItsValuesWhileTheOthersPublish) {
    json channels = Moving();
    channels[2] = {{"motion", "constant"}, {"rpm", 60}, {"dead", true}};
    auto child = RunFor(TwoCardMachine({{"channels", channels}}, {{"channels", channels}}),
                        std::chrono::milliseconds(200));
    const SharedDataBlock* d = block_->data();
    EXPECT_EQ(BlockLoad(d->nChannelError[2]), 1);
    for (int i = 0; i < 2; ++i) {
        for (int k : {0, 1, 3, 4}) ExpectPublishedFromTransfers(i, k);
    }
    StopAndCheck(*child);
    EXPECT_EQ(d->dAngle[0][2], -1.0);
    EXPECT_EQ(d->dTime[0][2], -2.0);
    EXPECT_EQ(d->dAngle[1][2], -1.0);
    EXPECT_EQ(d->dTime[1][2], -2.0);
    for (int k : {0, 1, 3, 4}) EXPECT_EQ(d->nChannelError[k], 0);
}

}  // namespace
}  // namespace e2e
