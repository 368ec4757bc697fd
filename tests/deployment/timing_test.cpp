// The timing object: its byte layout as a host of another build sees it, the
// histogram the timer thread keeps in it, the objects the process refuses,
// and a round trip through the real process.
#include "host/timing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <signal.h>

#include <atomic>
#include <regex>
#include <thread>

#include "platform/rtapi.h"
#include "platform/timing.h"
#include "tests/app/machine_fixture.h"
#include "tests/deployment/deploy_support.h"
#include "tests/support/at_end.h"
#include "tests/support/stderr_capture.h"

namespace {

using deploy::RawTiming;
namespace raw = deploy::raw;

// ---------------------------------------------------------------------------
// Layout: the header's offsets and the size, written down apart in raw::.

TEST(TimingLayout, OffsetsAreThoseAHostOfAnotherBuildReads) {
    struct Field {
        const char* name;
        size_t offset, expected;
    };
    // Each row sets the offset the compiler gives a member against the constant in raw::, so a
    // member that is moved, widened or newly padded fails under its own name. A deliberate change
    // of layout has to be made in both places.
    const Field fields[] = {
        {"magic", offsetof(TimingBlock, magic), raw::kMagic},
        {"version", offsetof(TimingBlock, version), raw::kVersion},
        {"size", offsetof(TimingBlock, size), raw::kSize},
        {"bucketNs", offsetof(TimingBlock, bucketNs), raw::kBucketNs},
        {"bucketCount", offsetof(TimingBlock, bucketCount), raw::kBucketCount},
        {"writerPid", offsetof(TimingBlock, writerPid), raw::kWriterPid},
        {"cpu", offsetof(TimingBlock, cpu), raw::kCpu},
        {"policy", offsetof(TimingBlock, policy), raw::kPolicy},
        {"priority", offsetof(TimingBlock, priority), raw::kPriority},
        {"startNs", offsetof(TimingBlock, startNs), raw::kStartNs},
        {"ticks", offsetof(TimingBlock, ticks), raw::kTicks},
        {"overruns", offsetof(TimingBlock, overruns), raw::kOverruns},
        {"lastLatencyNs", offsetof(TimingBlock, lastLatencyNs), raw::kLastLatency},
        {"maxLatencyNs", offsetof(TimingBlock, maxLatencyNs), raw::kMaxLatency},
        {"lastExecNs", offsetof(TimingBlock, lastExecNs), raw::kLastExec},
        {"maxExecNs", offsetof(TimingBlock, maxExecNs), raw::kMaxExec},
        {"lastCpuNs", offsetof(TimingBlock, lastCpuNs), raw::kLastCpu},
        {"maxCpuNs", offsetof(TimingBlock, maxCpuNs), raw::kMaxCpu},
        {"histogram", offsetof(TimingBlock, histogram), raw::kHistogram},
    };
    for (const Field& f : fields) EXPECT_EQ(f.offset, f.expected) << f.name;
    EXPECT_EQ(sizeof(TimingBlock), raw::kTotal);
    // The one extra bucket is the overflow bucket. The header's bucketCount (5000) leaves it out,
    // but the histogram array and the object's size include it.
    EXPECT_EQ(kTimingBuckets + 1, raw::kBuckets);
}

TEST(TimingLayout, AHostMadeObjectHoldsTheHeaderBytesAndNothingElse) {
    const std::string block = testsupport::UniqueName("bisstest-layout");
    // An ASSERT that fails returns from the test at once, so the name is removed by scope exit. On
    // the full path Remove has already taken it, and this second unlink just fails unnoticed.
    const testsupport::AtEnd remove([&] { shm_unlink(("/" + block + ".timing").c_str()); });
    bisshost::TimingObject::Create(block);
    RawTiming t(block + ".timing");
    ASSERT_TRUE(t.ok());
    struct stat st {};
    ASSERT_EQ(fstat(t.fd(), &st), 0);
    // The mask drops the file type bits. Owner-only access matters because the process refuses an
    // object that group or others may write, as the GroupWritable and OthersWritable rows further
    // down show.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(static_cast<size_t>(st.st_size), raw::kTotal);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(t.bytes()), 4), "BTIM");
    EXPECT_EQ(t.U32(raw::kVersion), 1u);
    EXPECT_EQ(t.U32(raw::kSize), raw::kTotal);
    EXPECT_EQ(t.U32(raw::kBucketNs), 1000u);
    EXPECT_EQ(t.U32(raw::kBucketCount), 5000u);
    EXPECT_EQ(t.I32(raw::kWriterPid), 0);
    // No writer yet is pid 0, but the CPU field needs -1 for "none", since 0 is the number of a
    // real CPU.
    EXPECT_EQ(t.I32(raw::kCpu), -1);
    // Everything from the policy on, counters and histogram included, must start at zero. ASSERT
    // stops at the first wrong byte; EXPECT could report some 40,000 of them, as 5001 buckets take
    // 8 bytes each.
    for (size_t i = raw::kPolicy; i < raw::kTotal; ++i) ASSERT_EQ(t.bytes()[i], 0) << "byte " << i;
    EXPECT_TRUE(bisshost::TimingObject::Remove(block));
}

// ---------------------------------------------------------------------------
// The process's side in this process: a block opened as the process opens
// it, then its timing object taken as the timer takes it.

class TimingWriterTest : public ::testing::Test {
  protected:
    // The block has to be opened before a test calls OpenTimingObject: that call is given a CPU
    // but no name, so it depends on the block this process has opened. If the ASSERT fails, gtest
    // skips the test body but still runs TearDown.
    void SetUp() override {
        void* location = nullptr;
        shm_ = RtOpenSharedMemoryA(SHM_MAP_WRITE, 0, block_.name().c_str(), &location);
        ASSERT_NE(shm_, nullptr);
    }
    // Runs for every outcome, so writer_ may be null here and the object may never have existed or
    // may already be gone. The result of shm_unlink is ignored for that reason.
    void TearDown() override {
        rtplatform::CloseTimingObject(writer_);
        RtCloseHandle(shm_);
        shm_unlink(("/" + ObjectName()).c_str());
    }
    std::string ObjectName() const { return block_.name() + ".timing"; }

