/*
 * Serves a live page over civetweb: fixed files held in memory, JSON control actions and a
 * WebSocket that streams batches of rows. Each request and each handshake passes Admit before it
 * is served. An admitted WebSocket gets a Client with its own sender thread, which pulls rows from
 * the shared LiveFeed with a cursor of its own; the civetweb callbacks create, start and end it in
 * the order connect, ready, close. clientsMutex guards the list of live clients, and each client's
 * mutex its stop flag. Finish gives pages time to get the end's state, and the destructor stops
 * civetweb.
 */
#include "host/web/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <civetweb.h>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "host/block.h"
#include "host/run.h"

namespace bisshost::web {
namespace {

struct File {
    const char* name;
    const char* type;
    const char* source;  // where it is under the root
};

// The page's files, and the only paths served besides /ws and /api/.
const File kFiles[] = {
    {"/", "text/html; charset=utf-8", "index.html"},
    {"/app.js", "text/javascript; charset=utf-8", "app.js"},
    {"/style.css", "text/css; charset=utf-8", "style.css"},
    {"/uPlot.iife.min.js", "text/javascript; charset=utf-8", "uPlot.iife.min.js"},
    {"/uPlot.min.css", "text/css; charset=utf-8", "uPlot.min.css"},
};

// Gives an empty string for a file that cannot be opened, which ReadPageFiles treats as missing,
// as it does an empty file.
std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}


}  // namespace

// A folder given by the caller is taken unchecked. Otherwise the first of two places relative to
// the program that has a readable index.html wins; with none, the first is returned so that the
// error about a missing file has a path to name.
std::string FindWebRoot(const std::string& root) {
    if (!root.empty()) return root;
    const std::string bin = ProgramDir();
    for (const std::string& candidate : {bin + "/../web", bin + "/../share/bisshost/web"}) {
        if (access((candidate + "/index.html").c_str(), R_OK) == 0) return candidate;
    }
    return bin + "/../web";
}

// One connected page: its own sender thread, so that a page whose socket
// is full holds up nobody but itself.
struct Client {
    mg_connection* conn = nullptr;
    std::thread sender;
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::atomic<bool> done{false};  // had the end's state, or its socket failed
};

struct Server::Impl {
    WebAddress address;
    std::string token;  // empty: none (127.0.0.1)
    LiveFeed& feed;
    std::function<std::string(Action)> act;
    PageFiles files;
    mg_context* ctx = nullptr;
    int port = 0;
    std::atomic<int> clients{0};
    std::mutex clientsMutex;
    // Guarded by clientsMutex; a client leaves the list before it is deleted.
    std::vector<Client*> live;
    std::atomic<uint64_t> skipped{0};

    Impl(const WebAddress& a, LiveFeed& f, std::function<std::string(Action)> action)
        : address(a), feed(f), act(std::move(action)) {}

    // The rules every request meets first; false when it was answered with an error.
    bool Admit(mg_connection* conn, bool needToken, bool sendError);
    void Send(mg_connection* conn, int status, const char* type, const std::string& body);
    void Error(mg_connection* conn, int status, const std::string& why) {
        Send(conn, status, "application/json", "{\"error\":" + JsonString(why) + "}");
    }
    int Request(mg_connection* conn);
    void Control(mg_connection* conn, const std::string& path);
    void Sender(Client* client);
};

// Tests Host, then Origin, then the token, and reports the first that fails. With a token set any
// Host passes, since the server is then reached under names it cannot know. needToken has no
// effect on a server without a token.
bool Server::Impl::Admit(mg_connection* conn, bool needToken, bool sendError) {
    const mg_request_info* ri = mg_get_request_info(conn);
    const char* host = mg_get_header(conn, "Host");
    int status = 0;
    std::string why;
    if (!HostAllowed(host, port, !token.empty())) {
        status = 403;
        why = "this page answers to 127.0.0.1 and localhost only";
    } else if (!OriginAllowed(mg_get_header(conn, "Origin"), host)) {
        status = 403;
        why = "requests from another origin are refused";
    } else if (needToken && !token.empty()) {
        // A token has 32 digits, so a header cut off at 127 characters still fails the length
        // test. The header comes first; the query is for what cannot set headers, such as a
        // browser opening the page's address or a WebSocket.
        char given[128] = "";
        const char* header = mg_get_header(conn, "X-Bisshost-Token");
        if (header != nullptr) {
            std::snprintf(given, sizeof given, "%s", header);
        } else if (ri->query_string != nullptr) {
            mg_get_var(ri->query_string, std::strlen(ri->query_string), "token", given, sizeof given);
        }
        if (!TokenMatches(given, token)) {
            status = 403;
            why = given[0] == '\0' ? "the token is missing (open the address bisshost printed)" : "wrong token";
        }
    }
    if (status == 0) return true;
    if (sendError) Error(conn, status, why);
    return false;
}

