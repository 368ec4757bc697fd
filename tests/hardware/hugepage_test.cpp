// Contiguous memory from huge pages of the real kernel: a private hugetlbfs
// mount in a temporary folder, two pages reserved for the test and given back
// after it (also when it fails). Needs root; skips with one reason where the
// machine cannot mount hugetlbfs or reserve two huge pages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/machine_link.h"
#include "platform/rtapi.h"
#include "sim/machine.h"
#include "tests/sim/sim_fixture.h"
#include "tests/support/block.h"
#include "tests/support/child.h"
#include "tests/support/hugepage_pool.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kHugePage = 2u << 20;
constexpr int kPages = 2;  // the test's mount holds at most these
// The pool is raised by one page more than the mount may hold: another
// program that maps a page for a moment (bisshost doctor does) does not
// take one the test counts on.
constexpr int kPoolRaise = kPages + 1;
constexpr const char* kPool = "/proc/sys/vm/nr_hugepages";

using simtest::Large;

uint64_t Physical(const void* p) { return static_cast<uint64_t>(RtGetPhysicalAddress(const_cast<void*>(p)).QuadPart); }

long ReadPool() {
    std::ifstream in(kPool);
    long n = -1;
    in >> n;
    return n;
}

bool WritePool(long n) {
    std::ofstream out(kPool);
    out << n << "\n";
    out.flush();
    return static_cast<bool>(out);
}

// Where a page the allocator refused for the card's 4 GiB limit lay, read
// from its warning ("... lies at physical 0x..., above the highest address
// the card can use (0xFFFFFFFF) ..."); none without that warning.
std::optional<uint64_t> RefusedPageAt(const std::string& err) {
    static const std::regex warning(
        "lies at physical 0x([0-9A-F]+), above the highest address the card can use \\(0xFFFFFFFF\\)");
    std::smatch m;
    if (!std::regex_search(err, m, warning)) return std::nullopt;
    return std::stoull(m[1].str(), nullptr, 16);
}

// A refusal for the 4 GiB limit is right only for a page whose last byte
// lies above it.
void ExpectRefusedPageAbove4GiB(const std::string& err) {
    const std::optional<uint64_t> at = RefusedPageAt(err);
    ASSERT_TRUE(at.has_value()) << "no warning says where the refused page lay: " << err;
    EXPECT_GT(*at + kHugePage - 1, 0xFFFFFFFFull) << "a page below 4 GiB was refused: " << err;
    std::printf("the refused page lay at physical 0x%" PRIX64 "\n", *at);
}

// The frame of every 4 KiB of [p, p + length) from this process's pagemap.
std::vector<uint64_t> Frames(const void* p, size_t length) {
    std::vector<uint64_t> entries(length / 4096);
    const int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const off_t at = static_cast<off_t>(reinterpret_cast<uintptr_t>(p) / 4096 * 8);
    EXPECT_EQ(pread(fd, entries.data(), entries.size() * 8, at), static_cast<ssize_t>(entries.size() * 8));
    close(fd);
    for (uint64_t& e : entries) e = (e >> 63) != 0 ? e & ((uint64_t{1} << 55) - 1) : 0;
    return entries;
}

