// The sampler's tick bookkeeping (new ticks, gaps, statistics) and the CSV
// recording's exact round trip.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "host/recorder.h"

using namespace bisshost;

namespace {

// A block as the process leaves it after the tick whose card time count is
// `counts` (every channel sampled at that count).
Snapshot At(uint32_t counts, double angle = 1.0) {
    Snapshot s;
    for (int c = 0; c < kCardCount; ++c) {
        for (int k = 0; k < kChannelCount; ++k) {
            s.dTime[c][k] = static_cast<double>(counts & 0xFFFF) * 0.01;
            s.dAngle[c][k] = angle + c * 10 + k;
        }
    }
    return s;
}

std::string TempPath(const char* tag) {
    return "/tmp/bisshost-test-" + std::to_string(getpid()) + "-" + tag;
}

}  // namespace

// The time count of a published time, and 0 for a time that has none: a
// NaN, an infinity, a time beyond any count (a host may leave such values
// in the block; their cast to an integer was undefined).
TEST(TimeCount, CountsTimesAndGivesNoneForNonNumbers) {
    struct Case {
        double time;
        uint32_t count;
    } cases[] = {{0.0, 0},
                 {1.234, 123},
                 {655.35, 65535},
                 {655.36, 0},
                 {1000.0, 100000 & 0xFFFF},
                 {-0.02, 65535},
                 {std::nan(""), 0},
                 {-std::nan(""), 0},
                 {INFINITY, 0},
                 {-INFINITY, 0},
                 {1e300, 0},
                 {-1e300, 0}};
    for (const auto& c : cases) {
        volatile double t = c.time;  // not folded at compile time
        EXPECT_EQ(TimeCount(t), c.count) << c.time;
    }
}

// Feeds reads whose card time counts are given, the host clock advancing
// with them, and collects every row (Finish included).
std::vector<Row> Track(TickTracker& t, const std::vector<uint32_t>& counts, double host = 1000.0) {
    std::vector<Row> rows;
    uint32_t prev = counts[0];
    for (uint32_t c : counts) {
        host += static_cast<double>((c - prev) & 0xFFFF) * 1e-5;
        prev = c;
        if (auto r = t.Feed(host, At(c, c * 0.001))) rows.push_back(*r);
    }
    if (auto r = t.Finish()) rows.push_back(*r);
    return rows;
}

TEST(TickTracker, TableOfTickSequences) {
    struct Case {
        const char* what;
        std::vector<uint32_t> counts;       // card time count of each read
        std::vector<uint32_t> expectMissed; // per row (the first read is the baseline)
    } cases[] = {
        {"steady ticks", {1000, 1100, 1200, 1300, 1400}, {0, 0, 0, 0}},
        {"jittered ticks", {1000, 1097, 1203, 1299, 1401}, {0, 0, 0, 0}},
        {"a late tick, then an early one", {1000, 1100, 1254, 1302, 1400}, {0, 0, 0, 0}},
        {"a very late tick", {1000, 1100, 1270, 1300, 1400}, {0, 0, 0, 0}},
        {"two ticks missed", {1000, 1100, 1400, 1500}, {0, 2, 0}},
        {"one missed, the next one early", {1000, 1100, 1300, 1360, 1460}, {0, 1, 0, 0}},
        {"one missed, then five", {0, 100, 300, 900}, {0, 1, 5}},
        {"a gap in the last row", {0, 100, 200, 500}, {0, 0, 2}},
        {"wrap of the 16-bit count", {65336, 65436, 0, 100}, {0, 0, 0}},
        {"a gap across the wrap", {65336, 65436, 64}, {0, 1}},
    };
    for (const auto& tc : cases) {
        TickTracker t;
        const auto rows = Track(t, tc.counts);
        ASSERT_EQ(rows.size(), tc.expectMissed.size()) << tc.what;
        uint64_t expectSample = 0, expectMissedTotal = 0;
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].missed, tc.expectMissed[i]) << tc.what << " row " << i;
            if (i > 0) expectSample += 1 + tc.expectMissed[i];
            expectMissedTotal += tc.expectMissed[i];
            EXPECT_EQ(rows[i].sample, expectSample) << tc.what << " row " << i;
            EXPECT_EQ(rows[i].values.dTime[0][0], (tc.counts[i + 1] & 0xFFFF) * 0.01) << tc.what;
        }
        EXPECT_EQ(t.missed(), expectMissedTotal) << tc.what;
    }
}

