// rtsim: runs and inspects simulated machines.
//
//   rtsim start  [--name M] [--config FILE] [--foreground] [--poll-us N] [--sysfs DIR]
//   rtsim stop   [--name M]
//   rtsim status [--name M] [--json]
//   rtsim lspci  [--name M]
//
// Exit codes: 0 done, 1 the command failed, 2 bad usage or bad config.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine_segment.h"
#include "sim/config.h"
#include "sim/machine.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr size_t kMaxConfigBytes = 16u << 20;  // 16 MiB, documented

void Usage(FILE* to) {
    std::fputs(
        "usage: rtsim start  [--name M] [--config FILE] [--foreground] [--poll-us N] [--sysfs DIR]\n"
        "       rtsim stop   [--name M]\n"
        "       rtsim status [--name M] [--json]\n"
        "       rtsim lspci  [--name M]\n"
        "The machine name defaults to $RTSIM_MACHINE, else \"rtsim\".\n",
        to);
}

struct Options {
    std::string name;
    std::string configFile;
    bool haveConfig = false;
    bool foreground = false;
    bool json = false;
    uint32_t pollUs = 500;
    std::string sysfsRoot;  // absolute
};

[[noreturn]] void UsageError(const std::string& what) {
    std::fprintf(stderr, "rtsim: %s\n", what.c_str());
    Usage(stderr);
    std::exit(kExitUsage);
}

[[noreturn]] void Failed(const std::string& what) {
    std::fprintf(stderr, "rtsim: %s\n", what.c_str());
    std::exit(kExitFailed);
}

// A bad config: one line, exit 2.
[[noreturn]] void BadConfig(const std::string& what) {
    std::fprintf(stderr, "rtsim: config: %s\n", what.c_str());
    std::exit(kExitUsage);
}

Options ParseOptions(const std::string& command, int argc, char** argv) {
    Options o;
    const char* env = std::getenv("RTSIM_MACHINE");
    o.name = (env != nullptr && env[0] != '\0') ? env : "rtsim";
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) UsageError(a + " needs a value");
            return argv[++i];
        };
        if (a == "--name") {
            o.name = value();
        } else if (a == "--config" && command == "start") {
            o.configFile = value();
            o.haveConfig = true;
        } else if (a == "--foreground" && command == "start") {
            o.foreground = true;
        } else if (a == "--poll-us" && command == "start") {
            const std::string v = value();
            char* end = nullptr;
            errno = 0;
            unsigned long n = std::strtoul(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || errno != 0 || n < 10 || n > 100000) {
                UsageError("--poll-us must be a number from 10 to 100000");
            }
            o.pollUs = static_cast<uint32_t>(n);
        } else if (a == "--sysfs" && command == "start") {
            std::string dir = value();
            if (dir.empty()) UsageError("--sysfs needs a folder");
            if (dir[0] != '/') {
                // The daemon works from /: the folder is named from here.
                char cwd[4096];
                if (getcwd(cwd, sizeof cwd) == nullptr) UsageError("--sysfs: the current folder has no name");
                dir = std::string(cwd) + "/" + dir;
            }
            while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
            o.sysfsRoot = dir;
        } else if (a == "--json" && command == "status") {
            o.json = true;
        } else {
            UsageError("unknown option \"" + a + "\" for " + command);
        }
    }
    if (!rtmachine::ValidMachineName(o.name)) {
        // One line: the name is the fault, not the usage.
        std::fprintf(stderr, "rtsim: invalid machine name \"%s\" (1-200 characters of A-Z a-z 0-9 . _ -, not starting with '.')\n",
                     o.name.c_str());
        std::exit(kExitUsage);
    }
    return o;
}

const char* KindOf(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "of an unknown kind";
}

// Whether the machine's segment exists. An object there that is not a
// regular file (a FIFO would block every open) is refused at once.
bool SegmentExists(const std::string& name) {
    const std::string file = "/dev/shm" + rtmachine::SegmentPath(name);
    struct stat st{};
    if (lstat(file.c_str(), &st) != 0) return errno != ENOENT;
    if (!S_ISREG(st.st_mode)) {
        Failed("machine \"" + name + "\": " + file + " is not a regular file (" + KindOf(st.st_mode) + ")");
    }
    return true;
}

// The config file's text, at most kMaxConfigBytes: an endless source such as
// /dev/zero is refused once the limit is passed, not read until memory runs
// out. Every failure is a bad config: one line, exit 2.
std::string ReadConfigFile(const std::string& path) {
    // Opened without waiting for a FIFO's writer (a FIFO nobody writes then
    // reads as empty); the reads themselves wait as usual.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) BadConfig("cannot read the file \"" + path + "\": " + std::strerror(errno));
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    struct stat st{};
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        BadConfig("the file \"" + path + "\" is a directory");
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            close(fd);
            BadConfig("cannot read the file \"" + path + "\": " + std::strerror(err));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > kMaxConfigBytes) {
            close(fd);
            BadConfig("the file \"" + path + "\" is larger than " + std::to_string(kMaxConfigBytes) + " bytes");
        }
    }
    close(fd);
    if (text.empty()) BadConfig("the file \"" + path + "\" is empty");
    return text;
}

// Blocks the signals that end a machine, so that the owner takes them with
// sigwait (the engine thread inherits the mask).
sigset_t EndSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGQUIT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

void WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

