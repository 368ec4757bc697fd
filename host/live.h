// The live outputs' common ground: the feed through which the reader hands
// every new tick to the page and the streams without ever waiting on them,
// the run's state beside it, and the JSON each of them sends.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/recorder.h"
#include "host/sampler.h"

namespace bisshost {

struct TimingFigures;

// One row as the outputs get it, with each channel's validity in that tick
// (InvalidMask: as the view counts it and the plot shows it).
struct LiveRow {
    Row row;
    uint16_t invalid = 0;
};

// The run as the page shows it; set by the run's loop a few times a second.
struct LiveStatus {
    View view;
    double at = 0;            // HostNow when the view was taken
    double rate = 0;          // ticks per second over the last half second
    double elapsed = 0;       // seconds since the start
    double seconds = 0;       // the run's planned length, 0 for none
    std::string block, machine, record;
    int pid = 0;              // the process's pid, 0 when not known (watch)
    bool watching = false;    // a block whose process another program started
    bool ended = false;       // the process ended (or the watch did)
    std::optional<int> exitCode;
    std::string endText;      // "exit code 0: stopped on request", ...
    std::string timingJson = "null";  // the process's timing figures when it publishes them
};

// Rows the feed keeps: 16 s at 1 kHz.
constexpr size_t kLiveFeedRows = 16384;

// A ring of the newest rows, numbered from 0 in the order pushed. One
// writer (the reader thread, which holds the lock only to copy one row in)
// and any number of readers, each with a cursor of its own (the number of
// the next row it wants); a reader that falls behind the ring loses the
// oldest rows and is told how many.
class LiveFeed {
public:
    explicit LiveFeed(size_t capacity = kLiveFeedRows);
    void Push(const Row& row);

    struct Batch {
        std::vector<LiveRow> rows;
        uint64_t skipped = 0;  // rows after the cursor that this batch leaves out
        uint64_t next = 0;     // the cursor for the next call
    };
    // The rows from `cursor` on, oldest first, at most `maxRows`. When more
    // than `maxLag` rows wait, only the newest `maxRows` come and the rest
    // are skipped: a reader that cannot keep up sees the present, not an
    // ever older past. Rows the ring no longer holds are skipped too.
    // `out` is the caller's: its rows are replaced, its storage kept (made
    // large enough before the lock is taken), so that the lock the reader's
    // Push takes covers only the copy of the rows.
    void Since(uint64_t cursor, size_t maxRows, size_t maxLag, Batch& out) const;
    Batch Since(uint64_t cursor, size_t maxRows, size_t maxLag) const;
    // Rows pushed so far (the cursor of a reader that wants only new rows).
    uint64_t pushed() const;
    size_t capacity() const { return ring_.size(); }

    // The run's state, under a lock of its own: its strings are never
    // copied under the lock the reader takes.
    void SetStatus(const LiveStatus& status);
    LiveStatus status() const;

private:
    mutable std::mutex mutex_;  // the ring
    std::vector<LiveRow> ring_;
    uint64_t pushed_ = 0;
    bool havePrevious_ = false;
    Snapshot previous_;
    mutable std::mutex statusMutex_;
    LiveStatus status_;
};

// An angle and a sample time as the terminal view rounds them.
std::string AngleText(double degrees);
std::string TimeText(double time);

// One tick as one JSON object, for the UDP stream and the MQTT batches:
//   {"timestamp":T,"sample":N,"missed":M,
//    "card0":{"ch0":{"angle":A,"time":S,"flag":F},...,"ch4":{...}},
//    "card1":{"ch0":{"angle":A,"time":S},...}}
// timestamp is host_time (6 decimals), the values exact, as in the CSV.
std::string TickJson(const Row& row);

// The page's messages: the run's state (ages as of status.at), and a batch
// of rows with it; `now` is when the message is made.
std::string StatusJson(const LiveStatus& status, double now);
std::string PageBatchJson(const LiveFeed::Batch& batch, uint64_t skippedTotal, const LiveStatus& status,
                          double now);

// The process's timing figures for the page's status: ticks, overruns, the
// latency's p50, p99 and p99.9 (whole us, null while nothing is counted),
// its maximum, the timer's policy, priority and CPU; "null" when the
// process publishes none (no timing object, or not taken yet).
std::string TimingStatusJson(const std::optional<TimingFigures>& figures);

// JSON string literal of `text` (quotes, backslashes and control characters
// escaped); each byte that is not part of well-formed UTF-8 becomes \ufffd,
// so that the text is always valid UTF-8.
std::string JsonString(const std::string& text);

}  // namespace bisshost
