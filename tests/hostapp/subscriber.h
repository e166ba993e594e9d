// A subscriber for the tests, with libmosquitto: QoS 1 subscriptions, every
// message kept in arrival order, waits on a condition with a time-out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

struct mosquitto;
struct mosquitto_message;

namespace nbtest {

struct Message {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retain = false;
    Json::Value json() const;  // the payload parsed (null when it is not JSON)
};

class Subscriber {
public:
    // A persistent session (cleanSession false) keeps its subscriptions and queued
    // messages at the broker while it is away, across a broker restart with
    // persistence too. Reconnects by itself.
    Subscriber(int port, std::string clientId, std::vector<std::string> topics, bool cleanSession = true);
    ~Subscriber();
    bool connect(std::string& error);
    // Over TLS, trusting `ca` and showing `cert` with `key`.
    bool connectTls(const std::string& ca, const std::string& cert, const std::string& key, std::string& error);
    void disconnect();

    std::vector<Message> messages() const;
    std::vector<Message> on(const std::string& topic) const;
    // Until `done` holds for the messages so far; false at the time-out.
    bool waitFor(const std::function<bool(const std::vector<Message>&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(15));
    bool waitForCount(const std::string& topic, std::size_t n,
                      std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // Until a connection (after a broker restart: again) has its subscriptions.
    bool waitSubscribed(std::chrono::milliseconds timeout = std::chrono::seconds(15));

private:
    static void onConnect(mosquitto*, void*, int rc);
    static void onSubscribe(mosquitto*, void*, int, int, const int*);
    static void onMessage(mosquitto*, void*, const mosquitto_message*);

    int port_;
    std::string clientId_;
    std::vector<std::string> topics_;
    bool cleanSession_;
    mosquitto* mosq_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Message> messages_;
    int subscriptions_ = 0;
};

// The messages retained at the broker below `prefix`, as a subscriber that comes
// later gets them: a fresh one takes them, then `last` (retained, known to be
// there), which the broker sends after them on the same connection.
std::vector<Message> retained_below(int port, const std::string& prefix, const std::string& last);

}  // namespace nbtest
