// bisshost run against a simulated machine: a recording that holds exactly
// the decoded values, gaps marked where the reader was away, a clean stop
// with exit code 0, and nothing left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <thread>
#include <tuple>

#include "host/block.h"
#include "host/plot.h"
#include "host/recorder.h"
#include "sim/machine.h"
#include "tests/support/block.h"
#include "tests/support/child.h"
#include "tests/support/wait.h"
#include "tests/host/known_machine.h"

using namespace bisshost;
using testsupport::BinDir;
using testsupport::Child;

namespace {

std::string Capture(const std::string& out, const std::string& pattern) {
    std::smatch m;
    if (std::regex_search(out, m, std::regex(pattern))) return m[1];
    return {};
}

bool ProcessGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

std::string TempPath(const std::string& tail) {
    return "/tmp/bisshost-run-" + std::to_string(getpid()) + tail;
}

}  // namespace

TEST(Run, RecordingHoldsExactlyTheDecodedValuesAndMarksTheReadersGap) {
    const std::string machineName = testsupport::UniqueName("hostrunmachine");
    auto machine = rtsim::Machine::Start(machineName, MachineConfig());
    const std::string csv = TempPath(".csv");

    Child host({BinDir() + "/bisshost", "run", "--machine", machineName, "--plain", "--record", csv});
    ASSERT_TRUE(host.WaitForOutput("on block ", std::chrono::seconds(20))) << host.Out() << host.Err();
    std::this_thread::sleep_for(std::chrono::milliseconds(1850));
    // The reader is away for 60 ms: the process goes on ticking.
    kill(host.pid(), SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    kill(host.pid(), SIGCONT);
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    kill(host.pid(), SIGTERM);
    const auto st = host.Wait(std::chrono::seconds(20));
    const std::string out = host.Out();
    ASSERT_TRUE(st.exited) << out << host.Err();
    EXPECT_EQ(st.code, 0) << out << host.Err();
    EXPECT_NE(out.find("bissacq exited with code 0: stopped on request"), std::string::npos) << out;

    // Nothing left behind: the block is gone and so is the process.
    const std::string block = Capture(out, "on block (\\S+)");
    const std::string pid = Capture(out, "bissacq \\(pid (\\d+)\\)");
    ASSERT_FALSE(block.empty()) << out;
    ASSERT_FALSE(pid.empty()) << out;
    EXPECT_FALSE(Block::Exists(block));
    EXPECT_TRUE(ProcessGone(static_cast<pid_t>(std::stol(pid))));

    const auto rows = ReadCsv(csv);
    // About 2000 ticks in 2 s; a loaded machine (the whole suite runs in
    // parallel) skips many, so the bound only says the run recorded at all.
    ASSERT_GT(rows.size(), 100u) << "about 2 s of 1 ms ticks expected";

    // Card 0: exactly the decoded chunk; invalid channels flagged and never
    // written (the block was zeroed).
    for (size_t i = 1; i < rows.size(); ++i) {
        const Snapshot& v = rows[i].values;
        for (int k = 0; k < 5; ++k) {
            const uint32_t pos = kChunk[2 * k], status = kChunk[2 * k + 1];
            if (Valid(status)) {
                ASSERT_TRUE(Same(v.dAngle[0][k], Angle(pos))) << "row " << i << " ch " << k << ": " << v.dAngle[0][k];
                ASSERT_TRUE(Same(v.dTime[0][k], Time(status))) << "row " << i << " ch " << k;
                ASSERT_EQ(v.nChannelError[k], 0) << "row " << i << " ch " << k;
            } else {
                ASSERT_TRUE(Same(v.dAngle[0][k], 0.0)) << "row " << i << " ch " << k;
                ASSERT_TRUE(Same(v.dTime[0][k], 0.0)) << "row " << i << " ch " << k;
                ASSERT_EQ(v.nChannelError[k], 1) << "row " << i << " ch " << k;
            }
        }
    }
    EXPECT_EQ(rows[1].values.dAngle[0][1], 360.0);

    // Sample numbers count ticks: each row advances by its missed ticks + 1.
    for (size_t i = 1; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].sample, rows[i - 1].sample + rows[i].missed + 1) << "row " << i;
    }

    // Card 1: the last rows match the machine's recent transfers (group 0 is
    // the last 40 bytes of a transfer) exactly, and the transfers between two
    // rows are the ticks the sample number counts.
    const auto status = machine->Status();
    ASSERT_EQ(status.cards.size(), 2u);
    const auto& recent = status.cards[1].recentTransfers;
    ASSERT_GE(recent.size(), 200u);
    auto matchTransfer = [&](const Snapshot& v) -> long {
        for (size_t t = 0; t < recent.size(); ++t) {
            const auto& w = recent[t];
            if (w.size() < 10) continue;
            const uint32_t* g0 = w.data() + w.size() - 10;
            bool all = true;
            for (int k = 0; k < 5 && all; ++k) {
                all = Valid(g0[2 * k + 1]) && Same(v.dAngle[1][k], Angle(g0[2 * k])) &&
                      Same(v.dTime[1][k], Time(g0[2 * k + 1]));
            }
            if (all) return static_cast<long>(t);
        }
        return -1;
    };
    // The rows within the machine's history: from the end back while they match.
    std::vector<std::pair<size_t, long>> matched;
    for (size_t i = rows.size(); i-- > 1 && matched.size() < 180;) {
        const long t = matchTransfer(rows[i].values);
        if (t < 0) break;
        matched.emplace_back(i, t);
    }
    // Every row the history still covers must match. The last row's transfer
    // sits at index lastAt, so the history holds lastAt transfers before it;
    // rows fewer ticks back than that (as the sample numbers count them,
    // which is never fewer than the machine's transfers less the clock's
    // jitter, see below) are covered. How many rows that is depends on how
    // often a loaded machine ran the reader.
    ASSERT_FALSE(matched.empty()) << "the last row must be a transfer the machine made";
    const long lastAt = matched.front().second;
    size_t covered = 0;
    for (size_t i = rows.size(); i-- > 1 && static_cast<long>(rows.back().sample - rows[i].sample) + 5 <= lastAt;) {
        ++covered;
    }
    ASSERT_GE(covered, 10u) << "the reader saw too few of the last ticks to compare";
    ASSERT_GE(matched.size(), std::min<size_t>(covered, 180)) << "the last rows must be transfers the machine made";
    // A gap is never hidden: between two rows the machine made no more
    // transfers than the row's ticks (missed + 1) count, give or take one for
    // the card clock's jitter. (It may make fewer: a tick whose transfer was
    // not complete publishes nothing new, and the card clock counts it.)
    for (size_t m = 0; m + 1 < matched.size(); ++m) {
        const auto [i, t] = matched[m];
        const auto [before, tBefore] = matched[m + 1];
        ASSERT_EQ(before, i - 1);
        EXPECT_LE(t - tBefore, static_cast<long>(rows[i].missed) + 2) << "row " << i;
    }
    const long ticksByMachine = matched.front().second - matched.back().second;
    const long ticksBySample =
        static_cast<long>(rows[matched.front().first].sample - rows[matched.back().first].sample);
    EXPECT_GE(ticksBySample, ticksByMachine - 2);

    // The reader's 60 ms away: one row marks it, with about 60 ticks missed
    // and a reader pause of at least 50 ms.
    const Row* gap = nullptr;
    for (const Row& r : rows) {
        if (r.readerPauseUs >= 50000 && (gap == nullptr || r.missed > gap->missed)) gap = &r;
    }
    ASSERT_NE(gap, nullptr);
    EXPECT_GE(gap->missed, 45u);
    EXPECT_LE(gap->missed, 400u);

    // Its plot opens as an image.
    const std::string png = TempPath(".png");
    PlotRows(rows, "run test", png);
    struct stat pst{};
    ASSERT_EQ(stat(png.c_str(), &pst), 0);
    EXPECT_GT(pst.st_size, 1000);
    unlink(png.c_str());
    unlink(csv.c_str());
}

