// The platform's sysfs PCI backend: against the tree a simulated machine
// serves (rtsim start --sysfs), and against small trees made by hand where a
// tree tries to lead the backend astray or an IOMMU translates.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine_link.h"
#include "platform/rtapi.h"
#include "sim/machine.h"
#include "tests/sim/sim_fixture.h"
#include "tests/support/block.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
using simtest::Large;
using simtest::Slot;
using testsupport::WaitFor;

// A file that cannot be opened gives an empty vector, not an error. Each call opens and reads the
// file anew, so a polling caller sees what was written since its last look.
std::vector<uint8_t> FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Points the platform's PCI calls at the sysfs tree `root` (memory from
// `machine` when given), and back to nothing at the end.
class Backend {
public:
    // The variables are set before the detach, so that a choice of backend made after it goes by
    // the new values. With no machine given, RTSIM_MACHINE is left as it stands instead of being
    // cleared.
    explicit Backend(const std::string& root, const std::string& machine = "") {
        setenv("BISS_SYSFS_ROOT", root.c_str(), 1);
        if (!machine.empty()) setenv("RTSIM_MACHINE", machine.c_str(), 1);
        rtplatform::DetachMachine();
    }
    // Both variables are removed, whichever were set; values from before the constructor are not
    // brought back. Two of these objects alive at once would therefore undo each other's setup.
    ~Backend() {
        rtplatform::DetachMachine();
        unsetenv("BISS_SYSFS_ROOT");
        unsetenv("RTSIM_MACHINE");
    }
};

// A machine serving its tree, with the platform's PCI calls going through
// the sysfs code at it.
class TreeMachine {
public:
    explicit TreeMachine(const std::string& config) : root_("/tmp/" + testsupport::UniqueName("hwtest-tree")) {
        rtsim::StartOptions options;
        options.sysfsRoot = root_;
        // The machine has to be started before the backend is made, since the backend is pointed
        // at the machine's name as well as at its tree.
        machine_ = rtsim::Machine::Start(testsupport::UniqueName("hwtest"), config, options);
        backend_ = std::make_unique<Backend>(root_, machine_->name());
    }
    rtsim::Machine* operator->() { return machine_.get(); }
    const std::string& root() const { return root_; }
    std::string File(const char* function, const char* file) const {
        return root_ + "/bus/pci/devices/" + function + "/" + file;
    }

private:
    // Members are destroyed in reverse order: the backend detaches the platform and clears the
    // variables first, and only then does the machine go. Reordering these fields would leave the
    // platform attached to a machine already gone.
    std::string root_;
    std::unique_ptr<rtsim::Machine> machine_;
    std::unique_ptr<Backend> backend_;
};

// Bus 1 is left out on purpose of the list, giving a gap between two buses that exist. The tests
// count on the order here: cards[0] of the status is the one on bus 0, cards[1] the one on bus 2
// whose BAR 0 cannot be mapped. Memory covers 0x10000000 up to, but not including, 0x10100000.
const char* kMachine = R"({
  "buses": [0, 2],
  "functions": [
    { "bus": 0, "device": 0, "function": 0, "vendor_id": "0x8086", "device_id": "0x1237", "class_code": "0x060000" },
    { "bus": 0, "device": 4, "function": 0, "card": {} },
    { "bus": 2, "device": 7, "function": 3, "card": { "unmappable_bars": [0] } }
  ],
  "memory": { "physical_base": "0x10000000", "size": "0x100000" }
})";

