// bisshost doctor: every check reports on this machine, the exit code
// follows the verdicts, and a PC made to fail one check (a fake /proc and
// /sys, or a real limit the doctor runs under) is reported with its fix.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "tests/deployment/deploy_support.h"
#include "tests/support/hugepage_pool.h"
#include "tests/support/block.h"
#include "tests/support/child.h"

namespace {

namespace fs = std::filesystem;
using testsupport::BinDir;
using testsupport::Child;

// The order is the one the doctor prints in. The first test compares it name by name and then uses
// one index for this list, the text lines and the JSON array. "timer" has to stay last: that test
// leaves the last entry out of its JSON loop and expects it to be skipped there.
const std::vector<std::string> kChecks = {
    "kernel",  "rt-throttling", "cpu",       "isolation", "smt",   "governor", "timer-slack",
    "memlock", "privileges",    "hugepages", "iommu",     "cards", "timer"};

// One parsed check line. text is all that follows the verdict: the detail and, after "  fix: ",
// the remedy when there is one.
struct Line {
    std::string name, verdict, text;
};

// The check lines of the doctor's text output, in order.
std::vector<Line> CheckLines(const std::string& out) {
    std::vector<Line> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        // The whole line has to match, so a line whose second word is not one of the four verdicts
        // is dropped. "smt   warn  shares its core" gives the name smt, the verdict warn and the
        // text "shares its core", without the padding.
        if (std::regex_match(l, m, std::regex("^(\\S+) +(ok|warn|fail|skip) +(.*)$"))) {
            // The sub-matches point into l. Turning them into strings here copies them before the
            // next getline overwrites l.
            lines.push_back({m[1], m[2], m[3]});
        }
    }
    return lines;
}

// Gives a pointer into the caller's vector, good only while that vector lives unchanged. A name
// that is not there gives null, so the tests assert on the result before they use it.
const Line* Find(const std::vector<Line>& lines, const std::string& name) {
    for (const Line& l : lines) {
        if (l.name == name) return &l;
    }
    return nullptr;
}

// A warn or a skip does not count, so a PC with warnings alone is still expected to exit with 0.
// An empty list gives false as well, which is why the callers first assert that the check lines
// are complete.
bool AnyFail(const std::vector<Line>& lines) {
    return std::any_of(lines.begin(), lines.end(),
                       [](const Line& l) { return l.verdict == "fail"; });
}

// Two runs on the real machine: the first measures the timer for 0.3 s and prints text, the second
// measures nothing and prints JSON. Their verdicts are compared check by check, so the machine's
// state must not change in between.
TEST(Doctor, EveryCheckReportsOnThisMachineAndTheExitCodeFollowsTheVerdicts) {
    // The two runs below must see the same huge-page pool.
    testsupport::HugePagePoolLock pool;
    Child doctor({BinDir() + "/bisshost", "doctor", "--seconds", "0.3"});
    const auto st = doctor.Wait(std::chrono::seconds(60));
    ASSERT_TRUE(st.exited) << doctor.Out() << doctor.Err();
    const std::vector<Line> lines = CheckLines(doctor.Out());
    std::vector<std::string> names;
    for (const Line& l : lines) names.push_back(l.name);
    ASSERT_EQ(names, kChecks) << doctor.Out();  // the JSON checks below index the lines
    // The comparison binds both ways: a warn or fail line without a fix is an error, and so is an
    // ok or skip line that offers one.
    for (const Line& l : lines) {
        // A check that is not ok says how to fix it.
        EXPECT_EQ(l.text.find("  fix: ") != std::string::npos,
                  l.verdict == "warn" || l.verdict == "fail")
            << l.name << ": " << l.text;
    }
    EXPECT_EQ(st.code, AnyFail(lines) ? 1 : 0) << doctor.Out();
    // The newline in front ties the match to the start of a line. Without it "ready: " would also
    // be found inside "not ready: ", and a wrong summary would pass.
    EXPECT_NE(doctor.Out().find(AnyFail(lines) ? "\nnot ready: " : "\nready: "), std::string::npos)
        << doctor.Out();
    // The measured figure: the platform's timer ran and says how late it was.
    const Line* timer = Find(lines, "timer");
    ASSERT_NE(timer, nullptr);
    EXPECT_TRUE(std::regex_search(
        timer->text,
        std::regex("\\d+ ticks, p50 \\d+ us, p99 \\d+ us, p99\\.9 \\d+ us, max \\d+ us")))
        << timer->text;

    // The same checks as JSON, with the same verdicts.
    Child json({BinDir() + "/bisshost", "doctor", "--seconds", "0", "--json"});
    const auto js = json.Wait(std::chrono::seconds(60));
    ASSERT_TRUE(js.exited);
    const nlohmann::json doc = nlohmann::json::parse(json.Out());
    ASSERT_EQ(doc["checks"].size(), kChecks.size());
    // The loop stops one short of the end: with 13 checks it covers 0 to 11. The timer's verdicts
    // differ by design, since it was measured in the first run and is skipped at --seconds 0.
    for (size_t i = 0; i + 1 < kChecks.size(); ++i) {
        EXPECT_EQ(doc["checks"][i]["name"], kChecks[i]);
        EXPECT_EQ(doc["checks"][i]["verdict"], lines[i].verdict) << kChecks[i];
    }
    EXPECT_EQ(doc["checks"].back()["verdict"], "skip");
    EXPECT_TRUE(doc["timer"].is_null());
    EXPECT_EQ(doc["ready"], js.code == 0);
    EXPECT_EQ(js.code, AnyFail(lines) ? 1 : 0);
}