TEST(Run, ProcessFailureIsReportedWithItsMeaningAndAGivenBlockIsKept) {
    // No machine of this name: a PC without cards.
    const std::string none = testsupport::UniqueName("nomachine");
    testsupport::TestBlock block;
    BlockStore(block.data()->dwStopFlag, 7u);  // left from an earlier run
    BlockStore(block.data()->nDisplayTimes, -3);
    Child host({BinDir() + "/bisshost", "run", "--machine", none, "--block", block.name(), "--check"});
    const auto st = host.Wait(std::chrono::seconds(20));
    const std::string out = host.Out();
    ASSERT_TRUE(st.exited) << out << host.Err();
    EXPECT_EQ(st.code, 5) << out;
    EXPECT_NE(out.find("bissacq: WARNING: No BISS card 0 was found in this machine."), std::string::npos) << out;
    EXPECT_NE(out.find("exited with code 5: card not found"), std::string::npos) << out;
    // The block was given: it stays, its stop flag was cleared for the run,
    // --check switched the check on, and the rest is as it was.
    EXPECT_TRUE(Block::Exists(block.name()));
    EXPECT_EQ(BlockLoad(block.data()->dwStopFlag), 0u);
    EXPECT_EQ(BlockLoad(block.data()->nErrorCheck), 1);
    EXPECT_EQ(BlockLoad(block.data()->nDisplayTimes), -3);
}

