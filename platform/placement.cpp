// CPU placement of the timer threads: BISSACQ_CPU=N puts every timer thread
// on CPU N and the process's other threads on the remaining CPUs it may use.
// A setting that is not a CPU number or not an online CPU stops the timer
// from being created (the process then ends with "RtCreateTimer error = 87"):
// whoever set it wants the timer on a quiet CPU, and a process that ran
// unpinned beside the load it was meant to avoid would look healthy while it
// missed deadlines.
#include "platform/placement.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/stderr_line.h"

namespace rtplatform {
namespace {

// The setting as it may be shown: at most 40 characters, nothing unprintable.
std::string Shown(const char* text) {
    std::string out;
    for (const char* p = text; *p != '\0' && out.size() < 40; ++p) {
        out += (*p >= 0x20 && *p < 0x7F) ? *p : '?';
    }
    if (std::strlen(text) > 40) out += "...";
    return out;
}

std::string ReadSmallFile(const char* path) {
    std::string out;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

}  // namespace

bool ParseCpuNumber(const char* text, int* cpu) {
    if (text == nullptr || *text == '\0' || std::strlen(text) > 5) return false;
    int value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + (*p - '0');
    }
    if (value >= CPU_SETSIZE) return false;
    *cpu = value;
    return true;
}

bool CpuInList(const std::string& list, int cpu) {
    size_t pos = 0;
    while (pos < list.size()) {
        size_t end = list.find(',', pos);
        if (end == std::string::npos) end = list.size();
        const std::string part = list.substr(pos, end - pos);
        pos = end + 1;
        const size_t dash = part.find('-');
        char* stop = nullptr;
        const long lo = std::strtol(part.c_str(), &stop, 10);
        if (stop == part.c_str()) continue;
        const long hi =
            dash == std::string::npos ? lo : std::strtol(part.c_str() + dash + 1, nullptr, 10);
        if (cpu >= lo && cpu <= hi) return true;
    }
    return false;
}

bool TimerCpuSetting(int* cpu) {
    *cpu = -1;
    const char* text = std::getenv("BISSACQ_CPU");
    if (text == nullptr || *text == '\0') return true;
    char line[256];
    int value = -1;
    if (!ParseCpuNumber(text, &value)) {
        std::snprintf(line, sizeof line,
                      "error: BISSACQ_CPU='%s' is not a CPU number; the timer is not created\n",
                      Shown(text).c_str());
        StderrLine(line);
        return false;
    }
    // Where the kernel does not say which CPUs are online, the thread's
    // creation is the check.
    const std::string online = ReadSmallFile("/sys/devices/system/cpu/online");
    if (!online.empty() && !CpuInList(online, value)) {
        std::snprintf(
            line, sizeof line,
            "error: BISSACQ_CPU=%d: CPU %d is not online (online: %s); the timer is not created\n",
            value, value, Shown(online.c_str()).c_str());
        StderrLine(line);
        return false;
    }
    *cpu = value;
    return true;
}

void WarnCpuRefused(int cpu) {
    char line[256];
    std::snprintf(line, sizeof line,
                  "error: BISSACQ_CPU=%d: CPU %d is not among the CPUs this process may use; "
                  "the timer is not created\n",
                  cpu, cpu);
    StderrLine(line);
}

void MoveProcessOffCpu(int cpu) {
    bool stayed = false;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return;
    while (dirent* e = readdir(tasks)) {
        const pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
        if (tid <= 0) continue;
        cpu_set_t mask;
        CPU_ZERO(&mask);
        if (sched_getaffinity(tid, sizeof mask, &mask) != 0) continue;
        CPU_CLR(cpu, &mask);
        if (CPU_COUNT(&mask) == 0) {
            stayed = true;
            continue;
        }
        sched_setaffinity(tid, sizeof mask, &mask);
    }
    closedir(tasks);
    static bool warned = false;
    if (stayed && !warned) {
        warned = true;
        char line[192];
        std::snprintf(line, sizeof line,
                      "warning: BISSACQ_CPU=%d is the only CPU this process may use; "
                      "its other threads share it with the timer\n",
                      cpu);
        StderrLine(line);
    }
}

}  // namespace rtplatform
