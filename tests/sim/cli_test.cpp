// The rtsim program: start, status --json, lspci, stop; bad configs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/machine_segment.h"
#include "sim/machine.h"
#include "tests/support/block.h"
#include "tests/support/child.h"

namespace {

using testsupport::BinDir;
using testsupport::Child;

// Runs the built rtsim program as a child process and judges it from outside: by exit code, by the
// text it prints, and by whether the shared memory segment for the machine name exists afterwards.
// RunRtsim carries most commands, while tests that need a live or killed owner hold a Child
// themselves and wait for "ready" first. In these tests exit 2 goes with bad arguments or configs,
// and exit 1 with a machine or folder in the wrong state. A machine outlives the start command
// that made it, so a test that starts one must also stop it. The last part follows the sysfs tree
// that a machine can carry, through stops, kills and folders that must be refused.
bool SegmentExists(const std::string& name) {
    int fd = shm_open(rtmachine::SegmentPath(name).c_str(), O_RDONLY, 0);
    if (fd < 0) return false;
    close(fd);
    return true;
}

std::string Rtsim() { return BinDir() + "/rtsim"; }

struct CliRun {
    testsupport::ExitStatus status;
    std::string out, err;
};

// Runs one command to its end and collects what it printed. RTSIM_MACHINE is overridden so that a
// name set in the shell running the tests cannot reach the child; a command sees just the name
// given in args.
CliRun RunRtsim(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {Rtsim()};
    argv.insert(argv.end(), args.begin(), args.end());
    Child c(argv, {{"RTSIM_MACHINE", ""}});
    CliRun r;
    // The limit turns a command that hangs into a result with timedOut set, which the FIFO tests
    // look at. Output is collected after the wait, so it is complete for a command that ended.
    r.status = c.Wait(std::chrono::seconds(20));
    r.out = c.Out();
    r.err = c.Err();
    return r;
}

// A config file removed at the end.
class ConfigFile {
public:
    // The unique name keeps tests running at the same time from sharing a file.
    explicit ConfigFile(const std::string& text)
        : path_("/tmp/" + testsupport::UniqueName("simtest-config") + ".json") {
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // a child started next reads the whole text. An empty text still creates a file, of zero
        // bytes.
        std::ofstream(path_) << text;
    }
    // The object owns the file through its path alone. Keep it in scope until the child has read
    // the file, and do not copy it: the first copy destroyed would remove the file for both.
    ~ConfigFile() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Cards are counted in the order of this list and the function at 00:00.0 has no card, so card 0
// is 01:04.0 and card 1 is 01:04.1. The tests below rely on those numbers and on there being two
// cards.
const char* kTwoCards = R"({ "buses": 2, "functions": [
    { "bus": 0, "device": 0, "function": 0, "vendor_id": "0x8086", "device_id": "0x1237", "class_code": "0x060000" },
    { "bus": 1, "device": 4, "function": 0, "card": {} },
    { "bus": 1, "device": 4, "function": 1, "card": {} } ] })";

