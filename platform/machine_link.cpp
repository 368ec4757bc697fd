// The hardware backend of the simulated machine (platform/hardware.h): PCI
// access and contiguous memory of the machine named by RTSIM_MACHINE, and the
// machine's services (faults it injects, timer statistics it keeps).
//
// The machine is the shared-memory segment named by RTSIM_MACHINE, attached
// on the first call that needs it and kept until DetachMachine(). Without a
// ready machine whose owner runs, the process sees a PC without cards: no PCI
// bus, nothing to translate or map, no contiguous memory. A machine whose
// owner ends while the process runs is lost (RtMachineLost).
//
// The segment is mapped below 2 GiB where the system allows it (MAP_32BIT), so
// that the process's addresses of card windows and DMA buffers fit in 32 bits.
// A machine that serves a sysfs tree keeps its windows in the tree's files;
// they are mapped over the windows' place at attach.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/claim_lock.h"
#include "platform/hardware.h"
#include "platform/machine_link.h"
#include "platform/machine_segment.h"
#include "platform/rtapi.h"
#include "platform/threads.h"

namespace {

using rtmachine::Segment;

struct Link {
    bool tried = false;
    uint8_t* base = nullptr;
    size_t size = 0;
    Segment* seg = nullptr;
    int fd = -1;  // the segment, kept open: it holds this process's claims of functions
    // A machine with a tree: the claims are locks on the tree's config files,
    // held by these descriptors (one per claimed function).
    struct TreeClaim {
        uint32_t function;  // index into the segment's functions
        int fd;
    };
    TreeClaim treeClaims[rtmachine::kMaxFunctions];
    uint32_t treeClaimCount = 0;
};

std::mutex g_linkMutex;
Link g_link;

// The watch on the machine's owner: a thread of the platform, not real-time,
// that waits for the owner's end (on a pidfd of it, or by asking every
// 100 ms where the system has no pidfd) and then marks the machine lost. The
// timer routine makes no system call, so this is how a tick learns of it:
// one lock-free load of g_machineLost.
struct OwnerWatch {
    pid_t pid = 0;
    uint64_t start = 0;
    int pidfd = -1;
    int cancel = -1;  // an eventfd: DetachMachine ends the watch through it
    pthread_t thread{};
    bool running = false;
};
OwnerWatch g_watch;
std::atomic<bool> g_machineLost{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void* WatchOwner(void* arg) {
    const auto* w = static_cast<const OwnerWatch*>(arg);
    pollfd fds[2] = {{w->cancel, POLLIN, 0}, {w->pidfd, POLLIN, 0}};
    for (;;) {
        const int ready = poll(fds, w->pidfd >= 0 ? 2 : 1, w->pidfd >= 0 ? -1 : 100);
        if (ready < 0 && errno != EINTR) break;
        if (fds[0].revents != 0) break;  // detached
        const bool ended = w->pidfd >= 0 ? fds[1].revents != 0 : !rtmachine::ProcessAlive(w->pid, w->start);
        if (ended) {
            g_machineLost.store(true, std::memory_order_release);
            break;
        }
    }
    return nullptr;
}

// Starts watching the owner of the attached machine (under g_linkMutex). A
// machine this process owns itself ends only with it, or by its own doing.
void StartOwnerWatch(const Segment* seg) {
    if (seg->ownerPid == getpid()) return;
    OwnerWatch& w = g_watch;
    w.pid = seg->ownerPid;
    w.start = seg->ownerStart;
    w.pidfd = static_cast<int>(syscall(SYS_pidfd_open, w.pid, 0));  // close-on-exec
    w.cancel = eventfd(0, EFD_CLOEXEC);
    // The pid may have been reused between the owner's end and the pidfd.
    if (!rtmachine::ProcessAlive(w.pid, w.start)) g_machineLost.store(true, std::memory_order_release);
    w.running = w.cancel >= 0 && rtplatform::StartPlainThread(WatchOwner, &w, &w.thread, /*detached=*/false);
}

void StopOwnerWatch() {
    OwnerWatch& w = g_watch;
    if (w.running) {
        const uint64_t one = 1;
        ssize_t ignored = write(w.cancel, &one, sizeof one);
        (void)ignored;
        pthread_join(w.thread, nullptr);
    }
    if (w.pidfd >= 0) close(w.pidfd);
    if (w.cancel >= 0) close(w.cancel);
    w = OwnerWatch{};
    g_machineLost.store(false, std::memory_order_release);
}

void* MapSegment(int fd, size_t size) {
#ifdef MAP_32BIT
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_32BIT, fd, 0);
    if (p != MAP_FAILED) return p;
#endif
    return mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
}

void Attach(Link& link) {
    const char* env = std::getenv("RTSIM_MACHINE");
    const std::string name = env != nullptr ? env : "";
    if (!rtmachine::ValidMachineName(name)) return;
    // Non-blocking, and only a regular object: whatever else lies in the
    // segment's place is no machine.
    int fd = shm_open(rtmachine::SegmentPath(name).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) return;
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(sizeof(Segment))) {
        close(fd);
        return;
    }
    size_t size = static_cast<size_t>(st.st_size);
    void* p = MapSegment(fd, size);
    if (p == MAP_FAILED) {
        close(fd);
        return;
    }
    auto* seg = static_cast<Segment*>(p);
    if (seg->magic != rtmachine::kMagic || seg->version != rtmachine::kVersion ||
        seg->ready.load(std::memory_order_acquire) != rtmachine::kReadyMagic ||
        seg->segmentSize != size || rtmachine::SegmentSize(seg->physicalSize) != size ||
        seg->functionCount > rtmachine::kMaxFunctions || seg->cardCount > rtmachine::kMaxCards ||
        !rtmachine::ProcessAlive(seg->ownerPid, seg->ownerStart) ||
        !rtmachine::OverlayTreeWindows(static_cast<uint8_t*>(p), seg)) {
        // Not a ready machine, or one whose owner has ended: its cards no
        // longer run, so it is no machine.
        munmap(p, size);
        close(fd);
        return;
    }
    link.base = static_cast<uint8_t*>(p);
    link.size = size;
    link.seg = seg;
    link.fd = fd;
    StartOwnerWatch(seg);
}

