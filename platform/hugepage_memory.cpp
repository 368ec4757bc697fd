// The contiguous-memory backend of a PC (platform/hardware.h): DMA buffers
// carved out of huge pages of a hugetlbfs mount (BISS_HUGETLBFS, default
// /dev/hugepages), with their physical addresses from /proc/self/pagemap.
//
// Each huge page is one file of the mount, "biss-dma.PID.START.N" (the
// process's pid and start time, so that a later process can tell whether its
// maker still runs). Allocations are carved out of the pages first fit,
// 4 KiB aligned, after the page's first 4 KiB, which hold the page's record:
// its maker and the PCI functions the maker had claimed. A page goes back to
// the kernel when its last allocation is freed (the file is removed).
//
// A process that dies while its cards run (SIGKILL included) leaves them
// writing into its buffers: nothing on a PC stops a card when its driver
// dies. Its page files outlive it, so the pages stay reserved and the kernel
// hands them to no one. A later process gives them back:
//  - the pages of a dead process that had claimed no function, at once (no
//    card of its could have been started);
//  - the others once that later process has freed all of its own buffers
//    while holding the claims of every function the dead process had claimed:
//    a process frees a buffer only after stopping the card that writes into
//    it (the system's release stops both engines first), so those cards no
//    longer target the dead process's pages.
// A page of a dead process that no later run frees stays until it is
// removed by hand (docs/hardware.md).
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/hardware.h"
#include "platform/process_identity.h"
#include "platform/rtapi.h"

namespace {

using rtplatform::kMaxClaims;
using rtplatform::PciFunctionId;

constexpr long kHugetlbfsMagic = 0x958458f6;  // HUGETLBFS_MAGIC
constexpr uint64_t kSmallPage = 4096;
constexpr uint64_t kRecordBytes = kSmallPage;  // each page's first 4 KiB
constexpr uint32_t kRecordMagic = 0x414D4442;  // "BDMA"
constexpr const char* kPrefix = "biss-dma.";

// The first bytes of every page: whose it is and which functions its maker
// had claimed. Written by the maker before any card of it can target the
// page; read (by pread of the file) only once the maker has ended.
struct PageRecord {
    uint32_t magic;
    uint32_t claimCount;
    int32_t pid;
    uint32_t pad;
    uint64_t start;
    PciFunctionId claims[kMaxClaims];
};
static_assert(sizeof(PageRecord) <= kRecordBytes);

struct Range {
    uint64_t offset;  // from the page's first byte
    uint64_t length;  // bytes asked for
    uint64_t reserved;
};

struct Page {
    uint8_t* base;
    uint64_t size;
    uint64_t physical;
    std::string name;
    std::vector<Range> ranges;  // by offset
};

bool ParsePageName(const char* name, int* pid, uint64_t* start) {
    int p = 0;
    unsigned long long s = 0, n = 0;
    int used = 0;
    if (std::strncmp(name, kPrefix, std::strlen(kPrefix)) != 0) return false;
    if (std::sscanf(name + std::strlen(kPrefix), "%d.%llu.%llu%n", &p, &s, &n, &used) != 3) return false;
    if (name[std::strlen(kPrefix) + static_cast<size_t>(used)] != '\0' || p <= 0) return false;
    *pid = p;
    *start = s;
    return true;
}

class HugePageAllocator final : public rtplatform::ContiguousMemory {
public:
    void Select(const std::string& mount) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (mount == mount_ || !pages_.empty()) return;  // the pages held stay where they are
        if (dir_ >= 0) close(dir_);
        dir_ = -1;
        mount_ = mount;
    }

