/*
 * Checks whether this PC can run bissacq's 1 ms timer with low latency, by reading system settings
 * and then timing the platform's own timer. DoctorCommand fills in the program path and calls
 * DoctorChecks, which gathers the shared inputs once (the chosen CPU, the rights bissacq would
 * have, the cards on the bus) and hands them to small functions that return a verdict, a detail
 * and a fix. The measurement must come after the CPU choice, because it rewrites BISSACQ_CPU in
 * this process's environment. Only a "fail" verdict makes the exit code 1; a warning leaves the PC
 * "ready".
 */
#include "host/doctor.h"

#include <dirent.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "host/run.h"
#include "host/timing.h"
#include "platform/placement.h"
#include "platform/rtapi.h"
#include "shared/TimingBlock.h"

namespace bisshost {
namespace {

// Capability numbers are bit positions in the kernel's masks, so (ambient >> 14) & 1 asks for
// CAP_IPC_LOCK. All three lie below 32, which is why ReadRights can find them in the first
// permitted word of the file's attribute.
constexpr int kCapIpcLock = 14;
constexpr int kCapSysAdmin = 21;  // frame numbers in /proc/self/pagemap (the DMA buffers' addresses)
constexpr int kCapSysNice = 23;
constexpr int kTimerPriority = 99;             // what bissacq's priority 127 maps to
// Serves twice: as the threshold in MemlockEnough and, through Mib, as the "64 MiB" in the fix
// text of Memlock. Changing it changes both.
constexpr uint64_t kLockNeeded = 64ull << 20;  // bytes bissacq may lock without CAP_IPC_LOCK
// Compared as text with the sysfs vendor and device files, so the 0x prefix and the digits must be
// written just as the kernel prints them.
constexpr const char* kBissVendor = "0x1172";
constexpr const char* kBissDevice = "0x4258";

// /proc and /sys, possibly under a fake root.
class System {
  public:
    explicit System(std::string root) : root_(std::move(root)) {}
    // An empty root means the live machine, since paths are then used as they stand. HugePages
    // asks this so that it does not probe real memory while its figures come from another tree.
    bool fake() const { return !root_.empty(); }
    // The file's text without its trailing newline; nullopt when unreadable.
    std::optional<std::string> Read(const std::string& path) const {
        std::ifstream in(root_ + path);
        if (!in) return std::nullopt;
        std::stringstream s;
        s << in.rdbuf();
        // Trailing blanks go as well as newlines, so callers can compare the whole text with "1",
        // "performance" or "identity".
        std::string text = s.str();
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return text;
    }
    // The fallback stands in only for a file that cannot be opened; one that opens but is empty
    // gives an empty string.
    std::string ReadOr(const std::string& path, const std::string& fallback) const {
        return Read(path).value_or(fallback);
    }
    bool Exists(const std::string& path) const { return access((root_ + path).c_str(), F_OK) == 0; }
    std::vector<std::string> List(const std::string& dir) const {
        std::vector<std::string> out;
        DIR* d = opendir((root_ + dir).c_str());
        // A missing directory gives the same empty list as one without entries. Iommu depends on
        // that: no iommu directories at all means the IOMMU is off.
        if (d == nullptr) return out;
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') out.emplace_back(e->d_name);
        }
        closedir(d);
        // readdir promises no order; sorting keeps the cards and groups in the same order from run
        // to run.
        std::sort(out.begin(), out.end());
        return out;
    }
    // The last part of a symbolic link's target (an IOMMU group's number).
    std::string LinkName(const std::string& path) const {
        char buf[4096];
        // readlink writes no terminating zero, so the string below is built from the returned
        // length.
        const ssize_t n = readlink((root_ + path).c_str(), buf, sizeof buf - 1);
        if (n <= 0) return {};
        std::string target(buf, static_cast<size_t>(n));
        // "../../kernel/iommu_groups/7" gives "7". Without a slash rfind returns npos, and npos +
        // 1 wraps to 0, so the whole target comes back.
        return target.substr(target.rfind('/') + 1);
    }

