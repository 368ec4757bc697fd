// The process end to end: publication, snapshots, the zero-angle check,
// stop paths and failures, against the simulated machine.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include "app/decoding.h"
#include "platform/machine_link.h"
#include "platform/rtapi.h"
#include "tests/app/machine_fixture.h"
#include "tests/support/at_end.h"

namespace e2e {
namespace {

// Chunk 2 of each transfer is group 0, the group that is published.
const Chunks kCard0Chunks = {
    {{{0x00ABCDEF, 0x18000777}, {0x00000100, 0x18000001}, {0x00000200, 0x18000002}, {0x000000BB, 0x18000003}, {0x00000001, 0x18000004}}},
    {{{0x000000BA, 0x00000000}, {0x01111111, 0x18001111}, {0x02222222, 0x18002222}, {0x03333333, 0x18003333}, {0x00444444, 0x18004444}}},
    {{{0x02000000, 0x18000001}, {0x01000000, 0x08000005}, {0xFFFFFFFF, 0x1800FFFF}, {0x00000123, 0x10000000}, {0xFC000000, 0x18000000}}},
};
const Chunks kCard1Chunks = {
    {{{0x00000011, 0x18000011}, {0x00000022, 0x18000022}, {0x00000033, 0x18000033}, {0x00000044, 0x18000044}, {0x00000055, 0x18000055}}},
    {{{0x00000000, 0x18000000}, {0x00000000, 0x18000000}, {0x00000000, 0x18000000}, {0x00000000, 0x18000000}, {0x00000000, 0x18000000}}},
    {{{0x00100000, 0x18000010}, {0x00200000, 0x00000020}, {0x00300000, 0x18000030}, {0x00000007, 0x08000000}, {0x03FFFFFF, 0x1800FFFF}}},
};

json ChunkMachine() {
    return TwoCardMachine({{"chunks", ChunksJson(kCard0Chunks)}},
                          {{"chunks", ChunksJson(kCard1Chunks)}});
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
        ++n;
    }
    return n;
}

class Acquisition : public MachineTest {
protected:
    // The card's DMA_STATUS register as the process left it, read through the
    // platform's own mapping of the card's window 1.
    uint32_t CardStatusRegister(const rtsim::CardStatus& card) {
        setenv("RTSIM_MACHINE", machine_->name().c_str(), 1);
        rtplatform::DetachMachine();
        LARGE_INTEGER bar1;
        bar1.QuadPart = static_cast<LONGLONG>(card.barPhysical[1]);
        auto* window = static_cast<volatile uint32_t*>(RtMapMemory(bar1, 0x1000, 0));
        EXPECT_NE(window, nullptr);
        return window == nullptr ? 0 : window[1];
    }
};

TEST_F(Acquisition, PublishesExactlyTheDecodingOfGroup0) {
    StartMachine(ChunkMachine());
    MakeBlock();
    auto child = LaunchRunning();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Stop(*child);

    const SharedDataBlock* d = block_->data();
    const Chunk& g0 = kCard0Chunks[2];
    const Chunk& g1 = kCard1Chunks[2];
    for (int k = 0; k < 5; ++k) {
        SCOPED_TRACE("channel " + std::to_string(k));
        const auto [p0, s0] = g0[k];
        if (IsValidSample(s0)) {
            EXPECT_EQ(d->dAngle[0][k], SampleAngle(p0));
            EXPECT_EQ(d->dTime[0][k], SampleTime(s0));
            EXPECT_EQ(d->nChannelError[k], 0);
        } else {
            // Invalid: flag 1, angle and time keep what they held.
            EXPECT_EQ(d->dAngle[0][k], -1.0);
            EXPECT_EQ(d->dTime[0][k], -2.0);
            EXPECT_EQ(d->nChannelError[k], 1);
        }
        const auto [p1, s1] = g1[k];
        EXPECT_EQ(d->dAngle[1][k], IsValidSample(s1) ? SampleAngle(p1) : -1.0);
        EXPECT_EQ(d->dTime[1][k], IsValidSample(s1) ? SampleTime(s1) : -2.0);
    }
    // The edge values themselves.
    EXPECT_EQ(d->dAngle[0][0], 180.00000268220904);
    EXPECT_EQ(d->dAngle[0][2], 360.0);
    EXPECT_EQ(d->dTime[0][2], 655.35);
    EXPECT_EQ(d->dAngle[0][4], 0.0);
    EXPECT_EQ(d->dwStopFlag, 1u);
    EXPECT_EQ(d->nDisplayTimes, 0);
    EXPECT_EQ(d->nErrorCheck, 0);
    ExpectUntouchedBytes();
    EXPECT_EQ(child->Out().find("Display"), std::string::npos);
    ExpectNoViolation();
}

TEST_F(Acquisition, MovingEncodersPublishValuesOfRecentTransfers) {
    json channels = json::array();
    for (int rpm : {60, -30, 600, 1, 6000}) {
        channels.push_back({{"motion", "constant"}, {"rpm", rpm}});
    }
    StartMachine(TwoCardMachine({{"channels", channels}}, {{"channels", channels}}));
    MakeBlock();
    auto child = LaunchRunning();
    int checked = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(97));
        SharedDataBlock* d = block_->data();
        double angle[2][5], time[2][5];
        for (int i = 0; i < 2; ++i) {
            for (int k = 0; k < 5; ++k) {
                angle[i][k] = BlockLoad(d->dAngle[i][k]);
                time[i][k] = BlockLoad(d->dTime[i][k]);
            }
        }
        const auto status = machine_->Status();
        ASSERT_EQ(status.cards.size(), 2u);
        for (int i = 0; i < 2; ++i) {
            const auto& recent = status.cards[i].recentTransfers;
            ASSERT_FALSE(recent.empty());
            for (int k = 0; k < 5; ++k) {
                bool angleSeen = false, timeSeen = false;
                for (const auto& t : recent) {
                    const auto [p, s] = Group0Sample(t, k);
                    if (!IsValidSample(s)) continue;
                    angleSeen |= SampleAngle(p) == angle[i][k];
                    timeSeen |= SampleTime(s) == time[i][k];
                }
                EXPECT_TRUE(angleSeen) << "card " << i << " ch " << k << " angle " << angle[i][k];
                EXPECT_TRUE(timeSeen) << "card " << i << " ch " << k << " time " << time[i][k];
                ++checked;
            }
        }
    }
    Stop(*child);
    EXPECT_GT(checked, 100);
    ExpectNoViolation();
}

