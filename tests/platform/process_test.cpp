// Process exit, last error, console output, thread suspension, clock, entry.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/rtapi.h"
#include "tests/support/wait.h"

namespace {

// Runs `body` in a forked child whose stdout and stderr go to one pipe;
// returns what it wrote and its wait status.
std::pair<std::string, int> RunInChild(void (*body)()) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        body();
        _exit(99);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {out, status};
}

struct LoudDestructor {
    ~LoudDestructor() { std::fputs("destructor ran\n", stdout); }
};

TEST(ExitProcess, EndsAllThreadsWithTheCodeAndRunsNoExitHandler) {
    auto [out, status] = RunInChild([] {
        static LoudDestructor loud;
        std::atexit([] { std::fputs("atexit ran\n", stdout); });
        std::fputs("buffered text", stdout);  // stays in stdio's buffer: not flushed
        std::thread([] {
            for (;;) pause();
        }).detach();
        ExitProcess(42);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 42);
    EXPECT_EQ(out.find("atexit ran"), std::string::npos);
    EXPECT_EQ(out.find("destructor ran"), std::string::npos);
    EXPECT_EQ(out.find("buffered text"), std::string::npos) << "stdio was flushed at exit";
}

TEST(RtPrintf, FormatsAsPrintfAndExitProcessLosesNoQueuedLine) {
    auto [out, status] = RunInChild([] {
        RtPrintf("value %d hex %X text %s\n", -7, 0xBEEFu, "ok");
        ExitProcess(0);  // the queued line goes out before the end
    });
    EXPECT_EQ(out, "value -7 hex BEEF text ok\n");
}

TEST(RtPrintf, LinesFromSeveralThreadsNeverInterleave) {
    auto [out, status] = RunInChild([] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([t] {
                const std::string body(150, static_cast<char>('a' + t));
                for (int i = 0; i < 300; ++i) RtPrintf("%d:%s\n", t, body.c_str());
            });
        }
        for (auto& th : threads) th.join();
        ExitProcess(0);
    });
    size_t lines = 0;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        std::string line = out.substr(pos, nl - pos);
        ASSERT_EQ(line.size(), 152u) << "torn line: " << line.substr(0, 40);
        const char c = line[2];
        EXPECT_EQ(line, std::string(1, static_cast<char>('0' + (c - 'a'))) + ":" + std::string(150, c));
        ++lines;
        pos = nl + 1;
    }
    EXPECT_EQ(lines, 1200u);
}

// A child whose standard output is a pipe the test reads only when it says
// so; a side pipe tells the test that the child got past its printing.
struct SlowReader {
    int console[2] = {-1, -1};
    int done[2] = {-1, -1};
    pid_t pid = -1;

    explicit SlowReader(void (*body)(int doneFd)) {
        EXPECT_EQ(pipe(console), 0);
        EXPECT_EQ(pipe(done), 0);
        pid = fork();
        if (pid == 0) {
            dup2(console[1], STDOUT_FILENO);
            close(console[0]);
            close(console[1]);
            close(done[0]);
            body(done[1]);
            _exit(99);
        }
        close(console[1]);
        close(done[1]);
    }
    // True once the child wrote to the side pipe (or ended), within `limit`.
    bool WaitDone(int limitMs) {
        pollfd p{done[0], POLLIN, 0};
        return poll(&p, 1, limitMs) == 1;
    }
    std::string ReadAll() {
        std::string out;
        char buf[65536];
        ssize_t n;
        while ((n = read(console[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
    }
    ~SlowReader() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(console[0]);
        close(done[0]);
    }
};

constexpr int kLines = 20000;  // some 2 MB: far more than the queue and the pipe hold

// Lines go into a bounded queue; a console that is not read never blocks the
// caller. What does not fit is dropped and counted, and once the reader
// reads, every line that was kept arrives whole and in order, then the count.
TEST(RtPrintf, AConsoleThatIsNotReadNeverBlocksTheCallerAndDropsAreCounted) {
    SlowReader child([](int doneFd) {
        const std::string filler(80, '.');
        for (int i = 0; i < kLines; ++i) RtPrintf("line %d %s\n", i, filler.c_str());
        if (write(doneFd, "d", 1) != 1) _exit(98);
        ExitProcess(0);  // the reader reads by now: nothing queued is lost
    });
    // Nothing is read until the child is through all of its lines.
    ASSERT_TRUE(child.WaitDone(30000)) << "RtPrintf blocked on a console nobody read";
    const std::string out = child.ReadAll();
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
    child.pid = -1;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    const std::string filler(80, '.');
    int last = -1, received = 0;
    long long dropped = 0;
    int reports = 0;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        long long n = 0;
        int k = 0;
        if (std::sscanf(line.c_str(), "WARNING: %lld console lines were dropped!", &n) == 1 &&
            line == "WARNING: " + std::to_string(n) + " console lines were dropped!") {
            dropped += n;
            ++reports;
        } else {
            ASSERT_EQ(std::sscanf(line.c_str(), "line %d ", &k), 1) << "torn line: " << line.substr(0, 60);
            ASSERT_EQ(line, "line " + std::to_string(k) + " " + filler) << "torn line";
            ASSERT_GT(k, last) << "out of order";
            last = k;
            ++received;
        }
    }
    ASSERT_FALSE(out.empty()) << "nothing reached the console";
    EXPECT_EQ(out.back(), '\n');
    EXPECT_GT(reports, 0) << "the queue never overflowed";
    EXPECT_GT(received, 0);
    EXPECT_EQ(received + dropped, kLines) << received << " received, " << dropped << " dropped";
}

// The process ends although its console is never read: the wait for the
// queued lines is bounded. What did reach the console is whole lines.
TEST(ExitProcess, EndsAlthoughTheConsoleIsNeverRead) {
    SlowReader child([](int) {
        for (int i = 0; i < kLines; ++i) RtPrintf("line %d of a console nobody reads\n", i);
        ExitProcess(3);
    });
    int status = 0;
    const bool ended = testsupport::WaitFor([&] { return waitpid(child.pid, &status, WNOHANG) == child.pid; },
                                            std::chrono::seconds(30));
    ASSERT_TRUE(ended) << "ExitProcess waited for a reader that never reads";
    child.pid = -1;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    const std::string out = child.ReadAll();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n') << "a line was cut";
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        int k = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "line %d", &k), 1) << line;
        ASSERT_EQ(line, "line " + std::to_string(k) + " of a console nobody reads");
    }
}