TEST(SysfsBackend, ReadsTheBytesTheMachineHoldsAndTellsMissingBusesFromEmptySlots) {
    TreeMachine m(kMachine);
    uint8_t h[256];
    // Bus 1 is the gap, 3 the first past the last bus, 255 the highest eight-bit number. 256 would
    // turn into the existing bus 0 if it were cut to eight bits. A missing bus answers 0 bytes, an
    // empty slot 2.
    for (ULONG bus : {1u, 3u, 255u, 256u}) {
        EXPECT_EQ(RtGetBusDataByOffset(PCIConfiguration, bus, 0, h, 0, 64), 0u) << "bus " << bus;
    }
    // The fill value shows how far the call writes: for an empty slot two bytes become 0xFF and
    // the third must still be 0x11, although 64 were asked for.
    std::memset(h, 0x11, sizeof h);
    EXPECT_EQ(RtGetBusDataByOffset(PCIConfiguration, 0, Slot(4, 1), h, 0, 64), 2u);
    EXPECT_EQ(h[0], 0xFF);
    EXPECT_EQ(h[1], 0xFF);
    EXPECT_EQ(h[2], 0x11);
    // Bit 8 lies above the five device and three function bits of a slot number. It must make the
    // slot an empty one, not be dropped so that device 4 answers.
    EXPECT_EQ(RtGetBusDataByOffset(PCIConfiguration, 0, Slot(4, 0) | 0x100, h, 0, 64), 2u);
    for (auto [bus, device, function] : {std::array<ULONG, 3>{0, 0, 0}, {0, 4, 0}, {2, 7, 3}}) {
        const auto space = m->ConfigSpace(bus, device, function);
        // Cleared for each function, so that bytes left by the one before cannot satisfy the
        // comparison.
        std::memset(h, 0, sizeof h);
        EXPECT_EQ(RtGetBusDataByOffset(PCIConfiguration, bus, Slot(device, function), h, 0, 256), 256u);
        EXPECT_EQ(0, std::memcmp(h, space.data(), 256)) << bus << ":" << device << "." << function;
    }
    uint8_t tail[16];
    // A read is cut at the end of the 256 bytes: 16 bytes from 0xF8 would end at 0x108, so 8 are
    // given. One that starts at 0x100 gets nothing.
    EXPECT_EQ(RtGetBusDataByOffset(PCIConfiguration, 2, Slot(7, 3), tail, 0xF8, 16), 8u);
    EXPECT_EQ(RtGetBusDataByOffset(PCIConfiguration, 2, Slot(7, 3), tail, 0x100, 4), 0u);
}

TEST(SysfsBackend, AWriteReachesTheCardAtTheMachinesNextPollByTheFunctionsRules) {
    TreeMachine m(kMachine);
    const auto before = m->ConfigSpace(0, 4, 0);
    uint8_t h[64];
    std::memset(h, 0xFF, sizeof h);  // every bit, identity and BARs included
    // The count of 64 only says that the file took the bytes; the machine applies them later. Byte
    // 0 is now 0xFF in the file, so its return to the old value, awaited below, marks that the
    // machine has taken the write and served the file again.
    EXPECT_EQ(RtSetBusDataByOffset(PCIConfiguration, 0, Slot(4, 0), h, 0, 64), 64u);
    // The command register takes the bits the function implements, the
    // interrupt line is written; the file is then served as the machine keeps it.
    ASSERT_TRUE(WaitFor([&] { return FileBytes(m.File("0000:00:04.0", "config"))[0] == before[0]; }));
    const auto after = m->ConfigSpace(0, 4, 0);
    // Of the 0xFFFF written, bits 0, 1, 2, 4, 6, 8 and 10 stay: 0x57 in byte 4 and 0x05 in byte 5,
    // low byte first.
    EXPECT_EQ(after[4] | after[5] << 8, 0x0557);
    EXPECT_EQ(after[0x3C], 0xFF);
    // All the other bytes, the identity and the BARs among them, must come through the all-ones
    // write unchanged.
    for (size_t i = 0; i < 256; ++i) {
        if (i != 4 && i != 5 && i != 0x3C) {
            EXPECT_EQ(after[i], before[i]) << "byte " << i;
        }
    }
    // The size is checked first because std::equal runs only over the file's length and would
    // accept a file that holds just the first part of the space.
    ASSERT_TRUE(WaitFor([&] {
        const auto file = FileBytes(m.File("0000:00:04.0", "config"));
        return file.size() == 256 && std::equal(file.begin(), file.end(), m->ConfigSpace(0, 4, 0).begin());
    })) << "the file serves what the machine keeps";
    EXPECT_EQ(m->Status().cards[0].command, 0x0557);
    // Written at an offset.
    uint8_t command[2] = {0x17, 0x00};
    // The two bytes form 0x0017, low byte first. Bits 6, 8 and 10 were set by the write before, so
    // this also shows that a write can clear command bits.
    EXPECT_EQ(RtSetBusDataByOffset(PCIConfiguration, 0, Slot(4, 0), command, 4, 2), 2u);
    EXPECT_TRUE(WaitFor([&] { return m->Status().cards[0].command == 0x0017; }));
}

