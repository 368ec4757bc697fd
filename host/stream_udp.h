// --udp: one JSON datagram per new tick (TickJson), in the form
// PlotJuggler's UDP server reads with its JSON protocol.
#pragma once

#include <atomic>
#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <thread>

#include "host/live.h"

namespace bisshost {

// "[HOST:]PORT": HOST a name or IPv4 address (default 127.0.0.1), PORT 1-65535.
// Throws HostError naming the fault.
sockaddr_in ParseUdpTarget(const std::string& text);

class UdpStream {
public:
    // `to` as ParseUdpTarget gives it. Throws HostError when no socket can be made.
    UdpStream(const sockaddr_in& to, LiveFeed& feed);
    ~UdpStream();
    UdpStream(const UdpStream&) = delete;
    UdpStream& operator=(const UdpStream&) = delete;
    // Sends what the feed still holds, then stops.
    void Finish();
    const std::string& target() const { return text_; }
    uint64_t sent() const { return sent_.load(); }
    // Datagrams the socket refused (a full buffer: never waited for), and
    // rows left out because the sender fell behind the feed.
    uint64_t failed() const { return failed_.load(); }
    uint64_t skipped() const { return skipped_.load(); }

private:
    void Loop();
    LiveFeed& feed_;
    std::string text_;
    sockaddr_in to_{};
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> sent_{0}, failed_{0}, skipped_{0};
    std::thread thread_;
};

}  // namespace bisshost
