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
#include <set>
#include <string>
#include <vector>

#include "hostapp/events/alarm_tracker.h"
#include "hostapp/events/event_fanout.h"
#include "hostapp/events/plant_health.h"
#include "kit/time_text.h"

namespace hostapp {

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

    void publish(const QORVDevice& device, int dataId, const unsigned char* bytes, unsigned length) override;
    void alarmChange(const AlarmChange& change) override;
    void round(const RoundReport& report) override;

    // The retained topics this sink has published (each device's state and
    // alarm list), for taking them back.
    std::vector<std::string> retainedTopics() const;
    const MqttTopics& topics() const { return topics_; }
    // The plant's health, told at each round's end on its topics (none: neither).
    void tellHealth(const HealthBoard* board, PlantAvailability* availability) {
        health_ = board;
        availability_ = availability;
    }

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
    std::map<int, std::string> units_;  // by data id: the "units" of its record layout
    const HealthBoard* health_ = nullptr;
    PlantAvailability* availability_ = nullptr;
};

}  // namespace hostapp
