// Runs a piece of code in a forked child that is to end the process itself,
// and collects its exit status and what it wrote.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace cardtest {

struct ForkResult {
    int status = 0;  // as from waitpid
    std::string out, err;
    bool exited() const { return WIFEXITED(status); }
    int code() const { return WEXITSTATUS(status); }
};

// Exit code of a child whose body returned instead of ending the process.
constexpr int kBodyReturned = 100;

template <typename Body>
ForkResult RunForked(Body body) {
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return ForkResult{-1, "", "pipe failed"};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        close(outPipe[0]);
        close(outPipe[1]);
        close(errPipe[0]);
        close(errPipe[1]);
        body();
        _exit(kBodyReturned);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    ForkResult result;
    // Small outputs: read standard output to its end, then standard error.
    auto drain = [](int fd, std::string* sink) {
        char chunk[512];
        ssize_t n;
        while ((n = read(fd, chunk, sizeof chunk)) > 0) sink->append(chunk, static_cast<size_t>(n));
        close(fd);
    };
    drain(outPipe[0], &result.out);
    drain(errPipe[0], &result.err);
    waitpid(pid, &result.status, 0);
    return result;
}

}  // namespace cardtest
