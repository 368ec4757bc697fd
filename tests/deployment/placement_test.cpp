// CPU placement: BISSACQ_CPU puts the timer thread, and only it, on the
// chosen CPU; a bad setting stops the start with the timer's exit code.
#include "platform/placement.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "host/timing.h"
#include "platform/rtapi.h"
#include "tests/app/machine_fixture.h"
#include "tests/deployment/deploy_support.h"
#include "tests/support/stderr_capture.h"

namespace {

using deploy::TaskInfo;

// The CPU the tests place the timer on: the highest this process may use.
int ChosenCpu() {
    // Pid 0 means the calling thread. The set is ordered, so its last element is the highest CPU:
    // a mask of 0, 1 and 3 gives 3. It must not be empty, which holds once the call has filled the
    // mask.
    cpu_set_t mask;
    CPU_ZERO(&mask);
    sched_getaffinity(0, sizeof mask, &mask);
    return *deploy::CpusOf(mask).rbegin();
}

size_t UsableCpus() {
    // Counts the CPUs in the mask, as they may have gaps: 0, 2 and 5 make 3. The tests ask whether
    // it is more than 1, since with a single CPU the other threads have nowhere else to run.
    cpu_set_t mask;
    CPU_ZERO(&mask);
    sched_getaffinity(0, sizeof mask, &mask);
    return static_cast<size_t>(CPU_COUNT(&mask));
}

// The lowest CPU number that is not online, or -1 when every number the
// kernel's CPU set can hold is online.
int OfflineCpu() {
    // With "0-3" online the answer is 4. The number need not belong to a CPU that exists; it only
    // has to fit the CPU set, so that the setting is refused as not online and not as no number.
    const std::string online = deploy::ReadText("/sys/devices/system/cpu/online");
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (!rtplatform::CpuInList(online, c)) return c;
    }
    return -1;
}

// ---------------------------------------------------------------------------
// Settings refused before the timer exists (in this process).

struct BadSetting {
    const char* label;
    std::string value;  // "offline": the first CPU number that is not online
    const char* said;   // in the one stderr line
};
void PrintTo(const BadSetting& b, std::ostream* os) { *os << b.label; }

class RefusedSetting : public ::testing::TestWithParam<BadSetting> {};

TEST_P(RefusedSetting, NoTimerIsCreatedAndOneLineSaysWhy) {
    // The offline number depends on the machine, so the table holds a marker word that is replaced
    // here, at run time.
    std::string value = GetParam().value;
    if (value == "offline") {
        const int cpu = OfflineCpu();
        if (cpu < 0) GTEST_SKIP() << "every CPU number is online here";
        value = std::to_string(cpu);
    }
    setenv("BISSACQ_CPU", value.c_str(), 1);
    HANDLE timer = nullptr;
    // Clears the thread's last error, so that the code read below can only come from this call and
    // not from an earlier one.
    SetLastError(0);
    const std::string err = testsupport::CaptureStderr([&] {
        timer = RtCreateTimer(
            nullptr, 0, [](PVOID) {}, nullptr, 127, CLOCK_FASTEST);
    });
    // Read at once, before other calls could overwrite it. The variable is then cleared ahead of
    // the checks, so that it does not reach the next test in this process.
    const DWORD code = GetLastError();
    unsetenv("BISSACQ_CPU");
    EXPECT_EQ(timer, nullptr);
    EXPECT_EQ(code, ERROR_INVALID_PARAMETER);
    EXPECT_EQ(deploy::LineCount(err), 1u) << err;
    // rfind with position 0 can match only at the very start, so this asks for a prefix.
    EXPECT_EQ(err.rfind("error: BISSACQ_CPU", 0), 0u) << err;
    EXPECT_NE(err.find(GetParam().said), std::string::npos) << err;
    EXPECT_NE(err.find("the timer is not created\n"), std::string::npos) << err;
}

