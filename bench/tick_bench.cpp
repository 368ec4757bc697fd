// The acquisition path of one tick, measured beside its floor.
//
// The tick runs the process's own code (TimerHandler, RunAcquisitionCycle,
// ReadDma, StartDma) on cards whose registers and DMA buffers are plain
// memory. The floor is the least work a tick must do, written as plainly as
// possible: copy 2 x 120 bytes out of the buffers, decode ten samples, make
// the stores. The polling floor is the completion wait of a card that never
// completes, 2 x 201 one-byte reads, alone.
//
// The "after_sleep" cases sleep 1 ms before each tick, as the timer thread
// does, and time the tick alone with the wall clock: caches and TLB then
// hold what the rest of the machine left in them, as in the real process.
//
// After the runs the program prints one table: the median ns per tick of
// each case and its ratio to the matching floor. Repetitions are interleaved
// at random, so that a slow phase of this shared machine falls on all cases
// alike rather than on one.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "app/cards.h"
#include "app/decoding.h"
#include "app/process.h"
#include "bench/floor.h"
#include "bench/plain_cards.h"

namespace {

using bench::Samples;

// --- The tick -------------------------------------------------------------

int64_t MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void SleepOneMs() {
    timespec ts{0, 1000000};
    clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
}


// The whole timer routine with the diagnostics switched off: lost-block
// check, stop check, acquisition cycle, the two diagnostics switches.
void TimerHandlerTick(benchmark::State& state, Samples samples, bool complete) {
    bench::AttachPlainCards(samples);
    for (auto _ : state) {
        if (complete) bench::MarkComplete();
        TimerHandler(nullptr);
    }
}

// The acquisition path after a 1 ms sleep, timed alone.
void AcquisitionAfterSleep(benchmark::State& state, Samples samples) {
    bench::AttachPlainCards(samples);
    for (auto _ : state) {
        SleepOneMs();
        bench::MarkComplete();
        const int64_t t0 = MonotonicNs();
        if (BlockLoad(g_pSharedData->dwStopFlag) == 0) RunAcquisitionCycle();
        const int64_t t1 = MonotonicNs();
        state.SetIterationTime(static_cast<double>(t1 - t0) * 1e-9);
    }
}

// The acquisition path alone: the stop check, then the cycle.
void AcquisitionTick(benchmark::State& state, Samples samples, bool complete) {
    bench::AttachPlainCards(samples);
    for (auto _ : state) {
        if (complete) bench::MarkComplete();
        if (BlockLoad(g_pSharedData->dwStopFlag) != 0) {
            state.SkipWithError("stop flag set");
            break;
        }
        RunAcquisitionCycle();
    }
}

// --- The floors -----------------------------------------------------------

void Floor(benchmark::State& state, Samples samples) {
    bench::AttachFloor(samples);
    for (auto _ : state) bench::FloorTick();
}

void FloorAfterSleep(benchmark::State& state, Samples samples) {
    bench::AttachFloor(samples);
    for (auto _ : state) {
        SleepOneMs();
        const int64_t t0 = MonotonicNs();
        bench::FloorTick();
        const int64_t t1 = MonotonicNs();
        state.SetIterationTime(static_cast<double>(t1 - t0) * 1e-9);
    }
}

// 402 one-byte volatile reads, each tested for bit 0, as two completion
// waits that never see it set.
void PollFloor(benchmark::State& state) {
    alignas(64) static uint8_t status[2][64] = {};
    for (auto _ : state) {
        for (auto& card : status) {
            const volatile uint8_t* const byte = &card[4];
            bool complete = (*byte & 1) != 0;
            for (int retry = 0; !complete && retry < DMA_POLL_RETRIES; ++retry) {
                complete = (*byte & 1) != 0;
            }
            benchmark::DoNotOptimize(complete);
        }
    }
}

// --- The table ------------------------------------------------------------

// Keeps the console output and collects the median (or the single run) of
// each benchmark, for the ratio table printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const std::string name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name != "median") continue;
                median_[name] = run.GetAdjustedRealTime();
                count_[name] = static_cast<int>(run.repetitions);
            } else {
                single_[name] = run.GetAdjustedRealTime();
                if (count_[name] == 0) count_[name] = 1;
            }
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        const double floorValid = Get("floor/valid");
        const double floorInvalid = Get("floor/invalid");
        const double poll = Get("floor/poll_402_reads");
        struct Row {
            const char* name;
            double floor;
            const char* floorName;
        };
        const Row rows[] = {
            {"floor/valid", floorValid, "floor/valid"},
            {"floor/invalid", floorInvalid, "floor/invalid"},
            {"floor/poll_402_reads", poll, "floor/poll_402_reads"},
            {"acquisition/complete", floorValid, "floor/valid"},
            {"acquisition/all_invalid", floorInvalid, "floor/invalid"},
            {"acquisition/never_complete", floorValid + poll, "floor/valid + poll"},
            {"timer_handler/complete", floorValid, "floor/valid"},
            {"floor/valid_after_sleep", Get("floor/valid_after_sleep"), "floor/valid_after_sleep"},
            {"acquisition/complete_after_sleep", Get("floor/valid_after_sleep"),
             "floor/valid_after_sleep"},
        };
        std::printf("\nns per tick (median of the repetitions; real time, or the tick alone "
                    "after a 1 ms sleep)\n");
        std::printf("%-34s %10s %6s  %-24s %10s %8s\n", "case", "ns/tick", "runs", "floor",
                    "floor ns", "ratio");
        for (const Row& row : rows) {
            const double t = Get(row.name);
            if (t <= 0) continue;
            std::printf("%-34s %10.1f %6d  %-24s %10.1f %8.2f\n", row.name, t, count_[row.name],
                        row.floorName, row.floor, row.floor > 0 ? t / row.floor : 0.0);
        }
        std::fflush(stdout);
    }

