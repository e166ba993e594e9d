/*
 * Collects MQTT messages from a broker on this machine for tests to examine. The library's network
 * thread runs the callbacks, which subscribe on connection, count acknowledgements and append
 * messages; the test's thread reads or waits. The message list and the count are shared under one
 * mutex, and each change wakes the waiters.
 */
#include "subscriber.h"

#include <memory>

#include <gtest/gtest.h>

#include <json/reader.h>
#include <mosquitto.h>

namespace nbtest {

Json::Value Message::json() const {
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    Json::Value v;
    std::string why;
    if (!r->parse(payload.data(), payload.data() + payload.size(), &v, &why)) return Json::Value();
    return v;
}

Subscriber::Subscriber(int port, std::string clientId, std::vector<std::string> topics, bool cleanSession)
    : port_(port), clientId_(std::move(clientId)), topics_(std::move(topics)), cleanSession_(cleanSession) {
    mosquitto_lib_init();
}

Subscriber::~Subscriber() { disconnect(); }

bool Subscriber::connect(std::string& error) { return connectTls("", "", "", error); }

bool Subscriber::connectTls(const std::string& ca, const std::string& cert, const std::string& key,
                            std::string& error) {
    // The object itself is the user pointer, which the static callbacks cast back.
    mosq_ = mosquitto_new(clientId_.c_str(), cleanSession_, this);
    if (!mosq_) {
        error = "mosquitto_new";
        return false;
    }
    // An empty CA path means a plain connection, which is how connect() uses this method.
    if (!ca.empty() && mosquitto_tls_set(mosq_, ca.c_str(), nullptr, cert.c_str(), key.c_str(), nullptr) != 0) {
        error = "subscriber: cannot use the certificates";
        return false;
    }
    mosquitto_connect_callback_set(mosq_, &Subscriber::onConnect);
    mosquitto_subscribe_callback_set(mosq_, &Subscriber::onSubscribe);
    mosquitto_message_callback_set(mosq_, &Subscriber::onMessage);
    mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
    const int rc = mosquitto_connect(mosq_, "127.0.0.1", port_, 30);
    if (rc != MOSQ_ERR_SUCCESS) {
        error = std::string("subscriber cannot connect: ") + mosquitto_strerror(rc);
        return false;
    }
    mosquitto_loop_start(mosq_);
    return waitSubscribed();
}

// The disconnect comes first because stopping the loop without force waits for the network thread
// to end. Only then can the client be destroyed. A second call does nothing.
void Subscriber::disconnect() {
    if (!mosq_) return;
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
}

void Subscriber::onConnect(mosquitto* m, void* self, int rc) {
    auto* s = static_cast<Subscriber*>(self);
    if (rc != 0) return;
    // Subscribing here and not after connecting renews the topics at each automatic reconnection.
    // One call per topic gives one acknowledgement per topic, which waitSubscribed() counts.
    for (const std::string& t : s->topics_) mosquitto_subscribe(m, nullptr, t.c_str(), 1);
}

void Subscriber::onSubscribe(mosquitto*, void* self, int, int, const int*) {
    auto* s = static_cast<Subscriber*>(self);
    std::lock_guard<std::mutex> lock(s->mutex_);
    ++s->subscriptions_;
    s->changed_.notify_all();
}

void Subscriber::onMessage(mosquitto*, void* self, const mosquitto_message* m) {
    auto* s = static_cast<Subscriber*>(self);
    Message msg;
    msg.topic = m->topic;
    // Copied by length, since a payload may hold zero bytes and the library frees the message
    // after the callback.
    msg.payload.assign(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
    msg.qos = m->qos;
    msg.retain = m->retain;
    std::lock_guard<std::mutex> lock(s->mutex_);
    s->messages_.push_back(std::move(msg));
    s->changed_.notify_all();
}

std::vector<Message> Subscriber::messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

std::vector<Message> Subscriber::on(const std::string& topic) const {
    std::vector<Message> out;
    for (const Message& m : messages())
        if (m.topic == topic) out.push_back(m);
    return out;
}

bool Subscriber::waitFor(const std::function<bool(const std::vector<Message>&)>& done,
                         std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition runs with the mutex held, so it must use the list it is given: calling
    // messages() or on() from it would lock the same mutex twice.
    return changed_.wait_for(lock, timeout, [&] { return done(messages_); });
}

bool Subscriber::waitForCount(const std::string& topic, std::size_t n, std::chrono::milliseconds timeout) {
    return waitFor(
        [&](const std::vector<Message>& all) {
            std::size_t k = 0;
            for (const Message& m : all) k += m.topic == topic;
            return k >= n;
        },
        timeout);
}

bool Subscriber::waitSubscribed(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return subscriptions_ >= static_cast<int>(topics_.size()); });
}

std::vector<Message> retained_below(int port, const std::string& prefix, const std::string& last) {
    // Seeing the last topic shows that the retained messages sent before it have arrived, so no
    // guessed delay is needed.
    Subscriber fresh(port, "look-" + prefix, {prefix + "/#", last});
    std::string error;
    if (!fresh.connect(error) || !fresh.waitFor([&](const std::vector<Message>& all) {
            for (const Message& m : all)
                if (m.topic == last) return true;
            return false;
        }))
        ADD_FAILURE() << "no retained " << last << " " << error;
    std::vector<Message> out;
    // Matches only at the start and with the slash: for prefix "a", "a/b" is kept, while "ab/c"
    // and "a" itself, which "a/#" also matches, are dropped.
    for (const Message& m : fresh.messages())
        if (m.topic.rfind(prefix + "/", 0) == 0) out.push_back(m);
    return out;
}

}  // namespace nbtest
