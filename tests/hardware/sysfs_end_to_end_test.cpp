// The whole acquisition through the platform's sysfs code: bissacq reaches
// the cards of a simulated machine through the kernel-shaped files the
// machine serves (config, resource, resourceN), memory from the machine.
#include <gtest/gtest.h>

#include <cctype>
#include <regex>
#include <string>

#include "app/decoding.h"
#include "tests/app/machine_fixture.h"

namespace e2e {
namespace {

const Chunks kCard0 = {
    {{{0x02000000, 0x18001234}, {0x03FFFFFF, 0x1800FFFF}, {0x01000000, 0x08000005}, {0x00ABCDEF, 0x18000042}, {0x00000000, 0x18000000}}},
    {{{0x00000001, 0x18000001}, {0x00000002, 0x18000002}, {0x00000003, 0x18000003}, {0x00000004, 0x18000004}, {0x00000005, 0x18000005}}},
};
const Chunks kCard1 = {
    {{{0x00100000, 0x18000010}, {0x00200000, 0x00000020}, {0x00300000, 0x18000030}, {0x00000007, 0x10000000}, {0x03FFFFFF, 0x1800FFFF}}},
    {{{0x00000011, 0x18000011}, {0x00000022, 0x18000022}, {0x00000033, 0x18000033}, {0x00000044, 0x18000044}, {0x00000055, 0x18000055}}},
};

// Group 0 of a three-group transfer is chunk 2, that is chunks[2 % 2].
const Chunk& Group0(const Chunks& chunks) { return chunks[2 % chunks.size()]; }

class SysfsEndToEnd : public MachineTest {
protected:
    // `lspci -vv` of one function of the machine's tree, as pciutils decodes it.
    std::string Lspci(const char* function) {
        testsupport::Child lspci({"/usr/bin/lspci", "-A", "linux-sysfs", "-O",
                                  "sysfs.path=" + env_["BISS_SYSFS_ROOT"] + "/bus/pci", "-vv", "-s", function});
        const auto st = lspci.Wait();
        EXPECT_TRUE(st.exited && st.code == 0) << lspci.Err();
        return lspci.Out();
    }
};

TEST_F(SysfsEndToEnd, PublishesExactlyTheDecodingOfGroup0AndStopsWith0) {
    StartMachineWithTree(TwoCardMachine({{"chunks", ChunksJson(kCard0)}}, {{"chunks", ChunksJson(kCard1)}}));
    MakeBlock();
    auto child = LaunchRunning();
    ASSERT_TRUE(WaitForTransfers(0, 5) && WaitForTransfers(1, 5));
    // While it runs, both cards decode with memory space and bus master on.
    for (const char* function : {"00:04.0", "00:05.0"}) {
        const std::string out = Lspci(function);
        EXPECT_TRUE(std::regex_search(out, std::regex("Control: I/O\\+ Mem\\+ BusMaster\\+"))) << out;
        EXPECT_NE(out.find("Region 1: Memory at"), std::string::npos) << out;
    }
    Stop(*child);

    const SharedDataBlock* d = block_->data();
    for (int k = 0; k < 5; ++k) {
        SCOPED_TRACE("channel " + std::to_string(k));
        const auto [p0, s0] = Group0(kCard0)[k];
        EXPECT_EQ(d->dAngle[0][k], IsValidSample(s0) ? SampleAngle(p0) : -1.0);
        EXPECT_EQ(d->dTime[0][k], IsValidSample(s0) ? SampleTime(s0) : -2.0);
        EXPECT_EQ(d->nChannelError[k], IsValidSample(s0) ? 0 : 1);
        const auto [p1, s1] = Group0(kCard1)[k];
        EXPECT_EQ(d->dAngle[1][k], IsValidSample(s1) ? SampleAngle(p1) : -1.0);
        EXPECT_EQ(d->dTime[1][k], IsValidSample(s1) ? SampleTime(s1) : -2.0);
    }
    EXPECT_EQ(d->dAngle[0][1], 360.0);
    EXPECT_EQ(d->dTime[0][1], 655.35);
    ExpectUntouchedBytes();
    ExpectNoViolation();
    // After the stop both engines are stopped and nothing transfers any more.
    const auto stopped = machine_->Status();
    EXPECT_TRUE(stopped.allocations.empty());
    for (const auto& card : stopped.cards) EXPECT_EQ(card.dmaEnable & 1u, 0u) << "device " << card.device;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto later = machine_->Status();
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(later.cards[i].transfers, stopped.cards[i].transfers);
}

// The bring-up faults the tree can express end with their line and code,
// and the card whose configuration failed is never enabled.
struct TreeFault {
    const char* what;
    json config;
    int code;
    const char* line;
    const char* reason;  // on standard error; null: standard error stays empty
    int failedCard;      // the card never enabled, -1 for none
};

void PrintTo(const TreeFault& c, std::ostream* os) { *os << c.what; }

class SysfsBringUpFaults : public SysfsEndToEnd, public ::testing::WithParamInterface<TreeFault> {};

TEST_P(SysfsBringUpFaults, EndWithTheirLineAndCode) {
    const TreeFault& c = GetParam();
    StartMachineWithTree(c.config);
    MakeBlock();
    auto child = Launch();
    const auto st = child->Wait(std::chrono::seconds(10));
    ASSERT_TRUE(st.exited) << "signal " << st.signal;
    EXPECT_EQ(st.code, c.code) << child->Out() << child->Err();
    EXPECT_EQ(child->Out(), c.line);
    if (c.reason == nullptr) {
        EXPECT_EQ(child->Err(), "");
    } else {
        EXPECT_NE(child->Err().find(c.reason), std::string::npos) << child->Err();
    }
    ExpectUntouchedBytes();
    ExpectNoViolation();
    const auto status = machine_->Status();
    EXPECT_TRUE(status.allocations.empty());
    for (const auto& card : status.cards) EXPECT_EQ(card.transfers, 0u) << "device " << card.device;
    if (c.failedCard >= 0) {
        EXPECT_EQ(status.cards.at(c.failedCard).command & 0x0017, 0) << "the command register was written";
    }
}

json OneFunctionOnly() {
    return json{{"buses", 1},
                {"functions",
                 {{{"bus", 0}, {"device", 0}, {"function", 0}, {"vendor_id", "0x8086"}, {"device_id", "0x1237"}}}}};
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SysfsBringUpFaults,
    ::testing::Values(
        TreeFault{"no card", OneFunctionOnly(), 5, "WARNING: No BISS card 0 was found in this machine.\n", nullptr, -1},
        TreeFault{"card 0's configuration write fails", TwoCardMachine({{"config_write_fails", true}}), 6,
                  "WARNING: BISS Card 0 Configuration failed!\n", "00:04.0 is claimed by another process", 0},
        TreeFault{"card 1's window 1 cannot be mapped", TwoCardMachine(json::object(), {{"unmappable_bars", {1}}}), 6,
                  "WARNING: BISS Card 1 Configuration failed!\n", "window 1 cannot be mapped (resource1", 1},
        TreeFault{"card 0's window 2 cannot be mapped", TwoCardMachine({{"unmappable_bars", {2}}}), 6,
                  "WARNING: BISS Card 0 Configuration failed!\n", "window 2 cannot be mapped (resource2", 0}),
    [](const ::testing::TestParamInfo<TreeFault>& info) {
        std::string n = info.param.what;
        for (char& ch : n) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return n;
    });

}  // namespace
}  // namespace e2e
