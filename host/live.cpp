/*
 * Keeps incoming rows in a numbered ring and turns rows, run status and timing figures into JSON
 * text. Push adds a validity mask to each row by comparing it with the one before; Since copies a
 * window of rows out, and the caller hands the returned `next` back as its cursor. The status goes
 * through SetStatus and status() under a second lock, and no method here holds both. The JSON
 * writers take no lock and work only on their arguments: PageBatchJson embeds StatusJson, which
 * inserts the timing text unchanged.
 */
#include "host/live.h"

#include "host/timing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace bisshost {
namespace {

// A double for JSON: exact, and null where JSON has no number (a NaN or an
// infinity a host left in the block).
std::string JsonNumber(double v) { return std::isfinite(v) ? ExactDouble(v) : "null"; }

std::string U64(uint64_t v) { return std::to_string(v); }

}  // namespace

// A capacity of 0 is raised to 1, because Push and Since take row numbers modulo the ring's size.
LiveFeed::LiveFeed(size_t capacity) : ring_(std::max<size_t>(capacity, 1)) {}

void LiveFeed::Push(const Row& row) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Row number n lives in slot n % size: with 4 slots, row 6 goes to slot 2 and replaces row 2.
    LiveRow& slot = ring_[pushed_ % ring_.size()];
    slot.row = row;
    // The mask compares with the row before, so previous_ may change only after this call. The
    // first row has nothing before it and passes a null pointer. previous_ is a separate copy
    // because in a ring of one slot the old row is already overwritten here.
    slot.invalid = InvalidMask(havePrevious_ ? &previous_ : nullptr, row.values);
    previous_ = row.values;
    havePrevious_ = true;
    ++pushed_;
}

void LiveFeed::Since(uint64_t cursor, size_t maxRows, size_t maxLag, Batch& b) const {
    // Room for the most rows a batch can hold, made before the lock (the
    // ring's size never changes).
    b.rows.clear();
    b.rows.reserve(std::min(maxRows, ring_.size()));
    std::lock_guard<std::mutex> lock(mutex_);
    // Number of the oldest row still held: with 4 slots and 10 rows pushed it is 6. Until the ring
    // has wrapped it is 0, which also keeps the unsigned subtraction from going below zero.
    const uint64_t oldest = pushed_ > ring_.size() ? pushed_ - ring_.size() : 0;
    uint64_t first = std::max(cursor, oldest);
    // With 100 rows pushed, a cursor of 40, maxRows 10 and maxLag 50, 60 rows wait, so reading
    // jumps to row 90: skipped becomes 50 and next 100. The inner min keeps a maxRows larger than
    // the backlog from moving the start back before the cursor.
    if (pushed_ - first > maxLag) first = pushed_ - std::min<uint64_t>(maxRows, pushed_ - first);
    first = std::min(first, pushed_);
    // A backlog within maxLag is worked off in order: cursor 40, 70 pushed and maxRows 10 give
    // rows 40 to 49, and the next call goes on at 50.
    const uint64_t end = std::min<uint64_t>(pushed_, first + maxRows);
    b.skipped = first > cursor ? first - cursor : 0;
    // The copy has to happen under the lock, since the next Push may overwrite any of these slots.
    for (uint64_t i = first; i < end; ++i) b.rows.push_back(ring_[i % ring_.size()]);
    b.next = std::max(end, cursor);
}

LiveFeed::Batch LiveFeed::Since(uint64_t cursor, size_t maxRows, size_t maxLag) const {
    Batch b;
    Since(cursor, maxRows, maxLag, b);
    return b;
}

uint64_t LiveFeed::pushed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pushed_;
}

void LiveFeed::SetStatus(const LiveStatus& status) {
    // The whole status is replaced under the lock, so a reader gets one update complete and not a
    // mix of two.
    std::lock_guard<std::mutex> lock(statusMutex_);
    status_ = status;
}

LiveStatus LiveFeed::status() const {
    std::lock_guard<std::mutex> lock(statusMutex_);
    return status_;
}

std::string AngleText(double degrees) {
    char buf[64];
    // A value too long for the buffer is cut at 63 characters. A NaN comes out as text, which is
    // why StatusJson quotes the result.
    std::snprintf(buf, sizeof buf, "%.4f", degrees);
    return buf;
}