// Without --machine the process drives this PC's own cards (none on the
// test machines), even when bisshost's environment names a machine.
TEST(Run, WithoutMachineTheProcessDrivesThisPc) {
    auto machine = rtsim::Machine::Start(testsupport::UniqueName("hostpcmachine"), "");
    Child host({BinDir() + "/bisshost", "run", "--plain", "--seconds", "5"},
               {{"RTSIM_MACHINE", machine->name()}, {"BISS_SYSFS_ROOT", ""}});
    const auto st = host.Wait(std::chrono::seconds(20));
    const std::string out = host.Out();
    ASSERT_TRUE(st.exited) << out << host.Err();
    EXPECT_EQ(st.code, 5) << out;
    EXPECT_NE(out.find("bissacq: WARNING: No BISS card 0 was found in this machine."), std::string::npos) << out;
    EXPECT_TRUE(machine->Status().allocations.empty());
    for (const auto& card : machine->Status().cards) EXPECT_EQ(card.command, 0) << "the machine was driven";
}

TEST(Run, BadOptionsStartNothing) {
    const std::string csvDir = "/nonexistent-dir-" + std::to_string(getpid()) + "/x.csv";
    struct Case {
        std::vector<std::string> args;
        const char* message;
        int code;  // 2: the command line; 125: bisshost failed before the process
    } cases[] = {
        {{"run", "--seconds", "-1"}, "seconds", 2},
        {{"run", "--seconds", "abc"}, "seconds", 2},
        {{"run", "--seconds", "nan"}, "--seconds: 'nan' is not a number from 0 to", 2},
        {{"run", "--seconds", "inf"}, "--seconds: 'inf' is not a number from 0 to", 2},
        {{"run", "--interval", "nan"}, "--interval: 'nan' is not a number from 0.05 to 3600", 2},
        {{"run", "--block", "a/b"}, "must not contain '/'", 2},
        {{"run", "--block", ""}, "--block: a block name must not be empty", 2},
        {{"run", "--machine", ""}, "--machine: invalid machine name ''", 2},
        {{"run", "--machine", "a b"}, "--machine: invalid machine name 'a b'", 2},
        {{"run", "--record", ""}, "--record: must not be empty", 2},
        {{"run", "--console", ""}, "--console: must not be empty", 2},
        {{"run", "--record", csvDir, "--seconds", "1"}, "cannot write recording", 125},
        {{"run", "--snapshots", "-2"}, "snapshots", 2},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{BinDir() + "/bisshost"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Child host(argv);
        const auto st = host.Wait(std::chrono::seconds(20));
        ASSERT_TRUE(st.exited) << c.args[1] << " " << c.args[2];
        EXPECT_EQ(st.code, c.code) << c.args[1] << " " << c.args[2];
        EXPECT_NE((host.Out() + host.Err()).find(c.message), std::string::npos) << host.Err();
        EXPECT_EQ(host.Out().find("started bissacq"), std::string::npos) << host.Out();
    }
}

TEST(Run, EachStopSignalStopsTheProcessThroughTheBlock) {
    const std::string machineName = testsupport::UniqueName("hostsigmachine");
    auto machine = rtsim::Machine::Start(machineName, "");
    struct Case {
        int sig;
        const char* reason;
    } cases[] = {{SIGINT, "stop requested (Ctrl-C)"}, {SIGTERM, "stop requested (Terminated)"},
                 {SIGHUP, "stop requested (Hangup)"}};
    for (const auto& c : cases) {
        Child host({BinDir() + "/bisshost", "run", "--machine", machineName, "--plain"});
        ASSERT_TRUE(host.WaitForOutput("on block ", std::chrono::seconds(20))) << host.Err();
        // Let it publish a while, so that the stop meets a running process.
        ASSERT_TRUE(host.WaitForOutput("m_pdwMemoryAddr", std::chrono::seconds(20))) << host.Out();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kill(host.pid(), c.sig);
        const auto st = host.Wait(std::chrono::seconds(20));
        const std::string out = host.Out();
        ASSERT_TRUE(st.exited) << c.reason << "\n" << out;
        EXPECT_EQ(st.code, 0) << out;
        EXPECT_NE(out.find(c.reason), std::string::npos) << out;
        EXPECT_NE(out.find("bissacq exited with code 0: stopped on request"), std::string::npos) << out;
        const std::string block = Capture(out, "on block (\\S+)");
        EXPECT_FALSE(block.empty() || Block::Exists(block)) << block;
    }
}

namespace {

std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Holds the block's claim as a running bissacq does: an open file
// description lock on the whole object, for as long as this lives.
class Claim {
public:
    explicit Claim(const std::string& name) : fd_(shm_open(("/" + name).c_str(), O_RDWR, 0)) {
        struct flock lock{};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        held_ = fd_ >= 0 && fcntl(fd_, F_OFD_SETLK, &lock) == 0;
    }
    ~Claim() {
        if (fd_ >= 0) close(fd_);
    }
    bool held() const { return held_; }

private:
    int fd_;
    bool held_ = false;
};

// Whether anyone holds the claim of block `name` (asked the way bisshost asks).
bool Claimed(const std::string& name) {
    const int fd = shm_open(("/" + name).c_str(), O_RDONLY, 0);
    if (fd < 0) return false;
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const bool held = fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    close(fd);
    return held;
}

}  // namespace

// A failing write of the recording or the console file ends the run at once
// and cleanly: the process is stopped through the block (exit 0), the fresh
// block is removed, the message names the file, and the run exits 1. The
// failure used to go unnoticed ("recorded 2002 rows", exit 0).
TEST(Run, AFailedWriteStopsTheRunCleanlyWithExit1) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    auto machine = rtsim::Machine::Start(testsupport::UniqueName("hostfullmachine"), "");
    struct Case {
        const char* option;
        const char* message;
    } cases[] = {{"--record", "cannot write recording '/dev/full': No space left on device"},
                 {"--console", "cannot write console file '/dev/full': No space left on device"}};
    for (const auto& c : cases) {
        // --seconds far beyond the wait: only the failure can end the run in time.
        Child host({BinDir() + "/bisshost", "run", "--machine", machine->name(), "--plain", "--seconds", "600",
                    c.option, "/dev/full"});
        const auto st = host.Wait(std::chrono::seconds(60));
        const std::string out = host.Out();
        ASSERT_TRUE(st.exited) << c.option << ": the run did not stop\n" << out;
        EXPECT_EQ(st.code, 1) << c.option << "\n" << out;
        EXPECT_NE(host.Err().find(c.message), std::string::npos) << c.option << ": " << host.Err();
        EXPECT_NE(out.find("stop requested (a write failed)"), std::string::npos) << out;
        EXPECT_NE(out.find("bissacq exited with code 0: stopped on request"), std::string::npos) << out;
        EXPECT_EQ(out.find("bisshost: recorded"), std::string::npos) << out;
        const std::string block = Capture(out, "on block (\\S+)");
        ASSERT_FALSE(block.empty()) << out;
        EXPECT_FALSE(Block::Exists(block));
    }
}