// The claim of a PCI function: a card belongs to one process at a time, so
// that a second process cannot re-target the DMA of cards another one runs.
// It is taken at the function's configuration write and goes with the
// process (SIGKILL included): an open file description lock held by a
// descriptor that stays open. With a plain machine it locks the bytes of the
// function's configuration space in the machine's segment (the link's
// descriptor); with a machine that serves a tree it locks the function's
// config file there, as the sysfs backend does, so that processes of both
// kinds see each other's claims. True when this process holds the claim.
bool ClaimFunction(Link* l, const rtmachine::PciFunction* f) {
    bool held = false;
    if (l->seg->treeRoot[0] == '\0') {
        held = rtplatform::TakeClaimLock(l->fd, reinterpret_cast<const uint8_t*>(f->config) - l->base,
                                         rtmachine::kConfigSpaceSize);
    } else {
        const auto index = static_cast<uint32_t>(f - l->seg->functions);
        for (uint32_t i = 0; i < l->treeClaimCount; ++i) {
            if (l->treeClaims[i].function == index) return true;  // claimed by this process already
        }
        char root[rtmachine::kMaxTreeRoot];
        std::memcpy(root, l->seg->treeRoot, sizeof root);
        root[sizeof root - 1] = '\0';
        const int dir = open(root, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int fd = dir < 0 ? -1
                               : rtplatform::OpenBeneath(dir, rtmachine::TreeFunctionDir(*f) + "/config", O_RDWR,
                                                         /*symlinks=*/false);
        if (dir >= 0) close(dir);
        if (fd >= 0 && l->treeClaimCount < rtmachine::kMaxFunctions && rtplatform::TakeClaimLock(fd)) {
            l->treeClaims[l->treeClaimCount++] = {index, fd};
            held = true;
        } else if (fd >= 0) {
            close(fd);
        }
    }
    if (!held) rtplatform::WarnClaimedElsewhere(f->bus, f->device, f->function);
    return held;
}

// The attached machine, or null for a PC without cards.
Link* Machine() {
    std::lock_guard<std::mutex> lock(g_linkMutex);
    if (!g_link.tried) {
        g_link.tried = true;
        Attach(g_link);
    }
    return g_link.seg != nullptr ? &g_link : nullptr;
}

rtmachine::PciFunction* FindFunction(Segment* s, ULONG bus, ULONG slot) {
    if ((slot & ~0xFFu) != 0) return nullptr;
    uint32_t device = slot & 0x1F;
    uint32_t function = (slot >> 5) & 0x7;
    for (uint32_t i = 0; i < s->functionCount; ++i) {
        rtmachine::PciFunction& f = s->functions[i];
        if (f.bus == bus && f.device == device && f.function == function) return &f;
    }
    return nullptr;
}

bool BusPresent(const Segment* s, ULONG bus) {
    return bus < rtmachine::kMaxBuses && s->busPresent[bus] != 0;
}

uint8_t* MemoryStart(const Link* l) { return l->base + l->seg->physicalOffset; }

// The process address of [physical, physical + length) when it lies within
// one mappable card window; null otherwise.
uint8_t* WindowAddress(const Link* l, uint64_t physical, uint64_t length) {
    const Segment* s = l->seg;
    for (uint32_t c = 0; c < s->cardCount; ++c) {
        const rtmachine::CardState& card = s->cards[c];
        for (uint32_t b = 0; b < rtmachine::kBarsPerCard; ++b) {
            if ((card.unmappableBars & (1u << b)) != 0) continue;
            uint64_t win = card.barPhysical[b];
            if (physical >= win && physical - win < rtmachine::kBarSize &&
                length <= rtmachine::kBarSize - (physical - win)) {
                return l->base + card.barOffset[b] + (physical - win);
            }
        }
    }
    return nullptr;
}

bool InMemory(const Link* l, const void* address, uint64_t* physical) {
    auto p = reinterpret_cast<uintptr_t>(address);
    auto start = reinterpret_cast<uintptr_t>(MemoryStart(l));
    if (p < start || p - start >= l->seg->physicalSize) return false;
    *physical = l->seg->physicalBase + (p - start);
    return true;
}

bool RequestFails(const Segment* s, uint64_t number) {
    for (uint32_t i = 0; i < s->allocationFaultCount && i < rtmachine::kMaxAllocationFaults; ++i) {
        if (s->allocationFaults[i] == number) return true;
    }
    return false;
}

// The lowest page-aligned place of `reserve` bytes in the machine's range
// that ends at or below `highest` and overlaps no live allocation; false when
// there is none (under mutex).
bool FindFreeRange(const Segment* s, uint64_t reserve, uint64_t highest, uint64_t* place) {
    const uint64_t base = s->physicalBase;
    const uint64_t end = s->physicalBase + s->physicalSize;
    bool found = false;
    uint64_t best = 0;
    auto consider = [&](uint64_t candidate) {
        if (candidate < base || candidate > end || reserve > end - candidate) return;
        uint64_t last = candidate + reserve - 1;
        if (last > highest) return;
        for (uint32_t i = 0; i < s->allocationCount; ++i) {
            const rtmachine::Allocation& a = s->allocations[i];
            if (candidate < a.physical + a.reserved && a.physical < candidate + reserve) return;
        }
        if (!found || candidate < best) {
            best = candidate;
            found = true;
        }
    };
    consider(base);
    for (uint32_t i = 0; i < s->allocationCount; ++i) {
        consider(s->allocations[i].physical + s->allocations[i].reserved);
    }
    *place = best;
    return found;
}

}  // namespace

