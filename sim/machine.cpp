// The machine's owner side: building the segment from a config, the card
// engine, and reading a machine's status.
#include "sim/machine.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>
#include <tuple>

#include "platform/machine_segment.h"
#include "sim/config.h"
#include "sim/encoder.h"
#include "sim/sysfs_tree.h"

namespace rtsim {
namespace {

using rtmachine::Segment;

// Reads the same clock that Run's absolute sleep uses, so sums of these values serve directly as
// wakeup times. Setting the wall clock does not move it.
uint64_t MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Stores low byte first, the byte order of configuration space, whatever the host's own order:
// 0x0200 becomes 00 02.
void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The configuration header of a function: identity, class, header type and,
// for a card, its three 32-bit non-prefetchable memory BARs.
void BuildConfigSpace(rtmachine::PciFunction& f, const FunctionConfig& fc, bool multiFunction,
                      const uint64_t* bars) {
    uint8_t* c = f.config;
    // Registers not set below read as 0. For a function that is no card that includes its BARs and
    // subsystem ids.
    std::memset(c, 0, rtmachine::kConfigSpaceSize);
    Put16(c + rtmachine::kCfgVendor, fc.vendorId);
    Put16(c + rtmachine::kCfgDevice, fc.deviceId);
    Put16(c + 0x06, 0x0200);  // status: DEVSEL medium
    c[0x08] = fc.revision;
    // The 24-bit class code is spread over three registers, interface lowest: 0x060400 gives 00 at
    // 0x09, 04 at 0x0A and 06 at 0x0B.
    c[0x09] = static_cast<uint8_t>(fc.classCode);
    c[0x0A] = static_cast<uint8_t>(fc.classCode >> 8);
    c[0x0B] = static_cast<uint8_t>(fc.classCode >> 16);
    // Bit 7 of the header type announces further functions on the device; the low bits stay 0, the
    // ordinary device header.
    c[0x0E] = multiFunction ? 0x80 : 0x00;
    if (bars != nullptr) {
        for (uint32_t b = 0; b < rtmachine::kBarsPerCard; ++b) {
            // The low four bits of a memory BAR are type flags. An aligned address leaves them 0,
            // which means 32-bit and non-prefetchable, so it is stored without further flags.
            Put32(c + rtmachine::kCfgBar0 + 4 * b, static_cast<uint32_t>(bars[b]));
        }
        Put16(c + 0x2C, fc.vendorId);  // subsystem vendor
        Put16(c + 0x2E, 0x0001);       // subsystem
        c[0x3D] = 0x01;                // interrupt pin INTA (the card raises none)
    }
}

// Ends the engine's sleeps on time (default timer slack is 50 us).
void TightTimerSlack() { prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0); }

// Runs the engine thread under SCHED_FIFO at a low real-time priority when
// the system permits it, so that a loaded machine does not delay the cards
// (real cards are not scheduled). Without permission it stays as it is.
void RealTimeIfPermitted() {
    sched_param param{};
    param.sched_priority = 10;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

// Removes the segment `path` if its owner has ended. True when removed;
// `*machine` tells whether the object there is a machine segment at all
// (what is not is left alone).
bool RemoveIfStale(const std::string& path, bool* machine) {
    *machine = false;
    // Non-blocking: a FIFO in the segment's place must not hang the open.
    int fd = shm_open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0);
    // Only a name that is gone meanwhile counts as removed, and the caller then tries to create it
    // again. Another failure, such as a symbolic link refused by O_NOFOLLOW, leaves the object in
    // place.
    if (fd < 0) return errno == ENOENT;
    struct stat st{};
    bool stale = false;
    // The size is checked before mapping because reading mapped pages that lie beyond the end of a
    // shorter object raises SIGBUS.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= static_cast<off_t>(sizeof(Segment))) {
        void* p = mmap(nullptr, sizeof(Segment), PROT_READ, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED) {
            const auto* s = static_cast<const Segment*>(p);
            *machine = s->magic == rtmachine::kMagic;
            // A segment still being set up has no magic or a pid of 0 and is not taken for stale.
            // The start time goes with the pid because the system reuses pid numbers.
            stale = *machine && s->ownerPid > 0 && !rtmachine::ProcessAlive(s->ownerPid, s->ownerStart);
            // The tree its owner left goes with it.
            if (stale && s->version == rtmachine::kVersion) RemoveTreeOf(s);
            munmap(p, sizeof(Segment));
        }
    }
    close(fd);
    // Only the name goes: a process that still has the old segment mapped keeps its memory until
    // it unmaps it.
    if (stale) shm_unlink(path.c_str());
    return stale;
}

std::string NotAMachineText(const std::string& name) {
    return "/dev/shm" + rtmachine::SegmentPath(name) +
           " is not a machine segment (no machine's header); rtsim leaves it alone";
}