// ---------------------------------------------------------------------------
// A fake /proc and /sys: a PC ready in every way the files tell, then the
// same PC with one thing wrong.

class FakePc {
  public:
    // The baseline that each case then changes: CPUs 0 to 3 online, CPU 3 isolated and tickless,
    // two cards and two free huge pages. The tests pass --cpu 3, so faults meant for the timer's
    // CPU go into the files of CPU 3.
    FakePc() : root_(fs::temp_directory_path() / testsupport::UniqueName("doctor-root")) {
        Write("/sys/kernel/realtime", "1");
        Write("/proc/sys/kernel/osrelease", "6.1.0-28-rt-amd64");
        Write("/proc/sys/kernel/version", "#1 SMP PREEMPT_RT Debian 6.1.119-1 (2024-11-22)");
        Write("/proc/sys/kernel/sched_rt_runtime_us", "-1");
        Write("/proc/sys/kernel/sched_rt_period_us", "1000000");
        Write("/sys/devices/system/cpu/online", "0-3");
        Write("/sys/devices/system/cpu/isolated", "3");
        Write("/sys/devices/system/cpu/nohz_full", "3");
        Write("/sys/devices/system/cpu/smt/active", "1");
        // Each CPU names itself as its one sibling, so no core is shared although smt/active says
        // 1. The SharedCore case overwrites this list for CPU 3.
        for (int c = 0; c < 4; ++c) {
            const std::string cpu = "/sys/devices/system/cpu/cpu" + std::to_string(c);
            Write(cpu + "/cpufreq/scaling_governor", "performance");
            Write(cpu + "/topology/thread_siblings_list", std::to_string(c));
        }
        Write("/proc/self/timerslack_ns", "50000");
        Write("/proc/self/status", "Name:\tbisshost\nCapAmb:\t0000000000000000\nNoNewPrivs:\t0\n");
        Write("/proc/meminfo",
              "MemTotal: 16000000 kB\nHugePages_Total:       2\nHugePages_Free:        2\n"
              "Hugepagesize:       2048 kB\n");
        // Two cards and one device with other ids, which the cards check has to pass over: OneCard
        // removes 0000:04:00.0 and expects exactly one card to be reported.
        Card("0000:03:00.0");
        Card("0000:04:00.0");
        Device("0000:00:00.0", "0x8086", "0x1237");
    }
    // Takes the tree away with the object. The tests declare the FakePc before the Child, and
    // locals are destroyed in reverse order, so the files outlast the doctor that reads them.
    ~FakePc() { fs::remove_all(root_); }