// The block truncated under a running `bisshost run`: bisshost survives (it
// used to die of SIGBUS, killing the process before its own exit path),
// the process ends with 8, and the recording and the console file are whole.
TEST(Run, ALostBlockEndsTheProcessWith8AndLeavesACompleteRecording) {
    auto machine = rtsim::Machine::Start(testsupport::UniqueName("hostlostmachine"), "");
    testsupport::TestBlock block(kNewBlockSize);
    const std::string csv = TempPath("-lost.csv"), console = TempPath("-lost.txt");
    Child host({BinDir() + "/bisshost", "run", "--machine", machine->name(), "--plain", "--seconds", "600",
                "--block", block.name(), "--record", csv, "--console", console});
    ASSERT_TRUE(host.WaitForOutput("m_pdwMemoryAddr", std::chrono::seconds(20))) << host.Out() << host.Err();
    // The process publishes: card 1's first time moves away from the zeroed block.
    ASSERT_TRUE(testsupport::WaitFor([&] { return BlockLoad(block.data()->dTime[1][0]) != 0.0; }));
    // Fifty publications seen by the test, so the recorder has had ticks to
    // record however slowly a loaded machine runs it.
    int changes = 0;
    double last = BlockLoad(block.data()->dTime[1][0]);
    ASSERT_TRUE(testsupport::WaitFor([&] {
        const double now = BlockLoad(block.data()->dTime[1][0]);
        if (now != last) ++changes;
        last = now;
        return changes >= 50;
    }));
    ASSERT_EQ(truncate(("/dev/shm/" + block.name()).c_str(), 0), 0);
    const auto st = host.Wait(std::chrono::seconds(30));
    const std::string out = host.Out();
    ASSERT_TRUE(st.exited) << "bisshost ended by signal " << st.signal << "\n" << out << host.Err();
    EXPECT_EQ(st.code, 8) << out;
    EXPECT_NE(out.find("block " + block.name() + " was lost (truncated) while running"), std::string::npos) << out;
    EXPECT_NE(out.find("bissacq exited with code 8: shared data block lost while running"), std::string::npos)
        << out;
    EXPECT_NE(FileText(console).find("WARNING: The shared data block was lost!\n"), std::string::npos)
        << FileText(console);
    const std::string text = FileText(csv);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "the recording is cut";
    const auto rows = ReadCsv(csv);  // strict: every line whole
    ASSERT_FALSE(rows.empty());
    // Nothing read from the zero pages was recorded: every row is a tick the
    // process published (card 1's first encoder moves, so its time is never 0).
    for (const Row& r : rows) EXPECT_NE(r.values.dTime[1][0], 0.0) << r.sample;
    unlink(csv.c_str());
    unlink(console.c_str());
}

