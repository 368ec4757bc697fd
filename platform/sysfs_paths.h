// The places of a PCI function in a sysfs tree (the kernel's /sys, or the
// tree a simulated machine serves), and opening a file beneath a tree's root
// without being led out of it.
#pragma once

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

namespace rtplatform {

// "0000:BB:DD.F": the function's name in the tree (PCI domain 0).
inline std::string FunctionName(uint32_t bus, uint32_t device, uint32_t function) {
    char name[32];
    std::snprintf(name, sizeof name, "0000:%02x:%02x.%x", bus & 0xFF, device & 0x1F, function & 0x7);
    return name;
}

// The function's folder, relative to the tree's root.
inline std::string FunctionDir(uint32_t bus, uint32_t device, uint32_t function) {
    return "bus/pci/devices/" + FunctionName(bus, device, function);
}

// The entry that exists when the bus exists, relative to the root.
inline std::string BusEntry(uint32_t bus) {
    char name[48];
    std::snprintf(name, sizeof name, "class/pci_bus/0000:%02x", bus & 0xFF);
    return name;
}

// Opens `path` (relative) beneath the folder `root`: no absolute path, no
// "..", no symbolic link may lead out of it. With `symlinks` false no
// symbolic link is followed at all (a tree the machine made has none; the
// kernel's /sys has links that stay within it). Never blocks: a FIFO in a
// file's place opens at once (and is then refused by the caller's check of
// the file's type); O_NONBLOCK changes nothing for a regular file. -1 with
// errno on failure.
inline int OpenBeneath(int root, const std::string& path, int flags, bool symlinks) {
    open_how how{};
    // (openat2 refuses O_NONBLOCK beside O_PATH, which opens nothing anyway.)
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC | ((flags & O_PATH) != 0 ? 0 : O_NONBLOCK));
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (symlinks ? 0 : RESOLVE_NO_SYMLINKS);
    // EAGAIN: a rename elsewhere in the tree raced the lookup; it is asked again.
    for (int attempt = 0;; ++attempt) {
        const long fd = syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        if ((errno != EINTR && errno != EAGAIN) || attempt == 100) return -1;
    }
}

}  // namespace rtplatform