  private:
    std::string root_;
};

DoctorCheck Ok(const std::string& name, const std::string& detail) {
    return {name, "ok", detail, ""};
}
DoctorCheck Warn(const std::string& name, const std::string& detail, const std::string& fix) {
    return {name, "warn", detail, fix};
}
DoctorCheck Fail(const std::string& name, const std::string& detail, const std::string& fix) {
    return {name, "fail", detail, fix};
}

// Asks the platform's own list test about each number from 0 to 4095 instead of parsing the text a
// second way, so the result agrees with the online test in ChooseCpu. CPUs numbered 4096 and up
// would be left out.
std::set<int> ParseCpuList(const std::string& list) {
    std::set<int> out;
    for (int c = 0; c < 4096; ++c) {
        if (rtplatform::CpuInList(list, c)) out.insert(c);
    }
    return out;
}

// Turns a set back into the kernel's list form: {2, 3, 5} becomes "2-3,5". The set's ascending
// order is what makes neighbouring numbers meet.
std::string CpuListText(const std::set<int>& cpus) {
    if (cpus.empty()) return "none";
    std::string out;
    for (auto it = cpus.begin(); it != cpus.end();) {
        int lo = *it, hi = lo;
        // Extends the run while the next number is adjacent and leaves the iterator on the first
        // CPU after it, which is why the outer loop has no step of its own.
        for (++it; it != cpus.end() && *it == hi + 1; ++it) hi = *it;
        if (!out.empty()) out += ",";
        out += lo == hi ? std::to_string(lo) : std::to_string(lo) + "-" + std::to_string(hi);
    }
    return out;
}

std::string Mib(uint64_t bytes) {
    char buf[32];
    // Small limits would show as 0 MiB, so below 1 MiB the figure is in KiB, rounded down: 65536
    // gives "64 KiB". From 1 MiB on it is rounded to the nearest MiB.
    if (bytes < (1u << 20)) {
        std::snprintf(buf, sizeof buf, "%llu KiB", static_cast<unsigned long long>(bytes / 1024));
    } else {
        std::snprintf(buf, sizeof buf, "%.0f MiB", static_cast<double>(bytes) / (1 << 20));
    }
    return buf;
}

// The CPU the timer is to run on, as the process would take it.
struct Chosen {
    int cpu = -1;        // -1: none
    std::string source;  // "--cpu" or "BISSACQ_CPU"
    std::string bad;     // the setting, when it is not a CPU number or not online
};

// The option wins over the environment, and an empty BISSACQ_CPU counts as not set. The result has
// three states: nothing chosen (cpu -1, bad empty), a usable CPU (cpu 0 or more), or a rejected
// setting (cpu -1, bad filled).
Chosen ChooseCpu(const System& sys, const DoctorOptions& o) {
    Chosen c;
    std::string text;
    if (o.cpu) {
        text = std::to_string(*o.cpu);
        c.source = "--cpu";
    } else if (const char* env = std::getenv("BISSACQ_CPU"); env != nullptr && *env != '\0') {
        text = env;
        c.source = "BISSACQ_CPU";
    } else {
        return c;
    }
    int cpu = -1;
    const std::string online = sys.ReadOr("/sys/devices/system/cpu/online", "");
    // Both sources go through the same text test. If the online list cannot be read, membership is
    // not tested and the number is taken as it is.
    if (!rtplatform::ParseCpuNumber(text.c_str(), &cpu) ||
        (!online.empty() && !rtplatform::CpuInList(online, cpu))) {
        // cpu stays -1 here, so a check that looks only at cpu treats a rejected setting like no
        // choice; Cpu and MeasureTimer therefore test bad first. The cut to 40 characters keeps a
        // long environment value from filling the report.
        c.bad = text.substr(0, 40);
        return c;
    }
    c.cpu = cpu;
    return c;
}

// What bissacq gets when it is started from here: as this user, with the
// program's file capabilities and this process's ambient capabilities.
struct Rights {
    // True for effective uid 0; the three capability tests below then pass without looking
    // further.
    bool root = false;
    bool fileSysNice = false, fileIpcLock = false;
    bool fileCapsIneffective = false;  // present, but not in effect at exec
    std::string fileCapsIgnored;       // why file capabilities would not apply
    bool ambientSysNice = false, ambientIpcLock = false;
    bool fileSysAdmin = false, ambientSysAdmin = false;
    // This process's own limits, which a program started from here inherits. The tests use the
    // soft limit, the one the kernel enforces.
    rlimit rtprio{}, memlock{};
    // SCHED_FIFO is open to a process with CAP_SYS_NICE, or with an RLIMIT_RTPRIO at least as high
    // as the priority asked for: a limit of 98 is one short of 99.
    bool SysNice() const {
        return root || fileSysNice || ambientSysNice || rtprio.rlim_cur == RLIM_INFINITY ||
               rtprio.rlim_cur >= static_cast<rlim_t>(kTimerPriority);
    }
    bool IpcLock() const { return root || fileIpcLock || ambientIpcLock; }
    bool SysAdmin() const { return root || fileSysAdmin || ambientSysAdmin; }
    // Kept apart from IpcLock because the limit allows locking only up to an amount, while the
    // capability lifts the bound altogether. Callers have to ask both.
    bool MemlockEnough() const {
        return memlock.rlim_cur == RLIM_INFINITY || memlock.rlim_cur >= kLockNeeded;
    }
};

// Finds "KEY:" at the start of a line and reads the hex number after it; the 2 skips the newline
// and the colon, and strtoull skips the tab. A missing key gives 0, the same as a mask with no
// bits set, so an unreadable status file counts as no capabilities.
uint64_t HexField(const std::string& status, const std::string& key) {
    const size_t at = status.find("\n" + key + ":");
    if (at == std::string::npos) return 0;
    return std::strtoull(status.c_str() + at + key.size() + 2, nullptr, 16);
}

// Mixes two sources: the user id, the limits and the program's attribute come from the live
// system, while the capability masks come from the status file under sys's root.
Rights ReadRights(const System& sys, const std::string& program) {
    Rights r;
    r.root = geteuid() == 0;
    getrlimit(RLIMIT_RTPRIO, &r.rtprio);
    getrlimit(RLIMIT_MEMLOCK, &r.memlock);
    // The added newline lets HexField match a key on the very first line too.
    const std::string status = "\n" + sys.ReadOr("/proc/self/status", "");
    const uint64_t ambient = HexField(status, "CapAmb");
    r.ambientSysNice = (ambient >> kCapSysNice) & 1;
    r.ambientIpcLock = (ambient >> kCapIpcLock) & 1;
    r.ambientSysAdmin = (ambient >> kCapSysAdmin) & 1;

    unsigned char caps[24] = {};
    const ssize_t n = getxattr(program.c_str(), "security.capability", caps, sizeof caps);
    // The attribute starts with a magic word, then the low permitted and inheritable words, 12
    // bytes in all; longer forms append the high words, up to 24 bytes. With no attribute or no
    // such program n is -1 and the file rights stay false.
    if (n >= 12) {
        // The words are stored little-endian whatever the host, so they are put together byte by
        // byte: 00 40 80 00 gives 0x00804000, which has bits 14 and 23 set, the memory-lock and
        // nice capabilities.
        auto word = [&](int i) {
            return uint32_t{caps[4 * i]} | uint32_t{caps[4 * i + 1]} << 8 |
                   uint32_t{caps[4 * i + 2]} << 16 | uint32_t{caps[4 * i + 3]} << 24;
        };
        const uint32_t magic = word(0);
        const uint32_t permitted = word(1);  // capabilities 0-31
        // The lowest bit of the magic word is the effective flag. With it (=ep) the capabilities
        // are active right after exec; without it (=p) the program would have to raise them
        // itself.
        const bool effective = (magic & 0x000001) != 0;
        // At exec the kernel masks the file's permitted set with the bounding set, so a capability
        // missing there is not gained even if the file carries it.
        const uint64_t bounding = HexField(status, "CapBnd");
        const bool nice = ((permitted >> kCapSysNice) & 1) && ((bounding >> kCapSysNice) & 1);
        const bool lock = ((permitted >> kCapIpcLock) & 1) && ((bounding >> kCapIpcLock) & 1);
        const bool admin = ((permitted >> kCapSysAdmin) & 1) && ((bounding >> kCapSysAdmin) & 1);
        struct statvfs vfs {};
        // Under no_new_privs or on a nosuid mount, exec disregards file capabilities. The reason
        // is kept as text because Privileges shows it to the user.
        if (HexField(status, "NoNewPrivs") != 0) {
            r.fileCapsIgnored = "this process runs with no_new_privs";
        } else if (statvfs(program.c_str(), &vfs) == 0 && (vfs.f_flag & ST_NOSUID) != 0) {
            r.fileCapsIgnored = "its file system is mounted nosuid";
        }
        if ((nice || lock) && !effective) r.fileCapsIneffective = true;
        // A file right counts only when it would be in force from bissacq's first instruction: the
        // flag set and nothing that makes exec disregard it.
        if (effective && r.fileCapsIgnored.empty()) {
            r.fileSysNice = nice;
            r.fileIpcLock = lock;
            r.fileSysAdmin = admin;
        }
    }
    return r;
}

// ---------------------------------------------------------------------------

DoctorCheck Kernel(const System& sys) {
    const std::string release = sys.ReadOr("/proc/sys/kernel/osrelease", "unknown release");
    const std::string version = sys.ReadOr("/proc/sys/kernel/version", "");
    // Either sign is enough: the realtime file, or PREEMPT_RT in the version string. A kernel
    // without that file reads as "0" and is judged by the string alone.
    const bool rt = sys.ReadOr("/sys/kernel/realtime", "0") == "1" ||
                    version.find("PREEMPT_RT") != std::string::npos;
    if (rt) return Ok("kernel", "PREEMPT_RT (" + release + ")");
    std::string model = "no forced preemption";
    // The longer name has to be tested first, because "PREEMPT_DYNAMIC" also contains "PREEMPT".
    if (version.find("PREEMPT_DYNAMIC") != std::string::npos) {
        model = "PREEMPT_DYNAMIC";
    } else if (version.find("PREEMPT") != std::string::npos) {
        model = "PREEMPT";
    }
    return Fail(
        "kernel", model + " (" + release + "), not PREEMPT_RT: wake-up latency has no bound",
        "boot a PREEMPT_RT kernel (Debian: apt install linux-image-rt-amd64, then reboot into it)");
}

DoctorCheck Throttling(const System& sys) {
    const auto runtime = sys.Read("/proc/sys/kernel/sched_rt_runtime_us");
    const auto period = sys.Read("/proc/sys/kernel/sched_rt_period_us");
    const std::string fix =
        "sysctl -w kernel.sched_rt_runtime_us=-1 (and the same line in /etc/sysctl.d/)";
    if (!runtime) return Warn("rt-throttling", "sched_rt_runtime_us not readable", fix);
    const long r = std::strtol(runtime->c_str(), nullptr, 10);
    // An unreadable period counts as 1000000 us, the kernel's default.
    const long p = period ? std::strtol(period->c_str(), nullptr, 10) : 1000000;
    // A negative runtime turns throttling off, so it must be handled before the share is worked
    // out.
    if (r < 0) return Ok("rt-throttling", "off (sched_rt_runtime_us -1)");
    const std::string share = std::to_string(r) + " of every " + std::to_string(p) + " us";
    if (r == 0)
        return Fail("rt-throttling", "real-time tasks may run " + share + ": not at all", fix);
    // The default 950000 of 1000000 us is a share of 0.95 and passes. Testing p > 0 first keeps
    // the division defined; a zero or negative period ends in the warning below.
    if (p > 0 && static_cast<double>(r) / static_cast<double>(p) >= 0.9) {
        return Ok("rt-throttling", "real-time tasks may run " + share +
                                       "; a tick of a few us never meets that limit");
    }
    return Warn("rt-throttling", "real-time tasks may run only " + share, fix);
}

DoctorCheck Cpu(const Chosen& c) {
    // Must come before the test for -1: a rejected setting leaves cpu at -1 too, and would
    // otherwise be reported as no choice, a mere warning instead of a failure.
    if (!c.bad.empty()) {
        return Fail(
            "cpu",
            c.source + "=" + c.bad + " is not an online CPU: bissacq would not start (exit 3)",
            "set BISSACQ_CPU to an online CPU number, best an isolated one");
    }
    if (c.cpu < 0) {
        return Warn("cpu", "none chosen: the timer thread may run on any CPU, beside any load",
                    "choose one for the timer: BISSACQ_CPU=N (bisshost run --cpu N, Environment= "
                    "in the unit)");
    }
    return Ok("cpu", "CPU " + std::to_string(c.cpu) + " (" + c.source + ")");
}

DoctorCheck Isolation(const System& sys, const Chosen& c) {
    const std::set<int> isolated = ParseCpuList(sys.ReadOr("/sys/devices/system/cpu/isolated", ""));
    const std::set<int> nohz = ParseCpuList(sys.ReadOr("/sys/devices/system/cpu/nohz_full", ""));
    const std::string facts =
        "isolated: " + CpuListText(isolated) + "; nohz_full: " + CpuListText(nohz);
    // Without a chosen CPU the letter N stays in the fix as a placeholder for the reader to fill
    // in.
    const std::string n = c.cpu >= 0 ? std::to_string(c.cpu) : "N";
    const std::string fix = "isolcpus=" + n + " nohz_full=" + n + " rcu_nocbs=" + n +
                            " irqaffinity=<the other CPUs> on the kernel command line";
    if (c.cpu >= 0) {
        if (isolated.count(c.cpu))
            return Ok("isolation", "CPU " + n + " is isolated (" + facts + ")");
        return Warn(
            "isolation",
            "CPU " + n + " is not isolated: the scheduler puts other work there (" + facts + ")",
            fix);
    }
    // No CPU is chosen, but isolated ones exist, so the fix needs no reboot. It names the lowest,
    // the first in the ordered set: with 2-3 isolated it says BISSACQ_CPU=2.
    if (!isolated.empty()) {
        return Warn(
            "isolation",
            "CPUs " + CpuListText(isolated) + " are isolated, but the timer has none of them",
            "BISSACQ_CPU=" + std::to_string(*isolated.begin()));
    }
    return Warn("isolation", "no CPU is isolated (" + facts + ")", fix);
}

DoctorCheck Smt(const System& sys, const Chosen& c) {
    const auto active = sys.Read("/sys/devices/system/cpu/smt/active");
    if (c.cpu >= 0) {
        // The sibling list includes the CPU itself, so it is taken out to leave its partners:
        // "2,10" for CPU 2 leaves 10. If the file is missing the fallback is the CPU alone, which
        // reads as a core of its own.
        const std::set<int> siblings =
            ParseCpuList(sys.ReadOr("/sys/devices/system/cpu/cpu" + std::to_string(c.cpu) +
                                        "/topology/thread_siblings_list",
                                    std::to_string(c.cpu)));
        std::set<int> others = siblings;
        others.erase(c.cpu);
        if (others.empty())
            return Ok("smt", "CPU " + std::to_string(c.cpu) + " has its core to itself");
        const std::set<int> isolated =
            ParseCpuList(sys.ReadOr("/sys/devices/system/cpu/isolated", ""));
        // One partner that is not isolated is enough for the warning, since work placed there
        // competes for the same core.
        bool allIsolated = true;
        for (int o : others) allIsolated = allIsolated && isolated.count(o) != 0;
        const std::string text =
            "CPU " + std::to_string(c.cpu) + " shares its core with CPU " + CpuListText(others);
        if (allIsolated) return Ok("smt", text + ", which is isolated too");
        return Warn(
            "smt", text + ": work there slows the tick",
            "boot with nosmt, or isolate CPU " + CpuListText(others) + " too and keep it idle");
    }
    // From here on no CPU is chosen, so only the machine-wide SMT state can be judged.
    if (!active) return Ok("smt", "no SMT control here");
    if (*active == "1") {
        return Warn("smt", "SMT is on: the timer's core may be shared with other work",
                    "boot with nosmt, or isolate both threads of the timer's core");
    }
    return Ok("smt", "SMT is off");
}

DoctorCheck Governor(const System& sys, const Chosen& c) {
    std::set<int> cpus;
    if (c.cpu >= 0) {
        cpus.insert(c.cpu);
    } else {
        // With no CPU chosen the timer may land anywhere, so all online CPUs have to be looked at.
        cpus = ParseCpuList(sys.ReadOr("/sys/devices/system/cpu/online", "0"));
    }
    std::set<int> slow;
    std::string slowName;
    int seen = 0;
    for (int cpu : cpus) {
        const auto g = sys.Read("/sys/devices/system/cpu/cpu" + std::to_string(cpu) +
                                "/cpufreq/scaling_governor");
        // CPUs without a governor file are passed over. Counting the others in seen tells "no
        // frequency scaling at all" from "all set to performance"; in both cases slow is empty.
        if (!g) continue;
        ++seen;
        if (*g != "performance") {
            slow.insert(cpu);
            // Holds one name only: where slow CPUs differ, that of the highest-numbered one, as
            // the set is walked upwards.
            slowName = *g;
        }
    }
    const std::string which = c.cpu >= 0 ? "CPU " + std::to_string(c.cpu) : "every CPU";
    if (seen == 0) return Ok("governor", "no frequency scaling here (no cpufreq)");
    if (slow.empty()) return Ok("governor", which + ": performance");
    return Warn("governor",
                "CPU " + CpuListText(slow) + ": " + slowName +
                    ", not performance: a changing clock adds latency",
                "cpupower frequency-set -g performance (package linux-cpupower)");
}

DoctorCheck TimerSlack(const System& sys, const Rights& r) {
    const std::string text = sys.ReadOr("/proc/self/timerslack_ns", "");
    if (text.empty())
        return Ok("timer-slack", "not readable here; it applies only at normal priority");
    const long slack = std::strtol(text.c_str(), nullptr, 10);
    // Slack delays only timers of normally scheduled threads, so with the right to SCHED_FIFO the
    // value no longer matters, however large.
    if (r.SysNice())
        return Ok("timer-slack", text + " ns, which does not apply to the real-time timer thread");
    // Up to 1 us is negligible beside a 1 ms period. The usual 50000 ns gives the warning, with
    // "up to 50 us late".
    if (slack <= 1000) return Ok("timer-slack", text + " ns");
    return Warn("timer-slack",
                text + " ns: the timer at normal priority wakes up to " +
                    std::to_string(slack / 1000) + " us late",
                "give bissacq CAP_SYS_NICE (see privileges), or start it with a slack of 1 ns "
                "(TimerSlackNSec=1)");
}

DoctorCheck Memlock(const Rights& r) {
    const std::string limit =
        r.memlock.rlim_cur == RLIM_INFINITY ? "unlimited" : Mib(r.memlock.rlim_cur);
    // Tested before the limit, because a process with CAP_IPC_LOCK is not bound by RLIMIT_MEMLOCK;
    // a tiny limit must not fail the check then.
    if (r.IpcLock()) {
        return Ok("memlock", "limit " + limit +
                                 ", which does not bind bissacq: it has CAP_IPC_LOCK" +
                                 (r.root ? " (root)" : ""));
    }
    if (r.MemlockEnough()) return Ok("memlock", "limit " + limit);
    return Fail(
        "memlock",
        "limit " + limit +
            " and no CAP_IPC_LOCK: bissacq cannot lock its memory, ticks may page-fault",
        "give bissacq CAP_IPC_LOCK (see privileges), or raise the limit to " + Mib(kLockNeeded) +
            " or more (LimitMEMLOCK=infinity in the unit, memlock in /etc/security/limits.d/)");
}

// The timer's two rights always; with a card on the bus also CAP_SYS_ADMIN,
// without which the DMA buffers' physical addresses stay hidden (exit 7).
DoctorCheck Privileges(const std::string& program, const Rights& r, bool cardOnBus) {
    const std::string fix =
        cardOnBus ? "setcap cap_sys_nice,cap_ipc_lock,cap_sys_admin=ep " + program +
                        " (a service: AmbientCapabilities=CAP_SYS_NICE CAP_IPC_LOCK CAP_SYS_ADMIN, "
                        "as bissacq@.service has; the cards' files by the udev rule of "
                        "docs/hardware.md)"
                  : "setcap cap_sys_nice,cap_ipc_lock=ep " + program +
                        " (a service: AmbientCapabilities=CAP_SYS_NICE CAP_IPC_LOCK, and "
                        "CAP_SYS_ADMIN for real cards, as bissacq@.service has)";
    // Comes before the root test: even root cannot start a program that is not there or not
    // executable.
    if (access(program.c_str(), X_OK) != 0) {
        return Fail("privileges", "no program " + program,
                    "install bissacq there, or name it with --bissacq PATH");
    }
    if (r.root)
        return Ok("privileges",
                  "root: SCHED_FIFO, memory locking and the DMA buffers' addresses (a service "
                  "needs only cap_sys_nice, cap_ipc_lock and, for real cards, cap_sys_admin)");
    // Names the first source that grants a right, in the order file, ambient, limit. Several may
    // hold at once; one is enough.
    auto how = [&](bool file, bool ambient, bool limit, const char* limitText) {
        if (file) return std::string("file capability");
        if (ambient) return std::string("ambient capability");
        if (limit) return std::string(limitText);
        return std::string("no");
    };
    // Root has returned above, and how() looks at the file and ambient capabilities first, so
    // SysNice() can decide here only through RLIMIT_RTPRIO.
    const std::string nice = how(r.fileSysNice, r.ambientSysNice, r.SysNice(), "RLIMIT_RTPRIO");
    const std::string lock = how(r.fileIpcLock, r.ambientIpcLock, false, "");
    std::string detail = "SCHED_FIFO: " + nice + "; memory locking: " +
                         (r.IpcLock()         ? lock
                          : r.MemlockEnough() ? "by the limit"
                                              : "no");
    // The third right is reported when a card makes it necessary, or when it is held anyway;
    // otherwise its absence is left out, so as not to look like a fault.
    if (cardOnBus || r.SysAdmin()) {
        detail += "; the DMA buffers' addresses (CAP_SYS_ADMIN): " +
                  how(r.fileSysAdmin, r.ambientSysAdmin, false, "");
    }
    if (r.fileCapsIneffective) detail += " (the file's capabilities are not effective: use =ep)";
    if (!r.fileCapsIgnored.empty())
        detail += " (file capabilities do not apply: " + r.fileCapsIgnored + ")";
    // Locking may come from the capability or from a high enough limit, but the DMA addresses have
    // no such second way, so with a card on the bus CAP_SYS_ADMIN is required outright.
    const bool timer = r.SysNice() && (r.IpcLock() || r.MemlockEnough());
    if (timer && (!cardOnBus || r.SysAdmin())) return Ok("privileges", detail);
    return Fail("privileges", detail, fix);
}

DoctorCheck HugePages(const System& sys) {
    // As in ReadRights, the added newline lets the first line match. Searching for newline, key
    // and colon together keeps a key from matching inside a longer name.
    const std::string meminfo = "\n" + sys.ReadOr("/proc/meminfo", "");
    auto field = [&](const std::string& key) {
        const size_t at = meminfo.find("\n" + key + ":");
        return at == std::string::npos
                   ? 0ul
                   : std::strtoul(meminfo.c_str() + at + key.size() + 2, nullptr, 10);
    };
    const unsigned long total = field("HugePages_Total"), free = field("HugePages_Free");
    const unsigned long sizeKb = field("Hugepagesize");
    const std::string fix =
        "sysctl -w vm.nr_hugepages=2 (or hugepages=2 on the kernel command line)";
    if (total == 0) {
        return Warn("hugepages",
                    "none reserved (" + std::to_string(sizeKb) +
                        " KiB each): the hardware backend "
                        "takes the cards' DMA buffers from huge pages",
                    fix);
    }
    std::string detail = std::to_string(total) + " reserved, " + std::to_string(free) + " free, " +
                         std::to_string(sizeKb) + " KiB each";
    // Having pages reserved is enough for an ok. A missing free page only means the probe has to
    // be skipped, since the mapping would need one.
    if (sys.fake() || free == 0) return Ok("hugepages", detail + "; where they lie was not probed");
    // Where one lies: map one, touch it, read its frame number (needs
    // CAP_SYS_ADMIN; without it the kernel shows 0). It goes back at once.
    const size_t size = sizeKb * 1024;
    // MAP_HUGETLB without a size takes the default huge page size, the one meminfo gives as
    // Hugepagesize; hence size is that figure in bytes, 2048 KiB being 2097152.
    void* page = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0);
    if (page == MAP_FAILED)
        return Ok("hugepages", detail + "; none could be mapped to see where it lies");
    // A fresh mapping has no physical page until it is first used. The volatile write makes sure
    // the compiler keeps this access, whose value is never read.
    static_cast<volatile char*>(page)[0] = 1;
    // Starts at 0, so a pagemap that cannot be opened or read gives the same answer as a hidden
    // frame number.
    uint64_t entry = 0;
    std::ifstream pagemap("/proc/self/pagemap", std::ios::binary);
    // The pagemap holds one 8-byte entry per 4 KiB page, indexed by virtual page number: address
    // 0x200000 is page 512, at offset 4096.
    pagemap.seekg(static_cast<std::streamoff>(reinterpret_cast<uintptr_t>(page) / 4096 * 8));
    pagemap.read(reinterpret_cast<char*>(&entry), sizeof entry);
    munmap(page, size);
    // The low 55 bits of an entry are the frame number; the bits above are flags and must be
    // masked off before it is turned into an address.
    const uint64_t frame = entry & ((1ull << 55) - 1);
    if (frame == 0)
        return Ok("hugepages",
                  detail + "; where they lie is hidden (frame numbers need CAP_SYS_ADMIN)");
    char where[64];
    std::snprintf(where, sizeof where, "0x%llx", static_cast<unsigned long long>(frame * 4096));
    // The end of the page counts, not only its start: a 2 MiB page at 0xffe00000 ends exactly at 4
    // GiB and still passes, the next one does not.
    if (frame * 4096 + size <= (1ull << 32))
        return Ok("hugepages", detail + "; one probed at " + where + ", below 4 GiB");
    return Warn("hugepages",
                detail + "; one probed at " + where + ", above 4 GiB, which the cards cannot reach",
                "see the open points in docs/deployment.md");
}