TEST_F(Acquisition, StopTickPublishesNothingAndEndsWithZero) {
    for (uint32_t flag : {1u, 2u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(flag);
        json channels = json::array();
        for (int i = 0; i < 5; ++i) channels.push_back({{"motion", "constant"}, {"rpm", 60}});
        StartMachine(TwoCardMachine({{"channels", channels}}));
        MakeBlock();
        auto child = LaunchRunning();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto before = std::chrono::steady_clock::now();
        Stop(*child, flag);
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
        EXPECT_EQ(block_->data()->dwStopFlag, flag) << "the process must not clear the flag";

        // The stop tick harvests nothing: the block holds the transfer that
        // the tick before collected. The transfer that tick started is the
        // machine's last completed one, unless the stop came before it could
        // finish (its completion bit then stays clear in the card's status).
        const auto status = machine_->Status();
        const auto& recent = status.cards[0].recentTransfers;
        ASSERT_GE(recent.size(), 2u);
        const bool lastStartedCompleted = (CardStatusRegister(status.cards[0]) & 1) != 0;
        const auto& harvested = recent[recent.size() - (lastStartedCompleted ? 2 : 1)];
        const auto [p, s] = Group0Sample(harvested, 0);
        ASSERT_TRUE(IsValidSample(s));
        ASSERT_NE(Group0Sample(recent[recent.size() - 2], 0).second & TIME_MASK,
                  Group0Sample(recent.back(), 0).second & TIME_MASK)
            << "the machine's time count must advance, or the two cases look alike";
        EXPECT_EQ(block_->data()->dTime[0][0], SampleTime(s));
        EXPECT_EQ(block_->data()->dAngle[0][0], SampleAngle(p));
        ExpectUntouchedBytes();
        ExpectNoViolation();
        machine_.reset();
    }
}

TEST_F(Acquisition, StopAlreadyRequestedAtArmingEndsWithZeroAndPublishesNothing) {
    StartMachine(ChunkMachine());
    MakeBlock();
    block_->data()->dwStopFlag = 1;
    auto child = Launch();
    auto st = child->Wait(std::chrono::seconds(5));
    ASSERT_TRUE(st.exited);
    EXPECT_EQ(st.code, 0);
    const SharedDataBlock* d = block_->data();
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(d->dAngle[0][k], -1.0);
        EXPECT_EQ(d->dAngle[1][k], -1.0);
        EXPECT_EQ(d->nChannelError[k], 7);
    }
    ExpectUntouchedBytes();
    ExpectNoViolation();
}

