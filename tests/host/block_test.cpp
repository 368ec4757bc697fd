// bisshost's block commands: exclusive private creation, refusal of missing
// or short blocks, control-field rules, and that bad use changes nothing.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <thread>
#include <vector>

#include "host/block.h"
#include "host/run.h"
#include "host/timing.h"
#include "platform/machine_segment.h"
#include "tests/support/block.h"
#include "tests/support/child.h"

using namespace bisshost;
using testsupport::BinDir;
using testsupport::Child;
using testsupport::TestBlock;

namespace {

std::string Bisshost() { return BinDir() + "/bisshost"; }

struct Result {
    int code;
    std::string out, err;
};

Result RunHost(std::vector<std::string> args) {
    args.insert(args.begin(), Bisshost());
    Child child(args);
    auto st = child.Wait(std::chrono::seconds(20));
    return {st.exited ? st.code : -1, child.Out(), child.Err()};
}

std::vector<unsigned char> Bytes(TestBlock& b) { return {b.bytes(), b.bytes() + b.size()}; }

// Fills every byte with a pattern, so that a stray write shows.
void Fill(TestBlock& b) {
    for (size_t i = 0; i < b.size(); ++i) b.bytes()[i] = static_cast<unsigned char>(0x5A ^ i);
}

}  // namespace

