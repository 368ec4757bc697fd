// The PCI bus of the machine the tests run on, through the platform's sysfs
// backend with nothing set: every function's configuration bytes are the
// kernel's, buses exist as the kernel lists them, and bissacq, which finds
// no card here, writes nothing to any function.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/machine_link.h"
#include "platform/rtapi.h"
#include "tests/support/block.h"
#include "tests/support/child.h"

namespace {

namespace fs = std::filesystem;

struct Function {
    std::string name;  // 0000:BB:DD.F
    ULONG bus, device, function;
};

// Every function of PCI domain 0 the kernel lists.
std::vector<Function> KernelFunctions() {
    std::vector<Function> out;
    for (const auto& entry : fs::directory_iterator("/sys/bus/pci/devices")) {
        const std::string name = entry.path().filename();
        unsigned domain, bus, device, function;
        if (std::sscanf(name.c_str(), "%x:%x:%x.%u", &domain, &bus, &device, &function) == 4 && domain == 0) {
            out.push_back({name, bus, device, function});
        }
    }
    return out;
}

// The bytes a read of the function's config file gives (at most 256).
std::vector<uint8_t> ConfigFile(const std::string& name) {
    std::vector<uint8_t> bytes(256);
    const int fd = open(("/sys/bus/pci/devices/" + name + "/config").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    const ssize_t n = pread(fd, bytes.data(), bytes.size(), 0);
    close(fd);
    bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return bytes;
}

// The config file's bytes once two reads in a row agree (at most five tries).
std::vector<uint8_t> SettledConfigFile(const std::string& name) {
    std::vector<uint8_t> bytes = ConfigFile(name);
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::vector<uint8_t> again = ConfigFile(name);
        if (again == bytes) break;
        bytes = std::move(again);
    }
    return bytes;
}

std::vector<uint8_t> Backend(const Function& f) {
    std::vector<uint8_t> bytes(256);
    const ULONG n = RtGetBusDataByOffset(PCIConfiguration, f.bus, f.device | f.function << 5, bytes.data(), 0, 256);
    bytes.resize(n);
    return bytes;
}

// The hex dump of `lspci -x` (64 bytes) or `-xxx` (256, root only).
std::vector<uint8_t> Lspci(const Function& f, const char* option) {
    char where[16];
    std::snprintf(where, sizeof where, "%02x:%02x.%x", f.bus, f.device, f.function);
    testsupport::Child lspci({"/usr/bin/lspci", option, "-s", where});
    const auto st = lspci.Wait();
    EXPECT_TRUE(st.exited && st.code == 0) << lspci.Err();
    std::vector<uint8_t> bytes;
    std::istringstream lines(lspci.Out());
    std::string line;
    while (std::getline(lines, line)) {
        unsigned offset = 0;
        int used = 0;
        if (line.size() < 4 || line[2] != ':' || line[3] != ' ') continue;  // the dump's rows, not the title
        if (std::sscanf(line.c_str(), "%x:%n", &offset, &used) != 1) continue;
        std::istringstream hex(line.substr(static_cast<size_t>(used)));
        unsigned byte = 0;
        while (hex >> std::hex >> byte) bytes.push_back(static_cast<uint8_t>(byte));
    }
    return bytes;
}

class RealBus : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists("/sys/bus/pci/devices") || KernelFunctions().empty()) {
            GTEST_SKIP() << "this machine shows no PCI functions in /sys";
        }
        unsetenv("RTSIM_MACHINE");
        unsetenv("BISS_SYSFS_ROOT");
        rtplatform::DetachMachine();
    }
    void TearDown() override { rtplatform::DetachMachine(); }
};

TEST_F(RealBus, ConfigurationReadsGiveTheKernelsBytes) {
    size_t functions = 0, bytes = 0;
    for (const Function& f : KernelFunctions()) {
        SCOPED_TRACE(f.name);
        // A bit the device changes on its own (a status bit) may differ
        // between two reads: the comparison counts once two file reads agree.
        std::vector<uint8_t> file, backend;
        for (int attempt = 0; attempt < 5; ++attempt) {
            file = ConfigFile(f.name);
            backend = Backend(f);
            if (file == ConfigFile(f.name)) break;
        }
        ASSERT_GE(file.size(), 64u) << "the kernel gives every reader the first 64 bytes";
        EXPECT_EQ(backend, file);
        // lspci reads in a process of its own, a moment later: a byte the
        // device changed meanwhile is read again.
        auto agrees = [&](const char* option, size_t n) {
            for (int attempt = 0; attempt < 5; ++attempt) {
                const std::vector<uint8_t> dump = Lspci(f, option);
                const std::vector<uint8_t> now = Backend(f);
                if (dump.size() == n && now.size() >= n && std::equal(dump.begin(), dump.end(), now.begin())) {
                    return true;
                }
            }
            return false;
        };
        EXPECT_TRUE(agrees("-x", 64)) << "lspci -x";
        if (geteuid() == 0 && file.size() == 256) {
            EXPECT_TRUE(agrees("-xxx", 256)) << "lspci -xxx";
        }
        ++functions;
        bytes += backend.size();
    }
    std::printf("compared %zu functions, %zu configuration bytes\n", functions, bytes);
    RecordProperty("functions", static_cast<int>(functions));
    RecordProperty("bytes", static_cast<int>(bytes));
}

TEST_F(RealBus, ABusExistsExactlyWhenTheKernelListsIt) {
    int buses = 0;
    for (ULONG bus = 0; bus < 256; ++bus) {
        char entry[64];
        std::snprintf(entry, sizeof entry, "/sys/class/pci_bus/0000:%02x", bus);
        uint8_t h[64];
        const bool listed = fs::exists(fs::symlink_status(entry));
        EXPECT_EQ(RtGetBusDataByOffset(PCIConfiguration, bus, 0, h, 0, 64) != 0, listed) << "bus " << bus;
        buses += listed ? 1 : 0;
    }
    RecordProperty("buses", buses);
}

TEST_F(RealBus, BissacqFindsNoCardHereAndWritesNothing) {
    for (const Function& f : KernelFunctions()) {
        uint8_t h[64];
        RtGetBusDataByOffset(PCIConfiguration, f.bus, f.device | f.function << 5, h, 0, 64);
        if ((h[0] | h[1] << 8) == 0x1172 && (h[2] | h[3] << 8) == 0x4258) GTEST_SKIP() << "this machine has a card";
    }
    // A bit the device changes on its own (a status bit) may differ between
    // two reads: each function's bytes count once two reads agree, before
    // the run and after it.
    std::map<std::string, std::vector<uint8_t>> before;
    for (const Function& f : KernelFunctions()) before[f.name] = SettledConfigFile(f.name);
    testsupport::TestBlock block;
    testsupport::Child bissacq({testsupport::BinDir() + "/bissacq", block.name()},
                               {{"RTSIM_MACHINE", ""}, {"BISS_SYSFS_ROOT", ""}, {"BISS_HUGETLBFS", ""}});
    const auto st = bissacq.Wait();
    ASSERT_TRUE(st.exited);
    EXPECT_EQ(st.code, 5);
    EXPECT_EQ(bissacq.Out(), "WARNING: No BISS card 0 was found in this machine.\n");
    for (const Function& f : KernelFunctions()) {
        std::vector<uint8_t> after;
        for (int attempt = 0; attempt < 5; ++attempt) {
            after = SettledConfigFile(f.name);
            if (after == before[f.name]) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(after, before[f.name]) << f.name << "'s configuration bytes changed";
    }
}

}  // namespace