TEST_F(Acquisition, AddressLinesShowTheMachinesPhysicalAddresses) {
    StartMachine(ChunkMachine());
    MakeBlock();
    auto child = LaunchRunning();
    const auto status = machine_->Status();
    Stop(*child);
    ASSERT_EQ(status.allocations.size(), 2u);
    const std::string out = child->Out();
    for (int card = 0; card < 2; ++card) {
        const uint64_t phys = status.allocations[card].physical;
        ASSERT_LT(phys, 0x100000000u);
        char expect[160];
        std::snprintf(expect, sizeof expect,
                      "Card %d m_llMemoryAddr:%X\nCard %d m_llMemoryAddr HighPart:0\n"
                      "Card %d m_llMemoryAddr LowPart:%X\n",
                      card, static_cast<unsigned>(phys), card, card, static_cast<unsigned>(phys));
        EXPECT_NE(out.find(expect), std::string::npos) << out;
    }
    std::regex lines(
        "^(Card [01] m_llMemoryAddr:[0-9A-F]+\n"
        "Card [01] m_llMemoryAddr HighPart:0\nCard [01] m_llMemoryAddr LowPart:[0-9A-F]+\n){2}"
        "Card 0 m_pdwMemoryAddr :[1-9A-F][0-9A-F]*\nCard 1 m_pdwMemoryAddr :[1-9A-F][0-9A-F]*\n$");
    EXPECT_TRUE(std::regex_match(out, lines)) << out;
}