    // Paths are given as on a real PC, with the leading slash, and substr(1) takes it off. This
    // matters: root_ / "/proc/meminfo" would be plain /proc/meminfo, because an absolute right
    // side replaces the left, and the write would go to the real machine. An existing file is
    // replaced, and an empty text leaves a single newline.
    void Write(const std::string& path, const std::string& text) {
        fs::create_directories((root_ / path.substr(1)).parent_path());
        std::ofstream(root_ / path.substr(1)) << text << "\n";
    }
    // Removes a file or a whole directory, here a device with both its id files. A path that does
    // not exist is no error.
    void Remove(const std::string& path) { fs::remove_all(root_ / path.substr(1)); }
    void Device(const std::string& address, const std::string& vendor, const std::string& device) {
        Write("/sys/bus/pci/devices/" + address + "/vendor", vendor);
        Write("/sys/bus/pci/devices/" + address + "/device", device);
    }
    void Card(const std::string& address) { Device(address, "0x1172", "0x4258"); }
    // The target is stored as given and not put under root_, so it has to be relative to the
    // link's own directory. A link that already exists makes the call throw.
    void Link(const std::string& path, const std::string& target) {
        fs::create_directories((root_ / path.substr(1)).parent_path());
        fs::create_directory_symlink(target, root_ / path.substr(1));
    }
    // An IOMMU on, card 0 in group 7 of that type.
    void CardInIommuGroup(const std::string& type) {
        Write("/sys/class/iommu/dmar0/uevent", "");
        Write("/sys/kernel/iommu_groups/7/type", type);
        // The target counts from the directory that holds the link: four steps up from
        // 0000:03:00.0 pass devices, pci and bus and reach the fake sys. An absolute target would
        // lead out of the fake tree into the real /sys.
        Link("/sys/bus/pci/devices/0000:03:00.0/iommu_group", "../../../../kernel/iommu_groups/7");
    }
    std::string root() const { return root_.string(); }

  private:
    fs::path root_;
};

// One row of the table: change alters the ready PC, then the line of check must have verdict and
// contain said. The checks in alsoChanged are exempt from the rule that the rest stays ok.
struct Broken {
    const char* label;
    std::function<void(FakePc&)> change;
    const char* check;
    const char* verdict;
    const char* said;                        // in the line: detail or fix
    std::set<std::string> alsoChanged = {};  // checks that follow from it
};
// GoogleTest finds this overload through the argument's namespace and prints the label in place of
// the struct's raw bytes.
void PrintTo(const Broken& b, std::ostream* os) { *os << b.label; }

// The labels become test names, so they must be unique and made of letters, digits or underscores.
// The first row changes nothing and so proves the baseline that the other rows rely on. Runtime 0
// is a fail, while 500000 of 1000000 us is a warn that leaves the exit code at 0.
const Broken kBroken[] = {
    {"ReadyInEveryWay", [](FakePc&) {}, "kernel", "ok", "PREEMPT_RT (6.1.0-28-rt-amd64)"},
    {"NotRealTime",
     [](FakePc& pc) {
         // The flag and the version string both change, but osrelease keeps its "-rt-". The
         // expected fail therefore also shows that the release name alone does not pass for a
         // real-time kernel.
         pc.Write("/sys/kernel/realtime", "0");
         pc.Write("/proc/sys/kernel/version", "#1 SMP PREEMPT_DYNAMIC Debian 6.1.119-1");
     },
     "kernel", "fail", "fix: boot a PREEMPT_RT kernel (Debian: apt install linux-image-rt-amd64"},
    {"NoRealTimeRuntime", [](FakePc& pc) { pc.Write("/proc/sys/kernel/sched_rt_runtime_us", "0"); },
     "rt-throttling", "fail", "fix: sysctl -w kernel.sched_rt_runtime_us=-1"},
    {"HalfTheRuntime",
     [](FakePc& pc) { pc.Write("/proc/sys/kernel/sched_rt_runtime_us", "500000"); },
     "rt-throttling", "warn", "500000 of every 1000000 us"},
    {"CpuOffline",
     [](FakePc& pc) { pc.Write("/sys/devices/system/cpu/online", "0-2"); },
     "cpu",
     "fail",
     "not an online CPU: bissacq would not start (exit 3)",
     {"isolation", "smt"}},
    {"NotIsolated", [](FakePc& pc) { pc.Write("/sys/devices/system/cpu/isolated", ""); },
     "isolation", "warn", "fix: isolcpus=3 nohz_full=3 rcu_nocbs=3"},
    {"SharedCore",
     [](FakePc& pc) {
         pc.Write("/sys/devices/system/cpu/cpu3/topology/thread_siblings_list", "1,3");
     },
     "smt", "warn", "shares its core with CPU 1"},
    {"Powersave",
     [](FakePc& pc) {
         // CPUs 0 to 2 stay on "performance", so the warning has to come from the CPU given with
         // --cpu.
         pc.Write("/sys/devices/system/cpu/cpu3/cpufreq/scaling_governor", "powersave");
     },
     "governor", "warn", "fix: cpupower frequency-set -g performance"},
    {"NoHugePages",
     [](FakePc& pc) { pc.Write("/proc/meminfo", "HugePages_Total: 0\nHugepagesize: 2048 kB\n"); },
     "hugepages", "warn", "fix: sysctl -w vm.nr_hugepages=2"},
    {"OneCard", [](FakePc& pc) { pc.Remove("/sys/bus/pci/devices/0000:04:00.0"); }, "cards", "fail",
     "one BiSS card (0000:03:00.0): bissacq needs two"},
    {"CardBehindTranslation", [](FakePc& pc) { pc.CardInIommuGroup("DMA-FQ"); }, "iommu", "fail",
     "fix: iommu=pt on the kernel command line"},
    {"PassthroughIommu", [](FakePc& pc) { pc.CardInIommuGroup("identity"); }, "iommu", "ok",
     "passthrough"},
};

