// The PCI backend over the kernel's sysfs files (platform/hardware.h):
// configuration space through ROOT/bus/pci/devices/0000:BB:DD.F/config,
// windows from that function's `resource` file and through `mmap` of its
// resourceN files, as the kernel offers them to user space (never /dev/mem).
// ROOT is /sys, or the tree a simulated machine serves (BISS_SYSFS_ROOT).
// PCI domain 0 only.
//
// The root is a path from outside, so nothing here leaves it: every file is
// opened beneath the root's descriptor (no absolute path, no "..", no
// symbolic link leads out of it; the kernel's /sys has links that stay in
// it), must be a regular file, and configuration is written only to a
// function that carries the card's identity, has been claimed by this
// process, and whose DMA no IOMMU translates.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/claim_lock.h"
#include "platform/hardware.h"
#include "platform/rtapi.h"
#include "platform/sysfs_paths.h"

namespace {

using rtplatform::PciFunctionId;

// The identity of the card this platform serves: configuration is written to
// no other function, so that a fault of the caller cannot reach the PC's own
// devices (host bridge, disks, network).
constexpr uint16_t kCardVendor = 0x1172;
constexpr uint16_t kCardDevice = 0x4258;

// IORESOURCE_MEM in the flags column of the kernel's `resource` file.
constexpr uint64_t kResourceMemory = 0x200;
constexpr uint32_t kBars = 6;  // lines 0-5 of `resource` are the BARs

constexpr size_t kPage = 4096;

struct Region {
    uint64_t start = 0;
    uint64_t end = 0;
    bool memory = false;
};

// pread or pwrite until `length` bytes are done or the file ends, again on
// EINTR: the bytes done, or -1 when none were and the call failed.
template <typename Io, typename Byte>
ssize_t Whole(Io io, int fd, Byte* buffer, size_t length, off_t offset) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n = io(fd, buffer + done, length - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return done != 0 ? static_cast<ssize_t>(done) : -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

ssize_t ReadAll(int fd, void* buffer, size_t length, off_t offset) {
    return Whole(pread, fd, static_cast<uint8_t*>(buffer), length, offset);
}

ssize_t WriteAll(int fd, const void* buffer, size_t length, off_t offset) {
    return Whole(pwrite, fd, static_cast<const uint8_t*>(buffer), length, offset);
}

bool Regular(int fd) {
    struct stat st{};
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Parses "0000:BB:DD.F".
bool ParseFunctionName(const char* name, PciFunctionId* id) {
    unsigned domain = 0, bus = 0, device = 0, function = 0;
    char end = 0;
    if (std::sscanf(name, "%4x:%2x:%2x.%1u%c", &domain, &bus, &device, &function, &end) != 4) return false;
    if (domain != 0 || bus > 0xFF || device > 0x1F || function > 7) return false;
    *id = PciFunctionId{static_cast<uint8_t>(bus), static_cast<uint8_t>(device), static_cast<uint8_t>(function)};
    return std::strcmp(name, rtplatform::FunctionName(bus, device, function).c_str()) == 0;
}

class SysfsPciAccess final : public rtplatform::PciAccess {
public:
    void Select(const std::string& root) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const HeldClaim& c : claims_) close(c.fd);
        claims_.clear();
        if (root_ >= 0) close(root_);
        root_ = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }

    ULONG ReadConfig(ULONG bus, ULONG slot, void* buffer, ULONG offset, ULONG length) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!BusExists(bus)) return 0;
        const int fd = (slot & ~0xFFu) == 0 ? Open(Id(bus, slot), "config", O_RDONLY) : -1;
        if (fd < 0) {
            // An existing bus without that function: an empty slot.
            const uint8_t none[2] = {0xFF, 0xFF};
            std::memcpy(buffer, none, length < 2 ? length : 2);
            return 2;
        }
        // The bytes the kernel gives: all of them to a reader with
        // CAP_SYS_ADMIN, the first 64 to others.
        const ssize_t n = ReadAll(fd, buffer, length, offset);
        close(fd);
        return n > 0 ? static_cast<ULONG>(n) : 0;
    }

    ULONG WriteConfig(ULONG bus, ULONG slot, const void* buffer, ULONG offset, ULONG length) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!BusExists(bus) || (slot & ~0xFFu) != 0) return 0;
        const PciFunctionId id = Id(bus, slot);
        const std::string name = rtplatform::FunctionName(id.bus, id.device, id.function);
        int fd = ClaimedFile(id);
        if (fd < 0) {
            fd = Open(id, "config", O_RDWR);
            if (fd < 0) {
                if (errno != ENOENT) {
                    rtplatform::HardwareWarning(
                        "warning: PCI function %s: its config file cannot be opened for writing (%s); it is "
                        "not configured (docs/hardware.md: privileges)",
                        name.c_str(), std::strerror(errno));
                }
                return 0;
            }
            if (!Admissible(fd, id, name) || !Claim(fd, id)) {
                close(fd);
                return 0;
            }
        }
        const ssize_t n = WriteAll(fd, buffer, length, offset);
        if (n <= 0) {
            rtplatform::HardwareWarning("warning: PCI function %s: the configuration write failed (%s)", name.c_str(),
                                        n < 0 ? std::strerror(errno) : "nothing written");
            return 0;
        }
        return static_cast<ULONG>(n);
    }

    bool TranslateMemory(ULONG bus, uint64_t address) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (BusExists(bus)) {
            for (const PciFunctionId& id : Functions()) {
                if (id.bus != bus) continue;
                for (const Region& r : Regions(id)) {
                    if (r.memory && address >= r.start && address <= r.end) return true;
                }
            }
        }
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }

    void* MapWindow(uint64_t physical, ULONG length) override {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const PciFunctionId& id : Functions()) {
            const std::vector<Region> regions = Regions(id);
            for (uint32_t i = 0; i < regions.size(); ++i) {
                const Region& r = regions[i];
                if (!r.memory || physical < r.start || physical > r.end || length - 1 > r.end - physical) continue;
                return Map(id, i, physical - r.start, length, physical);
            }
        }
        return nullptr;
    }

    bool WindowPhysical(const void* address, uint64_t* physical) override {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto p = reinterpret_cast<uintptr_t>(address);
        for (const Window& w : windows_) {
            if (p >= w.address && p - w.address < w.length) {
                *physical = w.physical + (p - w.address);
                return true;
            }
        }
        return false;
    }

    size_t Claims(PciFunctionId* out, size_t max) override {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (; n < claims_.size() && n < max; ++n) out[n] = claims_[n].id;
        return n;
    }