TEST_F(Acquisition, SnapshotsCountDownAndMatchTheGoldenText) {
    StartMachine(ChunkMachine());
    MakeBlock();
    block_->data()->nDisplayTimes = 3;
    auto child = LaunchRunning();
    ASSERT_TRUE(child->WaitForOutput("Display 1 Times"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(BlockLoad(block_->data()->nDisplayTimes), 0);
    Stop(*child);

    const std::string out = child->Out();
    EXPECT_EQ(Count(out, "Current Data"), 3u);
    const size_t at3 = out.find("Display 3 Times"), at2 = out.find("Display 2 Times"),
                 at1 = out.find("Display 1 Times");
    ASSERT_NE(at3, std::string::npos);
    EXPECT_LT(at3, at2);
    EXPECT_LT(at2, at1);
    // One snapshot, 37 lines, exactly.
    const std::string golden = ReadFile(BISS_SOURCE_DIR "/tests/app/golden/snapshot.txt");
    ASSERT_EQ(Count(golden, "\n"), 37u);
    const size_t start = out.find("===============================Display 1");
    EXPECT_EQ(out.substr(start, golden.size()), golden);
}

TEST_F(Acquisition, NegativeSnapshotCountPrintsNothingAndStays) {
    StartMachine(ChunkMachine());
    MakeBlock();
    block_->data()->nDisplayTimes = -5;
    auto child = LaunchRunning();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Stop(*child);
    EXPECT_EQ(block_->data()->nDisplayTimes, -5);
    EXPECT_EQ(child->Out().find("Display"), std::string::npos);
}

TEST_F(Acquisition, ZeroAngleCheckReportsCard0CountsUpTo186InEveryGroup) {
    StartMachine(ChunkMachine());
    MakeBlock();
    block_->data()->nErrorCheck = static_cast<int32_t>(0x80000000);  // negative still means on
    auto child = LaunchRunning();
    // Ten ticks' reports, three each.
    EXPECT_TRUE(testsupport::WaitFor([&] { return Count(child->Out(), "Error!") >= 30; }));
    Stop(*child);

    // Per tick, in order: group 1 ch 5 (count 0 under high bits), group 2
    // ch 1 (count 186, invalid sample), group 3 ch 5 (count 1). Count 187
    // (group 3 ch 4), 0x123 and every zero of card 1 are not reported.
    const std::string out = child->Out();
    std::vector<std::string> lines;
    std::istringstream in(out.substr(out.find('\n', out.find("Card 1 m_pdwMemoryAddr")) + 1));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const char* const header[3] = {
        "=================================Group1 Ch5 Error!===================================",
        "=================================Group2 Ch1 Error!===================================",
        "=================================Group3 Ch5 Error!==================================="};
    const char* const data[3] = {"Error Data: 0\tTime:0 Origin Data:18000000FC000000 TimeStamp:",
                                 "Error Data: BA\tTime:0 Origin Data:0BA TimeStamp:",
                                 "Error Data: 1\tTime:4 Origin Data:180000041 TimeStamp:"};
    const std::regex stamp("-?[0-9]+");
    ASSERT_GE(lines.size(), 6u * 10) << out.substr(0, 3000);
    EXPECT_EQ(lines.size() % 6, 0u) << "a report is incomplete";
    for (size_t i = 0; i + 1 < lines.size(); i += 2) {
        const size_t r = (i / 2) % 3;
        ASSERT_EQ(lines[i], header[r]) << "line " << i;
        const std::string prefix = data[r];
        ASSERT_EQ(lines[i + 1].substr(0, prefix.size()), prefix) << "line " << i + 1;
        EXPECT_TRUE(std::regex_match(lines[i + 1].substr(prefix.size()), stamp)) << lines[i + 1];
    }
}

// Failures of the bring-up and of the timer: one console line each and a
// documented exit code, and no card left writing into memory.
struct FailureCase {
    const char* what;
    json config;
    int exitCode;
    const char* lastLine;
    bool addressLines;  // whether the eight address lines come before it
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.what; }

class Failures : public MachineTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Failures, EndWithTheirLineAndCode) {
    const FailureCase& c = GetParam();
    StartMachine(c.config);
    MakeBlock();
    auto child = Launch();
    auto st = child->Wait(std::chrono::seconds(10));
    ASSERT_TRUE(st.exited) << c.what;
    EXPECT_EQ(st.code, c.exitCode) << c.what << "\n" << child->Out();
    const std::string out = child->Out();
    if (c.addressLines) {
        EXPECT_EQ(Count(out, "m_llMemoryAddr"), 6u) << out;
        EXPECT_EQ(Count(out, "m_pdwMemoryAddr"), 2u) << out;
        EXPECT_EQ(out.substr(out.size() - std::strlen(c.lastLine)), c.lastLine) << out;
    } else {
        EXPECT_EQ(out, c.lastLine);
    }
    ExpectUntouchedBytes();
    ExpectNoViolation();
    // The machine reclaims what the ended process held.
    EXPECT_TRUE(machine_->Status().allocations.empty());
}

json Faults(const json& faults) {
    json m = TwoCardMachine();
    m["faults"] = faults;
    return m;
}

json OneCard() {
    json m = TwoCardMachine();
    m["functions"].erase(2);
    return m;
}

json NoCard() {
    json m = TwoCardMachine();
    m["functions"].erase(2);
    m["functions"].erase(1);
    return m;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Failures,
    ::testing::Values(
        FailureCase{"no card", NoCard(), 5,
                    "WARNING: No BISS card 0 was found in this machine.\n", false},
        FailureCase{"one card", OneCard(), 5,
                    "WARNING: No BISS card 1 was found in this machine.\n", false},
        FailureCase{"card 0 BAR 1 unmappable",
                    TwoCardMachine({{"unmappable_bars", {1}}}), 6,
                    "WARNING: BISS Card 0 Configuration failed!\n", false},
        FailureCase{"card 0 configuration write fails",
                    TwoCardMachine({{"config_write_fails", true}}), 6,
                    "WARNING: BISS Card 0 Configuration failed!\n", false},
        FailureCase{"card 1 BAR 2 unmappable",
                    TwoCardMachine(json::object(), {{"unmappable_bars", {2}}}), 6,
                    "WARNING: BISS Card 1 Configuration failed!\n", false},
        FailureCase{"card 0 buffer not allocated", Faults({{"allocate_contiguous", {1}}}), 7,
                    "RtAllocateContiguousMemory failed.\n", false},
        FailureCase{"card 1 buffer not allocated", Faults({{"allocate_contiguous", {2}}}), 7,
                    "RtAllocateContiguousMemory failed.\n", false},
        FailureCase{"timer not created", Faults({{"create_timer", 1450}}), 3,
                    "RtCreateTimer error = 1450\n", true},
        FailureCase{"timer not armed", Faults({{"arm_timer", 87}}), 4,
                    "RtSetTimerRelative error = 87\n", true}));

TEST_F(Acquisition, AConsoleReaderThatWentAwayDoesNotEndTheProcess) {
    StartMachine(ChunkMachine());
    MakeBlock();
    block_->data()->nDisplayTimes = 100000;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string bin = testsupport::BinDir() + "/bissacq";
    const std::string env = "RTSIM_MACHINE=" + machine_->name();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        char* argv[] = {const_cast<char*>(bin.c_str()), const_cast<char*>(block_->name().c_str()),
                        nullptr};
        char* envp[] = {const_cast<char*>(env.c_str()), nullptr};
        execve(argv[0], argv, envp);
        _exit(127);
    }
    close(fds[1]);
    close(fds[0]);  // nobody reads the console any more
    testsupport::WaitFor([&] { return BlockLoad(block_->data()->nDisplayTimes) <= 99900; });
    EXPECT_LE(BlockLoad(block_->data()->nDisplayTimes), 99900) << "the ticks stopped";
    BlockStore(block_->data()->dwStopFlag, 1u);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ExpectNoViolation();
}