TEST(TickTracker, UnchangedBlockGivesNoRowAndControlFieldsAreNotTicks) {
    TickTracker t;
    EXPECT_FALSE(t.Feed(1.0, At(100)));
    EXPECT_FALSE(t.Feed(1.0001, At(100)));
    Snapshot s = At(100);
    s.nDisplayTimes = 3;
    s.dwStopFlag = 1;
    EXPECT_FALSE(t.Feed(1.0002, s));
    EXPECT_FALSE(t.Feed(1.001, At(200)));  // held back until the next change
    EXPECT_EQ(t.rows(), 1u);
    auto r = t.Finish();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->values.dTime[0][0], 2.0);
    EXPECT_FALSE(t.Finish());
}

// The same 3 ms gap, once while the reader polled every 0.2 ms (the process
// published nothing new) and once while the reader was away.
TEST(TickTracker, ReaderPauseTellsTheReadersGapsFromUnpublishedTicks) {
    for (const bool away : {false, true}) {
        TickTracker t;
        std::vector<Row> rows;
        auto feed = [&](double host, uint32_t counts) {
            if (auto r = t.Feed(host, At(counts))) rows.push_back(*r);
        };
        feed(1.0, 100);
        feed(1.001, 200);  // the first row
        if (away) {
            feed(1.0042, 200);
        } else {
            for (double h = 1.0012; h < 1.0041; h += 0.0002) feed(h, 200);
        }
        feed(1.0043, 500);  // three ticks on
        feed(1.0053, 600);
        if (auto r = t.Finish()) rows.push_back(*r);
        ASSERT_EQ(rows.size(), 3u) << away;
        EXPECT_EQ(rows[1].missed, 2u) << away;
        EXPECT_EQ(t.gaps(), 1u) << away;
        if (away) {
            EXPECT_NEAR(rows[1].readerPauseUs, 3200, 2);
            EXPECT_EQ(t.readerGaps(), 1u);
        } else {
            EXPECT_LE(rows[1].readerPauseUs, 300u);
            EXPECT_EQ(t.readerGaps(), 0u);
        }
        EXPECT_NEAR(rows[2].readerPauseUs, 1000, 2);
    }
}

// A channel that was invalid for a while carries an old time: it must not
// make a gap, and it is counted as invalid (card 0 by its flag, card 1 by a
// time that stood still while others moved).
TEST(TickTracker, StaleChannelsAreCountedNotMistakenForGaps) {
    TickTracker t;
    double host = 5.0;
    std::vector<Row> rows;
    auto feed = [&](const Snapshot& s) {
        if (auto r = t.Feed(host, s)) rows.push_back(*r);
    };
    feed(At(900));
    host += 0.001;
    feed(At(1000));
    for (uint32_t tick = 1; tick <= 10; ++tick) {
        host += 0.001;
        Snapshot s = At(1000 + 100 * tick);
        s.dTime[0][2] = 10.0;  // card 0 channel 2 invalid: old time, flag 1
        s.nChannelError[2] = 1;
        s.dTime[1][4] = 10.0;  // card 1 channel 4 invalid: old time, no flag
        feed(s);
    }
    // It comes back: its time jumps far ahead, the others only one tick.
    host += 0.001;
    feed(At(1000 + 100 * 11));
    if (auto r = t.Finish()) rows.push_back(*r);
    ASSERT_EQ(rows.size(), 12u);
    for (const Row& r : rows) EXPECT_EQ(r.missed, 0u) << r.sample;
    EXPECT_EQ(t.channel(0, 2).invalid, 10u);
    EXPECT_EQ(t.channel(1, 4).invalid, 10u);
    EXPECT_EQ(t.channel(0, 0).invalid, 0u);
    EXPECT_EQ(t.channel(1, 0).invalid, 0u);
    EXPECT_DOUBLE_EQ(t.channel(1, 4).lastChange, host);
}

TEST(TickTracker, WithoutAMovingTimeTheHostClockCountsTheTicks) {
    TickTracker t;
    std::vector<Row> rows;
    auto feed = [&](double host, const Snapshot& s) {
        if (auto r = t.Feed(host, s)) rows.push_back(*r);
    };
    Snapshot flagged = At(500);
    flagged.nChannelError[0] = 1;  // only a flag changed
    feed(1.999, At(400));
    feed(2.0, At(500));      // the first row: sample 0, no gap by definition
    feed(2.003, flagged);    // 3 ms by the host clock, no time moved
    feed(2.004, At(30000));  // time words far ahead of the host clock: not a clock
    feed(2.005, At(30100));
    if (auto r = t.Finish()) rows.push_back(*r);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[1].missed, 2u);
    EXPECT_EQ(rows[2].missed, 0u);
    EXPECT_EQ(rows[3].missed, 0u);
    EXPECT_EQ(rows[3].sample, 5u);
    EXPECT_EQ(t.gaps(), 1u);
    EXPECT_EQ(t.missed(), 2u);
}

