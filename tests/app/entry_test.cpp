// The subsystem's entry path, run as a whole in a process of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "tests/support/block.h"
#include "tests/support/child.h"

using testsupport::Child;
using testsupport::TestBlock;

namespace {

struct EntryCase {
    const char* what;
    const char* entryValues;
    std::string suffix;  // UTF-8 text appended to the block's name on the command line
    int exitCode;
    const char* line;
};

void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.what; }

class EntryPath : public ::testing::TestWithParam<EntryCase> {};

TEST_P(EntryPath, NarrowsTheArgumentsAndRunsMain) {
    const EntryCase& c = GetParam();
    TestBlock block;
    const std::string probe = testsupport::BinDir() + "/entry_probe";
    std::string arg = block.name() + c.suffix;
    Child child({probe, arg}, {{"BISS_ENTRY_VALUES", c.entryValues},
                               {"RTSIM_MACHINE", "bisstest-no-machine"}});
    auto st = child.Wait();
    ASSERT_TRUE(st.exited) << c.what;
    EXPECT_EQ(st.code, c.exitCode) << c.what << ": " << child.Out();
    EXPECT_EQ(child.Out(), c.line) << c.what;
}

// With no machine behind the platform, a process that opened its block ends
// at the card search (exit 5); one that could not open it ends with 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, EntryPath,
    ::testing::Values(
        EntryCase{"subsystem attach, plain name", "1 2", "", 5,
                  "WARNING: No BISS card 0 was found in this machine.\n"},
        EntryCase{"direct start-up, plain name", "0 0", "", 5,
                  "WARNING: No BISS card 0 was found in this machine.\n"},
        EntryCase{"U+0100 ends the name", "1 0", "\xC4\x80tail", 5,
                  "WARNING: No BISS card 0 was found in this machine.\n"},
        EntryCase{"no block bears the narrowed name", "0 7", "\xC5\x81", 2,
                  "OpenSharedMemory error is 2!\n"}));

TEST(EntryPath, ACharacterAboveTheByteRangeBecomesItsLowByte) {
    TestBlock block;
    // The block "<name>A" exists; the argument is "<name>\u0141".
    const std::string wanted = block.name() + "A";
    int fd = shm_open(("/" + wanted).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 196), 0);
    close(fd);
    Child child({testsupport::BinDir() + "/entry_probe", block.name() + "\xC5\x81"},
                {{"BISS_ENTRY_VALUES", "3 4"}, {"RTSIM_MACHINE", "bisstest-no-machine"}});
    auto st = child.Wait();
    shm_unlink(("/" + wanted).c_str());
    ASSERT_TRUE(st.exited);
    EXPECT_EQ(st.code, 5) << child.Out();
}

TEST(EntryPath, WrongArgumentCountThroughTheEntry) {
    Child child({testsupport::BinDir() + "/entry_probe"}, {{"BISS_ENTRY_VALUES", "9 9"}});
    auto st = child.Wait();
    ASSERT_TRUE(st.exited);
    EXPECT_EQ(st.code, 1);
    EXPECT_EQ(child.Out(), "Param Number Error!\n");
}

}  // namespace
