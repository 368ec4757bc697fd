// bissacq as an ordinary user: with the service unit's capabilities (given
// as ambient capabilities, as systemd gives them), with the documented
// setcap line on the program's file, or with the documented limits, its
// timer runs SCHED_FIFO with memory locked; without one of the two rights it
// runs on and says once, on standard error, which one it missed. And the
// service unit itself passes systemd's own check.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "platform/rtapi.h"
#include "tests/app/machine_fixture.h"
#include "tests/card/fork_run.h"
#include "tests/deployment/deploy_support.h"

namespace {

namespace fs = std::filesystem;
using deploy::TaskInfo;

constexpr uid_t kNobody = 65534;

std::string SourceFile(const std::string& path) {
    return std::string(BISS_SOURCE_DIR) + "/" + path;
}
std::string UnitPath() { return SourceFile("host/systemd/bissacq@.service"); }

// A setting of the unit: what the unit promises is what this test runs with.
std::string UnitSetting(const std::string& key) {
    std::smatch m;
    const std::string unit = deploy::ReadText(UnitPath());
    if (!std::regex_search(unit, m, std::regex("\\n" + key + "=([^\\n]*)"))) return {};
    return m[1].str();
}

// The unit's capabilities, lower case without "cap_".
std::vector<std::string> UnitCapabilities() {
    std::vector<std::string> caps;
    std::istringstream words(UnitSetting("AmbientCapabilities"));
    for (std::string w; words >> w;) {
        std::transform(w.begin(), w.end(), w.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        caps.push_back(w.rfind("cap_", 0) == 0 ? w.substr(4) : w);
    }
    return caps;
}

// What docs/deployment.md tells the user to give the program, or the user.
const char* kSetcapLine = "setcap cap_sys_nice,cap_ipc_lock,cap_sys_admin=ep";
const char* kRtprioLine = "@bissacq  -  rtprio   99";
const char* kMemlockLine = "@bissacq  -  memlock  unlimited";

bool HasCapability(int cap) {
    const std::string status = deploy::ReadText("/proc/self/status");
    const size_t at = status.find("CapEff:");
    return at != std::string::npos &&
           ((std::stoull(status.substr(at + 7), nullptr, 16) >> cap) & 1) != 0;
}

const char* kSchedLine = "warning: real-time scheduling not permitted (needs CAP_SYS_NICE";
const char* kLockLine = "warning: memory could not be locked (needs CAP_IPC_LOCK";

struct Privileges {
    const char* label;
    std::vector<std::string> ambient;  // ambient capabilities, without "cap_"
    bool unitCaps;                     // the unit's capabilities, as ambient ones
    bool fileCaps;                     // the documented capabilities on the program's file
    bool limits;                       // the documented limits instead of none
    bool fifo, locked;                 // what the process then gets
};
void PrintTo(const Privileges& p, std::ostream* os) { *os << p.label; }

const Privileges kCases[] = {
    {"NoPrivilege", {}, false, false, false, false, false},
    {"OnlySysNice", {"sys_nice"}, false, false, false, true, false},
    {"OnlyIpcLock", {"ipc_lock"}, false, false, false, false, true},
    {"TheUnitsCapabilities", {}, true, false, false, true, true},
    {"TheCapabilitiesOnTheFile", {}, false, true, false, true, true},
    {"TheLimits", {}, false, false, true, true, true},
};

class Unprivileged : public e2e::MachineTest, public ::testing::WithParamInterface<Privileges> {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "making the process another user's needs root here";
        if (deploy::Which("setpriv").empty() || deploy::Which("prlimit").empty())
            GTEST_SKIP() << "setpriv or prlimit (util-linux) missing";
        StartMachine(e2e::TwoCardMachine());
        MakeBlock();
        // The machine and the block belong to the user the process runs as,
        // as they would if that user had made them.
        ASSERT_EQ(chown(("/dev/shm/rtsim-machine." + machine_->name()).c_str(), kNobody, kNobody),
                  0);
        ASSERT_EQ(chown(("/dev/shm/" + block_->name()).c_str(), kNobody, kNobody), 0);
        // A copy of the program in a folder every user may enter.
        dir_ = fs::temp_directory_path() / testsupport::UniqueName("deploy-priv");
        fs::create_directory(dir_);
        fs::permissions(dir_, fs::perms(0755));
        program_ = (dir_ / "bissacq").string();
        fs::copy_file(testsupport::BinDir() + "/bissacq", program_);
        fs::permissions(program_, fs::perms(0755));
    }
    void TearDown() override {
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    fs::path dir_;
    std::string program_;
};

TEST_P(Unprivileged, GetsWhatItsRightsAllowAndSaysWhatIsMissing) {
    const Privileges& p = GetParam();
    if (p.fileCaps) {
        if (deploy::Which("setcap").empty()) GTEST_SKIP() << "setcap (libcap2-bin) missing";
        struct statvfs vfs {};
        if (statvfs(program_.c_str(), &vfs) == 0 && (vfs.f_flag & ST_NOSUID) != 0) {
            GTEST_SKIP() << dir_ << " is mounted nosuid: file capabilities do not apply there";
        }
        ASSERT_NE(deploy::ReadText(SourceFile("docs/deployment.md")).find(kSetcapLine),
                  std::string::npos)
            << "the documented setcap line changed";
        testsupport::Child setcap(
            {deploy::Which("setcap"), std::string(kSetcapLine).substr(7), program_});
        ASSERT_EQ(setcap.Wait().code, 0) << setcap.Err();
    }
    // Without the documented limits: no real-time priority and no lockable
    // memory by limit, so that only a capability can give them.
    std::string rtprio = "0", memlock = "0";
    if (p.limits) {
        const std::string doc = deploy::ReadText(SourceFile("docs/deployment.md"));
        ASSERT_NE(doc.find(kRtprioLine), std::string::npos) << "the documented limits changed";
        ASSERT_NE(doc.find(kMemlockLine), std::string::npos) << "the documented limits changed";
        if (!HasCapability(24))
            GTEST_SKIP() << "raising a hard limit needs CAP_SYS_RESOURCE, which this root lacks";
        rtprio = "99";
        memlock = "unlimited";
    }
    std::vector<std::string> ambient = p.ambient;
    if (p.unitCaps) {
        ambient = UnitCapabilities();
        ASSERT_EQ(ambient, (std::vector<std::string>{"sys_nice", "ipc_lock", "sys_admin"}))
            << "the unit's capabilities changed";
        EXPECT_EQ(UnitSetting("CapabilityBoundingSet"), UnitSetting("AmbientCapabilities"))
            << "the unit keeps more capabilities than it gives";
    }
    std::vector<std::string> argv = {deploy::Which("prlimit"),
                                     "--memlock=" + memlock + ":" + memlock,
                                     "--rtprio=" + rtprio + ":" + rtprio,
                                     "--",
                                     deploy::Which("setpriv"),
                                     "--reuid=65534",
                                     "--regid=65534",
                                     "--clear-groups"};
    if (!ambient.empty()) {
        std::string list;
        for (const auto& c : ambient) list += (list.empty() ? "+" : ",+") + c;
        argv.push_back("--inh-caps=" + list);
        argv.push_back("--ambient-caps=" + list);
    }
    argv.push_back("--");
    argv.push_back(program_);
    argv.push_back(block_->name());
    testsupport::Child child(argv, {{"RTSIM_MACHINE", machine_->name()}});
    ASSERT_TRUE(testsupport::WaitFor([&] { return TimerTicks(child.pid()) >= 20; }))
        << child.Out() << child.Err();

    const std::string status = deploy::ReadText("/proc/" + std::to_string(child.pid()) + "/status");
    EXPECT_NE(status.find("\nUid:\t65534\t65534\t65534\t65534\n"), std::string::npos) << status;
    const std::vector<TaskInfo> tasks = deploy::Tasks(child.pid());
    const TaskInfo* timer = deploy::TaskNamed(tasks, "rt-timer");
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->policy, p.fifo ? SCHED_FIFO : SCHED_OTHER);
    if (p.fifo) {
        EXPECT_EQ(timer->rtPriority, 99);
    }
    const long locked = deploy::LockedKib(child.pid());

    Stop(child);
    const std::string err = child.Err();
    EXPECT_EQ(err.find(kSchedLine) != std::string::npos, !p.fifo) << err;
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's shadow memory cannot be locked, with or without the
    // capability; only the scheduling is checked here.
    (void)locked;
    (void)kLockLine;
#else
    EXPECT_EQ(locked > 0, p.locked) << "VmLck " << locked << " KiB";
    EXPECT_EQ(err.find(kLockLine) != std::string::npos, !p.locked) << err;
    // One line per missing privilege, nothing else.
    EXPECT_EQ(deploy::LineCount(err), static_cast<size_t>(!p.fifo) + static_cast<size_t>(!p.locked))
        << err;
#endif
}

INSTANTIATE_TEST_SUITE_P(Deployment, Unprivileged, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

// A memory-lock limit the process fits under, with no room for what the
// timer maps (its thread's stack): the timer is still made, memory is then
// not locked (one line), instead of the start failing with exit 3.
TEST(MemoryLock, ALimitThatFitsTheProcessButNotTheTimerStillGivesATimer) {
    const cardtest::ForkResult r = cardtest::RunForked([] {
        // Without CAP_IPC_LOCK, which no limit binds.
        if (geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
             setresuid(kNobody, kNobody, kNobody) != 0)) {
            _exit(20);
        }
        const std::string status = deploy::ReadText("/proc/self/status");
        const long vmKib = std::stol(status.substr(status.find("VmSize:") + 7));
        const rlimit limit{static_cast<rlim_t>(vmKib + 64) * 1024,
                           static_cast<rlim_t>(vmKib + 64) * 1024};
        if (setrlimit(RLIMIT_MEMLOCK, &limit) != 0) _exit(21);
        std::printf("VmSize %ld KiB, memory-lock limit %ld KiB\n", vmKib, vmKib + 64);
        std::fflush(stdout);
        HANDLE timer = RtCreateTimer(
            nullptr, 0, [](PVOID) {}, nullptr, 127, CLOCK_FASTEST);
        _exit(timer != nullptr ? 0 : 1);
    });
    ASSERT_TRUE(r.exited());
    if (r.code() == 20 || r.code() == 21)
        GTEST_SKIP() << "cannot drop CAP_IPC_LOCK or set the limit here";
    EXPECT_EQ(r.code(), 0) << "the timer was not created: " << r.out << r.err;
    EXPECT_NE(r.err.find(kLockLine), std::string::npos) << r.err;
}

TEST(ServiceUnit, PassesSystemdsOwnCheck) {
    const std::string analyze = deploy::Which("systemd-analyze");
    if (analyze.empty()) GTEST_SKIP() << "systemd-analyze (systemd) missing";
    // The unit as installed, with the programs where this build has them.
    const fs::path dir = fs::temp_directory_path() / testsupport::UniqueName("deploy-unit");
    fs::create_directory(dir);
    std::string unit = deploy::ReadText(UnitPath());
    unit = std::regex_replace(unit, std::regex("/usr/local/bin/"), testsupport::BinDir() + "/");
    const fs::path instance = dir / "bissacq@lab.service";
    std::ofstream(instance) << unit;
    testsupport::Child verify({analyze, "verify", instance.string()});
    const auto st = verify.Wait(std::chrono::seconds(30));
    fs::remove_all(dir);
    EXPECT_TRUE(st.exited);
    EXPECT_EQ(st.code, 0) << verify.Out() << verify.Err();
    EXPECT_EQ(verify.Err().find("Unknown"), std::string::npos) << verify.Err();
}

}  // namespace