// The host time is when the reader saw a tick: a reader descheduled between
// reading and stamping makes one interval look long and the next short. The
// card's clock still counts the ticks.
TEST(TickTracker, AReaderStampedLateDoesNotHideAGap) {
    TickTracker t;
    std::vector<Row> rows;
    auto feed = [&](double host, uint32_t counts) {
        if (auto r = t.Feed(host, At(counts))) rows.push_back(*r);
    };
    feed(1.0, 100);
    feed(1.001, 200);
    feed(1.006, 300);   // stamped 4 ms late
    feed(1.0063, 600);  // three ticks on, 0.3 ms later by the host clock
    feed(1.0073, 700);
    if (auto r = t.Finish()) rows.push_back(*r);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[1].missed, 0u);
    EXPECT_EQ(rows[2].missed, 2u);
    EXPECT_EQ(rows[3].missed, 0u);
}

TEST(Csv, RoundTripIsExactToTheBit) {
    const std::string path = TempPath("roundtrip.csv");
    const double awkward[] = {0.1 + 0.2, 359.99999999999994, 360.0, 5e-324, 655.35,
                              0.0, -0.0, 1.0 / 3.0, 123.456789012345678, 2.2250738585072014e-308};
    std::vector<Row> rows;
    for (int i = 0; i < 3; ++i) {
        Row r;
        r.hostTime = 1766067000.123456 + i;
        r.sample = 7 + i * 3;
        r.missed = i == 2 ? 2 : 0;
        r.readerPauseUs = 150 + i;
        for (int c = 0; c < kCardCount; ++c) {
            for (int k = 0; k < kChannelCount; ++k) {
                r.values.dAngle[c][k] = awkward[(c * 5 + k + i) % 10];
                r.values.dTime[c][k] = awkward[(c * 5 + k + i + 3) % 10];
            }
        }
        r.values.nChannelError[i] = 1;
        rows.push_back(r);
    }
    {
        CsvWriter w(path);
        for (const auto& r : rows) w.Write(r);
    }
    const auto back = ReadCsv(path);
    ASSERT_EQ(back.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(back[i].sample, rows[i].sample);
        EXPECT_EQ(back[i].missed, rows[i].missed);
        EXPECT_EQ(back[i].readerPauseUs, rows[i].readerPauseUs);
        EXPECT_NEAR(back[i].hostTime, rows[i].hostTime, 1e-6);
        EXPECT_TRUE(back[i].values.SameDataAs(rows[i].values)) << "row " << i;
    }
    std::ifstream in(path);
    std::string header;
    std::getline(in, header);
    EXPECT_EQ(header.rfind("host_time,sample,missed,reader_pause_us,angle_0_0,", 0), 0u) << header;
    EXPECT_NE(header.find(",time_1_4,flag_0_0,"), std::string::npos);
    unlink(path.c_str());
}