TEST(BlockCreate, NewBlockIsPrivateZeroedAndLargeEnough) {
    const std::string name = testsupport::UniqueName("hostcreate");
    Block b = Block::Create(name);
    struct stat st{};
    ASSERT_EQ(stat(("/dev/shm/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_GE(static_cast<size_t>(st.st_size), kSharedDataBlockExtent);
    const auto* p = reinterpret_cast<const unsigned char*>(b.data());
    EXPECT_EQ(std::count(p, p + b.size(), 0), static_cast<long>(b.size()));
    Block::Remove(name);
    EXPECT_FALSE(Block::Exists(name));
}

TEST(BlockCreate, SecondCreateOfANameIsRefusedAndKeepsTheBlock) {
    TestBlock existing(300);
    Fill(existing);
    const auto before = Bytes(existing);
    EXPECT_THROW(Block::Create(existing.name()), HostError);
    const Result r = RunHost({"create", existing.name()});
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("already exists"), std::string::npos) << r.err;
    EXPECT_EQ(Bytes(existing), before);
    struct stat st{};
    ASSERT_EQ(stat(("/dev/shm/" + existing.name()).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 300);
}

TEST(BlockOpen, ShortBlocksAreRefusedAndTheExtentItselfIsEnough) {
    for (size_t size : {size_t{0}, size_t{100}, kSharedDataBlockExtent - 1}) {
        TestBlock b(size);
        try {
            Block::Open(b.name(), false);
            ADD_FAILURE() << "a block of " << size << " bytes was opened";
        } catch (const HostError& e) {
            EXPECT_NE(std::string(e.what()).find("smaller"), std::string::npos) << e.what();
        }
    }
    TestBlock exact(kSharedDataBlockExtent);
    EXPECT_NO_THROW(Block::Open(exact.name(), true));
}

TEST(CoherentRead, ReturnsOnlyOnceTwoConsecutivePassesAgree) {
    Snapshot a, b, c;
    b.dAngle[1][4] = 1.0;
    c.dTime[0][0] = 2.0;
    struct Case {
        std::vector<Snapshot> passes;
        int expectPasses;
        double expectAngle, expectTime;
    } cases[] = {
        {{a, a}, 2, 0.0, 0.0},
        {{a, b, b}, 3, 1.0, 0.0},
        {{a, b, c, c}, 4, 0.0, 2.0},
    };
    for (const auto& tc : cases) {
        size_t i = 0;
        int passes = 0;
        auto read = [&] { return tc.passes[std::min(i++, tc.passes.size() - 1)]; };
        const std::optional<Snapshot> s = ReadCoherentWith(read, 5, &passes);
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(passes, tc.expectPasses);
        EXPECT_EQ(s->dAngle[1][4], tc.expectAngle);
        EXPECT_EQ(s->dTime[0][0], tc.expectTime);
    }
}

// A block whose values change between every two passes (a writer storing
// all ten angles in a tight loop) never settles: the read says so after the
// bound instead of handing out its last, torn pass.
TEST(CoherentRead, AReadThatNeverSettlesIsReportedNotReturned) {
    Snapshot a, b;
    b.dAngle[0][0] = 1.0;
    int passes = 0;
    int i = 0;
    EXPECT_FALSE(ReadCoherentWith([&] { return i++ % 2 ? b : a; }, 5, &passes));
    EXPECT_EQ(passes, 5);
    // Agreement only in the very last two passes still counts.
    i = 0;
    auto lateAgreement = [&] { return ++i >= 4 ? b : (i % 2 ? a : b); };
    EXPECT_TRUE(ReadCoherentWith(lateAgreement, 5, &passes));
}

TEST(CoherentRead, NanBitsAgreeWithThemselves) {
    TestBlock b;
    const uint64_t nan = 0x7FF8000000000001ULL;
    std::memcpy(b.bytes() + 0x30, &nan, 8);
    int passes = 0;
    EXPECT_TRUE(ReadCoherent(b.data(), 1000, &passes));
    EXPECT_EQ(passes, 2);
}

// Element names reach the right bytes: each value is written raw at its
// offset and read back through `get`.
TEST(BisshostGet, ElementsReadTheirOwnOffsets) {
    TestBlock b;
    struct Case {
        const char* field;
        size_t offset;
        double value;
    } cases[] = {
        {"dAngle[0][0]", 0x08, 12.5}, {"dAngle[1][3]", 0x08 + 40 + 24, 359.99999999999994},
        {"dTime[0][4]", 0x58 + 32, 655.35}, {"dTime[1][0]", 0x80, 0.01},
    };
    for (const auto& c : cases) std::memcpy(b.bytes() + c.offset, &c.value, 8);
    const int32_t flag = 1, display = -5, check = static_cast<int32_t>(0x80000000u);
    std::memcpy(b.bytes() + 0xA8 + 8, &flag, 4);
    std::memcpy(b.bytes() + 0xBC, &display, 4);
    std::memcpy(b.bytes() + 0xC0, &check, 4);
    for (const auto& c : cases) {
        const Result r = RunHost({"get", b.name(), c.field});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(std::stod(r.out), c.value) << c.field;
        EXPECT_EQ(r.out, ExactDouble(c.value) + "\n") << c.field;
    }
    EXPECT_EQ(RunHost({"get", b.name(), "nChannelError"}).out, "0 0 1 0 0\n");
    EXPECT_EQ(RunHost({"get", b.name(), "nDisplayTimes"}).out, "-5\n");
    EXPECT_EQ(RunHost({"get", b.name(), "nErrorCheck"}).out, "-2147483648\n");
}

TEST(BisshostSet, ControlFieldsTakeTheirWholeRangeAtTheirOwnOffsets) {
    struct Case {
        const char* field;
        const char* value;
        size_t offset;
        uint32_t bits;
    } cases[] = {
        {"dwStopFlag", "0xFFFFFFFF", 0x00, 0xFFFFFFFFu}, {"dwStopFlag", "2", 0x00, 2},
        {"nDisplayTimes", "-5", 0xBC, static_cast<uint32_t>(-5)},
        {"nDisplayTimes", "2147483647", 0xBC, 0x7FFFFFFFu},
        {"nErrorCheck", "0x80000000", 0xC0, 0x80000000u},
        {"nErrorCheck", "-2147483648", 0xC0, 0x80000000u},
    };
    for (const auto& c : cases) {
        TestBlock b;
        Fill(b);
        auto expected = Bytes(b);
        std::memcpy(expected.data() + c.offset, &c.bits, 4);
        const Result r = RunHost({"set", b.name(), c.field, c.value});
        ASSERT_EQ(r.code, 0) << c.field << " " << c.value << ": " << r.err;
        EXPECT_EQ(Bytes(b), expected) << c.field << " " << c.value;
    }
}

TEST(BisshostStop, WritesANonzeroStopFlagAndNothingElse) {
    TestBlock b;
    Fill(b);
    auto expected = Bytes(b);
    const uint32_t one = 1;
    std::memcpy(expected.data(), &one, 4);
    const Result r = RunHost({"stop", b.name()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Bytes(b), expected);
}

// Every refused command: nonzero exit, a message that says why, and the
// block exactly as it was.
TEST(BisshostBadUse, IsRefusedWithAMessageAndChangesNothing) {
    TestBlock b;
    Fill(b);
    TestBlock small(kSharedDataBlockExtent - 4);
    const auto before = Bytes(b);
    const std::string missing = testsupport::UniqueName("nosuchblock");
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"set", b.name(), "dAngle[0][0]", "1"}, "only the control fields"},
        {{"set", b.name(), "nChannelError[0]", "0"}, "only the control fields"},
        {{"set", b.name(), "dwReserved", "0"}, "unknown field"},
        {{"set", b.name(), "dwStopFlag", "-1"}, "not valid for dwStopFlag"},
        {{"set", b.name(), "dwStopFlag", "4294967296"}, "not valid for dwStopFlag"},
        {{"set", b.name(), "nDisplayTimes", "2147483648"}, "not valid for nDisplayTimes"},
        {{"set", b.name(), "nDisplayTimes", "-2147483649"}, "not valid for nDisplayTimes"},
        {{"set", b.name(), "nErrorCheck", "0x100000000"}, "not valid for nErrorCheck"},
        {{"set", b.name(), "nDisplayTimes", "12abc"}, "not valid"},
        {{"set", b.name(), "nDisplayTimes", ""}, "not valid"},
        {{"set", b.name(), "nDisplayTimes", "1.5"}, "not valid"},
        {{"set", b.name(), "nDisplayTimes", "-0x5"}, "not valid"},
        {{"get", b.name(), "dAngle[2][0]"}, "unknown field"},
        {{"get", b.name(), "dTime[0][5]"}, "unknown field"},
        {{"get", b.name(), "nChannelError[0][0]"}, "unknown field"},
        {{"show", missing}, "no block named"},
        {{"set", missing, "dwStopFlag", "1"}, "no block named"},
        {{"stop", missing}, "no block named"},
        {{"remove", missing}, "no block named"},
        {{"show", small.name()}, "smaller than the 196"},
        {{"stop", small.name()}, "smaller than the 196"},
        {{"show", "../etc/passwd"}, "must not contain '/'"},
        {{"create", ""}, "must not be empty"},
        {{"set", b.name(), "dwStopFlag"}, "VALUE"},
        {{"frobnicate", b.name()}, ""},
    };
    for (const auto& c : cases) {
        const Result r = RunHost(c.args);
        std::string cmd;
        for (const auto& a : c.args) cmd += a + " ";
        EXPECT_NE(r.code, 0) << cmd;
        EXPECT_NE(r.code, -1) << cmd << " crashed or hung";
        EXPECT_NE((r.err + r.out).find(c.message), std::string::npos) << cmd << ": " << r.err;
        EXPECT_EQ(Bytes(b), before) << cmd;
    }
    std::vector<unsigned char> smallBytes(small.bytes(), small.bytes() + small.size());
    EXPECT_EQ(std::count(smallBytes.begin(), smallBytes.end(), 0), static_cast<long>(smallBytes.size()));
}

namespace {

// An object in the shared-memory folder that is not a block, removed at
// the end: what bisshost must refuse without hanging, writing or following.
struct OddObject {
    std::string name = testsupport::UniqueName("hostodd");
    std::string path = "/dev/shm/" + name;
    std::string target;  // a symbolic link's target file, checked afterwards
    ~OddObject() {
        rmdir(path.c_str());
        unlink(path.c_str());
        if (!target.empty()) unlink(target.c_str());
    }
};

std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// FIFOs, directories, sockets, symbolic links, blocks others may write and
// machine segments are refused by every command that opens a block, with
// one message per kind, at once (a FIFO used to block the open forever),
// and nothing is written anywhere.
TEST(BisshostOddObjects, AreRefusedByEveryCommandWithoutHangingOrWriting) {
    struct Kind {
        const char* what;
        std::function<void(OddObject&)> make;
        const char* message;
    } kinds[] = {
        {"fifo", [](OddObject& o) { ASSERT_EQ(mkfifo(o.path.c_str(), 0600), 0); }, "is not a regular file (a FIFO)"},
        {"directory", [](OddObject& o) { ASSERT_EQ(mkdir(o.path.c_str(), 0700), 0); },
         "is not a regular file (a directory)"},
        {"socket",
         [](OddObject& o) {
             const int s = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", o.path.c_str());
             ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
             close(s);
         },
         "is not a regular file (a socket)"},
        {"symlink to a file",
         [](OddObject& o) {
             o.target = "/tmp/" + o.name + ".target";
             std::ofstream(o.target) << std::string(kNewBlockSize, 'x');
             ASSERT_EQ(chmod(o.target.c_str(), 0600), 0);
             ASSERT_EQ(symlink(o.target.c_str(), o.path.c_str()), 0);
         },
         "is not a regular file (a symbolic link)"},
        {"dangling symlink", [](OddObject& o) { ASSERT_EQ(symlink("/nonexistent", o.path.c_str()), 0); },
         "is not a regular file (a symbolic link)"},
        {"block others may write",
         [](OddObject& o) {
             std::ofstream(o.path) << std::string(kNewBlockSize, '\0');
             ASSERT_EQ(chmod(o.path.c_str(), 0606), 0);
         },
         "writable by group or others (mode 0606)"},
        {"block its group may write",
         [](OddObject& o) {
             std::ofstream(o.path) << std::string(kNewBlockSize, '\0');
             ASSERT_EQ(chmod(o.path.c_str(), 0620), 0);
         },
         "writable by group or others (mode 0620)"},
        {"machine segment by content",
         [](OddObject& o) {
             std::string bytes(sizeof(rtmachine::Segment), '\0');
             std::memcpy(bytes.data(), &rtmachine::kMagic, 4);
             std::memcpy(bytes.data() + 4, &rtmachine::kVersion, 4);
             std::ofstream(o.path, std::ios::binary) << bytes;
             ASSERT_EQ(chmod(o.path.c_str(), 0600), 0);
         },
         "is a simulated machine's segment, not a block"},
    };
    for (const auto& kind : kinds) {
        OddObject o;
        kind.make(o);
        struct stat before{};
        ASSERT_EQ(lstat(o.path.c_str(), &before), 0) << kind.what;
        const std::string targetBefore = o.target.empty() ? "" : FileText(o.target);
        const std::string contentBefore = S_ISREG(before.st_mode) ? FileText(o.path) : "";
        const std::vector<std::vector<std::string>> commands = {
            {"show", o.name}, {"get", o.name, "dAngle"}, {"set", o.name, "dwStopFlag", "1"},
            {"stop", o.name}, {"run", "--block", o.name, "--seconds", "1", "--plain"}};
        for (const auto& args : commands) {
            const Result r = RunHost(args);
            EXPECT_NE(r.code, -1) << kind.what << " " << args[0] << ": crashed or hung";
            EXPECT_NE(r.code, 0) << kind.what << " " << args[0];
            EXPECT_NE(r.err.find(kind.message), std::string::npos) << kind.what << " " << args[0] << ": " << r.err;
            EXPECT_EQ(r.out.find("started bissacq"), std::string::npos) << kind.what << ": " << r.out;
        }
        struct stat after{};
        ASSERT_EQ(lstat(o.path.c_str(), &after), 0) << kind.what;
        EXPECT_EQ(after.st_mode, before.st_mode) << kind.what;
        if (!o.target.empty()) {
            EXPECT_EQ(FileText(o.target), targetBefore) << kind.what;
        }
        if (S_ISREG(before.st_mode)) {
            EXPECT_EQ(FileText(o.path), contentBefore) << kind.what;
        }
    }
}

// A machine's segment name is refused before anything is made, opened or
// removed, so that no block command can reach a machine.
TEST(BisshostOddObjects, MachineSegmentNamesAreRefusedByEveryCommand) {
    const std::string name = std::string(rtmachine::kSegmentPrefix) + testsupport::UniqueName("hostseg");
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"create", name}, {"show", name}, {"get", name, "dwStopFlag"},
                                               {"set", name, "nErrorCheck", "1"}, {"stop", name}, {"remove", name},
                                               {"run", "--block", name, "--seconds", "1", "--plain"}}) {
        const Result r = RunHost(args);
        EXPECT_NE(r.code, 0) << args[0];
        EXPECT_NE(r.err.find("is a simulated machine's segment name"), std::string::npos) << args[0] << ": " << r.err;
        EXPECT_FALSE(Block::Exists("x" + name));
        struct stat st{};
        EXPECT_NE(lstat(("/dev/shm/" + name).c_str(), &st), 0) << args[0] << " made the object";
    }
    EXPECT_THROW(Block::Create(name), HostError);
}