std::string TimeText(double time) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", time);
    return buf;
}

namespace {

// The length of the well-formed UTF-8 sequence at text[i], 0 when none
// starts there (a stray continuation byte, a cut sequence, an overlong
// form, a surrogate, a code point above U+10FFFF, a byte never used).
size_t Utf8Length(const std::string& text, size_t i) {
    // char may be signed; without the cast, bytes from 0x80 up could be negative and fail the
    // range tests below.
    const auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = at(i);
    if (lead < 0x80) return 1;
    size_t n = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
    } else {
        return 0;
    }
    // Tested before the following bytes are read, so a lead byte at the very end of the text gives
    // 0 and nothing past the end is touched.
    if (i + n > text.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((at(i + k) & 0xC0) != 0x80) return 0;
    }
    const unsigned char second = at(i + 1);
    // For these four lead bytes the second byte has a narrower range than 0x80 to 0xBF. ED A0 80,
    // for instance, has the right shape but would encode the surrogate U+D800, and F4 90 80 80
    // would be U+110000.
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) || (lead == 0xF0 && second < 0x90) ||
        (lead == 0xF4 && second > 0x8F)) {
        return 0;
    }
    return n;
}

}  // namespace

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    // The loop has no step of its own: each branch must advance i past what it has consumed.
    for (size_t i = 0; i < text.size();) {
        const char ch = text[i];
        const auto u = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
            ++i;
        } else if (u < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", u);
            out += buf;
            ++i;
        } else if (const size_t n = Utf8Length(text, i); n > 0) {
            out.append(text, i, n);
            i += n;
        } else {
            // A browser drops a WebSocket text frame that is not UTF-8.
            out += "\\ufffd";
            ++i;
        }
    }
    return out + "\"";
}

std::string TickJson(const Row& row) {
    char head[96];
    std::snprintf(head, sizeof head, "{\"timestamp\":%.6f,\"sample\":%llu,\"missed\":%u", row.hostTime,
                  static_cast<unsigned long long>(row.sample), row.missed);
    std::string out = head;
    for (int c = 0; c < kCardCount; ++c) {
        out += ",\"card" + std::to_string(c) + "\":{";
        for (int k = 0; k < kChannelCount; ++k) {
            if (k > 0) out += ',';
            out += "\"ch" + std::to_string(k) + "\":{\"angle\":" + JsonNumber(row.values.dAngle[c][k]) +
                   ",\"time\":" + JsonNumber(row.values.dTime[c][k]);
            // nChannelError has no card index, so only card 0's channels carry a flag.
            if (c == 0) out += ",\"flag\":" + std::to_string(row.values.nChannelError[k]);
            out += '}';
        }
        out += '}';
    }
    return out + '}';
}