void Server::Impl::Send(mg_connection* conn, int status, const char* type, const std::string& body) {
    if (mg_response_header_start(conn, status) < 0) {
        // A refused WebSocket handshake: civetweb has already taken the
        // connection as a WebSocket and builds no response head for it.
        mg_printf(conn, "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n",
                  status, mg_get_response_code_text(conn, status), type, body.size());
        mg_write(conn, body.data(), body.size());
        return;
    }
    mg_response_header_add(conn, "Content-Type", type, -1);
    mg_response_header_add(conn, "Content-Length", std::to_string(body.size()).c_str(), -1);
    mg_response_header_add(conn, "Cache-Control", "no-store", -1);
    mg_response_header_add(conn, "X-Content-Type-Options", "nosniff", -1);
    mg_response_header_add(conn, "X-Frame-Options", "DENY", -1);
    // default-src also covers scripts and styles, so inline ones in the page would be blocked;
    // they have to come from its own files.
    mg_response_header_add(conn, "Content-Security-Policy",
                           "default-src 'self'; connect-src 'self'; img-src 'self' data:; frame-ancestors 'none'",
                           -1);
    mg_response_header_send(conn);
    if (std::strcmp(mg_get_request_info(conn)->request_method, "HEAD") != 0) mg_write(conn, body.data(), body.size());
}

// Routes one request: /api/ paths to Control, the rest by exact lookup in files, so no path from a
// request reaches the disk. A nonzero return tells civetweb that the request has been answered.
int Server::Impl::Request(mg_connection* conn) {
    const mg_request_info* ri = mg_get_request_info(conn);
    const std::string method = ri->request_method != nullptr ? ri->request_method : "";
    const std::string path = ri->local_uri_raw != nullptr ? ri->local_uri_raw : "";
    if (path.rfind("/api/", 0) == 0) {
        if (!Admit(conn, true, true)) return 403;
        if (method != "POST") {
            Error(conn, 405, "control actions are POST requests");
            return 405;
        }
        Control(conn, path);
        return 200;
    }
    const auto file = files.find(path);
    if (file == files.end()) {
        if (!Admit(conn, false, true)) return 403;
        Error(conn, path == "/ws" ? 400 : 404, path == "/ws" ? "a WebSocket is asked for with an upgrade" : "no such page");
        return 404;
    }
    // The page needs the token; its script and styles hold nothing of the run.
    if (!Admit(conn, path == "/", true)) return 403;
    if (method != "GET" && method != "HEAD") {
        Error(conn, 405, "the page's files are read with GET");
        return 405;
    }
    const char* type = "text/plain";
    for (const File& f : kFiles) {
        if (path == f.name) type = f.type;
    }
    Send(conn, 200, type, file->second);
    return 200;
}

