// Process exit, last error, console output, thread suspension, clock, entry.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/rtapi.h"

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

TEST(RtPrintf, WritesEachCallAtOnceAndUnbuffered) {
    auto [out, status] = RunInChild([] {
        RtPrintf("value %d hex %X text %s\n", -7, 0xBEEFu, "ok");
        ExitProcess(0);  // no flush: the line must already be out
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