// A block whose process is running is refused by a second run before
// anything is written; the second run's stop used to end the first run's
// process. Here the test holds the claim itself, standing in for a process.
TEST(Run, ABlockClaimedByAProcessIsRefused) {
    testsupport::TestBlock block(kNewBlockSize);
    BlockStore(block.data()->dwStopFlag, 7u);
    BlockStore(block.data()->nDisplayTimes, -3);
    std::vector<unsigned char> before(block.bytes(), block.bytes() + block.size());
    Claim claim(block.name());
    ASSERT_TRUE(claim.held());
    Child host({BinDir() + "/bisshost", "run", "--block", block.name(), "--seconds", "1", "--plain",
                "--snapshots", "5", "--check"});
    const auto st = host.Wait(std::chrono::seconds(20));
    ASSERT_TRUE(st.exited);
    EXPECT_NE(st.code, 0);
    EXPECT_NE(host.Err().find("block '" + block.name() + "' is in use: a bissacq process runs on it"),
              std::string::npos)
        << host.Err();
    EXPECT_EQ(host.Out().find("started bissacq"), std::string::npos) << host.Out();
    EXPECT_EQ(std::vector<unsigned char>(block.bytes(), block.bytes() + block.size()), before);
}

// The same end to end: a second `bisshost run` on the block of a running one.
TEST(Run, ASecondRunOnTheBlockOfARunningOneIsRefused) {
    auto machine = rtsim::Machine::Start(testsupport::UniqueName("hosttwicemachine"), "");
    testsupport::TestBlock block(kNewBlockSize);
    Child first({BinDir() + "/bisshost", "run", "--machine", machine->name(), "--plain", "--seconds", "600",
                 "--block", block.name()});
    ASSERT_TRUE(first.WaitForOutput("m_pdwMemoryAddr", std::chrono::seconds(20))) << first.Out() << first.Err();
    ASSERT_TRUE(testsupport::WaitFor([&] { return BlockLoad(block.data()->dTime[1][0]) != 0.0; }));
    ASSERT_TRUE(Claimed(block.name())) << "a running bissacq holds its block's claim";
    Child second({BinDir() + "/bisshost", "run", "--machine", machine->name(), "--plain", "--seconds", "1",
                  "--block", block.name()});
    const auto st = second.Wait(std::chrono::seconds(20));
    ASSERT_TRUE(st.exited);
    EXPECT_NE(st.code, 0);
    EXPECT_NE(second.Err().find("is in use: a bissacq process runs on it"), std::string::npos) << second.Err();
    // The first runs on: its process still publishes, then stops on request.
    const double seen = BlockLoad(block.data()->dTime[1][0]);
    EXPECT_TRUE(testsupport::WaitFor([&] { return BlockLoad(block.data()->dTime[1][0]) != seen; }));
    EXPECT_EQ(BlockLoad(block.data()->dwStopFlag), 0u);
    kill(first.pid(), SIGTERM);
    const auto firstSt = first.Wait(std::chrono::seconds(20));
    EXPECT_EQ(firstSt.code, 0) << first.Out();
    EXPECT_NE(first.Out().find("bissacq exited with code 0: stopped on request"), std::string::npos) << first.Out();
}

namespace {

// A simulated machine run by the rtsim daemon, so that the test can stop
// and continue it (an outage of the machine); stopped at the end.
class DaemonMachine {
public:
    DaemonMachine() : name_(testsupport::UniqueName("hostoutage")) {
        Child start({BinDir() + "/rtsim", "start", "--name", name_});
        start.Wait(std::chrono::seconds(30));
        const std::string pid = Capture(start.Out(), "\\(pid (\\d+)\\)");
        pid_ = pid.empty() ? -1 : static_cast<pid_t>(std::stol(pid));
    }
    ~DaemonMachine() {
        if (pid_ > 0) kill(pid_, SIGCONT);
        Child stop({BinDir() + "/rtsim", "stop", "--name", name_});
        stop.Wait(std::chrono::seconds(30));
    }
    const std::string& name() const { return name_; }
    pid_t pid() const { return pid_; }

private:
    std::string name_;
    pid_t pid_ = -1;
};

// Stops `pid` for about `ms`; returns how long it really was stopped.
double StopFor(pid_t pid, int ms) {
    const auto from = std::chrono::steady_clock::now();
    kill(pid, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    kill(pid, SIGCONT);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - from).count();
}

}  // namespace