class DoctorOnAFakePc : public ::testing::TestWithParam<Broken> {};

TEST_P(DoctorOnAFakePc, ReportsTheCheckWithItsFixAndExitsByTheVerdicts) {
    FakePc pc;
    // The change goes in before the doctor is started. The run then takes the fake root from its
    // environment and, with --seconds 0, measures no timer.
    GetParam().change(pc);
    Child doctor({BinDir() + "/bisshost", "doctor", "--seconds", "0", "--cpu", "3"},
                 {{"BISSHOST_DOCTOR_ROOT", pc.root()}});
    const auto st = doctor.Wait(std::chrono::seconds(60));
    ASSERT_TRUE(st.exited) << doctor.Err();
    const std::vector<Line> lines = CheckLines(doctor.Out());
    ASSERT_EQ(lines.size(), kChecks.size()) << doctor.Out();
    const Line* line = Find(lines, GetParam().check);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->verdict, GetParam().verdict) << line->text;
    EXPECT_NE(line->text.find(GetParam().said), std::string::npos) << line->text;
    // Holds for any user: the exit code is checked against the verdicts actually printed, whatever
    // privileges this user has. The stricter check against the table follows for root.
    EXPECT_EQ(st.code, AnyFail(lines) ? 1 : 0) << doctor.Out();
    if (geteuid() == 0) {
        // Everything the fake PC does not break is ready; as root the
        // privileges are too, so only the broken check decides.
        for (const Line& l : lines) {
            // The timer is left out because it is not measured at --seconds 0 and so cannot be
            // "ok".
            if (l.name == GetParam().check || l.name == "timer" ||
                GetParam().alsoChanged.count(l.name))
                continue;
            EXPECT_EQ(l.verdict, "ok") << l.name << ": " << l.text;
        }
        // The std::string makes this a comparison of text; two char pointers would be compared by
        // address. A row that expects warn or ok must end with 0.
        EXPECT_EQ(st.code, std::string(GetParam().verdict) == "fail" ? 1 : 0) << doctor.Out();
    }
}

