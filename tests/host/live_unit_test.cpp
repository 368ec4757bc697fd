// The live outputs' parts: the feed's batches (a reader that falls behind
// gets the present and a count of what it missed), the validity mask, the
// JSON of a tick and of the page's batch, and the parsing of the outputs'
// addresses.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <set>

#include "host/live.h"
#include "host/stream_mqtt.h"
#include "host/stream_udp.h"
#include "host/timing.h"
#include "host/web/access.h"

using namespace bisshost;
using nlohmann::json;

namespace {

Row RowNumber(uint64_t n) {
    Row r;
    r.sample = n;
    r.hostTime = 1700000000.0 + static_cast<double>(n) * 0.001;
    r.values.dTime[1][0] = static_cast<double>(n % 65536) * 0.01;
    return r;
}

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

struct SinceCase {
    const char* what;
    uint64_t pushed, cursor;
    size_t maxRows, maxLag;
    uint64_t first, count, skipped;
};

class FeedSince : public ::testing::TestWithParam<SinceCase> {};

TEST_P(FeedSince, GivesTheRowsItShould) {
    const SinceCase& c = GetParam();
    LiveFeed feed(100);
    for (uint64_t i = 0; i < c.pushed; ++i) feed.Push(RowNumber(i));
    const LiveFeed::Batch b = feed.Since(c.cursor, c.maxRows, c.maxLag);
    ASSERT_EQ(b.rows.size(), c.count) << c.what;
    EXPECT_EQ(b.skipped, c.skipped) << c.what;
    for (size_t i = 0; i < b.rows.size(); ++i) EXPECT_EQ(b.rows[i].row.sample, c.first + i) << c.what;
    EXPECT_EQ(b.next, c.count > 0 ? c.first + c.count : std::max(c.cursor, c.pushed)) << c.what;
    // Every row after the cursor is either in the batch, skipped, or still to come.
    EXPECT_EQ(c.cursor + b.skipped + b.rows.size(), b.next) << c.what;
    // The same into a batch its reader keeps, which held an earlier one.
    LiveFeed::Batch kept;
    kept.rows.resize(3, LiveRow{RowNumber(999), 7});
    kept.skipped = 42;
    kept.next = 4242;
    feed.Since(c.cursor, c.maxRows, c.maxLag, kept);
    ASSERT_EQ(kept.rows.size(), b.rows.size()) << c.what;
    for (size_t i = 0; i < kept.rows.size(); ++i) {
        EXPECT_EQ(kept.rows[i].row.sample, b.rows[i].row.sample) << c.what;
        EXPECT_EQ(kept.rows[i].invalid, b.rows[i].invalid) << c.what;
    }
    EXPECT_EQ(kept.skipped, b.skipped) << c.what;
    EXPECT_EQ(kept.next, b.next) << c.what;
}

// A reader that keeps its batch gets every later one in the same storage,
// made large enough for a full batch before the feed's lock was taken: the
// reader's Push never waits on an allocation.
TEST(Feed, ABatchKeptByItsReaderIsRefilledInItsOwnStorage) {
    LiveFeed feed(100);
    LiveFeed::Batch kept;
    feed.Since(0, 50, 80, kept);
    EXPECT_TRUE(kept.rows.empty());
    ASSERT_GE(kept.rows.capacity(), 50u) << "room for a full batch even when none waits";
    const LiveRow* storage = kept.rows.data();
    for (uint64_t i = 0; i < 250; ++i) {
        feed.Push(RowNumber(i));
        feed.Since(kept.next, 50, 80, kept);
        ASSERT_EQ(kept.rows.data(), storage) << "push " << i;
    }
    // A batch larger than the ring: room for what the ring can hold.
    LiveFeed::Batch big;
    feed.Since(0, 1000000, 1000000, big);
    EXPECT_EQ(big.rows.size(), 100u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FeedSince,
    ::testing::Values(SinceCase{"nothing new", 10, 10, 50, 80, 0, 0, 0},
                      SinceCase{"all new rows, oldest first", 30, 5, 50, 80, 5, 25, 0},
                      SinceCase{"at most maxRows, the oldest first while within the lag", 70, 0, 50, 80, 0, 50, 0},
                      SinceCase{"behind by more than the lag: the newest, the rest skipped", 95, 0, 10, 80, 85, 10, 85},
                      SinceCase{"behind the ring: what it lost is skipped", 250, 20, 200, 1000, 150, 100, 130}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(Feed, ValidityMaskFlagsCardZeroAndCardOneTimesThatStoodStill) {
    Snapshot before, now;
    now.nChannelError[2] = 1;
    EXPECT_EQ(InvalidMask(nullptr, now), 1u << 2);
    // Nothing moved: card 1 is not called stale on its own.
    EXPECT_EQ(InvalidMask(&before, now), 1u << 2);
    now.dTime[0][0] = 1.0;   // a card 0 time moved
    now.dTime[1][3] = 2.0;   // card 1 channel 3 moved, the others stood still
    EXPECT_EQ(InvalidMask(&before, now), (1u << 2) | (1u << 5) | (1u << 6) | (1u << 7) | (1u << 9));
    LiveFeed feed;
    feed.Push(Row{.values = before});
    feed.Push(Row{.values = now});
    EXPECT_EQ(feed.Since(1, 10, 10).rows.at(0).invalid, InvalidMask(&before, now));
}

TEST(Json, ATickIsExactNestedAsPlotJugglerReadsItAndNullWhereNoNumber) {
    Row r;
    r.hostTime = 1718000000.123456;
    r.sample = 4242;
    r.missed = 3;
    for (int c = 0; c < 2; ++c) {
        for (int k = 0; k < 5; ++k) {
            r.values.dAngle[c][k] = std::nextafter(100.0 * c + k + 0.1, 1000.0);
            r.values.dTime[c][k] = 655.35 - k * 0.01;
        }
    }
    r.values.dAngle[1][4] = std::nan("");
    r.values.nChannelError[3] = 1;
    const json j = json::parse(TickJson(r));
    EXPECT_DOUBLE_EQ(j.at("timestamp").get<double>(), 1718000000.123456);
    EXPECT_EQ(j.at("sample"), 4242);
    EXPECT_EQ(j.at("missed"), 3);
    for (int c = 0; c < 2; ++c) {
        for (int k = 0; k < 5; ++k) {
            const json& ch = j.at("card" + std::to_string(c)).at("ch" + std::to_string(k));
            if (c == 1 && k == 4) {
                EXPECT_TRUE(ch.at("angle").is_null());
            } else {
                EXPECT_TRUE(SameBits(ch.at("angle").get<double>(), r.values.dAngle[c][k])) << c << k;
            }
            EXPECT_TRUE(SameBits(ch.at("time").get<double>(), r.values.dTime[c][k])) << c << k;
            EXPECT_EQ(ch.contains("flag"), c == 0);
        }
    }
    EXPECT_EQ(j.at("card0").at("ch3").at("flag"), 1);
}

TEST(Json, ThePagesBatchCarriesRowsSkipsAndTheTableAsTheTerminalRoundsIt) {
    LiveFeed feed;
    Row r = RowNumber(7);
    r.missed = 2;
    r.values.dAngle[0][1] = 359.99995;  // rounds up at 4 decimals, as printf does
    feed.Push(r);
    LiveStatus st;
    st.view.latest = r.values;
    st.view.started = true;
    st.at = 10.0;
    st.view.stats[0][1].lastChange = 9.5;
    st.ended = true;
    st.exitCode = 0;
    st.endText = "exited with code 0: stopped on request \"quoted\"";
    LiveFeed::Batch b = feed.Since(0, 10, 10);
    b.skipped = 4;
    const json j = json::parse(PageBatchJson(b, 9, st, 11.0));
    EXPECT_EQ(j.at("skipped"), 4);
    EXPECT_EQ(j.at("skipped_total"), 9);
    ASSERT_EQ(j.at("rows").size(), 1u);
    const json& row = j.at("rows")[0];
    ASSERT_EQ(row.size(), 14u);
    EXPECT_EQ(row[0], 7);
    EXPECT_EQ(row[1], 2);
    EXPECT_TRUE(SameBits(row[4].get<double>(), 359.99995));
    const json& s = j.at("status");
    EXPECT_EQ(s.at("channels")[1].at("angle"), AngleText(359.99995));
    EXPECT_DOUBLE_EQ(s.at("channels")[1].at("age_ms").get<double>(), 500.0);
    EXPECT_TRUE(s.at("channels")[1].at("stale").get<bool>());
    EXPECT_EQ(s.at("channels")[5].at("flag"), "-");
    EXPECT_EQ(s.at("exit_code"), 0);
    EXPECT_EQ(s.at("end_text"), st.endText);
    EXPECT_TRUE(s.at("timing").is_null());
}

TEST(Access, TokensAreRandomHexAndCompareOnlyWhenEqual) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        const std::string t = web::NewToken();
        ASSERT_EQ(t.size(), 32u);
        EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
        seen.insert(t);
    }
    EXPECT_EQ(seen.size(), 20u);
    const std::string t = *seen.begin();
    EXPECT_TRUE(web::TokenMatches(t, t));
    EXPECT_FALSE(web::TokenMatches("", t));
    EXPECT_FALSE(web::TokenMatches(t.substr(0, 31), t));
    EXPECT_FALSE(web::TokenMatches(t + "0", t));
    std::string flipped = t;
    flipped[31] = flipped[31] == 'a' ? 'b' : 'a';
    EXPECT_FALSE(web::TokenMatches(flipped, t));
    EXPECT_FALSE(web::TokenMatches("", ""));  // a server without a token matches nothing
}

TEST(Access, HostAndOriginRules) {
    EXPECT_TRUE(web::HostAllowed("127.0.0.1:8080", 8080, false));
    EXPECT_TRUE(web::HostAllowed("localhost:8080", 8080, false));
    EXPECT_TRUE(web::HostAllowed(nullptr, 8080, false));
    EXPECT_FALSE(web::HostAllowed("127.0.0.1:8081", 8080, false));
    EXPECT_FALSE(web::HostAllowed("attacker.example:8080", 8080, false));
    EXPECT_TRUE(web::HostAllowed("rig7.lab:8080", 8080, true));
    EXPECT_TRUE(web::OriginAllowed(nullptr, "127.0.0.1:8080"));
    EXPECT_TRUE(web::OriginAllowed("http://127.0.0.1:8080", "127.0.0.1:8080"));
    EXPECT_FALSE(web::OriginAllowed("http://attacker.example", "127.0.0.1:8080"));
    EXPECT_FALSE(web::OriginAllowed("null", "127.0.0.1:8080"));
    EXPECT_FALSE(web::OriginAllowed("https://127.0.0.1:8080", "127.0.0.1:8080"));
    EXPECT_FALSE(web::OriginAllowed("http://127.0.0.1:8080", nullptr));
}

TEST(Access, WebAddresses) {
    EXPECT_EQ(web::ParseWebAddress("8080").address, "127.0.0.1");
    EXPECT_EQ(web::ParseWebAddress("8080").port, 8080);
    EXPECT_FALSE(web::ParseWebAddress("8080").NeedsToken());
    EXPECT_TRUE(web::ParseWebAddress("0.0.0.0:80").NeedsToken());
    EXPECT_TRUE(web::ParseWebAddress("127.0.0.2:0").NeedsToken());
    EXPECT_EQ(web::ParseWebAddress("0").port, 0);
    for (const char* bad : {"", "x", "65536", "-1", "1.2.3:80", "localhost:80", "127.0.0.1:", ":80", "80 "}) {
        EXPECT_THROW(web::ParseWebAddress(bad), HostError) << bad;
    }
}

TEST(Streams, UdpTargetsAndMqttUrlsNeverShowThePassword) {
    EXPECT_EQ(ntohs(ParseUdpTarget("9870").sin_port), 9870);
    EXPECT_EQ(ParseUdpTarget("9870").sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(ntohs(ParseUdpTarget("localhost:1").sin_port), 1);
    for (const char* bad : {"", "0", "65536", "x:9", ":9", "9x"}) EXPECT_THROW(ParseUdpTarget(bad), HostError) << bad;

    const MqttUrl u = ParseMqttUrl("mqtt://lab%40x:s3cr%3At@broker.lab:1884");
    EXPECT_EQ(u.host, "broker.lab");
    EXPECT_EQ(u.port, 1884);
    EXPECT_EQ(u.user, "lab@x");
    EXPECT_EQ(u.password, "s3cr:t");
    EXPECT_EQ(u.Shown(), "mqtt://lab@x@broker.lab:1884");
    EXPECT_EQ(ParseMqttUrl("mqtt://h").port, 1883);
    EXPECT_TRUE(ParseMqttUrl("mqtts://h").tls);
    EXPECT_EQ(ParseMqttUrl("mqtts://h").port, 8883);
    for (const char* bad : {"", "http://h", "mqtt://", "mqtt://h:0", "mqtt://h:x", "mqtt://h/topic", "mqtt://u:p@"}) {
        EXPECT_THROW(ParseMqttUrl(bad), HostError) << bad;
    }
}

TEST(Json, TimingFiguresForThePageOnlyWhenTheProcessPublishesThem) {
    EXPECT_EQ(TimingStatusJson(std::nullopt), "null");
    TimingFigures f;
    EXPECT_EQ(TimingStatusJson(f), "null") << "an object no process has taken";
    f.writerPid = 1234;
    f.ticks = 1000;
    f.overruns = 2;
    f.policy = 1;
    f.priority = 80;
    f.cpu = 3;
    f.maxLatencyNs = 61000;
    f.histogram.assign(kTimingBuckets + 1, 0);
    f.histogram[10] = 500;
    f.histogram[20] = 499;
    f.histogram[60] = 1;
    const json j = json::parse(TimingStatusJson(f));
    EXPECT_EQ(j.at("ticks"), 1000);
    EXPECT_EQ(j.at("overruns"), 2);
    EXPECT_EQ(j.at("p50_us"), 10);
    EXPECT_EQ(j.at("p99_us"), 20);
    EXPECT_EQ(j.at("p999_us"), 20);
    EXPECT_EQ(j.at("max_latency_ns"), 61000);
    EXPECT_EQ(j.at("policy"), PolicyName(1));
    EXPECT_EQ(j.at("cpu"), 3);
    f.histogram.assign(kTimingBuckets + 1, 0);
    EXPECT_TRUE(json::parse(TimingStatusJson(f)).at("p50_us").is_null());
}

// Every JSON string the page and the streams get is valid UTF-8: a byte
// that is not part of well-formed UTF-8 (in a block or machine name, a
// recording's path) becomes U+FFFD. Such bytes used to pass through, and
// a browser then dropped every WebSocket text frame that carried them.
TEST(Json, StringsAreAlwaysValidUtf8) {
    const std::string fffd = "\\ufffd";
    struct Case {
        const char* what;
        std::string text, json;
    } cases[] = {
        {"ASCII", "rig 7", "\"rig 7\""},
        {"quote, backslash, control", "a\"b\\c\x01", "\"a\\\"b\\\\c\\u0001\""},
        {"two bytes", "\xc3\xa9", "\"\xc3\xa9\""},
        {"three bytes", "\xe2\x82\xac", "\"\xe2\x82\xac\""},
        {"four bytes", "\xf0\x9d\x84\x9e", "\"\xf0\x9d\x84\x9e\""},
        {"a byte never used", "a\xff" "b", "\"a" + fffd + "b\""},
        {"a stray continuation byte", "a\x80", "\"a" + fffd + "\""},
        {"cut at the end", "x\xc3", "\"x" + fffd + "\""},
        {"cut before a character", "\xe2\x82x", "\"" + fffd + fffd + "x\""},
        {"overlong two bytes", "\xc0\xaf", "\"" + fffd + fffd + "\""},
        {"overlong three bytes", "\xe0\x80\xaf", "\"" + fffd + fffd + fffd + "\""},
        {"overlong four bytes", "\xf0\x80\x80\xaf", "\"" + fffd + fffd + fffd + fffd + "\""},
        {"a surrogate", "\xed\xa0\x80", "\"" + fffd + fffd + fffd + "\""},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\""},
        {"the last code points", "\xed\x9f\xbf\xf4\x8f\xbf\xbf", "\"\xed\x9f\xbf\xf4\x8f\xbf\xbf\""},
    };
    for (const auto& c : cases) {
        const std::string out = JsonString(c.text);
        EXPECT_EQ(out, c.json) << c.what;
        // nlohmann's parser refuses a string that is not UTF-8, as a browser does.
        EXPECT_NO_THROW(json::parse(out)) << c.what;
    }
    // In the page's status, too.
    LiveStatus st;
    st.block = "bad\xff";
    st.record = "/tmp/\xc3(.csv";
    EXPECT_NO_THROW(json::parse(StatusJson(st, 0.0)));
}

// An acknowledgement after a lost connection reset the count of messages
// in flight does not take it below 0 (where it used to go: the publisher
// then counted fewer in flight than there were, and the end's wait for
// the broker's acknowledgements stopped early).
TEST(Streams, TheMqttInFlightCountNeverGoesBelowZero) {
    InFlightCount n;
    n.Add();
    n.Add();
    n.Reset();  // the connection was lost
    n.Done();   // one of the two is acknowledged after all
    EXPECT_EQ(n.value(), 0);
    n.Add();
    EXPECT_EQ(n.value(), 1);
    n.Done();
    n.Done();
    EXPECT_EQ(n.value(), 0);
}
