// What this process writes to its standard error (file descriptor 2) while
// a call runs.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace testsupport {

template <typename F>
std::string CaptureStderr(F call) {
    char path[] = "/tmp/bisstest-stderr-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        call();
        return "(standard error not captured: no temporary file)";
    }
    unlink(path);
    const int saved = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    call();
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string out;
    char buf[4096];
    ssize_t n;
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

}  // namespace testsupport
