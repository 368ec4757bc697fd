// The live page: an HTTP and WebSocket server (civetweb) inside bisshost.
// It serves the page's files from memory, sends every connected page the
// new rows in batches with the run's state, and takes the page's control
// actions. It reads only the feed; a slow or stalled page never holds up the
// reader.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "host/live.h"
#include "host/web/access.h"

namespace bisshost::web {

// Control actions of the page.
enum class Action { Snapshot, CheckOn, CheckOff, Stop };

// Bounds of the server.
constexpr int kMaxClients = 8;                  // pages connected at once
constexpr size_t kMaxRequestBody = 1024;        // bytes of a control action's body
constexpr size_t kMaxClientMessage = 4096;      // bytes of a message a page may send
constexpr size_t kBatchMaxRows = 1000;          // rows in one message
constexpr size_t kMaxLagRows = 2000;            // a page further behind skips to the present
constexpr double kBatchSeconds = 0.05;          // a message every 50 ms

// The page's files: index.html, app.js, style.css and uPlot's two files,
// from `root`, or (empty) from the folder `web` beside bisshost's folder.
std::string FindWebRoot(const std::string& root);

// The page's files as served: path ("/", "/app.js", ...) to content.
using PageFiles = std::map<std::string, std::string>;
// Reads them from FindWebRoot(root); throws HostError naming a missing one.
PageFiles ReadPageFiles(const std::string& root);

class Server {
public:
    // `act` carries out an action and returns an empty text, or why it
    // could not (the process has ended). Throws HostError when the address
    // cannot be listened on.
    Server(const WebAddress& address, PageFiles files, LiveFeed& feed, std::function<std::string(Action)> act);
    // The same with the files read from `root` (HostError when one is missing).
    Server(const WebAddress& address, const std::string& root, LiveFeed& feed,
           std::function<std::string(Action)> act);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    int port() const;
    // The page's address, with the token when there is one.
    std::string url() const;
    // Waits (at most `seconds`) until every page has had the rows and the
    // state of the end; call it after the feed's status says ended.
    void Finish(double seconds);
    // Rows left out for pages that fell behind.
    uint64_t rowsSkipped() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace bisshost::web
