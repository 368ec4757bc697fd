// End-to-end fixture: a simulated machine in this process, a block made the
// way a host makes it, and the real bissacq as a child process.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shared/SharedDataBlock.h"
#include "sim/machine.h"
#include "tests/support/block.h"
#include "tests/support/child.h"
#include "tests/support/wait.h"

namespace e2e {

using json = nlohmann::json;
// A chunk: five (position word, status word) pairs, channel 0 first.
using Chunk = std::array<std::pair<uint32_t, uint32_t>, 5>;
using Chunks = std::vector<Chunk>;

inline json ChunksJson(const Chunks& chunks) {
    json out = json::array();
    for (const Chunk& c : chunks) {
        json pairs = json::array();
        for (const auto& [pos, st] : c) pairs.push_back({pos, st});
        out.push_back(pairs);
    }
    return out;
}

// Bus 0: a host bridge at device 0, card 0 at device 4, card 1 at device 5.
inline json TwoCardMachine(const json& card0 = json::object(),
                           const json& card1 = json::object()) {
    return json{{"buses", 1},
                {"functions",
                 {{{"bus", 0}, {"device", 0}, {"function", 0}, {"vendor_id", "0x8086"},
                   {"device_id", "0x1237"}},
                  {{"bus", 0}, {"device", 4}, {"function", 0}, {"card", card0}},
                  {{"bus", 0}, {"device", 5}, {"function", 0}, {"card", card1}}}}};
}

// Group 0 of a transfer is its last 40 bytes: the last ten words.
inline std::pair<uint32_t, uint32_t> Group0Sample(const std::vector<uint32_t>& transfer, int k) {
    const size_t base = transfer.size() - 10;
    return {transfer[base + 2 * k], transfer[base + 2 * k + 1]};
}

class MachineTest : public ::testing::Test {
protected:
    void StartMachine(const json& config) {
        machine_ = rtsim::Machine::Start(testsupport::UniqueName("bisstest-m"), config.dump());
    }

    // The machine also serves its functions as a sysfs tree (in a new folder
    // of /tmp, removed with the machine), and bissacq reaches the cards
    // through the platform's sysfs code at it, memory from the machine.
    void StartMachineWithTree(const json& config) {
        rtsim::StartOptions options;
        options.sysfsRoot = "/tmp/" + testsupport::UniqueName("bisstest-tree");
        machine_ = rtsim::Machine::Start(testsupport::UniqueName("bisstest-m"), config.dump(), options);
        env_["BISS_SYSFS_ROOT"] = options.sysfsRoot;
    }

    // A block of `size` bytes; every byte the process must leave alone holds
    // a pattern, angles and times hold sentinels, flags 7.
    void MakeBlock(size_t size = 256) {
        block_ = std::make_unique<testsupport::TestBlock>(size);
        std::memset(block_->bytes(), 0xCD, size);
        SharedDataBlock* d = block_->data();
        d->dwStopFlag = 0;
        std::memset(&d->dwReserved, 0xAB, 4);
        for (int i = 0; i < 2; ++i) {
            for (int k = 0; k < 5; ++k) {
                d->dAngle[i][k] = -1.0;
                d->dTime[i][k] = -2.0;
            }
        }
        for (int k = 0; k < 5; ++k) d->nChannelError[k] = 7;
        d->nDisplayTimes = 0;
        d->nErrorCheck = 0;
    }

    std::unique_ptr<testsupport::Child> Launch() {
        std::map<std::string, std::string> env = env_;
        env["RTSIM_MACHINE"] = machine_->name();
        return std::make_unique<testsupport::Child>(
            std::vector<std::string>{testsupport::BinDir() + "/bissacq", block_->name()}, env);
    }

    // Launches and waits until the ticks run: the first tick writes card 0's
    // channel 0 flag, which MakeBlock set to 7.
    std::unique_ptr<testsupport::Child> LaunchRunning() {
        auto child = Launch();
        EXPECT_TRUE(child->WaitForOutput("Card 1 m_pdwMemoryAddr :")) << child->Out();
        testsupport::WaitFor([&] { return BlockLoad(block_->data()->nChannelError[0]) != 7; });
        EXPECT_NE(BlockLoad(block_->data()->nChannelError[0]), 7) << "no tick ran";
        return child;
    }

    // Waits until card i has completed at least n transfers; the bound a
    // test needs, reached however slowly a loaded machine runs the ticks.
    bool WaitForTransfers(size_t i, uint64_t n) {
        return testsupport::WaitFor([&] { return machine_->Status().cards.at(i).transfers >= n; });
    }

    // The machine's statistics of the timer of process `pid`; null before
    // its first tick.
    static const rtsim::TimerStatus* TimerOf(const rtsim::MachineStatus& st, pid_t pid) {
        for (const auto& t : st.timers) {
            if (t.pid == pid) return &t;
        }
        return nullptr;
    }

    // Ticks that timer has run; 0 before its first.
    uint64_t TimerTicks(pid_t pid) {
        const rtsim::MachineStatus st = machine_->Status();
        const rtsim::TimerStatus* t = TimerOf(st, pid);
        return t != nullptr ? t->ticks : 0;
    }

    void Stop(testsupport::Child& child, uint32_t value = 1) {
        BlockStore(block_->data()->dwStopFlag, value);
        auto st = child.Wait(std::chrono::seconds(5));
        ASSERT_TRUE(st.exited) << child.Out() << child.Err();
        EXPECT_EQ(st.code, 0);
    }

    // Bytes the process never touches are as MakeBlock left them.
    void ExpectUntouchedBytes() {
        const unsigned char* b = block_->bytes();
        for (size_t i = 4; i < 8; ++i) EXPECT_EQ(b[i], 0xAB) << "byte " << i;
        for (size_t i = kSharedDataBlockExtent; i < block_->size(); ++i) {
            ASSERT_EQ(b[i], 0xCD) << "byte " << i;
        }
    }

    // Waits long enough for a DMA into reclaimed memory to show, then checks
    // that no card wrote outside a live buffer.
    void ExpectNoViolation() {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        auto status = machine_->Status();
        for (const auto& c : status.cards) {
            EXPECT_EQ(c.violations, 0u) << "card at device " << c.device;
        }
    }

    std::unique_ptr<rtsim::Machine> machine_;
    std::unique_ptr<testsupport::TestBlock> block_;
    std::map<std::string, std::string> env_;  // added to bissacq's environment
};

}  // namespace e2e
