// The acquisition path of one tick, measured beside its floor.
//
// The tick runs the process's own code (TimerHandler, RunAcquisitionCycle,
// ReadDma, StartDma) on cards whose registers and DMA buffers are plain
// memory. The floor is the least work a tick must do, written as plainly as
// possible: copy 2 x 120 bytes out of the buffers, decode ten samples, make
// the stores. The polling floor is the completion wait of a card that never
// completes, 2 x 201 one-byte reads, alone.
//
// After the runs the program prints one table: the median ns per tick of
// each case and its ratio to the matching floor. Repetitions are interleaved
// at random, so that a slow phase of this shared machine falls on all cases
// alike rather than on one.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "app/cards.h"
#include "app/decoding.h"
#include "app/process.h"
#include "bench/plain_cards.h"

namespace {

using bench::Samples;

// --- The tick -------------------------------------------------------------

// The whole timer routine with the diagnostics switched off: lost-block
// check, stop check, acquisition cycle, the two diagnostics switches.
void TimerHandlerTick(benchmark::State& state, Samples samples, bool complete) {
    bench::AttachPlainCards(samples);
    for (auto _ : state) {
        if (complete) bench::MarkComplete();
        TimerHandler(nullptr);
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
    bench::AttachPlainCards(samples);
    const uint8_t* const buffer0 = bench::Buffer(0);
    const uint8_t* const buffer1 = bench::Buffer(1);
    SharedDataBlock* const block = bench::Block();
    SampleGroup groups[2][3];
    for (auto _ : state) {
        std::memcpy(groups[0], buffer0, sizeof groups[0]);
        std::memcpy(groups[1], buffer1, sizeof groups[1]);
        benchmark::DoNotOptimize(groups);  // the copy is really made
        const SampleGroup& g0 = groups[0][2];  // the last 40 bytes: group 0
        const SampleGroup& g1 = groups[1][2];
        for (int k = 0; k < 5; ++k) {
            const ChannelSample s0 = g0.Channel[k];
            if (IsValidSample(s0.dwTime)) {
                block->dAngle[0][k] = SampleAngle(s0.dwData);
                block->dTime[0][k] = SampleTime(s0.dwTime);
                block->nChannelError[k] = 0;
            } else {
                block->nChannelError[k] = 1;
            }
            const ChannelSample s1 = g1.Channel[k];
            if (IsValidSample(s1.dwTime)) {
                block->dAngle[1][k] = SampleAngle(s1.dwData);
                block->dTime[1][k] = SampleTime(s1.dwTime);
            }
        }
        benchmark::ClobberMemory();  // the stores are really made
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
            std::string name = run.run_name.str();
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
        };
        std::printf("\nns per tick (median of the repetitions; real time)\n");
        std::printf("%-28s %10s %6s  %-22s %10s %8s\n", "case", "ns/tick", "runs", "floor",
                    "floor ns", "ratio");
        for (const Row& row : rows) {
            const double t = Get(row.name);
            if (t <= 0) continue;
            std::printf("%-28s %10.1f %6d  %-22s %10.1f %8.2f\n", row.name, t, count_[row.name],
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
