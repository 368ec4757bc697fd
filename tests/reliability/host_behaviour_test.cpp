// A host that behaves as hosts do: writes the control fields at any moment,
// stops the process at any moment, kills it, or shrinks the block under it.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <regex>

#include "app/decoding.h"
#include "tests/app/machine_fixture.h"

namespace e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::microseconds;
using Clock = std::chrono::steady_clock;

json Channels(bool zeroOnChannel4) {
    json channels = json::array();
    for (int rpm : {60, -30, 600, 1, 6000}) channels.push_back({{"motion", "constant"}, {"rpm", rpm}});
    if (zeroOnChannel4) channels[4] = {{"motion", "static"}, {"angle", 0}};
    return channels;
}

// The banner values of every snapshot, in console order.
std::vector<int> Banners(const std::string& out) {
    static const std::regex banner("=+Display (-?[0-9]+) Times Current Data=+\n");
    std::vector<int> values;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), banner); it != std::sregex_iterator();
         ++it) {
        values.push_back(std::stoi((*it)[1]));
    }
    return values;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

class HostBehaviour : public MachineTest {};

// The host writes nDisplayTimes and nErrorCheck as fast as it likes while
// snapshots count down. A write that meets the decrement must never be
// lost: after the host writes a negative value, no snapshot starts, so the
// field reads that value, or one less if a snapshot was printing as it was
// written, and never anything the decrement made of an older value.
TEST_F(HostBehaviour, HammeredControlFieldsNeverLoseAWrite) {
    StartMachine(TwoCardMachine({{"channels", Channels(true)}}, {{"channels", Channels(false)}}));
    MakeBlock();
    auto child = LaunchRunning();
    SharedDataBlock* d = block_->data();

    std::atomic<bool> done{false};
    std::atomic<int> checkMismatches{0};
    // nErrorCheck: the process never writes it, so every read right after
    // this thread's own write gives that write back.
    std::thread checker([&] {
        std::mt19937 rng(7);
        const int32_t values[] = {0, 1, static_cast<int32_t>(0x80000000), -1, 0x1234};
        while (!done.load()) {
            const int32_t v = values[rng() % 5];
            BlockStore(d->nErrorCheck, v);
            std::this_thread::sleep_for(microseconds(rng() % 700));
            if (BlockLoad(d->nErrorCheck) != v) ++checkMismatches;
        }
        BlockStore(d->nErrorCheck, int32_t{0});
    });

    // Tight loop: each read must show the host's last write, less the
    // decrements since, at most one per tick that can have run since the
    // write. A decrement that read an older value and stored it minus one
    // shows as a value about 1000 lower.
    int lost = 0;
    int32_t v = 500;
    auto writtenAt = Clock::now();
    BlockStore(d->nDisplayTimes, v);
    uint64_t writes = 0;
    const auto hammerEnd = Clock::now() + milliseconds(1000);
    while (Clock::now() < hammerEnd) {
        const int32_t r = BlockLoad(d->nDisplayTimes);
        const auto elapsedMs =
            std::chrono::duration_cast<milliseconds>(Clock::now() - writtenAt).count();
        if (elapsedMs < 900 && (r > v || r < v - 2 - static_cast<int32_t>(elapsedMs))) {
            if (++lost <= 5) ADD_FAILURE() << "wrote " << v << ", field reads " << r;
        }
        v = v >= 2000000000 ? 500 : v + 1000;
        writtenAt = Clock::now();
        BlockStore(d->nDisplayTimes, v);
        ++writes;
    }
    RecordProperty("display_writes", static_cast<int>(writes));

    // Rounds: a few snapshots, then a negative mark at a random moment. No
    // snapshot starts on a negative value, so the field then reads the mark,
    // or one less if a snapshot was printing as it was written.
    std::mt19937 rng(11);
    const int rounds = 100;
    for (int round = 0; round < rounds; ++round) {
        BlockStore(d->nDisplayTimes, static_cast<int32_t>(1 + round % 3));
        std::this_thread::sleep_for(microseconds(rng() % 1500));
        const int32_t mark = -10 - round;
        BlockStore(d->nDisplayTimes, mark);
        std::this_thread::sleep_for(microseconds(3000));  // any snapshot under way has ended
        const int32_t now = BlockLoad(d->nDisplayTimes);
        if (now != mark && now != mark - 1) {
            ++lost;
            ADD_FAILURE() << "round " << round << ": wrote " << mark << ", field reads " << now;
        }
    }
    done = true;
    checker.join();
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(checkMismatches.load(), 0) << "the process changed nErrorCheck";

    // The last write, made while no snapshot can be under way: the field
    // ends at that value minus the snapshots printed after it. No earlier
    // write was 12, so the banner showing 12 is the first snapshot after it;
    // the console writes lines out a little later than they are printed, so
    // the snapshots before it are counted from the whole output, not from
    // what had arrived at the moment of the write.
    BlockStore(d->nDisplayTimes, int32_t{12});
    testsupport::WaitFor([&] { return BlockLoad(d->nDisplayTimes) == 0; }, std::chrono::seconds(5));
    std::this_thread::sleep_for(milliseconds(20));
    Stop(*child);
    const std::string out = child->Out();
    EXPECT_EQ(d->nDisplayTimes, 0);
    const std::vector<int> banners = Banners(out);
    const auto twelve = std::find(banners.begin(), banners.end(), 12);
    ASSERT_NE(twelve, banners.end()) << "no snapshot after the last write";
    ASSERT_EQ(std::count(banners.begin(), banners.end(), 12), 1);
    const size_t bannersBefore = static_cast<size_t>(twelve - banners.begin());
    ASSERT_EQ(banners.size(), bannersBefore + 12);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(banners[bannersBefore + i], 12 - i);
    EXPECT_GT(bannersBefore, 100u) << "snapshots ran while the host wrote";
    EXPECT_GT(Count(out, "Group1 Ch5 Error!"), 0u) << "the zero-angle check ran while on";
    ExpectUntouchedBytes();
    ExpectNoViolation();
}