TEST(Csv, DamagedRecordingsNameTheLine) {
    const std::string path = TempPath("bad.csv");
    Row r;
    const std::string good = CsvLine(r);
    struct Case {
        std::string text;
        const char* message;
    } cases[] = {
        {"", "empty"},
        {"a,b,c\n", "header"},
        {CsvHeader() + "\n" + good + "\n1,2,3\n", "line 3"},
        {CsvHeader() + "\n" + good.substr(0, good.size() - 1) + "x\n", "line 2"},
        {CsvHeader() + "\nx" + good + "\n", "line 2"},
    };
    for (const auto& c : cases) {
        std::ofstream(path) << c.text;
        try {
            ReadCsv(path);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const HostError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    unlink(path.c_str());
    EXPECT_THROW(ReadCsv(path), HostError);
}

// A recording cut by a kill, or with a row whose host time is no number,
// is plotted from its complete rows; what was skipped is counted and the
// first such line named. The plot used to refuse the whole file.
TEST(Csv, ForPlottingTheCompleteRowsAreKeptAndTheRestCounted) {
    const std::string path = TempPath("cut.csv");
    Row r;
    r.hostTime = 1766067000.5;
    const std::string good = CsvLine(r);
    Row nan = r;
    nan.hostTime = std::nan("");
    const std::string head = CsvHeader() + "\n" + good + "\n" + good + "\n";
    struct Case {
        const char* what;
        std::string text;
        size_t rows;
        uint64_t cut, noTime;
        const char* first;  // in firstCut, or the line of the first row without a time
    } cases[] = {
        {"whole", head, 2, 0, 0, ""},
        {"cut in the middle of a number", head + good.substr(0, 40), 2, 1, 0, "line 4: expected 29 columns"},
        {"cut right before the end of line", head + good, 2, 1, 0, "line 4: cut short (no end of line)"},
        {"a damaged line in the middle", CsvHeader() + "\n" + good + "\n1,2,3\n" + good + "\n", 2, 1, 0,
         "line 3: expected 29 columns, found 3"},
        {"a row without a time", head + CsvLine(nan) + "\n" + good + "\n", 3, 0, 1, "4"},
    };
    for (const auto& c : cases) {
        std::ofstream(path, std::ios::binary) << c.text;
        const CsvRows got = ReadCsvComplete(path);
        EXPECT_EQ(got.rows.size(), c.rows) << c.what;
        EXPECT_EQ(got.cut, c.cut) << c.what;
        EXPECT_EQ(got.noTime, c.noTime) << c.what;
        if (c.cut > 0) {
            EXPECT_NE(got.firstCut.find(c.first), std::string::npos) << c.what << ": " << got.firstCut;
        }
        if (c.noTime > 0) {
            EXPECT_EQ(std::to_string(got.firstNoTime), c.first) << c.what;
        }
        for (const Row& row : got.rows) EXPECT_EQ(row.hostTime, r.hostTime) << c.what;
    }
    unlink(path.c_str());
}

// An endless line (/dev/zero) is refused at the line limit, by the strict
// reader and by the plot's, instead of being read until memory runs out.
TEST(Csv, AnEndlessLineIsRefusedAtTheLimit) {
    const std::string path = TempPath("long.csv");
    std::ofstream(path) << CsvHeader() << "\n" << std::string(kMaxCsvLineBytes + 1, '1') << "\n";
    for (const std::string& file : {std::string("/dev/zero"), path}) {
        for (bool lenient : {false, true}) {
            try {
                lenient ? ReadCsvComplete(file).rows : ReadCsv(file);
                ADD_FAILURE() << file << " was read";
            } catch (const HostError& e) {
                EXPECT_NE(std::string(e.what()).find("is longer than 4096 bytes"), std::string::npos) << e.what();
            }
        }
    }
    unlink(path.c_str());
}

namespace {

// What the process publishes: at each tick (host time in ms) the transfer
// armed at the tick before, sampled 0.2 ms after it was armed. The first
// tick publishes the transfer armed during start-up, at `startUpMs`.
struct Publication {
    double atMs;
    uint32_t counts;  // card time count of its samples (10 us per count)
};
std::vector<Publication> Ticks(const std::vector<double>& tickMs, double startUpMs) {
    std::vector<Publication> out;
    double armed = startUpMs;
    for (double t : tickMs) {
        out.push_back({t, static_cast<uint32_t>(std::llround((armed + 0.2) * 100))});
        armed = t;
    }
    return out;
}
// Ticks every 1 ms from `fromMs` to `toMs` (both included).
std::vector<double> Every(double fromMs, double toMs) {
    std::vector<double> t;
    for (double x = fromMs; x <= toMs + 1e-9; x += 1.0) t.push_back(x);
    return t;
}
std::vector<double> Join(std::vector<double> a, const std::vector<double>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A reader that polls every 0.2 ms (each read taking 10 us), except in the
// windows it is away, feeds the tracker; returns the rows. The run ends at
// `endMs` (0: no end given).
std::vector<Row> Watch(TickTracker& t, const std::vector<Publication>& pubs,
                       const std::vector<std::pair<double, double>>& awayMs = {}, double endMs = 0) {
    std::vector<Row> rows;
    Snapshot current;  // the zeroed block before the first tick
    size_t next = 0;
    for (double now = pubs.front().atMs - 0.5; now < pubs.back().atMs + 2.0; now += 0.2) {
        for (const auto& [from, to] : awayMs) {
            if (now >= from && now < to) now = to;
        }
        while (next < pubs.size() && pubs[next].atMs <= now) {
            current = At(pubs[next].counts, pubs[next].counts * 0.001);
            ++next;
        }
        if (auto r = t.Feed(now * 1e-3, (now + 0.01) * 1e-3, current)) rows.push_back(*r);
    }
    if (auto r = t.Finish(endMs * 1e-3)) rows.push_back(*r);
    return rows;
}

}  // namespace

// Gaps count the ticks whose values the recording lacks, by the card's
// clock where it can tell and the host clock where it cannot; the time
// before the timer's first expiry (start-up) is no gap.
TEST(TickTracker, GapsCountWhatWasLostButNotTheStartUp) {
    struct Case {
        const char* what;
        std::vector<Publication> pubs;
        std::vector<std::pair<double, double>> away;
        uint64_t missed, gaps;
    } cases[] = {
        {"steady ticks", Ticks(Every(100, 200), 99), {}, 0, 0},
        // Every run used to start with a false gap of 5 to 35 ticks.
        {"the start-up transfer armed 30 ms before the first tick", Ticks(Every(100, 200), 70), {}, 0, 0},
        {"the start-up transfer armed 600 ms before", Ticks(Every(1000, 1100), 400), {}, 0, 0},
        // The process stopped (SIGSTOP) or stalled in a write: its skipped
        // ticks are one gap, by the host clock, once; the first tick after
        // it publishes the transfer armed before it, the next one the
        // transfer armed after it (that jump is no second gap).
        {"a process stopped for 10 ms", Ticks(Join(Every(100, 150), Every(160, 200)), 99), {}, 9, 1},
        {"a process stopped for 2 s", Ticks(Join(Every(100, 150), Every(2150, 2200)), 99), {}, 1999, 1},
        {"a process stopped for 700 ms twice",
         Ticks(Join(Join(Every(100, 150), Every(850, 900)), Every(1600, 1650)), 99), {}, 2 * 699, 2},
        // The machine was away: the process ticked on, nothing new was
        // published; the first transfer after it was armed at the tick before.
        {"a machine outage of 400 ms",
         [] {
             auto p = Ticks(Every(100, 600), 99);
             p.erase(p.begin() + 51, p.begin() + 450);  // ticks 151..549 published nothing new
             return p;
         }(),
         {}, 399, 1},
        {"a machine outage of 3 s",
         [] {
             auto p = Ticks(Every(100, 3200), 99);
             p.erase(p.begin() + 51, p.begin() + 3050);
             return p;
         }(),
         {}, 2999, 1},
        {"the reader away for 50 ms", Ticks(Every(100, 300), 99), {{150.1, 200.1}}, 49, 1},
        {"the reader away for 1.2 s over a 1 s outage",
         [] {
             auto p = Ticks(Every(100, 1400), 99);
             p.erase(p.begin() + 51, p.begin() + 1050);
             return p;
         }(),
         {{150.1, 1250.1}}, 1099, 1},
    };
    for (const auto& c : cases) {
        TickTracker t;
        const auto rows = Watch(t, c.pubs, c.away);
        ASSERT_FALSE(rows.empty()) << c.what;
        EXPECT_EQ(t.missed(), c.missed) << c.what;
        EXPECT_EQ(t.gaps(), c.gaps) << c.what;
        uint64_t sum = 0;
        for (size_t i = 0; i < rows.size(); ++i) {
            sum += rows[i].missed;
            if (i > 0) {
                EXPECT_EQ(rows[i].sample, rows[i - 1].sample + rows[i].missed + 1) << c.what;
            }
        }
        EXPECT_EQ(sum, c.missed) << c.what << ": the CSV's missed column and the summary agree";
    }
}

// Ticks that should have come after the last row (the process stopped
// publishing long before the run ended, as when its console write blocked)
// are missed too: one gap without a row, in the totals.
TEST(TickTracker, TicksMissedAfterTheLastRowAreCounted) {
    struct Case {
        double endMs;  // when the stop was written; the last tick published at 200 ms
        uint64_t after;
    } cases[] = {{0, 0}, {200.5, 0}, {201.5, 0}, {203.5, 0}, {300, 99}, {1200, 999}};
    for (const auto& c : cases) {
        TickTracker t;
        const auto rows = Watch(t, Ticks(Every(100, 200), 99), {}, c.endMs);
        ASSERT_EQ(rows.size(), 101u);
        for (const Row& r : rows) EXPECT_EQ(r.missed, 0u) << c.endMs;
        EXPECT_EQ(t.afterLastRow(), c.after) << c.endMs;
        EXPECT_EQ(t.missed(), c.after) << c.endMs;
        EXPECT_EQ(t.gaps(), c.after > 0 ? 1u : 0u) << c.endMs;
    }
}
