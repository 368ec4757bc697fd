// The live outputs end to end, with the real parts: bisshost run on a
// simulated machine with a page in headless Chromium, a UDP socket, and a
// mosquitto broker on a free loopback port; what each received is compared
// with the CSV recording of the same run, tick for tick.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "host/block.h"
#include "host/live.h"
#include "host/recorder.h"
#include "host/stream_mqtt.h"
#include "host/timing.h"
#include "sim/machine.h"
#include "tests/host/known_machine.h"
#include "tests/support/block.h"
#include "tests/support/child.h"
#include "tests/support/wait.h"

using namespace bisshost;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::BinDir;
using testsupport::Child;

namespace {

std::string TempPath(const std::string& tail) {
    return "/tmp/bisshost-live-" + std::to_string(getpid()) + "-" + tail;
}

std::string Capture(const std::string& out, const std::string& pattern) {
    std::smatch m;
    if (std::regex_search(out, m, std::regex(pattern))) return m[1];
    return {};
}

// A tick as TickJson sent it equals the recording's row, bit for bit.
void ExpectTickIsRow(const json& t, const Row& r, const std::string& where) {
    ASSERT_EQ(t.at("sample").get<uint64_t>(), r.sample) << where;
    ASSERT_EQ(t.at("missed").get<uint32_t>(), r.missed) << where;
    ASSERT_TRUE(Same(t.at("timestamp").get<double>(), r.hostTime)) << where;
    for (int c = 0; c < 2; ++c) {
        for (int k = 0; k < 5; ++k) {
            const json& ch = t.at("card" + std::to_string(c)).at("ch" + std::to_string(k));
            ASSERT_TRUE(Same(ch.at("angle").get<double>(), r.values.dAngle[c][k])) << where << " card " << c << " ch " << k;
            ASSERT_TRUE(Same(ch.at("time").get<double>(), r.values.dTime[c][k])) << where << " card " << c << " ch " << k;
            if (c == 0) {
                ASSERT_EQ(ch.at("flag").get<int>(), r.values.nChannelError[k]) << where << " ch " << k;
            } else {
                ASSERT_FALSE(ch.contains("flag")) << where;
            }
        }
    }
}

int FreeTcpPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

bool Connectable(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// mosquitto on a loopback port of its own, started and stopped by the test.
class Broker {
public:
    Broker() : port_(FreeTcpPort()), conf_(TempPath("mosquitto-" + std::to_string(port_) + ".conf")) {
        std::ofstream(conf_) << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\npersistence false\n";
        Start();
    }
    ~Broker() {
        Stop();
        std::remove(conf_.c_str());
    }
    void Start() {
        child_ = std::make_unique<Child>(std::vector<std::string>{"/usr/sbin/mosquitto", "-c", conf_});
        EXPECT_TRUE(testsupport::WaitFor([&] { return Connectable(port_); }, 10s)) << child_->Err();
    }
    void Stop() {
        if (!child_) return;
        kill(child_->pid(), SIGTERM);
        child_->Wait(10s);
        child_.reset();
    }
    int port() const { return port_; }

private:
    int port_;
    std::string conf_;
    std::unique_ptr<Child> child_;
};

// A subscriber to PREFIX/# that keeps every message (and subscribes again
// after a reconnect).
class Subscriber {
public:
    struct Message {
        std::string topic, payload;
        bool retained;
    };
    Subscriber(int port, const std::string& prefix) : filter_(prefix + "/#") {
        mosquitto_lib_init();
        mosq_ = mosquitto_new(nullptr, true, this);
        mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void* self, int rc) {
            if (rc == 0) mosquitto_subscribe(m, nullptr, static_cast<Subscriber*>(self)->filter_.c_str(), 1);
        });
        mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
            ++static_cast<Subscriber*>(self)->subscribed_;
        });
        mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
            auto* s = static_cast<Subscriber*>(self);
            std::lock_guard<std::mutex> lock(s->mutex_);
            s->messages_.push_back({m->topic, std::string(static_cast<const char*>(m->payload), m->payloadlen), m->retain});
        });
        mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
        mosquitto_connect(mosq_, "127.0.0.1", port, 10);
        mosquitto_loop_start(mosq_);
        EXPECT_TRUE(testsupport::WaitFor([&] { return subscribed_ > 0; }, 10s));
    }
    ~Subscriber() {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
        mosquitto_lib_cleanup();
    }
    std::vector<Message> messages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    // The payload of the last message on `topic`, empty for none.
    std::string Last(const std::string& topic) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto m = messages_.rbegin(); m != messages_.rend(); ++m) {
            if (m->topic == topic) return m->payload;
        }
        return {};
    }
    int subscribed() const { return subscribed_.load(); }