// A stop written at any moment, from before the cards are up to well into
// the run, ends the process with 0 and leaves no card writing anywhere.
TEST_F(HostBehaviour, AStopWrittenAtAnyMomentEndsWithZero) {
    StartMachine(TwoCardMachine({{"channels", Channels(false)}}, {{"channels", Channels(false)}}));
    std::mt19937 rng(3);
    const uint32_t flags[] = {1, 2, 0x80000000u, 0xFFFFFFFFu};
    for (int run = 0; run < 24; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        MakeBlock();
        auto child = Launch();
        // 0 to 30 ms after the start: the stop comes during bring-up, around
        // the arming of the timer, or between ticks.
        std::this_thread::sleep_for(microseconds(rng() % 30000));
        const uint32_t flag = flags[run % 4];
        BlockStore(block_->data()->dwStopFlag, flag);
        const auto written = Clock::now();
        auto st = child->Wait(std::chrono::seconds(10));
        ASSERT_TRUE(st.exited) << "signal " << st.signal << "\n" << child->Err();
        EXPECT_EQ(st.code, 0) << child->Out();
        // Within a tick, or main's 200 ms shutdown when the stop came first.
        EXPECT_LT(Clock::now() - written, std::chrono::seconds(2));
        const std::string out = child->Out();
        EXPECT_EQ(Count(out, "\n"), 8u) << "the address lines only: " << out;
        EXPECT_EQ(block_->data()->dwStopFlag, flag);
        ExpectUntouchedBytes();
        EXPECT_TRUE(machine_->Status().allocations.empty()) << "both buffers were freed";
    }
    ExpectNoViolation();
}

// A termination signal at any moment, from before the start-up took the
// signals to well into the run, leaves no card running and no buffer for the
// machine to take back: the process ends in order with 9, or, when the signal
// came before the start-up, by the signal itself before it touched a card.
TEST_F(HostBehaviour, ATerminationSignalAtAnyMomentLeavesNoCardRunning) {
    StartMachine(TwoCardMachine({{"channels", Channels(false)}}, {{"channels", Channels(false)}}));
    std::mt19937 rng(5);
    const int signals[] = {SIGTERM, SIGHUP, SIGINT};
    int inOrder = 0;
    for (int run = 0; run < 18; ++run) {
        const int sig = signals[run % 3];
        SCOPED_TRACE("run " + std::to_string(run) + ", signal " + std::to_string(sig));
        MakeBlock();
        const uint64_t reclaimed = machine_->Status().reclaimed;
        auto child = Launch();
        std::this_thread::sleep_for(microseconds(rng() % 30000));
        ASSERT_EQ(kill(child->pid(), sig), 0);
        auto st = child->Wait(std::chrono::seconds(10));
        ASSERT_FALSE(st.timedOut);
        if (st.exited) {
            ++inOrder;
            EXPECT_EQ(st.code, 9) << child->Out();
        } else {
            EXPECT_EQ(st.signal, sig);
            EXPECT_EQ(child->Out(), "") << "killed after its start-up";
        }
        const auto status = machine_->Status();
        for (const auto& card : status.cards) EXPECT_EQ(card.dmaEnable & 1, 0u) << "device " << card.device;
        EXPECT_TRUE(status.allocations.empty()) << child->Out();
        EXPECT_EQ(status.reclaimed, reclaimed) << child->Out();
    }
    RecordProperty("ended_in_order", inOrder);
    ExpectNoViolation();
}

