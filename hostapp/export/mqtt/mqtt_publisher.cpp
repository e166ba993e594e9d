#include "hostapp/export/mqtt/mqtt_publisher.h"

#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace hostapp {

namespace {

// Transitions handed to one connection before their acknowledgements.
constexpr std::size_t kWindow = 64;

std::once_flag g_libraryInit;

const char* kOnline = "online";
const char* kOffline = "offline";

// How long a broker that accepted the connection has to answer it: ten seconds,
// and a second short of the keep-alive, after which the client library would end
// the connection with no word of why.
int answer_wait_s(int keepaliveS) { return std::max(1, std::min(10, keepaliveS - 1)); }

// A setting's text in a message: bytes that are not printable ASCII as '?', so
// that the line stays UTF-8 whatever the setting holds.
std::string printable(const std::string& s) {
    std::string out;
    for (const char c : s) {
        const unsigned char u = static_cast<unsigned char>(c);
        out += u >= 0x20 && u < 0x7F ? c : '?';
    }
    return out;
}

}  // namespace

MqttPublisher::MqttPublisher(Options options, Report report)
    : options_(std::move(options)), report_(std::move(report)) {
    statusTopic_ = options_.settings.prefix + "/" + options_.site + "/status";
    broker_ = options_.settings.host + ":" + std::to_string(options_.settings.port);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::call_once(g_libraryInit, [] { mosquitto_lib_init(); });
}

MqttPublisher::~MqttPublisher() {
    stop(std::chrono::milliseconds(0));
    if (wake_ >= 0) ::close(wake_);
}

void MqttPublisher::openOutbox() {
    std::string error;
    if (!outbox_.open(options_.settings.outboxFile, error)) {
        report_(true, "mqtt", error + "; transitions wait in memory only");
        std::string ignored;
        outbox_.open(":memory:", ignored);
    }
    outboxSize_ = outbox_.size();
}

std::vector<AlarmTracker::Active> MqttPublisher::storedAlarms(const std::string& plant) {
    std::vector<AlarmTracker::Active> out;
    std::string error;
    if (!outbox_.activeAlarms(plant, out, error)) report_(true, "mqtt", error);
    return out;
}

void MqttPublisher::start() {
    if (thread_.joinable()) return;
    if (!outbox_.isOpen()) openOutbox();
    thread_ = std::thread([this] { run(); });
}

void MqttPublisher::stop(std::chrono::milliseconds grace) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!thread_.joinable()) return;
        stopping_ = true;
        grace_ = grace;
    }
    const std::uint64_t one = 1;
    if (::write(wake_, &one, sizeof one) < 0) { /* the thread wakes at its next time-out */
    }
    thread_.join();
}

void MqttPublisher::retire(const std::vector<std::string>& topics, std::chrono::milliseconds grace) {
    Batch clear;
    for (const std::string& t : topics) clear.retained.emplace_back(t, std::string());
    handOver(std::move(clear));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        retiring_ = true;
    }
    stop(grace);
}

void MqttPublisher::handOver(Batch batch) {
    if (batch.retained.empty() && batch.transitions.empty()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [topic, payload] : batch.retained) incomingRetained_[topic] = std::move(payload);
        for (Outbox::Item& item : batch.transitions) incomingTransitions_.push_back(std::move(item));
        idle_ = false;
    }
    wake();
}

MqttPublisher::Stats MqttPublisher::stats() const {
    Stats s;
    s.connected = connectedFlag_;
    s.outbox = outboxSize_;
    s.delivered = delivered_;
    s.redelivered = redelivered_;
    s.dropped = dropped_;
    s.connects = connects_;
    s.attempts = attempts_;
    s.inFlight = inFlight_;
    return s;
}

void MqttPublisher::wake() {
    const std::uint64_t one = 1;
    if (::write(wake_, &one, sizeof one) < 0) { /* already woken: the counter is full */
    }
}

bool MqttPublisher::waitDelivered(std::chrono::milliseconds timeout) {
    ++waiters_;
    wake();  // acknowledgements it left for later are read now
    std::unique_lock<std::mutex> lock(mutex_);
    const bool idle = idleChanged_.wait_for(lock, timeout, [this] { return idle_; });
    --waiters_;
    return idle;
}

bool MqttPublisher::waitStats(const std::function<bool(const Stats&)>& done, std::chrono::milliseconds timeout) {
    ++waiters_;
    wake();
    std::unique_lock<std::mutex> lock(mutex_);
    const bool met = idleChanged_.wait_for(lock, timeout, [&] { return done(stats()); });
    --waiters_;
    return met;
}

// ---- the MQTT thread ----