private:
    double Get(const std::string& name) {
        if (auto it = median_.find(name); it != median_.end()) return it->second;
        if (auto it = single_.find(name); it != single_.end()) return it->second;
        return 0;
    }
    std::map<std::string, double> median_;
    std::map<std::string, double> single_;
    std::map<std::string, int> count_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("floor/valid", Floor, Samples::Valid);
    benchmark::RegisterBenchmark("floor/invalid", Floor, Samples::Invalid);
    benchmark::RegisterBenchmark("floor/poll_402_reads", PollFloor);
    benchmark::RegisterBenchmark("acquisition/complete", AcquisitionTick, Samples::Valid, true);
    benchmark::RegisterBenchmark("acquisition/all_invalid", AcquisitionTick, Samples::Invalid, true);
    benchmark::RegisterBenchmark("acquisition/never_complete", AcquisitionTick, Samples::Valid,
                                 false);
    benchmark::RegisterBenchmark("timer_handler/complete", TimerHandlerTick, Samples::Valid, true);
    // A fixed count: with manual time, a minimum time would mean ~10^5 sleeps.
    benchmark::RegisterBenchmark("floor/valid_after_sleep", FloorAfterSleep, Samples::Valid)
        ->UseManualTime()
        ->Iterations(200);
    benchmark::RegisterBenchmark("acquisition/complete_after_sleep", AcquisitionAfterSleep,
                                 Samples::Valid)
        ->UseManualTime()
        ->Iterations(200);

    // Defaults first, so that flags given on the command line override them.
    std::vector<char*> args;
    args.push_back(argv[0]);
    static char repetitions[] = "--benchmark_repetitions=15";
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    static char minTime[] = "--benchmark_min_time=0.1";
    static char aggregates[] = "--benchmark_report_aggregates_only=true";
    args.insert(args.end(), {repetitions, interleave, minTime, aggregates});
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
