// Real-time timers, threads and the clock.
//
// Each timer has its own thread. With real-time scheduling permitted it runs
// SCHED_FIFO at the priority mapped from 0-127 onto Linux's range. Expiries
// fall on absolute CLOCK_MONOTONIC deadlines (first = arming time + expiration,
// then one per interval), so the period does not drift. Deadlines that pass
// while a tick is still running are skipped and counted as overruns.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/console.h"
#include "platform/handles.h"
#include "platform/machine_link.h"
#include "platform/placement.h"
#include "platform/rtapi.h"
#include "platform/stderr_line.h"
#include "platform/timing.h"

namespace {

int64_t MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t ThreadCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

constexpr size_t kDefaultTimerStack = 256 * 1024;

std::atomic<RT_TICK_OBSERVER> g_tickObserver{nullptr};
std::once_flag g_lockOnce;
std::once_flag g_rtWarnOnce;

// Locks all present and future pages, so that no tick page-faults.
void LockMemory() {
    std::call_once(g_lockOnce, [] {
        if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
            // Say which privilege is missing: CAP_IPC_LOCK lifts the limit.
            rlimit limit{};
            getrlimit(RLIMIT_MEMLOCK, &limit);
            char line[224];
            if (limit.rlim_cur == RLIM_INFINITY) {
                std::snprintf(line, sizeof line,
                              "warning: memory could not be locked (mlockall: %s); ticks may page-fault\n",
                              std::strerror(errno));
            } else {
                std::snprintf(line, sizeof line,
                              "warning: memory could not be locked (needs CAP_IPC_LOCK or a memory-lock "
                              "limit above what the process maps; the limit is %llu KiB); "
                              "ticks may page-fault\n",
                              static_cast<unsigned long long>(limit.rlim_cur / 1024));
            }
            rtplatform::StderrLine(line);
        }
    });
}

struct Timer {
    rtplatform::HandleKind kind = rtplatform::HandleKind::Timer;
    RT_TIMER_ROUTINE routine = nullptr;
    PVOID context = nullptr;
    pthread_t thread{};

    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false;
    bool deleted = false;
    bool selfDelete = false;
    uint64_t generation = 0;
    int64_t nextNs = 0;
    int64_t intervalNs = 0;

    std::atomic<uint64_t> ticks{0};
    std::atomic<uint64_t> overruns{0};
    std::atomic<int64_t> lastLatencyNs{0};
    std::atomic<int64_t> maxLatencyNs{0};
    std::atomic<int64_t> lastExecNs{0};
    std::atomic<int64_t> maxExecNs{0};
    std::atomic<int64_t> lastCpuNs{0};
    std::atomic<int64_t> maxCpuNs{0};
    std::atomic<int> policy{SCHED_OTHER};
    std::atomic<int> priority{0};

    // Where the machine keeps this timer's statistics; null without one.
    rtplatform::TimerTelemetrySlot* telemetry = nullptr;
    // The timing object beside the block, when there is one; null otherwise.
    rtplatform::TimingWriter* timing = nullptr;
};

RtTimerStatistics Snapshot(const Timer& t) {
    constexpr auto relaxed = std::memory_order_relaxed;
    RtTimerStatistics s{};
    s.ticks = t.ticks.load(relaxed);
    s.overruns = t.overruns.load(relaxed);
    s.lastLatencyNs = t.lastLatencyNs.load(relaxed);
    s.maxLatencyNs = t.maxLatencyNs.load(relaxed);
    s.lastExecNs = t.lastExecNs.load(relaxed);
    s.maxExecNs = t.maxExecNs.load(relaxed);
    s.lastCpuNs = t.lastCpuNs.load(relaxed);
    s.maxCpuNs = t.maxCpuNs.load(relaxed);
    s.policy = t.policy.load(relaxed);
    s.priority = t.priority.load(relaxed);
    return s;
}

// Interrupts a timer thread's sleep when its timer is deleted or re-armed.
int WakeSignal() { return SIGRTMIN + 3; }

void InstallWakeHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_handler = [](int) {};
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;  // no SA_RESTART: the sleep returns EINTR
        sigaction(WakeSignal(), &sa, nullptr);
    });
}

void WakeThread(Timer* t) { pthread_kill(t->thread, WakeSignal()); }

void UpdateMax(std::atomic<int64_t>& max, int64_t value) {
    if (value > max.load(std::memory_order_relaxed)) max.store(value, std::memory_order_relaxed);
}

