// A plant's availability at the broker: the retained "<base>/availability",
// "online" while the plant's rounds complete and "offline" once its line fails,
// before its first complete round and at a clean stop.
//
// A connection can leave the broker one last will only, and the process's own
// carries its status topic's. So each plant has a small connection of its own
// (client id "<client id>/<plant>/availability") whose will is its "offline":
// when the process dies, the broker tells it for every plant. The connection
// carries nothing else, on libmosquitto's own thread, and reconnects by itself;
// it tells no faults (the process's connection tells the broker's).
#pragma once

#include <mutex>
#include <string>

#include "hostapp/export/northbound_config.h"

struct mosquitto;

namespace hostapp {

class PlantAvailability {
public:
    // `topic` the plant's availability topic; `password` read from "password_file".
    PlantAvailability(const MqttSettings& settings, std::string password, std::string clientId, std::string topic);
    ~PlantAvailability();
    PlantAvailability(const PlantAvailability&) = delete;
    PlantAvailability& operator=(const PlantAvailability&) = delete;

    void start();
    // Any thread: the plant's state now; published when it changes and after each
    // connect.
    void set(bool online);
    // "offline", then a clean disconnect, within about `graceMs`.
    void stop(int graceMs);

    const std::string& topic() const { return topic_; }

private:
    static void onConnect(mosquitto*, void* self, int rc);
    static void onPublish(mosquitto*, void* self, int mid);
    static void onDisconnect(mosquitto*, void* self, int rc);
    void publishLocked();

    MqttSettings settings_;
    std::string password_;
    std::string clientId_;
    std::string topic_;
    mosquitto* mosq_ = nullptr;
    std::mutex mutex_;
    bool online_ = false;
    bool connected_ = false;
    bool started_ = false;
    int lastMid_ = -1;
    bool lastAcked_ = false;
};

}  // namespace hostapp