BOOL RtMachineLost() { return g_machineLost.load(std::memory_order_acquire) ? 1 : 0; }

namespace rtplatform {

DWORD MachineServiceFault(ServiceFault which) {
    Link* l = Machine();
    if (l == nullptr) return 0;
    switch (which) {
        case ServiceFault::CreateTimer: return l->seg->faultCreateTimer;
        case ServiceFault::ArmTimer: return l->seg->faultArmTimer;
    }
    return 0;
}

void DetachMachineLink() {
    std::lock_guard<std::mutex> lock(g_linkMutex);
    // The old mapping stays: a timer of this process may still publish its
    // statistics into it. Its claims of functions go.
    if (g_link.fd >= 0) close(g_link.fd);
    for (uint32_t i = 0; i < g_link.treeClaimCount; ++i) close(g_link.treeClaims[i].fd);
    g_link = Link{};
    StopOwnerWatch();
}

TimerTelemetrySlot* ClaimTimerTelemetry() {
    Link* l = Machine();
    if (l == nullptr) return nullptr;
    Segment* s = l->seg;
    const pid_t self = getpid();
    rtmachine::TimerTelemetry* slot = nullptr;
    rtmachine::LockMachine(s);
    for (rtmachine::TimerTelemetry& t : s->timers) {
        const int32_t pid = t.pid.load();
        if (pid == 0 || !rtmachine::ProcessAlive(pid, t.ownerStart.load())) {
            slot = &t;
            break;
        }
    }
    if (slot != nullptr) {
        slot->ticks = 0;
        slot->overruns = 0;
        slot->lastLatencyNs = slot->maxLatencyNs = 0;
        slot->lastExecNs = slot->maxExecNs = 0;
        slot->lastCpuNs = slot->maxCpuNs = 0;
        slot->policy = slot->priority = 0;
        slot->ownerStart = rtmachine::ProcessStartTime(self);
        slot->pid = self;
    }
    rtmachine::UnlockMachine(s);
    return reinterpret_cast<TimerTelemetrySlot*>(slot);
}

void PublishTimerTelemetry(TimerTelemetrySlot* slot, const RtTimerStatistics& st) {
    auto* t = reinterpret_cast<rtmachine::TimerTelemetry*>(slot);
    constexpr auto relaxed = std::memory_order_relaxed;
    t->ticks.store(st.ticks, relaxed);
    t->overruns.store(st.overruns, relaxed);
    t->lastLatencyNs.store(st.lastLatencyNs, relaxed);
    t->maxLatencyNs.store(st.maxLatencyNs, relaxed);
    t->lastExecNs.store(st.lastExecNs, relaxed);
    t->maxExecNs.store(st.maxExecNs, relaxed);
    t->lastCpuNs.store(st.lastCpuNs, relaxed);
    t->maxCpuNs.store(st.maxCpuNs, relaxed);
    t->policy.store(st.policy, relaxed);
    t->priority.store(st.priority, relaxed);
}

}  // namespace rtplatform

