// The machine's sysfs-shaped tree (see sim/sysfs_tree.h).
#include "sim/sysfs_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "platform/machine_segment.h"
#include "platform/sysfs_paths.h"

namespace rtsim {
namespace {

using rtmachine::Segment;

// The files of a function's folder the machine makes (and removes).
const char* const kFunctionFiles[] = {"vendor",           "device", "class",  "revision",  "subsystem_vendor",
                                      "subsystem_device", "irq",    "config", "resource",  "resource0",
                                      "resource1",        "resource2"};
// The folders, parents first.
const char* const kFolders[] = {"bus", "bus/pci", "bus/pci/devices", "class", "class/pci_bus"};

// The tree's mark, in its folder: which machine made it (its owner's pid and
// start time), so that only that machine's tree is ever removed.
constexpr const char* kMarkFile = ".rtsim-tree";
std::string MarkOf(const Segment* s) {
    return "rtsim machine tree, owner " + std::to_string(s->ownerPid) + " started at " +
           std::to_string(s->ownerStart) + "\n";
}

// IORESOURCE_MEM | IORESOURCE_SIZEALIGN: a 32-bit non-prefetchable memory BAR.
constexpr unsigned long long kMemoryBarFlags = 0x40200;

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

std::string Errno() { return std::strerror(errno); }

int OpenFolder(int root, const std::string& path) {
    return rtplatform::OpenBeneath(root, path, O_RDONLY | O_DIRECTORY, /*symlinks=*/false);
}

// The folder that holds `path` (opened beneath the root, following no link)
// and the last part of the path; -1 when it cannot be opened.
int OpenParent(int root, const std::string& path, std::string* leaf) {
    const size_t slash = path.rfind('/');
    *leaf = path.substr(slash + 1);
    return slash == std::string::npos ? dup(root) : OpenFolder(root, path.substr(0, slash));
}

void WriteFile(int dir, const char* name, const void* data, size_t length, mode_t mode, off_t size = -1) {
    const int fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) Fail(std::string("cannot make ") + name + ": " + Errno());
    bool ok = write(fd, data, length) == static_cast<ssize_t>(length);
    if (ok && size >= 0) ok = ftruncate(fd, size) == 0;
    const int err = errno;
    close(fd);
    if (!ok) Fail(std::string("cannot write ") + name + ": " + std::strerror(err));
}

void WriteText(int dir, const char* name, const char* format, unsigned long long value) {
    char text[64];
    const int n = std::snprintf(text, sizeof text, format, value);
    WriteFile(dir, name, text, static_cast<size_t>(n), 0444);
}

uint32_t Get16(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8; }

// The folder given must be new, or empty and this user's: rtsim never fills
// or empties a folder that holds anything else.
int PrepareRoot(const std::string& root, bool* made) {
    if (root.empty() || root[0] != '/') Fail("--sysfs: \"" + root + "\" is not an absolute path");
    if (root.size() >= rtmachine::kMaxTreeRoot) Fail("--sysfs: the path is longer than 1023 bytes");
    struct stat st{};
    *made = false;
    if (lstat(root.c_str(), &st) != 0) {
        if (errno != ENOENT) Fail("--sysfs: " + root + ": " + Errno());
        if (mkdir(root.c_str(), 0755) != 0) Fail("--sysfs: cannot make " + root + ": " + Errno());
        *made = true;
    } else if (S_ISLNK(st.st_mode)) {
        Fail("--sysfs: " + root + " is a symbolic link; give the folder itself");
    } else if (!S_ISDIR(st.st_mode)) {
        Fail("--sysfs: " + root + " is not a folder");
    }
    const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat now{};
    if (fd < 0 || fstat(fd, &now) != 0) {
        const std::string why = Errno();
        if (fd >= 0) close(fd);
        Fail("--sysfs: cannot open " + root + ": " + why);
    }
    if (now.st_uid != geteuid()) {
        close(fd);
        Fail("--sysfs: " + root + " is not owned by this user");
    }
    if (!*made) {
        const int listing = dup(fd);
        DIR* d = listing >= 0 ? fdopendir(listing) : nullptr;
        bool empty = d != nullptr;
        while (d != nullptr && empty) {
            const dirent* e = readdir(d);
            if (e == nullptr) break;
            empty = std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0;
        }
        if (d != nullptr) closedir(d);
        if (!empty) {
            close(fd);
            Fail("--sysfs: " + root + " is not empty; give a new or empty folder");
        }
    }
    return fd;
}

// One line of the kernel's `resource` file per region: six BARs and the ROM.
std::string ResourceText(const Segment* s, const rtmachine::PciFunction& f) {
    std::string text;
    char line[80];
    for (uint32_t b = 0; b < 7; ++b) {
        unsigned long long start = 0, end = 0, flags = 0;
        if (f.card >= 0 && b < rtmachine::kBarsPerCard) {
            start = s->cards[f.card].barPhysical[b];
            end = start + rtmachine::kBarSize - 1;
            flags = kMemoryBarFlags;
        }
        std::snprintf(line, sizeof line, "0x%016llx 0x%016llx 0x%016llx\n", start, end, flags);
        text += line;
    }
    return text;
}

void MakeFunction(int devices, const Segment* s, const rtmachine::PciFunction& f) {
    const std::string name = rtplatform::FunctionName(f.bus, f.device, f.function);
    if (mkdirat(devices, name.c_str(), 0755) != 0) Fail("cannot make " + name + ": " + Errno());
    const int dir = openat(devices, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) Fail("cannot open " + name + ": " + Errno());
    try {
        const uint8_t* c = f.config;
        WriteText(dir, "vendor", "0x%04llx\n", Get16(c));
        WriteText(dir, "device", "0x%04llx\n", Get16(c + 2));
        WriteText(dir, "class", "0x%06llx\n", uint32_t{c[0x09]} | uint32_t{c[0x0A]} << 8 | uint32_t{c[0x0B]} << 16);
        WriteText(dir, "revision", "0x%02llx\n", c[0x08]);
        WriteText(dir, "subsystem_vendor", "0x%04llx\n", Get16(c + 0x2C));
        WriteText(dir, "subsystem_device", "0x%04llx\n", Get16(c + 0x2E));
        WriteText(dir, "irq", "%llu\n", 0);
        WriteFile(dir, "config", c, rtmachine::kConfigSpaceSize, 0644);
        const std::string resource = ResourceText(s, f);
        WriteFile(dir, "resource", resource.data(), resource.size(), 0444);
        if (f.card >= 0) {
            const rtmachine::CardState& card = s->cards[f.card];
            for (uint32_t b = 0; b < rtmachine::kBarsPerCard; ++b) {
                // An unmappable BAR has no file: its window cannot be mapped.
                if ((card.unmappableBars & (1u << b)) != 0) continue;
                const std::string file = "resource" + std::to_string(b);
                WriteFile(dir, file.c_str(), "", 0, 0600, rtmachine::kBarSize);
            }
        }
    } catch (...) {
        close(dir);
        throw;
    }
    close(dir);
}

// Removes what the machine made in the tree at `rootPath`, by name; an entry
// that is no longer what it made (a link in place of a folder) is left.
void RemoveTree(const std::string& rootPath, bool made, const Segment* s) {
    const int root = open(rootPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root < 0) return;
    // Only the tree this machine made: a folder put in the place since
    // (another machine's tree, say) does not carry its mark.
    char mark[128] = {};
    const int markFd = openat(root, kMarkFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    const ssize_t n = markFd >= 0 ? read(markFd, mark, sizeof mark - 1) : -1;
    if (markFd >= 0) close(markFd);
    if (n <= 0 || MarkOf(s) != std::string(mark, static_cast<size_t>(n))) {
        close(root);
        return;
    }
    const int devices = OpenFolder(root, "bus/pci/devices");
    for (uint32_t i = 0; devices >= 0 && i < s->functionCount && i < rtmachine::kMaxFunctions; ++i) {
        const rtmachine::PciFunction& f = s->functions[i];
        const std::string name = rtplatform::FunctionName(f.bus, f.device, f.function);
        const int dir = openat(devices, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir < 0) continue;
        for (const char* file : kFunctionFiles) unlinkat(dir, file, 0);
        close(dir);
        unlinkat(devices, name.c_str(), AT_REMOVEDIR);
    }
    if (devices >= 0) close(devices);
    const int buses = OpenFolder(root, "class/pci_bus");
    for (uint32_t b = 0; buses >= 0 && b < rtmachine::kMaxBuses; ++b) {
        if (s->busPresent[b] == 0) continue;
        char name[16];
        std::snprintf(name, sizeof name, "0000:%02x", b);
        unlinkat(buses, name, AT_REMOVEDIR);
    }
    if (buses >= 0) close(buses);
    for (size_t i = std::size(kFolders); i-- > 0;) {
        std::string leaf;
        const int parent = OpenParent(root, kFolders[i], &leaf);
        if (parent < 0) continue;
        unlinkat(parent, leaf.c_str(), AT_REMOVEDIR);
        close(parent);
    }
    unlinkat(root, kMarkFile, 0);
    close(root);
    if (made) rmdir(rootPath.c_str());
}

}  // namespace

// A function's config file as the machine serves it: the file's mapping and
// the bytes the machine last put there.
struct SysfsTree::Served {
    uint32_t function = 0;
    uint8_t* file = nullptr;
    uint8_t bytes[rtmachine::kConfigSpaceSize] = {};
    int lock = -1;  // a card whose configuration write fails: the machine holds its claim
};

std::unique_ptr<SysfsTree> SysfsTree::Make(const std::string& root, Segment* s, uint8_t* base) {
    bool made = false;
    const int rootFd = PrepareRoot(root, &made);
    std::unique_ptr<SysfsTree> tree(new SysfsTree);
    tree->seg_ = s;
    std::memcpy(s->treeRoot, root.c_str(), root.size() + 1);
    s->treeRootMade = made ? 1 : 0;
    try {
        const std::string mark = MarkOf(s);
        WriteFile(rootFd, kMarkFile, mark.data(), mark.size(), 0444);
        for (const char* folder : kFolders) {
            std::string leaf;
            const int parent = OpenParent(rootFd, folder, &leaf);
            const bool ok = parent >= 0 && mkdirat(parent, leaf.c_str(), 0755) == 0;
            const int err = errno;
            if (parent >= 0) close(parent);
            if (!ok) Fail(std::string("cannot make ") + folder + ": " + std::strerror(err));
        }
        const int buses = OpenFolder(rootFd, "class/pci_bus");
        for (uint32_t b = 0; b < rtmachine::kMaxBuses; ++b) {
            char name[16];
            std::snprintf(name, sizeof name, "0000:%02x", b);
            if (s->busPresent[b] != 0 && mkdirat(buses, name, 0755) != 0) {
                close(buses);
                Fail(std::string("cannot make class/pci_bus/") + name + ": " + Errno());
            }
        }
        close(buses);
        const int devices = OpenFolder(rootFd, "bus/pci/devices");
        try {
            for (uint32_t i = 0; i < s->functionCount; ++i) MakeFunction(devices, s, s->functions[i]);
        } catch (...) {
            close(devices);
            throw;
        }
        close(devices);
        if (!rtmachine::OverlayTreeWindows(base, s)) Fail("cannot map the cards' resource files");
        tree->served_.resize(s->functionCount);
        for (uint32_t i = 0; i < s->functionCount; ++i) {
            const rtmachine::PciFunction& f = s->functions[i];
            Served& served = tree->served_[i];
            served.function = i;
            std::memcpy(served.bytes, f.config, sizeof served.bytes);
            const int fd = rtplatform::OpenBeneath(rootFd, rtmachine::TreeFunctionDir(f) + "/config", O_RDWR, false);
            void* p = fd < 0 ? MAP_FAILED
                             : mmap(nullptr, rtmachine::kConfigSpaceSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (p == MAP_FAILED) {
                if (fd >= 0) close(fd);
                Fail("cannot map a config file: " + Errno());
            }
            served.file = static_cast<uint8_t*>(p);
            if (f.card >= 0 && s->cards[f.card].configWriteFails != 0) {
                // The only way a write the kernel would accept fails for
                // root: the function is claimed (by the machine itself), so a
                // process's configuration write reports 0 bytes.
                struct flock claim{};
                claim.l_type = F_WRLCK;
                claim.l_whence = SEEK_SET;
                if (fcntl(fd, F_OFD_SETLK, &claim) != 0) {
                    close(fd);
                    Fail("cannot lock a config file: " + Errno());
                }
                served.lock = fd;
            } else {
                close(fd);
            }
        }
    } catch (...) {
        close(rootFd);
        tree.reset();  // removes what was made
        throw;
    }
    close(rootFd);
    return tree;
}

SysfsTree::~SysfsTree() {
    for (Served& served : served_) {
        if (served.file != nullptr) munmap(served.file, rtmachine::kConfigSpaceSize);
        if (served.lock >= 0) close(served.lock);
    }
    RemoveTreeOf(seg_);
}

void SysfsTree::Poll() {
    for (Served& served : served_) {
        rtmachine::PciFunction& f = seg_->functions[served.function];
        uint8_t seen[rtmachine::kConfigSpaceSize];
        for (uint32_t i = 0; i < sizeof seen; ++i) seen[i] = __atomic_load_n(served.file + i, __ATOMIC_RELAXED);
        // Nothing written on either side since the last poll: nothing to do
        // (the common case, without the machine's lock; the machine's bytes
        // are read as single bytes, as a writer under the lock stores them).
        bool same = std::memcmp(seen, served.bytes, sizeof seen) == 0;
        for (uint32_t i = 0; same && i < sizeof seen; ++i) {
            same = __atomic_load_n(f.config + i, __ATOMIC_RELAXED) == served.bytes[i];
        }
        if (same) continue;
        uint8_t keep[rtmachine::kConfigSpaceSize];
        {
            rtmachine::MachineLock lock(seg_);
            // Bytes a process wrote since the last poll, by the function's
            // rules; a function whose writes fail takes none.
            const bool writable = f.card < 0 || seg_->cards[f.card].configWriteFails == 0;
            for (uint32_t i = 0; writable && i < sizeof seen; ++i) {
                if (seen[i] != served.bytes[i]) rtmachine::ApplyConfigWrite(f, i, &seen[i], 1);
            }
            std::memcpy(keep, f.config, sizeof keep);
        }
        // Serve what the machine keeps. Byte by byte, and only where the file
        // still holds what this poll saw: a byte a process writes meanwhile
        // is not lost but taken at the next poll.
        for (uint32_t i = 0; i < sizeof keep; ++i) {
            uint8_t expected = seen[i];
            if (keep[i] != expected) {
                __atomic_compare_exchange_n(served.file + i, &expected, keep[i], false, __ATOMIC_RELAXED,
                                            __ATOMIC_RELAXED);
            }
        }
        std::memcpy(served.bytes, keep, sizeof keep);
    }
}

void RemoveTreeOf(const Segment* s) {
    if (s == nullptr || s->treeRoot[0] == '\0') return;
    char root[rtmachine::kMaxTreeRoot];
    std::memcpy(root, s->treeRoot, sizeof root);
    root[sizeof root - 1] = '\0';
    RemoveTree(root, s->treeRootMade != 0, s);
}

}  // namespace rtsim
