/*
 * Keeps a retained "online" or "offline" on one topic through an MQTT connection of its own, whose
 * will lets the broker say "offline" if the process dies. set() records the wanted state and sends
 * it when connected; otherwise onConnect() sends it later. The callbacks run on the library's
 * thread, so mutex_ guards the state they share with set() and stop().
 */
#include "hostapp/export/mqtt/plant_availability.h"

#include <mosquitto.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace hostapp {

namespace {

const char* kOnline = "online";
const char* kOffline = "offline";

}  // namespace

PlantAvailability::PlantAvailability(const MqttSettings& settings, std::string password, std::string clientId,
                                     std::string topic)
    : settings_(settings), password_(std::move(password)), clientId_(std::move(clientId)), topic_(std::move(topic)) {
    mosquitto_lib_init();  // the library counts its users
}

PlantAvailability::~PlantAvailability() { stop(0); }

void PlantAvailability::start() {
    if (started_) return;
    // The object is handed to the callbacks as `self`, so it must stay at its address until stop()
    // has ended the thread.
    mosq_ = mosquitto_new(clientId_.c_str(), true, this);
    if (!mosq_) return;  // the process's connection tells why the broker cannot be had
    mosquitto_connect_callback_set(mosq_, &PlantAvailability::onConnect);
    mosquitto_publish_callback_set(mosq_, &PlantAvailability::onPublish);
    mosquitto_disconnect_callback_set(mosq_, &PlantAvailability::onDisconnect);
    if (!settings_.username.empty())
        mosquitto_username_pw_set(mosq_, settings_.username.c_str(), password_.empty() ? nullptr : password_.c_str());
    if (settings_.tls)
        mosquitto_tls_set(mosq_, settings_.tls->caFile.c_str(), nullptr,
                          settings_.tls->certFile.empty() ? nullptr : settings_.tls->certFile.c_str(),
                          settings_.tls->keyFile.empty() ? nullptr : settings_.tls->keyFile.c_str(), nullptr);
    // The will is part of the connect request, so it has to be set before connecting.
    mosquitto_will_set(mosq_, topic_.c_str(), static_cast<int>(std::strlen(kOffline)), kOffline, 1, true);
    mosquitto_reconnect_delay_set(mosq_, 1, 60, true);
    // Returns without waiting for the broker; the thread started next makes the connection and
    // repeats it after a loss, with delays growing from 1 to 60 seconds.
    mosquitto_connect_async(mosq_, settings_.host.c_str(), settings_.port, settings_.keepaliveS);
    mosquitto_loop_start(mosq_);
    started_ = true;
}

void PlantAvailability::set(bool online) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (online == online_) return;
    online_ = online;
    if (connected_) publishLocked();
}

// The caller holds mutex_. An acknowledgement that arrives at once therefore waits in onPublish()
// until lastMid_ holds the new id.
void PlantAvailability::publishLocked() {
    const char* text = online_ ? kOnline : kOffline;
    lastAcked_ = false;
    mosquitto_publish(mosq_, &lastMid_, topic_.c_str(), static_cast<int>(std::strlen(text)), text, 1, true);
}

void PlantAvailability::stop(int graceMs) {
    if (!started_) {
        if (mosq_) mosquitto_destroy(mosq_);
        mosq_ = nullptr;
        return;
    }
    bool wait = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        online_ = false;
        if (connected_) {
            // After an orderly disconnect the broker discards the will, so "offline" has to be
            // sent explicitly.
            publishLocked();
            wait = true;
        }
    }
    // Until the broker has the "offline", while the grace lasts.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
    // With a grace of 0, as from the destructor, the loop does not run. The lock is released
    // before each sleep so that the callbacks can get in.
    while (wait && std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (lastAcked_ || !connected_) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Done without the lock, since onDisconnect() takes it while loop_stop waits for the thread.
    // That wait needs the disconnect first, and destroying comes last, when no callback can run
    // any more.
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    started_ = false;
}

void PlantAvailability::onConnect(mosquitto*, void* self, int rc) {
    auto* p = static_cast<PlantAvailability*>(self);
    std::lock_guard<std::mutex> lock(p->mutex_);
    p->connected_ = rc == 0;
    // The will's "offline" may be what the broker holds from a run that died.
    if (p->connected_) p->publishLocked();
}

void PlantAvailability::onDisconnect(mosquitto*, void* self, int) {
    auto* p = static_cast<PlantAvailability*>(self);
    std::lock_guard<std::mutex> lock(p->mutex_);
    p->connected_ = false;
}

void PlantAvailability::onPublish(mosquitto*, void* self, int mid) {
    auto* p = static_cast<PlantAvailability*>(self);
    std::lock_guard<std::mutex> lock(p->mutex_);
    // At QoS 1 this is called once the broker has acknowledged. The id of an earlier message is
    // ignored, so stop() waits for its own "offline".
    if (mid == p->lastMid_) p->lastAcked_ = true;
}

}  // namespace hostapp
