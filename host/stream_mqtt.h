// --mqtt: the run to an MQTT broker (libmosquitto). Topics under PREFIX:
//   PREFIX/status  retained: "online" while running, "offline" after the
//                  end, and "offline" as the last will when bisshost is lost
//   PREFIX/ticks   every new tick, batched: {"skipped":N,"ticks":[TickJson...]}
//   PREFIX/exit    retained: the process's exit code at the end (cleared at start)
// The publisher never waits on the broker: while it is away (or behind)
// the batches are counted as unsent, and the client reconnects with back-off.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "host/live.h"

struct mosquitto;

namespace bisshost {

struct MqttOptions {
    std::string url;           // mqtt://[USER[:PASSWORD]@]HOST[:PORT] or mqtts://...
    std::string topic = "bisshost";
    std::string passwordFile;  // the password's file (first line), readable by its owner alone
    std::string caFile;        // mqtts: the CA certificates; default the system's
};

// The broker's address from a URL; the password is kept apart and never shown.
struct MqttUrl {
    bool tls = false;
    std::string host;
    int port = 1883;
    std::string user, password;
    std::string Shown() const;  // the URL without the password
};
MqttUrl ParseMqttUrl(const std::string& url);  // throws HostError

// The options as checked before anything is made or started: the broker
// with its password (from the file, the environment or the URL), the topic
// prefix, the CA file.
struct MqttSettings {
    MqttUrl url;
    std::string topic;
    std::string caFile;
};
// Checks the URL, the topic prefix and the password, reading the password
// file; throws HostError naming the option. Warns when the password came in
// the URL.
MqttSettings CheckMqttOptions(const MqttOptions& options);

// One batch message for PREFIX/ticks.
std::string MqttTicksPayload(const LiveFeed::Batch& batch);

// Messages handed to the library and not yet acknowledged. A lost
// connection resets it (what the library held went with it); an
// acknowledgement that still comes after that never takes it below 0.
class InFlightCount {
public:
    void Add() { ++n_; }
    void Done() {
        int n = n_.load();
        while (n > 0 && !n_.compare_exchange_weak(n, n - 1)) {
        }
    }
    void Reset() { n_ = 0; }
    int value() const { return n_.load(); }

private:
    std::atomic<int> n_{0};
};

class MqttStream {
public:
    // Takes the password out of `settings` (its copy is wiped once the
    // library has its own). Throws HostError when the client cannot be made.
    MqttStream(MqttSettings&& settings, LiveFeed& feed);
    MqttStream(const MqttOptions& options, LiveFeed& feed) : MqttStream(CheckMqttOptions(options), feed) {}
    ~MqttStream();
    MqttStream(const MqttStream&) = delete;
    MqttStream& operator=(const MqttStream&) = delete;

    // Publishes what the feed still holds, the exit topic and "offline",
    // waits for the broker's acknowledgement (at most `seconds`), and
    // disconnects.
    void Finish(const std::string& exitJson, double seconds);
    // Waits (at most `seconds`) for the first connection, so that a run
    // publishes from its first tick; false when the broker is not there yet.
    bool WaitConnected(double seconds) const;
    std::string Describe() const;     // the broker and the topic prefix, no password
    uint64_t rowsSent() const { return rowsSent_.load(); }
    uint64_t rowsUnsent() const { return rowsUnsent_.load(); }
    uint64_t connects() const { return connects_.load(); }

    struct Callbacks;

private:
    void Loop();
    void PublishStatus(const char* state);
    LiveFeed& feed_;
    MqttUrl url_;
    std::string topic_;
    mosquitto* mosq_ = nullptr;
    std::atomic<bool> connected_{false};
    std::atomic<bool> stop_{false};
    bool finished_ = false;
    InFlightCount inFlight_;
    std::atomic<uint64_t> rowsSent_{0}, rowsUnsent_{0}, connects_{0};
    std::thread thread_;
};

}  // namespace bisshost
