// A child process with its output captured, for end-to-end tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// The folder of the built programs (build/bin).
std::string BinDir();

struct ExitStatus {
    bool exited = false;   // ended by exit (code valid)
    int code = -1;
    int signal = 0;        // ended by this signal
    bool timedOut = false; // still running at the deadline; it was killed
};

class Child {
public:
    // Starts `argv[0]` (a path) with `argv`; `env` entries are added to the
    // environment (empty value: variable removed).
    Child(const std::vector<std::string>& argv,
          const std::map<std::string, std::string>& env = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // Waits for the end, killing the child at the deadline.
    ExitStatus Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits until the captured standard output holds `text`; false on timeout.
    bool WaitForOutput(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::string Out();
    std::string Err();

private:
    void Reader(int fd, std::string* sink);
    pid_t pid_ = -1;
    bool reaped_ = false;
    ExitStatus status_;
    std::mutex mutex_;
    std::string out_, err_;
    std::thread outThread_, errThread_;
};

}  // namespace testsupport
