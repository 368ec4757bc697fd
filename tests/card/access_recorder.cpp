/*
 * Logs loads and stores to inaccessible pages by taking two signals per instruction. OnSegv notes
 * the access in g_pending, opens the region and arms a single step; the instruction then runs, and
 * OnTrap completes the log entry and closes the region again. The handlers get no user pointer, so
 * they share file-level state with AccessRecorder. Its constructor clears that state, so regions
 * and the hook are set after it, and Take drains the log between steps of a test.
 */
#include "tests/card/access_recorder.h"

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cardtest {
namespace {

#if !defined(__x86_64__) || !defined(__linux__)
#error "The access recorder needs x86-64 Linux"
#endif

constexpr int kMaxRegions = 4;
constexpr size_t kMaxAccesses = 1 << 16;
// TF, bit 8 of EFLAGS: the processor raises a debug trap after the next instruction.
constexpr greg_t kTrapFlag = 0x100;

struct Watched {
    uint8_t* base = nullptr;
    size_t size = 0;
};

// State shared with the signal handlers: fixed storage, no allocation there.
Watched g_regions[kMaxRegions];
Access g_log[kMaxAccesses];
// Volatile because the handlers change it behind the back of the code that reads it.
volatile size_t g_count = 0;
volatile bool g_overflow = false;
ReadHook g_hook = nullptr;
void* g_hookContext = nullptr;

// Carries one access from OnSegv to OnTrap; active is true only between the two.
struct Pending {
    bool active = false;
    int region = -1;
    uint8_t* address = nullptr;
    unsigned width = 0;
    bool write = false;
    uint64_t value = 0;
};
Pending g_pending;

struct sigaction g_oldSegv, g_oldTrap;

// The width in bytes of the memory operand of the instruction at `p`, for
// the plain moves, tests and compares a compiler makes of volatile
// accesses; 0 when not understood.
unsigned OperandWidth(const uint8_t* p) {
    bool operandSize = false;
    bool repPrefix = false;
    for (;;) {
        const uint8_t b = *p;
        if (b == 0x66) {
            operandSize = true;
        } else if (b == 0xF3) {
            // F3 matters for 0F 7E alone: with it the instruction is an 8-byte movq load, without
            // it a movd of 4 bytes unless REX.W is set.
            repPrefix = true;
        } else if (b == 0x67 || b == 0xF0 || b == 0xF2 || b == 0x2E || b == 0x36 ||
                   b == 0x3E || b == 0x26 || b == 0x64 || b == 0x65) {
        } else {
            break;
        }
        ++p;
    }
    bool rexW = false;
    // A REX prefix (0x40 to 0x4F) comes after the legacy prefixes and directly before the opcode,
    // hence one check outside the loop.
    if ((*p & 0xF0) == 0x40) {
        rexW = (*p & 0x08) != 0;
        ++p;
    }
    const uint8_t op = *p;
    if (op == 0x0F) {
        switch (p[1]) {
            case 0xB6: case 0xBE: return 1;  // movzx/movsx from a byte
            case 0xB7: case 0xBF: return 2;  // movzx/movsx from a word
            case 0x6E: return rexW ? 8 : 4;  // movd/movq into an MMX/SSE register
            case 0x7E: return repPrefix || rexW ? 8 : 4;  // movq xmm, m64 / movd from a register
            default: return 0;
        }
    }
    switch (op) {
        // Byte forms: ALU r/m8, test, xchg, mov, group 1/3/5 with r/m8, moffs8.
        case 0x00: case 0x02: case 0x08: case 0x0A: case 0x10: case 0x12: case 0x18:
        case 0x1A: case 0x20: case 0x22: case 0x28: case 0x2A: case 0x30: case 0x32:
        case 0x38: case 0x3A: case 0x80: case 0x84: case 0x86: case 0x88: case 0x8A:
        case 0xA0: case 0xA2: case 0xC6: case 0xF6: case 0xFE:
            return 1;
        // Full-size forms.
        case 0x01: case 0x03: case 0x09: case 0x0B: case 0x11: case 0x13: case 0x19:
        case 0x1B: case 0x21: case 0x23: case 0x29: case 0x2B: case 0x31: case 0x33:
        case 0x39: case 0x3B: case 0x81: case 0x83: case 0x85: case 0x87: case 0x89:
        case 0x8B: case 0xA1: case 0xA3: case 0xC7: case 0xF7: case 0xFF:
            // REX.W overrides the 0x66 prefix. So 48 8B gives 8, 66 89 gives 2 and a bare 8B gives
            // 4.
            return rexW ? 8 : (operandSize ? 2 : 4);
        default:
            return 0;
    }
}

// Zero-extends the operand; an unknown width of 0 yields 0. The region must be readable, so both
// handlers call this while it is open.
uint64_t LoadValue(const uint8_t* address, unsigned width) {
    uint64_t value = 0;
    if (width >= 1 && width <= 8) {
        std::memcpy(&value, address, width);
    }
    return value;
}

int FindRegion(const uint8_t* address) {
    for (int i = 0; i < kMaxRegions; ++i) {
        // A null base marks an unused slot, and the end address is exclusive.
        if (g_regions[i].base != nullptr && address >= g_regions[i].base &&
            address < g_regions[i].base + g_regions[i].size) {
            return i;
        }
    }
    return -1;
}

// Uses only write and _exit, which are async-signal-safe, unlike stdio or exit.
void Fail(const char* message) {
    ssize_t ignored = write(STDERR_FILENO, message, std::strlen(message));
    (void)ignored;
    _exit(99);
}

void OnSegv(int, siginfo_t* info, void* raw) {
    auto* context = static_cast<ucontext_t*>(raw);
    auto* address = static_cast<uint8_t*>(info->si_addr);
    const int region = FindRegion(address);
    // An access already pending means the stepped instruction faulted a second time, for instance
    // by touching two watched regions. One g_pending cannot hold both, so the process ends.
    if (region < 0 || g_pending.active) {
        Fail("access recorder: fault outside the watched regions\n");
    }
    const auto* ip = reinterpret_cast<const uint8_t*>(context->uc_mcontext.gregs[REG_RIP]);
    g_pending.active = true;
    g_pending.region = region;
    g_pending.address = address;
    g_pending.width = OperandWidth(ip);
    // Bit 1 of the page-fault error code is set for a write and clear for a read.
    g_pending.write = (context->uc_mcontext.gregs[REG_ERR] & 0x2) != 0;
    Watched& w = g_regions[region];
    // Rights apply to whole pages and the entire region is opened, so further accesses to it by
    // the same instruction go unlogged.
    mprotect(w.base, w.size, PROT_READ | PROT_WRITE);
    if (!g_pending.write) {
        if (g_hook != nullptr) {
            g_hook(region, static_cast<uint32_t>(address - w.base), address, g_hookContext);
        }
        // Sampled after the hook so the log holds what the load will see. A write's value exists
        // only after the step, so OnTrap fetches it.
        g_pending.value = LoadValue(address, g_pending.width);
    }
    // Changes the saved flags, so the step takes effect when the handler returns and the faulting
    // instruction runs again.
    context->uc_mcontext.gregs[REG_EFL] |= kTrapFlag;
}

void OnTrap(int, siginfo_t*, void* raw) {
    auto* context = static_cast<ucontext_t*>(raw);
    if (!g_pending.active) {
        Fail("access recorder: unexpected trap\n");
    }
    // Left set, the flag would trap after the following instruction too, with nothing pending, and
    // end the process.
    context->uc_mcontext.gregs[REG_EFL] &= ~kTrapFlag;
    Watched& w = g_regions[g_pending.region];
    if (g_pending.write) {
        g_pending.value = LoadValue(g_pending.address, g_pending.width);
    }
    mprotect(w.base, w.size, PROT_NONE);
    const size_t n = g_count;
    if (n < kMaxAccesses) {
        g_log[n] = Access{g_pending.region, static_cast<uint32_t>(g_pending.address - w.base),
                          g_pending.width, g_pending.write, g_pending.value};
        g_count = n + 1;
    } else {
        // Entries beyond 65536 are dropped. The flag stays set through Take and is cleared only by
        // the next recorder's constructor.
        g_overflow = true;
    }
    g_pending.active = false;
}

}  // namespace

// Shows the width in bits: a 4-byte write of 1 at 0x48 in region 0 reads "region 0 W32 @0x48 =
// 0x1".
std::string Describe(const Access& a) {
    char text[96];
    std::snprintf(text, sizeof text, "region %d %s%u @0x%X = 0x%llX", a.region,
                  a.write ? "W" : "R", a.width * 8, a.offset,
                  static_cast<unsigned long long>(a.value));
    return text;
}

WatchedRegion::WatchedRegion(size_t bytes) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages, the unit mprotect works in: with 4096-byte pages, 8160 becomes
    // 8192 and 4096 stays. size() returns the rounded value.
    size_ = (bytes + page - 1) / page * page;
    base_ = mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base_ == MAP_FAILED) {
        std::perror("mmap");
        std::abort();
    }
}