TEST(SysfsBackend, OnlyTheCardIsWrittenAndOnlyByTheProcessThatClaimedIt) {
    TreeMachine m(kMachine);
    // Taken before the refused writes, to be compared with the file after them.
    const auto bridge = FileBytes(m.File("0000:00:00.0", "config"));
    uint8_t h[64];
    ASSERT_EQ(RtGetBusDataByOffset(PCIConfiguration, 0, 0, h, 0, 64), 64u);
    EXPECT_EQ(RtSetBusDataByOffset(PCIConfiguration, 0, 0, h, 0, 64), 0u) << "the host bridge is no card";
    EXPECT_EQ(RtSetBusDataByOffset(PCIConfiguration, 0, Slot(4, 1), h, 0, 64), 0u) << "an empty slot";
    EXPECT_EQ(RtSetBusDataByOffset(PCIConfiguration, 1, 0, h, 0, 64), 0u) << "a missing bus";
    EXPECT_EQ(FileBytes(m.File("0000:00:00.0", "config")), bridge);

    ASSERT_EQ(RtGetBusDataByOffset(PCIConfiguration, 0, Slot(4, 0), h, 0, 64), 64u);
    h[4] = 0x17;
    // The first write claims the card for this process. The one after it must succeed too: the
    // claim belongs to the process, not to a single call, and it is still held when the child
    // tries.
    ASSERT_EQ(RtSetBusDataByOffset(PCIConfiguration, 0, Slot(4, 0), h, 0, 64), 64u);
    ASSERT_EQ(RtSetBusDataByOffset(PCIConfiguration, 0, Slot(4, 0), h, 0, 64), 64u) << "claimed already: again";
    // Another process: the card is claimed, nothing is written.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rtplatform::DetachMachine();  // its own choice of backends, and claims of its own
        uint8_t mine[64];
        std::memcpy(mine, h, sizeof mine);
        // Differs from the 0x17 the parent wrote, so a write that got through would show in byte
        // 4.
        mine[4] = 0x00;
        // The verdict travels as the exit status, 0 when the write was refused, since a gtest
        // failure recorded in the child would not reach the parent. _exit also skips the exit
        // handlers and the buffered output inherited through fork.
        _exit(RtSetBusDataByOffset(PCIConfiguration, 0, Slot(4, 0), mine, 0, 64) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a claimed card was written";
    // Leaves time for a write by the child to take effect before the file is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(FileBytes(m.File("0000:00:04.0", "config"))[4], 0x17);
}

TEST(SysfsBackend, WindowsTranslateFromTheResourceFileAndMapItsResourceFiles) {
    TreeMachine m(kMachine);
    const auto status = m->Status();
    // Fatal on a mismatch, because cards[0] and cards[1] are indexed below.
    ASSERT_EQ(status.cards.size(), 2u);
    const auto& card = status.cards[0];
    ULONG space = 0;
    LARGE_INTEGER out{};
    // An address inside a BAR translates to itself, offset included, in address space 0, which is
    // memory.
    for (uint64_t bar : card.barPhysical) {
        EXPECT_TRUE(RtTranslateBusAddress(PCIBus, 0, Large(bar + 0x10), &space, &out));
        EXPECT_EQ(static_cast<uint64_t>(out.QuadPart), bar + 0x10);
    }
    EXPECT_FALSE(RtTranslateBusAddress(PCIBus, 2, Large(card.barPhysical[1]), &space, &out)) << "another bus";
    EXPECT_FALSE(RtTranslateBusAddress(PCIBus, 0, Large(card.barPhysical[2] + 0x1000), &space, &out));
    // The address space is an input as well: the same BAR 1 address that is good as memory must be
    // refused as I/O.
    space = 1;
    EXPECT_FALSE(RtTranslateBusAddress(PCIBus, 0, Large(card.barPhysical[1]), &space, &out)) << "I/O space";

    // Volatile keeps the compiler from merging or dropping the two stores to the same register
    // below.
    auto* bar1 = static_cast<volatile uint32_t*>(RtMapMemory(Large(card.barPhysical[1]), 0x1000, 0));
    ASSERT_NE(bar1, nullptr);
    // The window is the card's register block: DMA_ENABLE as the card sees it.
    bar1[0x48 / 4] = 1;
    EXPECT_EQ(m->Status().cards[0].dmaEnable, 1u);
    bar1[0x48 / 4] = 0;
    EXPECT_EQ(m->Status().cards[0].dmaEnable, 0u);
    // The way back from a mapped pointer: two 32-bit words into the mapping is 8 bytes past the
    // BAR's start.
    EXPECT_EQ(static_cast<uint64_t>(RtGetPhysicalAddress(const_cast<uint32_t*>(bar1 + 2)).QuadPart),
              card.barPhysical[1] + 8);
    // The window of BAR 0 is 0x1000 bytes: 0x800 + 0x800 ends exactly at its end and is allowed,
    // while one byte more is refused whole, not shortened.
    EXPECT_NE(RtMapMemory(Large(card.barPhysical[0] + 0x800), 0x800, 0), nullptr);
    EXPECT_EQ(RtMapMemory(Large(card.barPhysical[0] + 0x800), 0x801, 0), nullptr) << "beyond the window";
    EXPECT_EQ(RtMapMemory(Large(0x10000000), 0x1000, 0), nullptr) << "memory is no window";

    // An unmappable BAR of the card on bus 2: translated (its resource line is
    // there), but its resourceN file is not, so it cannot be mapped.
    const auto& other = status.cards[1];
    // Back to memory space after the I/O case above, or the translation below would be asked for
    // the wrong space.
    space = 0;
    EXPECT_TRUE(RtTranslateBusAddress(PCIBus, 2, Large(other.barPhysical[0]), &space, &out));
    EXPECT_EQ(RtMapMemory(Large(other.barPhysical[0]), 0x1000, 0), nullptr);
    EXPECT_NE(RtMapMemory(Large(other.barPhysical[1]), 0x1000, 0), nullptr);
}

// A tree made by hand: one card at 0000:00:04.0 on bus 0, whose files the
// cases replace.
class HandTree : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the template must be a writable array. Both
        // folders are made directly in /tmp; the relative link among the cases below relies on
        // their being siblings.
        char path[] = "/tmp/hwtest-hand-XXXXXX";
        ASSERT_NE(mkdtemp(path), nullptr);
        root_ = path;
        char outside[] = "/tmp/hwtest-outside-XXXXXX";
        ASSERT_NE(mkdtemp(outside), nullptr);
        outside_ = outside;
        fs::create_directories(root_ + "/class/pci_bus/0000:00");
        fs::create_directories(Function());
        card_.assign(256, 0);
        // Vendor 0x1172 and device 0x4258, each low byte first. The rest is zero, so the command
        // byte at offset 4 starts as 0x00 and a later 0x17 there can only come from a write.
        card_[0] = 0x72, card_[1] = 0x11, card_[2] = 0x58, card_[3] = 0x42;
        Write(Function() + "/config", card_);
        // The same identity outside the tree, where nothing may be written.
        Write(outside_ + "/config", card_);
    }
    void TearDown() override {
        // remove_all deletes a link itself and does not follow it, so the folder outside needs a
        // removal of its own.
        fs::remove_all(root_);
        fs::remove_all(outside_);
    }
    std::string Function() const { return root_ + "/bus/pci/devices/0000:00:04.0"; }
    static void Write(const std::string& path, const std::vector<uint8_t>& bytes) {
        // Opening truncates, so the file ends up holding exactly these bytes. Parent folders are
        // not created; they must exist already.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
    }
    // A configuration write of the card's header with the command set.
    ULONG WriteCommand() {
        uint8_t h[64];
        // Built from the card's known bytes instead of a read, so the write can be tried even when
        // the slot reads as empty. Only byte 4 differs from the file, which makes a write that
        // lands easy to see.
        std::memcpy(h, card_.data(), sizeof h);
        h[4] = 0x17;
        return RtSetBusDataByOffset(PCIConfiguration, 0, Slot(4, 0), h, 0, 64);
    }

    std::string root_, outside_;
    std::vector<uint8_t> card_;
};