// Serves both the owner and a MachineView, since everything it reads lies in the segment. Cards
// and allocations are copied under one hold of the lock and so belong to the same moment; the
// timer fields are separate atomic loads, and their values may stem from different ticks.
MachineStatus ReadStatus(Segment* s) {
    MachineStatus st;
    // Start writes the owner fields before it sets ready and does not change them later, so they
    // are read ahead of the lock.
    st.ownerPid = s->ownerPid;
    st.ownerAlive = rtmachine::ProcessAlive(s->ownerPid, s->ownerStart);
    rtmachine::MachineLock lock(s);
    for (uint32_t c = 0; c < s->cardCount; ++c) {
        const rtmachine::CardState& card = s->cards[c];
        const rtmachine::PciFunction& f = s->functions[card.functionIndex];
        CardStatus cs{};
        cs.bus = f.bus;
        cs.device = f.device;
        cs.function = f.function;
        cs.command = rtmachine::LoadCommand(f);
        cs.dmaEnable = rtmachine::LoadRegister(rtmachine::CardRegisters(s, c), rtmachine::kRegEnable);
        cs.transfers = card.transfers;
        cs.violations = card.violations;
        cs.lastTransfer.assign(card.last, card.last + card.lastWords);
        // The history is a ring addressed by the running count. With a depth of 8, say, and 10
        // transfers made, kept is 8 and the loop visits transfers 2 to 9, in slots 2 to 7, then 0
        // and 1: oldest first.
        const uint64_t kept = card.historyCount < rtmachine::kHistoryDepth ? card.historyCount
                                                                          : rtmachine::kHistoryDepth;
        for (uint64_t i = card.historyCount - kept; i < card.historyCount; ++i) {
            const rtmachine::TransferRecord& r = card.history[i % rtmachine::kHistoryDepth];
            // A record's word count is the full length of its transfer, but its data holds only
            // the first kHistoryWords, so the copy is limited to what was stored.
            uint32_t n = r.words < rtmachine::kHistoryWords ? r.words : rtmachine::kHistoryWords;
            cs.recentTransfers.emplace_back(r.data, r.data + n);
        }
        for (uint32_t b = 0; b < rtmachine::kBarsPerCard; ++b) cs.barPhysical[b] = card.barPhysical[b];
        st.cards.push_back(std::move(cs));
    }
    for (uint32_t i = 0; i < s->allocationCount; ++i) {
        const rtmachine::Allocation& a = s->allocations[i];
        st.allocations.push_back(
            AllocationStatus{a.physical, a.length, a.pid, rtmachine::ProcessAlive(a.pid, a.pidStart)});
    }
    st.allocationRequests = s->allocationRequests;
    st.reclaimed = s->reclaimed.load(std::memory_order_relaxed);
    st.engineWakeups = s->engineWakeups.load(std::memory_order_relaxed);
    for (const rtmachine::TimerTelemetry& t : s->timers) {
        const int32_t pid = t.pid.load();
        // A pid of 0 marks a slot without a timer. Used slots need not be adjacent, so the search
        // goes on.
        if (pid == 0) continue;
        TimerStatus ts;
        ts.pid = pid;
        ts.alive = rtmachine::ProcessAlive(pid, t.ownerStart.load());
        ts.ticks = t.ticks.load();
        ts.overruns = t.overruns.load();
        ts.lastLatencyNs = t.lastLatencyNs.load();
        ts.maxLatencyNs = t.maxLatencyNs.load();
        ts.lastExecNs = t.lastExecNs.load();
        ts.maxExecNs = t.maxExecNs.load();
        ts.lastCpuNs = t.lastCpuNs.load();
        ts.maxCpuNs = t.maxCpuNs.load();
        ts.policy = t.policy.load();
        ts.priority = t.priority.load();
        st.timers.push_back(ts);
    }
    return st;
}

// Looks the function up by its address and copies its bytes under the lock, so the caller keeps a
// snapshot that later writes to the configuration space do not alter.
std::array<uint8_t, 256> ReadConfigSpace(Segment* s, uint32_t bus, uint32_t device, uint32_t function) {
    std::array<uint8_t, 256> out;
    out.fill(0xFF);  // an absent function reads as all ones
    rtmachine::MachineLock lock(s);
    for (uint32_t i = 0; i < s->functionCount; ++i) {
        const rtmachine::PciFunction& f = s->functions[i];
        if (f.bus == bus && f.device == device && f.function == function) {
            std::memcpy(out.data(), f.config, out.size());
        }
    }
    return out;
}

// One card's engine state, private to the owner.
struct Engine {
    CardConfig cfg;
    // Replaced in Start by a generator with the card's seed. Its draws continue from one transfer
    // to the next, and those made for a transfer that is then dropped are not taken back.
    Random random{0};
    bool inFlight = false;
    // Start and end are on the monotonic clock. The samples are placed between these two, not at
    // the time the thread really woke.
    uint64_t dueNs = 0;
    uint64_t startNs = 0;
    // Address and length as masked to whole words when the transfer began. Step compares them with
    // the registers to notice reprogramming.
    uint32_t address = 0;
    uint32_t length = 0;
    uint64_t serial = 0;  // the allocation the transfer was aimed at when it began (0: none)
    // Scratch memory for the samples, in whole groups of 10 words. Start reserves enough for the
    // longest transfer, so the engine does not allocate while completing one.
    std::vector<uint32_t> words;
};

}  // namespace

// Owns the segment, its mapping, the optional tree and the engine thread. After Start has launched
// the thread, the engines belong to that thread alone; other threads and processes see a card only
// through the segment.
struct Machine::Impl {
    std::string name;
    std::string path;
    uint8_t* base = nullptr;
    size_t size = 0;
    Segment* seg = nullptr;
    StartOptions options;
    std::vector<Engine> engines;
    std::unique_ptr<SysfsTree> tree;  // with StartOptions::sysfsRoot
    std::atomic<bool> stop{false};
    std::thread thread;

