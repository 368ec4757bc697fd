// The platform's 1 ms timer, measured from inside: runs the process's own
// timer routine (TimerHandler on plain-memory cards, or an empty routine)
// on a timer made exactly as main makes it (priority 127, 1 ms period,
// first expiry 1 ms after arming) for a given time, and writes what the
// platform's tick statistics saw as one JSON object.
//
// The tick observer fills preallocated histograms; it allocates nothing and
// makes no system call (its clock read is the vDSO's CLOCK_MONOTONIC). Run
// it pinned with taskset: the timer thread inherits the affinity.
//
// --engine nanosleep replaces the platform's timer by the plainest periodic
// loop (clock_nanosleep to the absolute deadline, SCHED_FIFO at the same
// priority, the same skipping of passed deadlines, wall clock reads only),
// to show how much of the latency and of the measured execution time is the
// platform timer's own.
//
// --cards machine brings both cards up on the simulated machine named by
// RTSIM_MACHINE (as main does) instead of plain memory, so that the tick
// measured is the tick in the simulation; the cards are released at the end.
//
//   bench_timer --seconds N [--work tick|none] [--engine platform|nanosleep]
//               [--cards plain|machine] [--spike-us US] [--out FILE]
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/cards.h"
#include "app/process.h"
#include "bench/plain_cards.h"
#include "platform/rtapi.h"

namespace {

constexpr int kLatencyBuckets = 100000;  // 1 us each, up to 100 ms
constexpr int kExecBuckets = 100000;     // 10 ns each, up to 1 ms
constexpr int kMaxEvents = 100000;

struct Event {
    int64_t deadlineUs;  // CLOCK_MONOTONIC, microseconds
    int64_t latencyNs;
    int64_t execNs;
    uint64_t missed;     // expirations skipped after this tick (overrun events only)
};

struct Recorder {
    uint32_t latencyUs[kLatencyBuckets];
    uint32_t exec10Ns[kExecBuckets];
    uint32_t cpu10Ns[kExecBuckets];
    Event spikes[kMaxEvents];
    Event overrunEvents[kMaxEvents];
    uint64_t samples;
    uint64_t spikeCount;
    uint64_t overrunEventCount;
    uint64_t lastOverruns;
    int64_t minLatencyNs;
    int64_t maxLatencyNs;
    int64_t maxExecNs;
    int64_t maxCpuNs;
    int64_t spikeNs;
    Event previous;  // the tick before this one
};

Recorder g_rec;
bool g_tickWork = true;
bool g_nanosleepEngine = false;
bool g_machineCards = false;

int64_t MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int Bucket(int64_t value, int64_t unit, int buckets) {
    if (value < 0) return 0;
    return static_cast<int>(std::min<int64_t>(value / unit, buckets - 1));
}

void Observe(HANDLE timer, int64_t latencyNs, int64_t execNs) {
    Recorder& r = g_rec;
    RtTimerStatistics stats{};
    if (g_nanosleepEngine) {
        stats = *static_cast<RtTimerStatistics*>(timer);
    } else {
        RtGetTimerStatistics(timer, &stats);  // atomic loads only
    }
    // Overruns are counted after the observer returns, so a rise seen now
    // belongs to the tick before.
    if (stats.overruns != r.lastOverruns) {
        if (r.overrunEventCount < kMaxEvents) {
            Event e = r.previous;
            e.missed = stats.overruns - r.lastOverruns;
            r.overrunEvents[r.overrunEventCount] = e;
        }
        ++r.overrunEventCount;
        r.lastOverruns = stats.overruns;
    }
    const int64_t deadlineNs = MonotonicNs() - execNs - latencyNs;
    const Event now{deadlineNs / 1000, latencyNs, execNs, 0};
    ++r.latencyUs[Bucket(latencyNs, 1000, kLatencyBuckets)];
    ++r.exec10Ns[Bucket(execNs, 10, kExecBuckets)];
    ++r.cpu10Ns[Bucket(stats.lastCpuNs, 10, kExecBuckets)];
    if (r.samples == 0 || latencyNs < r.minLatencyNs) r.minLatencyNs = latencyNs;
    r.maxLatencyNs = std::max(r.maxLatencyNs, latencyNs);
    r.maxExecNs = std::max(r.maxExecNs, execNs);
    r.maxCpuNs = std::max(r.maxCpuNs, stats.lastCpuNs);
    if (latencyNs >= r.spikeNs) {
        if (r.spikeCount < kMaxEvents) r.spikes[r.spikeCount] = now;
        ++r.spikeCount;
    }
    r.previous = now;
    ++r.samples;
}

void Routine(PVOID context) {
    if (!g_tickWork) return;
    if (!g_machineCards) bench::MarkComplete();
    TimerHandler(context);
}

// The plainest periodic loop, for comparison with the platform's timer.
struct NanosleepTimer {
    RtTimerStatistics stats{};  // first, so that Observe can read it
    volatile bool stop = false;
    int64_t intervalNs = 1000000;
    int64_t firstNs = 0;
};

void* NanosleepThread(void* arg) {
    auto* t = static_cast<NanosleepTimer*>(arg);
    int64_t deadline = t->firstNs;
    while (!t->stop) {
        timespec due{deadline / 1000000000, deadline % 1000000000};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
        }
        if (t->stop) break;
        const int64_t startNs = MonotonicNs();
        Routine(nullptr);
        const int64_t endNs = MonotonicNs();
        const int64_t latency = startNs - deadline;
        const int64_t exec = endNs - startNs;
        t->stats.lastLatencyNs = latency;
        t->stats.maxLatencyNs = std::max(t->stats.maxLatencyNs, latency);
        t->stats.lastExecNs = exec;
        t->stats.maxExecNs = std::max(t->stats.maxExecNs, exec);
        ++t->stats.ticks;
        Observe(t, latency, exec);
        deadline += t->intervalNs;
        const int64_t now = MonotonicNs();
        if (now >= deadline) {
            const int64_t missed = (now - deadline) / t->intervalNs + 1;
            deadline += missed * t->intervalNs;
            t->stats.overruns += static_cast<uint64_t>(missed);
        }
    }
    return nullptr;
}