// Checks length, body, type and JSON shape in turn, answers the first fault with its own status,
// and then runs one action. It runs on a civetweb worker thread, so act can be called from several
// threads at once.
void Server::Impl::Control(mg_connection* conn, const std::string& path) {
    const mg_request_info* ri = mg_get_request_info(conn);
    const char* type = mg_get_header(conn, "Content-Type");
    // civetweb gives -1 for a request without a length. The bound is tested before the buffer is
    // allocated, so a huge claimed length takes no memory.
    if (ri->content_length < 0 || ri->content_length > static_cast<long long>(kMaxRequestBody)) {
        Error(conn, ri->content_length < 0 ? 411 : 413,
              "a control action's body is at most " + std::to_string(kMaxRequestBody) + " bytes, with its length");
        return;
    }
    std::string body(static_cast<size_t>(ri->content_length), '\0');
    size_t have = 0;
    while (have < body.size()) {
        const int n = mg_read(conn, body.data() + have, body.size() - have);
        if (n <= 0) break;
        have += static_cast<size_t>(n);
    }
    if (have != body.size()) {
        Error(conn, 400, "the body ended before its length");
        return;
    }
    // Compares the 16 characters of the type alone, so parameters such as ; charset=utf-8 pass. A
    // plain HTML form cannot send this type.
    if (type == nullptr || std::strncmp(type, "application/json", 16) != 0) {
        Error(conn, 415, "a control action's body is JSON (Content-Type: application/json)");
        return;
    }
    const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        Error(conn, 400, "the body is not a JSON object");
        return;
    }
    Action action;
    // Each action takes exactly its own body: {} for snapshot and stop, one boolean named on for
    // check. A known path with another body gets 400, an unknown path 404.
    if (path == "/api/snapshot" && j.empty()) {
        action = Action::Snapshot;
    } else if (path == "/api/stop" && j.empty()) {
        action = Action::Stop;
    } else if (path == "/api/check" && j.size() == 1 && j.contains("on") && j["on"].is_boolean()) {
        action = j["on"].get<bool>() ? Action::CheckOn : Action::CheckOff;
    } else if (path == "/api/snapshot" || path == "/api/stop" || path == "/api/check") {
        Error(conn, 400, path == "/api/check" ? "the body is {\"on\": true} or {\"on\": false}" : "the body is {}");
        return;
    } else {
        Error(conn, 404, "no such action (snapshot, check, stop)");
        return;
    }
    // act gives an empty string when the action was taken, or the reason it was refused.
    const std::string refused = act(action);
    if (!refused.empty()) {
        Error(conn, 409, refused);
        return;
    }
    Send(conn, 200, "application/json", "{\"ok\":true}");
}

// Runs as one client's thread: waits a batch period, fetches the rows after its cursor and sends
// them, until OnWsClose sets stop or a write fails after the end.
void Server::Impl::Sender(Client* client) {
    uint64_t cursor = 0;
    uint64_t skippedTotal = 0;
    // A page that connects gets the rows the feed still holds of the last
    // ten seconds first, in full batches; after that it lags at most kMaxLagRows.
    {
        const uint64_t pushed = feed.pushed();
        // With 25000 rows pushed the cursor starts at 15000, with 4000 at 0; the test keeps the
        // unsigned subtraction from wrapping.
        cursor = pushed > 10000 ? pushed - 10000 : 0;
    }
    bool catchingUp = true;
    LiveFeed::Batch batch;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(client->mutex);
            client->wake.wait_for(lock, std::chrono::duration<double>(kBatchSeconds), [&] { return client->stop; });
            if (client->stop) break;
        }
        // The status is taken before the rows, so a batch sent with the end's state holds rows
        // fetched after the end.
        const LiveStatus status = feed.status();
        feed.Since(cursor, kBatchMaxRows, catchingUp ? feed.capacity() : kMaxLagRows, batch);
        // While catching up, the allowed lag is the feed's whole capacity instead of kMaxLagRows;
        // the first batch that is not full ends that.
        if (batch.rows.size() < kBatchMaxRows) catchingUp = false;
        // Moves on before the write, so the rows of a failed message are not sent again.
        cursor = batch.next;
        skippedTotal += batch.skipped;
        skipped += batch.skipped;
        const std::string message = PageBatchJson(batch, skippedTotal, status, HostNow());
        // A write that failed (the page took nothing for request_timeout_ms)
        // may have left part of a frame: the page then closes the socket
        // and connects again, and this sender goes on with the newest rows
        // until civetweb reports the close.
        if (mg_websocket_write(client->conn, MG_WEBSOCKET_OPCODE_TEXT, message.data(), message.size()) <= 0) {
            if (status.ended) break;
            continue;
        }
        // Set once a message with the end's state went out and no newer rows are waiting; the loop
        // still goes on until the socket closes.
        if (status.ended && cursor >= feed.pushed()) client->done = true;
    }
    // Also set on the way out, so that Finish does not wait for a page that is gone.
    client->done = true;
}