    // The thread must end first, because it uses the tree and the mapping. It notices the stop at
    // its next wakeup, at most about one poll period away. This also runs when Start throws
    // halfway: the thread is then not joinable. seg is null until this object's own segment is
    // mapped, so a name held by another machine is not unlinked.
    ~Impl() {
        stop.store(true);
        if (thread.joinable()) thread.join();
        tree.reset();  // the tree goes before the segment that names it
        if (seg != nullptr) shm_unlink(path.c_str());
        if (base != nullptr) munmap(base, size);
    }

    // BAR 1 is the register window. The pointer goes straight into the shared mapping, so a
    // driver's stores show up at the next load.
    uint32_t* Registers(uint32_t card) {
        return reinterpret_cast<uint32_t*>(base + seg->cards[card].barOffset[1]);
    }

    void Run();
    void Step(uint32_t c, uint64_t now);
    // Wants a transfer in flight that has reached its end, and takes the machine's lock itself, so
    // the caller must not hold it.
    void Complete(uint32_t c, uint32_t* regs);
    bool Running(uint32_t c, const uint32_t* regs) const;
    void Fly(uint32_t c, uint64_t now, uint32_t address, uint32_t length);
    // Wants the machine's lock held by the caller, unlike Fly, which takes it itself.
    void Land(uint32_t c);
};


// The card engine: one thread for all cards. It polls the registers every
// pollUs and at the end of every transfer in flight, and otherwise sleeps.
void Machine::Impl::Run() {
    TightTimerSlack();
    RealTimeIfPermitted();
    uint64_t lastReclaim = MonotonicNs();
    // Start raises a pollUs of 0 to 1. With a period of 0 the next wakeup would already be due and
    // the loop would spin.
    const uint64_t pollNs = uint64_t{options.pollUs} * 1000;
    while (!stop.load(std::memory_order_relaxed)) {
        // One reading serves all cards of this pass, so transfers that begin in the same pass
        // share their start time.
        const uint64_t now = MonotonicNs();
        seg->engineWakeups.fetch_add(1, std::memory_order_relaxed);
        if (tree) tree->Poll();
        for (uint32_t c = 0; c < seg->cardCount; ++c) Step(c, now);
        // Dead processes are looked for at most every 100 ms, and only at a wakeup, so a poll
        // period longer than that stretches the interval.
        if (now - lastReclaim >= 100000000ull) {
            lastReclaim = now;
            rtmachine::MachineLock lock(seg);
            rtmachine::ReclaimDeadAllocations(seg);
        }
        // The next poll falls one period after this wakeup, or earlier at the
        // end of a transfer in flight; every wakeup is also a poll.
        uint64_t next = now + pollNs;
        // The earliest end wins. With a poll period of 100 us and a transfer due in 30 us, the
        // thread sleeps 30 us, and the next poll counts from that wakeup.
        for (const Engine& e : engines) {
            if (e.inFlight && e.dueNs < next) next = e.dueNs;
        }
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(next / 1000000000ull);
        ts.tv_nsec = static_cast<long>(next % 1000000000ull);
        // The deadline is absolute, so going back to sleep after a signal does not lengthen the
        // wait, and a deadline already past returns at once. The call returns its error code
        // instead of setting errno.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
    }
}

// The engine runs while DMA_ENABLE bit 0 is set, the function may master
// the bus and DMA_CONTROL lets it: bit 31 holds the engine in reset; bit 8
// selects the sample-group transfer, without which the engine does not run.
bool Machine::Impl::Running(uint32_t c, const uint32_t* regs) const {
    // Reads the command register and the DMA registers afresh at each call. Step asks without the
    // lock at every poll; Complete asks again under it, just before writing.
    const rtmachine::PciFunction& f = seg->functions[seg->cards[c].functionIndex];
    const uint16_t command = rtmachine::LoadCommand(f);
    const bool mastering = (command & rtmachine::kCommandMemory) != 0 &&
                           (command & rtmachine::kCommandBusMaster) != 0;
    return rtmachine::EngineMayRun(regs) && mastering;
}

// A transfer begins (or begins again with a new target): it is published in
// the card's flight fields, with the allocation it is aimed at, so that the
// reclaim keeps that memory and the checker can tell a write into memory
// handed to someone else since.
void Machine::Impl::Fly(uint32_t c, uint64_t now, uint32_t address, uint32_t length) {
    Engine& e = engines[c];
    e.inFlight = true;
    e.address = address;
    e.length = length;
    e.startNs = now;
    // Widened to 64 bits before the multiplication, so that a long transfer time does not wrap
    // when turned into nanoseconds. A time of 0 makes the transfer due at once.
    e.dueNs = now + uint64_t{seg->cards[c].transferUs} * 1000;
    // The lookup and the publication share one hold of the lock; otherwise the reclaim could
    // release the allocation after it was found and before the flight fields protect it.
    rtmachine::MachineLock lock(seg);
    const int i = rtmachine::FindAllocation(seg, address, length);
    // Serial 0 stands for no allocation, and Complete refuses to write for it, even if memory has
    // been allocated at that address in the meantime.
    e.serial = i >= 0 ? seg->allocations[i].serial : 0;
    rtmachine::CardState& card = seg->cards[c];
    card.flightAddress = address;
    card.flightLength = length;
    card.flightActive = 1;
}

