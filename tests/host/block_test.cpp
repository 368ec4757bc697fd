// bisshost's block commands: exclusive private creation, refusal of missing
// or short blocks, control-field rules, and that bad use changes nothing.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "host/block.h"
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
        {{a, b, a, b, a}, 5, 0.0, 0.0},  // never agrees: gives up at the bound with the last pass
    };
    for (const auto& tc : cases) {
        size_t i = 0;
        int passes = 0;
        auto read = [&] { return tc.passes[std::min(i++, tc.passes.size() - 1)]; };
        const Snapshot s = ReadCoherentWith(read, 5, &passes);
        EXPECT_EQ(passes, tc.expectPasses);
        EXPECT_EQ(s.dAngle[1][4], tc.expectAngle);
        EXPECT_EQ(s.dTime[0][0], tc.expectTime);
    }
}

TEST(CoherentRead, NanBitsAgreeWithThemselves) {
    TestBlock b;
    const uint64_t nan = 0x7FF8000000000001ULL;
    std::memcpy(b.bytes() + 0x30, &nan, 8);
    int passes = 0;
    ReadCoherent(b.data(), 1000, &passes);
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