bool MqttPublisher::takeIncoming() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Outbox::Item& item : incomingTransitions_) toStore_.push_back(std::move(item));
    incomingTransitions_.clear();
    for (auto& [topic, payload] : incomingRetained_) {
        Retained& r = retained_[topic];
        r.payload = std::move(payload);
        ++r.version;
    }
    incomingRetained_.clear();
    return stopping_;
}

void MqttPublisher::storeTransitions() {
    if (toStore_.empty()) return;
    std::size_t dropped = 0;
    std::string error;
    if (!outbox_.append(toStore_, options_.settings.outboxMax, dropped, error)) {
        // Kept for the next turn; the database may be busy for a moment. While it
        // cannot take them they wait here, as many as the outbox would hold.
        problem(error);
        const std::size_t max = options_.settings.outboxMax;
        if (toStore_.size() > max) {
            const std::size_t over = toStore_.size() - max;
            toStore_.erase(toStore_.begin(), toStore_.begin() + static_cast<std::ptrdiff_t>(over));
            dropped_ += over;
            droppedEpisode_ += over;
        }
        return;
    }
    toStore_.clear();
    if (dropped > 0) {
        dropped_ += dropped;
        droppedEpisode_ += dropped;
    }
    outboxSize_ = outbox_.size();
}

void MqttPublisher::problem(const std::string& text, const std::string& cause) {
    const std::string& key = cause.empty() ? text : cause;
    if (key == lastProblem_) return;
    lastProblem_ = key;
    report_(true, "mqtt", text);
}

void MqttPublisher::connectFailed(int rc) {
    const std::string where = "cannot connect to broker " + broker_ + ": ";
    const int err = errno;
    // libmosquitto gives a failed TLS exchange as EPROTO.
    if (rc == MOSQ_ERR_ERRNO && !(options_.settings.tls && (err == EPROTO || err == ECONNRESET))) {
        const std::string why = std::strerror(err);
        problem(where + why, "connect " + why);
        return;
    }
    if (!options_.settings.tls) {
        problem(where + describe(rc));
        return;
    }
    // Before the broker accepted the connection, with TLS: the handshake, or the
    // broker's own check of the certificate, ended it. OpenSSL's reason, when
    // libmosquitto logged one, says which; the detail may differ from one
    // attempt to the next, the cause does not.
    std::string why = lastLog_;
    const std::size_t colons = why.rfind("::");
    if (why.find("SSL") != std::string::npos && colons != std::string::npos)
        why = "TLS failed: " + why.substr(colons + 2) + " (check \"mqtt\".\"tls\")";
    else
        why =
            "TLS failed: the broker ended the connection before accepting it (check \"mqtt\".\"tls\": the CA, and "
            "the client certificate the broker may ask for)";
    problem(where + why, "tls");
}

std::string MqttPublisher::describe(int rc) const {
    switch (rc) {
        case MOSQ_ERR_ERRNO: return std::strerror(errno);
        case MOSQ_ERR_CONN_LOST: return "connection lost";
        default: return mosquitto_strerror(rc);
    }
}

void MqttPublisher::connect() {
    ++attempts_;
    lastLog_.clear();
    const MqttSettings& s = options_.settings;
    errno = 0;
    mosq_ = mosquitto_new(s.clientId.c_str(), true, this);
    if (!mosq_) {
        // The library sets no errno for a client id it refuses.
        problem("cannot make an MQTT client: " +
                (errno == ENOMEM ? std::string(std::strerror(errno))
                                 : "the client id \"" + printable(s.clientId) +
                                       "\" (\"mqtt\".\"client_id\") is not one a broker takes: UTF-8 text of at most "
                                       "65535 bytes"));
        nextAttempt_ = Clock::now() + options_.backoff.next();
        return;
    }
    mosquitto_connect_callback_set(mosq_, &MqttPublisher::onConnect);
    mosquitto_disconnect_callback_set(mosq_, &MqttPublisher::onDisconnect);
    mosquitto_publish_callback_set(mosq_, &MqttPublisher::onPublish);
    mosquitto_log_callback_set(mosq_, &MqttPublisher::onLog);
    int rc = MOSQ_ERR_SUCCESS;
    if (!s.username.empty())
        rc = mosquitto_username_pw_set(mosq_, s.username.c_str(),
                                       options_.password.empty() ? nullptr : options_.password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) {
        problem("cannot use the user name of \"mqtt\".\"username\": " + std::string(mosquitto_strerror(rc)));
        dropConnection();
        return;
    }
    if (s.tls)
        rc = mosquitto_tls_set(mosq_, s.tls->caFile.c_str(), nullptr,
                               s.tls->certFile.empty() ? nullptr : s.tls->certFile.c_str(),
                               s.tls->keyFile.empty() ? nullptr : s.tls->keyFile.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        problem("cannot use the TLS files of \"mqtt\".\"tls\": " + std::string(mosquitto_strerror(rc)));
        dropConnection();
        return;
    }
    rc = mosquitto_will_set(mosq_, statusTopic_.c_str(), static_cast<int>(std::strlen(kOffline)), kOffline, 1, true);
    if (rc != MOSQ_ERR_SUCCESS) {
        problem("cannot use the topic " + printable(statusTopic_) +
                " (\"mqtt\".\"prefix\" and the site): " + std::string(mosquitto_strerror(rc)));
        dropConnection();
        return;
    }
    rc = mosquitto_connect_async(mosq_, s.host.c_str(), s.port, s.keepaliveS);
    answerBy_ = Clock::now() + std::chrono::seconds(answer_wait_s(s.keepaliveS));
    if (rc != MOSQ_ERR_SUCCESS) {
        connectFailed(rc);
        dropConnection();
    }
}