// The transfer is over, written or not (under mutex).
void Machine::Impl::Land(uint32_t c) {
    // Clears only the two flags, the private one and the shared one together. Complete calls this
    // first and still needs the address, length and serial of the transfer.
    engines[c].inFlight = false;
    seg->cards[c].flightActive = 0;
}

// One poll of one card. An idle card that is armed and enabled begins a transfer; one in flight is
// aborted, restarted, completed or left to go on, checked in that order, so a stopped card does
// not complete even when its time is up.
void Machine::Impl::Step(uint32_t c, uint64_t now) {
    Engine& e = engines[c];
    uint32_t* regs = Registers(c);
    const bool enabled = Running(c, regs);
    const uint32_t status = rtmachine::LoadRegister(regs, rtmachine::kRegStatus);
    // The engine moves whole 32-bit words, so the two low bits of address and length are dropped:
    // a length of 42 counts as 40, or 10 words.
    const uint32_t address = rtmachine::LoadRegister(regs, rtmachine::kRegAddress) & ~3u;
    const uint32_t length = rtmachine::LoadRegister(regs, rtmachine::kRegLength) & ~3u;

    if (e.inFlight) {
        if (!enabled) {
            // Stopped (or reset) before its end: nothing of it is written.
            // The transfer stays armed and starts afresh once the engine runs
            // again.
            rtmachine::MachineLock lock(seg);
            Land(c);
            ++seg->cards[c].aborted;
            return;
        }
        if (address != e.address || length != e.length) {
            // Reprogrammed while in flight: start over with the new values.
            Fly(c, now, address, length);
            return;
        }
        // Run sleeps no longer than the nearest end, so this normally holds at the wakeup meant
        // for it. Before that the poll changes nothing.
        if (now >= e.dueNs) Complete(c, regs);
        return;
    }
    if ((status & rtmachine::kStatusArmed) != 0 && enabled) {
        Fly(c, now, address, length);
        // With a transfer time of 0 the end is the start, and the transfer completes in the same
        // wakeup instead of waiting for the next one.
        if (e.dueNs == now) Complete(c, regs);
    }
}

// Ends a transfer in three steps: sample the words without the lock, then check and write the
// buffer under it, and last update the status register, so the driver sees completion only after
// the data is in place. When the engine was stopped it returns before the last step and the armed
// bit stays.
void Machine::Impl::Complete(uint32_t c, uint32_t* regs) {
    Engine& e = engines[c];
    rtmachine::CardState& card = seg->cards[c];
    const bool never = card.completionNever != 0;
    // A card set never to complete still clears its armed bit and can still report an error; only
    // the done bit is withheld.
    uint32_t result = never ? 0u : rtmachine::kStatusDone;

    // Refused before sampling, because the scratch memory is reserved for the longest permitted
    // transfer only. The driver gets the error bit; neither a transfer nor a violation is counted.
    if (e.length > rtmachine::kMaxTransferBytes) {
        rtmachine::MachineLock lock(seg);
        Land(c);
        result |= rtmachine::kStatusError;
    } else {
        // The transfer's groups are sampled evenly over its time, the last
        // group at its end.
        const uint32_t nWords = e.length / 4;
        // A group is 10 words, a position and a status word per channel. The count is rounded up:
        // 25 words need 34 / 10 = 3 groups, so 30 words are sampled and 25 of them written.
        const uint32_t groups = (nWords + 9) / 10;
        const uint64_t span = e.dueNs - e.startNs;
        e.words.assign(size_t{groups} * 10, 0);
        for (uint32_t g = 0; g < groups; ++g) {
            uint32_t* w = e.words.data() + size_t{g} * 10;
            // Configured chunks replace the simulated encoders. They repeat within a transfer and
            // begin again at the first one in the next: with 2 chunks, 3 groups get chunks 0, 1,
            // 0.
            if (!e.cfg.chunks.empty()) {
                const Chunk& chunk = e.cfg.chunks[g % e.cfg.chunks.size()];
                std::memcpy(w, chunk.data(), sizeof(uint32_t) * 10);
                continue;
            }
            // Multiplied before dividing, to keep the rounding small. With a span of 300000 ns and
            // 3 groups the samples lie 100000, 200000 and 300000 ns after the start. Taking off
            // the machine's start time gives the time base SampleChannel expects.
            const uint64_t at = e.startNs + span * (g + 1) / groups - seg->startNs;
            for (uint32_t j = 0; j < rtmachine::kChannels; ++j) {
                SampleChannel(e.cfg.channels[j], at, e.random, &w[2 * j], &w[2 * j + 1]);
            }
        }
        // Taken only after the sampling, so that the computation does not keep drivers waiting for
        // the lock. It is released at the end of this block, before the status register is
        // written.
        rtmachine::MachineLock lock(seg);
        // Comes before the checks so that the flight ends on each path below, including the early
        // return.
        Land(c);
        if (!Running(c, regs)) {
            // Stopped since this wakeup's poll: a stop takes effect at once,
            // as on the card, so nothing is written and the transfer stays
            // armed. Read under the machine's lock, which a free of the
            // buffer also takes: a driver that stops the engine and then
            // frees the buffer never has it written after the free, however
            // late this thread runs.
            ++card.aborted;
            return;
        }
        // A transfer of zero words has no target to look up. It writes nothing and cannot be a
        // violation, but it does count as a transfer.
        const int target = nWords != 0 ? rtmachine::FindAllocation(seg, e.address, e.length) : -1;
        // Finding an allocation at the address is not enough. If the transfer began on serial 7
        // and the memory was freed and allocated again as serial 8, the lookup succeeds and the
        // comparison still refuses the write.
        if (nWords != 0 && (target < 0 || seg->allocations[target].serial != e.serial || e.serial == 0)) {
            // The DMA checker: a write not wholly inside the live allocation
            // it was aimed at when the transfer began (gone since, or handed
            // to someone else) is not made.
            ++card.violations;
            result |= rtmachine::kStatusError;
        } else {
            if (nWords != 0) {
                // Turns a physical address into a place in the mapping: with a physical base of
                // 0x10000000, address 0x10001000 lies 0x1000 bytes into the simulated memory. The
                // check above has shown that the whole range lies inside an allocation.
                uint8_t* target = base + seg->physicalOffset + (e.address - seg->physicalBase);
                std::memcpy(target, e.words.data(), size_t{nWords} * 4);
            }
            ++card.transfers;
            card.lastWords = nWords;
            std::memcpy(card.last, e.words.data(), size_t{nWords} * 4);
            // The slot after the newest record, which is the oldest one once the ring is full. The
            // count rises only after the record is filled, all under the lock that ReadStatus
            // takes too.
            rtmachine::TransferRecord& r = card.history[card.historyCount % rtmachine::kHistoryDepth];
            r.words = nWords;
            std::memcpy(r.data, e.words.data(),
                        size_t{nWords < rtmachine::kHistoryWords ? nWords : rtmachine::kHistoryWords} * 4);
            ++card.historyCount;
        }
    }
    // The transfer is over: the armed bit clears, bit 0 sets (unless the
    // card never signals completion). A driver store made meanwhile wins.
    uint32_t expected = rtmachine::LoadRegister(regs, rtmachine::kRegStatus);
    // If the armed bit is already gone, the driver has written the register since, and its value
    // stays.
    if ((expected & rtmachine::kStatusArmed) != 0) {
        // The swap succeeds only if the register still holds the value just loaded. The release
        // order makes the buffer's words visible to a driver that sees the new status with an
        // acquire load. The register offset is in bytes, hence the division by 4.
        __atomic_compare_exchange_n(regs + rtmachine::kRegStatus / 4, &expected, result, false,
                                    __ATOMIC_RELEASE, __ATOMIC_RELAXED);
    }
}