// The recording against a process and a machine that the test stops: the
// first row after start-up is no gap (it used to show the 5 to 35 ms of
// start-up), a stopped process and an outage of the machine longer than a
// turn of the card's 16-bit count are each one gap of their length, and the
// summary counts what the CSV counts.
TEST(Run, GapsCountAStoppedProcessAndAMachineOutageButNotTheStartUp) {
    DaemonMachine machine;
    ASSERT_GT(machine.pid(), 0) << "rtsim start failed";
    const std::string csv = TempPath("-gaps.csv");
    Child host({BinDir() + "/bisshost", "run", "--machine", machine.name(), "--plain", "--seconds", "600",
                "--record", csv});
    ASSERT_TRUE(host.WaitForOutput("m_pdwMemoryAddr", std::chrono::seconds(20))) << host.Out() << host.Err();
    const std::string blockName = Capture(host.Out(), "on block (\\S+)");
    const std::string acq = Capture(host.Out(), "bissacq \\(pid (\\d+)\\)");
    ASSERT_FALSE(blockName.empty() || acq.empty()) << host.Out();
    Block block = Block::Open(blockName, false);
    // Waits until the process publishes something new.
    auto publishes = [&] {
        const double seen = BlockLoad(block.data()->dTime[1][0]);
        return testsupport::WaitFor([&] { return BlockLoad(block.data()->dTime[1][0]) != seen; });
    };
    ASSERT_TRUE(publishes());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    auto hostNow = [] {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
    };
    const double stallFrom = hostNow();
    const double stallMs = StopFor(static_cast<pid_t>(std::stol(acq)), 700);
    ASSERT_TRUE(publishes());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double outageFrom = hostNow();
    const double outageMs = StopFor(machine.pid(), 1000);
    ASSERT_TRUE(publishes());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(host.pid(), SIGTERM);
    const auto st = host.Wait(std::chrono::seconds(20));
    const std::string out = host.Out();
    ASSERT_TRUE(st.exited && st.code == 0) << out << host.Err();

    const auto rows = ReadCsv(csv);
    ASSERT_GT(rows.size(), 100u);
    // The reader watched (polled well inside a tick) unless its pause says
    // otherwise; only what it watched is judged.
    auto watched = [](const Row& r) { return r.readerPauseUs < 1000; };
    // The start-up once counted as a gap as long as the time from the first
    // transfer (armed during the bring-up) to the first tick: 5 to 35 ticks,
    // more with memory locking under a sanitizer. A loaded machine may really
    // lose a tick or two there (a card engine woken late), no more.
    if (watched(rows[1])) {
        EXPECT_LE(rows[1].missed, 4u) << "the start-up counted as a gap";
    }
    // Each stop is one gap about as long as the stop (a process takes a
    // moment to tick again, a loaded reader may be away besides).
    uint64_t total = 0;
    const Row* stall = nullptr;
    const Row* outage = nullptr;
    for (const Row& r : rows) {
        total += r.missed;
        if (r.hostTime < stallFrom) continue;
        const Row*& largest = r.hostTime < outageFrom ? stall : outage;
        if (largest == nullptr || r.missed > largest->missed) largest = &r;
    }
    for (const auto& [what, row, ms] : {std::tuple{"stopped process", stall, stallMs},
                                        std::tuple{"machine outage", outage, outageMs}}) {
        ASSERT_NE(row, nullptr) << what;
        EXPECT_GE(row->missed, ms * 0.9 - 20) << what << " of " << ms << " ms";
        EXPECT_LE(row->missed, ms * 1.1 + 100) << what << " of " << ms << " ms";
    }
    EXPECT_NE(out.find("ticks missed"), std::string::npos) << out;
    EXPECT_EQ(Capture(out, "gaps, (\\d+) ticks missed"), std::to_string(total)) << out;
    unlink(csv.c_str());
}

namespace {

bool ShmExists(const std::string& name) {
    struct stat st{};
    return lstat(("/dev/shm/" + name).c_str(), &st) == 0;
}

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

}  // namespace