    testsupport::TestBlock block_;
    HANDLE shm_ = nullptr;
    // Stays null until a test opens the object, and also afterwards if the object was absent or
    // refused.
    rtplatform::TimingWriter* writer_ = nullptr;
};

// The test plays the timer thread: it fills the statistics by hand, publishes them, and reads the
// result through a second, raw view of the same object.
TEST_F(TimingWriterTest, EachTickCountsInTheBucketOfItsLatencyAndTheCountsAddUpToTheTicks) {
    bisshost::TimingObject::Create(block_.name());
    RawTiming t(ObjectName());
    // Figures an earlier run or a host left: the process starts from zero.
    t.bytes()[raw::kHistogram + 8 * 7] = 0x55;
    // 99 ticks and a lone byte in bucket 7 are leftovers that do not even agree with each other.
    // Both must read 0 once the writer has taken the object.
    __atomic_store_n(reinterpret_cast<uint64_t*>(t.bytes() + raw::kTicks), 99u, __ATOMIC_RELAXED);
    writer_ = rtplatform::OpenTimingObject(3);
    ASSERT_NE(writer_, nullptr);
    EXPECT_EQ(t.I32(raw::kWriterPid), getpid());
    EXPECT_EQ(t.I32(raw::kCpu), 3);
    EXPECT_EQ(t.BucketSum(), 0u);
    EXPECT_EQ(t.U64(raw::kTicks), 0u);

    // Latency in ns -> bucket: whole microseconds truncated, negative in 0,
    // 5 ms and beyond in the overflow bucket.
    const std::pair<int64_t, size_t> cases[] = {{-5, 0},
                                                {0, 0},
                                                {999, 0},
                                                {1000, 1},
                                                {1999, 1},
                                                {45'678, 45},
                                                {4'999'999, 4999},
                                                {5'000'000, 5000},
                                                {2'000'000'000, 5000}};
    // The statistics are running totals, as a timer keeps them, so this one struct is carried
    // through all publications and never reset. Policy 1 is SCHED_FIFO on Linux.
    RtTimerStatistics s{};
    s.policy = 1;
    s.priority = 99;
    for (const auto& [latency, bucket] : cases) {
        // Buckets repeat among the cases: bucket 0 takes three of them, buckets 1 and 5000 two
        // each. The check is therefore on the increase and not on a fixed count.
        const uint64_t before = t.Bucket(bucket);
        // The tick count has to move on before each publication, because a publication with an
        // unchanged count adds nothing to the histogram.
        ++s.ticks;
        s.lastLatencyNs = latency;
        s.maxLatencyNs = std::max(s.maxLatencyNs, latency);
        rtplatform::PublishTiming(writer_, s);
        EXPECT_EQ(t.Bucket(bucket), before + 1) << latency << " ns";
    }
    // A publication without a new tick counts nothing.
    rtplatform::PublishTiming(writer_, s);
    // Nine cases make nine ticks although ten publications were made; the repeated one must show
    // in neither the tick count nor the bucket sum.
    EXPECT_EQ(t.U64(raw::kTicks), std::size(cases));
    EXPECT_EQ(t.BucketSum(), t.U64(raw::kTicks));
    EXPECT_EQ(t.I64(raw::kMaxLatency), 2'000'000'000);
    EXPECT_EQ(t.I32(raw::kPolicy), 1);
    EXPECT_EQ(t.I32(raw::kPriority), 99);

    // The process never reads its figures back: what a host writes over a
    // bucket is replaced by the process's own count at that bucket's next tick.
    __atomic_store_n(reinterpret_cast<uint64_t*>(t.bytes() + raw::kHistogram + 8 * 45), ~0ull,
                     __ATOMIC_RELAXED);
    ++s.ticks;
    s.lastLatencyNs = 45'100;
    rtplatform::PublishTiming(writer_, s);
    // 45'678 ns gave this bucket its first count and 45'100 ns the second. A writer that added to
    // the value in the object would have wrapped the all-ones word to 0 instead.
    EXPECT_EQ(t.Bucket(45), 2u);

    // The same bytes through the host's reader. The writer counts as running because its pid is
    // that of this very test process.
    const bisshost::TimingFigures f = bisshost::TimingObject::Open(block_.name())->Read();
    EXPECT_EQ(f.ticks, std::size(cases) + 1);
    EXPECT_TRUE(f.writerRunning);
    // The ten latencies lie 3, 2, 2, 1 and 2 in buckets 0, 1, 45, 4999 and 5000, so the running
    // sums are 3, 5, 7, 8 and 10. The fifth value, the median, falls in bucket 1; the 99th
    // percentile needs the tenth, which is in the overflow bucket.
    EXPECT_EQ(bisshost::LatencyPercentileUs(f.histogram, 0.5), 1);
    EXPECT_EQ(bisshost::LatencyPercentileUs(f.histogram, 0.99), static_cast<int>(kTimingBuckets));
}

// Timing is optional: a missing object is the normal case and stays silent, whereas an object that
// is present but unfit costs one line.
TEST_F(TimingWriterTest, WithoutAnObjectTheProcessSaysNothingAndTakesNothing) {
    std::string err = testsupport::CaptureStderr([&] { writer_ = rtplatform::OpenTimingObject(-1); });
    EXPECT_EQ(writer_, nullptr);
    EXPECT_EQ(err, "");
}

// Objects the process must not take: each is left byte for byte as it was,
// and one line on standard error says why.
struct Unfit {
    // Also serves as the test's name in the instantiation below, so no two rows may share a label,
    // and it must hold only characters gtest takes in a name.
    const char* label;
    const char* why;  // in the stderr line
    // Gets the full path under /dev/shm, where Linux keeps shared memory objects, and must leave
    // something there. A plain function pointer is enough since the lambdas capture nothing.
    void (*make)(const std::string& path);
};

// gtest finds this by argument lookup and prints the label; otherwise it would dump the struct's
// raw bytes.
void PrintTo(const Unfit& u, std::ostream* os) { *os << u.label; }

// Starts from a valid object and then spoils it in the way a row asks for, so that the refusal can
// be put down to that one change.
void MakeFile(const std::string& path, mode_t mode, size_t size,
              void (*edit)(unsigned char*) = nullptr) {
    // 9 is the length of "/dev/shm/" and 7 that of ".timing": from "/dev/shm/a.timing", 17
    // characters, substr(9, 1) leaves "a", the block name Create expects.
    bisshost::TimingObject::Create(path.substr(9, path.size() - 9 - 7));  // /dev/shm/NAME.timing
    // chmod sets the mode exactly, whereas a mode given at creation would be cut by the umask and
    // could lose the very write bits the rows need.
    chmod(path.c_str(), mode);
    if (size != raw::kTotal) truncate(path.c_str(), static_cast<off_t>(size));
    if (edit != nullptr) {
        RawTiming t(path.substr(9));
        edit(t.bytes());
    }
}

const Unfit kUnfit[] = {
    {"WrongMagic", "header",
     [](const std::string& p) {
         MakeFile(p, 0600, raw::kTotal, [](unsigned char* b) { b[0] = 'X'; });
     }},
    {"Version2", "header",
     [](const std::string& p) {
         MakeFile(p, 0600, raw::kTotal, [](unsigned char* b) { b[4] = 2; });
     }},
    {"OtherBucketCount", "header",
     [](const std::string& p) {
         // On a little-endian machine this turns 5000 (0x1388) into 0x1310, that is 4880.
         MakeFile(p, 0600, raw::kTotal, [](unsigned char* b) { b[0x10] = 0x10; });
     }},
    {"TooSmall", "smaller", [](const std::string& p) { MakeFile(p, 0600, raw::kTotal - 8); }},
    {"GroupWritable", "group or others",
     [](const std::string& p) { MakeFile(p, 0620, raw::kTotal); }},
    {"OthersWritable", "group or others",
     [](const std::string& p) { MakeFile(p, 0602, raw::kTotal); }},
    {"Fifo", "not a regular file", [](const std::string& p) { mkfifo(p.c_str(), 0600); }},
    {"Directory", "not a regular file", [](const std::string& p) { mkdir(p.c_str(), 0700); }},
    {"Symlink", "symbolic link", [](const std::string& p) { symlink("/dev/null", p.c_str()); }},
};

class UnfitObject : public TimingWriterTest, public ::testing::WithParamInterface<Unfit> {};

// The order matters: the state is recorded first, then the process's side tries to take the
// object, and the two are compared before the object is removed.
TEST_P(UnfitObject, IsIgnoredWithOneLineAndLeftUnchanged) {
    const std::string path = "/dev/shm/" + ObjectName();
    GetParam().make(path);
    struct stat st {};
    // lstat describes the link itself; stat would follow it to /dev/null and report a device.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    // Only a regular file is read: opening a FIFO with no writer would block, and a directory has
    // no bytes to compare. For the other kinds the test checks just the refusal and its message.
    const std::string before = S_ISREG(st.st_mode) ? deploy::ReadText(path) : "";
    std::string err = testsupport::CaptureStderr([&] { writer_ = rtplatform::OpenTimingObject(-1); });
    EXPECT_EQ(writer_, nullptr);
    EXPECT_EQ(deploy::LineCount(err), 1u) << err;
    EXPECT_NE(err.find("timing object /" + ObjectName() + " ignored"), std::string::npos) << err;
    EXPECT_NE(err.find(GetParam().why), std::string::npos) << err;
    if (S_ISREG(st.st_mode)) {
        EXPECT_EQ(deploy::ReadText(path), before);
    }
    // A directory needs rmdir; neither unlink nor the shm_unlink in TearDown would remove it.
    if (S_ISDIR(st.st_mode)) {
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Timing, UnfitObject, ::testing::ValuesIn(kUnfit),
                         [](const auto& info) { return std::string(info.param.label); });

// The timer thread publishes while a host thread reads: every access to the
// object is one load or store of its own width (the ThreadSanitizer job runs
// this).
TEST_F(TimingWriterTest, AHostReadsWhileTheTimerPublishes) {
    bisshost::TimingObject::Create(block_.name());
    // Read runs on two threads at once below, in the reader's loop and in the main thread's wait,
    // both on this one host object.
    auto host = bisshost::TimingObject::Open(block_.name());
    // The reader first: once the timer has locked memory, an ordinary user's
    // memory-lock limit may leave no room for another thread's stack.
    std::atomic<bool> go{false}, done{false};
    // Plain integers suffice: only the reader touches them while it runs, and the main thread
    // looks at reads after join, which orders the accesses.
    uint64_t reads = 0, lastTicks = 0;
    std::thread reader([&] {
        while (!go) std::this_thread::yield();
        while (!done) {
            const bisshost::TimingFigures f = host->Read();
            EXPECT_GE(f.ticks, lastTicks);
            lastTicks = f.ticks;
            ++reads;
        }
    });
    // The timing object has to exist by now, because the process's side takes one that is there
    // and does not make its own.
    HANDLE timer = RtCreateTimer(
        nullptr, 0, [](PVOID) {}, nullptr, 127, CLOCK_FASTEST);
    LARGE_INTEGER period;
    period.QuadPart = 10000;
    // The outcome is kept and not asserted here: an ASSERT would return while the reader is still
    // joinable, and destroying such a std::thread ends the whole program. The ASSERT follows after
    // join.
    const bool armed = timer != nullptr && RtSetTimerRelative(timer, &period, &period) != 0;
    // Set even if arming failed, or the reader would yield forever and join would never return.
    go = true;
    EXPECT_TRUE(armed);
    EXPECT_TRUE(armed && testsupport::WaitFor([&] { return host->Read().ticks >= 50; }));
    done = true;
    reader.join();
    ASSERT_TRUE(armed);
    // Ticks and buckets are separate stores, so a read during a publication may catch one without
    // the other. Only with the timer gone must the sum equal the tick count.
    RtDeleteTimer(timer);
    const bisshost::TimingFigures f = host->Read();
    uint64_t sum = 0;
    for (uint64_t c : f.histogram) sum += c;
    EXPECT_EQ(sum, f.ticks);
    EXPECT_GE(f.ticks, 50u);
    // Guards against an empty success: if the reader had never got a turn, its check for falling
    // tick counts would have tested nothing.
    EXPECT_GT(reads, 0u);
}

// ---------------------------------------------------------------------------
// Through the real process.

class TimingEndToEnd : public e2e::MachineTest {
  protected:
    void SetUp() override {
        StartMachine(e2e::TwoCardMachine());
        MakeBlock();
        // Made before any launch and after MakeBlock, which supplies the name.
        bisshost::TimingObject::Create(block_->name());
    }
    void TearDown() override { shm_unlink(("/" + block_->name() + ".timing").c_str()); }
};

TEST_F(TimingEndToEnd, TheProcessFillsTheObjectAndLeavesTheBlockAlone) {
    RawTiming t(block_->name() + ".timing");
    ASSERT_TRUE(t.ok());
    auto child = LaunchRunning();
    ASSERT_TRUE(testsupport::WaitFor([&] { return t.U64(raw::kTicks) >= 100; })) << child->Err();
    EXPECT_EQ(t.I32(raw::kWriterPid), child->pid());
    // The totals are read only after the process has ended, when nothing changes them. The raw
    // mapping outlives the process, so the figures stay readable.
    Stop(*child);

    // Header untouched, histogram complete, figures those of the process.
    EXPECT_EQ(t.U32(raw::kMagic), kTimingMagic);
    EXPECT_EQ(t.U32(raw::kSize), raw::kTotal);
    const uint64_t ticks = t.U64(raw::kTicks);
    EXPECT_EQ(t.BucketSum(), ticks);
    // The simulated machine keeps its own count, so this compares two independent counters.
    EXPECT_EQ(ticks, TimerTicks(child->pid())) << "the machine counted other ticks";
    EXPECT_EQ(t.I32(raw::kCpu), -1);
    EXPECT_GE(t.I64(raw::kMaxLatency), t.I64(raw::kLastLatency));
    EXPECT_GT(t.I64(raw::kMaxCpu), 0);
    // An ordinary user may rightly get the warnings about scheduling or locked memory, so an empty
    // standard error is demanded of root alone.
    if (geteuid() == 0) {
        EXPECT_EQ(child->Err(), "") << "no privilege is missing as root";
    }
    ExpectUntouchedBytes();

    // What bisshost show prints is what the object holds.
    testsupport::Child show({testsupport::BinDir() + "/bisshost", "show", block_->name()});
    ASSERT_TRUE(show.Wait().exited);
    const std::string out = show.Out();
    EXPECT_NE(out.find("ticks          " + std::to_string(ticks) + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("pid " + std::to_string(child->pid()) + " (ended)"), std::string::npos)
        << out;
    EXPECT_NE(out.find("latency/us     p50 "), std::string::npos) << out;
}

TEST_F(TimingEndToEnd, ATruncatedObjectCostsTheFiguresNotTheRun) {
    RawTiming t(block_->name() + ".timing");
    auto child = LaunchRunning();
    ASSERT_TRUE(testsupport::WaitFor([&] { return t.U64(raw::kTicks) >= 10; }));
    // Access to a mapped page beyond the new end raises SIGBUS, in this test as well as in the
    // process. From here on t must not be read, so progress is taken from the machine's tick
    // count.
    ASSERT_EQ(ftruncate(t.fd(), 0), 0);
    const uint64_t ticks = TimerTicks(child->pid());
    EXPECT_TRUE(testsupport::WaitFor([&] { return TimerTicks(child->pid()) >= ticks + 50; }))
        << "the process stopped ticking";
    Stop(*child);
    ExpectNoViolation();
}

// bisshost run with the timing object: a timing file that cannot be written
// stops the run as a recording does; a timing object truncated under the run
// costs its figures, not the run.
class RunWithTiming : public e2e::MachineTest {
protected:
    void SetUp() override { StartMachine(e2e::TwoCardMachine()); }
    // Extra options go last. The 30 seconds bound a run that nothing else stops.
    std::unique_ptr<testsupport::Child> Run(const std::vector<std::string>& extra) {
        std::vector<std::string> argv = {testsupport::BinDir() + "/bisshost", "run", "--machine",
                                         machine_->name(), "--plain", "--seconds", "30"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return std::make_unique<testsupport::Child>(argv);
    }
};

TEST_F(RunWithTiming, ATimingFileThatCannotBeWrittenStopsTheRunWithOne) {
    // /dev/full can be opened, but writes to it fail with ENOSPC, so the error comes from writing
    // and not from opening.
    auto host = Run({"--record-timing", "/dev/full"});
    const auto st = host->Wait(std::chrono::seconds(60));
    ASSERT_TRUE(st.exited) << host->Out();
    // The failure is the host's: it exits with 1 while the process it stopped still ends in order
    // with 0.
    EXPECT_EQ(st.code, 1) << host->Out();
    EXPECT_NE(host->Out().find("bisshost: stop requested (a write failed)"), std::string::npos) << host->Out();
    EXPECT_NE(host->Out().find("bissacq exited with code 0"), std::string::npos) << host->Out();
    EXPECT_NE(host->Err().find("cannot write timing file '/dev/full'"), std::string::npos) << host->Err();
    EXPECT_EQ(host->Out().find("timing rows to"), std::string::npos) << "a failed file reported as recorded";
}

TEST_F(RunWithTiming, ATruncatedTimingObjectCostsItsFiguresNotTheRun) {
    auto host = Run({"--interval", "0.1"});
    // Seeing a tick count proves the object is in use before it is cut.
    ASSERT_TRUE(host->WaitForOutput("ticks=", std::chrono::seconds(30))) << host->Out();
    std::smatch m;
    // The match keeps iterators into this string, so it must be a named copy that lives as long as
    // m.
    const std::string out = host->Out();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("on block (\\S+)")));
    ASSERT_EQ(truncate(("/dev/shm/" + m[1].str() + ".timing").c_str(), 0), 0);
    // At an interval of 0.1 s this leaves time for about five reports against the truncated
    // object.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Ends the run early; a stop by SIGTERM counts as a normal end, hence the expected code 0.
    kill(host->pid(), SIGTERM);
    const auto st = host->Wait(std::chrono::seconds(30));
    ASSERT_TRUE(st.exited) << host->Out();
    EXPECT_EQ(st.code, 0) << host->Out() << host->Err();
    EXPECT_NE(host->Out().find("bisshost: timing: none (timing object '" + m[1].str() +
                               ".timing' was truncated; its figures are gone)"),
              std::string::npos)
        << host->Out();
}

}  // namespace