// Standard output of a child into a pipe that a thread of the test reads
// only while `reading` is set: a console reader that stops reading.
class PausingReader {
public:
    PausingReader() {
        // Close-on-exec: the child keeps only the write end, as its output.
        EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0);
        fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    }
    ~PausingReader() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        close(fds_[0]);
        if (fds_[1] >= 0) close(fds_[1]);
    }
    int WriteEnd() const { return fds_[1]; }
    // After the fork: the child holds the write end.
    void Start() {
        close(fds_[1]);
        fds_[1] = -1;
        thread_ = std::thread([this] {
            char buf[65536];
            while (!done_) {
                if (!reading_) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                pollfd p{fds_[0], POLLIN, 0};
                if (poll(&p, 1, 10) <= 0) continue;
                const ssize_t n = read(fds_[0], buf, sizeof buf);
                if (n <= 0) {
                    if (n == 0) break;
                    continue;
                }
                std::lock_guard<std::mutex> lock(mutex_);
                text_.append(buf, static_cast<size_t>(n));
            }
        });
    }
    void Reading(bool on) { reading_ = on; }
    std::string Text() {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }

private:
    int fds_[2] = {-1, -1};
    std::atomic<bool> reading_{true}, done_{false};
    std::mutex mutex_;
    std::string text_;
    std::thread thread_;
};

// What a console holds of snapshots K, K-1, ..., 1 of the chunk machine, each
// the golden snapshot under its own banner, with lines dropped anywhere and
// the count of the dropped ones reported in lines of their own. `error` says
// where the text is not such a console.
struct SnapshotConsole {
    size_t snapshotLines = 0;
    uint64_t dropped = 0;
    std::string error;
};

SnapshotConsole ReadSnapshotConsole(const std::string& text, int first) {
    std::vector<std::string> golden;
    {
        std::istringstream in(ReadFile(BISS_SOURCE_DIR "/tests/app/golden/snapshot.txt"));
        for (std::string line; std::getline(in, line);) golden.push_back(line);
    }
    const std::regex banner("=+Display (-?[0-9]+) Times Current Data=+");
    const std::regex report("WARNING: ([0-9]+) console lines were dropped!");
    SnapshotConsole c;
    // The place of the last line in the expected sequence: snapshot `n`,
    // line `i` of it (0 is the banner). Each line must come later in that
    // sequence than the one before: lines whole and in order, some left out.
    int n = first + 1, i = 36;
    std::istringstream in(text);
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
        if (std::regex_match(line, m, report)) {
            c.dropped += std::stoull(m[1]);
            continue;
        }
        if (std::regex_match(line, m, banner)) {
            const int shown = std::stoi(m[1]);
            if (shown >= n || shown < 1) {
                c.error = "banner " + std::to_string(shown) + " after snapshot " + std::to_string(n);
                return c;
            }
            n = shown;
            i = 0;
        } else {
            // The earliest place after the last line's: later in the same
            // snapshot, else in the next one (whose first lines were dropped).
            auto at = std::find(golden.begin() + i + 1, golden.end(), line);
            if (at == golden.end()) {
                at = std::find(golden.begin() + 1, golden.end(), line);
                if (at == golden.end()) {
                    c.error = "not a line of a snapshot: " + line;
                    return c;
                }
                --n;
            }
            const int j = static_cast<int>(at - golden.begin());
            if (n < 1) {
                c.error = "more lines than the snapshots printed";
                return c;
            }
            i = j;
        }
        ++c.snapshotLines;
    }
    return c;
}