void RunTick(Timer* t, int64_t deadlineNs) {
    // The wake-up is stamped first; the thread CPU clock is a real system
    // call, so the routine's wall time is measured inside its two reads.
    const int64_t wakeNs = MonotonicNs();
    const int64_t cpu0 = ThreadCpuNs();
    const int64_t startNs = MonotonicNs();
    t->routine(t->context);
    const int64_t endNs = MonotonicNs();
    const int64_t cpu1 = ThreadCpuNs();

    const int64_t latency = wakeNs - deadlineNs;
    const int64_t exec = endNs - startNs;
    t->lastLatencyNs.store(latency, std::memory_order_relaxed);
    UpdateMax(t->maxLatencyNs, latency);
    t->lastExecNs.store(exec, std::memory_order_relaxed);
    UpdateMax(t->maxExecNs, exec);
    t->lastCpuNs.store(cpu1 - cpu0, std::memory_order_relaxed);
    UpdateMax(t->maxCpuNs, cpu1 - cpu0);
    t->ticks.fetch_add(1, std::memory_order_relaxed);
    if (RT_TICK_OBSERVER observer = g_tickObserver.load(std::memory_order_relaxed)) {
        observer(t, latency, exec);
    }
}

void* TimerThread(void* arg) {
    auto* t = static_cast<Timer*>(arg);
    {
        int policy = 0;
        sched_param param{};
        pthread_getschedparam(pthread_self(), &policy, &param);
        t->policy.store(policy);
        t->priority.store(param.sched_priority);
    }
    std::unique_lock<std::mutex> lock(t->mutex);
    while (!t->deleted) {
        if (!t->armed) {
            t->changed.wait(lock);
            continue;
        }
        const uint64_t generation = t->generation;
        const int64_t deadline = t->nextNs;
        // Sleep on the absolute deadline without the lock, as a bare
        // clock_nanosleep loop does: no futex between wake-up and tick.
        // Deleting or re-arming interrupts the sleep with WakeSignal().
        lock.unlock();
        timespec due{};
        due.tv_sec = deadline / 1000000000;
        due.tv_nsec = deadline % 1000000000;
        const int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
        lock.lock();
        if (t->deleted || t->generation != generation) continue;
        if (rc != 0 && MonotonicNs() < deadline) continue;  // interrupted early: sleep again

        lock.unlock();
        RunTick(t, deadline);
        lock.lock();

        if (!t->deleted && t->generation == generation) {
            if (t->intervalNs == 0) {
                t->armed = false;
            } else {
                t->nextNs += t->intervalNs;
                const int64_t now = MonotonicNs();
                if (now >= t->nextNs) {
                    // Expiries that fell due while the tick ran are skipped, not queued.
                    const int64_t missed = (now - t->nextNs) / t->intervalNs + 1;
                    t->nextNs += missed * t->intervalNs;
                    t->overruns.fetch_add(static_cast<uint64_t>(missed), std::memory_order_relaxed);
                }
            }
        }
        // One publication per tick, with the overruns it caused.
        if (t->telemetry != nullptr || t->timing != nullptr) {
            const RtTimerStatistics s = Snapshot(*t);
            if (t->telemetry != nullptr) rtplatform::PublishTimerTelemetry(t->telemetry, s);
            if (t->timing != nullptr) rtplatform::PublishTiming(t->timing, s);
        }
    }
    const bool selfDelete = t->selfDelete;
    lock.unlock();
    if (selfDelete) {
        rtplatform::CloseTimingObject(t->timing);
        delete t;
    }
    return nullptr;
}

int LinuxPriority(ULONG priority) {
    const int low = sched_get_priority_min(SCHED_FIFO);
    const int high = sched_get_priority_max(SCHED_FIFO);
    return low + static_cast<int>((static_cast<long>(priority) * (high - low)) / RT_PRIORITY_MAX);
}

Timer* AsTimer(HANDLE handle) {
    if (rtplatform::KindOf(handle) != rtplatform::HandleKind::Timer) return nullptr;
    return static_cast<Timer*>(handle);
}

}  // namespace

