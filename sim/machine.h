// The simulated machine, as a library: a machine lives in a named POSIX
// shared-memory segment (layout: platform/machine_segment.h) and its card
// engines run on a thread of the process that started it. The program rtsim
// runs one as a daemon; tests start one inside the test process.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace rtsim {

// A bad config; the message names the key.
struct ConfigError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct CardStatus {
    uint32_t bus, device, function;
    uint16_t command;                      // command register now
    uint32_t dmaEnable;                    // DMA_ENABLE now: bit 0 set while the engine may run
    uint64_t transfers;                    // transfers completed
    uint64_t violations;                   // DMA writes refused by the checker
    std::vector<uint32_t> lastTransfer;    // words of the last completed transfer, in buffer order
    std::vector<std::vector<uint32_t>> recentTransfers;  // the last (up to) 256 completed transfers, oldest first
    uint64_t barPhysical[3];               // physical address of BAR 0-2 windows
};

struct AllocationStatus {
    uint64_t physical;
    uint32_t length;
    int32_t pid;
    bool alive = true;  // false: its process has ended, and a card may still write into it
};

// Tick statistics of a platform timer of a process that used the machine.
struct TimerStatus {
    int32_t pid = 0;
    bool alive = false;           // that process still runs
    uint64_t ticks = 0;
    uint64_t overruns = 0;        // expirations skipped
    int64_t lastLatencyNs = 0;    // tick start minus its absolute deadline
    int64_t maxLatencyNs = 0;
    int64_t lastExecNs = 0;       // wall time of the routine
    int64_t maxExecNs = 0;
    int64_t lastCpuNs = 0;        // thread CPU time of the routine
    int64_t maxCpuNs = 0;
    int32_t policy = 0;           // 1: SCHED_FIFO
    int32_t priority = 0;
};

struct MachineStatus {
    int32_t ownerPid = 0;                       // the process that runs the card engine
    bool ownerAlive = true;                     // false: it has ended, the machine no longer runs
    std::vector<CardStatus> cards;              // in config order
    std::vector<AllocationStatus> allocations;  // held, also those of ended processes kept for a card
    uint64_t allocationRequests;                // numbered from 1, failed ones included
    uint64_t reclaimed = 0;                     // allocations taken back from ended processes
    uint64_t engineWakeups = 0;                 // wakeups of the card engine so far
    std::vector<TimerStatus> timers;            // timers of processes that used the machine
};

struct StartOptions {
    bool daemonOwner = false;    // the owner is an rtsim daemon that `rtsim stop` may end
    uint32_t pollUs = 500;       // the card engine's register poll period
    // Non-empty: also serve the functions as a sysfs-shaped tree at this
    // absolute path (sim/sysfs_tree.h), removed with the machine.
    std::string sysfsRoot;
};

class Machine {
public:
    // Creates the segment `name` (fails if it exists; a segment left by an
    // owner that has ended is replaced) from a JSON config text (empty
    // string: the default machine) and starts the card engines on a thread of
    // this process. Throws ConfigError on a bad config, std::runtime_error
    // when the segment cannot be made.
    static std::unique_ptr<Machine> Start(const std::string& name, const std::string& configJson);
    static std::unique_ptr<Machine> Start(const std::string& name, const std::string& configJson,
                                          const StartOptions& options);
    ~Machine();  // stops the engine and removes the segment
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    const std::string& name() const;
    MachineStatus Status() const;
    // The function's whole 256-byte configuration space as the machine holds it.
    std::array<uint8_t, 256> ConfigSpace(uint32_t bus, uint32_t device, uint32_t function) const;

    // Total wakeups of the card engine so far.
    uint64_t EngineWakeups() const;

    struct Impl;

private:
    explicit Machine(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// An object under a machine's name that is not a machine segment.
struct NotAMachine : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A view of a running machine from another process (the rtsim commands).
class MachineView {
public:
    // Attaches to the ready machine `name`; throws NotAMachine when the
    // object of that name is no machine segment, std::runtime_error with a
    // clear message when there is no ready machine.
    explicit MachineView(const std::string& name);
    ~MachineView();
    MachineView(const MachineView&) = delete;
    MachineView& operator=(const MachineView&) = delete;

    MachineStatus Status() const;
    // Every present function's configuration space in the hex format of
    // `lspci -x` (all 256 bytes), in bus, device, function order.
    std::string LspciDump() const;
    int ownerPid() const;
    bool ownerIsDaemon() const;
    bool ownerAlive() const;
    // Removes the tree of a machine whose owner has ended (what the owner
    // would have removed).
    void RemoveLeftTree() const;

private:
    void* base_ = nullptr;
    size_t size_ = 0;
};

// `rtsim status --json` text of a status.
std::string StatusJson(const std::string& name, const MachineStatus& status);
// `rtsim status` text of a status.
std::string StatusText(const std::string& name, const MachineStatus& status);

}  // namespace rtsim