TEST(RtsimCli, StartStatusJsonStopLeavesNoSegment) {
    const std::string name = testsupport::UniqueName("simtest-cli");
    ConfigFile config(kTwoCards);
    CliRun start = RunRtsim({"start", "--name", name, "--config", config.path()});
    ASSERT_TRUE(start.status.exited && start.status.code == 0) << start.err;
    // Looked up once, without polling: start may return only when the machine can be used.
    ASSERT_TRUE(SegmentExists(name)) << "start returned before the machine was ready";

    // No config is given here, yet the answer must be about the name in use, with exit 1 and not
    // the 2 of a bad argument.
    CliRun again = RunRtsim({"start", "--name", name});
    EXPECT_EQ(again.status.code, 1);
    EXPECT_NE(again.err.find("already running"), std::string::npos) << again.err;

    CliRun status = RunRtsim({"status", "--name", name, "--json"});
    // Fatal, because parse throws on text that is not JSON and the message from stderr would be
    // lost.
    ASSERT_EQ(status.status.code, 0) << status.err;
    nlohmann::json j = nlohmann::json::parse(status.out);
    EXPECT_EQ(j["name"], name);
    // The size must be certain before indexing: on a non-const array, operator[] past the end adds
    // null entries instead of failing.
    ASSERT_EQ(j["cards"].size(), 2u);
    EXPECT_EQ(j["cards"][1]["bus"], 1);
    EXPECT_EQ(j["cards"][1]["device"], 4);
    EXPECT_EQ(j["cards"][1]["function"], 1);
    // Nothing has written the configuration space or started a transfer yet, so the command
    // register and the counters are still zero.
    EXPECT_EQ(j["cards"][1]["command"], 0);
    EXPECT_EQ(j["cards"][1]["transfers"], 0);
    EXPECT_EQ(j["cards"][1]["violations"], 0);
    EXPECT_TRUE(j["cards"][1]["last_transfer"].is_array());
    EXPECT_TRUE(j["cards"][1]["recent_transfers"].is_array());
    ASSERT_EQ(j["cards"][0]["bar_physical"].size(), 3u);
    EXPECT_TRUE(j["cards"][0]["bar_physical"][0].is_number());
    EXPECT_TRUE(j["allocations"].is_array());
    EXPECT_EQ(j["allocation_requests"], 0);

    CliRun text = RunRtsim({"status", "--name", name});
    EXPECT_EQ(text.status.code, 0);
    // The text form counts cards from 0 as the JSON does: this is the same function as cards[1]
    // above.
    EXPECT_NE(text.out.find("card 1: bus 1 device 4 function 1"), std::string::npos) << text.out;

    CliRun stop = RunRtsim({"stop", "--name", name});
    EXPECT_EQ(stop.status.code, 0) << stop.err;
    // Checked straight after stop returns, so stop has to wait until the segment is really gone.
    EXPECT_FALSE(SegmentExists(name));
    CliRun gone = RunRtsim({"status", "--name", name});
    EXPECT_EQ(gone.status.code, 1);
    EXPECT_NE(gone.err.find("no machine"), std::string::npos) << gone.err;
}

TEST(RtsimCli, BadConfigNamesTheKeyAndLeavesNoMachine) {
    const std::string name = testsupport::UniqueName("simtest-cli");
    // The value has the right type but is negative. The message must give the full path to it,
    // with the index in the list, so that a user with many functions can find the one at fault.
    ConfigFile config(R"({ "buses": 1, "functions": [ { "bus": 0, "device": 1, "function": 0,
                           "card": { "transfer_us": -3 } } ] })");
    CliRun r = RunRtsim({"start", "--name", name, "--config", config.path()});
    EXPECT_TRUE(r.status.exited);
    EXPECT_NE(r.status.code, 0);
    EXPECT_NE(r.err.find("functions[0].card.transfer_us"), std::string::npos) << r.err;
    // The config has to be refused before a segment is created, or the segment has to be removed
    // again on the way out.
    EXPECT_FALSE(SegmentExists(name));

    CliRun missing = RunRtsim({"start", "--name", name, "--config", "/nonexistent/simtest.json"});
    EXPECT_EQ(missing.status.code, 2);
    EXPECT_NE(missing.err.find("/nonexistent/simtest.json"), std::string::npos) << missing.err;
    EXPECT_FALSE(SegmentExists(name));

    // The name becomes part of a path under /dev/shm, so a slash or an empty name has to be
    // refused before any path is built from it. The empty string is passed as a real argument,
    // which is not the same as leaving out --name.
    for (const char* bad : {"../etc", "a/b", ""}) {
        CliRun n = RunRtsim({"start", "--name", bad});
        EXPECT_EQ(n.status.code, 2) << bad;
        EXPECT_NE(n.err.find("invalid machine name"), std::string::npos) << n.err;
    }
    // An unknown command is a usage error.
    EXPECT_EQ(RunRtsim({"launch"}).status.code, 2);
    // An option that start accepts is still a usage error for status.
    EXPECT_EQ(RunRtsim({"status", "--config", "x"}).status.code, 2);
}

