// The live outputs of a run or a watch: the page (--web), the UDP stream
// (--udp) and the MQTT stream (--mqtt), started together beside the reader
// and fed by it through one LiveFeed. Control actions of the page write the
// block's control fields; a stop is handed to the run's loop.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <netinet/in.h>

#include "host/live.h"
#include "host/stream_mqtt.h"
#include "host/web/server.h"

namespace bisshost {

class UdpStream;

struct LiveOptions {
    std::string web;       // "[ADDR:]PORT", empty for no page
    std::string webRoot;   // the page's files, empty: beside bisshost
    std::string udp;       // "[HOST:]PORT", empty for none
    MqttOptions mqtt;      // url empty for none
    bool Any() const { return !web.empty() || !udp.empty() || !mqtt.url.empty(); }
};

// The live options as checked, parsed, and with the page's files read: what
// the outputs start from. Only what starting them shows is left to refuse
// (an address already in use).
struct CheckedLiveOptions {
    std::optional<web::WebAddress> web;
    web::PageFiles page;
    std::optional<sockaddr_in> udp;
    std::optional<MqttSettings> mqtt;
    bool Any() const { return web || udp || mqtt; }
};

// Checks every live option (the page's address and files, the UDP target,
// the MQTT URL, topic and password); throws HostError naming the option.
// Run and watch call it before they make or open anything.
CheckedLiveOptions CheckLiveOptions(const LiveOptions& options);

class LiveOutputs {
public:
    // Starts what the options ask for (the MQTT password is taken out of
    // them); throws HostError when an output cannot start.
    LiveOutputs(CheckedLiveOptions&& options, SharedDataBlock* block);
    ~LiveOutputs();
    LiveOutputs(const LiveOutputs&) = delete;
    LiveOutputs& operator=(const LiveOutputs&) = delete;

    // The feed for the sampler; nullptr when no output is asked for.
    LiveFeed* feed() { return feed_.get(); }
    // One line per output: where the page is, where the streams go.
    std::string StartLines() const;
    // The page's stop button was pressed (once true, it stays).
    bool StopRequested() const { return stop_.load(); }
    // The run's state, a few times a second.
    void Update(const LiveStatus& status);
    // The end: the last state to the page and the streams, the exit code to
    // the broker; waits a little for them. Returns the summary lines.
    std::string Finish(const LiveStatus& status);

    // The process's exit code and counters as the MQTT exit payload.
    static std::string ExitJson(const LiveStatus& status);

private:
    std::string Act(int action);
    SharedDataBlock* block_;
    std::unique_ptr<LiveFeed> feed_;
    std::unique_ptr<web::Server> web_;
    std::unique_ptr<UdpStream> udp_;
    std::unique_ptr<MqttStream> mqtt_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    bool mqttWaiting_ = false;
};

}  // namespace bisshost