// The BiSS cards on the bus, by address.
std::vector<std::string> Cards(const System& sys) {
    std::vector<std::string> out;
    for (const std::string& dev : sys.List("/sys/bus/pci/devices")) {
        const std::string base = "/sys/bus/pci/devices/" + dev;
        // A device whose vendor or device file cannot be read gives an empty text, matches neither
        // constant and is left out.
        if (sys.ReadOr(base + "/vendor", "") == kBissVendor &&
            sys.ReadOr(base + "/device", "") == kBissDevice) {
            out.push_back(dev);
        }
    }
    return out;
}

DoctorCheck Iommu(const System& sys, const std::vector<std::string>& cards) {
    const std::vector<std::string> units = sys.List("/sys/class/iommu");
    const std::vector<std::string> groups = sys.List("/sys/kernel/iommu_groups");
    if (units.empty() && groups.empty())
        return Ok("iommu", "off: bus addresses are physical addresses");
    const std::string fix =
        "iommu=pt on the kernel command line (or intel_iommu=off / amd_iommu=off)";
    // The cards come first, because translation for a card that is present is a failure, while for
    // other groups it is at most a warning. Only a type that is known and not "identity" fails
    // here.
    for (const std::string& card : cards) {
        const std::string group = sys.LinkName("/sys/bus/pci/devices/" + card + "/iommu_group");
        const std::string type = sys.ReadOr("/sys/kernel/iommu_groups/" + group + "/type", "");
        if (!type.empty() && type != "identity") {
            return Fail("iommu",
                        "card " + card + " is behind DMA translation (group " + group + ", " +
                            type + "): a physical address is not one the card may use",
                        fix);
        }
    }
    // A set, so many groups of the same type show up once in the text. A group whose type cannot
    // be read adds "?", which also rules out the all-identity answer.
    std::set<std::string> types;
    for (const std::string& g : groups)
        types.insert(sys.ReadOr("/sys/kernel/iommu_groups/" + g + "/type", "?"));
    if (types.size() == 1 && *types.begin() == "identity")
        return Ok("iommu", "on, passthrough (identity) for every group");
    std::string list;
    for (const auto& t : types) list += (list.empty() ? "" : ", ") + t;
    if (!cards.empty()) return Ok("iommu", "on (" + list + "); the cards' groups pass through");
    // No card is affected yet, so this only warns; the same setting would fail the check once a
    // card sits behind it.
    return Warn("iommu",
                "on, translating (" + list + "): a card put here could not use physical addresses",
                fix);
}