WatchedRegion::~WatchedRegion() { munmap(base_, size_); }

// Opening the region first means no fault and so no log entry; closing it again keeps later
// accesses visible. The offset is not checked.
void WatchedRegion::Store32(size_t offset, uint32_t value) {
    mprotect(base_, size_, PROT_READ | PROT_WRITE);
    std::memcpy(static_cast<uint8_t*>(base_) + offset, &value, sizeof value);
    mprotect(base_, size_, PROT_NONE);
}

uint32_t WatchedRegion::Load32(size_t offset) {
    uint32_t value;
    mprotect(base_, size_, PROT_READ);
    std::memcpy(&value, static_cast<uint8_t*>(base_) + offset, sizeof value);
    mprotect(base_, size_, PROT_NONE);
    return value;
}

AccessRecorder::AccessRecorder() {
    for (Watched& w : g_regions) w = Watched{};
    g_count = 0;
    g_overflow = false;
    g_hook = nullptr;
    g_pending = Pending{};
    struct sigaction action {};
    // SA_SIGINFO supplies the fault address and registers. SA_NODEFER keeps the signal deliverable
    // inside its own handler, so a fault in the read hook reaches Fail's message instead of the
    // kernel killing the process silently.
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    action.sa_sigaction = OnSegv;
    sigaction(SIGSEGV, &action, &g_oldSegv);
    action.sa_sigaction = OnTrap;
    sigaction(SIGTRAP, &action, &g_oldTrap);
}

// Regions stay without access rights, so touching one after this raises SIGSEGV under the restored
// handler.
AccessRecorder::~AccessRecorder() {
    sigaction(SIGSEGV, &g_oldSegv, nullptr);
    sigaction(SIGTRAP, &g_oldTrap, nullptr);
    for (Watched& w : g_regions) w = Watched{};
    g_hook = nullptr;
}

void AccessRecorder::Watch(int id, WatchedRegion& region) {
    // Copies only base and size, so the region must stay mapped while it is watched. The id is
    // used as an index unchecked.
    g_regions[id] = Watched{static_cast<uint8_t*>(region.base()), region.size()};
}

void AccessRecorder::SetReadHook(ReadHook hook, void* context) {
    g_hook = hook;
    g_hookContext = context;
}

std::vector<Access> AccessRecorder::Take() {
    std::vector<Access> out(g_log, g_log + g_count);
    g_count = 0;
    return out;
}

bool AccessRecorder::overflowed() const { return g_overflow; }

}  // namespace cardtest