void MqttPublisher::dropConnection() {
    if (mosq_) mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    connected_ = false;
    connectedFlag_ = false;
    broken_ = false;
    announce_ = false;
    retainedInFlight_.clear();
    rowsInFlight_.clear();
    nextAttempt_ = Clock::now() + options_.backoff.next();
}

bool MqttPublisher::publishOne(const std::string& topic, const std::string& payload, bool retain, int& mid) {
    const int rc =
        mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain);
    if (rc != MOSQ_ERR_SUCCESS) {
        problem("publishing to broker " + broker_ + ": " + describe(rc));
        broken_ = true;
        return false;
    }
    return true;
}

namespace {

// Holds a socket's segments back until it goes (TCP_CORK): what a turn publishes
// leaves together, and the broker reads it, and answers it, in one go rather
// than a wake-up on either side for each message. Nothing for a socket that is
// not TCP.
class Cork {
public:
    explicit Cork(int fd) : fd_(fd) { set(1); }
    ~Cork() { set(0); }
    Cork(const Cork&) = delete;
    Cork& operator=(const Cork&) = delete;

private:
    void set(int on) {
        if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    }
    int fd_;
};

}  // namespace

bool MqttPublisher::due() const {
    if (announce_) return true;
    for (const auto& [topic, r] : retained_)
        if (r.sent != r.version) return true;
    return rowsInFlight_.size() < kWindow && outbox_.lastId() > cursor_;
}

void MqttPublisher::pump() {
    if (!due()) return;
    const Cork cork(mosquitto_socket(mosq_));
    if (announce_) {
        announce_ = false;
        int mid = 0;
        if (!publishOne(statusTopic_, kOnline, true, mid)) return;
        retainedInFlight_[mid] = {statusTopic_, 0};
    }
    for (auto& [topic, r] : retained_) {
        if (r.sent == r.version) continue;
        int mid = 0;
        if (!publishOne(topic, r.payload, true, mid)) return;
        retainedInFlight_[mid] = {topic, r.version};
        r.sent = r.version;
    }
    while (rowsInFlight_.size() < kWindow && outbox_.lastId() > cursor_) {
        std::vector<Outbox::Row> rows;
        std::string error;
        if (!outbox_.next(cursor_, kWindow - rowsInFlight_.size(), rows, error)) {
            problem(error);
            return;
        }
        if (rows.empty()) return;
        std::vector<std::int64_t> first;
        for (const Outbox::Row& row : rows) {
            // Each transition carries its outbox id, so a receiver can tell a
            // message sent again from a new one.
            std::string payload = "{\"seq\":" + std::to_string(row.id);
            payload += row.payload.size() > 2 ? "," + row.payload.substr(1) : "}";
            int mid = 0;
            if (!publishOne(row.topic, payload, false, mid)) return;
            rowsInFlight_[mid] = row.id;
            cursor_ = row.id;
            if (row.sent)
                ++redelivered_;
            else
                first.push_back(row.id);
        }
        if (!outbox_.markSent(first, error)) problem(error);
    }
}

void MqttPublisher::flushAcks() {
    if (acked_.empty()) return;
    std::string error;
    if (!outbox_.remove(acked_, error)) {
        problem(error);
        return;
    }
    acked_.clear();
    outboxSize_ = outbox_.size();
}