// A console reader that stops reading for 2 s while snapshots run: the ticks
// go on, lines that do not fit are dropped and counted, and every line kept
// arrives whole and in order once the reader reads again. A stop written
// while nobody reads ends the process with 0 at the next tick.
TEST_F(Acquisition, AConsoleThatIsNotReadNeverStallsTheTicks) {
    StartMachine(ChunkMachine());
    MakeBlock();
    PausingReader console;
    const std::string bin = testsupport::BinDir() + "/bissacq";
    const std::string env = "RTSIM_MACHINE=" + machine_->name();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(console.WriteEnd(), STDOUT_FILENO);
        char* argv[] = {const_cast<char*>(bin.c_str()), const_cast<char*>(block_->name().c_str()),
                        nullptr};
        char* envp[] = {const_cast<char*>(env.c_str()), nullptr};
        execve(argv[0], argv, envp);
        _exit(127);
    }
    console.Start();
    // A test that fails half-way leaves no process behind.
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } reaper{pid};
    SharedDataBlock* d = block_->data();
    ASSERT_TRUE(testsupport::WaitFor([&] { return Count(console.Text(), "\n") == 8; }));
    const std::string addressLines = console.Text();

    // Snapshots on 2000 ticks while nobody reads for 2 s at least: far more
    // than the pipe and the queue hold.
    constexpr int kSnapshots = 2000;
    console.Reading(false);
    const auto paused = std::chrono::steady_clock::now();
    BlockStore(d->nDisplayTimes, int32_t{kSnapshots});
    EXPECT_TRUE(testsupport::WaitFor([&] {
        return BlockLoad(d->nDisplayTimes) <= kSnapshots - 300 &&
               std::chrono::steady_clock::now() - paused >= std::chrono::seconds(2);
    })) << "the ticks stalled: nDisplayTimes " << BlockLoad(d->nDisplayTimes);
    console.Reading(true);
    ASSERT_TRUE(testsupport::WaitFor([&] { return BlockLoad(d->nDisplayTimes) == 0; }));
    SnapshotConsole seen;
    EXPECT_TRUE(testsupport::WaitFor([&] {
        seen = ReadSnapshotConsole(console.Text().substr(addressLines.size()), kSnapshots);
        return !seen.error.empty() || seen.snapshotLines + seen.dropped == 37u * kSnapshots;
    }));
    EXPECT_EQ(seen.error, "");
    EXPECT_GT(seen.dropped, 0u) << "the queue never overflowed";
    EXPECT_GT(seen.snapshotLines, 37u * 20) << "the lines kept";
    EXPECT_EQ(seen.snapshotLines + seen.dropped, 37u * kSnapshots);
    RecordProperty("lines_kept", static_cast<int>(seen.snapshotLines));
    RecordProperty("lines_dropped", static_cast<int>(seen.dropped));

    // Nobody reads again, and the console fills up; a stop is still served
    // at the next tick.
    console.Reading(false);
    BlockStore(d->nDisplayTimes, int32_t{100000});
    ASSERT_TRUE(testsupport::WaitFor([&] { return BlockLoad(d->nDisplayTimes) <= 100000 - 300; }));
    BlockStore(d->dwStopFlag, 1u);
    const uint64_t ticksAtStop = TimerTicks(pid);
    int status = 0;
    const bool ended = testsupport::WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    ASSERT_TRUE(ended) << "the process did not end";
    reaper.pid = -1;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // A tick under way at the stop may still end; the next one ends the process.
    EXPECT_LE(TimerTicks(pid), ticksAtStop + 1);
    ExpectNoViolation();
    EXPECT_TRUE(machine_->Status().allocations.empty());
}

// A card belongs to one process at a time, and so does a block: a second
// bissacq is refused at its bring-up (on the same cards) or at its open (on
// the same block), the first runs on undisturbed, and the claims go with the
// process that held them, however it ended.
TEST_F(Acquisition, ASecondProcessIsRefusedTheCardsAndTheBlockOfTheFirst) {
    StartMachine(ChunkMachine());
    MakeBlock();
    auto first = LaunchRunning();
    auto launch = [&](const std::string& block) {
        return std::make_unique<testsupport::Child>(
            std::vector<std::string>{testsupport::BinDir() + "/bissacq", block},
            std::map<std::string, std::string>{{"RTSIM_MACHINE", machine_->name()}});
    };

    testsupport::TestBlock otherBlock;
    auto rival = launch(otherBlock.name());
    auto st = rival->Wait(std::chrono::seconds(10));
    ASSERT_TRUE(st.exited);
    EXPECT_EQ(st.code, 6);
    EXPECT_EQ(rival->Out(), "WARNING: BISS Card 0 Configuration failed!\n");
    EXPECT_NE(rival->Err().find("claimed by another process"), std::string::npos) << rival->Err();

    auto sameBlock = launch(block_->name());
    st = sameBlock->Wait(std::chrono::seconds(10));
    ASSERT_TRUE(st.exited);
    EXPECT_EQ(st.code, 2);
    EXPECT_EQ(sameBlock->Out(), "OpenSharedMemory error is 32!\n");

    // The first still owns both cards: only its two buffers exist, and its
    // ticks go on publishing.
    EXPECT_EQ(machine_->Status().allocations.size(), 2u);
    const uint64_t transfers = machine_->Status().cards[0].transfers;
    EXPECT_TRUE(WaitForTransfers(0, transfers + 20));
    ExpectNoViolation();

    // A SIGKILL takes the claims with the process: a new one gets the cards.
    ASSERT_EQ(kill(first->pid(), SIGKILL), 0);
    first->Wait();
    auto next = launch(otherBlock.name());
    ASSERT_TRUE(next->WaitForOutput("Card 1 m_pdwMemoryAddr :")) << next->Out() << next->Err();
    EXPECT_TRUE(testsupport::WaitFor([&] { return BlockLoad(otherBlock.data()->nChannelError[0]) != 0 ||
                                                  BlockLoad(otherBlock.data()->dTime[0][0]) != 0.0; }));
    BlockStore(otherBlock.data()->dwStopFlag, 1u);
    st = next->Wait(std::chrono::seconds(10));
    ASSERT_TRUE(st.exited);
    EXPECT_EQ(st.code, 0) << next->Out();
}