struct Astray {
    const char* what;
    // Called once the function's folder has been removed; it builds whatever stands in that place.
    // Being a plain function pointer, it takes only lambdas without captures.
    void (*make)(const std::string& function, const std::string& outside);
};

// gtest uses this to print the parameter by its description instead of as raw bytes.
void PrintTo(const Astray& c, std::ostream* os) { *os << c.what; }

class TreeLeadingAstray : public HandTree, public ::testing::WithParamInterface<Astray> {};

TEST_P(TreeLeadingAstray, IsAnEmptySlotAndNothingOutsideIsWritten) {
    // The path has to be free, since a link cannot be created over an existing folder.
    fs::remove_all(Function());
    GetParam().make(Function(), outside_);
    Backend backend(root_);
    uint8_t h[64];
    std::memset(h, 0, sizeof h);
    // Two bytes of 0xFF are the answer for an empty slot. The bytes outside carry the card's
    // identity, so following the link would have given 64 bytes and let the write below through.
    EXPECT_EQ(RtGetBusDataByOffset(PCIConfiguration, 0, Slot(4, 0), h, 0, 64), 2u) << GetParam().what;
    EXPECT_EQ(h[0], 0xFF);
    EXPECT_EQ(WriteCommand(), 0u) << GetParam().what;
    EXPECT_EQ(FileBytes(outside_ + "/config"), card_) << "a file outside the tree was written";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TreeLeadingAstray,
    ::testing::Values(
        Astray{"the function's folder a link to a folder outside",
               [](const std::string& f, const std::string& out) { fs::create_directory_symlink(out, f); }},
        Astray{"its config a relative link out of the tree",
               [](const std::string& f, const std::string& out) {
                   fs::create_directory(f);
                   // The link is resolved from the function's folder: four steps up lead through
                   // devices, pci and bus to the root, the fifth to /tmp, where the outside folder
                   // lies.
                   fs::create_symlink("../../../../../" + fs::path(out).filename().string() + "/config", f + "/config");
               }},
        Astray{"its config an absolute link",
               [](const std::string& f, const std::string& out) {
                   fs::create_directory(f);
                   fs::create_symlink(out + "/config", f + "/config");
               }},
        Astray{"its config a FIFO (no open may hang)",
               [](const std::string& f, const std::string&) {
                   fs::create_directory(f);
                   // Opening a FIFO for reading normally blocks until a writer comes, and none
                   // does here, so a plain open would hang the test.
                   ASSERT_EQ(mkfifo((f + "/config").c_str(), 0600), 0);
               }},
        Astray{"its config a folder", [](const std::string& f, const std::string&) {
                   fs::create_directories(f + "/config");
               }}));

