/*
 * Turns successive reads of the published values into rows with tick numbers and gaps, and carries
 * rows to and from CSV text. TickTracker::Feed drops reads that show nothing new, estimates the
 * ticks since the last change with TicksBetween, and holds the new row until Settle can judge it
 * against the next interval; Finish must follow or the last row is lost. CsvWriter formats rows
 * with CsvLine and throws on failure. Reading runs from LineReader through ParseRow to ReadRows,
 * which has a strict and a lenient mode. CsvHeader, CsvLine and ParseRow must agree on the column
 * order.
 */
#include "host/recorder.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <sstream>

namespace bisshost {
namespace {

// Bits rather than ==, so that an unchanged NaN counts as the same value.
bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A tick's own jitter, in ticks: an arming tick late or early, the last tick
// before a stop late.
constexpr double kSlackTicks = 3;

}  // namespace

uint16_t InvalidMask(const Snapshot* before, const Snapshot& now) {
    uint16_t mask = 0;
    for (int k = 0; k < kChannelCount; ++k) {
        if (now.nChannelError[k] != 0) mask |= static_cast<uint16_t>(1u << k);
    }
    // Standing still can only be judged against an earlier snapshot, so the first one yields just
    // card 0's flags.
    if (before == nullptr) return mask;
    bool anyMoved = false;
    for (int c = 0; c < kCardCount; ++c) {
        for (int k = 0; k < kChannelCount; ++k) anyMoved |= !SameBits(before->dTime[c][k], now.dTime[c][k]);
    }
    // When no time moved at all, only flags or angles changed, and a still card 1 time proves
    // nothing about its channel.
    if (!anyMoved) return mask;
    for (int k = 0; k < kChannelCount; ++k) {
        if (SameBits(before->dTime[1][k], now.dTime[1][k])) mask |= static_cast<uint16_t>(1u << (kChannelCount + k));
    }
    return mask;
}

double TickTracker::TicksBetween(const Snapshot& a, const Seen& aSeen, const Snapshot& b,
                                 const Seen& bSeen) const {
    // The host clock: the interval between the reads that saw the two, and
    // the bounds of the interval between the publications themselves.
    const double host = std::max(bSeen.end - aSeen.end, 0.0) / kTickSeconds;
    // Example: a is first seen by a read ending at 10.0 ms whose predecessor started at 9.8, b by
    // one ending at 11.1 whose predecessor started at 10.9. Then host is 1.1 ticks, high 1.3 and
    // low 0.9.
    const double high = std::max(bSeen.end - aSeen.prevStart, 0.0) / kTickSeconds;
    const double low = std::max(bSeen.prevStart - aSeen.end, 0.0) / kTickSeconds;
    uint32_t minCounts = 0;
    bool any = false;
    for (int c = 0; c < kCardCount; ++c) {
        for (int k = 0; k < kChannelCount; ++k) {
            if (SameBits(a.dTime[c][k], b.dTime[c][k])) continue;
            // The mask makes the difference right across a wrap of the counter: from 65500 to 50
            // gives 86 counts.
            const uint32_t d = (TimeCount(b.dTime[c][k]) - TimeCount(a.dTime[c][k])) & 0xFFFF;
            // The bits differ but the count does not, which says nothing about the distance;
            // taking it would pull the minimum to zero.
            if (d == 0) continue;
            if (!any || d < minCounts) minCounts = d;
            any = true;
        }
    }
    if (!any) return host;
    // The card's count in each turn of the 16-bit counter.
    constexpr double kTurn = 65536.0 / kCountsPerTick;
    const double card = static_cast<double>(minCounts) / kCountsPerTick;
    double best = -1;
    // Example: 700 ticks are 70000 counts, which the counter shows as 4464, or 44.64 ticks. With a
    // host interval near 700 the first candidate is below the lower bound, and the next, 44.64 +
    // 655.36 = 700, is taken.
    for (double turn = card; turn <= high + kSlackTicks; turn += kTurn) {
        if (turn < low - kSlackTicks) continue;
        if (best < 0 || std::fabs(turn - host) < std::fabs(best - host)) best = turn;
    }
    return best >= 0 ? best : host;
}

namespace {
uint32_t Whole(double ticks) {
    // At least 1, because a change of the data means that a tick happened: 0.2 becomes 1, and 1.5
    // becomes 2. The upper clamp keeps the cast in range.
    return static_cast<uint32_t>(std::clamp<long long>(std::llround(ticks), 1, UINT32_MAX));
}
}  // namespace

// The pending row's interval, settled with the next interval in view: if
// both rounded separately make more ticks than their sum does, the long
// one was a late tick, not a missed one.
Row TickTracker::Settle(double nextTicks) {
    Row row = pendingRow_;
    // The first row's interval runs from the baseline read, which produced no row, so it cannot
    // count as a gap and numbering starts at 0.
    if (first_) {
        first_ = false;
        row.sample = 0;
        row.missed = 0;
    } else {
        uint32_t ticks = Whole(pendingTicks_);
        // Finish passes 0, as no interval follows; the plain rounding then stands.
        if (nextTicks > 0) {
            const uint32_t next = Whole(nextTicks);
            const uint32_t both = std::max<uint32_t>(2, Whole(pendingTicks_ + nextTicks));
            // For 1.5 then 0.5 the parts round to 2 + 1 = 3 but the sum to 2, so this row drops to
            // 1 tick and no gap. For 2.0 then 1.0 both ways give 3, and the missed tick remains.
            if (ticks + next > both) ticks = std::max<uint32_t>(1, ticks - (ticks + next - both));
        }
        row.missed = ticks - 1;
        // The number jumps over the missed ticks: after sample 4, an interval of 3 ticks gives
        // sample 7 with 2 missed.
        sample_ += ticks;
        row.sample = sample_;
        missedTotal_ += row.missed;
        if (row.missed > 0) ++gaps_;
        if (row.missed > 0 && row.readerPauseUs >= 1000) ++readerGaps_;
    }
    pending_ = false;
    return row;
}

std::optional<Row> TickTracker::Feed(double readStart, double readEnd, const Snapshot& s) {
    if (!have_) {
        have_ = true;
        // The first read is just the baseline for comparison: its values may have been published
        // long before, so it yields no row.
        last_ = s;
        lastSeen_ = {readStart, readEnd};
        lastReadStart_ = readStart;
        for (auto& card : stats_) {
            for (auto& ch : card) ch.lastChange = readEnd;
        }
        return std::nullopt;
    }
    // The longest the reader looked away: between the start of the read
    // before and the end of this one.
    pause_ = std::max(pause_, readEnd - lastReadStart_);
    // Takes the start of the previous read, so it has to come before lastReadStart_ is
    // overwritten. Reads without a change move that start along too, which keeps the bounds tight.
    const Seen seen{lastReadStart_, readEnd};
    lastReadStart_ = readStart;
    if (s.SameDataAs(last_)) return std::nullopt;

    const double ticks = TicksBetween(last_, lastSeen_, s, seen);
    std::optional<Row> settled;
    // Settles the older row while pendingRow_ and pendingTicks_ still describe it; the assignments
    // below replace both.
    if (pending_) settled = Settle(ticks);

    pendingRow_ = Row{};
    pendingRow_.hostTime = readEnd;
    pendingRow_.values = s;
    // Capped at 4.0e9 microseconds, a little over an hour, to fit 32 bits. The pause is reset
    // below so that the next row measures its own.
    pendingRow_.readerPauseUs = static_cast<uint32_t>(std::min(pause_ * 1e6, 4.0e9));
    pendingTicks_ = ticks;
    pending_ = true;
    pause_ = 0;
    // Counts the row when it is seen, one change before Feed hands it out.
    ++rows_;

    // Needs last_ to be still the earlier snapshot, which is why last_ and lastSeen_ are updated
    // at the end.
    const uint16_t invalid = InvalidMask(&last_, s);
    for (int c = 0; c < kCardCount; ++c) {
        for (int k = 0; k < kChannelCount; ++k) {
            ChannelStats& st = stats_[c][k];
            if (!SameBits(last_.dTime[c][k], s.dTime[c][k])) st.lastChange = readEnd;
            if ((invalid & (1u << (kChannelCount * c + k))) != 0) ++st.invalid;
        }
    }
    last_ = s;
    lastSeen_ = seen;
    return settled;
}

std::optional<Row> TickTracker::Finish(double endTime) {
    if (!pending_) return std::nullopt;
    const Row row = Settle(0);
    // The ticks that should have come after the last row and did not; a
    // last tick that was only late is none.
    const double silence = (endTime - lastSeen_.end) / kTickSeconds;
    // More than 4 ticks of silence are needed. With the last row seen at 10.000 s and an end at
    // 10.010, 10 ticks passed and 9 count as missed. The default endTime of 0 gives a negative
    // silence for ordinary clock readings, so nothing is added.
    if (silence > 1 + kSlackTicks) {
        trailing_ = Whole(silence) - 1;
        missedTotal_ += trailing_;
        ++gaps_;
    }
    return row;
}

// ---------------------------------------------------------------------------

std::string CsvHeader() {
    // ReadRows compares this line as a whole, so renaming or moving a column makes existing
    // recordings unreadable.
    std::string h = "host_time,sample,missed,reader_pause_us";
    for (const char* kind : {"angle", "time"}) {
        for (int c = 0; c < kCardCount; ++c) {
            for (int k = 0; k < kChannelCount; ++k) {
                h += std::string(",") + kind + "_" + std::to_string(c) + "_" + std::to_string(k);
            }
        }
    }
    for (int k = 0; k < kChannelCount; ++k) h += ",flag_0_" + std::to_string(k);
    return h;
}

std::string CsvLine(const Row& r) {
    char head[64];
    // The host time is rounded to a microsecond. With ten digits of seconds and the largest
    // counters the text takes 60 characters, which fits the buffer.
    std::snprintf(head, sizeof head, "%.6f,%llu,%u,%u", r.hostTime,
                  static_cast<unsigned long long>(r.sample), r.missed, r.readerPauseUs);
    std::string line = head;
    for (int c = 0; c < kCardCount; ++c) {
        for (int k = 0; k < kChannelCount; ++k) line += "," + ExactDouble(r.values.dAngle[c][k]);
    }
    for (int c = 0; c < kCardCount; ++c) {
        for (int k = 0; k < kChannelCount; ++k) line += "," + ExactDouble(r.values.dTime[c][k]);
    }
    for (int k = 0; k < kChannelCount; ++k) line += "," + std::to_string(r.values.nChannelError[k]);
    return line;
}

CsvWriter::CsvWriter(const std::string& path) : path_(path) {
    // Mode "w" empties an existing file of that name at once.
    file_ = std::fopen(path.c_str(), "w");
    if (file_ == nullptr) {
        throw HostError("cannot write recording '" + path + "': " + std::strerror(errno));
    }
    Put(CsvHeader());
}

CsvWriter::~CsvWriter() {
    // Covers a writer that was not closed, for example after an exception; the result is ignored,
    // as a destructor should not throw.
    if (file_ != nullptr) std::fclose(file_);
}

void CsvWriter::Fail(int err) {
    throw HostError("cannot write recording '" + path_ + "': " + std::strerror(err) + " (" +
                    std::to_string(written_) + " rows were written before)");
}

void CsvWriter::Put(const std::string& line) {
    if (file_ == nullptr) Fail(EBADF);
    // Cleared so that an old error is not reported as this one's reason; if the library sets none,
    // EIO stands in.
    errno = 0;
    if (std::fputs(line.c_str(), file_) == EOF || std::fputc('\n', file_) == EOF) Fail(errno != 0 ? errno : EIO);
}

void CsvWriter::Write(const Row& row) {
    Put(CsvLine(row));
    ++written_;
}

void CsvWriter::Flush() {
    if (file_ == nullptr) Fail(EBADF);
    errno = 0;
    if (std::fflush(file_) != 0) Fail(errno != 0 ? errno : EIO);
}

void CsvWriter::Close() {
    if (file_ == nullptr) Fail(EBADF);
    errno = 0;
    const int rc = std::fclose(file_);
    // fclose ends the stream even when it fails, so the pointer is dropped before the check;
    // otherwise the destructor would close it a second time.
    file_ = nullptr;
    if (rc != 0) Fail(errno != 0 ? errno : EIO);
}

namespace {

template <typename T>
bool ParseNumber(const std::string& text, T& out) {
    if (text.empty()) return false;
    auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    // The whole text has to be used up, so "12x" fails, as do leading spaces and numbers out of
    // the type's range. For doubles "nan" and "inf" do parse, which is why readers of host_time
    // test for finite values.
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// Lines of at most kMaxCsvLineBytes, read in blocks: a line that never ends
// is refused at the limit instead of filling the memory.
class LineReader {
public:
    explicit LineReader(const std::string& path) : path_(path), file_(std::fopen(path.c_str(), "rb")) {
        // A throw here skips the destructor, so fclose does not meet a null pointer.
        if (file_ == nullptr) throw HostError("cannot read recording '" + path + "': " + std::strerror(errno));
    }
    ~LineReader() { std::fclose(file_); }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line without its end; false at the end of the file.
    // `ended` tells whether the line had its '\n'.
    bool Next(std::string& line, bool& ended) {
        line.clear();
        for (;;) {
            if (pos_ == len_) {
                len_ = std::fread(buffer_, 1, sizeof buffer_, file_);
                pos_ = 0;
                if (len_ == 0) {
                    if (std::ferror(file_)) {
                        throw HostError("cannot read recording '" + path_ + "': " + std::strerror(errno));
                    }
                    ended = false;
                    // Text left without a newline is still handed out as a last line; the call
                    // after it finds nothing and returns false.
                    return !line.empty();
                }
            }
            const char* start = buffer_ + pos_;
            const char* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
            const size_t take = nl != nullptr ? static_cast<size_t>(nl - start) : len_ - pos_;
            // Tested before appending, so line stays within the limit even when it is gathered
            // from several blocks.
            if (line.size() + take > kMaxCsvLineBytes) {
                throw HostError("recording '" + path_ + "' line " + std::to_string(number_ + 1) +
                                " is longer than " + std::to_string(kMaxCsvLineBytes) +
                                " bytes: not a bisshost recording");
            }
            line.append(start, take);
            pos_ += take;
            if (nl != nullptr) {
                ++pos_;
                ++number_;
                ended = true;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return true;
            }
        }
    }
    // Number of the line being read or next to be read; once a line has ended it is already one
    // ahead.
    int number() const { return number_ + 1; }

private:
    std::string path_;
    std::FILE* file_;
    char buffer_[65536];
    size_t pos_ = 0, len_ = 0;
    int number_ = 0;  // lines ended so far
};

// One line as a row; empty text when it is one, else why it is not.
std::string ParseRow(const std::string& line, Row& r) {
    // Four leading columns, an angle and a time per card and channel, and card 0's flags: 4 + 20 +
    // 5 = 29 for two cards of five channels.
    constexpr int kColumns = 4 + 2 * kCardCount * kChannelCount + kChannelCount;
    std::vector<std::string> cells;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, ',')) cells.push_back(cell);
    // getline yields no empty cell after a final comma, so a line cut right behind a comma comes
    // out one short and is refused here.
    if (static_cast<int>(cells.size()) != kColumns) {
        return "expected " + std::to_string(kColumns) + " columns, found " + std::to_string(cells.size());
    }
    unsigned long long sample = 0;
    if (!ParseNumber(cells[0], r.hostTime) || !ParseNumber(cells[1], sample) ||
        !ParseNumber(cells[2], r.missed) || !ParseNumber(cells[3], r.readerPauseUs)) {
        return "bad host_time, sample, missed or reader_pause_us";
    }
    r.sample = sample;
    // One index runs through all the loops below, so their order has to be that of CsvLine. On a
    // bad cell r stays partly filled and the caller must discard it.
    int i = 4;
    for (int c = 0; c < kCardCount; ++c) {
        for (int k = 0; k < kChannelCount; ++k, ++i) {
            if (!ParseNumber(cells[i], r.values.dAngle[c][k])) return "bad angle '" + cells[i] + "'";
        }
    }
    for (int c = 0; c < kCardCount; ++c) {
        for (int k = 0; k < kChannelCount; ++k, ++i) {
            if (!ParseNumber(cells[i], r.values.dTime[c][k])) return "bad time '" + cells[i] + "'";
        }
    }
    for (int k = 0; k < kChannelCount; ++k, ++i) {
        if (!ParseNumber(cells[i], r.values.nChannelError[k])) return "bad flag '" + cells[i] + "'";
    }
    return {};
}

// Reads the whole recording; `lenient` skips and counts what is not a
// complete row instead of refusing the file.
CsvRows ReadRows(const std::string& path, bool lenient) {
    LineReader in(path);
    std::string line;
    bool ended = false;
    if (!in.Next(line, ended)) throw HostError("recording '" + path + "' is empty");
    if (line != CsvHeader()) {
        throw HostError("recording '" + path + "' does not start with the bisshost CSV header");
    }
    CsvRows out;
    while (in.Next(line, ended)) {
        const int lineNo = in.number() - (ended ? 1 : 0);
        if (line.empty()) continue;
        Row r;
        std::string why = ParseRow(line, r);
        // A last line without its end was cut by a kill: even if it parses,
        // its last cell may be cut short.
        if (why.empty() && !ended && lenient) why = "cut short (no end of line)";
        if (!why.empty()) {
            // Strict reading stops at the first bad line, but accepts an unended last line that
            // parses and keeps rows with a non-finite time.
            if (!lenient) throw HostError("recording '" + path + "' line " + std::to_string(lineNo) + ": " + why);
            if (out.cut++ == 0) out.firstCut = "line " + std::to_string(lineNo) + ": " + why;
            continue;
        }
        if (lenient && !std::isfinite(r.hostTime)) {
            if (out.noTime++ == 0) out.firstNoTime = lineNo;
            continue;
        }
        // Checked before adding, so exactly kMaxCsvRows rows are accepted and the next one is
        // refused; skipped lines do not count.
        if (out.rows.size() == kMaxCsvRows) {
            throw HostError("recording '" + path + "' has more than " + std::to_string(kMaxCsvRows) + " rows");
        }
        out.rows.push_back(r);
    }
    return out;
}

}  // namespace

std::vector<Row> ReadCsv(const std::string& path) { return ReadRows(path, false).rows; }

CsvRows ReadCsvComplete(const std::string& path) { return ReadRows(path, true); }

}  // namespace bisshost
