// The simulated machine's shared-memory segment: its one layout, read and
// written by the machine's owner (the program rtsim, or a test that runs a
// machine in-process) and by the platform's hardware calls in every process
// that uses the machine.
//
// Everything in the segment is position independent: places are offsets from
// the segment's start or "physical" addresses of the machine, never pointers,
// because every process maps the segment at an address of its own.
//
// Sharing rules:
//  - The owner fills the whole segment, then sets `ready` to kReadyMagic
//    (release). A process that sees anything else treats the machine as absent.
//  - Identity, bus map, BAR addresses, card options and faults never change
//    after `ready`.
//  - The configuration spaces, the allocation table, the allocation counter,
//    the card counters and the transfer history are changed and read only
//    with `mutex` held (a process-shared robust mutex, so that a process dying
//    while it holds it does not block the machine).
//  - The command register of a function is additionally stored and loaded as
//    one atomic 16-bit access, so that the card engine reads it without lock.
//  - The BAR windows are the cards' registers: the process stores and loads
//    32-bit words (8-bit loads for the status byte) with no lock; the engine
//    uses atomic loads and stores on them. A machine that also serves a
//    sysfs-shaped tree (`treeRoot` set) keeps its windows in the tree's
//    resourceN files instead: every process that maps the segment maps those
//    files over the windows' place (OverlayTreeWindows), so all see one
//    memory.
//  - A transfer in flight is published in its card's `flight` fields (under
//    `mutex`), so that the reclaim of a dead process's allocations knows
//    which memory a card may still write.
//
// Standard library and POSIX only.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/process_identity.h"
#include "platform/sysfs_paths.h"

namespace rtmachine {

constexpr uint32_t kMagic = 0x4d495352;    // "RSIM"
constexpr uint32_t kVersion = 3;
constexpr uint32_t kReadyMagic = 0x59444552;  // "REDY"

constexpr uint32_t kMaxBuses = 256;        // PCI bus numbers 0-255
constexpr uint32_t kMaxFunctions = 128;    // present functions of one machine
constexpr uint32_t kMaxCards = 8;
constexpr uint32_t kBarsPerCard = 3;
constexpr uint32_t kBarSize = 0x1000;      // every card window is 4 KiB
constexpr uint32_t kConfigSpaceSize = 256;
constexpr uint32_t kMaxAllocations = 256;  // live contiguous allocations
constexpr uint32_t kMaxAllocationFaults = 64;
constexpr uint32_t kPageSize = 0x1000;     // allocation granularity and alignment
constexpr uint32_t kChannels = 5;
constexpr uint32_t kMaxChunkWords = 64;    // configured exact chunks
constexpr uint32_t kMaxChunks = 64;
constexpr uint32_t kMaxTransferBytes = 0x2000;             // largest transfer a card makes
constexpr uint32_t kMaxTransferWords = kMaxTransferBytes / 4;
constexpr uint32_t kHistoryDepth = 256;                    // transfers kept per card
constexpr uint32_t kHistoryWords = 512;                    // words kept per history entry
constexpr uint32_t kMaxTreeRoot = 1024;                    // bytes of a tree's path, NUL included

// PCI configuration header offsets used by the machine.
constexpr uint32_t kCfgVendor = 0x00;
constexpr uint32_t kCfgDevice = 0x02;
constexpr uint32_t kCfgCommand = 0x04;
constexpr uint32_t kCfgBar0 = 0x10;
constexpr uint32_t kCfgInterruptLine = 0x3C;
// Command register bits a function implements (writable): I/O space, memory
// space, bus master, memory write and invalidate, parity error response,
// SERR#, interrupt disable. The others read as 0.
constexpr uint16_t kCommandWritable = 0x0557;
constexpr uint16_t kCommandMemory = 0x0002;
constexpr uint16_t kCommandBusMaster = 0x0004;

// The card's DMA register block in BAR 1 (byte offsets).
constexpr uint32_t kRegStatus = 0x04;
constexpr uint32_t kRegAddress = 0x08;
constexpr uint32_t kRegLength = 0x0C;
constexpr uint32_t kRegControl = 0x10;
constexpr uint32_t kRegEnable = 0x48;
// DMA_CONTROL bits of the card model.
constexpr uint32_t kControlReset = 0x80000000;  // held set: the engine is in reset
constexpr uint32_t kControlGroups = 0x00000100; // transfer sample groups (needed to run)
// DMA_STATUS bits of the card model.
constexpr uint32_t kStatusDone = 0x1;    // the transfer is complete
constexpr uint32_t kStatusArmed = 0x2;   // written by the driver: start a transfer
constexpr uint32_t kStatusError = 0x4;   // ended without writing (refused or too long)

struct PciFunction {
    uint32_t bus;
    uint32_t device;
    uint32_t function;
    int32_t card;               // index into cards, -1 for an ordinary function
    alignas(8) uint8_t config[kConfigSpaceSize];
};

struct TransferRecord {
    uint32_t words;             // words of the transfer (kept: min(words, kHistoryWords))
    uint32_t pad;
    uint32_t data[kHistoryWords];
};

struct CardState {
    // Set by the owner before `ready`, then constant.
    uint32_t functionIndex;
    uint32_t unmappableBars;    // bit b: BAR b does not translate or map
    uint32_t configWriteFails;  // the configuration write reports 0 bytes
    uint32_t completionNever;   // bit 0 of DMA_STATUS is never set
    uint32_t transferUs;
    uint32_t pad0;
    uint64_t barPhysical[kBarsPerCard];
    uint64_t barOffset[kBarsPerCard];  // segment offset of each 4 KiB window

