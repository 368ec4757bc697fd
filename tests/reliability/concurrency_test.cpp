// The timer thread against a host in the same process, so that the
// sanitizers see both sides: TimerHandler runs on the platform's real-time
// timer thread while host threads write and read the block; and the timer is
// created, armed and deleted again while ticks run (main's shutdown path).
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>

#include "app/cards.h"
#include "app/process.h"
#include "platform/console.h"
#include "platform/machine_link.h"
#include "tests/app/machine_fixture.h"

namespace e2e {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// The console of the ticks goes to a memory file while a test runs.
class ConsoleCapture {
public:
    ConsoleCapture() {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        fd_ = memfd_create("console", 0);
        dup2(fd_, STDOUT_FILENO);
    }
    ~ConsoleCapture() {
        rtplatform::FlushConsole();
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        close(fd_);
    }
    std::string Text() const {
        rtplatform::FlushConsole();  // the lines printed so far are out
        std::string out;
        char buf[65536];
        off_t at = 0;
        for (ssize_t n; (n = pread(fd_, buf, sizeof buf, at)) > 0; at += n) out.append(buf, n);
        return out;
    }

private:
    int saved_ = -1, fd_ = -1;
};

class TimerAgainstHost : public MachineTest {
protected:
    void SetUp() override {
        json channels = json::array();
        for (int rpm : {60, -30, 600, 1, 6000}) channels.push_back({{"motion", "constant"}, {"rpm", rpm}});
        channels[4] = {{"motion", "static"}, {"angle", 0}};  // the zero-angle check reports it
        StartMachine(TwoCardMachine({{"channels", channels}}, {{"channels", channels}}));
        setenv("RTSIM_MACHINE", machine_->name().c_str(), 1);
        rtplatform::DetachMachine();
        MakeBlock();
        g_pSharedData = block_->data();
    }
    void TearDown() override {
        g_pSharedData = nullptr;
        rtplatform::DetachMachine();
    }

    HANDLE StartTimer() {
        HANDLE timer = RtCreateTimer(nullptr, 0, TimerHandler, nullptr, RT_PRIORITY_MAX, CLOCK_FASTEST);
        EXPECT_NE(timer, nullptr);
        LARGE_INTEGER period;
        period.QuadPart = 10000;
        EXPECT_NE(RtSetTimerRelative(timer, &period, &period), 0);
        return timer;
    }
};

TEST_F(TimerAgainstHost, HostThreadsWriteAndReadTheBlockWhileTicksRun) {
    auto console = std::make_unique<ConsoleCapture>();
    BringUpCards();
    HANDLE timer = StartTimer();

    SharedDataBlock* d = block_->data();
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    // One host thread reads every field the process writes, the way a host
    // must: one load of each field's width.
    std::thread reader([&] {
        while (!done.load()) {
            for (int i = 0; i < 2; ++i) {
                for (int k = 0; k < 5; ++k) {
                    const double a = BlockLoad(d->dAngle[i][k]);
                    const double t = BlockLoad(d->dTime[i][k]);
                    if (a != -1.0 && !(a >= 0.0 && a <= 360.0)) ++bad;
                    if (t != -2.0 && !(t >= 0.0 && t <= 655.35)) ++bad;
                }
            }
            for (int k = 0; k < 5; ++k) {
                const int32_t f = BlockLoad(d->nChannelError[k]);
                if (f != 0 && f != 1 && f != 7) ++bad;
            }
        }
    });
    // Another writes the control fields at any moment.
    std::thread writer([&] {
        std::mt19937 rng(5);
        while (!done.load()) {
            BlockStore(d->nDisplayTimes, static_cast<int32_t>(rng() % 3) - 1);
            BlockStore(d->nErrorCheck, static_cast<int32_t>(rng() % 2));
            std::this_thread::sleep_for(microseconds(rng() % 2000));
        }
        BlockStore(d->nDisplayTimes, int32_t{0});
    });
    // A second of it, and at least 100 ticks however slowly a loaded
    // machine runs them.
    std::this_thread::sleep_for(milliseconds(1000));
    testsupport::WaitFor([&] {
        RtTimerStatistics s{};
        return RtGetTimerStatistics(timer, &s) != 0 && s.ticks > 100;
    });
    done = true;
    reader.join();
    writer.join();

    RtTimerStatistics stats{};
    const BOOL statsOk = RtGetTimerStatistics(timer, &stats);
    // Main's shutdown: the timer goes, 200 ms later the cards are released.
    const BOOL deleted = RtDeleteTimer(timer);
    Sleep(200);
    ReleaseCards();
    const std::string out = console->Text();
    console.reset();  // test output goes to the real console again
    EXPECT_NE(statsOk, 0);
    EXPECT_NE(deleted, 0);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(stats.ticks, 100u);
    EXPECT_NE(out.find("Display 1 Times"), std::string::npos);
    EXPECT_NE(out.find("Group1 Ch5 Error!"), std::string::npos);
    ExpectUntouchedBytes();
    ExpectNoViolation();
    EXPECT_TRUE(machine_->Status().allocations.empty());
}

TEST_F(TimerAgainstHost, TimerStartedAndDeletedWhileTicksRunLeavesNoCardWriting) {
    auto console = std::make_unique<ConsoleCapture>();
    std::mt19937 rng(9);
    int notDeleted = 0, notFreed = 0;
    for (int run = 0; run < 8; ++run) {
        BringUpCards();
        HANDLE timer = StartTimer();
        std::this_thread::sleep_for(microseconds(rng() % 4000));
        // Main's shutdown: no tick runs once the delete returns; 200 ms
        // later the cards are released.
        if (RtDeleteTimer(timer) == 0) ++notDeleted;
        Sleep(200);
        ReleaseCards();
        if (!machine_->Status().allocations.empty()) ++notFreed;
    }
    console.reset();
    EXPECT_EQ(notDeleted, 0);
    EXPECT_EQ(notFreed, 0);
    ExpectUntouchedBytes();
    ExpectNoViolation();
}

}  // namespace
}  // namespace e2e