Machine::Machine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here and not in the header because the unique_ptr needs the complete Impl to destroy
// it.
Machine::~Machine() = default;

std::unique_ptr<Machine> Machine::Start(const std::string& name, const std::string& configJson) {
    return Start(name, configJson, StartOptions{});
}

// Builds the machine in a fixed order: create and size the segment, fill header, functions and
// cards, set up the mutex, make the tree, set ready, start the engine. The config and the name are
// checked before anything is created, so a bad one leaves nothing behind; later failures throw
// after the segment's name is removed.
std::unique_ptr<Machine> Machine::Start(const std::string& name, const std::string& configJson,
                                        const StartOptions& options) {
    MachineConfig cfg = ParseConfig(configJson);
    if (!rtmachine::ValidMachineName(name)) {
        throw std::runtime_error("invalid machine name \"" + name +
                                 "\" (1-200 characters of A-Z a-z 0-9 . _ -, not starting with '.')");
    }
    auto impl = std::make_unique<Impl>();
    impl->name = name;
    impl->path = rtmachine::SegmentPath(name);
    impl->options = options;
    if (impl->options.pollUs == 0) impl->options.pollUs = 1;

    // O_EXCL makes creation the test for a free name, so of two processes starting the same
    // machine only one gets it. Mode 0600 keeps the segment to its user.
    int fd = shm_open(impl->path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    int err = fd < 0 ? errno : 0;
    bool machine = true;
    // Clears away the segment of an owner that has ended and tries once more. If another process
    // takes the name in between, the second attempt fails as well and Start gives up.
    if (err == EEXIST && RemoveIfStale(impl->path, &machine)) {
        fd = shm_open(impl->path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        err = fd < 0 ? errno : 0;
    }
    if (fd < 0) {
        if (err == EEXIST && !machine) throw NotAMachine(NotAMachineText(name));
        if (err == EEXIST) throw std::runtime_error("machine \"" + name + "\" already exists");
        throw std::runtime_error("cannot create machine \"" + name + "\": " + std::strerror(err));
    }
    const uint64_t size = rtmachine::SegmentSize(cfg.physicalSize);
    // The new object reads as zeros throughout. The code below relies on that for what it does not
    // set, such as the allocation count, the timer slots and the flight flags.
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        // Saved first, because close and shm_unlink may change errno.
        int err = errno;
        close(fd);
        shm_unlink(impl->path.c_str());
        throw std::runtime_error("cannot size machine \"" + name + "\": " + std::strerror(err));
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping stays valid without the descriptor.
    close(fd);
    if (p == MAP_FAILED) {
        int err = errno;
        shm_unlink(impl->path.c_str());
        throw std::runtime_error("cannot map machine \"" + name + "\": " + std::strerror(err));
    }
    impl->base = static_cast<uint8_t*>(p);
    impl->size = size;
    impl->seg = static_cast<Segment*>(p);  // from here on, ~Impl removes the segment
    Segment* s = impl->seg;

    // The owner comes before the magic: RemoveIfStale wants both before it judges a segment, so
    // one that is half set up is left alone.
    s->ownerPid = getpid();
    s->ownerStart = rtmachine::ProcessStartTime(getpid());
    s->ownerIsDaemon = options.daemonOwner ? 1 : 0;
    s->magic = rtmachine::kMagic;
    s->version = rtmachine::kVersion;
    // MachineView compares this with the real size of the object and refuses the machine if they
    // differ.
    s->segmentSize = size;
    s->startNs = MonotonicNs();
    for (uint32_t b = 0; b < rtmachine::kMaxBuses; ++b) s->busPresent[b] = cfg.buses[b] ? 1 : 0;
    s->physicalBase = cfg.physicalBase;
    s->physicalSize = cfg.physicalSize;
    s->physicalOffset = rtmachine::MemoryOffset();
    s->faultCreateTimer = cfg.faultCreateTimer;
    s->faultArmTimer = cfg.faultArmTimer;
    s->allocationFaultCount = static_cast<uint32_t>(cfg.allocationFaults.size());
    for (size_t i = 0; i < cfg.allocationFaults.size(); ++i) s->allocationFaults[i] = cfg.allocationFaults[i];

    s->functionCount = static_cast<uint32_t>(cfg.functions.size());
    uint32_t cards = 0;
    for (size_t i = 0; i < cfg.functions.size(); ++i) {
        const FunctionConfig& fc = cfg.functions[i];
        // True when another configured function shares bus and device. Functions 0 and 1 of one
        // device both get the multifunction bit; a function alone on its device does not.
        bool multi = false;
        for (const FunctionConfig& other : cfg.functions) {
            multi = multi || (other.bus == fc.bus && other.device == fc.device && other.function != fc.function);
        }
        rtmachine::PciFunction& f = s->functions[i];
        f.bus = fc.bus;
        f.device = fc.device;
        f.function = fc.function;
        // Has to be set explicitly, since the zero of fresh memory would mean card 0.
        f.card = -1;
        if (!fc.card) {
            BuildConfigSpace(f, fc, multi, nullptr);
            continue;
        }
        // Cards are numbered in the order of the config. Each one also appends one entry to the
        // engines below, so the same index serves s->cards and impl->engines.
        const uint32_t c = cards++;
        f.card = static_cast<int32_t>(c);
        rtmachine::CardState& card = s->cards[c];
        card.functionIndex = static_cast<uint32_t>(i);
        card.unmappableBars = fc.card->unmappableBars;
        card.configWriteFails = fc.card->configWriteFails ? 1 : 0;
        card.completionNever = fc.card->completionNever ? 1 : 0;
        card.transferUs = fc.card->transferUs;
        for (uint32_t b = 0; b < rtmachine::kBarsPerCard; ++b) {
            // The windows of all cards lie in one row, three per card: BAR 2 of card 1 is window 1
            // * 3 + 2 = 5. The physical address and the offset in the segment use the same number,
            // so both layouts match.
            const uint32_t window = c * rtmachine::kBarsPerCard + b;
            card.barPhysical[b] = cfg.barBase + uint64_t{window} * rtmachine::kBarSize;
            card.barOffset[b] = rtmachine::WindowsOffset() + uint64_t{window} * rtmachine::kBarSize;
        }
        BuildConfigSpace(f, fc, multi, card.barPhysical);
        Engine e;
        e.cfg = *fc.card;
        e.random = Random(fc.card->seed);
        // The 10 extra words cover the last group, which is sampled whole even when the transfer
        // ends inside it.
        e.words.reserve(rtmachine::kMaxTransferWords + 10);
        impl->engines.push_back(std::move(e));
    }
    s->cardCount = cards;

    // Drivers in other processes lock this mutex too, so it must be process-shared. Robust means
    // that if a holder dies, the next one to lock is told so instead of waiting forever.
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&s->mutex, &attr);
    pthread_mutexattr_destroy(&attr);

    if (!options.sysfsRoot.empty()) {
        // Made once the functions and cards are filled in, as it is given the segment. On failure
        // the exception leaves Start and ~Impl removes the segment.
        try {
            impl->tree = SysfsTree::Make(options.sysfsRoot, s, impl->base);
        } catch (const std::runtime_error& e) {
            throw std::runtime_error("machine \"" + name + "\": " + e.what());
        }
    }

    // The release store pairs with the acquire load in MachineView: whoever sees this value also
    // sees everything written above. It therefore has to stay after the last of the setup.
    s->ready.store(rtmachine::kReadyMagic, std::memory_order_release);
    // The thread keeps a plain pointer. Moving the unique_ptr into the Machine does not move the
    // Impl, and ~Impl joins the thread before the object goes.
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->Run(); });
    return std::unique_ptr<Machine>(new Machine(std::move(impl)));
}