private:
    struct HeldClaim {
        PciFunctionId id;
        int fd;  // holds the claim for the process's life
    };
    struct Window {
        uintptr_t address;
        size_t length;
        uint64_t physical;
    };

    static PciFunctionId Id(ULONG bus, ULONG slot) {
        return PciFunctionId{static_cast<uint8_t>(bus), static_cast<uint8_t>(slot & 0x1F),
                             static_cast<uint8_t>((slot >> 5) & 0x7)};
    }

    // The bus exists when ROOT/class/pci_bus/0000:BB does (a link in /sys).
    bool BusExists(ULONG bus) const {
        struct stat st{};
        return root_ >= 0 && bus <= 0xFF &&
               fstatat(root_, rtplatform::BusEntry(bus).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    }

    // A regular file of the function's folder; -1 with errno otherwise.
    int Open(const PciFunctionId& id, const std::string& file, int flags) const {
        if (root_ < 0) {
            errno = ENOENT;
            return -1;
        }
        const int fd = rtplatform::OpenBeneath(
            root_, rtplatform::FunctionDir(id.bus, id.device, id.function) + "/" + file, flags, /*symlinks=*/true);
        if (fd >= 0 && !Regular(fd)) {
            close(fd);
            errno = EINVAL;
            return -1;
        }
        return fd;
    }

    int ClaimedFile(const PciFunctionId& id) const {
        for (const HeldClaim& c : claims_) {
            if (c.id == id) return c.fd;
        }
        return -1;
    }

    // Only the card is ever written, and only where its DMA reaches the
    // physical addresses the platform hands out.
    bool Admissible(int fd, const PciFunctionId& id, const std::string& name) const {
        uint8_t identity[4] = {};
        if (ReadAll(fd, identity, sizeof identity, 0) != sizeof identity) return false;
        const unsigned vendor = identity[0] | identity[1] << 8;
        const unsigned device = identity[2] | identity[3] << 8;
        if (vendor != kCardVendor || device != kCardDevice) {
            rtplatform::HardwareWarning(
                "warning: PCI function %s (%04x:%04x) is not a BiSS card; nothing is written to it", name.c_str(),
                vendor, device);
            return false;
        }
        std::string group;
        if (TranslatingIommu(id, &group)) {
            rtplatform::HardwareWarning(
                "warning: PCI function %s is behind an IOMMU that translates its DMA (%s): a physical address is "
                "not what the card may use; it is not configured (docs/hardware.md: IOMMU)",
                name.c_str(), group.c_str());
            return false;
        }
        return true;
    }

    // True when the function belongs to an IOMMU group whose type is not
    // "identity" (the kernel lets the device use physical addresses only
    // then); `what` names the group and its type. A group whose type cannot
    // be read counts as translating.
    bool TranslatingIommu(const PciFunctionId& id, std::string* what) const {
        const std::string dir = rtplatform::FunctionDir(id.bus, id.device, id.function);
        const int group = rtplatform::OpenBeneath(root_, dir + "/iommu_group", O_PATH | O_DIRECTORY, true);
        if (group < 0) return false;  // no IOMMU group: DMA uses physical addresses
        close(group);
        char link[256] = {};
        const int folder = rtplatform::OpenBeneath(root_, dir, O_PATH | O_DIRECTORY, true);
        const ssize_t n = folder >= 0 ? readlinkat(folder, "iommu_group", link, sizeof link - 1) : -1;
        if (folder >= 0) close(folder);
        const char* number = n > 0 ? std::strrchr(link, '/') : nullptr;
        std::string type = "unknown";
        const int fd = rtplatform::OpenBeneath(root_, dir + "/iommu_group/type", O_RDONLY, true);
        if (fd >= 0) {
            char text[64] = {};
            const ssize_t got = ReadAll(fd, text, sizeof text - 1, 0);
            close(fd);
            if (got > 0) type.assign(text, std::strcspn(text, "\n"));
        }
        *what = "iommu_group " + std::string(number != nullptr ? number + 1 : "?") + ", type " + type;
        return type != "identity";
    }

    bool Claim(int fd, const PciFunctionId& id) {
        // An open file description lock on the whole config file, held by a
        // descriptor that stays open: it goes with the process, SIGKILL
        // included.
        if (claims_.size() >= rtplatform::kMaxClaims || !rtplatform::TakeClaimLock(fd)) {
            rtplatform::WarnClaimedElsewhere(id.bus, id.device, id.function);
            return false;
        }
        claims_.push_back(HeldClaim{id, fd});
        return true;
    }

    // Every function of the tree, in the order of its folder.
    std::vector<PciFunctionId> Functions() const {
        std::vector<PciFunctionId> out;
        if (root_ < 0) return out;
        const int fd = rtplatform::OpenBeneath(root_, "bus/pci/devices", O_RDONLY | O_DIRECTORY, true);
        if (fd < 0) return out;
        DIR* dir = fdopendir(fd);
        if (dir == nullptr) {
            close(fd);
            return out;
        }
        while (const dirent* e = readdir(dir)) {
            PciFunctionId id{};
            if (ParseFunctionName(e->d_name, &id)) out.push_back(id);
        }
        closedir(dir);
        return out;
    }

    // The function's BARs from its `resource` file: one line per region,
    // "0x%016llx 0x%016llx 0x%016llx" start, end, flags.
    std::vector<Region> Regions(const PciFunctionId& id) const {
        std::vector<Region> out;
        const int fd = Open(id, "resource", O_RDONLY);
        if (fd < 0) return out;
        char text[4096] = {};
        const ssize_t n = ReadAll(fd, text, sizeof text - 1, 0);
        close(fd);
        if (n <= 0) return out;
        const char* p = text;
        while (out.size() < kBars && *p != '\0') {
            char* end = nullptr;
            Region r;
            r.start = std::strtoull(p, &end, 16);
            bool ok = end != p;
            p = end;
            r.end = std::strtoull(p, &end, 16);
            ok = ok && end != p;
            p = end;
            const uint64_t flags = std::strtoull(p, &end, 16);
            ok = ok && end != p;
            p = end;
            if (!ok) break;
            r.memory = (flags & kResourceMemory) != 0 && r.end > r.start;
            out.push_back(r);
            while (*p != '\0' && *p != '\n') ++p;
            if (*p == '\n') ++p;
        }
        return out;
    }

    // Maps `length` bytes at `offset` of BAR `bar` through its resourceN
    // file (the kernel maps it uncached).
    void* Map(const PciFunctionId& id, uint32_t bar, uint64_t offset, ULONG length, uint64_t physical) {
        const std::string file = "resource" + std::to_string(bar);
        const std::string name = rtplatform::FunctionName(id.bus, id.device, id.function);
        const int fd = Open(id, file, O_RDWR);
        if (fd < 0) {
            rtplatform::HardwareWarning("warning: PCI function %s: window %u cannot be mapped (%s: %s)", name.c_str(),
                                        bar, file.c_str(), std::strerror(errno));
            return nullptr;
        }
        const uint64_t pageOffset = offset & ~uint64_t{kPage - 1};
        const size_t delta = static_cast<size_t>(offset - pageOffset);
        const size_t mapped = (delta + length + kPage - 1) & ~(kPage - 1);
        void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(pageOffset));
        const int err = errno;
        close(fd);
        if (p == MAP_FAILED) {
            rtplatform::HardwareWarning("warning: PCI function %s: window %u cannot be mapped (%s: %s)", name.c_str(),
                                        bar, file.c_str(), std::strerror(err));
            return nullptr;
        }
        uint8_t* window = static_cast<uint8_t*>(p) + delta;
        windows_.push_back(Window{reinterpret_cast<uintptr_t>(window), length, physical});
        return window;
    }

    std::mutex mutex_;
    int root_ = -1;
    std::vector<HeldClaim> claims_;
    std::vector<Window> windows_;  // mapped for the process's life
};

SysfsPciAccess g_sysfsPci;

}  // namespace

namespace rtplatform {

PciAccess* SysfsPci(const std::string& root) {
    g_sysfsPci.Select(root);
    return &g_sysfsPci;
}

}  // namespace rtplatform