INSTANTIATE_TEST_SUITE_P(Doctor, DoctorOnAFakePc, ::testing::ValuesIn(kBroken),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// Real limits and capabilities: the doctor run as an ordinary user.

class DoctorAsAUser : public ::testing::Test {
  protected:
    void SetUp() override {
        // A private copy of bissacq for each test: setcap changes the copy's file and leaves the
        // built program as it was. Directory and file get 0755 so that user 65534 can enter the
        // one and run the other.
        dir_ = fs::temp_directory_path() / testsupport::UniqueName("doctor-user");
        fs::create_directory(dir_);
        fs::permissions(dir_, fs::perms(0755));
        program_ = (dir_ / "bissacq").string();
        fs::copy_file(BinDir() + "/bissacq", program_);
        fs::permissions(program_, fs::perms(0755));
    }
    void TearDown() override { fs::remove_all(dir_); }

    // bisshost doctor under a memory-lock limit of 64 KiB, as nobody when
    // this test is root (root is bound by no limit).
    Child* Run() {
        // The value is soft:hard in bytes: 65536 is the 64 KiB that the memlock line must name.
        // "--" ends prlimit's own options. Which() gives an empty path for a missing tool, so the
        // tests check for the tools before they call Run.
        std::vector<std::string> argv = {deploy::Which("prlimit"), "--memlock=65536:65536", "--"};
        // The programs form a chain: prlimit sets the limit and starts setpriv, which gives up
        // root and starts the doctor. The limit survives both steps. Clearing the groups drops
        // root's supplementary groups, which a change of user id alone would keep.
        if (geteuid() == 0) {
            for (const std::string& a :
                 {deploy::Which("setpriv"), std::string("--reuid=65534"),
                  std::string("--regid=65534"), std::string("--clear-groups"), std::string("--")}) {
                argv.push_back(a);
            }
        }
        // --bissacq names the copy, so the file capabilities the doctor reports are those a test
        // has set on it.
        for (const std::string& a :
             {BinDir() + "/bisshost", std::string("doctor"), std::string("--seconds"),
              std::string("0"), std::string("--bissacq"), program_}) {
            argv.push_back(a);
        }
        // The fixture owns the child. The pointer returned is good until the next Run, which would
        // destroy this child, or the end of the test.
        child_ = std::make_unique<Child>(argv);
        return child_.get();
    }

    fs::path dir_;
    std::string program_;
    std::unique_ptr<Child> child_;
};

TEST_F(DoctorAsAUser, AnImpossibleMemoryLockLimitIsReportedWithItsFix) {
    // setpriv is needed only when the test is root; an ordinary user gets by with prlimit.
    if (deploy::Which("prlimit").empty() || (geteuid() == 0 && deploy::Which("setpriv").empty())) {
        GTEST_SKIP() << "prlimit or setpriv (util-linux) missing";
    }
    Child* doctor = Run();
    const auto st = doctor->Wait(std::chrono::seconds(60));
    ASSERT_TRUE(st.exited) << doctor->Err();
    const std::vector<Line> lines = CheckLines(doctor->Out());
    const Line* memlock = Find(lines, "memlock");
    ASSERT_NE(memlock, nullptr) << doctor->Out() << doctor->Err();
    EXPECT_EQ(memlock->verdict, "fail") << memlock->text;
    EXPECT_NE(memlock->text.find("limit 64 KiB and no CAP_IPC_LOCK"), std::string::npos)
        << memlock->text;
    EXPECT_NE(memlock->text.find("fix: give bissacq CAP_IPC_LOCK"), std::string::npos)
        << memlock->text;
    EXPECT_NE(memlock->text.find("LimitMEMLOCK=infinity"), std::string::npos) << memlock->text;
    const Line* privileges = Find(lines, "privileges");
    ASSERT_NE(privileges, nullptr);
    EXPECT_EQ(privileges->verdict, "fail");
    // The fix has to name the full path given with --bissacq, so that the command can be run as
    // printed.
    EXPECT_NE(privileges->text.find("fix: setcap cap_sys_nice,cap_ipc_lock=ep " + program_),
              std::string::npos)
        << privileges->text;
    EXPECT_EQ(st.code, 1);
}

TEST_F(DoctorAsAUser, SeesTheCapabilitiesOnTheProgram) {
    if (geteuid() != 0) GTEST_SKIP() << "setting file capabilities needs root here";
    if (deploy::Which("setcap").empty() || deploy::Which("setpriv").empty())
        GTEST_SKIP() << "setcap or setpriv missing";
    // setcap has to finish before the doctor starts, or the doctor could still find the file
    // without capabilities.
    Child setcap({deploy::Which("setcap"), "cap_sys_nice,cap_ipc_lock=ep", program_});
    ASSERT_EQ(setcap.Wait().code, 0) << setcap.Err();
    Child* doctor = Run();
    ASSERT_TRUE(doctor->Wait(std::chrono::seconds(60)).exited);
    const std::vector<Line> lines = CheckLines(doctor->Out());
    const Line* privileges = Find(lines, "privileges");
    const Line* memlock = Find(lines, "memlock");
    ASSERT_NE(privileges, nullptr) << doctor->Out();
    ASSERT_NE(memlock, nullptr);
    EXPECT_EQ(privileges->verdict, "ok") << privileges->text;
    // The whole text is compared, so the part about the DMA buffers' addresses, which the cases
    // with cards expect, must not appear.
    EXPECT_EQ(privileges->text, "SCHED_FIFO: file capability; memory locking: file capability");
    // The limit is still 64 KiB, as in the test before, but CAP_IPC_LOCK on the file lifts it, so
    // the same check now passes.
    EXPECT_EQ(memlock->verdict, "ok") << memlock->text;
}

// With a card on the bus the process also needs CAP_SYS_ADMIN: without it
// the DMA buffers' physical addresses stay hidden and it ends with 7. The
// doctor, as an ordinary user on a PC with two cards, says so.
struct CardRights {
    const char* label;
    const char* caps;     // on the program's file
    const char* verdict;  // of the privileges check
    const char* said;
};
void PrintTo(const CardRights& c, std::ostream* os) { *os << c.label; }

// The base fixture already is a testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class DoctorWithCards : public DoctorAsAUser, public ::testing::WithParamInterface<CardRights> {};

TEST_P(DoctorWithCards, AsksForTheRightsTheCardsNeed) {
    if (geteuid() != 0) GTEST_SKIP() << "setting file capabilities needs root here";
    if (deploy::Which("setcap").empty() || deploy::Which("setpriv").empty())
        GTEST_SKIP() << "setcap or setpriv missing";
    FakePc pc;
    // Replaces the baseline's status file with one that has a bounding set. Its mask has bits 0 to
    // 40 set, which includes the three capabilities used here (14, 21 and 23). NoNewPrivs stays 0,
    // since with 1 the kernel grants no file capabilities on exec.
    pc.Write("/proc/self/status",
             "Name:\tbisshost\nCapAmb:\t0000000000000000\nCapBnd:\t000001ffffffffff\n"
             "NoNewPrivs:\t0\n");
    Child setcap({deploy::Which("setcap"), GetParam().caps, program_});
    ASSERT_EQ(setcap.Wait().code, 0) << setcap.Err();
    // Two sources meet here: the cards and the process status come from the fake root, the file
    // capabilities from the real copy. This test is root by now, so setpriv is used without a
    // condition, and no memory-lock limit is set.
    Child doctor({deploy::Which("setpriv"), "--reuid=65534", "--regid=65534", "--clear-groups",
                  "--", BinDir() + "/bisshost", "doctor", "--seconds", "0", "--cpu", "3",
                  "--bissacq", program_},
                 {{"BISSHOST_DOCTOR_ROOT", pc.root()}});
    ASSERT_TRUE(doctor.Wait(std::chrono::seconds(60)).exited) << doctor.Err();
    const std::vector<Line> lines = CheckLines(doctor.Out());
    const Line* privileges = Find(lines, "privileges");
    ASSERT_NE(privileges, nullptr) << doctor.Out() << doctor.Err();
    EXPECT_EQ(privileges->verdict, GetParam().verdict) << privileges->text;
    EXPECT_NE(privileges->text.find(GetParam().said), std::string::npos) << privileges->text;
}

// The rows differ in cap_sys_admin alone, so the verdict turns on that one capability. The two
// spaces before "fix:" are part of the expected text.
const CardRights kCardRights[] = {
    {"TheTimersTwoAreNotEnough", "cap_sys_nice,cap_ipc_lock=ep", "fail",
     "the DMA buffers' addresses (CAP_SYS_ADMIN): no  fix: setcap "
     "cap_sys_nice,cap_ipc_lock,cap_sys_admin=ep"},
    {"WithCapSysAdmin", "cap_sys_nice,cap_ipc_lock,cap_sys_admin=ep", "ok",
     "SCHED_FIFO: file capability; memory locking: file capability; the DMA buffers' addresses "
     "(CAP_SYS_ADMIN): file capability"},
};
INSTANTIATE_TEST_SUITE_P(Doctor, DoctorWithCards, ::testing::ValuesIn(kCardRights),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
