// The contiguous-memory backend of a PC (platform/hardware.h): DMA buffers
// carved out of huge pages of a hugetlbfs mount (BISS_HUGETLBFS, default
// /dev/hugepages), with their physical addresses from /proc/self/pagemap.
//
// Each huge page is one file of the mount, "biss-dma.PID.START.N" (the
// holding process's pid and start time, so that a later process can tell
// whether it still runs). Buffers are carved out of the pages first fit,
// 4 KiB aligned, after the page's first 4 KiB, which hold the page's record:
// the buffers of the page a card may write into, and the PCI functions whose
// cards may do so (every function its holders had claimed). A page goes back
// to the kernel when it holds no buffer any more (the file is removed).
//
// A process that dies while its cards run (SIGKILL included) leaves them
// writing into its buffers: nothing on a PC stops a card when its driver
// dies. Its page files outlive it, so the pages stay reserved and the kernel
// hands them to no one. A later process
//  - gives back at once a dead process's page that records no buffer, or no
//    claimed function (no card of its could have been started);
//  - takes over the other pages of dead processes when it needs memory: the
//    dead buffers stay reserved in them (listed in the record), the rest of
//    the page is carved anew, so a pool that holds only dead pages still
//    serves a new run;
//  - gives back the dead buffers, and the dead pages it did not take over,
//    once it has freed all of its own buffers while holding the claims of
//    every function recorded for them: a process frees a buffer only after
//    stopping the card that writes into it (the system's release stops both
//    engines first), so those cards no longer target them.
// A page that no later run gives back stays until removed by hand
// (docs/hardware.md).
//
// The record is changed only in ways that keep it a superset of what a card
// may target, whenever the process is killed: a buffer is added before it
// is handed out, a freed one is removed after its card was stopped, claims
// are only ever added.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
constexpr uint32_t kRecordMagic = 0x32414D44;  // "DMA2"
constexpr uint32_t kMaxRanges = 256;           // buffers of one page
constexpr const char* kPrefix = "biss-dma.";

struct RecordRange {
    uint32_t offset;  // from the page's first byte
    uint32_t length;  // bytes reserved (whole 4 KiB pages)
};

// The first bytes of every page. Read by other processes only by pread of
// the file, once its holder has ended.
struct PageRecord {
    uint32_t magic;
    int32_t pid;             // the process that holds the page (informative)
    uint64_t start;
    uint32_t claimCount;
    uint32_t rangeCount;
    PciFunctionId claims[kMaxClaims];
    RecordRange ranges[kMaxRanges];
};
static_assert(sizeof(PageRecord) <= kRecordBytes);

// The store of a record entry is done before the count that shows it; the
// process may be killed between any two.
inline void Ordered() { std::atomic_signal_fence(std::memory_order_seq_cst); }

struct Range {
    uint64_t offset;
    uint64_t length;    // bytes asked for (0 for a buffer taken over)
    uint64_t reserved;
    bool mine;          // false: a dead process's buffer, kept reserved
};

struct Page {
    uint8_t* base = nullptr;
    uint64_t size = 0;
    uint64_t physical = 0;
    std::string name;
    std::vector<Range> ranges;  // by offset
    // The functions whose cards may write into the buffers taken over.
    std::vector<PciFunctionId> inheritedClaims;
    PageRecord* record() const { return reinterpret_cast<PageRecord*>(base); }
};

bool ParsePageName(const char* name, int* pid, uint64_t* start) {
    const size_t prefix = std::strlen(kPrefix);
    int p = 0;
    unsigned long long s = 0, n = 0;
    int used = 0;
    if (std::strncmp(name, kPrefix, prefix) != 0) return false;
    if (std::sscanf(name + prefix, "%d.%llu.%llu%n", &p, &s, &n, &used) != 3) return false;
    if (name[prefix + static_cast<size_t>(used)] != '\0' || p <= 0) return false;
    *pid = p;
    *start = s;
    return true;
}