const std::string& Machine::name() const { return impl_->name; }
MachineStatus Machine::Status() const { return ReadStatus(impl_->seg); }
std::array<uint8_t, 256> Machine::ConfigSpace(uint32_t bus, uint32_t device, uint32_t function) const {
    return ReadConfigSpace(impl_->seg, bus, device, function);
}
uint64_t Machine::EngineWakeups() const {
    // Reads the one counter without the machine's lock, so frequent calls do not hold up the
    // engine or the drivers.
    return impl_->seg->engineWakeups.load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------

MachineView::MachineView(const std::string& name) {
    if (!rtmachine::ValidMachineName(name)) throw std::runtime_error("invalid machine name \"" + name + "\"");
    // Non-blocking: a FIFO in the segment's place must not hang the open.
    int fd = shm_open(rtmachine::SegmentPath(name).c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("no machine \"" + name + "\" is running");
    struct stat st{};
    // An object shorter than the header cannot be a machine, and reading the header from it would
    // run past its end.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(sizeof(Segment))) {
        close(fd);
        throw NotAMachine(NotAMachineText(name));
    }
    size_ = static_cast<size_t>(st.st_size);
    // Writable even for a view that only reads status, because locking the mutex changes the
    // segment.
    void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) throw std::runtime_error("cannot map machine \"" + name + "\"");
    base_ = p;
    const auto* s = static_cast<const Segment*>(p);
    // Nothing is read or written beyond the header of what is not a machine
    // (a shared data block under a machine's name, say).
    const bool machine = s->magic == rtmachine::kMagic;
    // The order matters: the version is checked before ready and segmentSize, whose places in the
    // header are only known for this version. A null result also covers what is not a machine,
    // which gets its own exception below.
    const char* problem = !machine                            ? nullptr
                          : s->version != rtmachine::kVersion ? "is of another version"
                          : s->ready.load(std::memory_order_acquire) != rtmachine::kReadyMagic ||
                                  s->segmentSize != size_
                              ? "is not ready"
                              : nullptr;
    // A constructor that throws does not get its destructor run, so the mapping must be undone
    // here.
    if (!machine || problem != nullptr) {
        munmap(base_, size_);
        base_ = nullptr;
        if (!machine) throw NotAMachine(NotAMachineText(name));
        throw std::runtime_error("machine \"" + name + "\" " + problem);
    }
    // The windows of a machine with a tree are its files (a machine whose
    // owner has ended may have none left: its windows then read as the
    // segment holds them).
    rtmachine::OverlayTreeWindows(static_cast<uint8_t*>(base_), s);
}