// A termination signal releases both cards as a stop does: their engines
// stopped and their buffers freed by the process itself (the machine takes
// nothing back from it), no late transfer; then the process ends with 9.
class TerminationSignals : public MachineTest, public ::testing::WithParamInterface<int> {};

TEST_P(TerminationSignals, ReleaseTheCardsAsAStopDoesAndEndWith9) {
    const int sig = GetParam();
    StartMachine(ChunkMachine());
    MakeBlock();
    auto child = LaunchRunning();
    EXPECT_TRUE(WaitForTransfers(0, 3) && WaitForTransfers(1, 3));
    const uint64_t reclaimed = machine_->Status().reclaimed;
    ASSERT_EQ(kill(child->pid(), sig), 0);
    auto st = child->Wait(std::chrono::seconds(10));
    ASSERT_TRUE(st.exited) << "ended by signal " << st.signal;
    EXPECT_EQ(st.code, 9);
    const std::string out = child->Out();
    const std::string tail = out.substr(out.find('\n', out.find("Card 1 m_pdwMemoryAddr")) + 1);
    EXPECT_EQ(tail, "WARNING: Terminated by signal " + std::to_string(sig) + "!\n");
    ExpectNoViolation();
    const auto status = machine_->Status();
    for (const auto& card : status.cards) EXPECT_EQ(card.dmaEnable & 1, 0u) << "device " << card.device;
    EXPECT_TRUE(status.allocations.empty());
    EXPECT_EQ(status.reclaimed, reclaimed) << "the machine, not the process, gave the buffers back";
    EXPECT_EQ(block_->data()->dwStopFlag, 0u);
    ExpectUntouchedBytes();
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminationSignals, ::testing::Values(SIGTERM, SIGINT, SIGHUP, SIGQUIT),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(sigabbrev_np(info.param));
                         });

// The machine's owner (an rtsim daemon here) killed while bissacq runs: the
// process notices, marks card 0's values invalid, releases the cards and
// ends with 10; rtsim status says the owner has ended; a process started on
// what is left finds no machine.
TEST(LostMachine, TheProcessMarksItsValuesStaleAndEndsAndTheStatusSaysSo) {
    using testsupport::Child;
    const std::string name = testsupport::UniqueName("bisstest-lost");
    const std::string rtsim = testsupport::BinDir() + "/rtsim";
    auto runRtsim = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv = {rtsim};
        argv.insert(argv.end(), args.begin(), args.end());
        auto c = std::make_unique<Child>(argv, std::map<std::string, std::string>{{"RTSIM_MACHINE", ""}});
        c->Wait();
        return c;
    };
    // However the test ends: the owner is killed (by its Child) and then what
    // it left is removed.
    const testsupport::AtEnd removeMachine([&] { runRtsim({"stop", "--name", name}); });
    Child owner({rtsim, "start", "--foreground", "--name", name}, {{"RTSIM_MACHINE", ""}});
    ASSERT_TRUE(owner.WaitForOutput("ready")) << owner.Err();
    testsupport::TestBlock block(256);
    SharedDataBlock* d = block.data();
    for (int k = 0; k < 5; ++k) d->nChannelError[k] = 7;
    auto launch = [&] {
        return std::make_unique<Child>(std::vector<std::string>{testsupport::BinDir() + "/bissacq", block.name()},
                                       std::map<std::string, std::string>{{"RTSIM_MACHINE", name}});
    };
    auto process = launch();
    ASSERT_TRUE(process->WaitForOutput("Card 1 m_pdwMemoryAddr :")) << process->Out() << process->Err();
    ASSERT_TRUE(testsupport::WaitFor([&] { return BlockLoad(d->nChannelError[0]) == 0; })) << "no valid sample";

    ASSERT_EQ(kill(owner.pid(), SIGKILL), 0);
    owner.Wait();
    auto st = process->Wait(std::chrono::seconds(10));
    ASSERT_TRUE(st.exited) << "still publishing the machine's last transfers";
    EXPECT_EQ(st.code, 10);
    const std::string out = process->Out();
    EXPECT_EQ(out.substr(out.find('\n', out.find("Card 1 m_pdwMemoryAddr")) + 1),
              "WARNING: The machine was lost!\n");
    for (int k = 0; k < 5; ++k) EXPECT_EQ(d->nChannelError[k], 1) << "channel " << k;
    EXPECT_NE(d->dTime[0][0], 0.0) << "the last values stay";

    auto text = runRtsim({"status", "--name", name});
    EXPECT_EQ(text->Wait().code, 1);
    const std::string ended = "owner pid " + std::to_string(owner.pid()) + " has ended";
    EXPECT_NE(text->Out().find(ended), std::string::npos) << text->Out();
    EXPECT_NE(text->Err().find("is not running"), std::string::npos) << text->Err();
    auto asJson = runRtsim({"status", "--name", name, "--json"});
    EXPECT_EQ(asJson->Wait().code, 1);
    const json j = json::parse(asJson->Out());
    EXPECT_EQ(j["owner_alive"], false);
    EXPECT_EQ(j["owner_pid"], owner.pid());

    // What the owner left is no machine.
    auto late = launch();
    st = late->Wait(std::chrono::seconds(10));
    ASSERT_TRUE(st.exited);
    EXPECT_EQ(st.code, 5);
    EXPECT_EQ(late->Out(), "WARNING: No BISS card 0 was found in this machine.\n");
    EXPECT_EQ(runRtsim({"stop", "--name", name})->Wait().code, 0);
}