HANDLE RtCreateTimer(void* /*securityAttributes*/, ULONG stackSize, RT_TIMER_ROUTINE routine,
                     PVOID context, ULONG priority, ULONG /*clock*/) {
    if (DWORD fault = rtplatform::MachineServiceFault(rtplatform::ServiceFault::CreateTimer)) {
        SetLastError(fault);
        return nullptr;
    }
    if (routine == nullptr || priority > RT_PRIORITY_MAX) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // BISSACQ_CPU: the timer thread on that CPU, the rest of the process off it.
    int cpu = -1;
    if (!rtplatform::TimerCpuSetting(&cpu)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    InstallWakeHandler();
    // The console's writer runs before any tick prints; made before the
    // placement, so that it is moved off the timer's CPU with the rest.
    rtplatform::StartConsole();
    if (cpu >= 0) rtplatform::MoveProcessOffCpu(cpu);

    auto* t = new Timer;
    t->routine = routine;
    t->context = context;
    t->telemetry = rtplatform::ClaimTimerTelemetry();
    t->timing = rtplatform::OpenTimingObject(cpu);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Stack size 0 is the default: a fixed 256 KiB rather than the 8 MiB
    // stack limit, since mlockall makes the whole stack resident.
    size_t size = stackSize != 0 ? stackSize : kDefaultTimerStack;
    if (size < static_cast<size_t>(PTHREAD_STACK_MIN)) size = static_cast<size_t>(PTHREAD_STACK_MIN);
    pthread_attr_setstacksize(&attr, size);
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    sched_param param{};
    param.sched_priority = LinuxPriority(priority);
    pthread_attr_setschedparam(&attr, &param);
    if (cpu >= 0) {
        cpu_set_t only;
        CPU_ZERO(&only);
        CPU_SET(cpu, &only);
        pthread_attr_setaffinity_np(&attr, sizeof only, &only);
    }

    int rc = pthread_create(&t->thread, &attr, TimerThread, t);
    if (rc == EPERM) {
        std::call_once(g_rtWarnOnce, [&param] {
            char line[192];
            std::snprintf(line, sizeof line,
                          "warning: real-time scheduling not permitted (needs CAP_SYS_NICE or an "
                          "RLIMIT_RTPRIO of %d); the timer runs at normal priority\n",
                          param.sched_priority);
            rtplatform::StderrLine(line);
        });
        pthread_attr_setinheritsched(&attr, PTHREAD_INHERIT_SCHED);
        rc = pthread_create(&t->thread, &attr, TimerThread, t);
    }
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        if (rc == EINVAL && cpu >= 0) rtplatform::WarnCpuRefused(cpu);
        rtplatform::CloseTimingObject(t->timing);
        delete t;
        SetLastError(rc == EINVAL && cpu >= 0 ? ERROR_INVALID_PARAMETER : ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // Named, so that ps -L, top -H and the tests find the timer thread.
    pthread_setname_np(t->thread, "rt-timer");
    // Locked once the thread's stack and the timing object are mapped: under
    // a finite memory-lock limit, mappings made after mlockall(MCL_FUTURE)
    // must fit the limit too, so a lock taken first could leave no room for
    // the stack and cost the whole timer instead of only the lock.
    LockMemory();
    return t;
}

BOOL RtSetTimerRelative(HANDLE timer, const LARGE_INTEGER* expiration,
                        const LARGE_INTEGER* interval) {
    if (DWORD fault = rtplatform::MachineServiceFault(rtplatform::ServiceFault::ArmTimer)) {
        SetLastError(fault);
        return 0;
    }
    Timer* t = AsTimer(timer);
    if (t == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (expiration == nullptr || expiration->QuadPart <= 0 ||
        (interval != nullptr && interval->QuadPart < 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::lock_guard<std::mutex> lock(t->mutex);
    t->intervalNs = interval != nullptr ? interval->QuadPart * 100 : 0;
    t->nextNs = MonotonicNs() + expiration->QuadPart * 100;
    t->armed = true;
    ++t->generation;
    t->changed.notify_all();
    WakeThread(t);
    return 1;
}

BOOL RtDeleteTimer(HANDLE timer) {
    Timer* t = AsTimer(timer);
    if (t == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    const bool self = pthread_equal(pthread_self(), t->thread) != 0;
    {
        std::lock_guard<std::mutex> lock(t->mutex);
        t->deleted = true;
        t->kind = rtplatform::HandleKind::Closed;
        t->selfDelete = self;
        t->changed.notify_all();
    }
    if (self) {
        // Called from the routine: this tick is the last; the thread frees it.
        pthread_detach(t->thread);
        return 1;
    }
    // The wake signal may land just before the thread starts its sleep; send
    // it again until the thread has ended.
    for (;;) {
        WakeThread(t);
        timespec limit{};
        clock_gettime(CLOCK_REALTIME, &limit);
        limit.tv_nsec += 2000000;
        if (limit.tv_nsec >= 1000000000) {
            limit.tv_nsec -= 1000000000;
            ++limit.tv_sec;
        }
        if (pthread_timedjoin_np(t->thread, nullptr, &limit) == 0) break;
    }
    rtplatform::CloseTimingObject(t->timing);
    delete t;
    return 1;
}

BOOL RtGetTimerStatistics(HANDLE timer, RtTimerStatistics* s) {
    Timer* t = AsTimer(timer);
    if (t == nullptr || s == nullptr) {
        SetLastError(t == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return 0;
    }
    *s = Snapshot(*t);
    return 1;
}

void RtSetTickObserver(RT_TICK_OBSERVER observer) { g_tickObserver.store(observer); }

HANDLE GetCurrentThread() { return RT_CURRENT_THREAD; }

DWORD SuspendThread(HANDLE thread) {
    if (thread != RT_CURRENT_THREAD) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return 0xFFFFFFFF;
    }
    for (;;) pause();  // nothing resumes a suspended thread
}

void Sleep(DWORD milliseconds) {
    timespec ts{};
    ts.tv_sec = milliseconds / 1000;
    ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000;
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
}

BOOL RtGetClockTime(ULONG /*clock*/, LARGE_INTEGER* time) {
    if (time == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    time->QuadPart = MonotonicNs() / 100;
    return 1;
}