TEST(LastError, IsKeptPerThread) {
    SetLastError(11);
    DWORD seenByOther = 0;
    std::thread([&] {
        SetLastError(22);
        seenByOther = GetLastError();
    }).join();
    EXPECT_EQ(seenByOther, 22u);
    EXPECT_EQ(GetLastError(), 11u);
}

TEST(SuspendThread, TheCallerStopsForGood) {
    auto [out, status] = RunInChild([] {
        std::atomic<bool> passed{false};
        std::thread([&] {
            SuspendThread(GetCurrentThread());
            passed = true;
        }).detach();
        Sleep(100);
        RtPrintf(passed ? "resumed\n" : "still suspended\n");
        ExitProcess(0);
    });
    EXPECT_EQ(out, "still suspended\n");
}

TEST(Sleep, WaitsAtLeastTheTime) {
    timespec a{}, b{};
    clock_gettime(CLOCK_MONOTONIC, &a);
    Sleep(200);
    clock_gettime(CLOCK_MONOTONIC, &b);
    const double ms = (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
    EXPECT_GE(ms, 200.0);
    EXPECT_LT(ms, 2000.0);
}

TEST(RtGetClockTime, CountsMonotonicTimeIn100ns) {
    timespec a{}, b{};
    LARGE_INTEGER t{};
    clock_gettime(CLOCK_MONOTONIC, &a);
    ASSERT_NE(RtGetClockTime(CLOCK_FASTEST, &t), 0);
    clock_gettime(CLOCK_MONOTONIC, &b);
    const int64_t lo = (a.tv_sec * 1000000000LL + a.tv_nsec) / 100;
    const int64_t hi = (b.tv_sec * 1000000000LL + b.tv_nsec) / 100;
    EXPECT_GE(t.QuadPart, lo);
    EXPECT_LE(t.QuadPart, hi);
}

DWORD g_seen1 = 0, g_seen2 = 0;
int RecordingCallback(DWORD a, DWORD b) {
    g_seen1 = a;
    g_seen2 = b;
    return 1234;
}

TEST(RtssAttachProcess, RunsTheCallbackWithBothValuesAndReturnsItsResult) {
    EXPECT_EQ(_RtssAttachProcessW(7, 9, RecordingCallback), 1234);
    EXPECT_EQ(g_seen1, 7u);
    EXPECT_EQ(g_seen2, 9u);
}

TEST(LargeInteger, HalvesAreTheLowAndHighWords) {
    LARGE_INTEGER v;
    v.QuadPart = 0x123456789ABCDEF0LL;
    EXPECT_EQ(v.LowPart, 0x9ABCDEF0u);
    EXPECT_EQ(v.HighPart, 0x12345678);
}

}  // namespace