// Runs `body` in a child process; its result is the child's exit code.
int InChild(const std::function<int()>& body) {
    const pid_t child = fork();
    if (child == 0) {
        rtplatform::DetachMachine();
        _exit(body());
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class HugePages : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to mount hugetlbfs and reserve huge pages";
        // One test at a time changes the pool, in every test process: the
        // pool is the machine's.
        lock_ = std::make_unique<testsupport::HugePagePoolLock>();
        ASSERT_TRUE(lock_->locked());
        char dir[] = "/tmp/bisstest-hugetlbfs-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        mount_ = dir;
        const std::string options = "size=" + std::to_string(kPages * 2) + "M,mode=0700";
        if (mount("none", dir, "hugetlbfs", 0, options.c_str()) != 0) {
            const int err = errno;
            rmdir(dir);
            mount_.clear();
            GTEST_SKIP() << "cannot mount hugetlbfs: " << std::strerror(err);
        }
        mounted_ = true;
        // Raised by what the test needs relative to what the pool holds, and
        // lowered by as much at the end: a number someone else set stays theirs.
        const long before = ReadPool();
        ASSERT_GE(before, 0);
        WritePool(before + kPoolRaise);
        raised_ = ReadPool() - before;
        if (raised_ < kPoolRaise) {
            GTEST_SKIP() << "cannot reserve " << kPoolRaise << " huge pages (got " << raised_ << ")";
        }
        setenv("BISS_HUGETLBFS", mount_.c_str(), 1);
        unsetenv("RTSIM_MACHINE");
        unsetenv("BISS_SYSFS_ROOT");
        rtplatform::DetachMachine();
    }

    void TearDown() override {
        machine_.reset();
        rtplatform::DetachMachine();
        unsetenv("BISS_HUGETLBFS");
        unsetenv("BISS_SYSFS_ROOT");
        if (mounted_) umount2(mount_.c_str(), MNT_DETACH);
        if (!mount_.empty()) rmdir(mount_.c_str());
        if (raised_ > 0) WritePool(ReadPool() - raised_);
        lock_.reset();
    }

    // Huge pages of the mount in use.
    long PagesUsed() {
        struct statfs fs{};
        EXPECT_EQ(statfs(mount_.c_str(), &fs), 0);
        return static_cast<long>(fs.f_blocks - fs.f_bfree);
    }
    std::vector<std::string> Files() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(mount_)) names.push_back(e.path().filename());
        return names;
    }
    void ExpectNothingReserved() {
        EXPECT_EQ(PagesUsed(), 0);
        EXPECT_TRUE(Files().empty());
    }

    // A machine with two cards serving its tree; the platform's PCI calls go
    // through the sysfs code at it, memory from the real huge pages.
    void StartTreeMachine() {
        rtsim::StartOptions options;
        options.sysfsRoot = "/tmp/" + testsupport::UniqueName("bisstest-hptree");
        machine_ = rtsim::Machine::Start(testsupport::UniqueName("bisstest-hp"), "", options);
        setenv("BISS_SYSFS_ROOT", options.sysfsRoot.c_str(), 1);
        rtplatform::DetachMachine();
    }

    std::unique_ptr<testsupport::HugePagePoolLock> lock_;
    std::string mount_;
    bool mounted_ = false;
    long raised_ = 0;
    std::unique_ptr<rtsim::Machine> machine_;
};

TEST_F(HugePages, BuffersArePhysicallyContiguousCarvedFirstFitAndGoBackWhenFreed) {
    auto* a = static_cast<uint8_t*>(RtAllocateContiguousMemory(0x2000, Large(~0ull)));
    ASSERT_NE(a, nullptr);
    const uint64_t pa = Physical(a);
    ASSERT_NE(pa, 0u);
    EXPECT_EQ(pa % 4096, 0u);
    std::printf("a huge page lies at physical 0x%" PRIX64 "\n", pa - 0x1000);
    RecordProperty("page_physical", std::to_string(pa - 0x1000));
    const std::vector<uint64_t> frames = Frames(a, 0x2000);
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i] * 4096, pa + i * 4096) << "4 KiB page " << i;
    EXPECT_EQ(Physical(a + 100), pa + 100);
    EXPECT_EQ(PagesUsed(), 1);
    EXPECT_EQ(Files().size(), 1u);

    // More buffers come from the same page, first fit, 4 KiB aligned, each
    // within the highest address it accepts.
    auto* b = static_cast<uint8_t*>(RtAllocateContiguousMemory(0x2000, Large(~0ull)));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(Physical(b), pa + 0x2000);
    auto* c = static_cast<uint8_t*>(RtAllocateContiguousMemory(0x10, Large(pa + 0x4000 + 0xF)));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(Physical(c), pa + 0x4000);
    EXPECT_FALSE(RtFreeContiguousMemory(b + 4)) << "only a buffer's first byte frees it";
    EXPECT_TRUE(RtFreeContiguousMemory(b));
    auto* d = static_cast<uint8_t*>(RtAllocateContiguousMemory(0x1000, Large(~0ull)));
    EXPECT_EQ(Physical(d), pa + 0x2000) << "the freed place first";
    EXPECT_EQ(PagesUsed(), 1);
    for (uint8_t* p : {a, c, d}) EXPECT_TRUE(RtFreeContiguousMemory(p));
    ExpectNothingReserved();
    EXPECT_EQ(Physical(a), 0u) << "freed memory has no physical address";
}