// A link that stays inside the tree is followed, as the kernel's /sys has them.
TEST_F(HandTree, ALinkWithinTheTreeIsFollowed) {
    fs::create_directories(root_ + "/devices/pci0000:00");
    fs::rename(Function(), root_ + "/devices/pci0000:00/0000:00:04.0");
    // Resolved from the folder that holds the link, bus/pci/devices: three steps up reach the root
    // of the tree, so the target stays inside. The rename before it has freed the name for the
    // link.
    fs::create_directory_symlink("../../../devices/pci0000:00/0000:00:04.0", Function());
    Backend backend(root_);
    uint8_t h[64];
    EXPECT_EQ(RtGetBusDataByOffset(PCIConfiguration, 0, Slot(4, 0), h, 0, 64), 64u);
    EXPECT_EQ(WriteCommand(), 64u);
    // Read at the real place, not through the link, to show that the write arrived there.
    EXPECT_EQ(FileBytes(root_ + "/devices/pci0000:00/0000:00:04.0/config")[4], 0x17);
}

// With an IOMMU translating the card's DMA, a physical address is not what
// the card may use: the card is not configured (its bus master never set).
struct Iommu {
    const char* what;
    const char* type;  // null: no type file
    // Whether the function gets an iommu_group link; without one the type is not used.
    bool group;
    bool configured;
};