// A config file that cannot be used is a bad config like any other: one
// line, exit 2, no machine. A missing file used to exit 1, a directory was
// "empty", and /dev/zero was read until memory ran out.
TEST(RtsimCli, ConfigFilesThatCannotBeReadAreBadConfigsOfOneLine) {
    const std::string name = testsupport::UniqueName("simtest-cli");
    ConfigFile empty("");
    // A FIFO nobody writes: the open used to wait for a writer for ever.
    const std::string fifo = "/tmp/" + testsupport::UniqueName("simtest-config-fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string message;
    } cases[] = {
        {"/nonexistent/simtest.json", "config: cannot read the file \"/nonexistent/simtest.json\": No such file"},
        {"/tmp", "config: the file \"/tmp\" is a directory"},
        {"/dev/zero", "config: the file \"/dev/zero\" is larger than 16777216 bytes"},
        {empty.path(), "config: the file \"" + empty.path() + "\" is empty"},
        {fifo, "config: the file \"" + fifo + "\" is empty"},
    };
    for (const auto& c : cases) {
        CliRun r = RunRtsim({"start", "--name", name, "--config", c.path});
        // Fatal, so that one hanging case does not cost the full time limit again for the cases
        // after it.
        ASSERT_TRUE(r.status.exited && !r.status.timedOut) << c.path;
        EXPECT_EQ(r.status.code, 2) << c.path;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Exactly one newline means one message that is also properly ended: a second line or a
        // missing line end both fail.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(SegmentExists(name));
    }
    unlink(fifo.c_str());
}

