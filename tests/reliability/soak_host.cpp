// The soak's host: a simulated machine with moving encoders in this
// process, a block made as a host makes it, and the real bissacq at 1 kHz
// for the given time. The host reads every field all the time, toggles the
// controls, and checks each published value against the transfers the
// machine made. It prints the figures and fails on a crash, a DMA
// violation, a mismatch or resident memory that grows.
//
//   rel_soak_host SECONDS
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "app/decoding.h"
#include "shared/SharedDataBlock.h"
#include "sim/machine.h"
#include "tests/support/block.h"
#include "tests/support/child.h"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Scans the status text for the VmRSS line and parses the number after its six-character label;
// strtol skips the padding and stops at the unit. Returns -1 when the file can't be opened or has
// no such line, as for a process that has ended, so call it while the child still runs.
long ResidentKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// The push order is the channel index k used by the checks in main. Only channel 0 depends on the
// card: 60 rpm on card 0, 61 on card 1.
json Channels(int card) {
    json ch = json::array();
    ch.push_back({{"motion", "constant"}, {"rpm", 60 + card}});
    ch.push_back({{"motion", "constant"}, {"rpm", -600}});
    ch.push_back({{"motion", "sine"}, {"center", 180}, {"amplitude", 170}, {"frequency_hz", 0.5}});
    ch.push_back({{"motion", "constant"}, {"rpm", 6000}, {"invalid_rate", 0.001}});
    // Passes through zero now and then, for the zero-angle check.
    ch.push_back({{"motion", "constant"}, {"rpm", 1}, {"zero", {{"every_ms", 3000}, {"for_ms", 5}}}});
    return ch;
}