// Ends only this view's mapping. The segment's name belongs to the owner and is not removed here.
MachineView::~MachineView() {
    if (base_ != nullptr) munmap(base_, size_);
}

MachineStatus MachineView::Status() const { return ReadStatus(static_cast<Segment*>(base_)); }
int MachineView::ownerPid() const { return static_cast<const Segment*>(base_)->ownerPid; }
bool MachineView::ownerIsDaemon() const { return static_cast<const Segment*>(base_)->ownerIsDaemon != 0; }
bool MachineView::ownerAlive() const {
    const auto* s = static_cast<const Segment*>(base_);
    return rtmachine::ProcessAlive(s->ownerPid, s->ownerStart);
}
void MachineView::RemoveLeftTree() const {
    // While the owner lives, the tree is in use by its engine and goes with its ~Impl, so this
    // does nothing then.
    if (!ownerAlive()) RemoveTreeOf(static_cast<const Segment*>(base_));
}

// Writes each function as a title line, 16 rows of 16 bytes in hex and an empty line, in the
// manner of lspci's hex dumps.
std::string MachineView::LspciDump() const {
    auto* s = static_cast<Segment*>(base_);
    // Pointers are sorted, not the functions themselves, because cards refer to functions by their
    // index in the segment.
    std::vector<const rtmachine::PciFunction*> order;
    for (uint32_t i = 0; i < s->functionCount; ++i) order.push_back(&s->functions[i]);
    std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
        return std::tie(a->bus, a->device, a->function) < std::tie(b->bus, b->device, b->function);
    });
    std::string out;
    char line[128];
    for (const rtmachine::PciFunction* f : order) {
        auto space = ReadConfigSpace(s, f->bus, f->device, f->function);
        // Base class and subclass without the interface byte: 06 at 0x0B and 04 at 0x0A print as
        // 0604. The ids are stored low byte first, so bytes 34 12 print as 1234.
        const unsigned cls = space[0x0B] << 8 | space[0x0A];
        const unsigned vendor = space[0] | space[1] << 8;
        const unsigned device = space[2] | space[3] << 8;
        std::snprintf(line, sizeof line, "%02x:%02x.%x %04x: %04x:%04x", f->bus, f->device, f->function,
                      cls, vendor, device);
        out += line;
        if (space[0x08] != 0) {
            std::snprintf(line, sizeof line, " (rev %02x)", space[0x08]);
            out += line;
        }
        out += "\n";
        for (unsigned row = 0; row < 256; row += 16) {
            // A row takes 3 characters plus 16 times 3, that is 51, and so fits the line buffer.
            int n = std::snprintf(line, sizeof line, "%02x:", row);
            for (unsigned i = 0; i < 16; ++i) {
                n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), " %02x", space[row + i]);
            }
            out += line;
            out += "\n";
        }
        out += "\n";
    }
    return out;
}