TEST_F(HugePages, TheHighestAcceptableAddressIsHonoured) {
    // No huge page lies within the first 2 MiB of physical memory: the page
    // had is given back and the request fails.
    SetLastError(0);
    EXPECT_EQ(RtAllocateContiguousMemory(0x2000, Large(0x1FFFFF)), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    ExpectNothingReserved();
    // The card's limit: 4 GiB. Where the pool's page lies decides; a refusal
    // is checked against where its warning says the page lay.
    void* p = nullptr;
    DWORD error = 0;
    const std::string err = testsupport::CaptureStderr([&] {
        p = RtAllocateContiguousMemory(0x2000, Large(0xFFFFFFFF));
        error = GetLastError();
    });
    if (p != nullptr) {
        EXPECT_LE(Physical(p) + 0x2000 - 1, 0xFFFFFFFFu);
        std::printf("the 4 GiB rule: a page below 4 GiB, buffer at 0x%" PRIX64 "\n", Physical(p));
        EXPECT_TRUE(RtFreeContiguousMemory(p));
    } else {
        EXPECT_EQ(error, ERROR_NOT_ENOUGH_MEMORY);
        std::printf("the 4 GiB rule: the page had lay above 4 GiB and was given back\n");
        ExpectRefusedPageAbove4GiB(err);
    }
    RecordProperty("below_4GiB", p != nullptr ? 1 : 0);
    ExpectNothingReserved();
}

TEST_F(HugePages, WithoutAPageToBeHadOrAHugetlbfsTheAllocationFailsCleanly) {
    // The mount holds two pages: a third request of a whole page's room fails.
    std::vector<void*> held;
    for (int i = 0; i < kPages; ++i) {
        held.push_back(RtAllocateContiguousMemory(static_cast<ULONG>(kHugePage - 0x1000), Large(~0ull)));
        ASSERT_NE(held.back(), nullptr) << "page " << i;
    }
    SetLastError(0);
    EXPECT_EQ(RtAllocateContiguousMemory(static_cast<ULONG>(kHugePage - 0x1000), Large(~0ull)), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(RtAllocateContiguousMemory(static_cast<ULONG>(kHugePage), Large(~0ull)), nullptr)
        << "more than a page's room";
    EXPECT_EQ(Files().size(), static_cast<size_t>(kPages)) << "the failed requests left no file";
    for (void* p : held) EXPECT_TRUE(RtFreeContiguousMemory(p));
    ExpectNothingReserved();

    // A folder that is not a hugetlbfs is not physically contiguous memory.
    setenv("BISS_HUGETLBFS", "/tmp", 1);
    rtplatform::DetachMachine();
    EXPECT_EQ(InChild([] { return RtAllocateContiguousMemory(0x2000, Large(~0ull)) == nullptr ? 0 : 1; }), 0);
}

TEST_F(HugePages, WithoutCapSysAdminTheFrameNumbersAreHiddenAndTheAllocationFailsCleanly) {
    const int code = InChild([] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        if (syscall(SYS_capget, &header, data) != 0) return 2;
        data[CAP_SYS_ADMIN / 32].effective &= ~(1u << (CAP_SYS_ADMIN % 32));
        if (syscall(SYS_capset, &header, data) != 0) return 3;
        SetLastError(0);
        if (RtAllocateContiguousMemory(0x2000, Large(~0ull)) != nullptr) return 4;
        return GetLastError() == ERROR_ACCESS_DENIED ? 0 : 5;
    });
    EXPECT_EQ(code, 0);
    ExpectNothingReserved();
}

// The pages of a process killed while its cards run stay reserved: no one
// gets its buffers while a card may write into them. Later runs take the
// page over and carve their buffers out of the rest of it (the pool may hold
// no other page); the dead buffers go back once a later run has stopped
// every card the dead ones had claimed, at the end of its release.
TEST_F(HugePages, AKilledProcessKeepsItsBuffersUntilALaterRunHasStoppedItsCards) {
    StartTreeMachine();
    const auto status = machine_->Status();
    ASSERT_EQ(status.cards.size(), 2u);
    // Where the drivers' buffers lay, written by the children.
    auto* seen = static_cast<uint64_t*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(seen, MAP_FAILED);
    // A driver: takes a buffer (none of it on a buffer in `avoid`), claims
    // the cards it is given (their configuration write), starts each into
    // the buffer; with `release`, then stops them and frees the buffer. 0
    // when all went well.
    struct Driver {
        std::vector<ULONG> devices;
        bool release;
        uint64_t* report;
        std::vector<uint64_t> avoid;
        int operator()(const rtsim::MachineStatus& st) const {
            void* buffer = RtAllocateContiguousMemory(0x2000, Large(~0ull));
            if (buffer == nullptr) return 10;
            *report = Physical(buffer);
            for (uint64_t a : avoid) {
                if (*report < a + 0x2000 && a < *report + 0x2000) return 15;
            }
            std::vector<volatile uint32_t*> windows;
            for (ULONG device : devices) {
                uint8_t h[64];
                if (RtGetBusDataByOffset(PCIConfiguration, 0, device, h, 0, 64) != 64) return 11;
                h[4] = 0x17;
                if (RtSetBusDataByOffset(PCIConfiguration, 0, device, h, 0, 64) != 64) return 12;
                const auto& card = st.cards[device == 4 ? 0 : 1];
                auto* bar1 = static_cast<volatile uint32_t*>(RtMapMemory(Large(card.barPhysical[1]), 0x1000, 0));
                if (bar1 == nullptr) return 13;
                windows.push_back(bar1);
                bar1[0x08 / 4] = static_cast<uint32_t>(*report);
                bar1[0x0C / 4] = 120;
                bar1[0x10 / 4] = 0x100;
                bar1[0x04 / 4] = 2;
                bar1[0x48 / 4] = 1;
            }
            if (!release) return 0;
            for (volatile uint32_t* bar1 : windows) bar1[0x48 / 4] = 0;
            return RtFreeContiguousMemory(buffer) ? 0 : 14;
        }
    };
    int up[2];
    ASSERT_EQ(pipe(up), 0);
    const pid_t dead = fork();
    if (dead == 0) {
        rtplatform::DetachMachine();
        const char result = static_cast<char>(Driver{{4, 5}, false, &seen[0], {}}(status));
        if (write(up[1], &result, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    // The parent's write end closed at once: a child that dies before it
    // writes ends the read below (0 bytes) instead of leaving it waiting.
    close(up[1]);
    char result = -1;
    const ssize_t got = dead > 0 ? read(up[0], &result, 1) : -1;
    close(up[0]);
    ASSERT_GE(dead, 0);
    ASSERT_EQ(got, 1) << "the driver ended before it reported";
    EXPECT_EQ(result, 0);
    ASSERT_EQ(kill(dead, SIGKILL), 0);
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    ASSERT_EQ(Files().size(), 1u);
    EXPECT_EQ(Files()[0].rfind("biss-dma." + std::to_string(dead) + ".", 0), 0u) << Files()[0];
    EXPECT_EQ(PagesUsed(), 1) << "the killed process's page stays reserved";

    // Later runs that release cleanly, one that claims no card and one that
    // claims card 0 only: card 1 may still write into the dead buffer, which
    // stays; their own buffers come from the same page, beside it.
    EXPECT_EQ(InChild([&] { return Driver{{}, true, &seen[1], {seen[0]}}(status); }), 0);
    EXPECT_EQ(InChild([&] { return Driver{{4}, true, &seen[2], {seen[0]}}(status); }), 0);
    EXPECT_EQ(PagesUsed(), 1) << "the dead buffer went back to a run that had not stopped card 1";
    EXPECT_EQ(Files().size(), 1u);
    // A run that claims both and dies too: both dead buffers stay.
    EXPECT_EQ(InChild([&] { return Driver{{4, 5}, false, &seen[3], {seen[0]}}(status); }), 0);
    EXPECT_EQ(PagesUsed(), 1);
    // A clean run that claims both cards and releases them: all goes back.
    EXPECT_EQ(InChild([&] { return Driver{{4, 5}, true, &seen[4], {seen[0], seen[3]}}(status); }), 0);
    ExpectNothingReserved();
    munmap(seen, 4096);
}

// bissacq on the machine's tree with real huge pages: where the pool's page
// lies decides. Above 4 GiB (as on a PC with much memory) the card cannot
// reach it: "RtAllocateContiguousMemory failed.", exit 7, after both cards
// were found and configured, and the page goes back. Below, it runs and a
// stop ends it with 0, both buffers given back.
TEST_F(HugePages, BissacqKeepsTheFourGiBRuleEndToEnd) {
    StartTreeMachine();
    testsupport::TestBlock block;
    testsupport::Child bissacq({testsupport::BinDir() + "/bissacq", block.name()},
                               {{"RTSIM_MACHINE", ""},
                                {"BISS_SYSFS_ROOT", std::getenv("BISS_SYSFS_ROOT")},
                                {"BISS_HUGETLBFS", mount_}});
    ASSERT_TRUE(testsupport::WaitFor([&] {
        const std::string out = bissacq.Out();
        return out.find("RtAllocateContiguousMemory failed.") != std::string::npos ||
               out.find("Card 1 m_pdwMemoryAddr :") != std::string::npos;
    })) << bissacq.Out() << bissacq.Err();
    if (bissacq.Out().find("Card 1 m_pdwMemoryAddr :") != std::string::npos) {
        std::printf("the 4 GiB rule: bissacq's buffers lie below 4 GiB; it runs\n");
        EXPECT_NE(bissacq.Out().find("Card 0 m_llMemoryAddr HighPart:0\n"), std::string::npos);
        BlockStore(block.data()->dwStopFlag, 1u);
        const auto st = bissacq.Wait();
        EXPECT_TRUE(st.exited && st.code == 0) << bissacq.Out();
    } else {
        std::printf("the 4 GiB rule: bissacq's page lay above 4 GiB; exit 7\n");
        const auto st = bissacq.Wait();
        EXPECT_TRUE(st.exited && st.code == 7) << bissacq.Out();
        EXPECT_EQ(bissacq.Out(), "RtAllocateContiguousMemory failed.\n");
        EXPECT_NE(bissacq.Err().find("above the highest address the card can use (0xFFFFFFFF)"), std::string::npos)
            << bissacq.Err();
        ExpectRefusedPageAbove4GiB(bissacq.Err());
        // Both were configured first (the machine takes a write at its next poll).
        EXPECT_TRUE(testsupport::WaitFor([&] {
            const auto cards = machine_->Status().cards;
            return cards.size() == 2 && cards[0].command == 0x0017 && cards[1].command == 0x0017;
        }));
    }
    ExpectNothingReserved();
}

// A dead process that had claimed no card: nothing of it can write into its
// page, which the next allocation of any process gives back.
TEST_F(HugePages, APageOfADeadProcessThatClaimedNoCardGoesAtTheNextAllocation) {
    EXPECT_EQ(InChild([] { return RtAllocateContiguousMemory(0x2000, Large(~0ull)) != nullptr ? 0 : 1; }), 0);
    ASSERT_EQ(Files().size(), 1u) << "a process that ends without freeing leaves its page";
    void* p = RtAllocateContiguousMemory(0x2000, Large(~0ull));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Files().size(), 1u) << "the dead one's page went back";
    EXPECT_TRUE(RtFreeContiguousMemory(p));
    ExpectNothingReserved();
}

}  // namespace