    // Under `mutex`.
    uint32_t flightActive;      // 1 while a transfer is in flight
    uint32_t flightAddress;     // its target
    uint32_t flightLength;
    uint32_t pad2;
    uint64_t transfers;         // transfers completed (data written)
    uint64_t violations;        // transfers refused by the DMA checker
    uint64_t aborted;           // transfers stopped by DMA_ENABLE 0 before the end
    uint64_t historyCount;      // records ever written to the ring
    uint32_t lastWords;
    uint32_t pad1;
    uint32_t last[kMaxTransferWords];
    TransferRecord history[kHistoryDepth];
};

struct Allocation {
    uint64_t physical;          // first byte, page aligned
    uint64_t reserved;          // bytes taken from the range (whole pages)
    uint32_t length;            // bytes asked for
    int32_t pid;                // the process that holds it
    uint64_t pidStart;          // that process's start time (clock ticks since boot)
    uint64_t serial;            // its request number: names this allocation among all ever made
};

// Tick statistics of one platform timer of a process that uses the machine.
// A process claims a slot under `mutex` when it creates the timer; its timer
// thread then stores every field atomically after each tick (no lock, no
// system call). A slot whose process has ended keeps its last figures until
// a new timer claims it.
constexpr uint32_t kMaxTimers = 16;
struct TimerTelemetry {
    std::atomic<int32_t> pid;           // 0: never used
    uint32_t pad;
    std::atomic<uint64_t> ownerStart;   // start time of that process (liveness)
    std::atomic<uint64_t> ticks;
    std::atomic<uint64_t> overruns;     // expirations skipped
    std::atomic<int64_t> lastLatencyNs; // tick start minus its absolute deadline
    std::atomic<int64_t> maxLatencyNs;
    std::atomic<int64_t> lastExecNs;    // wall time of the routine
    std::atomic<int64_t> maxExecNs;
    std::atomic<int64_t> lastCpuNs;     // thread CPU time of the routine
    std::atomic<int64_t> maxCpuNs;
    std::atomic<int32_t> policy;        // scheduling policy of the timer thread
    std::atomic<int32_t> priority;
};

struct Segment {
    uint32_t magic;
    uint32_t version;
    std::atomic<uint32_t> ready;
    uint32_t pad0;
    uint64_t segmentSize;

