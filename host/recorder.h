// The sampler's bookkeeping: which coherent reads show a new tick, how many
// ticks the reader missed in between, per-channel statistics for the live
// view, and the CSV recording (writing and reading back).
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "host/block.h"

namespace bisshost {

// The process publishes once per millisecond; the card's time count runs at
// 10 us per count, 16 bits wide, so a tick advances it by about 100 counts.
constexpr double kTickSeconds = 0.001;
constexpr int kCountsPerTick = 100;

// Time count of a published sample time (time = count x 0.01).
inline uint32_t TimeCount(double time) {
    return static_cast<uint32_t>(static_cast<int64_t>(time * 100.0 + 0.5)) & 0xFFFF;
}

// One new tick seen by the reader.
struct Row {
    double hostTime = 0;   // seconds since the epoch, when the reader saw it
    uint64_t sample = 0;   // tick number counted from the first row; jumps over missed ticks
    uint32_t missed = 0;   // ticks the reader missed right before this row (a gap)
    uint32_t readerPauseUs = 0;  // longest pause between two of the reader's reads since
                                 // the row before: under 1000 the reader was watching
                                 // throughout, so missed ticks were never published
    Snapshot values;
};

struct ChannelStats {
    double lastChange = 0;   // host time at which the channel's time last changed
    uint64_t invalid = 0;    // card 0: rows with flag 1; card 1: rows where its time stood still
                             // while another channel's time moved
};

// Feed it every coherent read with the host time; it returns a row when the
// published values changed. How many ticks lie between two rows comes from
// the card's time count (the smallest advance among the channels whose time
// moved, since a channel that was invalid for a while shows a larger one);
// when no time moved, or the time counts run far ahead of the host clock (a
// machine whose time words are not a clock), from the host clock instead.
//
// A late tick followed by an early one (1.5 ms, then 0.5 ms) is not a gap:
// every row is at least one tick, so a row is held back until the next one
// shows whether its long interval was a missed tick or a late one. Feed
// therefore returns each row one change later; Finish returns the last.
class TickTracker {
public:
    std::optional<Row> Feed(double hostTime, const Snapshot& s);
    std::optional<Row> Finish();

    uint64_t rows() const { return rows_; }
    uint64_t missed() const { return missedTotal_; }
    uint64_t gaps() const { return gaps_; }
    // Gaps during which the reader itself was away (a pause of 1 ms or more).
    uint64_t readerGaps() const { return readerGaps_; }
    const ChannelStats& channel(int card, int ch) const { return stats_[card][ch]; }
    bool started() const { return have_; }

private:
    double TicksBetween(double hostDelta, const Snapshot& a, const Snapshot& b) const;
    Row Settle(double nextTicks);

    bool have_ = false;
    bool pending_ = false;
    bool first_ = true;
    Row pendingRow_;
    double pendingTicks_ = 0;   // estimated ticks from the row before to the pending row
    Snapshot last_;
    double lastHost_ = 0;       // host time of the last change
    double lastRead_ = 0;       // host time of the last read
    double pause_ = 0;          // longest pause between reads since the last change
    uint64_t sample_ = 0;
    uint64_t rows_ = 0, missedTotal_ = 0, gaps_ = 0, readerGaps_ = 0;
    ChannelStats stats_[kCardCount][kChannelCount];
};

// CSV: a header line, then one line per row; doubles written exactly.
std::string CsvHeader();
std::string CsvLine(const Row& row);

// Every write is checked: Write, Flush and Close throw HostError naming the
// file and the system's reason (a full disk, /dev/full, an I/O error).
class CsvWriter {
public:
    explicit CsvWriter(const std::string& path);  // throws HostError
    ~CsvWriter();
    CsvWriter(const CsvWriter&) = delete;
    CsvWriter& operator=(const CsvWriter&) = delete;
    void Write(const Row& row);
    void Flush();
    // Flushes and closes; the recording is complete only if this returns.
    void Close();
    uint64_t written() const { return written_; }

private:
    void Put(const std::string& line);
    [[noreturn]] void Fail(int err);
    std::FILE* file_ = nullptr;
    std::string path_;
    uint64_t written_ = 0;
};

// Limits of reading a recording: a bisshost line is under 1000 bytes, and
// 5 000 000 rows are 83 minutes at 1 kHz. A longer line or more rows (an
// endless source such as /dev/zero) refuse the file once the limit is passed.
constexpr size_t kMaxCsvLineBytes = 4096;
constexpr size_t kMaxCsvRows = 5000000;

// Reads a recording back; throws HostError naming the line and the fault.
std::vector<Row> ReadCsv(const std::string& path);

// A recording read for plotting: the complete rows, and what was left out.
struct CsvRows {
    std::vector<Row> rows;
    uint64_t cut = 0;          // lines that are no complete row (a killed run cuts its last line)
    uint64_t noTime = 0;       // rows whose host_time is not a finite number
    std::string firstCut;      // "line N: why", for the message
    int firstNoTime = 0;       // its line number
};
// Like ReadCsv, but a line that is not a complete row (the last line without
// its end, too few columns, a cell that is no number) and a row whose
// host_time is not finite are skipped and counted instead of refusing the
// file. A missing header, an over-long line and too many rows still refuse it.
CsvRows ReadCsvComplete(const std::string& path);

}  // namespace bisshost
