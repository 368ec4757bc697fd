/*
 * Sends each row of a LiveFeed as one JSON datagram to a fixed IPv4 address. ParseUdpTarget
 * resolves the address once, and the constructor opens the socket and starts the thread that runs
 * Loop. Finish sets stop_ and joins that thread after it has drained the feed; the destructor
 * calls it before closing the socket.
 */
#include "host/stream_udp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include "host/block.h"

namespace bisshost {

sockaddr_in ParseUdpTarget(const std::string& text) {
    std::string host = "127.0.0.1", port = text;
    const size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    int value = 0;
    const auto r = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || r.ec != std::errc() || r.ptr != port.data() + port.size() || value < 1 || value > 65535) {
        throw HostError("--udp: '" + port + "' is not a port (1 to 65535)");
    }
    if (host.empty()) throw HostError("--udp: the host before ':' is empty");
    addrinfo hints{};
    // Only IPv4 results are asked for, so the first one fits the sockaddr_in it is copied into.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) throw HostError("--udp: cannot resolve '" + host + "': " + gai_strerror(rc));
    sockaddr_in to{};
    std::memcpy(&to, found->ai_addr, sizeof to);
    freeaddrinfo(found);
    to.sin_port = htons(static_cast<uint16_t>(value));
    return to;
}

UdpStream::UdpStream(const sockaddr_in& to, LiveFeed& feed) : feed_(feed), to_(to) {
    char address[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &to_.sin_addr, address, sizeof address);
    // Shows the resolved address, not the name that was given.
    text_ = std::string(address) + ":" + std::to_string(ntohs(to_.sin_port));
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) throw HostError("--udp: socket: " + std::string(std::strerror(errno)));
    thread_ = std::thread([this] { Loop(); });
}

UdpStream::~UdpStream() {
    Finish();
    if (fd_ >= 0) close(fd_);
}

void UdpStream::Finish() {
    stop_ = true;
    // A second call finds nothing to join, so the destructor may follow an explicit Finish.
    if (thread_.joinable()) thread_.join();
}

void UdpStream::Loop() {
    uint64_t cursor = feed_.pushed();
    LiveFeed::Batch batch;
    for (;;) {
        // Read the flag before the feed: the rows pushed before the stop are all sent.
        const bool last = stop_.load();
        feed_.Since(cursor, 2000, 4000, batch);
        cursor = batch.next;
        skipped_ += batch.skipped;
        for (const LiveRow& r : batch.rows) {
            const std::string datagram = TickJson(r.row);
            const ssize_t n = sendto(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT,
                                     reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
            // A datagram goes out whole or counts as failed; it is not sent again.
            if (n == static_cast<ssize_t>(datagram.size())) {
                ++sent_;
            } else {
                ++failed_;
            }
        }
        // A backlog larger than one batch keeps the loop going after the stop until the cursor has
        // caught up.
        if (last && cursor >= feed_.pushed()) return;
        if (batch.rows.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace bisshost