std::string StatusJson(const LiveStatus& s, double now) {
    const View& v = s.view;
    char buf[256];
    std::snprintf(buf, sizeof buf, "{\"elapsed\":%.3f,\"seconds\":%.3f,\"rate\":%.1f,\"now\":%.6f,", s.elapsed,
                  s.seconds, s.rate, now);
    std::string out = buf;
    // Strings go through JsonString, but timingJson is inserted as it is and must already be valid
    // JSON, such as the default "null" or the result of TimingStatusJson.
    out += "\"block\":" + JsonString(s.block) + ",\"machine\":" + JsonString(s.machine) +
           ",\"record\":" + JsonString(s.record) + ",\"pid\":" + std::to_string(s.pid) +
           ",\"watching\":" + (s.watching ? "true" : "false") + ",\"seen\":" + U64(v.rows) +
           ",\"gaps\":" + U64(v.gaps) + ",\"missed\":" + U64(v.missed) + ",\"reader_gaps\":" + U64(v.readerGaps) +
           ",\"after_last_row\":" + U64(v.afterLastRow) + ",\"recorded\":" + U64(v.recorded) +
           ",\"check\":" + (v.latest.nErrorCheck != 0 ? "true" : "false") +
           ",\"snapshots\":" + std::to_string(v.latest.nDisplayTimes) + ",\"ended\":" + (s.ended ? "true" : "false") +
           ",\"exit_code\":" + (s.exitCode ? std::to_string(*s.exitCode) : "null") +
           ",\"end_text\":" + JsonString(s.endText) + ",\"timing\":" + s.timingJson + ",\"channels\":[";
    for (int c = 0; c < kCardCount; ++c) {
        for (int k = 0; k < kChannelCount; ++k) {
            const ChannelStats& st = v.stats[c][k];
            // Age is measured against s.at, the time of the view, not against `now`. With at 12.50
            // and lastChange 12.35 it is 0.15 s, sent as 150.0 ms and stale because it exceeds 0.1
            // s. A change later than s.at counts as age 0.
            const double age = v.started ? std::max(s.at - st.lastChange, 0.0) : 0.0;
            std::snprintf(buf, sizeof buf, "%s{\"card\":%d,\"ch\":%d,\"age_ms\":%.1f,\"stale\":%s,\"invalid\":%llu,",
                          c + k > 0 ? "," : "", c, k, age * 1000.0, v.started && age > 0.1 ? "true" : "false",
                          static_cast<unsigned long long>(st.invalid));
            out += buf;
            // Angle and time go out as rounded text in quotes, so a NaN cannot break the JSON.
            // Card 1 gets "-" in place of a flag.
            out += "\"angle\":" + JsonString(AngleText(v.latest.dAngle[c][k])) +
                   ",\"time\":" + JsonString(TimeText(v.latest.dTime[c][k])) +
                   ",\"flag\":" + (c == 0 ? JsonString(std::to_string(v.latest.nChannelError[k])) : "\"-\"") + '}';
        }
    }
    return out + "]}";
}

// A batch: {"type":"batch","skipped":N,"skipped_total":M,"rows":[[sample,
// missed, host_time, ten angles card 0 first, validity mask], ...],
// "status":{...}}. Angles are exact, null where not a number.
std::string PageBatchJson(const LiveFeed::Batch& batch, uint64_t skippedTotal, const LiveStatus& status,
                          double now) {
    std::string out = "{\"type\":\"batch\",\"skipped\":" + U64(batch.skipped) +
                      ",\"skipped_total\":" + U64(skippedTotal) + ",\"rows\":[";
    // An estimate to spare repeated growth; a longer message still fits, at the cost of a
    // reallocation.
    out.reserve(out.size() + batch.rows.size() * 240 + 2048);
    char head[96];
    bool first = true;
    for (const LiveRow& r : batch.rows) {
        std::snprintf(head, sizeof head, "%s[%llu,%u,%.6f", first ? "" : ",",
                      static_cast<unsigned long long>(r.row.sample), r.row.missed, r.row.hostTime);
        out += head;
        for (int c = 0; c < kCardCount; ++c) {
            for (int k = 0; k < kChannelCount; ++k) out += "," + JsonNumber(r.row.values.dAngle[c][k]);
        }
        out += "," + std::to_string(r.invalid) + "]";
        first = false;
    }
    out += "],\"status\":" + StatusJson(status, now) + "}";
    return out;
}

std::string TimingStatusJson(const std::optional<TimingFigures>& f) {
    // A writerPid of 0 counts as no figures, just like an empty optional.
    if (!f || f->writerPid == 0) return "null";
    const LatencyPercentiles p = Percentiles(f->histogram);
    // A negative percentile means there is no value to give and becomes null, so the page cannot
    // mistake it for a latency.
    auto pct = [](int us) { return us < 0 ? std::string("null") : std::to_string(us); };
    return "{\"ticks\":" + U64(f->ticks) + ",\"overruns\":" + U64(f->overruns) + ",\"p50_us\":" + pct(p.p50) +
           ",\"p99_us\":" + pct(p.p99) + ",\"p999_us\":" + pct(p.p999) +
           ",\"overflow_from_us\":" + std::to_string(kTimingBuckets) +
           ",\"max_latency_ns\":" + std::to_string(f->maxLatencyNs) + ",\"max_exec_ns\":" + std::to_string(f->maxExecNs) +
           ",\"policy\":" + JsonString(PolicyName(f->policy)) + ",\"priority\":" + std::to_string(f->priority) +
           ",\"cpu\":" + std::to_string(f->cpu) + ",\"writer_running\":" + (f->writerRunning ? "true" : "false") + "}";
}

}  // namespace bisshost