// SIGKILL ends the process with both engines enabled. The machine keeps the
// dead process's buffers while a card may still write into them: the
// transfers under way land in memory that is still reserved (made, no
// violation), and only then does the machine take the buffers back.
TEST_F(HostBehaviour, AKilledProcessKeepsItsBuffersUntilItsCardsNoLongerWriteIntoThem) {
    // Transfers of 1 s: one is always under way when the process dies.
    StartMachine(TwoCardMachine({{"channels", Channels(false)}, {"transfer_us", 1000000}},
                                {{"channels", Channels(false)}, {"transfer_us", 1000000}}));
    MakeBlock();
    auto child = LaunchRunning();
    ASSERT_EQ(machine_->Status().allocations.size(), 2u);
    // Kill right after a transfer of card 0 completed: its next one has just
    // started and ends a second later, long after the reclaim looked (every
    // 100 ms).
    const auto first = machine_->Status().cards[0].transfers;
    testsupport::WaitFor([&] { return machine_->Status().cards[0].transfers != first; },
                         std::chrono::seconds(5));
    // A tick that began after that completion has restarted the engine:
    // two more ticks make sure of one.
    const uint64_t ticks = TimerTicks(child->pid());
    ASSERT_TRUE(testsupport::WaitFor([&] { return TimerTicks(child->pid()) >= ticks + 2; }));
    ASSERT_EQ(kill(child->pid(), SIGKILL), 0);
    auto st = child->Wait(std::chrono::seconds(5));
    EXPECT_EQ(st.signal, SIGKILL);
    const auto killed = machine_->Status();

    // Several reclaims later, card 0's transfer is still under way: its
    // buffer (allocated first) stays, as its dead process's. (Card 1's goes
    // as soon as its engine can no longer write: the process may have died
    // with it stopped between the harvest and the restart.)
    ASSERT_EQ(killed.allocations.size(), 2u);
    std::this_thread::sleep_for(milliseconds(300));
    const auto during = machine_->Status();
    if (during.cards[0].transfers == killed.cards[0].transfers) {
        ASSERT_FALSE(during.allocations.empty()) << "reclaimed while card 0 may still write into it";
        EXPECT_EQ(during.allocations[0].physical, killed.allocations[0].physical);
        EXPECT_FALSE(during.allocations[0].alive);
    }
    EXPECT_TRUE(testsupport::WaitFor([&] { return machine_->Status().allocations.empty(); },
                                     std::chrono::seconds(5)))
        << "the machine did not reclaim once the transfers had ended";
    const auto after = machine_->Status();
    // Card 0's transfer landed in its buffer, still reserved: made, not refused.
    EXPECT_EQ(after.cards[0].transfers, killed.cards[0].transfers + 1);
    EXPECT_EQ(after.cards[0].violations, killed.cards[0].violations);
    // Card 1 ran on its own phase: at most its one transfer under way, never
    // refused.
    EXPECT_LE(after.cards[1].transfers, killed.cards[1].transfers + 1);
    EXPECT_EQ(after.cards[1].violations, killed.cards[1].violations);
    // Nothing re-arms them: no more transfers after that one.
    std::this_thread::sleep_for(milliseconds(1200));
    const auto later = machine_->Status();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(later.cards[i].violations + later.cards[i].transfers,
                  after.cards[i].violations + after.cards[i].transfers);
    }
    ExpectUntouchedBytes();
}

// A block shrunk to less than the extent but not below its first page: no
// access faults, so nothing is lost; the process keeps running and a stop
// still ends it with 0.
TEST_F(HostBehaviour, ABlockShrunkWithinItsFirstPageKeepsRunningAndStops) {
    StartMachine(TwoCardMachine({{"channels", Channels(false)}}));
    MakeBlock(4096);
    auto child = LaunchRunning();
    int fd = shm_open(("/" + block_->name()).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 100), 0);
    close(fd);
    std::this_thread::sleep_for(milliseconds(50));
    const double t = BlockLoad(block_->data()->dTime[0][0]);
    EXPECT_TRUE(testsupport::WaitFor([&] { return BlockLoad(block_->data()->dTime[0][0]) != t; }))
        << "still publishing";
    Stop(*child);
    EXPECT_EQ(child->Out().find("lost"), std::string::npos);
    ExpectNoViolation();
}

}  // namespace
}  // namespace e2e