int Start(const Options& o) {
    const std::string config = o.haveConfig ? ReadConfigFile(o.configFile) : std::string();
    // Check the config before anything is made or forked.
    try {
        rtsim::ParseConfig(config);
    } catch (const rtsim::ConfigError& e) {
        std::fprintf(stderr, "rtsim: %s\n", e.what());
        return kExitUsage;
    }
    if (SegmentExists(o.name)) {
        try {
            rtsim::MachineView view(o.name);
            if (view.ownerAlive()) {
                Failed("machine \"" + o.name + "\" is already running (owner pid " +
                       std::to_string(view.ownerPid()) + ")");
            }
        } catch (const std::runtime_error&) {
            // Not ready or stale: Machine::Start replaces a stale one or fails.
        }
    }
    rtsim::StartOptions options;
    options.daemonOwner = true;
    options.pollUs = o.pollUs;
    options.sysfsRoot = o.sysfsRoot;

    if (o.foreground) {
        sigset_t set = EndSignals();
        std::unique_ptr<rtsim::Machine> machine;
        try {
            machine = rtsim::Machine::Start(o.name, config, options);
        } catch (const std::exception& e) {
            Failed(e.what());
        }
        std::printf("rtsim: machine %s ready (pid %d)\n", o.name.c_str(), static_cast<int>(getpid()));
        std::fflush(stdout);
        int sig = 0;
        sigwait(&set, &sig);
        machine.reset();
        return 0;
    }

    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) Failed(std::string("pipe: ") + std::strerror(errno));
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0) Failed(std::string("fork: ") + std::strerror(errno));
    if (child == 0) {
        close(ready[0]);
        setsid();
        pid_t daemon = fork();
        if (daemon != 0) _exit(daemon < 0 ? 1 : 0);
        // The daemon: no terminal, no inherited output.
        if (chdir("/") != 0) _exit(1);
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            if (null > STDERR_FILENO) close(null);
        }
        sigset_t set = EndSignals();
        std::unique_ptr<rtsim::Machine> machine;
        try {
            machine = rtsim::Machine::Start(o.name, config, options);
        } catch (const std::exception& e) {
            WriteAll(ready[1], std::string("E") + e.what());
            _exit(1);
        }
        WriteAll(ready[1], "OK" + std::to_string(getpid()));
        close(ready[1]);
        int sig = 0;
        sigwait(&set, &sig);
        machine.reset();
        _exit(0);
    }
    close(ready[1]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    std::string answer;
    char buffer[512];
    for (;;) {
        ssize_t n = read(ready[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        answer.append(buffer, static_cast<size_t>(n));
    }
    close(ready[0]);
    if (answer.rfind("OK", 0) == 0) {
        std::printf("rtsim: machine %s ready (pid %s)\n", o.name.c_str(), answer.c_str() + 2);
        return 0;
    }
    if (!answer.empty() && answer[0] == 'E') Failed(answer.substr(1));
    Failed("the machine's process ended before the machine was ready");
}

int Stop(const Options& o) {
    int pid = 0;
    {
        std::unique_ptr<rtsim::MachineView> view;
        try {
            view = std::make_unique<rtsim::MachineView>(o.name);
        } catch (const rtsim::NotAMachine& e) {
            Failed(e.what());
        } catch (const std::runtime_error& e) {
            if (SegmentExists(o.name)) {
                // A segment that never became ready and whose maker is gone.
                Failed(std::string(e.what()) + "; remove it with: rm /dev/shm" + rtmachine::SegmentPath(o.name));
            }
            Failed(e.what());
        }
        if (!view->ownerAlive()) {
            view->RemoveLeftTree();
            shm_unlink(rtmachine::SegmentPath(o.name).c_str());
            std::printf("rtsim: machine %s had no running owner; its segment is removed\n", o.name.c_str());
            return 0;
        }
        if (!view->ownerIsDaemon()) {
            Failed("machine \"" + o.name + "\" belongs to process " + std::to_string(view->ownerPid()) +
                   ", not to an rtsim daemon; it ends with that process");
        }
        pid = view->ownerPid();
    }
    // The daemon's end: gone, or a zombie its reaper has not collected yet.
    const uint64_t started = rtmachine::ProcessStartTime(pid);
    if (kill(pid, SIGTERM) != 0) Failed("cannot signal pid " + std::to_string(pid) + ": " + std::strerror(errno));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!SegmentExists(o.name) && !rtmachine::ProcessAlive(pid, started)) {
            std::printf("rtsim: machine %s stopped\n", o.name.c_str());
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Failed("machine \"" + o.name + "\" (pid " + std::to_string(pid) + ") did not stop within 10 s");
}

int Status(const Options& o) {
    try {
        rtsim::MachineView view(o.name);
        const rtsim::MachineStatus st = view.Status();
        const std::string text = o.json ? rtsim::StatusJson(o.name, st) : rtsim::StatusText(o.name, st);
        std::fwrite(text.data(), 1, text.size(), stdout);
        if (!st.ownerAlive) {
            // The segment is what its owner left: shown, but not a running machine.
            std::fflush(stdout);
            Failed("machine \"" + o.name + "\" is not running: its owner (pid " +
                   std::to_string(st.ownerPid) + ") has ended; rtsim stop --name " + o.name +
                   " removes its segment");
        }
        return 0;
    } catch (const std::runtime_error& e) {
        Failed(e.what());
    }
}

int Lspci(const Options& o) {
    try {
        rtsim::MachineView view(o.name);
        const std::string text = view.LspciDump();
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    } catch (const std::runtime_error& e) {
        Failed(e.what());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        Usage(stderr);
        return kExitUsage;
    }
    const std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        Usage(stdout);
        return 0;
    }
    if (command != "start" && command != "stop" && command != "status" && command != "lspci") {
        UsageError("unknown command \"" + command + "\"");
    }
    const Options o = ParseOptions(command, argc, argv);
    // An object at the segment's place that is not a regular file is refused
    // before any command opens it.
    SegmentExists(o.name);
    if (command == "start") return Start(o);
    if (command == "stop") return Stop(o);
    if (command == "status") return Status(o);
    return Lspci(o);
}