bool Contains(const std::vector<PciFunctionId>& set, const PciFunctionId& id) {
    for (const PciFunctionId& f : set) {
        if (f == id) return true;
    }
    return false;
}

// A dead process's record as read from its file, and whether it is sound
// (counts within bounds, buffers within the page after the record).
bool ReadRecord(int fd, uint64_t pageSize, PageRecord* r) {
    if (pread(fd, r, sizeof *r, 0) != static_cast<ssize_t>(sizeof *r)) return false;
    if (r->magic != kRecordMagic || r->claimCount > kMaxClaims || r->rangeCount > kMaxRanges) return false;
    for (uint32_t i = 0; i < r->rangeCount; ++i) {
        const RecordRange& g = r->ranges[i];
        if (g.offset < kRecordBytes || g.offset % kSmallPage != 0 || g.length == 0 || g.offset > pageSize ||
            g.length > pageSize - g.offset) {
            return false;
        }
    }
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
        Collect(/*held=*/{});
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
        // The pages of dead processes first: they are reserved anyway.
        while (TakeOverDeadPage()) {
            if (void* p = Carve(pages_.back(), length, reserve, highest)) return p;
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
                if (r.mine && offset >= r.offset && offset - r.offset < r.length) {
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
                if (!page.ranges[j].mine || page.ranges[j].offset != p - base) continue;
                RemoveRange(page, j);
                if (page.ranges.empty()) {
                    DropPage(page);
                    pages_.erase(pages_.begin() + static_cast<ptrdiff_t>(i));
                }
                if (!HoldsBuffers()) Released();
                return true;
            }
        }
        return false;
    }

    void* MapAllocated(uint64_t, ULONG) override { return nullptr; }

    void NoteClaims(const PciFunctionId* claims, size_t count) override {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < count; ++i) {
            if (!Contains(claims_, claims[i])) claims_.push_back(claims[i]);
        }
        for (Page& page : pages_) RecordClaims(page);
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

    bool HoldsBuffers() const {
        for (const Page& page : pages_) {
            for (const Range& r : page.ranges) {
                if (r.mine) return true;
            }
        }
        return false;
    }

    std::string NewName() {
        const pid_t self = getpid();
        char name[96];
        std::snprintf(name, sizeof name, "%s%d.%" PRIu64 ".%" PRIu64, kPrefix, static_cast<int>(self),
                      rtplatform::ProcessStartTime(self), ++sequence_);
        return name;
    }

    // The first place in `page` for `reserve` bytes whose last byte asked for
    // lies at or below `highest`; null when there is none. The record shows
    // the buffer before it is handed out.
    void* Carve(Page& page, ULONG length, uint64_t reserve, uint64_t highest) {
        if (page.record()->rangeCount >= kMaxRanges) return nullptr;
        uint64_t candidate = kRecordBytes;
        size_t at = 0;
        for (; at <= page.ranges.size(); ++at) {
            const uint64_t limit = at < page.ranges.size() ? page.ranges[at].offset : page.size;
            if (limit >= candidate && limit - candidate >= reserve) break;
            if (at < page.ranges.size()) candidate = page.ranges[at].offset + page.ranges[at].reserved;
        }
        if (at > page.ranges.size() || page.physical + candidate + length - 1 > highest) return nullptr;
        page.ranges.insert(page.ranges.begin() + static_cast<ptrdiff_t>(at), Range{candidate, length, reserve, true});
        PageRecord* r = page.record();
        r->ranges[r->rangeCount] = RecordRange{static_cast<uint32_t>(candidate), static_cast<uint32_t>(reserve)};
        Ordered();
        r->rangeCount = r->rangeCount + 1;
        Ordered();
        return page.base + candidate;
    }

    // Removes range j of the page and then its record entry; the entries
    // after it move down one by one, so that every moment's record lists
    // every buffer still held.
    void RemoveRange(Page& page, size_t j) {
        const uint64_t offset = page.ranges[j].offset;
        page.ranges.erase(page.ranges.begin() + static_cast<ptrdiff_t>(j));
        PageRecord* r = page.record();
        for (uint32_t i = 0; i < r->rangeCount; ++i) {
            if (r->ranges[i].offset != offset) continue;
            for (uint32_t k = i; k + 1 < r->rangeCount; ++k) {
                r->ranges[k] = r->ranges[k + 1];
                Ordered();
            }
            r->rangeCount = r->rangeCount - 1;
            Ordered();
            break;
        }
    }

    // Adds this process's claims to the page's record (claims are never
    // removed from a record).
    void RecordClaims(Page& page) {
        PageRecord* r = page.record();
        for (const PciFunctionId& id : claims_) {
            bool there = false;
            for (uint32_t i = 0; i < r->claimCount && !there; ++i) there = r->claims[i] == id;
            if (there || r->claimCount >= kMaxClaims) continue;
            r->claims[r->claimCount] = id;
            Ordered();
            r->claimCount = r->claimCount + 1;
            Ordered();
        }
    }

    // Maps the page file `name` (its page exists), finds its physical address.
    bool MapPage(const std::string& name, Page* page) {
        const int fd = openat(dir_, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return false;
        void* p = MAP_FAILED;
        constexpr int kFlags = MAP_SHARED | MAP_POPULATE;
        // Below 2 GiB where the system allows it, so that the buffers'
        // process addresses fit in 32 bits as the console shows them.
#ifdef MAP_32BIT
        p = mmap(nullptr, pageSize_, PROT_READ | PROT_WRITE, kFlags | MAP_32BIT, fd, 0);
#endif
        if (p == MAP_FAILED) p = mmap(nullptr, pageSize_, PROT_READ | PROT_WRITE, kFlags, fd, 0);
        const int err = errno;
        close(fd);
        if (p == MAP_FAILED) {
            errno = err;
            return false;
        }
        page->name = name;
        page->size = pageSize_;
        page->base = static_cast<uint8_t*>(p);
        // Huge pages are never swapped; the lock keeps the mapping's page
        // tables as they are.
        mlock(p, pageSize_);
        return PhysicalOf(page);
    }

    bool NewPage(Page* page) {
        const std::string name = NewName();
        const int fd = openat(dir_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            rtplatform::HardwareWarning("warning: no huge page file can be made in %s (%s)", mount_.c_str(),
                                        std::strerror(errno));
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return false;
        }
        const bool sized = ftruncate(fd, static_cast<off_t>(pageSize_)) == 0;
        close(fd);
        if (!sized || !MapPage(name, page)) {
            if (page->base == nullptr) {
                rtplatform::HardwareWarning(
                    "warning: no huge page to be had from %s (%s): reserve some with vm.nr_hugepages "
                    "(docs/hardware.md: huge pages)",
                    mount_.c_str(), std::strerror(errno));
                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                unlinkat(dir_, name.c_str(), 0);
            } else {
                DropPage(*page);
            }
            return false;
        }
        PageRecord* r = page->record();
        std::memset(r, 0, sizeof *r);
        r->pid = getpid();
        r->start = rtplatform::ProcessStartTime(getpid());
        Ordered();
        r->magic = kRecordMagic;
        RecordClaims(*page);
        return true;
    }

    // Takes over one page of a dead process, keeping the buffers its record
    // lists reserved; false when there is none to take.
    bool TakeOverDeadPage() {
        for (const std::string& dead : DeadPages()) {
            const int fd = openat(dir_, dead.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            PageRecord r{};
            struct stat st{};
            const bool sound = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_blocks != 0 &&
                               ReadRecord(fd, pageSize_, &r);
            if (fd >= 0) close(fd);
            if (!sound) continue;
            // The rename makes it this process's: of two takers, one wins.
            const std::string name = NewName();
            if (renameat(dir_, dead.c_str(), dir_, name.c_str()) != 0) continue;
            Page page;
            if (!MapPage(name, &page)) {
                if (page.base != nullptr) munmap(page.base, page.size);
                continue;  // it stays, under this process's name, as it was
            }
            // The record read before the rename is the page's: no one
            // changes a dead process's record.
            for (uint32_t i = 0; i < r.rangeCount; ++i) {
                page.ranges.push_back(Range{r.ranges[i].offset, 0, r.ranges[i].length, false});
            }
            std::sort(page.ranges.begin(), page.ranges.end(),
                      [](const Range& a, const Range& b) { return a.offset < b.offset; });
            for (uint32_t i = 0; i < r.claimCount; ++i) page.inheritedClaims.push_back(r.claims[i]);
            PageRecord* mine = page.record();
            mine->pid = getpid();
            mine->start = rtplatform::ProcessStartTime(getpid());
            RecordClaims(page);
            if (page.ranges.empty()) {
                DropPage(page);  // nothing of it was held: given back
                continue;
            }
            pages_.push_back(std::move(page));
            return true;
        }
        return false;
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

    // Gives the page back to the kernel: once unmapped and unlinked, no one
    // holds it.
    void DropPage(Page& page) {
        if (page.base != nullptr) munmap(page.base, page.size);
        unlinkat(dir_, page.name.c_str(), 0);
    }

    // Every buffer of this process is free, so every card it drove has been
    // stopped: the dead buffers of the pages it took over and the pages of
    // dead processes whose functions it holds all go back.
    void Released() {
        for (size_t i = 0; i < pages_.size();) {
            bool mine = true;
            for (const PciFunctionId& id : pages_[i].inheritedClaims) mine = mine && Contains(claims_, id);
            if (mine) {
                DropPage(pages_[i]);
                pages_.erase(pages_.begin() + static_cast<ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
        Collect(claims_);
    }

    std::vector<std::string> DeadPages() {
        std::vector<std::string> out;
        const int fd = openat(dir_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return out;
        DIR* dir = fdopendir(fd);
        if (dir == nullptr) {
            close(fd);
            return out;
        }
        while (const dirent* e = readdir(dir)) {
            int pid = 0;
            uint64_t start = 0;
            if (ParsePageName(e->d_name, &pid, &start) && !rtplatform::ProcessAlive(pid, start)) {
                out.emplace_back(e->d_name);
            }
        }
        closedir(dir);
        return out;
    }

    // Removes the page files of ended processes that no card can target any
    // more: those without a page behind them, those whose record lists no
    // buffer or no claimed function, and those whose functions are all among
    // `held` (see the head of this file).
    void Collect(const std::vector<PciFunctionId>& held) {
        for (const std::string& name : DeadPages()) {
            const int fd = openat(dir_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            struct stat st{};
            if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
                if (fd >= 0) close(fd);
                continue;
            }
            // A file without a page (its maker ended before mapping it) holds
            // nothing a card could target; reading a record faults no page in.
            PageRecord r{};
            const bool empty = st.st_blocks == 0;
            const bool read = !empty && pread(fd, &r, sizeof r, 0) == static_cast<ssize_t>(sizeof r);
            const bool sound = read && ReadRecord(fd, pageSize_, &r);
            close(fd);
            // A record never written: nothing of the page was handed out.
            bool freeable = empty || (read && r.magic != kRecordMagic);
            if (sound) {
                freeable = r.rangeCount == 0 || r.claimCount == 0;
                if (!freeable && !held.empty()) {
                    freeable = true;
                    for (uint32_t i = 0; i < r.claimCount; ++i) freeable = freeable && Contains(held, r.claims[i]);
                }
            }
            if (freeable) unlinkat(dir_, name.c_str(), 0);
        }
    }

    std::mutex mutex_;
    std::string mount_;
    int dir_ = -1;
    uint64_t pageSize_ = 0;
    uint64_t sequence_ = 0;
    std::vector<Page> pages_;
    std::vector<PciFunctionId> claims_;
};

HugePageAllocator g_hugePages;

}  // namespace

namespace rtplatform {

ContiguousMemory* HugePageMemory(const std::string& mount) {
    g_hugePages.Select(mount);
    return &g_hugePages;
}

}  // namespace rtplatform
