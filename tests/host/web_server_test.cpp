// The page's server against the rules it keeps, request by request over a
// loopback socket: the token of a server beyond 127.0.0.1, the Host and
// Origin checks, bounded bodies, headers, messages and clients, malformed
// requests answered with an error and no action; and a page whose socket
// stalls gets the newest rows and the count of what it missed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>

#include "host/web/server.h"
#include "tests/support/block.h"
#include "tests/support/wait.h"

using namespace bisshost;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The page's files, small stand-ins: the rules do not depend on them.
struct Root {
    // Set by the member initializer, so the path is ready before the constructor body creates the
    // directory.
    std::string path = "/tmp/" + testsupport::UniqueName("bisshost-webroot");
    Root() {
        std::filesystem::create_directories(path);
        for (const char* f : {"index.html", "app.js", "style.css", "uPlot.iife.min.js", "uPlot.min.css"}) {
            std::ofstream(path + "/" + f) << "/* " << f << " */\n";
        }
    }
    // Fixture declares its Root first, so the server is gone before the files are removed.
    ~Root() { std::filesystem::remove_all(path); }
};

// A blocking TCP client that speaks just enough HTTP and WebSocket for the tests, so they can send
// bytes no library would. It owns its descriptor and closes it on destruction; hold it in place or
// behind a pointer, as a copy would close the same descriptor twice.
class Socket {
public:
    Socket(const std::string& address, int port, int rcvbuf = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        // Set before connect, because the receive window is negotiated while the connection is set
        // up. With 0 the system's default stays.
        if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        timeval tv{10, 0};
        // After 10 seconds of silence recv fails, so a server that never answers ends a read with
        // an error instead of hanging the test.
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        a.sin_port = htons(static_cast<uint16_t>(port));
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Socket() { close(fd_); }
    bool connected() const { return connected_; }
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would
    // end the whole test program. The result is dropped because the tests judge by what comes
    // back.
    void Send(const std::string& bytes) { (void)!send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Reads until the peer closes (or `until` appears).
    std::string Receive(const std::string& until = "") {
        std::string out;
        char buf[65536];
        for (;;) {
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
            // Searches all the text so far, not just the new piece, since the marker may be split
            // between two recv calls.
            if (!until.empty() && out.find(until) != std::string::npos) break;
        }
        return out;
    }
    // TCP may deliver a frame in pieces, so this loops until n bytes are in. It returns false on a
    // close, an error or the timeout, and the buffer may then be partly filled.
    bool ReadExactly(void* into, size_t n) {
        auto* p = static_cast<char*>(into);
        while (n > 0) {
            const ssize_t got = recv(fd_, p, n, 0);
            if (got <= 0) return false;
            p += got;
            n -= static_cast<size_t>(got);
        }
        return true;
    }
    // One frame from the server (unmasked): its opcode (-1 at the end) and payload.
    int Frame(std::string& payload) {
        unsigned char h[2];
        if (!ReadExactly(h, 2)) return -1;
        // The low seven bits are the length itself up to 125; 126 announces a 2-byte length and
        // 127 an 8-byte one. Frames from a server carry no mask key, so the payload follows
        // directly.
        uint64_t len = h[1] & 0x7F;
        if (len == 126 || len == 127) {
            unsigned char ext[8];
            const size_t n = len == 126 ? 2 : 8;
            if (!ReadExactly(ext, n)) return -1;
            len = 0;
            // The length is big-endian: the bytes 0x01 0x2C give (1 << 8) | 0x2C = 300.
            for (size_t i = 0; i < n; ++i) len = (len << 8) | ext[i];
        }
        payload.assign(static_cast<size_t>(len), '\0');
        if (len > 0 && !ReadExactly(payload.data(), payload.size())) return -1;
        // Drops the FIN bit and keeps the opcode: 1 is text, 8 is close. Fragments are not joined;
        // a caller takes each frame as a whole message.
        return h[0] & 0x0F;
    }
    // One masked frame from the client, as a browser sends it.
    void SendFrame(int opcode, const std::string& payload) {
        std::string f;
        // 0x80 is the FIN bit: the message is complete in this one frame.
        f += static_cast<char>(0x80 | opcode);
        if (payload.size() < 126) {
            f += static_cast<char>(0x80 | payload.size());
        } else {
            // Only the 2-byte length is built, so a payload must stay below 65536 bytes. 300 bytes
            // go out as 0xFE 0x01 0x2C, where 0xFE is the mask bit with 126.
            f += static_cast<char>(0x80 | 126);
            f += static_cast<char>(payload.size() >> 8);
            f += static_cast<char>(payload.size() & 0xFF);
        }
        // A client must mask its frames. A fixed key is enough here: the server undoes it with the
        // same XOR, so 'A' (0x41) travels as 0x50 under the first key byte.
        const char mask[4] = {0x11, 0x22, 0x33, 0x44};
        f.append(mask, 4);
        for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
        Send(f);
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// Gives 0 when there is no status line, as when the connection closes without an answer, so that
// case never passes for an expected status.
int Status(const std::string& response) {
    std::smatch m;
    if (std::regex_search(response, m, std::regex("^HTTP/1\\.[01] (\\d{3})"))) return std::stoi(m[1]);
    return 0;
}

// Member order matters: the server is declared after the feed, the mutex and the actions, so it is
// destroyed before them and its callback never touches a dead member.
struct Fixture {
    Root root;
    LiveFeed feed;
    std::mutex mutex;
    std::vector<web::Action> actions;
    std::unique_ptr<web::Server> server;
    std::string address;
    std::string token;

    explicit Fixture(const std::string& where) {
        // Port 0 lets the system choose a free port, so the tests cannot collide on a fixed one;
        // server->port() tells which it was. The callback only records the action, which lets a
        // test prove that a refused request did nothing.
        server = std::make_unique<web::Server>(web::ParseWebAddress(where + ":0"), root.path, feed, [this](web::Action a) {
            std::lock_guard<std::mutex> lock(mutex);
            actions.push_back(a);
            return std::string();
        });
        address = where;
        std::smatch m;
        const std::string url = server->url();
        if (std::regex_search(url, m, std::regex("token=([0-9a-f]+)"))) token = m[1];
    }
    std::string HostHeader() const { return address + ":" + std::to_string(server->port()); }
    // One request; `headers` after Host, `body` with its length.
    std::string Request(const std::string& method, const std::string& target, const std::string& headers = "",
                        const std::string& body = "", const std::string& host = "") {
        // Each request has its own connection. Extra headers must be whole lines ending in CRLF,
        // because the blank line that ends the header is added right after them.
        Socket s(address, server->port());
        std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + (host.empty() ? HostHeader() : host) + "\r\n" +
                          headers;
        if (method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        s.Send(req + "\r\n" + body);
        // Without a marker this reads until the server closes the connection; if it stayed open,
        // each request would last until the receive timeout.
        return s.Receive();
    }
    std::string Post(const std::string& path, const std::string& body, const std::string& headers = "") {
        return Request("POST", path, "Content-Type: application/json\r\n" + headers, body);
    }
    static std::string Upgrade(const std::string& target, const std::string& host, const std::string& extra = "") {
        // The key can be the same every time, as the tests look only at the status and not at the
        // accept value derived from it.
        return "GET " + target + " HTTP/1.1\r\nHost: " + host +
               "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Sec-WebSocket-Version: 13\r\n" + extra + "\r\n";
    }
    // A WebSocket handshake; the response's status (101 when accepted).
    int Handshake(Socket& s, const std::string& target, const std::string& extra = "", const std::string& host = "") {
        // An accepted socket stays open, so the reply is read up to the blank line and not to the
        // close.
        s.Send(Upgrade(target, host.empty() ? HostHeader() : host, extra));
        return Status(s.Receive("\r\n\r\n"));
    }
    size_t ActionCount() {
        // The callback may run on a thread of the server, so the count is taken under the same
        // lock.
        std::lock_guard<std::mutex> lock(mutex);
        return actions.size();
    }
};

}  // namespace

TEST(WebServer, BeyondLoopbackThePageTheSocketAndEveryActionNeedTheToken) {
    Fixture f("127.0.0.2");
    // An ASSERT, since the rest needs a token: substr(1) below throws on an empty one.
    ASSERT_EQ(f.token.size(), 32u) << f.server->url();
    // Right length and valid digits, so only a comparison of the value can refuse it.
    const std::string wrong = std::string(32, '0');
    EXPECT_EQ(Status(f.Request("GET", "/")), 403);
    EXPECT_EQ(Status(f.Request("GET", "/?token=" + wrong)), 403);
    EXPECT_EQ(Status(f.Request("GET", "/?token=" + f.token)), 200);
    EXPECT_EQ(Status(f.Request("GET", "/", "X-Bisshost-Token: " + f.token + "\r\n")), 200);
    // The script and the styles hold nothing of the run.
    EXPECT_EQ(Status(f.Request("GET", "/app.js")), 200);
    for (const char* path : {"/api/stop", "/api/snapshot"}) {
        EXPECT_EQ(Status(f.Post(path, "{}")), 403) << path;
        EXPECT_EQ(Status(f.Post(path, "{}", "X-Bisshost-Token: " + wrong + "\r\n")), 403) << path;
        // The real token without its first digit: 31 matching characters must not count as a
        // match.
        EXPECT_EQ(Status(f.Post(std::string(path) + "?token=" + f.token.substr(1), "{}")), 403) << path;
    }
    // The body is valid, so the 403 can only come from the token.
    EXPECT_EQ(Status(f.Post("/api/check", "{\"on\":true}", "X-Bisshost-Token: " + wrong + "\r\n")), 403);
    EXPECT_EQ(f.ActionCount(), 0u) << "a refused request must change nothing";
    EXPECT_EQ(Status(f.Post("/api/stop", "{}", "X-Bisshost-Token: " + f.token + "\r\n")), 200);
    ASSERT_EQ(f.ActionCount(), 1u);
    EXPECT_EQ(f.actions[0], web::Action::Stop);
    {
        Socket s(f.address, f.server->port());
        EXPECT_EQ(f.Handshake(s, "/ws"), 403);
    }
    {
        Socket s(f.address, f.server->port());
        EXPECT_EQ(f.Handshake(s, "/ws?token=" + wrong), 403);
    }
    {
        Socket s(f.address, f.server->port());
        EXPECT_EQ(f.Handshake(s, "/ws?token=" + f.token), 101);
        // The token server takes any Host (a rig's name), never a foreign Origin.
    }
    {
        Socket s(f.address, f.server->port());
        EXPECT_EQ(f.Handshake(s, "/ws?token=" + f.token, "", "rig7.lab:1234"), 101);
    }
    {
        Socket s(f.address, f.server->port());
        // The token is right, so the Origin alone causes the refusal. Browsers let any page open a
        // WebSocket to any host and leave it to the server to check the Origin.
        EXPECT_EQ(f.Handshake(s, "/ws?token=" + f.token, "Origin: http://attacker.example\r\n"), 403);
    }
}

TEST(WebServer, OnLoopbackAForeignHostOrOriginIsRefusedAndChangesNothing) {
    Fixture f("127.0.0.1");
    EXPECT_TRUE(f.token.empty()) << f.server->url();
    const std::string foreign = "attacker.example:" + std::to_string(f.server->port());
    EXPECT_EQ(Status(f.Request("GET", "/")), 200);
    EXPECT_EQ(Status(f.Request("GET", "/", "", "", foreign)), 403);
    EXPECT_EQ(Status(f.Request("POST", "/api/stop", "Content-Type: application/json\r\n", "{}", foreign)), 403);
    EXPECT_EQ(Status(f.Post("/api/stop", "{}", "Origin: http://attacker.example\r\n")), 403);
    EXPECT_EQ(f.ActionCount(), 0u);
    // A browser sends an Origin with the page's own posts too, so the server's own origin must
    // pass.
    EXPECT_EQ(Status(f.Post("/api/stop", "{}", "Origin: http://" + f.HostHeader() + "\r\n")), 200);
    EXPECT_EQ(f.ActionCount(), 1u);
    {
        Socket s(f.address, f.server->port());
        EXPECT_EQ(f.Handshake(s, "/ws", "", foreign), 403);
    }
    {
        Socket s(f.address, f.server->port());
        EXPECT_EQ(f.Handshake(s, "/ws", "Origin: http://attacker.example\r\n"), 403);
    }
    {
        Socket s(f.address, f.server->port());
        EXPECT_EQ(f.Handshake(s, "/ws", "Origin: http://" + f.HostHeader() + "\r\n"), 101);
    }
}

// One row of the table below. An empty type sends no Content-Type header, and `what` appears in
// the failure messages.
struct Malformed {
    const char* what;
    const char* method;
    const char* path;
    const char* type;
    std::string body;
    int status;
};

class WebServerMalformed : public ::testing::TestWithParam<Malformed> {};

TEST_P(WebServerMalformed, GetsAnErrorStatusAndChangesNothing) {
    const Malformed& m = GetParam();
    // A new server for each row, so the action count starts at zero.
    Fixture f("127.0.0.1");
    const std::string headers = m.type[0] != '\0' ? std::string("Content-Type: ") + m.type + "\r\n" : "";
    const std::string response = f.Request(m.method, m.path, headers, m.body);
    EXPECT_EQ(Status(response), m.status) << m.what << "\n" << response;
    EXPECT_EQ(f.ActionCount(), 0u) << m.what;
    // The server goes on serving.
    EXPECT_EQ(Status(f.Request("GET", "/")), 200) << m.what;
}

// Some rows break two rules, and their status shows which check comes first. The form body is no
// JSON either, yet gets 415 and not 400; the 2008-byte body is valid JSON with an unknown key, yet
// gets 413. The client sends "/../../etc/passwd" as written, where a browser would shorten it
// first. Test names allow no spaces, so they use the row's index.
INSTANTIATE_TEST_SUITE_P(
    Cases, WebServerMalformed,
    ::testing::Values(Malformed{"check with a value that is no boolean", "POST", "/api/check", "application/json", "{\"on\":\"yes\"}", 400},
                      Malformed{"check with another key", "POST", "/api/check", "application/json", "{\"off\":true}", 400},
                      Malformed{"a body that is no JSON", "POST", "/api/stop", "application/json", "stop!", 400},
                      Malformed{"a JSON array", "POST", "/api/snapshot", "application/json", "[]", 400},
                      Malformed{"stop with arguments", "POST", "/api/stop", "application/json", "{\"now\":1}", 400},
                      Malformed{"a form post (what a foreign page can send)", "POST", "/api/stop",
                                "application/x-www-form-urlencoded", "a=b", 415},
                      Malformed{"a body over the bound", "POST", "/api/stop", "application/json",
                                "{\"x\":\"" + std::string(2000, 'x') + "\"}", 413},
                      Malformed{"an action read with GET", "GET", "/api/stop", "", "", 405},
                      Malformed{"an action that does not exist", "POST", "/api/reboot", "application/json", "{}", 404},
                      Malformed{"a path that is no file of the page", "GET", "/../../etc/passwd", "", "", 404},
                      Malformed{"the socket's path without an upgrade", "GET", "/ws", "", "", 400},
                      Malformed{"the page written to", "POST", "/", "application/json", "{}", 405}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(WebServer, AnOversizedRequestHeaderIsRefusedAndTheServerGoesOn) {
    Fixture f("127.0.0.1");
    const std::string response = f.Request("GET", "/", "X-Filler: " + std::string(20000, 'a') + "\r\n");
    // No exact status is asked for: an error or a close without an answer (status 0) both count as
    // a refusal.
    EXPECT_NE(Status(response), 200) << response.substr(0, 200);
    EXPECT_EQ(Status(f.Request("GET", "/")), 200);
}

TEST(WebServer, ThePagesSocketAnswersAMessageWithAnErrorAndClosesOnAnOversizedOne) {
    Fixture f("127.0.0.1");
    Socket s(f.address, f.server->port());
    ASSERT_EQ(f.Handshake(s, "/ws"), 101);
    s.SendFrame(1, "{\"action\":\"stop\"}");
    std::string payload;
    int op;
    // Batches come every 50 ms; the answer is among them.
    bool answered = false;
    // 100 frames at 50 ms apart allow about 5 seconds for the answer.
    for (int i = 0; i < 100 && !answered; ++i) {
        op = s.Frame(payload);
        ASSERT_EQ(op, 1);
        answered = json::parse(payload).at("type") == "error";
    }
    EXPECT_TRUE(answered);
    EXPECT_EQ(f.ActionCount(), 0u);
    // One byte over the bound, the smallest message that must be refused.
    s.SendFrame(1, std::string(web::kMaxClientMessage + 1, 'x'));
    bool closed = false;
    // Batches already on their way may arrive before the end, so frames are read until a close
    // frame (8) or the end of the stream (-1).
    for (int i = 0; i < 200 && !closed; ++i) {
        op = s.Frame(payload);
        closed = op == -1 || op == 8;
    }
    EXPECT_TRUE(closed);
    Socket again(f.address, f.server->port());
    EXPECT_EQ(f.Handshake(again, "/ws"), 101);
}

TEST(WebServer, AtMostEightPagesAtOnceAndALeavingOneMakesRoom) {
    Fixture f("127.0.0.1");
    // Keeps every connection open, as each page must go on holding its place; erasing an element
    // closes just that one.
    std::vector<std::unique_ptr<Socket>> pages;
    for (int i = 0; i < web::kMaxClients; ++i) {
        pages.push_back(std::make_unique<Socket>(f.address, f.server->port()));
        ASSERT_EQ(f.Handshake(*pages.back(), "/ws"), 101) << "page " << i;
    }
    {
        Socket extra(f.address, f.server->port());
        EXPECT_EQ(f.Handshake(extra, "/ws"), 503);
    }
    // The payload is the close code in big-endian: 0x03E8 is 1000, a normal closure.
    pages.front()->SendFrame(8, std::string("\x03\xe8", 2));
    pages.erase(pages.begin());
    // The server may notice the departure a little later, so the handshake is retried. A refused
    // try closes its socket before the next one.
    EXPECT_TRUE(testsupport::WaitFor([&] {
        Socket next(f.address, f.server->port());
        return f.Handshake(next, "/ws") == 101;
    }, 10s));
}

TEST(WebServer, AStalledPageNeverHoldsUpTheFeedAndGetsTheNewestRowsWithTheCountItMissed) {
    Fixture f("127.0.0.1");
    // A small receive buffer, not read: the page's sender blocks on it.
    Socket s(f.address, f.server->port(), 4096);
    ASSERT_EQ(f.Handshake(s, "/ws"), 101);
    std::this_thread::sleep_for(200ms);
    // Samples are numbered 0 to 29999 without gaps, so a missing row shows up as a jump in the
    // numbers.
    constexpr uint64_t kRows = 30000;
    // The same thread pushes and later reads, so if Push waited for the page, nobody would ever
    // free it and the test would hang here.
    for (uint64_t i = 0; i < kRows; ++i) {
        Row r;
        r.sample = i;
        r.hostTime = static_cast<double>(i) * 0.001;
        f.feed.Push(r);  // the reader's side: returns while the page is stalled
    }
    uint64_t received = 0, skippedTotal = 0, last = 0;
    bool sawSkip = false;
    std::string payload;
    // Ends when sample 29999 arrives, so the newest row must get through. If it never came, the
    // read would time out and the ASSERT would stop the loop.
    while (last + 1 < kRows) {
        ASSERT_EQ(s.Frame(payload), 1);
        const json m = json::parse(payload);
        if (m.at("type") != "batch") continue;
        const json& rows = m.at("rows");
        received += rows.size();
        // Already a running total, so it replaces the old value; `skipped` counts for this message
        // alone.
        skippedTotal = m.at("skipped_total").get<uint64_t>();
        if (m.at("skipped").get<uint64_t>() > 0) {
            // Skipping happens only to come to the present: a full batch of
            // the newest rows, the older ones counted.
            sawSkip = true;
            EXPECT_EQ(rows.size(), web::kBatchMaxRows);
        }
        // Column 0 is the sample number. Rows within a batch must be consecutive; a gap may lie
        // only between two batches.
        for (size_t i = 1; i < rows.size(); ++i) ASSERT_EQ(rows[i][0].get<uint64_t>(), rows[i - 1][0].get<uint64_t>() + 1);
        if (!rows.empty()) last = rows.back()[0].get<uint64_t>();
        // The limit depends on the rows of one batch and not on how much piled up during the
        // stall.
        ASSERT_LE(payload.size(), web::kBatchMaxRows * 300 + 8192) << "a message is bounded";
    }
    EXPECT_TRUE(sawSkip);
    // If 5000 rows arrived, for example, the total must say 25000: a row both sent and counted, or
    // neither, breaks the sum.
    EXPECT_EQ(received + skippedTotal, kRows) << "every row is sent or counted as missed";
    // This page is the server's only client, so the server's own counter must equal the total the
    // page was told.
    EXPECT_EQ(f.server->rowsSkipped(), skippedTotal);
}