// Once a turn's retained messages are out and nothing else is awaited, their
// acknowledgements (which only settle what is delivered) wait in the socket for
// the next wake-up, the next round's messages or the time-out: one wake-up a
// round instead of two. Transitions, a connection under way and anyone waiting
// for the deliveries are read at once; the broker closing the connection wakes
// the thread either way.
bool MqttPublisher::lazyReading() const {
    return connected_ && !broken_ && rowsInFlight_.empty() && toStore_.empty() && waiters_ == 0 && !announce_;
}

void MqttPublisher::io(int timeoutMs, bool lazy) {
    pollfd fds[2];
    fds[0] = {wake_, POLLIN, 0};
    nfds_t n = 1;
    const int sock = mosq_ ? mosquitto_socket(mosq_) : -1;
    if (sock >= 0 && !connected_) {
        // Awake when the broker's answer is due.
        const long long due =
            std::chrono::duration_cast<std::chrono::milliseconds>(answerBy_ - Clock::now()).count() + 1;
        timeoutMs = static_cast<int>(std::max<long long>(0, std::min<long long>(timeoutMs, due)));
    }
    if (sock >= 0) {
        fds[1] = {sock, static_cast<short>((lazy ? POLLRDHUP : POLLIN) | (mosquitto_want_write(mosq_) ? POLLOUT : 0)),
                  0};
        n = 2;
    }
    const int ready = ::poll(fds, n, timeoutMs);
    if (ready > 0 && (fds[0].revents & POLLIN)) {
        std::uint64_t count;
        if (::read(wake_, &count, sizeof count) < 0) { /* nothing was pending */
        }
    }
    if (!mosq_) return;
    if (sock < 0) {
        broken_ = true;
        return;
    }
    if (!connected_ && Clock::now() >= answerBy_) {
        // A connection the broker accepted (a peer at the other end) and never
        // answered: a broker that hangs, or something else on its port.
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
            problem("the broker at " + broker_ + " accepted the connection and sent nothing within " +
                        std::to_string(answer_wait_s(options_.settings.keepaliveS)) + " s",
                    "silent");
            broken_ = true;
            return;
        }
    }
    const bool wasConnected = connected_;
    refusalReported_ = false;
    int rc = MOSQ_ERR_SUCCESS;
    // Acknowledgements left for later are read whatever woke the thread.
    if (n == 2 && ((fds[1].revents & (POLLIN | POLLERR | POLLHUP | POLLRDHUP)) || !retainedInFlight_.empty()))
        rc = mosquitto_loop_read(mosq_, 16);
    if (rc == MOSQ_ERR_SUCCESS && !broken_ && mosquitto_want_write(mosq_)) rc = mosquitto_loop_write(mosq_, 16);
    if (rc == MOSQ_ERR_SUCCESS && !broken_) rc = mosquitto_loop_misc(mosq_);
    if (rc == MOSQ_ERR_SUCCESS && !broken_) return;
    // The connection ended inside these calls (its callbacks set broken_) or they failed.
    if (refusalReported_) {
        // The broker's refusal said it all.
    } else if (wasConnected) {
        problem("connection to broker " + broker_ + " lost" + (rc != MOSQ_ERR_SUCCESS ? ": " + describe(rc) : ""),
                "lost");
    } else {
        connectFailed(rc != MOSQ_ERR_SUCCESS ? rc : MOSQ_ERR_CONN_LOST);
    }
    broken_ = true;
}

void MqttPublisher::updateIdle() {
    inFlight_ = rowsInFlight_.size();
    const bool idle = toStore_.empty() && outbox_.size() == 0 && rowsInFlight_.empty() && acked_.empty() && [this] {
        for (const auto& [topic, r] : retained_)
            if (r.acked != r.version) return false;
        return true;
    }();
    std::lock_guard<std::mutex> lock(mutex_);
    idle_ = idle && incomingTransitions_.empty() && incomingRetained_.empty();
    idleChanged_.notify_all();
}

void MqttPublisher::run() {
    for (;;) {
        const bool stopping = takeIncoming();
        storeTransitions();
        flushAcks();
        if (stopping) break;
        if (!mosq_ && Clock::now() >= nextAttempt_) connect();
        if (connected_ && !broken_) pump();
        if (broken_) dropConnection();
        updateIdle();

        int timeoutMs = 1000;
        if (!mosq_) {
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextAttempt_ - Clock::now());
            timeoutMs = static_cast<int>(std::max<long long>(0, std::min<long long>(wait.count() + 1, 60000)));
        }
        if (!toStore_.empty()) timeoutMs = std::min(timeoutMs, 200);  // the database was busy: again soon
        io(timeoutMs, lazyReading());
        if (broken_) dropConnection();
    }
    std::chrono::milliseconds grace;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        grace = grace_;
    }
    shutdown(Clock::now() + grace);
}

