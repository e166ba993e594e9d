// The connection to the MQTT broker, on a thread of its own.
//
// The polling thread hands over retained messages (a device's state and active
// alarms: only the newest of each topic waits) and alarm transitions (each one
// kept in the outbox until the broker acknowledges it, QoS 1, delivered in the
// order they came, after a reconnect or a restart too). Handing over takes a
// lock for a moment and never waits on the network or the disk.
//
// The broker publishes "offline" on the status topic when the connection dies
// (the last will); the publisher puts "online" there after each connect and
// "offline" at a clean stop. A connection that fails or is refused is reported
// once per cause and tried again after 1 s, then 2, 4, ... up to 60 s. A broker
// that accepts the connection and does not answer it within 10 s (a second short
// of the keep-alive when that is shorter) is one such cause.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostapp/export/northbound_config.h"
#include "hostapp/export/mqtt/outbox.h"

struct mosquitto;

namespace hostapp {

// Delays between connection attempts: `first`, doubled after each failure up to
// `most`; back to `first` once a connection held.
class Backoff {
public:
    using Duration = std::chrono::milliseconds;
    explicit Backoff(Duration first = Duration(1000), Duration most = Duration(60000))
        : first_(first), most_(most), next_(first) {}
    Duration next() {
        const Duration d = next_;
        next_ = std::min(most_, next_ * 2);
        return d;
    }
    void reset() { next_ = first_; }

private:
    Duration first_, most_, next_;
};

class MqttPublisher {
public:
    struct Options {
        MqttSettings settings;
        std::string site;
        std::string password;  // read from "password_file"
        Backoff backoff;
    };
    // What the connection has to tell a person: `problem` true for a fault
    // ("mqtt": refused, unreachable, lost, outbox trouble), false for news
    // ("mqtt_connected", "outbox_dropped"). Called on the MQTT thread.
    using Report = std::function<void(bool problem, const std::string& what, const std::string& text)>;

    MqttPublisher(Options options, Report report);
    ~MqttPublisher();
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

    // Opens the outbox before start(); a file that cannot be used is reported and
    // the outbox is kept in memory instead.
    void openOutbox();
    // The alarms of a plant that were active when the last run ended.
    std::vector<AlarmTracker::Active> storedAlarms(const std::string& plant);
    void start();
    // Stops the thread: what is queued is stored, and while connected delivered
    // for up to `grace`; then "offline" and a clean disconnect.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
    // A stop for good of these topics (a reload moved them elsewhere): `topics`
    // and the status topic are cleared at the broker (an empty retained message
    // each) once what is queued is delivered, within `grace`.
    void retire(const std::vector<std::string>& topics, std::chrono::milliseconds grace);

    // What a round has for the broker: retained messages (topic, payload; only the
    // newest of a topic waits) and alarm transitions for the outbox.
    struct Batch {
        std::vector<std::pair<std::string, std::string>> retained;
        std::vector<Outbox::Item> transitions;
    };
    // Polling thread: hands a round's messages over, without waiting.
    void handOver(Batch batch);

    const std::string& statusTopic() const { return statusTopic_; }

    struct Stats {
        bool connected = false;
        std::uint64_t outbox = 0;       // transitions waiting
        std::uint64_t delivered = 0;    // transitions acknowledged
        std::uint64_t redelivered = 0;  // sent again after a connection ended unacknowledged
        std::uint64_t dropped = 0;      // oldest transitions dropped from a full outbox
        std::uint64_t connects = 0;
        std::uint64_t attempts = 0;
        std::uint64_t inFlight = 0;  // transitions sent, not yet acknowledged
    };
    Stats stats() const;
    // Until everything handed over so far is acknowledged; false at the time-out.
    bool waitDelivered(std::chrono::milliseconds timeout);
    // Until the figures satisfy `done` (they are looked at after each turn of the
    // MQTT thread); false at the time-out.
    bool waitStats(const std::function<bool(const Stats&)>& done, std::chrono::milliseconds timeout);

private:
    using Clock = std::chrono::steady_clock;
    struct Retained {
        std::string payload;
        std::uint64_t version = 0;  // of the payload
        std::uint64_t sent = 0;     // version handed to this connection
        std::uint64_t acked = 0;
    };

    void run();
    bool takeIncoming();
    void storeTransitions();
    void connect();
    bool due() const;  // something to publish on the connection
    void pump();
    // Waits up to `timeoutMs` for the wake-up or the socket, then reads and writes.
    // `lazy`: the acknowledgements of retained messages alone are awaited, and are
    // read at the next wake-up instead of waking the thread now.
    void io(int timeoutMs, bool lazy = false);
    bool lazyReading() const;
    void wake();
    void dropConnection();
    void flushAcks();
    // Reported once per cause (the text when no cause is named) until a
    // connection holds again.
    void problem(const std::string& text, const std::string& cause = std::string());
    void connectFailed(int rc);
    std::string describe(int rc) const;
    void updateIdle();
    void shutdown(Clock::time_point deadline);
    bool retainedDelivered() const;
    bool publishOne(const std::string& topic, const std::string& payload, bool retain, int& mid);

    static void onConnect(mosquitto*, void* self, int rc);
    static void onDisconnect(mosquitto*, void* self, int rc);
    static void onPublish(mosquitto*, void* self, int mid);
    static void onLog(mosquitto*, void* self, int level, const char* text);

    Options options_;
    Report report_;
    std::string statusTopic_;
    std::string broker_;  // "host:port", for messages

    // Shared with the polling thread.
    mutable std::mutex mutex_;
    std::condition_variable idleChanged_;
    std::vector<Outbox::Item> incomingTransitions_;
    std::map<std::string, std::string> incomingRetained_;
    bool stopping_ = false;
    bool retiring_ = false;  // the status topic is cleared rather than set "offline"
    bool idle_ = true;
    std::chrono::milliseconds grace_{0};
    int wake_ = -1;  // eventfd
    std::thread thread_;
    std::atomic<int> waiters_{0};  // in waitDelivered or waitStats: acknowledgements are read at once

    std::atomic<bool> connectedFlag_{false};
    std::atomic<std::uint64_t> outboxSize_{0}, delivered_{0}, redelivered_{0}, dropped_{0}, connects_{0}, attempts_{0},
        inFlight_{0};

    // The MQTT thread's own.
    Outbox outbox_;
    std::vector<Outbox::Item> toStore_;
    mosquitto* mosq_ = nullptr;
    bool connected_ = false;
    bool broken_ = false;  // the connection is to be dropped after the current call
    bool refusalReported_ = false;
    bool announce_ = false;  // "online" is due on the new connection
    Clock::time_point nextAttempt_{};
    Clock::time_point answerBy_{};  // when the broker must have answered the connection
    std::map<std::string, Retained> retained_;
    std::map<int, std::pair<std::string, std::uint64_t>> retainedInFlight_;
    std::map<int, std::int64_t> rowsInFlight_;
    std::int64_t cursor_ = 0;  // the newest outbox id handed to this connection
    std::vector<std::int64_t> acked_;
    std::string lastProblem_;
    std::string lastLog_;
    std::uint64_t droppedEpisode_ = 0;
};

}  // namespace hostapp