DoctorCheck CardCheck(const std::vector<std::string>& cards) {
    std::string list;
    for (const auto& c : cards) list += (list.empty() ? "" : ", ") + c;
    const std::string fix =
        "seat both cards; lspci -d 1172:4258 lists them (a simulated machine needs none)";
    if (cards.size() >= 2)
        return Ok("cards", std::to_string(cards.size()) + " BiSS cards: " + list);
    if (cards.size() == 1)
        return Fail("cards", "one BiSS card (" + list + "): bissacq needs two (exit 5)", fix);
    return Fail(
        "cards",
        "no BiSS card (vendor 1172, device 4258) on the PCI bus: bissacq would end with exit 5",
        fix);
}

// ---------------------------------------------------------------------------
// The measurement: the platform's own 1 ms timer, placed as bissacq's is.

std::atomic<uint64_t> g_histogram[kTimingBuckets + 1];

// A load and a store instead of fetch_add: no count is lost as long as a single thread runs the
// observer. The counts are global because the observer is a plain function with no context
// argument.
void CountTick(HANDLE, int64_t latencyNs, int64_t) {
    std::atomic<uint64_t>& bucket = g_histogram[TimingBucket(latencyNs)];
    bucket.store(bucket.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// Pairs the verdict for the report with the raw figures for JSON, so a reader of the JSON need not
// take numbers out of the detail text.
struct Measured {
    DoctorCheck check;
    nlohmann::json figures;  // null when not measured
};

// Runs on the live machine even when the other checks read a fake root. The steps depend on their
// order: set the CPU, clear the counts, set the observer, create and start the timer, wait, read
// the statistics, delete the timer.
Measured MeasureTimer(const Chosen& c, double seconds) {
    Measured m{{"timer", "skip", "not measured (--seconds 0)", ""}, nullptr};
    if (seconds <= 0) return m;
    if (!c.bad.empty()) {
        m.check = Fail("timer", "not measured: the timer cannot be placed (see cpu)", "see cpu");
        return m;
    }
    // Placed as the process places it: BISSACQ_CPU read by the platform.
    if (c.cpu >= 0) {
        // A CPU given by --cpu is known only to this process's options, so it has to be written
        // into the environment before the timer is created.
        setenv("BISSACQ_CPU", std::to_string(c.cpu).c_str(), 1);
    } else {
        unsetenv("BISSACQ_CPU");
    }
    // The histogram outlives a call, so counts of an earlier measurement would otherwise be added
    // to this one.
    for (auto& b : g_histogram) b.store(0);
    // In place before the timer exists, so the first ticks are counted too, and taken out again on
    // both ways out.
    RtSetTickObserver(CountTick);
    // The handler is empty on purpose: the figure wanted is how late the timer thread wakes, and
    // handler work would only disturb it.
    HANDLE timer = RtCreateTimer(
        nullptr, 0, [](PVOID) {}, nullptr, 127, CLOCK_FASTEST);
    if (timer == nullptr) {
        RtSetTickObserver(nullptr);
        m.check = Fail("timer",
                       "the platform's timer could not be created (error " +
                           std::to_string(GetLastError()) + ")",
                       "see the lines above");
        return m;
    }
    LARGE_INTEGER period;
    // In units of 100 ns: 10000 of them make 1 ms. The same value serves as first expiry and as
    // period.
    period.QuadPart = 10000;
    RtSetTimerRelative(timer, &period, &period);
    // Rounded to whole milliseconds: 2.5 seconds wait 2500 ms, which should give about 2500 ticks.
    Sleep(static_cast<DWORD>(std::lround(seconds * 1000)));
    RtTimerStatistics s{};
    // Has to come before RtDeleteTimer, since the handle is not valid after that.
    RtGetTimerStatistics(timer, &s);
    RtDeleteTimer(timer);
    RtSetTickObserver(nullptr);
    // The platform locked all memory for the timer; bisshost needs it no
    // more, and under a memory-lock limit later allocations would fail.
    munlockall();

    // A plain copy of the atomic counts, taken after the timer is gone.
    std::vector<uint64_t> h(kTimingBuckets + 1);
    for (size_t i = 0; i < h.size(); ++i) h[i] = g_histogram[i].load();
    const auto [p50, p99, p999] = Percentiles(h);
    // Whole microseconds, rounded down: 499999 ns gives 499 and stays below the 500 us bound, half
    // a period, that is tested further down.
    const int64_t maxUs = s.maxLatencyNs / 1000;
    char secs[16];
    std::snprintf(secs, sizeof secs, "%.1f", seconds);
    std::string detail =
        std::string(secs) + " s on " + (c.cpu >= 0 ? "CPU " + std::to_string(c.cpu) : "any CPU") +
        ", " + PolicyName(s.policy) +
        (s.policy == SCHED_FIFO ? " " + std::to_string(s.priority) : std::string()) + ": " +
        std::to_string(s.ticks) + " ticks, p50 " + PercentileText(p50) + " us, p99 " +
        PercentileText(p99) + " us, p99.9 " + PercentileText(p999) + " us, max " +
        std::to_string(maxUs) + " us, " + std::to_string(s.overruns) + " overruns";
    m.figures = {{"seconds", seconds},     {"cpu", c.cpu},     {"policy", PolicyName(s.policy)},
                 {"priority", s.priority}, {"ticks", s.ticks}, {"overruns", s.overruns},
                 {"p50_us", p50},          {"p99_us", p99},    {"p999_us", p999},
                 {"max_us", maxUs}};
    // The policy is judged first: without SCHED_FIFO the latencies say little about how bissacq
    // would do, so good figures must not turn into an ok.
    if (s.policy != SCHED_FIFO) {
        m.check = Warn("timer", detail + " (not real-time: this user may not use SCHED_FIFO)",
                       "measure as the user bissacq runs as, with its capabilities");
    } else if (s.overruns > 0 || maxUs >= 500) {
        m.check =
            Warn("timer", detail,
                 "the checks above name what to tune; compare with cyclictest -m -p99 -i1000 -a N");
    } else {
        m.check = Ok("timer", detail);
    }
    return m;
}

void PrintCheck(const DoctorCheck& c) {
    std::printf("%-13s %-4s  %s", c.name.c_str(), c.verdict.c_str(), c.detail.c_str());
    if (!c.fix.empty()) std::printf("  fix: %s", c.fix.c_str());
    std::printf("\n");
    // Flushed line by line, so the finished checks are visible during the measurement even when
    // the output goes to a pipe.
    std::fflush(stdout);
}

}  // namespace

// Expects o.bissacq to be set already, as DoctorCommand does; the rights and the privileges check
// both look at that path. The order of the list is the order of the report.
std::vector<DoctorCheck> DoctorChecks(const std::string& root, const DoctorOptions& o) {
    const System sys(root);
    const Chosen chosen = ChooseCpu(sys, o);
    const Rights rights = ReadRights(sys, o.bissacq);
    const std::vector<std::string> cards = Cards(sys);
    return {Kernel(sys),
            Throttling(sys),
            Cpu(chosen),
            Isolation(sys, chosen),
            Smt(sys, chosen),
            Governor(sys, chosen),
            TimerSlack(sys, rights),
            Memlock(rights),
            Privileges(o.bissacq, rights, !cards.empty()),
            HugePages(sys),
            Iommu(sys, cards),
            CardCheck(cards)};
}

int DoctorCommand(const DoctorOptions& options) {
    DoctorOptions o = options;
    // The default is the bissacq beside this program, so the check looks at that copy and its own
    // file capabilities.
    if (o.bissacq.empty()) o.bissacq = ProgramDir() + "/bissacq";
    const char* rootEnv = std::getenv("BISSHOST_DOCTOR_ROOT");
    const std::string root = rootEnv != nullptr ? rootEnv : "";
    if (!o.json) {
        std::printf("bisshost doctor: is this PC ready for bissacq's 1 ms timer?\n");
        if (!root.empty())
            std::printf("(reading /proc and /sys under %s: BISSHOST_DOCTOR_ROOT)\n", root.c_str());
        std::fflush(stdout);
    }
    std::vector<DoctorCheck> checks = DoctorChecks(root, o);
    if (!o.json) {
        for (const auto& c : checks) PrintCheck(c);
    }
    // Chooses the CPU again by the same rules, before MeasureTimer changes the environment. The
    // checks are already printed by now, so the wait for the measurement falls after them.
    const Measured m = MeasureTimer(ChooseCpu(System(root), o), o.seconds);
    checks.push_back(m.check);
    if (!o.json) PrintCheck(m.check);

    // Takes in the timer's verdict as well, which was added to the list above. "warn" and "skip"
    // do not count, so --seconds 0 does not spoil readiness.
    std::vector<std::string> failed;
    for (const auto& c : checks) {
        if (c.verdict == "fail") failed.push_back(c.name);
    }
    if (o.json) {
        // The only output in JSON mode, so stdout holds a single document that can be parsed
        // whole. "timer" is null when nothing was measured.
        nlohmann::json out = {{"ready", failed.empty()},
                              {"root", root},
                              {"checks", nlohmann::json::array()},
                              {"timer", m.figures}};
        for (const auto& c : checks) {
            out["checks"].push_back(
                {{"name", c.name}, {"verdict", c.verdict}, {"detail", c.detail}, {"fix", c.fix}});
        }
        std::printf("%s\n", out.dump(2).c_str());
    } else if (failed.empty()) {
        std::printf("ready: nothing here spoils 1 ms real-time work\n");
    } else {
        std::string list;
        for (const auto& f : failed) list += (list.empty() ? "" : ", ") + f;
        std::printf("not ready: %zu check%s failed (%s)\n", failed.size(),
                    failed.size() == 1 ? "" : "s", list.c_str());
    }
    // Same rule in both output modes, so a script can rely on the exit code without reading the
    // text.
    return failed.empty() ? 0 : 1;
}

}  // namespace bisshost