// The Python module knows a machine's segment by the same prefix, magic and
// least size as bisshost; a change of the segment's layout must reach it.
TEST(BisshostOddObjects, ThePythonModuleKnowsMachineSegmentsAsBisshostDoes) {
    const std::string module = FileText(std::string(BISS_SOURCE_DIR) + "/host/python/bissblock.py");
    ASSERT_FALSE(module.empty());
    auto constant = [&](const std::string& key) {
        std::smatch m;
        const std::regex pattern("\\n" + key + " = (\\S+)");
        return std::regex_search(module, m, pattern) ? m[1].str() : std::string("(missing)");
    };
    EXPECT_EQ(constant("MACHINE_SEGMENT_SIZE"), std::to_string(sizeof(rtmachine::Segment)));
    EXPECT_EQ(std::stoul(constant("MACHINE_SEGMENT_MAGIC"), nullptr, 16), rtmachine::kMagic);
    EXPECT_EQ(constant("MACHINE_SEGMENT_PREFIX"), "\"" + std::string(rtmachine::kSegmentPrefix) + "\"");
}

// A writer storing all ten angles in a tight loop: `bisshost get` used to
// hand out a mix of generations (its last pass, after the bound). Now a read
// that never settled says so and exits 1. Whether a given read overlaps the
// writer depends on the scheduler, so gets are repeated until one does.
TEST(BisshostGet, AReadThatNeverSettlesExitsWith1) {
    TestBlock b;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // Real-time where permitted, so that a loaded machine does not park
        // the writer while a read runs (the read would then settle). The
        // kernel's real-time throttling keeps the rest of the machine going.
        sched_param param{};
        param.sched_priority = 1;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
        for (double generation = 1; !stop.load(std::memory_order_relaxed); generation += 1) {
            for (int c = 0; c < kCardCount; ++c) {
                for (int k = 0; k < kChannelCount; ++k) BlockStore(b.data()->dAngle[c][k], generation);
            }
        }
    });
    bool reported = false;
    // Reads until one overlaps the writer wholly; a loaded machine may take a
    // while to give the writer and a read their CPUs at the same time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!reported && std::chrono::steady_clock::now() < deadline) {
        const Result r = RunHost({"get", b.name(), "dAngle"});
        ASSERT_TRUE(r.code == 0 || r.code == 1) << r.code << " " << r.err;
        if (r.code == 1) {
            EXPECT_NE(r.err.find("did not settle: its values changed between every two of 1000 passes"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(r.out, "");
            reported = true;
        }
    }
    stop = true;
    writer.join();
    EXPECT_TRUE(reported) << "no read overlapped the writer in 30 s";
}

