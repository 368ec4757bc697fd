// The reader of a running block: a thread that reads the block coherently
// well inside every tick, feeds the tick tracker, records each new tick and
// hands it to the live outputs; and the host clock it stamps the rows with.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "host/block.h"
#include "host/recorder.h"

namespace bisshost {

class LiveFeed;

// Seconds on the monotonic clock.
double MonoNow();
// The host clock of the recording: seconds since the epoch as the wall clock
// read at the first call, then advancing with the monotonic clock, so that a
// wall clock set during the run moves no interval.
double HostNow();

// What the views show, copied out of the sampler under its lock.
struct View {
    Snapshot latest;
    bool started = false;
    uint64_t rows = 0, gaps = 0, readerGaps = 0, missed = 0, afterLastRow = 0, recorded = 0;
    ChannelStats stats[kCardCount][kChannelCount];
};

class Sampler {
public:
    // `csv` (optional) receives every row; `feed` (optional) too, for the
    // page and the streams. Neither is ever waited on beyond a short lock.
    Sampler(const Block& block, CsvWriter* csv, LiveFeed* feed = nullptr);
    ~Sampler();
    Sampler(const Sampler&) = delete;
    Sampler& operator=(const Sampler&) = delete;
    // Ends the sampling, records the last row and closes the recording.
    // `endTime` (HostNow) is when the last tick could have published.
    void Stop(double endTime = 0);
    View Get();
    // The block was truncated: sampling ended with the last read that was the block's.
    bool lost() const { return lost_.load(); }
    // The first failed write of the recording, empty while there is none.
    std::string failure();
    uint64_t unsettled() const { return unsettled_.load(); }

private:
    void Record(const Row& row);
    void Loop();

    const Block& block_;
    CsvWriter* csv_;
    LiveFeed* feed_;
    std::atomic<bool> running_{true};
    std::atomic<bool> lost_{false};
    std::atomic<uint64_t> unsettled_{0};
    std::mutex mutex_;
    TickTracker tracker_;
    Snapshot latest_;
    uint64_t recorded_ = 0;
    std::string failure_;
    std::thread thread_;
};

}  // namespace bisshost