// A live option that is refused is refused before anything is made or
// opened for writing: no block, no timing object, and the files named for
// the recording, the console and the timing keep what they held. The
// options used to be checked only after all of those were made (and the
// MQTT ones later still), so such a run left NAME and NAME.timing behind
// and had emptied the recording. The watch checks them first as well.
TEST(Run, ARefusedLiveOptionMakesNothingAndEmptiesNoFile) {
    const std::string noFile = "/nonexistent-dir-" + std::to_string(getpid()) + "/password";
    // Password files that are refused, and at once: a FIFO's open used to
    // wait for a writer forever.
    const std::string fifo = TempPath("-password-fifo"), folder = TempPath("-password-dir"),
                      shared = TempPath("-password-shared"), empty = TempPath("-password-empty");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    WriteText(shared, "secret\n");
    ASSERT_EQ(chmod(shared.c_str(), 0640), 0);
    WriteText(empty, "");
    ASSERT_EQ(chmod(empty.c_str(), 0600), 0);
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--web", "99999"}, "--web: '99999' is not a port (0 to 65535)"},
        {{"--web", "0", "--web-root", "/nonexistent-dir-" + std::to_string(getpid())}, "--web: the page's file"},
        {{"--udp", "0"}, "--udp: '0' is not a port (1 to 65535)"},
        {{"--mqtt", "http://127.0.0.1"}, "--mqtt: the broker is given as mqtt://HOST[:PORT]"},
        {{"--mqtt", "mqtt://127.0.0.1:1", "--topic", "lab/#"}, "--topic: 'lab/#' is no topic prefix"},
        {{"--mqtt", "mqtt://:secret@127.0.0.1:1"}, "--mqtt: a password needs a user"},
        {{"--mqtt", "mqtt://lab@127.0.0.1:1", "--mqtt-password-file", noFile},
         "--mqtt-password-file: cannot read '"},
        {{"--mqtt", "mqtt://lab@127.0.0.1:1", "--mqtt-password-file", fifo}, "' is not a regular file (a FIFO)"},
        {{"--mqtt", "mqtt://lab@127.0.0.1:1", "--mqtt-password-file", folder}, "' is a directory; give the file"},
        {{"--mqtt", "mqtt://lab@127.0.0.1:1", "--mqtt-password-file", shared},
         "' may be read or written by group or others; make it mode 0600"},
        {{"--mqtt", "mqtt://lab@127.0.0.1:1", "--mqtt-password-file", empty}, "' is empty"},
    };
    const std::string csv = TempPath("-refused.csv"), console = TempPath("-refused.txt"),
                      timingCsv = TempPath("-refused-timing.csv");
    const std::string earlier = "an earlier run's lines\n";
    for (const auto& c : cases) {
        std::string what;
        for (const auto& a : c.args) what += (what.empty() ? "" : " ") + a;
        for (const auto& path : {csv, console, timingCsv}) WriteText(path, earlier);
        const std::string name = testsupport::UniqueName("hostrefused");
        std::vector<std::string> argv{BinDir() + "/bisshost", "run", "--block", name, "--plain", "--seconds", "1",
                                      "--record", csv, "--console", console, "--record-timing", timingCsv};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Child run(argv);
        const auto st = run.Wait(std::chrono::seconds(20));
        ASSERT_TRUE(st.exited) << what;
        EXPECT_EQ(st.code, 125) << what << "\n" << run.Out() << run.Err();
        EXPECT_NE(run.Err().find(c.message), std::string::npos) << what << ": " << run.Err();
        EXPECT_EQ(run.Out().find("started bissacq"), std::string::npos) << what << ": " << run.Out();
        EXPECT_FALSE(ShmExists(name)) << what << ": the block was left";
        EXPECT_FALSE(ShmExists(name + ".timing")) << what << ": the timing object was left";
        for (const auto& path : {csv, console, timingCsv}) EXPECT_EQ(FileText(path), earlier) << what << ": " << path;
        if (ShmExists(name)) Block::Remove(name);
        if (ShmExists(name + ".timing")) shm_unlink(("/" + name + ".timing").c_str());

        // The same options refused by a watch of a block (exit 1, as a watch fails).
        testsupport::TestBlock block(kNewBlockSize);
        argv = {BinDir() + "/bisshost", "watch", block.name(), "--seconds", "1", "--record", csv};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Child watch(argv);
        const auto wst = watch.Wait(std::chrono::seconds(20));
        ASSERT_TRUE(wst.exited) << what;
        EXPECT_EQ(wst.code, 1) << what << "\n" << watch.Out() << watch.Err();
        EXPECT_NE(watch.Err().find(c.message), std::string::npos) << what << ": " << watch.Err();
        EXPECT_EQ(watch.Out().find("watching block"), std::string::npos) << what << ": " << watch.Out();
        EXPECT_EQ(FileText(csv), earlier) << what << ": the watch emptied the recording";
    }
    for (const auto& path : {csv, console, timingCsv, fifo, shared, empty}) unlink(path.c_str());
    rmdir(folder.c_str());
}

