// The subsystem's entry path, run as a whole in a process of its own: the
// shipped bissacq (entered by the C runtime after static construction) and
// the probe, the same image entered with the loader's values a test chooses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "tests/app/machine_fixture.h"
#include "tests/support/block.h"
#include "tests/support/child.h"

using testsupport::Child;
using testsupport::TestBlock;

namespace {

// How the image is entered: the shipped program, or the probe with the two
// values of the subsystem's loader.
struct Entry {
    const char* what;
    const char* values;  // BISS_ENTRY_VALUES of the probe; null: the shipped bissacq
};

void PrintTo(const Entry& e, std::ostream* os) { *os << e.what; }

std::vector<std::string> Command(const Entry& e, const std::string& argument) {
    return {testsupport::BinDir() + (e.values != nullptr ? "/entry_probe" : "/bissacq"), argument};
}

std::map<std::string, std::string> Environment(const Entry& e, const std::string& machine) {
    std::map<std::string, std::string> env{{"RTSIM_MACHINE", machine}};
    if (e.values != nullptr) env["BISS_ENTRY_VALUES"] = e.values;
    return env;
}

const Entry kShipped{"the shipped bissacq", nullptr};
const Entry kAttach{"subsystem attach (1 2)", "1 2"};
const Entry kDirect{"direct start-up (0 7)", "0 7"};

struct EntryCase {
    const char* what;
    Entry entry;
    std::string suffix;  // UTF-8 text appended to the block's name on the command line
    int exitCode;
    const char* line;
};

void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.what << ", " << c.entry.what; }

class EntryPath : public ::testing::TestWithParam<EntryCase> {};

TEST_P(EntryPath, NarrowsTheArgumentsAndRunsMain) {
    const EntryCase& c = GetParam();
    TestBlock block;
    Child child(Command(c.entry, block.name() + c.suffix),
                Environment(c.entry, "bisstest-no-machine"));
    auto st = child.Wait();
    ASSERT_TRUE(st.exited) << c.what;
    EXPECT_EQ(st.code, c.exitCode) << c.what << ": " << child.Out();
    EXPECT_EQ(child.Out(), c.line) << c.what;
}

// With no machine behind the platform, a process that opened its block ends
// at the card search (exit 5); one that could not open it ends with 2.
constexpr const char* kNoCard = "WARNING: No BISS card 0 was found in this machine.\n";
INSTANTIATE_TEST_SUITE_P(
    Cases, EntryPath,
    ::testing::Values(EntryCase{"plain name", kAttach, "", 5, kNoCard},
                      EntryCase{"plain name", kDirect, "", 5, kNoCard},
                      EntryCase{"plain name", kShipped, "", 5, kNoCard},
                      EntryCase{"U+0100 ends the name", kAttach, "\xC4\x80tail", 5, kNoCard},
                      EntryCase{"U+0100 ends the name", kShipped, "\xC4\x80tail", 5, kNoCard},
                      EntryCase{"no block bears the narrowed name", kDirect, "\xC5\x81", 2,
                                "OpenSharedMemory error is 2!\n"},
                      EntryCase{"no block bears the narrowed name", kShipped, "\xC5\x81", 2,
                                "OpenSharedMemory error is 2!\n"}));

class LowByte : public ::testing::TestWithParam<Entry> {};

TEST_P(LowByte, ACharacterAboveTheByteRangeBecomesItsLowByte) {
    TestBlock block;
    // The block "<name>A" exists; the argument is "<name>\u0141".
    const std::string wanted = block.name() + "A";
    int fd = shm_open(("/" + wanted).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 196), 0);
    close(fd);
    Child child(Command(GetParam(), block.name() + "\xC5\x81"),
                Environment(GetParam(), "bisstest-no-machine"));
    auto st = child.Wait();
    shm_unlink(("/" + wanted).c_str());
    ASSERT_TRUE(st.exited);
    EXPECT_EQ(st.code, 5) << child.Out();
}

INSTANTIATE_TEST_SUITE_P(Entries, LowByte, ::testing::Values(kShipped, Entry{"3 4", "3 4"}));

TEST(EntryPath, WrongArgumentCountThroughTheEntry) {
    for (const Entry& e : {kShipped, Entry{"9 9", "9 9"}}) {
        Child child({Command(e, "")[0]}, Environment(e, "bisstest-no-machine"));
        auto st = child.Wait();
        ASSERT_TRUE(st.exited) << e.what;
        EXPECT_EQ(st.code, 1) << e.what;
        EXPECT_EQ(child.Out(), "Param Number Error!\n") << e.what;
    }
}

// The whole path on a two-card machine: static construction has built both
// card objects before main runs, both cards come up, the ticks publish and a
// stop ends the process with 0.
class EntryOnAMachine : public e2e::MachineTest, public ::testing::WithParamInterface<Entry> {};

TEST_P(EntryOnAMachine, BringsUpBothCardsAndStopsWithZero) {
    StartMachine(e2e::TwoCardMachine());
    MakeBlock();
    Child child(Command(GetParam(), block_->name()), Environment(GetParam(), machine_->name()));
    ASSERT_TRUE(child.WaitForOutput("Card 1 m_pdwMemoryAddr :")) << child.Out() << child.Err();
    EXPECT_TRUE(testsupport::WaitFor([&] { return BlockLoad(block_->data()->nChannelError[0]) != 7; }))
        << "no tick ran";
    EXPECT_TRUE(WaitForTransfers(0, 3) && WaitForTransfers(1, 3));
    Stop(child);
    const std::string out = child.Out();
    EXPECT_NE(out.find("Card 0 m_llMemoryAddr:"), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 8) << out;
    const auto status = machine_->Status();
    for (const auto& card : status.cards) EXPECT_EQ(card.command, 0x0017);
    EXPECT_TRUE(status.allocations.empty());
    ExpectNoViolation();
}

INSTANTIATE_TEST_SUITE_P(Entries, EntryOnAMachine,
                         ::testing::Values(kShipped, kAttach, Entry{"direct start-up (0 0)", "0 0"}));

}  // namespace