void PrintTo(const Iommu& c, std::ostream* os) { *os << c.what; }

class IommuGroups : public HandTree, public ::testing::WithParamInterface<Iommu> {};

TEST_P(IommuGroups, DecideWhetherTheCardIsConfigured) {
    const Iommu& c = GetParam();
    if (c.group) {
        fs::create_directories(root_ + "/kernel/iommu_groups/7");
        // The temporary stream is closed at the end of the statement, so the type is on disk
        // before the backend looks. It ends in a newline, which must not spoil the match with
        // "identity".
        if (c.type != nullptr) std::ofstream(root_ + "/kernel/iommu_groups/7/type") << c.type << "\n";
        // Four steps up from the function's folder is the root, so this link stays within the
        // tree.
        fs::create_directory_symlink("../../../../kernel/iommu_groups/7", Function() + "/iommu_group");
    }
    Backend backend(root_);
    EXPECT_EQ(WriteCommand(), c.configured ? 64u : 0u) << c.what;
    // No machine serves this tree, so the file itself shows the outcome: 0x17 if the write landed,
    // the initial 0x00 if it was refused.
    EXPECT_EQ(FileBytes(Function() + "/config")[4], c.configured ? 0x17 : 0x00) << c.what;
}

// Only a function without a group, or one whose group is of type identity, may be configured. A
// group whose type cannot be read counts as translating.
INSTANTIATE_TEST_SUITE_P(Types, IommuGroups,
                         ::testing::Values(Iommu{"no IOMMU group", nullptr, false, true},
                                           Iommu{"identity (passthrough)", "identity", true, true},
                                           Iommu{"DMA (translated)", "DMA", true, false},
                                           Iommu{"DMA-FQ (translated)", "DMA-FQ", true, false},
                                           Iommu{"unmanaged (VFIO)", "unmanaged", true, false},
                                           Iommu{"a group without a type", nullptr, true, false}),
                         [](const ::testing::TestParamInfo<Iommu>& info) {
                             // gtest allows only letters, digits and underscores in these names,
                             // so "DMA-FQ (translated)" becomes "DMA_FQ__translated_". The results
                             // must also stay distinct from one another.
                             std::string n = info.param.what;
                             for (char& ch : n) {
                                 // isalnum is undefined for negative values, which a plain char
                                 // may hold, hence the cast.
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return n;
                         });

}  // namespace
