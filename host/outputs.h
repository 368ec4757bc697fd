// The live outputs of a run or a watch: the page (--web), the UDP stream
// (--udp) and the MQTT stream (--mqtt), started together beside the reader
// and fed by it through one LiveFeed. Control actions of the page write the
// block's control fields; a stop is handed to the run's loop.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "host/live.h"
#include "host/stream_mqtt.h"

namespace bisshost {

namespace web {
class Server;
}
class UdpStream;

struct LiveOptions {
    std::string web;       // "[ADDR:]PORT", empty for no page
    std::string webRoot;   // the page's files, empty: beside bisshost
    std::string udp;       // "[HOST:]PORT", empty for none
    MqttOptions mqtt;      // url empty for none
    bool Any() const { return !web.empty() || !udp.empty() || !mqtt.url.empty(); }
};

class LiveOutputs {
public:
    // Checks the options and starts what they ask for; throws HostError
    // before anything is started when one is wrong.
    LiveOutputs(const LiveOptions& options, SharedDataBlock* block);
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