namespace {

// PCI access of the attached machine.
class MachinePciAccess final : public rtplatform::PciAccess {
public:
    ULONG ReadConfig(ULONG bus, ULONG slot, void* buffer, ULONG offset, ULONG length) override {
        Link* l = Machine();
        if (l == nullptr) return 0;
        Segment* s = l->seg;
        if (!BusPresent(s, bus)) return 0;
        rtmachine::PciFunction* f = FindFunction(s, bus, slot);
        if (f == nullptr) {
            // An empty slot: the vendor identifier reads as all ones.
            const uint8_t none[2] = {0xFF, 0xFF};
            std::memcpy(buffer, none, length < 2 ? length : 2);
            return 2;
        }
        if (offset >= rtmachine::kConfigSpaceSize) return 0;
        ULONG n = rtmachine::kConfigSpaceSize - offset;
        if (length < n) n = length;
        rtmachine::MachineLock lock(s);
        std::memcpy(buffer, f->config + offset, n);
        return n;
    }

    ULONG WriteConfig(ULONG bus, ULONG slot, const void* buffer, ULONG offset, ULONG length) override {
        Link* l = Machine();
        if (l == nullptr) return 0;
        Segment* s = l->seg;
        if (!BusPresent(s, bus)) return 0;
        rtmachine::PciFunction* f = FindFunction(s, bus, slot);
        if (f == nullptr || offset >= rtmachine::kConfigSpaceSize) return 0;
        if (f->card >= 0 && s->cards[f->card].configWriteFails != 0) return 0;
        if (!ClaimFunction(l, f)) return 0;
        ULONG n = rtmachine::kConfigSpaceSize - offset;
        if (length < n) n = length;
        rtmachine::MachineLock lock(s);
        rtmachine::ApplyConfigWrite(*f, offset, static_cast<const uint8_t*>(buffer), n);
        return n;
    }

