// The platform's hardware calls, reaching the simulated machine.
//
// The machine is the shared-memory segment named by RTSIM_MACHINE (default
// "rtsim"), attached on the first hardware call and kept until
// DetachMachine(). Without a ready machine whose owner runs, the process sees
// a PC without cards: no PCI bus, nothing to translate or map, no contiguous
// memory. A machine whose owner ends while the process runs is lost
// (RtMachineLost).
//
// The segment is mapped below 2 GiB where the system allows it (MAP_32BIT), so
// that the process's addresses of card windows and DMA buffers fit in 32 bits.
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
    std::string name = (env != nullptr && env[0] != '\0') ? env : "rtsim";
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
        !rtmachine::ProcessAlive(seg->ownerPid, seg->ownerStart)) {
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
// process (SIGKILL included): with the simulated machine it is an open file
// description lock on the bytes of the function's configuration space in the
// machine's segment, held by the link's descriptor, which stays open. (On
// real hardware the same claim is a lock on the function's configuration
// file.) True when this process holds the claim.
bool ClaimFunction(const Link* l, const rtmachine::PciFunction* f) {
    struct flock claim{};
    claim.l_type = F_WRLCK;
    claim.l_whence = SEEK_SET;
    claim.l_start = reinterpret_cast<const uint8_t*>(f->config) - l->base;
    claim.l_len = rtmachine::kConfigSpaceSize;
    if (fcntl(l->fd, F_OFD_SETLK, &claim) == 0) return true;
    char text[160];
    const int n = std::snprintf(text, sizeof text,
                                "warning: PCI function %02x:%02x.%x is claimed by another process; "
                                "it is not configured\n",
                                f->bus, f->device, f->function);
    ssize_t ignored = write(STDERR_FILENO, text, static_cast<size_t>(n));
    (void)ignored;
    return false;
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

namespace rtplatform {

}  // namespace rtplatform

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

void DetachMachine() {
    std::lock_guard<std::mutex> lock(g_linkMutex);
    // The old mapping stays: a timer of this process may still publish its
    // statistics into it. Its claims of functions go.
    if (g_link.fd >= 0) close(g_link.fd);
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

ULONG RtGetBusDataByOffset(ULONG busDataType, ULONG busNumber, ULONG slotNumber, PVOID buffer,
                           ULONG offset, ULONG length) {
    Link* l = Machine();
    if (l == nullptr || busDataType != PCIConfiguration || buffer == nullptr) return 0;
    Segment* s = l->seg;
    if (!BusPresent(s, busNumber)) return 0;
    rtmachine::PciFunction* f = FindFunction(s, busNumber, slotNumber);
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

ULONG RtSetBusDataByOffset(ULONG busDataType, ULONG busNumber, ULONG slotNumber, PVOID buffer,
                           ULONG offset, ULONG length) {
    Link* l = Machine();
    if (l == nullptr || busDataType != PCIConfiguration || buffer == nullptr) return 0;
    Segment* s = l->seg;
    if (!BusPresent(s, busNumber)) return 0;
    rtmachine::PciFunction* f = FindFunction(s, busNumber, slotNumber);
    if (f == nullptr || offset >= rtmachine::kConfigSpaceSize) return 0;
    if (f->card >= 0 && s->cards[f->card].configWriteFails != 0) return 0;
    if (!ClaimFunction(l, f)) return 0;
    ULONG n = rtmachine::kConfigSpaceSize - offset;
    if (length < n) n = length;
    const auto* in = static_cast<const uint8_t*>(buffer);

    rtmachine::MachineLock lock(s);
    // The command register takes the bits the function implements; the
    // interrupt line is a plain read-write byte; every other byte (identity,
    // status, class, header type, BARs, ...) is read-only.
    uint16_t command = rtmachine::LoadCommand(*f);
    bool commandWritten = false;
    for (ULONG i = 0; i < n; ++i) {
        ULONG at = offset + i;
        if (at == rtmachine::kCfgCommand || at == rtmachine::kCfgCommand + 1) {
            int shift = (at - rtmachine::kCfgCommand) * 8;
            command = static_cast<uint16_t>((command & ~(0xFF << shift)) | (in[i] << shift));
            commandWritten = true;
        } else if (at == rtmachine::kCfgInterruptLine) {
            f->config[at] = in[i];
        }
    }
    if (commandWritten) {
        rtmachine::StoreCommand(*f, static_cast<uint16_t>(command & rtmachine::kCommandWritable));
    }
    return n;
}

BOOL RtTranslateBusAddress(ULONG interfaceType, ULONG busNumber, LARGE_INTEGER busAddress,
                           ULONG* addressSpace, LARGE_INTEGER* translatedAddress) {
    Link* l = Machine();
    if (l == nullptr) {
        SetLastError(ERROR_DEVICE_NOT_AVAILABLE);
        return 0;
    }
    Segment* s = l->seg;
    if (interfaceType != PCIBus || addressSpace == nullptr || translatedAddress == nullptr ||
        *addressSpace != 0 || !BusPresent(s, busNumber)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Memory windows of the functions on that bus translate one to one, as
    // on a PC whose host bridge maps PCI memory space at the same addresses.
    const auto address = static_cast<uint64_t>(busAddress.QuadPart);
    for (uint32_t c = 0; c < s->cardCount; ++c) {
        const rtmachine::CardState& card = s->cards[c];
        if (s->functions[card.functionIndex].bus != busNumber) continue;
        for (uint32_t b = 0; b < rtmachine::kBarsPerCard; ++b) {
            uint64_t win = card.barPhysical[b];
            if (address < win || address - win >= rtmachine::kBarSize) continue;
            if ((card.unmappableBars & (1u << b)) != 0) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return 0;
            }
            translatedAddress->QuadPart = static_cast<LONGLONG>(address);
            *addressSpace = 0;
            return 1;
        }
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
}

PVOID RtMapMemory(LARGE_INTEGER physicalAddress, ULONG length, ULONG /*cacheType*/) {
    Link* l = Machine();
    if (l == nullptr) {
        SetLastError(ERROR_DEVICE_NOT_AVAILABLE);
        return nullptr;
    }
    if (length == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const auto physical = static_cast<uint64_t>(physicalAddress.QuadPart);
    if (uint8_t* p = WindowAddress(l, physical, length)) return p;
    Segment* s = l->seg;
    rtmachine::MachineLock lock(s);
    if (rtmachine::FindAllocation(s, physical, length) >= 0) {
        return MemoryStart(l) + (physical - s->physicalBase);
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
}

PVOID RtAllocateContiguousMemory(ULONG length, LARGE_INTEGER highestAcceptable) {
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
    if (s->allocationCount >= rtmachine::kMaxAllocations ||
        !FindFreeRange(s, reserve, static_cast<uint64_t>(highestAcceptable.QuadPart), &place)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    rtmachine::Allocation& a = s->allocations[s->allocationCount];
    a.physical = place;
    a.reserved = reserve;
    a.length = length;
    a.pid = self;
    a.pidStart = selfStart;
    ++s->allocationCount;
    return MemoryStart(l) + (place - s->physicalBase);
}

LARGE_INTEGER RtGetPhysicalAddress(PVOID address) {
    LARGE_INTEGER result;
    result.QuadPart = 0;
    Link* l = Machine();
    if (l == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return result;
    }
    Segment* s = l->seg;
    uint64_t physical = 0;
    if (InMemory(l, address, &physical)) {
        rtmachine::MachineLock lock(s);
        if (rtmachine::FindAllocation(s, physical, 1) >= 0) {
            result.QuadPart = static_cast<LONGLONG>(physical);
            return result;
        }
    } else {
        auto p = reinterpret_cast<uintptr_t>(address);
        for (uint32_t c = 0; c < s->cardCount; ++c) {
            for (uint32_t b = 0; b < rtmachine::kBarsPerCard; ++b) {
                auto win = reinterpret_cast<uintptr_t>(l->base + s->cards[c].barOffset[b]);
                if ((s->cards[c].unmappableBars & (1u << b)) == 0 && p >= win &&
                    p - win < rtmachine::kBarSize) {
                    result.QuadPart = static_cast<LONGLONG>(s->cards[c].barPhysical[b] + (p - win));
                    return result;
                }
            }
        }
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return result;
}

BOOL RtFreeContiguousMemory(PVOID address) {
    Link* l = Machine();
    uint64_t physical = 0;
    if (l == nullptr || !InMemory(l, address, &physical)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Segment* s = l->seg;
    rtmachine::MachineLock lock(s);
    for (uint32_t i = 0; i < s->allocationCount; ++i) {
        if (s->allocations[i].physical == physical && s->allocations[i].pid == getpid()) {
            rtmachine::RemoveAllocation(s, i);
            return 1;
        }
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
}