private:
    std::string filter_;
    mosquitto* mosq_ = nullptr;
    std::atomic<int> subscribed_{0};
    std::mutex mutex_;
    std::vector<Message> messages_;
};

// The ticks of every PREFIX/ticks message, in order.
std::vector<json> Ticks(const std::vector<Subscriber::Message>& messages, const std::string& prefix) {
    std::vector<json> ticks;
    for (const auto& m : messages) {
        if (m.topic != prefix + "/ticks") continue;
        const json batch = json::parse(m.payload);
        for (const json& t : batch.at("ticks")) ticks.push_back(t);
    }
    return ticks;
}

// The ticks of the messages after the first `from`.
std::vector<json> TicksAfter(Subscriber& sub, size_t from, const std::string& prefix) {
    const auto all = sub.messages();
    return Ticks(std::vector<Subscriber::Message>(all.begin() + static_cast<long>(std::min(from, all.size())), all.end()),
                 prefix);
}

// Ticks received are the rows of the recording with the same sample
// numbers, consecutive rows; returns the index of the first one's row.
size_t ExpectTicksAreRows(const std::vector<json>& ticks, const std::vector<Row>& rows, size_t from = 0) {
    EXPECT_FALSE(ticks.empty());
    if (ticks.empty()) return 0;
    size_t i = from;
    while (i < rows.size() && rows[i].sample != ticks[0].at("sample").get<uint64_t>()) ++i;
    EXPECT_LT(i, rows.size()) << "the first tick received is no row of the recording";
    const size_t first = i;
    for (size_t t = 0; t < ticks.size() && i < rows.size(); ++t, ++i) {
        ExpectTickIsRow(ticks[t], rows[i], "tick " + std::to_string(t) + " / row " + std::to_string(i));
        if (::testing::Test::HasFatalFailure()) return first;
    }
    return first;
}

}  // namespace

TEST(LivePage, ChromiumSeesTheBlocksValuesDrawsEveryStripAndItsStopEndsTheRunWithZero) {
    const std::string machineName = testsupport::UniqueName("hostpagemachine");
    auto machine = rtsim::Machine::Start(machineName, MachineConfig());
    const std::string csv = TempPath("page.csv");
    const std::string screenshot = std::string(BISS_ARTIFACT_DIR) + "/live_page.png";
    std::filesystem::remove(screenshot);

    Child host({BinDir() + "/bisshost", "run", "--machine", machineName, "--plain", "--record", csv, "--web", "0"});
    ASSERT_TRUE(host.WaitForOutput("live page at ", 20s)) << host.Out() << host.Err();
    ASSERT_TRUE(host.WaitForOutput("on block ", 20s));
    const std::string url = Capture(host.Out(), "live page at (http://127\\.0\\.0\\.1:\\d+/)\\n");
    ASSERT_FALSE(url.empty()) << host.Out();

    Child browser({"/usr/bin/env", "node", BISS_PAGE_CHECK, url, screenshot},
                  {{"NODE_PATH", BISS_NODE_MODULES}});
    const auto bst = browser.Wait(120s);
    ASSERT_TRUE(bst.exited && bst.code == 0) << browser.Out() << browser.Err();
    const json seen = json::parse(browser.Out());
    const auto st = host.Wait(30s);
    const std::string out = host.Out();
    ASSERT_TRUE(st.exited) << out;
    EXPECT_EQ(st.code, 0) << out << host.Err();
    EXPECT_NE(out.find("stop requested (stop from the live page)"), std::string::npos) << out;
    EXPECT_TRUE(seen.at("errors").empty()) << seen.dump();

    // The table: card 0's fixed words exactly as the terminal view rounds
    // them, its invalid channels flagged and never written.
    const json& table = seen.at("table");
    ASSERT_EQ(table.size(), 10u);
    for (int k = 0; k < 5; ++k) {
        const json& row = table[static_cast<size_t>(k)];
        const uint32_t pos = kChunk[2 * k], status = kChunk[2 * k + 1];
        EXPECT_EQ(row.at("angle"), AngleText(Valid(status) ? Angle(pos) : 0.0)) << "ch " << k;
        EXPECT_EQ(row.at("time"), TimeText(Valid(status) ? Time(status) : 0.0)) << "ch " << k;
        EXPECT_EQ(row.at("flag"), Valid(status) ? "0" : "1") << "ch " << k;
    }
    // The process's timing figures (the run made its timing object).
    EXPECT_EQ(seen.at("timing").get<std::string>().rfind("timer: ", 0), 0u) << seen.at("timing");
    EXPECT_NE(seen.at("timing").get<std::string>().find(" ticks, "), std::string::npos) << seen.at("timing");
    // Every strip has its line drawn.
    ASSERT_EQ(seen.at("linePixels").size(), 10u);
    for (size_t i = 0; i < 10; ++i) EXPECT_GT(seen.at("linePixels")[i].get<int>(), 50) << "strip " << i;
    EXPECT_TRUE(std::filesystem::exists(screenshot));

    // The end as the page shows it, and its counts against the recording.
    EXPECT_EQ(seen.at("exitCode"), "0");
    EXPECT_EQ(seen.at("end"), "bissacq exited with code 0: stopped on request");
    EXPECT_TRUE(seen.at("buttonsDisabled").get<bool>());
    const auto rows = ReadCsv(csv);
    ASSERT_GT(rows.size(), 100u);
    size_t csvGaps = 0;
    for (const Row& r : rows) csvGaps += r.missed > 0 ? 1 : 0;
    const std::string after = Capture(out, "ticks missed, (\\d+) of them after the last row");
    EXPECT_EQ(seen.at("gaps").get<size_t>(), csvGaps + (after.empty() ? 0 : 1)) << out;
    EXPECT_EQ(seen.at("seen").get<size_t>(), rows.size());
    // Card 1 moves: the page's last table is the recording's last row.
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(seen.at("finalTable")[static_cast<size_t>(5 + k)].at("angle"), AngleText(rows.back().values.dAngle[1][k]));
    }
    std::remove(csv.c_str());
}