bool RunNanosleepEngine(long seconds, RtTimerStatistics* stats, int64_t* startNs) {
    static NanosleepTimer timer;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_FIFO);
    pthread_attr_setschedparam(&attr, &param);
    *startNs = MonotonicNs();
    timer.firstNs = *startNs + timer.intervalNs;
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, NanosleepThread, &timer);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "bench_timer: no SCHED_FIFO thread: %s\n", std::strerror(rc));
        return false;
    }
    Sleep(static_cast<DWORD>(seconds * 1000));
    timer.stop = true;
    pthread_join(thread, nullptr);
    *stats = timer.stats;
    stats->policy = SCHED_FIFO;
    stats->priority = param.sched_priority;
    return true;
}

void PrintHistogram(FILE* out, const char* name, const uint32_t* buckets, int count) {
    std::fprintf(out, "  \"%s\": {", name);
    const char* sep = "";
    for (int i = 0; i < count; ++i) {
        if (buckets[i] == 0) continue;
        std::fprintf(out, "%s\"%d\": %" PRIu32, sep, i, buckets[i]);
        sep = ", ";
    }
    std::fprintf(out, "},\n");
}

void PrintEvents(FILE* out, const char* name, const Event* events, uint64_t count, bool last) {
    std::fprintf(out, "  \"%s\": [", name);
    const uint64_t n = std::min<uint64_t>(count, kMaxEvents);
    for (uint64_t i = 0; i < n; ++i) {
        const Event& e = events[i];
        std::fprintf(out, "%s[%" PRId64 ", %" PRId64 ", %" PRId64 ", %" PRIu64 "]", i ? ", " : "",
                     e.deadlineUs, e.latencyNs, e.execNs, e.missed);
    }
    std::fprintf(out, "]%s\n", last ? "" : ",");
}

[[noreturn]] void Usage(const char* why) {
    std::fprintf(stderr,
                 "bench_timer: %s\n"
                 "usage: bench_timer --seconds N [--work tick|none] [--engine platform|nanosleep]\n"
                 "                   [--cards plain|machine] [--spike-us US] [--out FILE]\n",
                 why);
    std::exit(2);
}

long Number(const char* text, long low, long high, const char* what) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high) {
        std::string why = std::string("bad ") + what + ": '" + text + "'";
        Usage(why.c_str());
    }
    return value;
}

bool RunPlatformTimer(long seconds, RtTimerStatistics* stats, int64_t* startNs) {
    RtSetTickObserver(Observe);
    HANDLE timer = RtCreateTimer(nullptr, 0, Routine, nullptr, RT_PRIORITY_MAX, CLOCK_FASTEST);
    if (timer == nullptr) {
        std::fprintf(stderr, "bench_timer: RtCreateTimer failed: %u\n", GetLastError());
        return false;
    }
    LARGE_INTEGER period;
    period.QuadPart = 10000;  // 1 ms in 100 ns units
    *startNs = MonotonicNs();
    if (!RtSetTimerRelative(timer, &period, &period)) {
        std::fprintf(stderr, "bench_timer: RtSetTimerRelative failed: %u\n", GetLastError());
        return false;
    }
    Sleep(static_cast<DWORD>(seconds * 1000));
    RtGetTimerStatistics(timer, stats);
    RtDeleteTimer(timer);  // no tick runs after this returns
    RtSetTickObserver(nullptr);
    return true;
}

