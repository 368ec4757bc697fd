// Naming one process for as long as it lives: its pid together with its
// start time, so that a reused pid names another process.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace rtplatform {

// Start time of a process (field 22 of /proc/PID/stat), 0 when the process
// does not exist or has ended (zombie). Together with the pid it names one
// process even when pids are reused.
inline uint64_t ProcessStartTime(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[1024];
    ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return 0;
    text[n] = '\0';
    // The command name may hold spaces and parentheses: fields resume after
    // the last ')'.
    const char* p = std::strrchr(text, ')');
    if (p == nullptr) return 0;
    ++p;
    // Field 3 is the state, field 22 the start time.
    int field = 2;
    char state = '?';
    uint64_t start = 0;
    while (*p != '\0' && field < 22) {
        while (*p == ' ') ++p;
        ++field;
        if (field == 3) state = *p;
        if (field == 22) {
            start = std::strtoull(p, nullptr, 10);
            break;
        }
        while (*p != '\0' && *p != ' ') ++p;
    }
    if (state == 'Z' || state == 'X' || state == 'x') return 0;
    return start;
}

// True while the process `pid` that started at `start` still runs. A start
// time of 0 (recorded where /proc could not be read) falls back to asking
// whether some process of that pid exists.
inline bool ProcessAlive(pid_t pid, uint64_t start) {
    if (pid <= 0) return false;
    if (start == 0) return ::kill(pid, 0) == 0 || errno == EPERM;
    uint64_t now = ProcessStartTime(pid);
    return now != 0 && now == start;
}

}  // namespace rtplatform
