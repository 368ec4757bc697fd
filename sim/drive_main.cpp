// rtsim_drive: drives every card of a machine through the platform's hardware
// calls the way the acquisition process does, and measures what the
// machine's card engine costs.
//
//   rtsim_drive [--seconds S] [--cards N]   run N cards (default 2) at 1 kHz
//                                           for S seconds (default 10)
//   rtsim_drive --enable-only               write command 0x0017 to every card
//
// The machine is the one named by RTSIM_MACHINE (default "rtsim"). Per tick
// and card: wait at most 201 status reads for bit 0, stop the engine, copy the
// transfer, program the next one. At the end it prints the ticks, the
// completions seen, and the CPU time the machine's owner process used over
// the run (from /proc/PID/task/*/schedstat).
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/machine_segment.h"
#include "platform/rtapi.h"

namespace {

constexpr uint16_t kVendor = 0x1172;
constexpr uint16_t kDevice = 0x4258;
constexpr uint32_t DMA_STATUS = 0x04, DMA_ADDRESS = 0x08, DMA_LENGTH = 0x0C, DMA_CONTROL = 0x10,
                   DMA_ENABLE = 0x48;
constexpr uint32_t kGroups = 3;

struct Card {
    ULONG bus = 0;
    ULONG slot = 0;
    uint8_t header[64] = {};
    volatile uint32_t* bar1 = nullptr;
    uint32_t* buffer = nullptr;
    uint32_t physical = 0;
    uint32_t groups[kGroups * 10] = {};
    uint64_t seen = 0;
    uint64_t armedNs = 0;      // when the transfer in flight was programmed
    uint64_t missedYoung = 0;  // missed completions of transfers armed less than 0.9 ms before
};

uint64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint32_t Word(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

std::vector<Card> Scan(size_t wanted) {
    std::vector<Card> cards;
    for (ULONG bus = 0;; ++bus) {
        for (ULONG device = 0; device < 32; ++device) {
            for (ULONG function = 0; function < 8; ++function) {
                Card c;
                c.bus = bus;
                c.slot = device | function << 5;
                ULONG r = RtGetBusDataByOffset(PCIConfiguration, bus, c.slot, c.header, 0, 64);
                if (r == 0) return cards;
                if (r == 2 && c.header[0] == 0xFF && c.header[1] == 0xFF) break;
                if (Word(c.header) == (uint32_t{kDevice} << 16 | kVendor)) {
                    cards.push_back(c);
                    if (cards.size() == wanted) return cards;
                }
            }
        }
    }
}

bool Configure(Card& c) {
    ULONG space = 0;
    for (int i = 0; i < 3; ++i) {
        LARGE_INTEGER bus;
        bus.QuadPart = Word(c.header + 0x10 + 4 * i);
        LARGE_INTEGER translated;
        if (!RtTranslateBusAddress(PCIBus, c.bus, bus, &space, &translated)) {
            if (i == 0) continue;
            return false;
        }
        void* p = RtMapMemory(translated, 0x1000, 0);
        if (i == 1) c.bar1 = static_cast<volatile uint32_t*>(p);
    }
    c.header[4] = 0x17;
    c.header[5] = 0x00;
    return c.bar1 != nullptr &&
           RtSetBusDataByOffset(PCIConfiguration, c.bus, c.slot, c.header, 0, 64) != 0;
}

void StartDma(Card& c) {
    c.bar1[DMA_ENABLE / 4] = 0;
    c.bar1[DMA_CONTROL / 4] = 0x80000000u;
    c.bar1[DMA_CONTROL / 4] = 0;
    c.bar1[DMA_ADDRESS / 4] = c.physical;
    c.bar1[DMA_LENGTH / 4] = kGroups * 40;
    c.bar1[DMA_CONTROL / 4] = 0x100;
    c.bar1[DMA_STATUS / 4] = 2;
    c.bar1[DMA_ENABLE / 4] = 1;
    c.armedNs = NowNs();
}

void ReadDma(Card& c) {
    auto* status = reinterpret_cast<volatile uint8_t*>(c.bar1) + DMA_STATUS;
    bool done = (*status & 1u) != 0;
    for (int i = 0; i < 200 && !done; ++i) done = (*status & 1u) != 0;
    c.seen += done ? 1 : 0;
    if (!done && NowNs() - c.armedNs < 900000) ++c.missedYoung;
    c.bar1[DMA_ENABLE / 4] = 0;
    for (uint32_t k = 0; k < kGroups; ++k) {
        for (uint32_t w = 0; w < 10; ++w) c.groups[(kGroups - 1 - k) * 10 + w] = c.buffer[k * 10 + w];
    }
}

// CPU time (ns) of every thread of a process.
uint64_t ProcessCpuNs(int pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return 0;
    uint64_t total = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        FILE* f = std::fopen((dir + "/" + e->d_name + "/schedstat").c_str(), "r");
        if (f == nullptr) continue;
        unsigned long long ns = 0;
        if (std::fscanf(f, "%llu", &ns) == 1) total += ns;
        std::fclose(f);
    }
    closedir(d);
    return total;
}

int OwnerPid() {
    const char* env = std::getenv("RTSIM_MACHINE");
    const std::string name = (env != nullptr && env[0] != '\0') ? env : "rtsim";
    if (!rtmachine::ValidMachineName(name)) return 0;
    int fd = shm_open(rtmachine::SegmentPath(name).c_str(), O_RDONLY, 0);
    if (fd < 0) return 0;
    void* p = mmap(nullptr, sizeof(rtmachine::Segment), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return 0;
    int pid = static_cast<const rtmachine::Segment*>(p)->ownerPid;
    munmap(p, sizeof(rtmachine::Segment));
    return pid;
}


}  // namespace

int main(int argc, char** argv) {
    double seconds = 10;
    size_t wanted = 2;
    bool enableOnly = false;
    bool latency = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--enable-only") {
            enableOnly = true;
        } else if (a == "--latency") {
            latency = true;
        } else if (a == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (a == "--cards" && i + 1 < argc) {
            wanted = static_cast<size_t>(std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: rtsim_drive [--seconds S] [--cards N] [--latency] | --enable-only\n");
            return 2;
        }
    }
    if (!(seconds > 0 && seconds <= 3600) || wanted < 1 || wanted > rtmachine::kMaxCards) {
        std::fprintf(stderr, "rtsim_drive: --seconds must be 0-3600, --cards 1-%u\n", rtmachine::kMaxCards);
        return 2;
    }
    // A tool of the simulated machine: without a name it drives the default
    // machine, never this PC's own bus.
    const char* machine = std::getenv("RTSIM_MACHINE");
    if (machine == nullptr || machine[0] == '\0') setenv("RTSIM_MACHINE", "rtsim", 1);
    std::vector<Card> cards = Scan(enableOnly ? rtmachine::kMaxCards : wanted);
    if (cards.empty() || (!enableOnly && cards.size() < wanted)) {
        std::fprintf(stderr, "rtsim_drive: found %zu card(s)\n", cards.size());
        return 1;
    }
    for (Card& c : cards) {
        if (!Configure(c)) {
            std::fprintf(stderr, "rtsim_drive: card on bus %u slot 0x%X not configured\n", c.bus, c.slot);
            return 1;
        }
    }
    if (enableOnly) return 0;
    for (Card& c : cards) {
        LARGE_INTEGER highest;
        highest.QuadPart = -1;
        c.buffer = static_cast<uint32_t*>(RtAllocateContiguousMemory(0x2000, highest));
        if (c.buffer == nullptr) {
            std::fprintf(stderr, "rtsim_drive: RtAllocateContiguousMemory failed\n");
            return 1;
        }
        c.physical = RtGetPhysicalAddress(c.buffer).LowPart;
        StartDma(c);
    }
    // Real-time like the acquisition process, where permitted, so that the
    // driver's own lateness does not count against the machine.
    sched_param param{};
    param.sched_priority = 50;
    sched_setscheduler(0, SCHED_FIFO, &param);
    const int owner = OwnerPid();
    const uint64_t cpu0 = owner > 0 ? ProcessCpuNs(owner) : 0;
    const uint64_t t0 = NowNs();
    const uint64_t ticks = static_cast<uint64_t>(seconds * 1000);
    uint64_t next = t0;
    for (uint64_t t = 0; t < ticks; ++t) {
        next += 1000000;
        timespec ts{static_cast<time_t>(next / 1000000000ull), static_cast<long>(next % 1000000000ull)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        for (Card& c : cards) {
            ReadDma(c);
            StartDma(c);
        }
    }
    const uint64_t wall = NowNs() - t0;
    const uint64_t cpu = owner > 0 ? ProcessCpuNs(owner) - cpu0 : 0;
    if (latency) {
        // After the run: arm card 0 once per millisecond and watch (spinning,
        // in this process) how long the completion takes.
        std::vector<uint64_t> lat;
        Card& c = cards[0];
        auto* status = reinterpret_cast<volatile uint8_t*>(c.bar1) + DMA_STATUS;
        for (uint64_t t = 0; t < ticks; ++t) {
            next += 1000000;
            timespec ts{static_cast<time_t>(next / 1000000000ull), static_cast<long>(next % 1000000000ull)};
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
            c.bar1[DMA_ENABLE / 4] = 0;
            StartDma(c);
            const uint64_t armed = NowNs();
            uint64_t now = armed;
            while ((*status & 1u) == 0 && now - armed < 5000000) now = NowNs();
            lat.push_back(now - armed);
        }
        std::sort(lat.begin(), lat.end());
        auto at = [&](double q) { return static_cast<double>(lat[static_cast<size_t>(q * static_cast<double>(lat.size() - 1))]) * 1e-3; };
        size_t over = 0;
        for (uint64_t l : lat) over += l >= 1000000 ? 1 : 0;
        std::printf("completion latency of card 0 (us): median %.0f, 99%% %.0f, 99.9%% %.0f, max %.0f; "
                    "%zu of %zu at 1 ms or more\n",
                    at(0.5), at(0.99), at(0.999), at(1.0), over, lat.size());
    }
    for (Card& c : cards) {
        c.bar1[DMA_ENABLE / 4] = 0;  // stop the last transfer before the buffer goes back
        RtFreeContiguousMemory(c.buffer);
    }
    std::printf("ticks %llu over %.3f s\n", static_cast<unsigned long long>(ticks), static_cast<double>(wall) * 1e-9);
    for (size_t i = 0; i < cards.size(); ++i) {
        std::printf("card %zu: completion seen at %llu of %llu ticks; %llu missed of transfers "
                    "programmed less than 0.9 ms before (a late tick)\n",
                    i, static_cast<unsigned long long>(cards[i].seen), static_cast<unsigned long long>(ticks),
                    static_cast<unsigned long long>(cards[i].missedYoung));
    }
    if (owner > 0) {
        std::printf("machine owner pid %d: cpu %.3f s = %.2f%% of one core\n", owner,
                    static_cast<double>(cpu) * 1e-9, 100.0 * static_cast<double>(cpu) / static_cast<double>(wall));
    }
    return 0;
}