// Every exit code of bissacq that the README lists has a meaning in
// `bisshost run`'s report; a code the process gains shows here first.
TEST(BisshostRun, EveryExitCodeOfTheProcessHasAMeaning) {
    const std::string readme = FileText(std::string(BISS_SOURCE_DIR) + "/README.md");
    const size_t from = readme.find("## Exit codes of bissacq");
    ASSERT_NE(from, std::string::npos);
    const std::string table = readme.substr(from, readme.find("\n\n`N`", from) - from);
    const std::regex row("\\n\\| (\\d+) \\|");
    int codes = 0;
    for (std::sregex_iterator it(table.begin(), table.end(), row), end; it != end; ++it, ++codes) {
        const int code = std::stoi((*it)[1]);
        EXPECT_NE(ExitMeaning(code), "unknown exit code") << "exit code " << code;
    }
    EXPECT_GE(codes, 9);
}

// A timing object that group or others may write is refused, as the
// process refuses it: figures someone else wrote would be shown as the
// process's. One that others may only read is taken. Either is removed
// with its block.
TEST(TimingObjectOpen, OneThatGroupOrOthersMayWriteIsRefused) {
    struct Case {
        mode_t mode;
        bool refused;
    } cases[] = {{0600, false}, {0640, false}, {0644, false}, {0620, true}, {0602, true}, {0660, true}, {0666, true}};
    for (const auto& c : cases) {
        TestBlock block(kNewBlockSize);
        TimingObject::Create(block.name());
        const std::string path = "/dev/shm/" + block.name() + ".timing";
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
        const std::string message =
            "timing object '" + block.name() + ".timing' is writable by group or others (mode " + mode + ")";
        for (const bool writable : {false, true}) {
            if (c.refused) {
                try {
                    TimingObject::Open(block.name(), writable);
                    ADD_FAILURE() << mode << " was opened";
                } catch (const HostError& e) {
                    EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
                }
            } else {
                EXPECT_TRUE(TimingObject::Open(block.name(), writable).has_value()) << mode;
            }
        }
        // bisshost show says why it shows no figures.
        const Result shown = RunHost({"show", block.name()});
        EXPECT_EQ(shown.code, 0) << mode;
        EXPECT_EQ(shown.err.find(message) != std::string::npos, c.refused) << mode << ": " << shown.err;
        EXPECT_EQ(shown.out.find("writer         none yet") != std::string::npos, !c.refused) << shown.out;
        EXPECT_TRUE(TimingObject::Remove(block.name())) << mode;
        struct stat st{};
        EXPECT_NE(lstat(path.c_str(), &st), 0) << mode;
    }
}