// Only plain decimal digits pass: "0 " and "0x1" are refused although a lenient parser would read
// a number from them. 99999 lies beyond the CPU set and so gets the "not a CPU number" message,
// not the offline one. The escape character must come out as '?', so that a setting cannot send
// control sequences to the terminal.
INSTANTIATE_TEST_SUITE_P(
    Placement, RefusedSetting,
    ::testing::Values(BadSetting{"Word", "abc", "='abc' is not a CPU number"},
                      BadSetting{"Negative", "-1", "is not a CPU number"},
                      BadSetting{"Fraction", "1.5", "is not a CPU number"},
                      BadSetting{"TrailingSpace", "0 ", "='0 ' is not a CPU number"},
                      BadSetting{"Hexadecimal", "0x1", "is not a CPU number"},
                      BadSetting{"BeyondTheCpuSet", "99999", "is not a CPU number"},
                      BadSetting{"ControlCharacters", "1\x1b[2J", "='1?[2J' is not a CPU number"},
                      BadSetting{"OfflineCpu", "offline", "is not online"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Placement, AnEmptySettingIsNoSetting) {
    setenv("BISSACQ_CPU", "", 1);
    HANDLE timer = RtCreateTimer(
        nullptr, 0, [](PVOID) {}, nullptr, 127, CLOCK_FASTEST);
    // Cleared before the assertion, which leaves the test at once when it fails.
    unsetenv("BISSACQ_CPU");
    ASSERT_NE(timer, nullptr);
    RtDeleteTimer(timer);
}

// ---------------------------------------------------------------------------
// The real process.

class PlacementEndToEnd : public e2e::MachineTest {
  protected:
    void SetUp() override {
        StartMachine(e2e::TwoCardMachine());
        MakeBlock();
    }
    // A timing object a test made beside the block goes however the test ends.
    void TearDown() override {
        // block_ is null when SetUp did not get as far as making it. Unlinking a name that does
        // not exist only returns an error, so tests without a timing object need no special case.
        if (block_) shm_unlink(("/" + block_->name() + ".timing").c_str());
    }
    // Both variables go into the child's environment alone; this process keeps its own. The caller
    // owns the child.
    std::unique_ptr<testsupport::Child> LaunchWith(const std::string& cpu) {
        return std::make_unique<testsupport::Child>(
            std::vector<std::string>{testsupport::BinDir() + "/bissacq", block_->name()},
            std::map<std::string, std::string>{{"RTSIM_MACHINE", machine_->name()},
                                               {"BISSACQ_CPU", cpu}});
    }
};

TEST_F(PlacementEndToEnd, TheTimerThreadAloneRunsOnTheChosenCpu) {
    const int cpu = ChosenCpu();
    // Made before bissacq starts and opened again by name further down, where it must report the
    // same CPU as /proc does.
    bisshost::TimingObject::Create(block_->name());
    auto child = LaunchWith(std::to_string(cpu));
    // The thread needs to have run for a while before /proc is read: the processor field tells
    // where it last ran, which for a new thread may still be the CPU it began on.
    ASSERT_TRUE(WaitForTransfers(0, 20)) << child->Err();
    ASSERT_TRUE(testsupport::WaitFor([&] { return TimerTicks(child->pid()) >= 20; }))
        << child->Err();

    const std::vector<TaskInfo> tasks = deploy::Tasks(child->pid());
    // Points into tasks, so that vector has to stay unchanged while timer is used.
    const TaskInfo* timer = deploy::TaskNamed(tasks, "rt-timer");
    ASSERT_NE(timer, nullptr) << "no thread named rt-timer";
    EXPECT_EQ(timer->affinity, std::set<int>{cpu});
    EXPECT_EQ(timer->processor, cpu) << "the timer thread last ran elsewhere";
    // An ordinary user may lack the right to real-time scheduling, so policy and priority are
    // demanded only of root.
    if (geteuid() == 0) {
        EXPECT_EQ(timer->policy, SCHED_FIFO);
        EXPECT_EQ(timer->rtPriority, 99);
    }
    for (const TaskInfo& t : tasks) {
        if (t.tid == timer->tid) continue;
        // With one usable CPU the other threads have to share it, so keeping off is asked for only
        // with two or more. None of them may be SCHED_FIFO in either case.
        if (UsableCpus() > 1) {
            EXPECT_EQ(t.affinity.count(cpu), 0u)
                << "thread " << t.comm << " may run on the timer's CPU";
        }
        EXPECT_NE(t.policy, SCHED_FIFO) << "thread " << t.comm;
    }
    const bisshost::TimingFigures f = bisshost::TimingObject::Open(block_->name())->Read();
    EXPECT_EQ(f.cpu, cpu);
    Stop(*child);

    // Only the privileges may be missing; the placement says nothing unless
    // the chosen CPU was the only one.
    const std::string err = child->Err();
    EXPECT_EQ(err.find("BISSACQ_CPU") != std::string::npos, UsableCpus() == 1) << err;
}

TEST_F(PlacementEndToEnd, ABadSettingEndsTheStartWithTheTimerCode) {
    auto child = LaunchWith("abc");
    const auto st = child->Wait();
    ASSERT_TRUE(st.exited) << child->Err();
    EXPECT_EQ(st.code, 3);
    // 87 is ERROR_INVALID_PARAMETER, the code the in-process test expects from the same call. The
    // error output is compared whole, so a second message would fail the test.
    EXPECT_NE(child->Out().find("RtCreateTimer error = 87\n"), std::string::npos) << child->Out();
    EXPECT_EQ(child->Err(),
              "error: BISSACQ_CPU='abc' is not a CPU number; the timer is not created\n");
    ExpectNoViolation();
}

TEST_F(PlacementEndToEnd, BisshostRunCpuPlacesTheTimerAndKeepsItselfOff) {
    const int cpu = ChosenCpu();
    testsupport::Child host({testsupport::BinDir() + "/bisshost", "run", "--machine",
                             machine_->name(), "--plain", "--seconds", "1.5", "--cpu",
                             std::to_string(cpu)});
    ASSERT_TRUE(host.WaitForOutput("bisshost: started bissacq", std::chrono::seconds(20)))
        << host.Out();
    // A first look, taken right after the start line; threads that begin later are missing from
    // it.
    std::vector<TaskInfo> own = deploy::Tasks(host.pid());
    // The threads bisshost starts after that line are read again through the
    // run, every 20 ms until it says it stops bissacq; each thread as last read.
    std::map<pid_t, TaskInfo> late;
    // The clock's epoch, so that the first poll does not wait for the 20 ms to pass.
    auto lastRead = std::chrono::steady_clock::time_point{};
    EXPECT_TRUE(testsupport::WaitFor(
        [&] {
            const bool stopping = host.Out().find("bisshost: stop requested") != std::string::npos;
            // The stop line is looked for before the threads are read, and once it is there they
            // are read one last time even within the 20 ms. The map is keyed by tid, so a later
            // reading replaces an earlier one, and a thread that has ended keeps its last.
            if (std::chrono::steady_clock::now() - lastRead >= std::chrono::milliseconds(20) || stopping) {
                for (const TaskInfo& t : deploy::Tasks(host.pid())) late[t.tid] = t;
                lastRead = std::chrono::steady_clock::now();
            }
            return stopping;
        },
        std::chrono::seconds(30)))
        << host.Out();
    // With an empty map the loop below would check nothing and pass.
    EXPECT_FALSE(late.empty()) << "bisshost's threads were not read again";
    const auto st = host.Wait(std::chrono::seconds(30));
    ASSERT_TRUE(st.exited) << host.Out() << host.Err();
    EXPECT_EQ(st.code, 0) << host.Out();
    EXPECT_NE(host.Out().find(" on CPU " + std::to_string(cpu) + "\n"), std::string::npos)
        << host.Out();
    if (UsableCpus() > 1) {
        for (const TaskInfo& t : own)
            EXPECT_EQ(t.affinity.count(cpu), 0u) << "bisshost thread " << t.comm;
        for (const auto& [tid, t] : late)
            EXPECT_EQ(t.affinity.count(cpu), 0u) << "bisshost thread " << t.comm << " (tid " << tid << "), read late";
    }
    std::printf("bisshost: %zu threads at the start, %zu seen through the run\n", own.size(), late.size());
}

}  // namespace
