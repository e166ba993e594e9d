// The plant's events as MQTT messages, with `<prefix>/<site>` (and the plant's
// name, when the process polls several) in front of every topic:
//
//   <type>/<device>/state   retained: the device's last published record ("fields"
//                           as in the publish event), its "time" and round number,
//                           the record's "update_time" in RFC 3339 with its offset,
//                           and each field's unit once ("units")
//   <type>/<device>/alarms  retained: the device's active alarms, each with the
//                           time it was raised
//   events                  each alarm raised or cleared, QoS 1, not retained
//   health                  retained: the plant's health (plant_health.h) as JSON
//   availability            retained: "online" while the plant's rounds complete,
//                           "offline" once its line fails (plant_availability.h)
//
// A round's messages are handed to the publisher when the round ends.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "hostapp/events/alarm_tracker.h"
#include "hostapp/events/event_fanout.h"
#include "hostapp/events/plant_health.h"
#include "kit/time_text.h"

namespace hostapp {

class Discovery;
class MqttPublisher;
class PlantAvailability;

// The topics of one plant.
struct MqttTopics {
    std::string base;  // "<prefix>/<site>" or "<prefix>/<site>/<plant>"
    std::string state(const std::string& type, unsigned device) const;
    std::string alarms(const std::string& type, unsigned device) const;
    std::string events() const { return base + "/events"; }
    std::string health() const { return base + "/health"; }
    std::string availability() const { return base + "/availability"; }
};
MqttTopics mqtt_topics(const std::string& prefix, const std::string& site, const std::string& plant);

// The health topic's payload: the plant's health (health_json) with the site,
// as the JSON writer writes it on one line, keys in order. Built as text, since
// it goes out every round.
std::string mqtt_health_payload(const PlantHealth& health, const std::string& site);

class MqttSink : public QuietSink {
public:
    MqttSink(MqttPublisher& publisher, const AlarmTracker& tracker, MqttTopics topics, std::string site,
             WallClock clock);
    ~MqttSink() override;

    void publish(const QORVDevice& device, int dataId, const unsigned char* bytes, unsigned length) override;
    void alarmChange(const AlarmChange& change) override;
    void round(const RoundReport& report) override;
    // After a reload every alarm list goes out again with its device's next
    // record (its severities may have changed), and discovery looks again at
    // which devices there are.
    void reconfigured() override;

    // The retained topics this sink has published (each device's state and
    // alarm list, and its discovery configs), for taking them back.
    std::vector<std::string> retainedTopics() const;
    // The discovery config topics alone.
    std::vector<std::string> discoveryTopics() const;
    const MqttTopics& topics() const { return topics_; }
    // The plant's health, told at each round's end on its topics (none: neither).
    void tellHealth(const HealthBoard* board, PlantAvailability* availability) {
        health_ = board;
        availability_ = availability;
    }
    // Discovery messages for the plant's devices (discovery.h), at each round's end.
    void tellDiscovery(std::unique_ptr<Discovery> discovery);

private:
    using Device = std::pair<std::string, unsigned>;  // type, data id
    struct State {
        int dataId = 0;
        std::string fields;      // JSON object, or empty when the blob has no known layout
        std::string hex;         // the blob, when it has none
        std::string units;       // JSON object: each field with a unit, its unit
        std::string updateTime;  // the record's stamp, RFC 3339 with the offset; "" none
        std::int64_t timeMs = 0;
    };

    MqttPublisher& publisher_;
    const AlarmTracker& tracker_;
    MqttTopics topics_;
    std::string site_;
    WallClock clock_;
    std::map<Device, State> states_;    // published this round
    std::vector<AlarmChange> changes_;  // this round's
    std::set<Device> alarmsShown_;      // devices whose alarm list went out once
    std::set<Device> relist_;           // devices whose list goes out again
    std::map<int, std::string> units_;  // by data id: the "units" of its record layout
    const HealthBoard* health_ = nullptr;
    PlantAvailability* availability_ = nullptr;
    std::unique_ptr<Discovery> discovery_;
};

}  // namespace hostapp
