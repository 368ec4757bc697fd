/*
 * Checks the live options, starts the outputs asked for and winds them up at the end. The result
 * of CheckLiveOptions is moved into the constructor, which creates one feed for the page, UDP and
 * MQTT. During the run Update puts the status into that feed, while requests from the page come
 * back through Act, to the block or to the stop flag. Finish stores the final status, ends the
 * outputs and returns the closing lines. When no output is chosen there is no feed, and Update and
 * Finish do nothing.
 */
#include "host/outputs.h"

#include "host/stream_udp.h"

namespace bisshost {

CheckedLiveOptions CheckLiveOptions(const LiveOptions& o) {
    CheckedLiveOptions c;
    if (!o.web.empty()) {
        c.web = web::ParseWebAddress(o.web);
        c.page = web::ReadPageFiles(o.webRoot);
    }
    if (!o.udp.empty()) c.udp = ParseUdpTarget(o.udp);
    if (!o.mqtt.url.empty()) c.mqtt = CheckMqttOptions(o.mqtt);
    return c;
}

LiveOutputs::LiveOutputs(CheckedLiveOptions&& o, SharedDataBlock* block) : block_(block) {
    if (!o.Any()) return;
    feed_ = std::make_unique<LiveFeed>();
    if (o.web) {
        // The callback holds `this`, so the object must stay at its address while the server
        // exists.
        web_ = std::make_unique<web::Server>(*o.web, std::move(o.page), *feed_,
                                             [this](web::Action a) { return Act(static_cast<int>(a)); });
    }
    if (o.udp) udp_ = std::make_unique<UdpStream>(*o.udp, *feed_);
    if (o.mqtt) {
        mqtt_ = std::make_unique<MqttStream>(std::move(*o.mqtt), *feed_);
        // Waits up to 2 s. A broker that does not answer is no error; StartLines mentions it.
        mqttWaiting_ = !mqtt_->WaitConnected(2.0);
    }
}

LiveOutputs::~LiveOutputs() = default;

std::string LiveOutputs::Act(int action) {
    // A returned text is the refusal; an empty one means done.
    if (ended_) return "the process has ended";
    switch (static_cast<web::Action>(action)) {
        case web::Action::Snapshot: RequestSnapshot(block_); break;
        case web::Action::CheckOn: BlockStore(block_->nErrorCheck, 1); break;
        case web::Action::CheckOff: BlockStore(block_->nErrorCheck, 0); break;
        // Only sets a flag; this branch writes nothing to the block.
        case web::Action::Stop: stop_ = true; break;
    }
    return {};
}

std::string LiveOutputs::StartLines() const {
    std::string out;
    if (web_) out += "bisshost: live page at " + web_->url() + "\n";
    if (udp_) out += "bisshost: UDP stream (one JSON datagram per tick) to " + udp_->target() + "\n";
    if (mqtt_) {
        out += "bisshost: MQTT to " + mqtt_->Describe() +
               (mqttWaiting_ ? " (the broker does not answer yet; bisshost keeps trying)" : "") + "\n";
    }
    return out;
}

void LiveOutputs::Update(const LiveStatus& status) {
    if (feed_) feed_->SetStatus(status);
}

std::string LiveOutputs::ExitJson(const LiveStatus& s) {
    const View& v = s.view;
    return "{\"exit_code\":" + (s.exitCode ? std::to_string(*s.exitCode) : std::string("null")) +
           ",\"end\":" + JsonString(s.endText) + ",\"block\":" + JsonString(s.block) +
           ",\"seen\":" + std::to_string(v.rows) + ",\"gaps\":" + std::to_string(v.gaps) +
           ",\"missed\":" + std::to_string(v.missed) + "}";
}

std::string LiveOutputs::Finish(const LiveStatus& status) {
    if (!feed_) return {};
    // Set first, so that Act refuses requests arriving while the outputs finish.
    ended_ = true;
    feed_->SetStatus(status);
    std::string out;
    if (udp_) {
        // Finish comes before the counters are read, so that the totals include what it still
        // sends.
        udp_->Finish();
        out += "bisshost: UDP: " + std::to_string(udp_->sent()) + " datagrams sent to " + udp_->target();
        if (udp_->failed() + udp_->skipped() > 0) {
            out += ", " + std::to_string(udp_->failed() + udp_->skipped()) + " ticks not sent";
        }
        out += "\n";
    }
    if (mqtt_) {
        mqtt_->Finish(ExitJson(status), 2.0);
        out += "bisshost: MQTT: " + std::to_string(mqtt_->rowsSent()) + " ticks published, " +
               std::to_string(mqtt_->rowsUnsent()) + " could not be sent (broker away or behind), " +
               std::to_string(mqtt_->connects()) + " connections\n";
    }
    if (web_) {
        web_->Finish(2.0);
        if (web_->rowsSkipped() > 0) {
            out += "bisshost: page: " + std::to_string(web_->rowsSkipped()) +
                   " rows were left out for pages that fell behind\n";
        }
        web_.reset();
    }
    return out;
}

}  // namespace bisshost