    void* Allocate(ULONG length, uint64_t highest) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (length == 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        if (!OpenMount()) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        Collect(nullptr, 0);
        const uint64_t reserve = (uint64_t{length} + kSmallPage - 1) & ~(kSmallPage - 1);
        if (reserve > pageSize_ - kRecordBytes) {
            rtplatform::HardwareWarning("warning: %lu bytes of contiguous memory do not fit in one huge page",
                                        static_cast<unsigned long>(length));
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        for (Page& page : pages_) {
            if (void* p = Carve(page, length, reserve, highest)) return p;
        }
        Page page;
        if (!NewPage(&page)) return nullptr;
        if (page.physical + kRecordBytes + length - 1 > highest) {
            rtplatform::HardwareWarning(
                "warning: the huge page had from %s lies at physical 0x%" PRIX64
                ", above the highest address the card can use (0x%" PRIX64 "); it is given back "
                "(docs/hardware.md: huge pages above 4 GiB)",
                mount_.c_str(), page.physical, highest);
            DropPage(page);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        pages_.push_back(std::move(page));
        return Carve(pages_.back(), length, reserve, highest);
    }

    bool Physical(const void* address, uint64_t* physical) override {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto p = reinterpret_cast<uintptr_t>(address);
        for (const Page& page : pages_) {
            const auto base = reinterpret_cast<uintptr_t>(page.base);
            if (p < base || p - base >= page.size) continue;
            const uint64_t offset = p - base;
            for (const Range& r : page.ranges) {
                if (offset >= r.offset && offset - r.offset < r.length) {
                    *physical = page.physical + offset;
                    return true;
                }
            }
        }
        return false;
    }

    bool Free(void* address) override {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto p = reinterpret_cast<uintptr_t>(address);
        for (size_t i = 0; i < pages_.size(); ++i) {
            Page& page = pages_[i];
            const auto base = reinterpret_cast<uintptr_t>(page.base);
            if (p < base || p - base >= page.size) continue;
            for (size_t j = 0; j < page.ranges.size(); ++j) {
                if (page.ranges[j].offset != p - base) continue;
                page.ranges.erase(page.ranges.begin() + static_cast<ptrdiff_t>(j));
                if (page.ranges.empty()) {
                    DropPage(page);
                    pages_.erase(pages_.begin() + static_cast<ptrdiff_t>(i));
                }
                // Every buffer of this process is free, so every card it drove
                // has been stopped: the pages of dead processes whose functions
                // it holds go back now.
                if (pages_.empty()) Collect(claims_, claimCount_);
                return true;
            }
        }
        return false;
    }

    void* MapAllocated(uint64_t, ULONG) override { return nullptr; }

    void NoteClaims(const PciFunctionId* claims, size_t count) override {
        std::lock_guard<std::mutex> lock(mutex_);
        claimCount_ = count < kMaxClaims ? count : kMaxClaims;
        std::memcpy(claims_, claims, claimCount_ * sizeof *claims);
        for (Page& page : pages_) WriteRecord(page);
    }

private:
    // The mount's folder, once: it must be a hugetlbfs (a file of another
    // file system is not physically contiguous).
    bool OpenMount() {
        if (dir_ >= 0) return true;
        const int dir = open(mount_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct statfs fs{};
        if (dir < 0 || fstatfs(dir, &fs) != 0 || fs.f_type != kHugetlbfsMagic || fs.f_bsize < 0 ||
            static_cast<uint64_t>(fs.f_bsize) < 2 * kRecordBytes) {
            rtplatform::HardwareWarning(
                "warning: %s is not a hugetlbfs mount; no contiguous memory can be had (BISS_HUGETLBFS, "
                "docs/hardware.md: huge pages)",
                mount_.c_str());
            if (dir >= 0) close(dir);
            return false;
        }
        dir_ = dir;
        pageSize_ = static_cast<uint64_t>(fs.f_bsize);
        return true;
    }

    // The first place in `page` for `reserve` bytes whose last byte asked for
    // lies at or below `highest`; null when there is none.
    void* Carve(Page& page, ULONG length, uint64_t reserve, uint64_t highest) {
        uint64_t candidate = kRecordBytes;
        size_t at = 0;
        for (; at <= page.ranges.size(); ++at) {
            const uint64_t limit = at < page.ranges.size() ? page.ranges[at].offset : page.size;
            if (limit >= candidate && limit - candidate >= reserve) break;
            if (at < page.ranges.size()) candidate = page.ranges[at].offset + page.ranges[at].reserved;
        }
        if (at > page.ranges.size() || page.physical + candidate + length - 1 > highest) return nullptr;
        page.ranges.insert(page.ranges.begin() + static_cast<ptrdiff_t>(at), Range{candidate, length, reserve});
        return page.base + candidate;
    }

    bool NewPage(Page* page) {
        const pid_t self = getpid();
        char name[96];
        std::snprintf(name, sizeof name, "%s%d.%" PRIu64 ".%" PRIu64, kPrefix, static_cast<int>(self),
                      rtplatform::ProcessStartTime(self), ++sequence_);
        const int fd = openat(dir_, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            rtplatform::HardwareWarning("warning: no huge page file can be made in %s (%s)", mount_.c_str(),
                                        std::strerror(errno));
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return false;
        }
        page->name = name;
        page->size = pageSize_;
        void* p = MAP_FAILED;
        if (ftruncate(fd, static_cast<off_t>(pageSize_)) == 0) {
            // Below 2 GiB where the system allows it, so that the buffers'
            // process addresses fit in 32 bits as the console shows them.
            constexpr int kFlags = MAP_SHARED | MAP_POPULATE;
#ifdef MAP_32BIT
            p = mmap(nullptr, pageSize_, PROT_READ | PROT_WRITE, kFlags | MAP_32BIT, fd, 0);
#endif
            if (p == MAP_FAILED) p = mmap(nullptr, pageSize_, PROT_READ | PROT_WRITE, kFlags, fd, 0);
        }
        const int err = errno;
        close(fd);
        if (p == MAP_FAILED) {
            rtplatform::HardwareWarning(
                "warning: no huge page to be had from %s (%s): reserve some with vm.nr_hugepages "
                "(docs/hardware.md: huge pages)",
                mount_.c_str(), std::strerror(err));
            unlinkat(dir_, name, 0);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return false;
        }
        page->base = static_cast<uint8_t*>(p);
        // Huge pages are never swapped; the lock keeps the mapping's page
        // tables as they are.
        mlock(p, pageSize_);
        if (!PhysicalOf(page)) {
            DropPage(*page);
            return false;
        }
        WriteRecord(*page);
        return true;
    }

    // The page's physical address from /proc/self/pagemap: every 4 KiB of it
    // present, with consecutive frame numbers. The kernel shows frame numbers
    // only to a reader with CAP_SYS_ADMIN (0 to others).
    bool PhysicalOf(Page* page) {
        const int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
        const uint64_t entries = page->size / kSmallPage;
        std::vector<uint64_t> map(entries);
        const off_t at = static_cast<off_t>(reinterpret_cast<uintptr_t>(page->base) / kSmallPage * 8);
        const ssize_t want = static_cast<ssize_t>(entries * 8);
        const bool read = fd >= 0 && pread(fd, map.data(), static_cast<size_t>(want), at) == want;
        if (fd >= 0) close(fd);
        constexpr uint64_t kPresent = uint64_t{1} << 63;
        constexpr uint64_t kFrame = (uint64_t{1} << 55) - 1;
        bool ok = read && (map[0] & kPresent) != 0 && (map[0] & kFrame) != 0;
        if (read && !ok && (map[0] & kPresent) != 0) {
            rtplatform::HardwareWarning(
                "warning: the physical address of DMA memory is hidden: /proc/self/pagemap shows frame numbers "
                "only with CAP_SYS_ADMIN (docs/hardware.md: privileges)");
            SetLastError(ERROR_ACCESS_DENIED);
            return false;
        }
        for (uint64_t i = 1; ok && i < entries; ++i) {
            ok = (map[i] & kPresent) != 0 && (map[i] & kFrame) == (map[0] & kFrame) + i;
        }
        if (!ok) {
            rtplatform::HardwareWarning("warning: the huge page from %s is not one contiguous present range",
                                        mount_.c_str());
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return false;
        }
        page->physical = (map[0] & kFrame) * kSmallPage;
        return true;
    }

    void WriteRecord(Page& page) {
        auto* r = reinterpret_cast<PageRecord*>(page.base);
        r->magic = kRecordMagic;
        r->pid = getpid();
        r->start = rtplatform::ProcessStartTime(getpid());
        std::memcpy(r->claims, claims_, sizeof claims_);
        r->claimCount = static_cast<uint32_t>(claimCount_);
    }

    // Gives the page back to the kernel: once unmapped and unlinked, no one
    // holds it.
    void DropPage(Page& page) {
        munmap(page.base, page.size);
        unlinkat(dir_, page.name.c_str(), 0);
    }

    // Removes the page files of ended processes that no card can target any
    // more: those whose maker claimed no function, and those whose maker's
    // functions are all among `held` (see the head of this file).
    void Collect(const PciFunctionId* held, size_t heldCount) {
        const int fd = openat(dir_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return;
        DIR* dir = fdopendir(fd);
        if (dir == nullptr) {
            close(fd);
            return;
        }
        while (const dirent* e = readdir(dir)) {
            int pid = 0;
            uint64_t start = 0;
            if (!ParsePageName(e->d_name, &pid, &start) || rtplatform::ProcessAlive(pid, start)) continue;
            if (Freeable(e->d_name, pid, start, held, heldCount)) unlinkat(dir_, e->d_name, 0);
        }
        closedir(dir);
    }

    bool Freeable(const char* name, int pid, uint64_t start, const PciFunctionId* held, size_t heldCount) {
        const int fd = openat(dir_, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st{};
        if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            if (fd >= 0) close(fd);
            return false;
        }
        // A file without a page behind it (its maker ended before mapping
        // it) holds nothing a card could target. Reading a page's record
        // does not fault a page in.
        PageRecord r{};
        const bool empty = st.st_blocks == 0;
        const bool read = !empty && pread(fd, &r, sizeof r, 0) == static_cast<ssize_t>(sizeof r);
        close(fd);
        if (empty) return true;
        if (!read) return false;
        // A record never written: its maker ended before the page was
        // handed out, so no card targets it.
        if (r.magic != kRecordMagic || r.pid != pid || r.start != start) return r.magic != kRecordMagic;
        if (r.claimCount > kMaxClaims) return false;
        for (uint32_t i = 0; i < r.claimCount; ++i) {
            bool mine = false;
            for (size_t j = 0; j < heldCount && !mine; ++j) mine = held[j] == r.claims[i];
            if (!mine) return false;
        }
        return true;
    }

    std::mutex mutex_;
    std::string mount_;
    int dir_ = -1;
    uint64_t pageSize_ = 0;
    uint64_t sequence_ = 0;
    std::vector<Page> pages_;
    PciFunctionId claims_[kMaxClaims] = {};
    size_t claimCount_ = 0;
};

HugePageAllocator g_hugePages;

}  // namespace

namespace rtplatform {

ContiguousMemory* HugePageMemory(const std::string& mount) {
    g_hugePages.Select(mount);
    return &g_hugePages;
}

}  // namespace rtplatform
