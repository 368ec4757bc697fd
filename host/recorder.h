// The sampler's bookkeeping: which coherent reads show a new tick, how many
// ticks the reader missed in between, per-channel statistics for the live
// view, and the CSV recording (writing and reading back).
#pragma once

#include <cmath>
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

// Time count of a published sample time (time = count x 0.01); 0 for a NaN,
// an infinity or a time beyond any count (which a host may have left in the
// block: their cast to an integer would be undefined).
inline uint32_t TimeCount(double time) {
    const double counts = time * 100.0 + 0.5;
    if (!(std::fabs(counts) < 9.0e18)) return 0;
    return static_cast<uint32_t>(static_cast<int64_t>(counts)) & 0xFFFF;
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

// Each channel's validity in the tick `now` after the tick `before` (null
// for the first): bit 5*card+channel set when card 0's flag was 1, or when
// a card 1 time stood still while another channel's time moved. The view's
// invalid counts, the page and the streams all use this one rule.
uint16_t InvalidMask(const Snapshot* before, const Snapshot& now);

struct ChannelStats {
    double lastChange = 0;   // host time at which the channel's time last changed
    uint64_t invalid = 0;    // card 0: rows with flag 1; card 1: rows where its time stood still
                             // while another channel's time moved
};

// Feed it every coherent read with the host clock's reading right before
// and right after it (a clock that never steps: seconds, any origin); it
// returns a row when the published values changed.
//
// How many ticks lie between two rows. The process publishes at each tick
// the transfer armed at the tick before, so the card's time count (the
// smallest advance among the channels whose time moved: a channel that was
// invalid for a while shows a larger one) counts the ticks between the two
// while the process ticks on time. The host clock bounds when the two
// publications can have happened: after the start of the read before the
// one that first saw each, before the end of that read. The card's count
// (16 bits: 655.36 ms around) is taken in the turn that lies within those
// bounds, the one nearest the host clock's interval if several do (the
// reader was away longer than a turn). When no turn lies within them, or no
// time moved (only flags changed), the host clock's interval counts: the
// earlier transfer was older than a tick (the first tick publishes the
// transfer armed during start-up, before the timer ran: no gap), or the
// process stalled (its skipped ticks are a gap, by the host clock), or the
// time words are no clock.
//
// A late tick followed by an early one (1.5 ms, then 0.5 ms) is not a gap:
// every row is at least one tick, so a row is held back until the next one
// shows whether its long interval was a missed tick or a late one. Feed
// therefore returns each row one change later; Finish returns the last.
class TickTracker {
public:
    std::optional<Row> Feed(double readStart, double readEnd, const Snapshot& s);
    // A read whose start and end are one instant.
    std::optional<Row> Feed(double hostTime, const Snapshot& s) { return Feed(hostTime, hostTime, s); }
    // The last row. `endTime` (host clock), when given, is when the last
    // tick could have published (the stop was written, the process ended):
    // the ticks between the last row and it are missed too, a gap with no
    // row of its own, counted in missed() and afterLastRow().
    std::optional<Row> Finish(double endTime = 0);

    uint64_t rows() const { return rows_; }
    uint64_t afterLastRow() const { return trailing_; }
    uint64_t missed() const { return missedTotal_; }
    uint64_t gaps() const { return gaps_; }
    // Gaps during which the reader itself was away (a pause of 1 ms or more).
    uint64_t readerGaps() const { return readerGaps_; }
    const ChannelStats& channel(int card, int ch) const { return stats_[card][ch]; }
    bool started() const { return have_; }

private:
    // When a change was seen: after `prevStart` (the start of the read
    // before, which did not see it) and before `end` (the end of the read
    // that did).
    struct Seen {
        double prevStart = 0;
        double end = 0;
    };
    double TicksBetween(const Snapshot& a, const Seen& aSeen, const Snapshot& b, const Seen& bSeen) const;
    Row Settle(double nextTicks);

    bool have_ = false;
    bool pending_ = false;
    bool first_ = true;
    Row pendingRow_;
    double pendingTicks_ = 0;   // estimated ticks from the row before to the pending row
    Snapshot last_;
    Seen lastSeen_;             // when the last change was seen
    double lastReadStart_ = 0;  // start of the last read
    double pause_ = 0;          // longest pause between reads since the last change
    uint64_t sample_ = 0;
    uint64_t rows_ = 0, missedTotal_ = 0, gaps_ = 0, readerGaps_ = 0, trailing_ = 0;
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