std::string StatusJson(const std::string& name, const MachineStatus& status) {
    // The ordered type keeps the keys in the order they are added here; the plain json type would
    // sort them by name.
    nlohmann::ordered_json j;
    j["name"] = name;
    j["owner_pid"] = status.ownerPid;
    j["owner_alive"] = status.ownerAlive;
    j["cards"] = nlohmann::ordered_json::array();
    for (const CardStatus& c : status.cards) {
        nlohmann::ordered_json card;
        card["bus"] = c.bus;
        card["device"] = c.device;
        card["function"] = c.function;
        card["command"] = c.command;
        card["transfers"] = c.transfers;
        card["violations"] = c.violations;
        card["last_transfer"] = c.lastTransfer;
        card["recent_transfers"] = c.recentTransfers;
        card["bar_physical"] = {c.barPhysical[0], c.barPhysical[1], c.barPhysical[2]};
        j["cards"].push_back(card);
    }
    j["allocations"] = nlohmann::ordered_json::array();
    for (const AllocationStatus& a : status.allocations) {
        j["allocations"].push_back(
            {{"physical", a.physical}, {"length", a.length}, {"pid", a.pid}, {"alive", a.alive}});
    }
    j["allocation_requests"] = status.allocationRequests;
    j["reclaimed"] = status.reclaimed;
    j["engine_wakeups"] = status.engineWakeups;
    j["timers"] = nlohmann::ordered_json::array();
    for (const TimerStatus& t : status.timers) {
        j["timers"].push_back({{"pid", t.pid},
                               {"alive", t.alive},
                               {"ticks", t.ticks},
                               {"overruns", t.overruns},
                               {"last_latency_ns", t.lastLatencyNs},
                               {"max_latency_ns", t.maxLatencyNs},
                               {"last_exec_ns", t.lastExecNs},
                               {"max_exec_ns", t.maxExecNs},
                               {"last_cpu_ns", t.lastCpuNs},
                               {"max_cpu_ns", t.maxCpuNs},
                               {"policy", t.policy},
                               {"priority", t.priority}});
    }
    // Without an indent argument the dump is a single line, so the closing newline ends one
    // complete record.
    return j.dump() + "\n";
}

std::string StatusText(const std::string& name, const MachineStatus& status) {
    std::string out;
    char line[160];
    std::snprintf(line, sizeof line,
                  "machine %s: %zu card(s), %zu live allocation(s), %llu allocation request(s), "
                  "%llu reclaimed, %llu engine wakeups\n",
                  name.c_str(), status.cards.size(), status.allocations.size(),
                  static_cast<unsigned long long>(status.allocationRequests),
                  static_cast<unsigned long long>(status.reclaimed),
                  static_cast<unsigned long long>(status.engineWakeups));
    out += line;
    if (!status.ownerAlive) {
        std::snprintf(line, sizeof line,
                      "owner pid %d has ended: the machine no longer runs (rtsim stop removes it)\n",
                      status.ownerPid);
        out += line;
    }
    for (size_t i = 0; i < status.cards.size(); ++i) {
        const CardStatus& c = status.cards[i];
        std::snprintf(line, sizeof line,
                      "card %zu: bus %u device %u function %u  command 0x%04X  transfers %llu  "
                      "violations %llu\n",
                      i, c.bus, c.device, c.function, c.command,
                      static_cast<unsigned long long>(c.transfers),
                      static_cast<unsigned long long>(c.violations));
        out += line;
        std::snprintf(line, sizeof line, "  BARs 0x%08llX 0x%08llX 0x%08llX\n",
                      static_cast<unsigned long long>(c.barPhysical[0]),
                      static_cast<unsigned long long>(c.barPhysical[1]),
                      static_cast<unsigned long long>(c.barPhysical[2]));
        out += line;
        std::snprintf(line, sizeof line, "  last transfer: %zu word(s)\n", c.lastTransfer.size());
        out += line;
        // Walks the words in pairs, position and status, five pairs to a chunk. For 25 words,
        // chunks 0 and 1 are full and chunk 2 shows the pairs at 20, 22 and 24; the last has no
        // second word and prints 00000000 in its place.
        for (size_t w = 0; w < c.lastTransfer.size(); w += 2) {
            if (w % 10 == 0) {
                std::snprintf(line, sizeof line, "    chunk %zu:", w / 10);
                out += line;
            }
            std::snprintf(line, sizeof line, " %08X/%08X", c.lastTransfer[w],
                          w + 1 < c.lastTransfer.size() ? c.lastTransfer[w + 1] : 0u);
            out += line;
            // Ends the row after the fifth pair, where w % 10 is 8, or after the last pair of a
            // shorter chunk.
            if (w % 10 == 8 || w + 2 >= c.lastTransfer.size()) out += "\n";
        }
    }
    for (const AllocationStatus& a : status.allocations) {
        std::snprintf(line, sizeof line, "allocation: physical 0x%llX  length %u  pid %d%s\n",
                      static_cast<unsigned long long>(a.physical), a.length, a.pid,
                      a.alive ? "" : " (ended; kept while a card may still write into it)");
        out += line;
    }
    for (const TimerStatus& t : status.timers) {
        // Policy 1 is SCHED_FIFO on Linux; other values print as normal. Of the measured times
        // only the maxima appear here, while StatusJson also gives the last values.
        std::snprintf(line, sizeof line,
                      "timer: pid %d%s  ticks %llu  overruns %llu  latency max %lld ns  "
                      "exec max %lld ns  cpu max %lld ns  %s priority %d\n",
                      t.pid, t.alive ? "" : " (ended)", static_cast<unsigned long long>(t.ticks),
                      static_cast<unsigned long long>(t.overruns),
                      static_cast<long long>(t.maxLatencyNs), static_cast<long long>(t.maxExecNs),
                      static_cast<long long>(t.maxCpuNs), t.policy == 1 ? "SCHED_FIFO" : "normal",
                      t.priority);
        out += line;
    }
    return out;
}

}  // namespace rtsim