namespace {

Server::Impl* ImplOf(const mg_connection* conn) {
    return static_cast<Server::Impl*>(mg_get_request_info(conn)->user_data);
}

int OnRequest(mg_connection* conn, void*) { return ImplOf(conn)->Request(conn); }

int OnWsConnect(const mg_connection* c, void*) {
    // civetweb hands the connection as const here; answering a refused
    // handshake with a status needs it writable, and it is ours until we return.
    mg_connection* conn = const_cast<mg_connection*>(c);
    Server::Impl* impl = ImplOf(conn);
    if (!impl->Admit(conn, true, true)) return 1;
    // Takes a slot in one atomic step: a failed exchange reloads n and the bound is tested again,
    // so two handshakes cannot both take the last one. A return of 1 refuses the handshake, 0
    // accepts it.
    int n = impl->clients.load();
    do {
        if (n >= kMaxClients) {
            impl->Error(conn, 503, "too many pages are open (at most " + std::to_string(kMaxClients) + ")");
            return 1;
        }
    } while (!impl->clients.compare_exchange_weak(n, n + 1));
    auto* client = new Client;
    client->conn = conn;
    mg_set_user_connection_data(conn, client);
    return 0;
}

// The sender starts here rather than in OnWsConnect because no frame may be sent before the
// handshake is complete.
void OnWsReady(mg_connection* conn, void*) {
    Server::Impl* impl = ImplOf(conn);
    auto* client = static_cast<Client*>(mg_get_user_connection_data(conn));
    if (client == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(impl->clientsMutex);
        impl->live.push_back(client);
    }
    client->sender = std::thread([impl, client] { impl->Sender(client); });
}

// The page sends nothing but the socket's own frames: a message of its own
// is answered with an error, one over the bound closes the socket.
int OnWsData(mg_connection* conn, int flags, char*, size_t length, void*) {
    const int opcode = flags & 0xF;
    if (opcode == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE) return 0;
    if (opcode == MG_WEBSOCKET_OPCODE_PING || opcode == MG_WEBSOCKET_OPCODE_PONG) return 1;
    if (length > kMaxClientMessage) {
        // 1009 is the WebSocket close code for a message too big, sent high byte first: 1009 is
        // 0x03F1, so the bytes are 03 and F1.
        const char code[2] = {static_cast<char>(1009 >> 8), static_cast<char>(1009 & 0xFF)};
        mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, code, sizeof code);
        return 0;
    }
    const std::string reply =
        "{\"type\":\"error\",\"error\":\"the page's socket takes no messages; control actions are POST /api/...\"}";
    mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_TEXT, reply.data(), reply.size());
    return 1;
}

// The order matters: stop and wake the sender, join it, take the client off live, delete it, give
// back the slot. Deleting before the join would free what the thread still uses; deleting before
// the list is updated would leave Finish a dangling pointer.
void OnWsClose(const mg_connection* conn, void*) {
    Server::Impl* impl = ImplOf(conn);
    auto* client = static_cast<Client*>(mg_get_user_connection_data(conn));
    if (client == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(client->mutex);
        client->stop = true;
    }
    client->wake.notify_all();
    if (client->sender.joinable()) client->sender.join();
    {
        std::lock_guard<std::mutex> lock(impl->clientsMutex);
        std::erase(impl->live, client);
    }
    mg_set_user_connection_data(conn, nullptr);
    delete client;
    --impl->clients;
}

// A nonzero return tells civetweb that the message is dealt with, so it writes no log of its own.
int OnLog(const mg_connection*, const char*) { return 1; }

}  // namespace

// Reads the files once and whole, so later changes on disk do not reach a running server, and a
// missing one stops the start.
PageFiles ReadPageFiles(const std::string& root) {
    const std::string folder = FindWebRoot(root);
    PageFiles files;
    for (const File& f : kFiles) {
        std::string content = ReadWhole(folder + "/" + f.source);
        if (content.empty()) {
            throw HostError("--web: the page's file '" + folder + "/" + f.source +
                            "' is missing (scripts/deps installs the chart library; then rebuild, or give --web-root)");
        }
        files[f.name] = std::move(content);
    }
    return files;
}