TEST_F(Acquisition, TimerStatisticsAreKeptInTheMachine) {
    StartMachine(ChunkMachine());
    MakeBlock();
    auto child = LaunchRunning();
    // The count grows while the process runs, however slowly a loaded
    // machine gives it its ticks.
    rtsim::MachineStatus running;
    EXPECT_TRUE(testsupport::WaitFor([&] {
        running = machine_->Status();
        const rtsim::TimerStatus* t = TimerOf(running, child->pid());
        return t != nullptr && t->ticks >= 50;
    })) << "the tick count did not reach 50";
    Stop(*child);
    const auto ended = machine_->Status();
    const rtsim::TimerStatus* live = TimerOf(running, child->pid());
    const rtsim::TimerStatus* last = TimerOf(ended, child->pid());
    ASSERT_NE(live, nullptr);
    ASSERT_NE(last, nullptr);
    EXPECT_TRUE(live->alive);
    EXPECT_FALSE(last->alive);
    EXPECT_GE(live->ticks, 50u);
    EXPECT_GE(last->ticks, live->ticks);
    EXPECT_GE(last->maxLatencyNs, 0);
    EXPECT_GT(last->maxExecNs, 0);
    EXPECT_GE(last->maxExecNs, last->lastExecNs);
    if (geteuid() == 0) {
        EXPECT_EQ(last->policy, SCHED_FIFO);
    }
}

TEST_F(Acquisition, AnUnmappableBar0StillRuns) {
    StartMachine(TwoCardMachine({{"unmappable_bars", {0}}}));
    MakeBlock();
    auto child = LaunchRunning();
    EXPECT_TRUE(WaitForTransfers(0, 6));
    Stop(*child);
    const auto status = machine_->Status();
    EXPECT_EQ(status.cards[0].command, 0x0017);
    EXPECT_GT(status.cards[0].transfers, 5u);
}

TEST_F(Acquisition, ABufferAbove4GiBIsNoBuffer) {
    json m = TwoCardMachine();
    m["memory"] = {{"physical_base", "0x100000000"}, {"size", "0x100000"}};
    StartMachine(m);
    MakeBlock();
    auto child = Launch();
    auto st = child->Wait(std::chrono::seconds(10));
    ASSERT_TRUE(st.exited);
    EXPECT_EQ(st.code, 7);
    EXPECT_EQ(child->Out(), "RtAllocateContiguousMemory failed.\n");
}

TEST_F(Acquisition, ABlockShrunkWhileRunningEndsWith8AndStopsTheCards) {
    StartMachine(ChunkMachine());
    MakeBlock(4096);
    auto child = LaunchRunning();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int fd = shm_open(("/" + block_->name()).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 0), 0);  // the block's pages are gone: no access to them here
    close(fd);
    auto st = child->Wait(std::chrono::seconds(5));
    ASSERT_TRUE(st.exited) << "signal " << st.signal;
    EXPECT_EQ(st.code, 8);
    const std::string out = child->Out();
    // After the address lines, exactly the one line.
    const std::string tail = out.substr(out.find('\n', out.find("Card 1 m_pdwMemoryAddr")) + 1);
    EXPECT_EQ(tail, "WARNING: The shared data block was lost!\n");
    ExpectNoViolation();
    EXPECT_TRUE(machine_->Status().allocations.empty());
}

}  // namespace
}  // namespace e2e