    int32_t ownerPid;           // the process that runs the card engine
    uint32_t ownerIsDaemon;     // 1: rtsim start; `rtsim stop` may end it
    uint64_t ownerStart;
    uint64_t startNs;           // CLOCK_MONOTONIC at start: origin of the card time counters

    // The sysfs-shaped tree the machine serves (rtsim start --sysfs), an
    // absolute path; empty for none. treeRootMade: the machine made the
    // folder itself (and removes it with the tree).
    char treeRoot[kMaxTreeRoot];
    uint32_t treeRootMade;
    uint32_t pad3;

    uint8_t busPresent[kMaxBuses];
    uint32_t functionCount;
    uint32_t cardCount;
    PciFunction functions[kMaxFunctions];

    uint64_t physicalBase;      // the machine's contiguous memory range
    uint64_t physicalSize;
    uint64_t physicalOffset;    // its segment offset

    uint32_t faultCreateTimer;  // 0 or the last-error code RtCreateTimer fails with
    uint32_t faultArmTimer;
    uint32_t allocationFaultCount;
    uint32_t allocationFaults[kMaxAllocationFaults];  // 1-based request numbers that fail

    // Engine counters (written by the owner only, atomically).
    std::atomic<uint64_t> engineWakeups;
    std::atomic<uint64_t> reclaimed;  // allocations taken back from ended processes

    pthread_mutex_t mutex;
    uint64_t allocationRequests;      // under mutex; numbered from 1, failures included
    uint32_t allocationCount;         // under mutex
    uint32_t pad1;
    Allocation allocations[kMaxAllocations];  // under mutex; live ones, [0, allocationCount)

    CardState cards[kMaxCards];