void Report(FILE* out, const RtTimerStatistics& stats, int64_t startNs, int64_t endNs) {
    const Recorder& r = g_rec;
    std::fprintf(out, "{\n");
    std::fprintf(out, "  \"work\": \"%s\",\n", g_tickWork ? "tick" : "none");
    std::fprintf(out, "  \"engine\": \"%s\",\n", g_nanosleepEngine ? "nanosleep" : "platform");
    std::fprintf(out, "  \"cards\": \"%s\",\n", g_machineCards ? "machine" : "plain");
    std::fprintf(out, "  \"start_us\": %" PRId64 ",\n  \"end_us\": %" PRId64 ",\n", startNs / 1000,
                 endNs / 1000);
    std::fprintf(out, "  \"policy\": %d,\n  \"priority\": %d,\n", stats.policy, stats.priority);
    std::fprintf(out, "  \"ticks\": %" PRIu64 ",\n  \"samples\": %" PRIu64 ",\n", stats.ticks,
                 r.samples);
    std::fprintf(out, "  \"overruns\": %" PRIu64 ",\n", stats.overruns);
    std::fprintf(out, "  \"stats_max_latency_ns\": %" PRId64 ",\n", stats.maxLatencyNs);
    std::fprintf(out, "  \"stats_max_exec_ns\": %" PRId64 ",\n", stats.maxExecNs);
    std::fprintf(out, "  \"stats_max_cpu_ns\": %" PRId64 ",\n", stats.maxCpuNs);
    std::fprintf(out, "  \"min_latency_ns\": %" PRId64 ",\n", r.minLatencyNs);
    std::fprintf(out, "  \"max_latency_ns\": %" PRId64 ",\n", r.maxLatencyNs);
    std::fprintf(out, "  \"max_exec_ns\": %" PRId64 ",\n", r.maxExecNs);
    std::fprintf(out, "  \"max_cpu_ns\": %" PRId64 ",\n", r.maxCpuNs);
    std::fprintf(out, "  \"spike_ns\": %" PRId64 ",\n", r.spikeNs);
    std::fprintf(out, "  \"spike_count\": %" PRIu64 ",\n", r.spikeCount);
    std::fprintf(out, "  \"overrun_event_count\": %" PRIu64 ",\n", r.overrunEventCount);
    PrintHistogram(out, "latency_hist_us", r.latencyUs, kLatencyBuckets);
    PrintHistogram(out, "exec_hist_10ns", r.exec10Ns, kExecBuckets);
    PrintHistogram(out, "cpu_hist_10ns", r.cpu10Ns, kExecBuckets);
    PrintEvents(out, "spikes", r.spikes, r.spikeCount, false);
    PrintEvents(out, "overrun_events", r.overrunEvents, r.overrunEventCount, true);
    std::fprintf(out, "}\n");
}

}  // namespace

int main(int argc, char** argv) {
    long seconds = 0;
    long spikeUs = 100;
    const char* outPath = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) Usage(("missing value after " + arg).c_str());
        const char* value = argv[++i];
        if (arg == "--seconds") {
            seconds = Number(value, 1, 86400, "--seconds");
        } else if (arg == "--spike-us") {
            spikeUs = Number(value, 1, 1000000, "--spike-us");
        } else if (arg == "--work") {
            if (std::strcmp(value, "tick") == 0) {
                g_tickWork = true;
            } else if (std::strcmp(value, "none") == 0) {
                g_tickWork = false;
            } else {
                Usage("--work takes tick or none");
            }
        } else if (arg == "--engine") {
            if (std::strcmp(value, "platform") == 0) {
                g_nanosleepEngine = false;
            } else if (std::strcmp(value, "nanosleep") == 0) {
                g_nanosleepEngine = true;
            } else {
                Usage("--engine takes platform or nanosleep");
            }
        } else if (arg == "--cards") {
            if (std::strcmp(value, "plain") == 0) {
                g_machineCards = false;
            } else if (std::strcmp(value, "machine") == 0) {
                g_machineCards = true;
            } else {
                Usage("--cards takes plain or machine");
            }
        } else if (arg == "--out") {
            outPath = value;
        } else {
            Usage(("unknown option " + arg).c_str());
        }
    }
    if (seconds == 0) Usage("--seconds is required");

    FILE* out = stdout;
    if (outPath != nullptr && (out = std::fopen(outPath, "w")) == nullptr) {
        std::fprintf(stderr, "bench_timer: cannot write %s: %s\n", outPath, std::strerror(errno));
        return 1;
    }

    static SharedDataBlock block{};
    if (g_machineCards) {
        g_pSharedData = &block;
        BringUpCards();  // ends the process with its console line on a failure
    } else {
        bench::AttachPlainCards(bench::Samples::Valid);
    }
    std::memset(&g_rec, 0, sizeof g_rec);  // touch every page before the first tick
    g_rec.spikeNs = spikeUs * 1000;
    RtTimerStatistics stats{};
    int64_t startNs = 0;
    if (g_nanosleepEngine) {
        if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
            std::fprintf(stderr, "bench_timer: warning: mlockall failed\n");
        }
        if (!RunNanosleepEngine(seconds, &stats, &startNs)) return 1;
    } else if (!RunPlatformTimer(seconds, &stats, &startNs)) {
        return 1;
    }
    const int64_t endNs = MonotonicNs();
    if (g_machineCards) ReleaseCards();
    Report(out, stats, startNs, endNs);
    if (out != stdout) std::fclose(out);
    return 0;
}

