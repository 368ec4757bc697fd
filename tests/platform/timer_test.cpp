// The real-time timer: expiries on absolute deadlines, skipped overruns,
// deletion, scheduling.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/rtapi.h"
#include "tests/support/wait.h"

namespace {

// Reads CLOCK_MONOTONIC, so differences between two readings are not disturbed by changes to the
// wall clock.
int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Shared between the timer thread, which fills it in RecordTick, and the test thread, which polls
// it. starts is a plain array: slot i may be read only once ticks has passed i, or after the timer
// is deleted.
struct Recorder {
    std::atomic<int> ticks{0};
    std::atomic<void*> context{nullptr};
    int64_t starts[4096] = {};
    std::atomic<int> sleepOnTick{-1};  // tick index that sleeps
    std::atomic<int> sleepNs{0};
    std::atomic<bool> running{false};
    std::atomic<int> policy{-1};
    std::atomic<int> priority{-1};
};

// The timer routine of these tests. It notes its start time before anything else that could delay
// it, and counts itself only at the end, so ticks is the number of finished runs and, during a
// run, the index of the current one.
void RecordTick(PVOID context) {
    auto* r = static_cast<Recorder*>(context);
    r->running = true;
    const int i = r->ticks.load();
    if (i < 4096) r->starts[i] = NowNs();
    r->context = context;
    // Scheduling has to be read here, on the thread that runs the routine; the test thread has
    // settings of its own.
    if (i == 0) {
        sched_param p{};
        int policy = 0;
        pthread_getschedparam(pthread_self(), &policy, &p);
        r->policy = policy;
        r->priority = p.sched_priority;
    }
    if (i == r->sleepOnTick.load()) {
        timespec ts{0, r->sleepNs.load()};
        nanosleep(&ts, nullptr);
    }
    // Counted after all other results are stored: whoever sees ticks at 1 can also read starts[0],
    // policy and priority. running is cleared last, so it covers the whole run.
    r->ticks.fetch_add(1);
    r->running = false;
}

// Waits until the recorder has seen `n` ticks; generous, for loaded machines.
bool WaitForTicks(const Recorder& r, int n) {
    return testsupport::WaitFor([&] { return r.ticks.load() >= n; });
}

// Timer intervals are given in units of 100 ns: 10000 is 1 ms, 20000 is 2 ms.
LARGE_INTEGER Units100ns(int64_t v) {
    LARGE_INTEGER x;
    x.QuadPart = v;
    return x;
}

TEST(Timer, TicksComeOnePeriodApartStartingOnePeriodAfterArming) {
    Recorder r;
    HANDLE t = RtCreateTimer(nullptr, 0, RecordTick, &r, 127, CLOCK_FASTEST);
    ASSERT_NE(t, nullptr);
    const LARGE_INTEGER period = Units100ns(10000);  // 1 ms
    // Taken before arming, so the real deadlines can only lie later than those computed from it,
    // and the lower bounds below hold however slow the call is.
    const int64_t armed = NowNs();
    ASSERT_NE(RtSetTimerRelative(t, &period, &period), 0);
    EXPECT_TRUE(WaitForTicks(r, 200)) << "far too few ticks";
    // Deleted before the time and the count are read, so that no further tick can change n.
    ASSERT_NE(RtDeleteTimer(t), 0);
    const int64_t elapsed = NowNs() - armed;
    const int n = r.ticks.load();

    EXPECT_EQ(r.context.load(), &r) << "the routine gets the context";
    ASSERT_GT(n, 0);
    // The first expiry is one period after arming, never before it.
    EXPECT_GE(r.starts[0] - armed, 1000000);
    // The upper bound is loose, 50 ms for a 1 ms period, to allow for a loaded machine.
    EXPECT_LT(r.starts[0] - armed, 50000000);
    // Absolute deadlines: never more ticks than periods elapsed, and no tick
    // earlier than its own deadline (k + 1 periods after arming).
    EXPECT_LE(n, elapsed / 1000000 + 1);
    // Tick 0 is due at 1 ms and tick 199 at 200 ms. Lateness is accepted here, earliness is not.
    for (int i = 0; i < n && i < 4096; ++i) {
        ASSERT_GE(r.starts[i] - armed, (i + 1) * 1000000LL) << "tick " << i << " came early";
    }
}

TEST(Timer, ExpiriesMissedDuringALongTickAreSkippedAndCounted) {
    Recorder r;
    r.sleepOnTick = 2;
    r.sleepNs = 3500000;  // tick 2 runs 3.5 ms: the deadlines at 4, 5 and 6 ms pass
    HANDLE t = RtCreateTimer(nullptr, 0, RecordTick, &r, 127, CLOCK_FASTEST);
    ASSERT_NE(t, nullptr);
    const LARGE_INTEGER period = Units100ns(10000);
    const int64_t armed = NowNs();
    ASSERT_NE(RtSetTimerRelative(t, &period, &period), 0);
    EXPECT_TRUE(WaitForTicks(r, 6));
    RtTimerStatistics s{};
    ASSERT_NE(RtGetTimerStatistics(t, &s), 0);
    RtDeleteTimer(t);
    // Stops the test before starts[3] and starts[4] are read if those ticks never ran.
    ASSERT_GE(r.ticks.load(), 5);
    // Tick 2 starts at 3 ms at the earliest and sleeps until 6.5 ms, which costs at least three
    // deadlines.
    EXPECT_GE(s.overruns, 3u);
    EXPECT_EQ(s.ticks, static_cast<uint64_t>(r.ticks.load()));
    // Not queued: the tick after the long one waits for a deadline of its own
    // instead of running at once.
    const int64_t longEnd = r.starts[2] + 3500000;
    // After 6.5 ms the next deadline on the original 1 ms grid is 7 ms, and the one after it 8 ms.
    EXPECT_GE(r.starts[3] - armed, 7000000);
    EXPECT_GE(r.starts[4] - armed, 8000000) << "a burst of queued expiries";
    EXPECT_GE(r.starts[3], longEnd);
    EXPECT_GE(s.maxExecNs, 3500000);
}

TEST(Timer, DeleteReturnsOnlyWhenNoTickRunsAndNoneFollows) {
    Recorder r;
    r.sleepOnTick = 0;
    r.sleepNs = 30000000;  // the first tick runs 30 ms
    HANDLE t = RtCreateTimer(nullptr, 0, RecordTick, &r, 127, CLOCK_FASTEST);
    ASSERT_NE(t, nullptr);
    const LARGE_INTEGER period = Units100ns(10000);
    ASSERT_NE(RtSetTimerRelative(t, &period, &period), 0);
    while (!r.running.load()) usleep(100);
    // Called while the first tick is still asleep, so the delete has to wait for that tick to
    // finish.
    ASSERT_NE(RtDeleteTimer(t), 0);
    EXPECT_FALSE(r.running.load());
    const int n = r.ticks.load();
    // Twenty periods, ample time for a stray tick to show itself.
    Sleep(20);
    EXPECT_EQ(r.ticks.load(), n);
}

TEST(Timer, OneShotWhenTheIntervalIsZero) {
    Recorder r;
    HANDLE t = RtCreateTimer(nullptr, 0, RecordTick, &r, 127, CLOCK_FASTEST);
    ASSERT_NE(t, nullptr);
    // The first expiry and the interval are separate arguments: one tick after 2 ms, then no
    // repeat.
    const LARGE_INTEGER first = Units100ns(20000), none = Units100ns(0);
    ASSERT_NE(RtSetTimerRelative(t, &first, &none), 0);
    EXPECT_TRUE(WaitForTicks(r, 1));
    Sleep(30);
    EXPECT_EQ(r.ticks.load(), 1);
    RtDeleteTimer(t);
}

// Runs a 1 ms timer of `priority` until its first tick; the recorder then
// holds the policy and Linux priority the routine ran at.
void RunOneTickAt(ULONG priority, Recorder& r) {
    // A failed ASSERT leaves only this helper. The caller goes on with policy and priority still
    // at -1, which its own checks then reject.
    HANDLE t = RtCreateTimer(nullptr, 0, RecordTick, &r, priority, CLOCK_FASTEST);
    ASSERT_NE(t, nullptr);
    const LARGE_INTEGER period = Units100ns(10000);
    ASSERT_NE(RtSetTimerRelative(t, &period, &period), 0);
    EXPECT_TRUE(WaitForTicks(r, 1));
    RtDeleteTimer(t);
}

TEST(Timer, RunsRealTimeAtTheHighestPriorityAndMemoryIsLocked) {
    if (geteuid() != 0) GTEST_SKIP() << "real-time scheduling needs root here";
    Recorder r;
    RunOneTickAt(127, r);
    EXPECT_EQ(r.policy.load(), SCHED_FIFO);
    EXPECT_EQ(r.priority.load(), sched_get_priority_max(SCHED_FIFO));

    std::ifstream status("/proc/self/status");
    std::string line;
    // Stays at -1, and so fails the check, if the status file has no VmLck line.
    long lockedKb = -1;
    while (std::getline(status, line)) {
        // The text after the six characters of the label is padding, a number and a unit; stol
        // skips the padding and stops at the unit. The timer is already deleted here, so the lock
        // must outlast it.
        if (line.rfind("VmLck:", 0) == 0) lockedKb = std::stol(line.substr(6));
    }
    EXPECT_GT(lockedKb, 0) << "memory is not locked";
}

TEST(Timer, PriorityZeroMapsToTheLowestRealTimePriority) {
    if (geteuid() != 0) GTEST_SKIP() << "real-time scheduling needs root here";
    Recorder r;
    RunOneTickAt(0, r);
    EXPECT_EQ(r.policy.load(), SCHED_FIFO);
    EXPECT_EQ(r.priority.load(), sched_get_priority_min(SCHED_FIFO));
}

TEST(Timer, BadArgumentsFailWithALastError) {
    Recorder r;
    SetLastError(0);
    EXPECT_EQ(RtCreateTimer(nullptr, 0, nullptr, nullptr, 127, CLOCK_FASTEST), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // One above 127, the highest priority the other tests use.
    EXPECT_EQ(RtCreateTimer(nullptr, 0, RecordTick, &r, 128, CLOCK_FASTEST), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    const LARGE_INTEGER period = Units100ns(10000), zero = Units100ns(0);
    EXPECT_EQ(RtSetTimerRelative(nullptr, &period, &period), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    HANDLE t = RtCreateTimer(nullptr, 0, RecordTick, &r, 127, CLOCK_FASTEST);
    ASSERT_NE(t, nullptr);
    // A zero first expiry is refused, unlike a zero interval, which means one shot.
    EXPECT_EQ(RtSetTimerRelative(t, &zero, &period), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    RtDeleteTimer(t);
    // The refused call must not have armed the timer.
    EXPECT_EQ(r.ticks.load(), 0);
}

}  // namespace