// The group 0 sample of channel k in a transfer: the last ten words.
std::pair<uint32_t, uint32_t> Group0(const std::vector<uint32_t>& t, int k) {
    // Five channels of two words each make the ten. In a transfer of 20 words base is 10, so
    // channel 4 is read from words 18 and 19. The transfer must hold at least ten words, since the
    // subtraction is unsigned.
    const size_t base = t.size() - 10;
    return {t[base + 2 * k], t[base + 2 * k + 1]};
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number, so this test rejects that along with zero and
    // negative durations. Exit code 2 means wrong usage; 1 means a failed soak.
    if (argc != 2 || std::atoi(argv[1]) <= 0) {
        std::fprintf(stderr, "usage: rel_soak_host SECONDS\n");
        return 2;
    }
    const int seconds = std::atoi(argv[1]);
    json config = {{"buses", 1},
                   {"functions",
                    {{{"bus", 0}, {"device", 0}, {"function", 0}, {"vendor_id", "0x8086"},
                      {"device_id", "0x1237"}},
                     {{"bus", 0}, {"device", 4}, {"function", 0}, {"card", {{"channels", Channels(0)}}}},
                     {{"bus", 0}, {"device", 5}, {"function", 0}, {"card", {{"channels", Channels(1)}}}}}}};
    auto machine = rtsim::Machine::Start(testsupport::UniqueName("soak-m"), config.dump());
    testsupport::TestBlock block(4096);
    SharedDataBlock* d = block.data();
    // Both marks lie outside the ranges accepted below (angles from 0, times from 0), so a field
    // that still holds its mark is known to be unpublished and is not counted as a bad value.
    for (int i = 0; i < 2; ++i) {
        for (int k = 0; k < 5; ++k) {
            d->dAngle[i][k] = -1.0;
            d->dTime[i][k] = -2.0;
        }
    }
    unsigned char* bytes = block.bytes();
    // Patterns for the bytes that must stay as they are: the gap at 4 to 7 and everything past the
    // extent. They have to be in place before the child starts, because the end of the run
    // compares against them.
    for (size_t b = 4; b < 8; ++b) bytes[b] = 0xAB;
    for (size_t b = kSharedDataBlockExtent; b < block.size(); ++b) bytes[b] = 0xCD;

    testsupport::Child child({testsupport::BinDir() + "/bissacq", block.name()},
                             {{"RTSIM_MACHINE", machine->name()}});
    if (!child.WaitForOutput("Card 1 m_pdwMemoryAddr :")) {
        std::fprintf(stderr, "soak: bissacq did not start:\n%s%s", child.Out().c_str(), child.Err().c_str());
        return 1;
    }
    // The baselines are taken after a second of running, so that memory taken during start-up does
    // not count as growth. Despite its name, ticksStart holds card 0's transfer count, not timer
    // ticks.
    std::this_thread::sleep_for(milliseconds(1000));
    const long rssStart = ResidentKb(child.pid());
    const uint64_t ticksStart = machine->Status().cards[0].transfers;
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);

    uint64_t reads = 0, checks = 0, mismatches = 0, badValues = 0, toggles = 0;
    int32_t errorCheck = 0;
    // The first pass through the loop checks and toggles at once, while the first progress line
    // comes after a minute; a shorter soak prints none.
    auto nextCheck = start, nextToggle = start, nextReport = start + std::chrono::seconds(60);
    while (Clock::now() < end) {
        // Every field, one load of its width each.
        double angle[2][5], time[2][5];
        for (int i = 0; i < 2; ++i) {
            for (int k = 0; k < 5; ++k) {
                angle[i][k] = BlockLoad(d->dAngle[i][k]);
                time[i][k] = BlockLoad(d->dTime[i][k]);
                // Written as a negated range so that a NaN, for which both comparisons are false,
                // also counts as bad.
                if (angle[i][k] != -1.0 && !(angle[i][k] >= 0.0 && angle[i][k] <= 360.0)) ++badValues;
                if (time[i][k] != -2.0 && !(time[i][k] >= 0.0 && time[i][k] <= 655.35)) ++badValues;
            }
        }
        for (int k = 0; k < 5; ++k) {
            const int32_t f = BlockLoad(d->nChannelError[k]);
            if (f != 0 && f != 1) ++badValues;
        }
        (void)BlockLoad(d->nDisplayTimes);
        if (BlockLoad(d->nErrorCheck) != errorCheck) ++badValues;  // the process never writes it
        if (BlockLoad(d->dwStopFlag) != 0) ++badValues;
        ++reads;

        const auto now = Clock::now();
        if (now >= nextCheck) {
            // The values just read against the machine's last 256 transfers.
            nextCheck = now + milliseconds(20);
            // Fetched after the fields were read, so the transfers that the values came from have
            // already been made. Fetching it first could miss the newest one and report a false
            // mismatch.
            const auto status = machine->Status();
            for (int i = 0; i < 2; ++i) {
                for (int k = 0; k < 5; ++k) {
                    if (angle[i][k] == -1.0) continue;
                    bool seen = false, angleSeen = false, timeSeen = false;
                    for (const auto& t : status.cards[i].recentTransfers) {
                        const auto [p, s] = Group0(t, k);
                        // A published value that matches only an invalid sample therefore counts
                        // as a mismatch.
                        if (!IsValidSample(s)) continue;
                        // Exact equality with no tolerance: the published double must be the very
                        // value that the shared decoding functions give for the raw word.
                        angleSeen |= SampleAngle(p) == angle[i][k];
                        timeSeen |= SampleTime(s) == time[i][k];
                    }
                    // Angle and time are checked one by one: nothing groups
                    // fields, so the host's two loads may fall on either
                    // side of a tick's stores and see an angle beside the
                    // time of the tick before.
                    seen = angleSeen && timeSeen;
                    ++checks;
                    // The increment runs for every unseen value, so the total stays complete while
                    // only the first ten are printed.
                    if (!seen && ++mismatches <= 10) {
                        const auto& recent = status.cards[i].recentTransfers;
                        const auto [p, s] = Group0(recent.back(), k);
                        // Seventeen significant digits identify a double exactly, so even a
                        // difference in the last bit shows.
                        std::printf("soak: mismatch card %d ch %d: angle %.17g (%s) time %.17g (%s); "
                                    "newest transfer angle %.17g time %.17g, %zu transfers kept\n",
                                    i, k, angle[i][k], angleSeen ? "seen" : "not seen", time[i][k],
                                    timeSeen ? "seen" : "not seen", SampleAngle(p), SampleTime(s),
                                    recent.size());
                    }
                }
            }
        }
        if (now >= nextToggle) {
            // A few snapshots every second, the zero-angle check on and off.
            nextToggle = now + milliseconds(500);
            // Even counts come once a second and write 1, 3, 2 in turn: toggles 0 gives 1, toggles
            // 2 gives 3, toggles 4 gives 2.
            if (toggles % 2 == 0) BlockStore(d->nDisplayTimes, static_cast<int32_t>(1 + toggles % 3));
            if (toggles % 4 == 0) {
                // Flips every fourth toggle, about every two seconds. The local copy must change
                // together with the field, because the read loop compares the two.
                errorCheck = errorCheck == 0 ? 1 : 0;
                BlockStore(d->nErrorCheck, errorCheck);
            }
            ++toggles;
        }
        if (now >= nextReport) {
            nextReport = now + std::chrono::seconds(60);
            const auto s = machine->Status();
            uint64_t ticksNow = 0, overrunsNow = 0;
            for (const auto& t : s.timers) {
                if (t.pid == child.pid()) {
                    ticksNow = t.ticks;
                    overrunsNow = t.overruns;
                }
            }
            std::printf("soak: %3llds  ticks %" PRIu64 "  overruns %" PRIu64 "  violations %" PRIu64
                        "  mismatches %" PRIu64 "  rss %ld kB\n",
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(now - start).count()),
                        ticksNow, overrunsNow, s.cards[0].violations + s.cards[1].violations, mismatches,
                        ResidentKb(child.pid()));
            std::fflush(stdout);
        }
        // Well below the 1 ms tick, so the host normally reads the fields several times between
        // updates.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }

    // Memory and machine status are both read before the stop is written: the child must still be
    // alive for the first, and the transfer count has to match the elapsed time just measured.
    const long rssEnd = ResidentKb(child.pid());
    const auto elapsedMs =
        std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
    const auto status = machine->Status();
    BlockStore(d->dwStopFlag, uint32_t{1});
    const auto exit = child.Wait(std::chrono::seconds(10));

    // Ticks and overruns as the process's timer counts them (the platform
    // keeps them in the machine); transfers as the machine counts them.
    const uint64_t transfers = status.cards[0].transfers - ticksStart;
    rtsim::TimerStatus timer;
    bool timerFound = false;
    // A fresh status, taken after the child has ended, so that the tick count covers the whole
    // run. The entry is found by pid, and timerFound keeps a missing one from passing.
    for (const auto& t : machine->Status().timers) {
        if (t.pid == child.pid()) {
            timer = t;
            timerFound = true;
        }
    }
    const uint64_t ticks = timer.ticks;
    // Taken from the machine's totals with no baseline subtracted, so violations during start-up
    // count too.
    const uint64_t violations = status.cards[0].violations + status.cards[1].violations;
    bool untouched = true;
    for (size_t b = 4; b < 8; ++b) untouched = untouched && bytes[b] == 0xAB;
    for (size_t b = kSharedDataBlockExtent; b < block.size(); ++b) untouched = untouched && bytes[b] == 0xCD;
    const std::string out = child.Out();
    size_t snapshots = 0, zeroReports = 0;
    for (size_t p = out.find("Times Current Data"); p != std::string::npos; p = out.find("Times Current Data", p + 1)) ++snapshots;
    for (size_t p = out.find(" Error!"); p != std::string::npos; p = out.find(" Error!", p + 1)) ++zeroReports;

    std::printf("soak: %d s at 1 kHz\n", seconds);
    std::printf("  ticks              %" PRIu64 " (the process's timer, whole run)\n", ticks);
    std::printf("  overruns           %" PRIu64 " (expirations skipped by a late tick)\n", timer.overruns);
    // The counters are in nanoseconds; dividing by 1000.0 keeps the fraction, so 12500 prints as
    // 12.5 us.
    std::printf("  tick latency       max %.1f us, run time max %.1f us (wall), %.1f us (CPU)\n",
                timer.maxLatencyNs / 1000.0, timer.maxExecNs / 1000.0, timer.maxCpuNs / 1000.0);
    std::printf("  transfers          %" PRIu64 " of card 0 in the %lld ms measured\n", transfers,
                static_cast<long long>(elapsedMs));
    std::printf("  DMA violations     %" PRIu64 "\n", violations);
    std::printf("  value checks       %" PRIu64 ", mismatches %" PRIu64 ", values out of range %" PRIu64 "\n",
                checks, mismatches, badValues);
    std::printf("  host reads         %" PRIu64 " of every field\n", reads);
    std::printf("  snapshots          %zu, zero-angle reports %zu\n", snapshots, zeroReports);
    std::printf("  resident memory    %ld kB at start, %ld kB at end\n", rssStart, rssEnd);
    std::printf("  block bytes 0x04-0x07 and from 0xC4  %s\n", untouched ? "untouched" : "CHANGED");
    std::printf("  exit               %s %d\n", exit.exited ? "code" : "signal", exit.exited ? exit.code : exit.signal);
    if (!child.Err().empty()) std::printf("  stderr: %s", child.Err().c_str());

    // Resident memory may grow by up to 256 kB: from 5000 kB, an end of 5256 passes and 5257
    // fails. A failed final reading of -1 fails as well. Overruns, latencies, snapshots and
    // zero-angle reports are printed but don't affect the verdict.
    const bool ok = exit.exited && exit.code == 0 && violations == 0 && mismatches == 0 && badValues == 0 &&
                    untouched && rssEnd >= 0 && rssEnd <= rssStart + 256 && timerFound && ticks > 0;
    std::printf("soak: %s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
