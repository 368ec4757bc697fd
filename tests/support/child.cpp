/*
 * Runs a program with its standard output and error sent into two pipes. One thread for each pipe
 * appends what it reads to a string guarded by a shared mutex, so a test can look at the output
 * while the child still runs. Wait reaps the child, records how it ended and joins both threads.
 */
#include "tests/support/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace testsupport {

std::string BinDir() { return BISS_BIN_DIR; }

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    // Prepare everything the child needs before fork: no allocation after it.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envStrings;
    // Inherited entries that env names are dropped here, so an override never appears twice; with
    // an empty value the next loop adds nothing back, which removes the variable.
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        std::string key = entry.substr(0, entry.find('='));
        if (env.count(key) == 0) envStrings.push_back(entry);
    }
    for (const auto& [k, v] : env) {
        if (!v.empty()) envStrings.push_back(k + "=" + v);
    }
    std::vector<char*> envp;
    // These pointers are taken only once envStrings is complete, because its growth could move the
    // strings.
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        // The copies made by dup2 lack O_CLOEXEC, so they survive execve while the original pipe
        // ends close.
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, STDIN_FILENO);
        execve(args[0], args.data(), envp.data());
        // Reached only if execve fails; _exit skips the exit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    // While the parent held a write end open, its reader would never see end of file.
    close(outPipe[1]);
    close(errPipe[1]);
    outThread_ = std::thread(&Child::Reader, this, outPipe[0], &out_);
    errThread_ = std::thread(&Child::Reader, this, errPipe[0], &err_);
}

Child::~Child() {
    // A zero timeout kills a child that is still running.
    if (!reaped_) Wait(std::chrono::milliseconds(0));
    if (outThread_.joinable()) outThread_.join();
    if (errThread_.joinable()) errThread_.join();
}

void Child::Reader(int fd, std::string* sink) {
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        // Locked only after read returns, so Out and Err don't block while the child is silent.
        std::lock_guard<std::mutex> lock(mutex_);
        sink->append(buf, static_cast<size_t>(n));
    }
    close(fd);
}

ExitStatus Child::Wait(std::chrono::milliseconds timeout) {
    if (reaped_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int st = 0;
    for (;;) {
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            status_.timedOut = true;
            kill(pid_, SIGKILL);
            waitpid(pid_, &st, 0);
            break;
        }
        usleep(1000);
    }
    // Later calls return the stored status, since a reaped pid may be reused.
    reaped_ = true;
    if (WIFEXITED(st)) {
        status_.exited = !status_.timedOut;
        status_.code = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        status_.signal = WTERMSIG(st);
    }
    // Joined at end of file, so Out and Err are complete afterwards.
    if (outThread_.joinable()) outThread_.join();
    if (errThread_.joinable()) errThread_.join();
    return status_;
}

bool Child::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (Out().find(text) != std::string::npos) return true;
        usleep(1000);
    }
    // One last look catches text that arrived during the final sleep.
    return Out().find(text) != std::string::npos;
}

std::string Child::Out() {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
}

std::string Child::Err() {
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
}

}  // namespace testsupport