TEST(LiveUdp, OneDatagramPerTickEqualsTheRecordingTickForTick) {
    const std::string machineName = testsupport::UniqueName("hostudpmachine");
    auto machine = rtsim::Machine::Start(machineName, MachineConfig());
    const std::string csv = TempPath("udp.csv");
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const int big = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    timeval tv{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::atomic<bool> done{false};
    std::vector<std::string> datagrams;
    std::thread receiver([&] {
        std::vector<char> buf(65536);
        while (!done) {
            const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            if (n > 0) datagrams.emplace_back(buf.data(), static_cast<size_t>(n));
        }
    });

    Child host({BinDir() + "/bisshost", "run", "--machine", machineName, "--plain", "--seconds", "1.5", "--record", csv,
                "--udp", "127.0.0.1:" + std::to_string(ntohs(a.sin_port))});
    const auto st = host.Wait(60s);
    const std::string out = host.Out();
    std::this_thread::sleep_for(200ms);
    done = true;
    receiver.join();
    close(fd);
    ASSERT_TRUE(st.exited && st.code == 0) << out << host.Err();

    const auto rows = ReadCsv(csv);
    ASSERT_GT(rows.size(), 100u);
    ASSERT_EQ(datagrams.size(), rows.size()) << out;
    EXPECT_NE(out.find("UDP: " + std::to_string(rows.size()) + " datagrams sent"), std::string::npos) << out;
    for (size_t i = 0; i < rows.size(); ++i) {
        ExpectTickIsRow(json::parse(datagrams[i]), rows[i], "datagram " + std::to_string(i));
        if (HasFatalFailure()) break;
    }
    std::remove(csv.c_str());
}

TEST(LiveMqtt, PublishedTicksEqualTheRecordingAndTheRetainedStatusSaysOfflineWithTheExitCode) {
    Broker broker;
    const std::string prefix = testsupport::UniqueName("rig");
    Subscriber sub(broker.port(), prefix);
    const std::string machineName = testsupport::UniqueName("hostmqttmachine");
    auto machine = rtsim::Machine::Start(machineName, MachineConfig());
    const std::string csv = TempPath("mqtt.csv");

    Child host({BinDir() + "/bisshost", "run", "--machine", machineName, "--plain", "--seconds", "1.5", "--record", csv,
                "--mqtt", "mqtt://127.0.0.1:" + std::to_string(broker.port()), "--topic", prefix});
    const auto st = host.Wait(60s);
    const std::string out = host.Out();
    ASSERT_TRUE(st.exited && st.code == 0) << out << host.Err();
    ASSERT_TRUE(testsupport::WaitFor([&] { return sub.Last(prefix + "/status") == "offline"; }, 10s)) << out;
    ASSERT_TRUE(testsupport::WaitFor([&] { return !sub.Last(prefix + "/exit").empty(); }, 10s));
    const json exitInfo = json::parse(sub.Last(prefix + "/exit"));
    EXPECT_EQ(exitInfo.at("exit_code"), 0);
    EXPECT_EQ(exitInfo.at("end"), "exited with code 0: stopped on request");

    const auto rows = ReadCsv(csv);
    ASSERT_GT(rows.size(), 100u);
    const std::vector<json> ticks = Ticks(sub.messages(), prefix);
    // What was not published is counted, never lost silently.
    const std::string unsent = Capture(out, "ticks published, (\\d+) could not be sent");
    ASSERT_FALSE(unsent.empty()) << out;
    EXPECT_EQ(ticks.size() + std::stoul(unsent), rows.size()) << out;
    EXPECT_EQ(rows.size() - ExpectTicksAreRows(ticks, rows), ticks.size()) << "the ticks run to the last row";
    // A new subscriber gets the retained end.
    Subscriber late(broker.port(), prefix);
    ASSERT_TRUE(testsupport::WaitFor([&] { return late.Last(prefix + "/status") == "offline"; }, 10s));
    std::remove(csv.c_str());
}

TEST(LiveMqtt, ABrokerThatGoesAwayMidRunLosesTheRecordingNothingAndIsReconnected) {
    Broker broker;
    const std::string prefix = testsupport::UniqueName("rig");
    Subscriber sub(broker.port(), prefix);
    const std::string machineName = testsupport::UniqueName("hostmqttaway");
    auto machine = rtsim::Machine::Start(machineName, MachineConfig());
    const std::string csv = TempPath("mqttaway.csv");

    Child host({BinDir() + "/bisshost", "run", "--machine", machineName, "--plain", "--record", csv, "--mqtt",
                "mqtt://127.0.0.1:" + std::to_string(broker.port()), "--topic", prefix});
    ASSERT_TRUE(testsupport::WaitFor([&] { return Ticks(sub.messages(), prefix).size() > 200; }, 20s)) << host.Out();
    broker.Stop();
    const double awayFrom = HostNow();
    std::this_thread::sleep_for(500ms);
    const double awayTo = HostNow();
    broker.Start();
    const int before = sub.subscribed();
    ASSERT_TRUE(testsupport::WaitFor([&] { return sub.subscribed() > before; }, 20s));
    const size_t atReturn = sub.messages().size();
    // bisshost reconnects by itself (back-off from 1 s) and goes on publishing.
    ASSERT_TRUE(testsupport::WaitFor([&] { return TicksAfter(sub, atReturn, prefix).size() > 100; }, 30s)) << host.Out();
    kill(host.pid(), SIGTERM);
    const auto st = host.Wait(30s);
    const std::string out = host.Out();
    ASSERT_TRUE(st.exited && st.code == 0) << out << host.Err();
    EXPECT_TRUE(testsupport::WaitFor([&] { return sub.Last(prefix + "/status") == "offline"; }, 10s)) << out;

    const auto rows = ReadCsv(csv);
    EXPECT_NE(out.find("recorded " + std::to_string(rows.size()) + " rows"), std::string::npos) << out;
    // The recording went on while the broker was away.
    size_t during = 0;
    for (const Row& r : rows) during += r.hostTime > awayFrom && r.hostTime < awayTo ? 1 : 0;
    EXPECT_GT(during, 0u);
    const std::string unsent = Capture(out, "ticks published, (\\d+) could not be sent \\(broker away or behind\\), (\\d+) connections");
    ASSERT_FALSE(unsent.empty()) << out;
    EXPECT_GT(std::stoul(unsent), 0u);
    EXPECT_GE(std::stoul(Capture(out, "could not be sent \\(broker away or behind\\), (\\d+) connections")), 2u);
    // What came after the reconnection is the recording's too.
    ExpectTicksAreRows(TicksAfter(sub, atReturn, prefix), rows);
    std::remove(csv.c_str());
}

TEST(LiveWatch, AWatchOfAnotherRunsBlockServesThePageWhoseStopEndsThatRunAndTheWatchWithIt) {
    const std::string machineName = testsupport::UniqueName("hostwatchmachine");
    auto machine = rtsim::Machine::Start(machineName, MachineConfig());
    const std::string block = testsupport::UniqueName("hostwatchblock");
    // The run makes the block and its timing object and keeps both (the
    // block was named): they go when the test ends, however it ends.
    struct RemoveAtEnd {
        std::string name;
        ~RemoveAtEnd() {
            if (Block::Exists(name)) {
                try {
                    Block::Remove(name);
                } catch (const HostError&) {
                }
            }
            TimingObject::Remove(name);
        }
    } removeAtEnd{block};
    const std::string csv = TempPath("watch.csv");
    Child run({BinDir() + "/bisshost", "run", "--machine", machineName, "--plain", "--block", block});
    ASSERT_TRUE(run.WaitForOutput("on block ", 20s)) << run.Out() << run.Err();
    Child watch({BinDir() + "/bisshost", "watch", block, "--record", csv, "--web", "0"});
    ASSERT_TRUE(watch.WaitForOutput("live page at ", 20s)) << watch.Out() << watch.Err();
    EXPECT_NE(watch.Out().find("a bissacq process runs on it"), std::string::npos) << watch.Out();
    ASSERT_TRUE(testsupport::WaitFor([&] { return watch.Out().find("seen=") != std::string::npos; }, 20s));
    const std::string url = Capture(watch.Out(), "live page at (http://127\\.0\\.0\\.1:\\d+/)\\n");
    Child post({"/usr/bin/env", "python3", "-c",
                "import sys, urllib.request as u; r = u.Request(sys.argv[1] + 'api/stop', data=b'{}', "
                "headers={'Content-Type': 'application/json'}); print(u.urlopen(r, timeout=10).status)",
                url});
    const auto pst = post.Wait(30s);
    EXPECT_TRUE(pst.exited && pst.code == 0) << post.Err();
    EXPECT_EQ(post.Out(), "200\n");
    // The stop flag reaches the other run's process, which ends with 0; the
    // watch sees the block let go and ends by itself.
    const auto rst = run.Wait(30s);
    EXPECT_TRUE(rst.exited && rst.code == 0) << run.Out();
    EXPECT_NE(run.Out().find("bissacq exited with code 0: stopped on request"), std::string::npos) << run.Out();
    const auto wst = watch.Wait(30s);
    const std::string out = watch.Out();
    EXPECT_TRUE(wst.exited && wst.code == 0) << out << watch.Err();
    EXPECT_NE(out.find("stop requested (stop from the live page)"), std::string::npos) << out;
    EXPECT_NE(out.find("bissacq ended (it let go of the block"), std::string::npos) << out;
    EXPECT_FALSE(ReadCsv(csv).empty());
    std::remove(csv.c_str());
}

TEST(LiveMqtt, StatusGoesOfflineByTheLastWillWhenBisshostIsKilledAndWhenItEndsWithoutItsFinish) {
    Broker broker;
    const std::string url = "mqtt://127.0.0.1:" + std::to_string(broker.port());
    {
        const std::string prefix = testsupport::UniqueName("rigkilled");
        Subscriber sub(broker.port(), prefix);
        const std::string machineName = testsupport::UniqueName("hostmqttkill");
        auto machine = rtsim::Machine::Start(machineName, MachineConfig());
        Child host({BinDir() + "/bisshost", "run", "--machine", machineName, "--plain", "--mqtt", url, "--topic", prefix});
        ASSERT_TRUE(testsupport::WaitFor([&] { return sub.Last(prefix + "/status") == "online"; }, 20s)) << host.Out();
        ASSERT_TRUE(host.WaitForOutput("on block ", 20s));
        kill(host.pid(), SIGKILL);
        host.Wait(10s);
        EXPECT_TRUE(testsupport::WaitFor([&] { return sub.Last(prefix + "/status") == "offline"; }, 20s));
        // A killed bisshost leaves its fresh block and timing object; the test removes them.
        const std::string block = Capture(host.Out(), "on block (\\S+)");
        ASSERT_FALSE(block.empty()) << host.Out();
        Block::Remove(block);
        TimingObject::Remove(block);
    }
    {
        const std::string prefix = testsupport::UniqueName("rigfailed");
        Subscriber sub(broker.port(), prefix);
        LiveFeed feed;
        MqttOptions o;
        o.url = url;
        o.topic = prefix;
        {
            MqttStream stream(o, feed);
            ASSERT_TRUE(stream.WaitConnected(10.0));
            ASSERT_TRUE(testsupport::WaitFor([&] { return sub.Last(prefix + "/status") == "online"; }, 10s));
        }
        EXPECT_TRUE(testsupport::WaitFor([&] { return sub.Last(prefix + "/status") == "offline"; }, 10s));
    }
}