// A file the run cannot write ends it before its process starts, and it
// leaves no block or timing object it made: the fresh block, a block made
// under its given name, the timing object made beside a given block. An
// unwritable --record-timing used to leave the timing object it had just
// made (removed only by a destructor that never ran).
TEST(Run, AFileThatCannotBeWrittenLeavesNoObjectTheRunMade) {
    const std::string noDir = "/nonexistent-dir-" + std::to_string(getpid());
    struct File {
        const char* option;
        const char* message;
    } files[] = {{"--record-timing", "cannot write timing file '"},
                 {"--console", "cannot write console file '"},
                 {"--record", "cannot write recording '"}};
    enum class Kind { Fresh, NewName, GivenWithoutTiming };
    for (const auto& f : files) {
        for (const Kind kind : {Kind::Fresh, Kind::NewName, Kind::GivenWithoutTiming}) {
            const std::string what = std::string(f.option) + " with block kind " + std::to_string(static_cast<int>(kind));
            std::optional<testsupport::TestBlock> given;
            std::string name;
            std::vector<std::string> argv{BinDir() + "/bisshost", "run", "--plain", "--seconds", "1", f.option,
                                          noDir + "/x"};
            if (kind == Kind::NewName) name = testsupport::UniqueName("hostunwritable");
            if (kind == Kind::GivenWithoutTiming) {
                given.emplace(kNewBlockSize);
                name = given->name();
            }
            if (!name.empty()) argv.insert(argv.end(), {"--block", name});
            Child run(argv);
            const auto st = run.Wait(std::chrono::seconds(20));
            ASSERT_TRUE(st.exited) << what;
            EXPECT_EQ(st.code, 125) << what << "\n" << run.Out() << run.Err();
            EXPECT_NE(run.Err().find(f.message), std::string::npos) << what << ": " << run.Err();
            EXPECT_EQ(run.Out().find("started bissacq"), std::string::npos) << what;
            if (kind == Kind::Fresh) {
                // Its name is bisshost-PID-RANDOM: nothing of that pid is left.
                const std::string prefix = "bisshost-" + std::to_string(run.pid()) + "-";
                for (const auto& e : std::filesystem::directory_iterator("/dev/shm")) {
                    const std::string left = e.path().filename().string();
                    EXPECT_NE(left.rfind(prefix, 0), 0u) << what << ": " << left << " was left";
                    if (left.rfind(prefix, 0) == 0) unlink(e.path().c_str());
                }
            } else {
                EXPECT_EQ(ShmExists(name), kind == Kind::GivenWithoutTiming) << what;
                EXPECT_FALSE(ShmExists(name + ".timing")) << what << ": the timing object was left";
                if (kind == Kind::NewName && ShmExists(name)) Block::Remove(name);
                if (ShmExists(name + ".timing")) shm_unlink(("/" + name + ".timing").c_str());
            }
        }
    }
}

// The process gets nothing of bisshost's but its three standard streams and
// its environment less the MQTT password: not the recording, the console or
// the timing file bisshost writes, not the MQTT library's sockets (all used
// to be open in bissacq), and no BISSHOST_MQTT_PASSWORD in
// /proc/PID/environ (it used to be there for every local reader of it).
TEST(Run, TheProcessGetsNoDescriptorOfBisshostAndNotTheMqttPassword) {
    auto machine = rtsim::Machine::Start(testsupport::UniqueName("hostfdmachine"), "");
    const std::string csv = TempPath("-fd.csv"), console = TempPath("-fd.txt"), timingCsv = TempPath("-fd-timing.csv");
    const std::string secret = "pw-" + testsupport::UniqueName("hostfd");
    // Port 1 on loopback: no broker; the run goes on without it.
    Child host({BinDir() + "/bisshost", "run", "--machine", machine->name(), "--plain", "--seconds", "600", "--record",
                csv, "--console", console, "--record-timing", timingCsv, "--mqtt", "mqtt://lab@127.0.0.1:1"},
               {{"BISSHOST_MQTT_PASSWORD", secret}});
    // A console line of bissacq's own: it runs the program, not bisshost's copy.
    ASSERT_TRUE(host.WaitForOutput("m_pdwMemoryAddr", std::chrono::seconds(30))) << host.Out() << host.Err();
    const std::string pid = Capture(host.Out(), "bissacq \\(pid (\\d+)\\)");
    ASSERT_FALSE(pid.empty()) << host.Out();
    const std::string proc = "/proc/" + pid;

    const std::string environ = FileText(proc + "/environ");
    EXPECT_NE(environ.find("RTSIM_MACHINE=" + machine->name()), std::string::npos) << "not the process's environment";
    EXPECT_EQ(environ.find("BISSHOST_MQTT_PASSWORD"), std::string::npos);
    EXPECT_EQ(environ.find(secret), std::string::npos);

    // bissacq opens no socket, no pipe and none of these files itself.
    for (const auto& e : std::filesystem::directory_iterator(proc + "/fd")) {
        const int fd = std::stoi(e.path().filename().string());
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        if (fd <= 2 || ec) continue;
        EXPECT_NE(target.rfind("socket:", 0), 0u) << "fd " << fd << " -> " << target;
        EXPECT_NE(target.rfind("pipe:", 0), 0u) << "fd " << fd << " -> " << target;
        for (const auto& path : {csv, console, timingCsv}) EXPECT_NE(target, path) << "fd " << fd;
    }
    kill(host.pid(), SIGTERM);
    const auto st = host.Wait(std::chrono::seconds(30));
    EXPECT_TRUE(st.exited && st.code == 0) << host.Out() << host.Err();
    for (const auto& path : {csv, console, timingCsv}) unlink(path.c_str());
}