TEST(RtsimCli, ABadMachineNameIsOneLine) {
    // A leading dot and a space are refused as well as slashes. Using status shows that the name
    // is checked by commands that only read, not just by start.
    for (const char* bad : {"a/b", "", ".hidden", "sp ace"}) {
        CliRun r = RunRtsim({"status", "--name", bad});
        EXPECT_EQ(r.status.code, 2) << bad;
        EXPECT_NE(r.err.find("invalid machine name"), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

// A FIFO in a segment's place used to block every command in its open.
TEST(RtsimCli, AFifoInTheSegmentsPlaceIsRefusedByEveryCommand) {
    const std::string name = testsupport::UniqueName("simtest-fifo");
    // The segment path begins with a slash, so it can be appended directly. On Linux shm_open
    // works on files in /dev/shm, which lets the test put a FIFO exactly where a command looks for
    // the segment.
    const std::string path = "/dev/shm" + rtmachine::SegmentPath(name);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    for (const char* command : {"start", "stop", "status", "lspci"}) {
        CliRun r = RunRtsim({command, "--name", name});
        // A blocked open shows up here as a timeout and not as a wrong exit code.
        EXPECT_TRUE(r.status.exited && !r.status.timedOut) << command << " hung";
        EXPECT_EQ(r.status.code, 1) << command;
        EXPECT_NE(r.err.find("rtsim: machine \"" + name + "\": " + path + " is not a regular file (a FIFO)"),
                  std::string::npos)
            << command << ": " << r.err;
    }
    // lstat does not open the FIFO, so the check itself cannot block. The type is compared too,
    // because start could have put a real segment at the same path.
    struct stat st{};
    EXPECT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    unlink(path.c_str());
}

TEST(RtsimCli, AMachineLeftByAKilledOwnerIsReplacedOrRemoved) {
    const std::string name = testsupport::UniqueName("simtest-cli");
    {
        // With --foreground the child is itself the owner, so its pid is the one to kill. A plain
        // start returns and leaves the machine to another process.
        Child owner({Rtsim(), "start", "--foreground", "--name", name}, {{"RTSIM_MACHINE", ""}});
        // Killing before "ready" could hit the owner before it has made the segment, and there
        // would be nothing left over to test.
        ASSERT_TRUE(owner.WaitForOutput("ready")) << owner.Err();
        // SIGKILL cannot be caught, so no cleanup code of the owner runs.
        kill(owner.pid(), SIGKILL);
        // Waits until the owner is gone, so that the next command cannot meet a process that is
        // still dying.
        owner.Wait();
    }
    ASSERT_TRUE(SegmentExists(name)) << "a killed owner cannot remove its segment";
    // No stop comes in between: start has to notice by itself that the owner is dead and take over
    // the name, unlike the "already running" case above.
    CliRun start = RunRtsim({"start", "--name", name});
    EXPECT_EQ(start.status.code, 0) << start.err;
    EXPECT_EQ(RunRtsim({"stop", "--name", name}).status.code, 0);
    EXPECT_FALSE(SegmentExists(name));

    {
        Child owner({Rtsim(), "start", "--foreground", "--name", name}, {{"RTSIM_MACHINE", ""}});
        ASSERT_TRUE(owner.WaitForOutput("ready")) << owner.Err();
        kill(owner.pid(), SIGKILL);
        owner.Wait();
    }
    // The second leftover is removed by stop. A missing owner is no error here: the exit code is 0
    // and the remark goes to stdout.
    CliRun stop = RunRtsim({"stop", "--name", name});
    EXPECT_EQ(stop.status.code, 0) << stop.err;
    EXPECT_NE(stop.out.find("no running owner"), std::string::npos) << stop.out;
    EXPECT_FALSE(SegmentExists(name));
}

TEST(RtsimCli, StopRefusesAMachineOwnedByAnotherProgram) {
    // Started inside the test process, so the segment is a valid machine whose owner is this
    // program and not an rtsim daemon.
    auto machine = rtsim::Machine::Start(testsupport::UniqueName("simtest-cli"), kTwoCards);
    CliRun stop = RunRtsim({"stop", "--name", machine->name()});
    EXPECT_EQ(stop.status.code, 1);
    EXPECT_NE(stop.err.find("not to an rtsim daemon"), std::string::npos) << stop.err;
    EXPECT_TRUE(SegmentExists(machine->name()));
    // status and lspci read it all the same.
    CliRun status = RunRtsim({"status", "--name", machine->name(), "--json"});
    ASSERT_EQ(status.status.code, 0) << status.err;
    EXPECT_EQ(nlohmann::json::parse(status.out)["cards"].size(), 2u);
    CliRun dump = RunRtsim({"lspci", "--name", machine->name()});
    // The dump gives the raw bytes in address order, low byte first: 72 11 is vendor 0x1172 and 58
    // 42 is device 0x4258, as in the heading line.
    EXPECT_NE(dump.out.find("01:04.1 1180: 1172:4258 (rev 01)\n00: 72 11 58 42 00 00 00 02 01 00 80 11 00 00 80 00"),
              std::string::npos)
        << dump.out;
}

// An object under a machine's name that is no machine (a block made there by
// hand, as large as a machine or not): every command refuses it, says so, and
// leaves it as it is.
TEST(RtsimCli, AnObjectThatIsNotAMachineSegmentIsRefusedAndLeftAlone) {
    // The second size equals that of a real segment, so a check of the size alone cannot refuse
    // it; the content has to be looked at.
    for (size_t size : {size_t{4096}, sizeof(rtmachine::Segment)}) {
        SCOPED_TRACE(size);
        const std::string name = testsupport::UniqueName("simtest-notmachine");
        const std::string path = rtmachine::SegmentPath(name);
        // O_EXCL makes the test fail, not overwrite, if an object of that name is already there.
        int fd = shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
        // Non-zero bytes at the start, where a command that set up a segment in this place would
        // be likely to write. The rest of the object reads as zeros after ftruncate.
        const unsigned char pattern[8] = {1, 0, 0, 0, 0xAB, 0xCD, 0xEF, 0x01};
        ASSERT_EQ(pwrite(fd, pattern, sizeof pattern, 0), static_cast<ssize_t>(sizeof pattern));
        for (const char* command : {"status", "lspci", "stop", "start"}) {
            CliRun r = RunRtsim({command, "--name", name});
            EXPECT_EQ(r.status.code, 1) << command;
            EXPECT_NE(r.err.find("is not a machine segment"), std::string::npos) << command << ": " << r.err;
            // The message must not suggest an rm command: the object may belong to someone else.
            EXPECT_EQ(r.err.find("rm "), std::string::npos) << command << ": " << r.err;
        }
        unsigned char now[8] = {};
        // The open descriptor still reaches the object even if its name was removed, so this
        // proves only that the bytes are unchanged. The name is checked separately below.
        EXPECT_EQ(pread(fd, now, sizeof now, 0), static_cast<ssize_t>(sizeof now));
        EXPECT_EQ(std::memcmp(now, pattern, sizeof now), 0) << "the object was changed";
        close(fd);
        EXPECT_TRUE(SegmentExists(name)) << "the object was removed";
        shm_unlink(path.c_str());
    }
}

// bissacq refuses a machine's segment as its block, so it never writes
// angles over a machine.
TEST(RtsimCli, BissacqRefusesAMachineSegmentAsItsBlock) {
    auto machine = rtsim::Machine::Start(testsupport::UniqueName("simtest-cli"), kTwoCards);
    // The first argument is the name of the block to write to, here the segment of the very
    // machine that the environment variable selects.
    Child child({BinDir() + "/bissacq", std::string(rtmachine::kSegmentPrefix) + machine->name()},
                {{"RTSIM_MACHINE", machine->name()}});
    auto st = child.Wait();
    ASSERT_TRUE(st.exited);
    EXPECT_EQ(st.code, 2);
    EXPECT_EQ(child.Out(), "OpenSharedMemory error is 13!\n");
    // The machine must still be readable after the refusal, which it would not be with angles
    // written over its start.
    CliRun status = RunRtsim({"status", "--name", machine->name(), "--json"});
    EXPECT_EQ(status.status.code, 0) << status.err;
}

// pciutils' lspci decodes the dump: identity, the three memory BARs, and the
// command flags after the system's configuration write.
TEST(RtsimCli, LspciDecodesTheDump) {
    if (access("/usr/bin/lspci", X_OK) != 0 && access("/usr/sbin/lspci", X_OK) != 0 &&
        access("/bin/lspci", X_OK) != 0) {
        GTEST_SKIP() << "lspci (pciutils) is not installed";
    }
    // Same three places as above, in the same order. The last needs no test, since the check above
    // has shown that one of them exists.
    const std::string lspci = access("/usr/bin/lspci", X_OK) == 0 ? "/usr/bin/lspci"
                              : access("/usr/sbin/lspci", X_OK) == 0 ? "/usr/sbin/lspci" : "/bin/lspci";
    const std::string name = testsupport::UniqueName("simtest-lspci");
    ConfigFile config(kTwoCards);
    ASSERT_EQ(RunRtsim({"start", "--name", name, "--config", config.path()}).status.code, 0);

    // The configuration write the system makes: the header with command 0x0017.
    Child writer({BinDir() + "/rtsim_drive", "--enable-only"}, {{"RTSIM_MACHINE", name}});
    ASSERT_EQ(writer.Wait().code, 0) << writer.Err();

    CliRun dump = RunRtsim({"lspci", "--name", name});
    ASSERT_EQ(dump.status.code, 0) << dump.err;
    // ConfigFile serves as a plain temporary file here. With -F lspci reads the dump from it
    // instead of the devices of the host, and -n keeps the ids as numbers.
    ConfigFile dumpFile(dump.out);
    Child decode({lspci, "-F", dumpFile.path(), "-n", "-vv"});
    ASSERT_EQ(decode.Wait().code, 0) << decode.Err();
    const std::string out = decode.Out();
    // Stopped before the checks that follow, so that a fatal failure among them does not leave the
    // machine running. The last line of the test verifies that it worked.
    RunRtsim({"stop", "--name", name});

    const size_t card = out.find("01:04.0");
    ASSERT_NE(card, std::string::npos) << out;
    // lspci separates devices with a blank line, so the section ends at the next one. If there is
    // none, npos minus card is still larger than what is left and substr stops at the end of the
    // text.
    const std::string section = out.substr(card, out.find("\n\n", card) - card);
    EXPECT_NE(section.find("1172:4258"), std::string::npos) << section;
    // Command 0x0017 is binary 1 0111: bits 0, 1, 2 and 4 give I/O, memory, bus master and memory
    // write and invalidate, while the clear bit 3 gives SpecCycle-.
    EXPECT_NE(section.find("Control: I/O+ Mem+ BusMaster+ SpecCycle- MemWINV+"), std::string::npos) << section;
    for (const char* region : {"Region 0: Memory at", "Region 1: Memory at", "Region 2: Memory at"}) {
        EXPECT_NE(section.find(region), std::string::npos) << region << "\n" << section;
    }
    EXPECT_NE(section.find("(32-bit, non-prefetchable)"), std::string::npos) << section;
    EXPECT_NE(out.find("00:00.0 0600: 8086:1237"), std::string::npos) << out;
    EXPECT_FALSE(SegmentExists(name));
}

}  // namespace

namespace {

using testsupport::Child;

// lstat does not follow a link in the last place, so a link counts as existing even when its
// target is gone. Any other lstat error also reads as "not there".
bool Exists(const std::string& path) {
    struct stat st{};
    return lstat(path.c_str(), &st) == 0;
}

// The tree goes with the machine: on `rtsim stop`, and with the segment a
// killed owner left (at `rtsim stop`, or when `rtsim start` replaces it). A
// folder rtsim made goes too; a folder the user gave stays, empty.
TEST(RtsimCli, TheSysfsTreeGoesWithTheMachine) {
    const std::string name = testsupport::UniqueName("simtest-tree");
    const std::string made = "/tmp/" + testsupport::UniqueName("simtest-tree-made");
    // Without --config the machine is the default one, whose cards are at 00:04.0 and 00:05.0, as
    // the paths checked in this test show.
    CliRun start = RunRtsim({"start", "--name", name, "--sysfs", made});
    ASSERT_EQ(start.status.code, 0) << start.err;
    EXPECT_TRUE(Exists(made + "/bus/pci/devices/0000:00:04.0/config"));
    EXPECT_TRUE(Exists(made + "/bus/pci/devices/0000:00:04.0/resource1"));
    EXPECT_TRUE(Exists(made + "/class/pci_bus/0000:00"));
    EXPECT_EQ(RunRtsim({"stop", "--name", name}).status.code, 0);
    EXPECT_FALSE(Exists(made)) << "the folder rtsim made";

    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char given[] = "/tmp/simtest-tree-given-XXXXXX";
    ASSERT_NE(mkdtemp(given), nullptr);
    {
        Child owner({Rtsim(), "start", "--foreground", "--name", name, "--sysfs", given}, {{"RTSIM_MACHINE", ""}});
        ASSERT_TRUE(owner.WaitForOutput("ready")) << owner.Err();
        EXPECT_TRUE(Exists(std::string(given) + "/bus/pci/devices/0000:00:05.0/config"));
        kill(owner.pid(), SIGKILL);
        owner.Wait();
    }
    // Shows that the tree was really left behind; otherwise the removal checked below would prove
    // nothing.
    EXPECT_TRUE(Exists(std::string(given) + "/bus")) << "a killed owner removes nothing";
    CliRun stop = RunRtsim({"stop", "--name", name});
    EXPECT_EQ(stop.status.code, 0) << stop.err;
    EXPECT_FALSE(SegmentExists(name));
    EXPECT_TRUE(Exists(given));
    EXPECT_FALSE(Exists(std::string(given) + "/bus")) << "the tree the killed owner left";
    rmdir(given);
}

// A killed owner's tree is removed where it still stands: not through a
// link put in the place of one of its folders, and not at all when another
// folder (another machine's tree) has taken the place of its own.
TEST(RtsimCli, ATreeLeftByAKilledOwnerIsRemovedOnlyWhereItStillStands) {
    // One way to alter the leftover tree between the death of the owner and the stop. The lambdas
    // capture nothing, so they convert to plain function pointers.
    struct Swap {
        const char* what;
        // Changes the left tree at `root`; returns a place that must stay.
        std::string (*change)(const std::string& root);
    };
    const Swap swaps[] = {
        {"a link to a folder outside in place of bus",
         [](const std::string& root) {
             // Placed beside the root and not in it, so a removal that stays inside the root
             // cannot touch it, while one that follows the link would delete pci/devices.
             const std::string outside = root + ".outside";
             std::filesystem::create_directories(outside + "/pci/devices");
             std::filesystem::remove_all(root + "/bus");
             symlink(outside.c_str(), (root + "/bus").c_str());
             return outside + "/pci/devices";
         }},
        {"another folder in place of the root",
         [](const std::string& root) {
             // The new folder has the same path and the same subfolder names as the old tree, so a
             // stop that goes by names alone would delete it.
             std::filesystem::remove_all(root);
             std::filesystem::create_directories(root + "/bus/pci/devices");
             std::filesystem::create_directories(root + "/class/pci_bus");
             return root + "/bus/pci/devices";
         }},
    };
    for (const Swap& swap : swaps) {
        const std::string name = testsupport::UniqueName("simtest-tree");
        char given[] = "/tmp/simtest-tree-swap-XXXXXX";
        ASSERT_NE(mkdtemp(given), nullptr);
        const std::string root = given;
        {
            Child owner({Rtsim(), "start", "--foreground", "--name", name, "--sysfs", root}, {{"RTSIM_MACHINE", ""}});
            ASSERT_TRUE(owner.WaitForOutput("ready")) << owner.Err();
            kill(owner.pid(), SIGKILL);
            owner.Wait();
        }
        const std::string keep = swap.change(root);
        CliRun stop = RunRtsim({"stop", "--name", name});
        // A tree that was swapped is no reason to fail: stop still succeeds and removes the
        // segment.
        EXPECT_EQ(stop.status.code, 0) << swap.what << ": " << stop.err;
        EXPECT_FALSE(SegmentExists(name)) << swap.what;
        EXPECT_TRUE(Exists(keep)) << swap.what;
        // remove_all deletes a link without following it, so the folder outside needs its own
        // removal. A path that does not exist is no error.
        std::filesystem::remove_all(root);
        std::filesystem::remove_all(root + ".outside");
    }
}

struct BadFolder {
    const char* what;
    // Makes the place at `path`; returns what must still be there after.
    std::string (*make)(const std::string& path);
    const char* message;
};

// Found by googletest through the namespace of the type; without it a failing case would be shown
// as raw bytes.
void PrintTo(const BadFolder& c, std::ostream* os) { *os << c.what; }

class SysfsFolders : public ::testing::TestWithParam<BadFolder> {};

TEST_P(SysfsFolders, ThatAreNotNewOrEmptyAndOwnAreRefusedAndLeftAlone) {
    const BadFolder& c = GetParam();
    const std::string path = "/tmp/" + testsupport::UniqueName("simtest-folder");
    const std::string keep = c.make(path);
    // An empty result from make means that the case could not be set up, which is different from a
    // refusal that failed.
    if (keep.empty()) GTEST_SKIP() << "needs root: only root gives a folder to another user";
    const std::string name = testsupport::UniqueName("simtest-tree");
    CliRun start = RunRtsim({"start", "--name", name, "--sysfs", path});
    EXPECT_EQ(start.status.code, 1) << c.what;
    EXPECT_NE(start.err.find(c.message), std::string::npos) << start.err;
    EXPECT_FALSE(SegmentExists(name));
    EXPECT_TRUE(Exists(keep)) << c.what;
    // When path is a link, this lookup goes through it, so it also shows that nothing was built in
    // the target.
    EXPECT_FALSE(Exists(path + "/bus"));
    std::filesystem::remove_all(path);
    std::filesystem::remove_all(path + ".target");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SysfsFolders,
    ::testing::Values(
        BadFolder{"not empty",
                  [](const std::string& p) {
                      mkdir(p.c_str(), 0755);
                      std::ofstream(p + "/mine") << "x";
                      return p + "/mine";
                  },
                  "is not empty"},
        BadFolder{"a symbolic link to an empty folder",
                  [](const std::string& p) {
                      // The target is an empty folder of this user, so the link itself is the only
                      // ground for refusal.
                      mkdir((p + ".target").c_str(), 0755);
                      symlink((p + ".target").c_str(), p.c_str());
                      return p;
                  },
                  "is a symbolic link"},
        BadFolder{"owned by another user",
                  [](const std::string& p) {
                      mkdir(p.c_str(), 0755);
                      // Giving a folder away needs privilege. If chown fails, the empty string
                      // makes the test skip.
                      return chown(p.c_str(), 65534, 65534) == 0 ? p : std::string();
                  },
                  "is not owned by this user"},
        BadFolder{"a file", [](const std::string& p) {
                      std::ofstream(p) << "x";
                      return p;
                  },
                  "is not a folder"}));

}  // namespace