    TimerTelemetry timers[kMaxTimers];  // claimed under mutex, then lock-free
};

static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(std::atomic<uint64_t>::is_always_lock_free);

inline uint64_t AlignUp(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// Bytes of the segment for `physicalSize` bytes of contiguous memory: the
// layout, the card windows, then the memory, each page aligned.
inline uint64_t WindowsOffset() { return AlignUp(sizeof(Segment), kPageSize); }
inline uint64_t MemoryOffset() {
    return WindowsOffset() + uint64_t{kMaxCards} * kBarsPerCard * kBarSize;
}
inline uint64_t SegmentSize(uint64_t physicalSize) {
    return MemoryOffset() + AlignUp(physicalSize, kPageSize);
}

// Machine segments carry this prefix in the shared-memory namespace, so that a
// machine's name is never the name of a shared data block that a host or the
// process opens (a block name is any object name; see SegmentPath). A host
// tool refuses to make or open a block whose name begins with it.
constexpr const char* kSegmentPrefix = "rtsim-machine.";

// The shared-memory object's path for a machine name: /dev/shm/rtsim-machine.NAME.
inline std::string SegmentPath(const std::string& name) {
    return std::string("/") + kSegmentPrefix + name;
}

// A machine name is 1-200 characters of [A-Za-z0-9._-], not starting with '.'.
inline bool ValidMachineName(const std::string& name) {
    if (name.empty() || name.size() > 200 || name[0] == '.') return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

using rtplatform::ProcessAlive;
using rtplatform::ProcessStartTime;

// Locks the machine's robust mutex; a lock left by a dead holder is taken
// over (the table is kept consistent by every holder at each step).
inline void LockMachine(Segment* s) {
    int rc = pthread_mutex_lock(&s->mutex);
    if (rc == EOWNERDEAD) pthread_mutex_consistent(&s->mutex);
}
inline void UnlockMachine(Segment* s) { pthread_mutex_unlock(&s->mutex); }

class MachineLock {
public:
    explicit MachineLock(Segment* s) : s_(s) { LockMachine(s_); }
    ~MachineLock() { UnlockMachine(s_); }
    MachineLock(const MachineLock&) = delete;
    MachineLock& operator=(const MachineLock&) = delete;

private:
    Segment* s_;
};

// Removes allocation i of the table (under mutex).
inline void RemoveAllocation(Segment* s, uint32_t i) {
    for (uint32_t j = i + 1; j < s->allocationCount; ++j) s->allocations[j - 1] = s->allocations[j];
    --s->allocationCount;
}

// The card's DMA register block (BAR 1) in a mapping of the segment whose
// first byte is `s`.
inline const uint32_t* CardRegisters(const Segment* s, uint32_t card) {
    return reinterpret_cast<const uint32_t*>(reinterpret_cast<const uint8_t*>(s) +
                                             s->cards[card].barOffset[1]);
}
inline uint32_t LoadRegister(const uint32_t* regs, uint32_t offset) {
    return __atomic_load_n(regs + offset / 4, __ATOMIC_ACQUIRE);
}
// The card's own registers let its engine run: DMA_ENABLE bit 0 set, and
// DMA_CONTROL with bit 31 (reset) clear and bit 8 (sample groups) set.
inline bool EngineMayRun(const uint32_t* regs) {
    const uint32_t control = LoadRegister(regs, kRegControl);
    return (LoadRegister(regs, kRegEnable) & 1u) != 0 && (control & kControlReset) == 0 &&
           (control & kControlGroups) != 0;
}

inline bool Overlaps(uint64_t start, uint64_t length, const Allocation& a) {
    return length != 0 && start < a.physical + a.reserved && a.physical < start + length;
}

// Whether some card may still write into allocation `a` (under mutex): its
// transfer in flight targets it, or it is armed with a target in it and its
// engine may run (DMA_ENABLE bit 0 set, DMA_CONTROL selecting the transfer,
// not in reset). The bus master bit is not asked: the next driver's
// configuration write turns it back on before that driver reprograms the
// card, so an armed card whose bus mastering alone is off would write into
// the old target as soon as the next process configures it. A stopped engine
// stays stopped until a driver reprograms it (the system's StartDma stops
// the engine, programs the new target, then enables it), and a card whose
// last transfer ended writes nothing until it is armed again.
inline bool CardMayWrite(const Segment* s, const Allocation& a) {
    for (uint32_t c = 0; c < s->cardCount; ++c) {
        const CardState& card = s->cards[c];
        if (card.flightActive != 0 && Overlaps(card.flightAddress, card.flightLength, a)) return true;
        const uint32_t* regs = CardRegisters(s, c);
        if (EngineMayRun(regs) && (LoadRegister(regs, kRegStatus) & kStatusArmed) != 0 &&
            Overlaps(LoadRegister(regs, kRegAddress) & ~3u, LoadRegister(regs, kRegLength) & ~3u, a)) {
            return true;
        }
    }
    return false;
}

// Takes back the allocations of processes that have ended, except those a
// card may still write into (under mutex): a process killed while its cards
// run leaves them writing into its buffers, and memory handed to someone
// else meanwhile would be overwritten. Such an allocation goes once no card
// targets it any more (a later driver reprograms the card, or its transfer
// ends). `s` is the first byte of a mapping of the whole segment. Returns
// how many were reclaimed.
inline uint32_t ReclaimDeadAllocations(Segment* s) {
    uint32_t reclaimed = 0;
    for (uint32_t i = 0; i < s->allocationCount;) {
        const Allocation& a = s->allocations[i];
        if (!ProcessAlive(a.pid, a.pidStart) && !CardMayWrite(s, a)) {
            RemoveAllocation(s, i);
            ++reclaimed;
        } else {
            ++i;
        }
    }
    if (reclaimed != 0) s->reclaimed.fetch_add(reclaimed, std::memory_order_relaxed);
    return reclaimed;
}

// The live allocation that holds [physical, physical + length) wholly, or
// -1 (under mutex). length 0 asks for the byte at `physical`.
inline int FindAllocation(const Segment* s, uint64_t physical, uint64_t length) {
    if (length == 0) length = 1;
    for (uint32_t i = 0; i < s->allocationCount; ++i) {
        const Allocation& a = s->allocations[i];
        if (physical >= a.physical && physical - a.physical <= a.length &&
            length <= a.length - (physical - a.physical)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

inline uint16_t LoadCommand(const PciFunction& f) {
    return __atomic_load_n(reinterpret_cast<const uint16_t*>(f.config + kCfgCommand),
                           __ATOMIC_ACQUIRE);
}
inline void StoreCommand(PciFunction& f, uint16_t value) {
    __atomic_store_n(reinterpret_cast<uint16_t*>(f.config + kCfgCommand), value,
                     __ATOMIC_RELEASE);
}

// A configuration write of `n` bytes at `offset` (within the 256), by the
// function's rules (under mutex): the command register takes the bits the
// function implements; the interrupt line is a plain read-write byte; every
// other byte (identity, status, class, header type, BARs, ...) is read-only.
inline void ApplyConfigWrite(PciFunction& f, uint32_t offset, const uint8_t* in, uint32_t n) {
    uint16_t command = LoadCommand(f);
    bool commandWritten = false;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t at = offset + i;
        if (at == kCfgCommand || at == kCfgCommand + 1) {
            const int shift = static_cast<int>(at - kCfgCommand) * 8;
            command = static_cast<uint16_t>((command & ~(0xFF << shift)) | (in[i] << shift));
            commandWritten = true;
        } else if (at == kCfgInterruptLine) {
            // A single-byte atomic store: a tree's poll reads these bytes
            // without the lock.
            __atomic_store_n(&f.config[at], in[i], __ATOMIC_RELAXED);
        }
    }
    if (commandWritten) StoreCommand(f, static_cast<uint16_t>(command & kCommandWritable));
}

// The machine's tree: where a function's files lie.
inline std::string TreeFunctionDir(const PciFunction& f) {
    return rtplatform::FunctionDir(f.bus, f.device, f.function);
}

// Maps the resourceN files of a machine that serves a tree over the card
// windows' place in the mapping of the segment at `base`, so that this
// mapping's windows are the tree's (see the sharing rules above). Nothing
// to do for a machine without a tree. False when a file is missing or
// cannot be mapped (the tree is gone: the machine's owner has ended); a
// window of an unmappable BAR has no file and keeps the segment's page.
inline bool OverlayTreeWindows(uint8_t* base, const Segment* s) {
    if (s->treeRoot[0] == '\0') return true;
    char root[kMaxTreeRoot];
    std::memcpy(root, s->treeRoot, kMaxTreeRoot);
    root[kMaxTreeRoot - 1] = '\0';
    const int dir = ::open(root, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return false;
    bool ok = true;
    for (uint32_t c = 0; c < s->cardCount && c < kMaxCards; ++c) {
        const CardState& card = s->cards[c];
        if (card.functionIndex >= kMaxFunctions) {
            ok = false;
            break;
        }
        const std::string folder = TreeFunctionDir(s->functions[card.functionIndex]);
        for (uint32_t b = 0; b < kBarsPerCard; ++b) {
            if ((card.unmappableBars & (1u << b)) != 0) continue;
            const int fd = rtplatform::OpenBeneath(dir, folder + "/resource" + std::to_string(b), O_RDWR,
                                                   /*symlinks=*/false);
            struct stat st{};
            void* p = MAP_FAILED;
            if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= kBarSize) {
                p = mmap(base + card.barOffset[b], kBarSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED,
                         fd, 0);
            }
            if (fd >= 0) ::close(fd);
            ok = ok && p != MAP_FAILED;
        }
    }
    ::close(dir);
    return ok;
}

}  // namespace rtmachine
