// Who may use the page: the token of a server that listens beyond
// 127.0.0.1, its comparison, and the Host and Origin rules that keep other
// web sites (and names that a foreign DNS server points at 127.0.0.1) away
// from the page, its WebSocket and its control actions.
#pragma once

#include <string>
#include <string_view>

namespace bisshost::web {

// 32 hexadecimal digits from the system's random source (getrandom).
// Throws HostError when the source fails.
std::string NewToken();

// Whether `given` is `token`, in time that depends on the length alone.
bool TokenMatches(std::string_view given, std::string_view token);

// The Host header of a request to a server that listens on 127.0.0.1 alone
// and has no token: "127.0.0.1:PORT" or "localhost:PORT" (a request without
// one, which no browser sends, passes). A server with a token takes any Host.
bool HostAllowed(const char* host, int port, bool anyHost);

// A browser's Origin must be the page's own, "http://" + Host; a request
// without one (not from a page, such as curl's) passes.
bool OriginAllowed(const char* origin, const char* host);

// "[ADDR:]PORT": ADDR an IPv4 address in dotted form (default 127.0.0.1),
// PORT 0 to 65535 (0: any free port). Throws HostError naming the fault.
struct WebAddress {
    std::string address = "127.0.0.1";
    int port = 0;
    // Any address but 127.0.0.1 is reachable from elsewhere: a token guards it.
    bool NeedsToken() const { return address != "127.0.0.1"; }
};
WebAddress ParseWebAddress(const std::string& text);

}  // namespace bisshost::web
