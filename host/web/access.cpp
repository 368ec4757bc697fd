/*
 * Makes the page's token and judges requests by it and by their Host and Origin headers, and
 * parses the address to listen on. The functions keep no state; a failed random source or a
 * malformed address throws, while a refused request is just false.
 */
#include "host/web/access.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "host/block.h"

namespace bisshost::web {

std::string NewToken() {
    unsigned char bytes[16];
    size_t have = 0;
    // getrandom may give fewer bytes than asked for or be interrupted by a signal, so the loop
    // goes on until all 16 are there.
    while (have < sizeof bytes) {
        const ssize_t n = getrandom(bytes + have, sizeof bytes - have, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw HostError("cannot make the page's token: getrandom: " + std::string(std::strerror(errno)));
        have += static_cast<size_t>(n);
    }
    static const char kHex[] = "0123456789abcdef";
    std::string token;
    for (const unsigned char b : bytes) {
        token += kHex[b >> 4];
        token += kHex[b & 15];
    }
    return token;
}

bool TokenMatches(std::string_view given, std::string_view token) {
    if (token.empty() || given.size() != token.size()) return false;
    // Gathers the differing bits of each pair instead of stopping at the first, so the time does
    // not tell how many characters fit.
    unsigned char diff = 0;
    for (size_t i = 0; i < token.size(); ++i) {
        diff |= static_cast<unsigned char>(given[i] ^ token[i]);
    }
    return diff == 0;
}

bool HostAllowed(const char* host, int port, bool anyHost) {
    if (anyHost || host == nullptr) return true;
    const std::string p = ":" + std::to_string(port);
    return std::string(host) == "127.0.0.1" + p || std::string(host) == "localhost" + p;
}

bool OriginAllowed(const char* origin, const char* host) {
    if (origin == nullptr) return true;
    // An Origin without a Host has nothing to be compared with and is refused.
    if (host == nullptr) return false;
    return std::string(origin) == "http://" + std::string(host);
}

WebAddress ParseWebAddress(const std::string& text) {
    WebAddress a;
    std::string port = text;
    const size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        a.address = text.substr(0, colon);
        port = text.substr(colon + 1);
        in_addr parsed{};
        if (inet_pton(AF_INET, a.address.c_str(), &parsed) != 1) {
            throw HostError("--web: '" + a.address + "' is not an IPv4 address (such as 127.0.0.1 or 0.0.0.0)");
        }
    }
    int value = -1;
    const auto r = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first other character, so the pointer test is what refuses 80x.
    if (port.empty() || r.ec != std::errc() || r.ptr != port.data() + port.size() || value < 0 || value > 65535) {
        throw HostError("--web: '" + port + "' is not a port (0 to 65535)");
    }
    a.port = value;
    return a;
}

}  // namespace bisshost::web
