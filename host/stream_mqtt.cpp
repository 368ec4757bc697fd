/*
 * Takes rows from a LiveFeed on a thread of its own and publishes them as JSON batches to an MQTT
 * broker through libmosquitto. CheckMqttOptions turns the options into settings; the constructor
 * makes the client from them and starts the library's network thread, which runs the callbacks,
 * and then the sender thread in Loop. The two threads share connected_ and inFlight_, which decide
 * whether a batch is handed over or counted unsent. Finish drains the feed before it publishes the
 * exit message and "offline"; the destructor then closes the connection.
 */
#include "host/stream_mqtt.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "host/block.h"

namespace bisshost {
namespace {

// Messages handed to the library and not yet written out: past this many
// the broker is behind, and new batches are counted unsent instead of
// piling up in memory.
constexpr int kMaxInFlight = 50;
// The sender's pause between rounds. With a tick of 1 ms a message holds about 100 rows, so 50
// messages in flight stand for about 5 s of ticks.
constexpr double kBatchSeconds = 0.1;

// Lets a user or password hold characters that split the URL: "p%40ss" gives "p@ss", since hex 40
// is 64, the code of '@'. A '%' that starts no valid pair is copied as it stands, as in "50%" or
// "%zz".
std::string PercentDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int v = 0;
            const auto r = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
            // Both characters must be used up: "%4g" parses as 4 but stops one short, so it stays
            // as text.
            if (r.ec == std::errc() && r.ptr == s.data() + i + 3) {
                out += static_cast<char>(v);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// The first line of the file. It is opened without waiting (a FIFO's open
// would wait for a writer) and judged by what was opened: a regular file,
// read or written by its owner alone.
std::string ReadPasswordFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw HostError("--mqtt-password-file: cannot read '" + path + "': " + std::strerror(errno));
    // Closes the descriptor on the normal return and on every throw below.
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    struct stat st{};
    // Asks the descriptor, not the path, so the checks and the reads concern the same file even if
    // the path is replaced in between.
    if (fstat(fd, &st) != 0) {
        throw HostError("--mqtt-password-file: cannot read '" + path + "': " + std::strerror(errno));
    }
    if (S_ISDIR(st.st_mode)) {
        throw HostError("--mqtt-password-file: '" + path + "' is a directory; give the file that holds the password");
    }
    if (!S_ISREG(st.st_mode)) {
        throw HostError("--mqtt-password-file: '" + path + "' is not a regular file" +
                        (S_ISFIFO(st.st_mode) ? " (a FIFO)" : S_ISCHR(st.st_mode) ? " (a device)" : ""));
    }
    // Mode 0640 leaves 040 under this mask and is refused; 0600 and 0400 leave 0 and pass.
    if ((st.st_mode & 077) != 0) {
        throw HostError("--mqtt-password-file: '" + path +
                        "' may be read or written by group or others; make it mode 0600");
    }
    std::string text;
    char buf[512];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because later calls may change errno before the message is built.
            const int err = errno;
            std::fill(text.begin(), text.end(), '\0');
            std::fill(std::begin(buf), std::end(buf), '\0');
            throw HostError("--mqtt-password-file: cannot read '" + path + "': " + std::strerror(err));
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        // The password ends at the first newline, so the rest of a longer file is not read.
        if (text.find('\n') != std::string::npos) break;
    }
    std::fill(std::begin(buf), std::end(buf), '\0');
    if (text.empty()) throw HostError("--mqtt-password-file: '" + path + "' is empty");
    const size_t nl = text.find('\n');
    // Without a newline nl is npos, and substr takes the whole text.
    std::string line = text.substr(0, nl);
    std::fill(text.begin(), text.end(), '\0');
    // A file with CRLF line ends would otherwise add '\r' to the password.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

std::string MqttUrl::Shown() const {
    return std::string(tls ? "mqtts://" : "mqtt://") + (user.empty() ? "" : user + "@") + host + ":" +
           std::to_string(port);
}

MqttUrl ParseMqttUrl(const std::string& text) {
    MqttUrl u;
    std::string rest;
    if (text.rfind("mqtt://", 0) == 0) {
        rest = text.substr(7);
    } else if (text.rfind("mqtts://", 0) == 0) {
        rest = text.substr(8);
        u.tls = true;
        u.port = 8883;
    } else {
        throw HostError("--mqtt: the broker is given as mqtt://HOST[:PORT] or mqtts://HOST[:PORT]");
    }
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    // The last '@' ends the credentials, so an unescaped '@' in the password still works. They are
    // cut off before the checks for '/' and ':', which then see only the host and port.
    const size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        const std::string credentials = rest.substr(0, at);
        rest = rest.substr(at + 1);
        // The first ':' ends the user, so a ':' in the user name must be written %3A; the password
        // may hold it as it is. The split comes before the decoding, or a decoded ':' would count
        // as the separator.
        const size_t colon = credentials.find(':');
        u.user = PercentDecode(credentials.substr(0, colon));
        if (colon != std::string::npos) u.password = PercentDecode(credentials.substr(colon + 1));
    }
    if (rest.find('/') != std::string::npos) throw HostError("--mqtt: the URL has no path; the topic is --topic");
    const size_t colon = rest.rfind(':');
    u.host = rest.substr(0, colon);
    if (colon != std::string::npos) {
        const std::string port = rest.substr(colon + 1);
        int value = 0;
        const auto r = std::from_chars(port.data(), port.data() + port.size(), value);
        // The whole text must be the number: "80x" parses as 80 but leaves r.ptr before the end. A
        // number too large for int is caught by r.ec.
        if (port.empty() || r.ec != std::errc() || r.ptr != port.data() + port.size() || value < 1 || value > 65535) {
            throw HostError("--mqtt: '" + port + "' is not a port (1 to 65535)");
        }
        u.port = value;
    }
    if (u.host.empty()) throw HostError("--mqtt: the URL names no host");
    return u;
}

// Rows A and B after 3 skipped ones give {"skipped":3,"ticks":[A,B]}.
std::string MqttTicksPayload(const LiveFeed::Batch& batch) {
    std::string out = "{\"skipped\":" + std::to_string(batch.skipped) + ",\"ticks\":[";
    for (size_t i = 0; i < batch.rows.size(); ++i) {
        if (i > 0) out += ',';
        out += TickJson(batch.rows[i].row);
    }
    return out + "]}";
}

// The library's callbacks, on its own network thread.
struct MqttStream::Callbacks {
    static void Connect(mosquitto*, void* self, int rc) {
        auto* s = static_cast<MqttStream*>(self);
        // A refused connection leaves connected_ false, so the sender goes on counting its rows as
        // unsent.
        if (rc != 0) return;
        if (s->connects_++ == 0) {
            // An exit code left from an earlier run under this prefix is not this run's.
            s->inFlight_.Add();
            // An empty retained message makes the broker drop the one it holds. This is done on
            // the first accepted connection only.
            if (mosquitto_publish(s->mosq_, nullptr, (s->topic_ + "/exit").c_str(), 0, nullptr, 1, true) != 0) {
                s->inFlight_.Done();
            }
        }
        // Said again on each connection, since the last will may have set the retained status to
        // "offline" meanwhile. It comes before connected_ is set, so the sender hands over no
        // batch ahead of it.
        s->PublishStatus("online");
        s->connected_ = true;
    }
    // What the library held for the lost connection is gone with it.
    static void Disconnect(mosquitto*, void* self, int) {
        auto* s = static_cast<MqttStream*>(self);
        s->connected_ = false;
        s->inFlight_.Reset();
    }
    // Called for QoS 0 once the message is sent, and for QoS 1 once the broker has acknowledged
    // it.
    static void Publish(mosquitto*, void* self, int) { static_cast<MqttStream*>(self)->inFlight_.Done(); }
};

MqttSettings CheckMqttOptions(const MqttOptions& o) {
    MqttSettings s;
    s.url = ParseMqttUrl(o.url);
    s.topic = o.topic;
    s.caFile = o.caFile;
    // The check is made on a full topic, as the prefix is only ever used with a suffix. The test
    // for empty comes first, so s.topic[0] is a real character.
    if (s.topic.empty() || mosquitto_pub_topic_check((s.topic + "/status").c_str()) != MOSQ_ERR_SUCCESS ||
        s.topic[0] == '$') {
        throw HostError("--topic: '" + s.topic + "' is no topic prefix (no '+', '#', not empty, not starting with '$')");
    }
    // The file wins over the other sources. The environment is used only when the URL has no
    // password; a password in the URL is kept, with the warning.
    if (!o.passwordFile.empty()) {
        s.url.password = ReadPasswordFile(o.passwordFile);
    } else if (const char* env = std::getenv("BISSHOST_MQTT_PASSWORD"); env != nullptr && s.url.password.empty()) {
        s.url.password = env;
    } else if (!s.url.password.empty()) {
        std::fprintf(stderr,
                     "bisshost: warning: the MQTT password in the URL can be read by every local user in the "
                     "process list; use --mqtt-password-file or BISSHOST_MQTT_PASSWORD\n");
    }
    // MQTT 3.1.1 does not allow a password without a user name.
    if (!s.url.password.empty() && s.url.user.empty()) {
        throw HostError("--mqtt: a password needs a user (mqtt://USER@HOST)");
    }
    return s;
}

MqttStream::MqttStream(MqttSettings&& settings, LiveFeed& feed) : feed_(feed), topic_(settings.topic) {
    // Everything of the URL but the password.
    url_.tls = settings.url.tls;
    url_.host = settings.url.host;
    url_.port = settings.url.port;
    url_.user = settings.url.user;
    std::string& password = settings.url.password;
    struct Wipe {
        std::string& text;
        ~Wipe() {
            std::fill(text.begin(), text.end(), '\0');
            text.clear();
        }
    } wipe{password};  // also when the client cannot be made
    const MqttSettings& o = settings;

    mosquitto_lib_init();
    mosq_ = mosquitto_new(nullptr, true, this);
    if (mosq_ == nullptr) throw HostError("--mqtt: cannot make the MQTT client");
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // The callbacks are set before the connection is begun, so the first connect is not missed.
    mosquitto_connect_callback_set(mosq_, Callbacks::Connect);
    mosquitto_disconnect_callback_set(mosq_, Callbacks::Disconnect);
    mosquitto_publish_callback_set(mosq_, Callbacks::Publish);
    mosquitto_reconnect_delay_set(mosq_, 1, 16, true);
    const std::string status = topic_ + "/status";
    // The will is part of the connect request, so it must be set before connecting. The 7 is the
    // length of "offline"; it is sent with QoS 1 and retained, like the status messages.
    int rc = mosquitto_will_set(mosq_, status.c_str(), 7, "offline", 1, true);
    if (rc == MOSQ_ERR_SUCCESS && !url_.user.empty()) {
        rc = mosquitto_username_pw_set(mosq_, url_.user.c_str(), password.empty() ? nullptr : password.c_str());
    }
    // The library keeps its own copy; ours goes.
    std::fill(password.begin(), password.end(), '\0');
    password.clear();
    if (rc == MOSQ_ERR_SUCCESS && url_.tls) {
        rc = mosquitto_tls_set(mosq_, o.caFile.empty() ? nullptr : o.caFile.c_str(),
                               o.caFile.empty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr, nullptr);
    }
    // rc holds the first failure of the steps above, as each runs only after a success. The
    // destructor does not run when a constructor throws, so the client is destroyed here.
    if (rc != MOSQ_ERR_SUCCESS) {
        mosquitto_destroy(mosq_);
        throw HostError("--mqtt: " + std::string(mosquitto_strerror(rc)));
    }
    // A broker that is not there yet is no error: the network thread
    // retries with back-off (1 s, doubling up to 16 s).
    rc = mosquitto_connect_async(mosq_, url_.host.c_str(), url_.port, 10);
    if (rc == MOSQ_ERR_INVAL) {
        mosquitto_destroy(mosq_);
        throw HostError("--mqtt: invalid broker address " + url_.Shown());
    }
    rc = mosquitto_loop_start(mosq_);
    if (rc != MOSQ_ERR_SUCCESS) {
        mosquitto_destroy(mosq_);
        throw HostError("--mqtt: " + std::string(mosquitto_strerror(rc)));
    }
    // Started last: no throw above can leave a running thread behind, and Loop finds mosq_ ready.
    thread_ = std::thread([this] { Loop(); });
}

MqttStream::~MqttStream() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    // Ended without Finish (bisshost failed around the run): a clean
    // disconnect sends no last will, so "offline" is said here.
    if (!finished_ && connected_) {
        PublishStatus("offline");
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (inFlight_.value() > 0 && connected_ && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    if (mosq_ != nullptr) {
        // The disconnect must come before loop_stop, which without force waits for the network
        // thread to end by itself. Only then may the client be destroyed.
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
    }
    mosquitto_lib_cleanup();
}

void MqttStream::PublishStatus(const char* state) {
    // Counted before the publish, because the network thread may call Done before the publish
    // returns. Done at 0 does nothing, so an Add after it would leave the count at 1 with nothing
    // in flight.
    inFlight_.Add();
    if (mosquitto_publish(mosq_, nullptr, (topic_ + "/status").c_str(), static_cast<int>(std::strlen(state)), state, 1,
                          true) != MOSQ_ERR_SUCCESS) {
        inFlight_.Done();
    }
}

bool MqttStream::WaitConnected(double seconds) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!connected_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return connected_;
}

std::string MqttStream::Describe() const { return url_.Shown() + " under topic " + topic_ + "/"; }

void MqttStream::Loop() {
    // Rows pushed before this thread starts are not sent.
    uint64_t cursor = feed_.pushed();
    const std::string ticks = topic_ + "/ticks";
    LiveFeed::Batch batch;
    for (;;) {
        // Read before the feed: rows pushed before the stop are then still fetched by this round
        // or a later one.
        const bool last = stop_.load();
        feed_.Since(cursor, 1000, 5000, batch);
        // Moves on whether or not the batch goes out, so unsent rows are counted and not tried
        // again.
        cursor = batch.next;
        rowsUnsent_ += batch.skipped;
        if (!batch.rows.empty()) {
            bool sent = false;
            if (connected_ && inFlight_.value() < kMaxInFlight) {
                const std::string payload = MqttTicksPayload(batch);
                inFlight_.Add();
                sent = mosquitto_publish(mosq_, nullptr, ticks.c_str(), static_cast<int>(payload.size()),
                                         payload.data(), 0, false) == MOSQ_ERR_SUCCESS;
                if (!sent) inFlight_.Done();
            }
            (sent ? rowsSent_ : rowsUnsent_) += batch.rows.size();
        }
        if (last && cursor >= feed_.pushed()) return;
        // A full batch of 1000 means more may be waiting, so the next round starts at once.
        if (batch.rows.size() < 1000) std::this_thread::sleep_for(std::chrono::duration<double>(kBatchSeconds));
    }
}

void MqttStream::Finish(const std::string& exitJson, double seconds) {
    finished_ = true;
    stop_ = true;
    // The sender drains the feed before it ends, so the exit message follows the last ticks.
    if (thread_.joinable()) thread_.join();
    if (!connected_) return;
    inFlight_.Add();
    if (mosquitto_publish(mosq_, nullptr, (topic_ + "/exit").c_str(), static_cast<int>(exitJson.size()),
                          exitJson.data(), 1, true) != MOSQ_ERR_SUCCESS) {
        inFlight_.Done();
    }
    PublishStatus("offline");
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // Ends early when the exit and status messages are acknowledged, or when the connection is
    // lost and no acknowledgement can come.
    while (inFlight_.value() > 0 && connected_ && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace bisshost