Server::Server(const WebAddress& address, const std::string& root, LiveFeed& feed,
               std::function<std::string(Action)> act)
    : Server(address, ReadPageFiles(root), feed, std::move(act)) {}

Server::Server(const WebAddress& address, PageFiles files, LiveFeed& feed, std::function<std::string(Action)> act)
    : impl_(std::make_unique<Impl>(address, feed, std::move(act))) {
    impl_->files = std::move(files);
    if (address.NeedsToken()) impl_->token = NewToken();

    mg_init_library(0);
    const std::string ports = address.address + ":" + std::to_string(address.port);
    // An open WebSocket holds one worker thread for its whole life; the four beyond kMaxClients
    // keep plain requests and control actions answered when all slots are taken.
    const std::string threads = std::to_string(kMaxClients + 4);
    const char* options[] = {"listening_ports", ports.c_str(),
                             "num_threads", threads.c_str(),
                             "request_timeout_ms", "5000",
                             "websocket_timeout_ms", "3600000",
                             "max_request_size", "8192",
                             "enable_keep_alive", "no",
                             "enable_directory_listing", "no",
                             nullptr};
    mg_callbacks callbacks{};
    callbacks.log_message = OnLog;
    char text[256] = "";
    unsigned code = 0;
    mg_error_data error{&code, text, sizeof text};
    mg_init_data init{&callbacks, impl_.get(), options};
    impl_->ctx = mg_start2(&init, &error);
    if (impl_->ctx == nullptr) {
        // The destructor does not run when this constructor throws, so the library is released
        // here.
        mg_exit_library();
        throw HostError("--web: cannot listen on " + ports + ": " + (text[0] ? text : "civetweb failed to start"));
    }
    mg_server_port server_ports[4] = {};
    // With port 0 the system chose one; HostAllowed and url() need the real number, so it is asked
    // for before the handlers are set.
    if (mg_get_server_ports(impl_->ctx, 4, server_ports) >= 1) impl_->port = server_ports[0].port;
    mg_set_request_handler(impl_->ctx, "/", OnRequest, nullptr);
    mg_set_websocket_handler(impl_->ctx, "/ws$", OnWsConnect, OnWsReady, OnWsData, OnWsClose, nullptr);
}

Server::~Server() {
    if (impl_->ctx == nullptr) return;
    // civetweb's listening thread sees the stop only when its poll returns,
    // up to 2 s later; a connection to the port wakes it at once.
    std::atomic<bool> stopped{false};
    // mg_stop blocks until civetweb's threads have ended, so it runs beside the loop that wakes
    // the listener.
    std::thread stopper([&] {
        mg_stop(impl_->ctx);
        stopped = true;
    });
    const std::string wake = impl_->address.address == "0.0.0.0" ? "127.0.0.1" : impl_->address.address;
    while (!stopped) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(impl_->port));
        inet_pton(AF_INET, wake.c_str(), &a.sin_addr);
        if (fd >= 0) {
            connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stopper.join();
    mg_exit_library();
}

int Server::port() const { return impl_->port; }

std::string Server::url() const {
    std::string host = impl_->address.address;
    if (host == "0.0.0.0") {
        // gethostname may leave a cut name without its terminator; the byte held back stays zero.
        char name[256] = "";
        host = gethostname(name, sizeof name - 1) == 0 && name[0] != '\0' ? name : "localhost";
    }
    std::string u = "http://" + host + ":" + std::to_string(impl_->port) + "/";
    if (!impl_->token.empty()) u += "?token=" + impl_->token;
    return u;
}

// Polls until each live client is done or the time is up; with no client it returns at once. The
// lock keeps OnWsClose from deleting a client while the list is walked.
void Server::Finish(double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        bool all = true;
        {
            std::lock_guard<std::mutex> lock(impl_->clientsMutex);
            for (Client* c : impl_->live) all = all && c->done.load();
        }
        if (all) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

uint64_t Server::rowsSkipped() const { return impl_->skipped.load(); }

}  // namespace bisshost::web