bool MqttPublisher::retainedDelivered() const {
    if (!retainedInFlight_.empty()) return false;
    for (const auto& [topic, r] : retained_)
        if (r.acked != r.version) return false;
    return true;
}

void MqttPublisher::shutdown(Clock::time_point deadline) {
    bool retiring = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        retiring = retiring_;
    }
    if (mosq_ && connected_ && !broken_) {
        // Deliver what waits while the grace lasts, then say goodbye. Retiring,
        // the topics' clearing is waited for as well.
        for (;;) {
            flushAcks();
            pump();
            if (broken_ || (outbox_.size() == 0 && rowsInFlight_.empty() && toStore_.empty() &&
                            (!retiring || retainedDelivered())))
                break;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) break;
            io(static_cast<int>(std::min<long long>(left, 100)));
            if (!connected_) break;
        }
        flushAcks();
        int mid = 0;
        if (!broken_ && connected_ && publishOne(statusTopic_, retiring ? "" : kOffline, true, mid)) {
            retainedInFlight_[mid] = {statusTopic_, 0};
            while (retainedInFlight_.count(mid) && connected_ && !broken_ &&
                   Clock::now() < deadline + std::chrono::milliseconds(500))
                io(50);
        }
        if (mosq_ && connected_) {
            mosquitto_disconnect(mosq_);
            mosquitto_loop_write(mosq_, 1);
        }
    }
    if (droppedEpisode_ > 0) {
        report_(false, "outbox_dropped",
                "the MQTT outbox was full (" + std::to_string(options_.settings.outboxMax) +
                    " transitions): the oldest " + std::to_string(droppedEpisode_) + " were dropped");
        droppedEpisode_ = 0;
    }
    if (mosq_) mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    connected_ = false;
    connectedFlag_ = false;
    outbox_.close();
}

// ---- libmosquitto's callbacks, inside its read and write calls on the MQTT thread ----

void MqttPublisher::onConnect(mosquitto*, void* self, int rc) {
    auto* p = static_cast<MqttPublisher*>(self);
    if (rc != 0) {
        std::string hint;
        if (rc == 4 || rc == 5) hint = " (check \"mqtt\".\"username\" and \"mqtt\".\"password_file\")";
        p->problem("broker " + p->broker_ + " refused the connection: " + mosquitto_connack_string(rc) + hint,
                   "refused " + std::to_string(rc));
        p->refusalReported_ = true;
        p->broken_ = true;
        return;
    }
    p->connected_ = true;
    p->connectedFlag_ = true;
    ++p->connects_;
    p->options_.backoff.reset();
    if (!p->lastProblem_.empty()) p->report_(false, "mqtt_connected", "connected to broker " + p->broker_);
    p->lastProblem_.clear();
    if (p->droppedEpisode_ > 0) {
        p->report_(false, "outbox_dropped",
                   "the MQTT outbox was full (" + std::to_string(p->options_.settings.outboxMax) +
                       " transitions): the oldest " + std::to_string(p->droppedEpisode_) + " were dropped");
        p->droppedEpisode_ = 0;
    }
    // A broker that restarted may have lost what was retained: all of it again,
    // after "online" (published once this callback has returned: libmosquitto
    // holds its own locks while it calls back).
    for (auto& [topic, r] : p->retained_) r.sent = 0;
    p->cursor_ = 0;
    p->announce_ = true;
}

void MqttPublisher::onDisconnect(mosquitto*, void* self, int rc) {
    auto* p = static_cast<MqttPublisher*>(self);
    (void)rc;  // told by io(), which knows whether it was connected
    p->connected_ = false;
    p->connectedFlag_ = false;
    p->broken_ = true;
}

void MqttPublisher::onPublish(mosquitto*, void* self, int mid) {
    auto* p = static_cast<MqttPublisher*>(self);
    const auto row = p->rowsInFlight_.find(mid);
    if (row != p->rowsInFlight_.end()) {
        p->acked_.push_back(row->second);
        ++p->delivered_;
        p->rowsInFlight_.erase(row);
        return;
    }
    const auto ret = p->retainedInFlight_.find(mid);
    if (ret != p->retainedInFlight_.end()) {
        const auto r = p->retained_.find(ret->second.first);
        if (r != p->retained_.end()) r->second.acked = std::max(r->second.acked, ret->second.second);
        p->retainedInFlight_.erase(ret);
    }
}

void MqttPublisher::onLog(mosquitto*, void* self, int level, const char* text) {
    if ((level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) && text) static_cast<MqttPublisher*>(self)->lastLog_ = text;
}

}  // namespace hostapp