    bool TranslateMemory(ULONG bus, uint64_t address) override {
        Link* l = Machine();
        if (l == nullptr) {
            SetLastError(ERROR_DEVICE_NOT_AVAILABLE);
            return false;
        }
        Segment* s = l->seg;
        if (!BusPresent(s, bus)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        for (uint32_t c = 0; c < s->cardCount; ++c) {
            const rtmachine::CardState& card = s->cards[c];
            if (s->functions[card.functionIndex].bus != bus) continue;
            for (uint32_t b = 0; b < rtmachine::kBarsPerCard; ++b) {
                const uint64_t win = card.barPhysical[b];
                if (address < win || address - win >= rtmachine::kBarSize) continue;
                if ((card.unmappableBars & (1u << b)) != 0) break;
                return true;
            }
        }
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }

    void* MapWindow(uint64_t physical, ULONG length) override {
        Link* l = Machine();
        return l != nullptr ? WindowAddress(l, physical, length) : nullptr;
    }

    bool WindowPhysical(const void* address, uint64_t* physical) override {
        Link* l = Machine();
        if (l == nullptr) return false;
        const Segment* s = l->seg;
        const auto p = reinterpret_cast<uintptr_t>(address);
        for (uint32_t c = 0; c < s->cardCount; ++c) {
            for (uint32_t b = 0; b < rtmachine::kBarsPerCard; ++b) {
                const auto win = reinterpret_cast<uintptr_t>(l->base + s->cards[c].barOffset[b]);
                if ((s->cards[c].unmappableBars & (1u << b)) == 0 && p >= win && p - win < rtmachine::kBarSize) {
                    *physical = s->cards[c].barPhysical[b] + (p - win);
                    return true;
                }
            }
        }
        return false;
    }

    // The machine keeps no memory that a claim would hold: its reclaim asks
    // the cards themselves (rtmachine::ReclaimDeadAllocations).
    size_t Claims(rtplatform::PciFunctionId*, size_t) override { return 0; }
};

// Contiguous memory of the attached machine.
class MachineContiguousMemory final : public rtplatform::ContiguousMemory {
public:
    void* Allocate(ULONG length, uint64_t highest) override {
        Link* l = Machine();
        if (l == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        Segment* s = l->seg;
        const pid_t self = getpid();
        const uint64_t selfStart = rtmachine::ProcessStartTime(self);

        rtmachine::MachineLock lock(s);
        const uint64_t number = ++s->allocationRequests;
        rtmachine::ReclaimDeadAllocations(s);
        if (RequestFails(s, number)) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        if (length == 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        uint64_t place = 0;
        const uint64_t reserve = rtmachine::AlignUp(length, rtmachine::kPageSize);
        if (s->allocationCount >= rtmachine::kMaxAllocations || !FindFreeRange(s, reserve, highest, &place)) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        rtmachine::Allocation& a = s->allocations[s->allocationCount];
        a.physical = place;
        a.reserved = reserve;
        a.length = length;
        a.pid = self;
        a.pidStart = selfStart;
        a.serial = number;
        ++s->allocationCount;
        return MemoryStart(l) + (place - s->physicalBase);
    }

    bool Physical(const void* address, uint64_t* physical) override {
        Link* l = Machine();
        uint64_t at = 0;
        if (l == nullptr || !InMemory(l, address, &at)) return false;
        rtmachine::MachineLock lock(l->seg);
        if (rtmachine::FindAllocation(l->seg, at, 1) < 0) return false;
        *physical = at;
        return true;
    }

    bool Free(void* address) override {
        Link* l = Machine();
        uint64_t physical = 0;
        if (l == nullptr || !InMemory(l, address, &physical)) return false;
        Segment* s = l->seg;
        rtmachine::MachineLock lock(s);
        for (uint32_t i = 0; i < s->allocationCount; ++i) {
            if (s->allocations[i].physical == physical && s->allocations[i].pid == getpid()) {
                rtmachine::RemoveAllocation(s, i);
                return true;
            }
        }
        return false;
    }

    void* MapAllocated(uint64_t physical, ULONG length) override {
        Link* l = Machine();
        if (l == nullptr) return nullptr;
        Segment* s = l->seg;
        rtmachine::MachineLock lock(s);
        if (rtmachine::FindAllocation(s, physical, length) < 0) return nullptr;
        return MemoryStart(l) + (physical - s->physicalBase);
    }

    void NoteClaims(const rtplatform::PciFunctionId*, size_t) override {}
};

MachinePciAccess g_machinePci;
MachineContiguousMemory g_machineMemory;

}  // namespace

namespace rtplatform {
PciAccess* MachinePci() { return &g_machinePci; }
ContiguousMemory* MachineMemory() { return &g_machineMemory; }
}  // namespace rtplatform
