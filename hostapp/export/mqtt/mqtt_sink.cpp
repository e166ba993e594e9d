#include "hostapp/export/mqtt/mqtt_sink.h"

#include "records/blob_fields.h"
#include "kit/json_line.h"
#include "hostapp/export/mqtt/discovery.h"
#include "hostapp/export/mqtt/mqtt_publisher.h"
#include "hostapp/export/mqtt/plant_availability.h"

#include <json/writer.h>

namespace hostapp {

std::string MqttTopics::state(const std::string& type, unsigned device) const {
    return base + "/" + type + "/" + std::to_string(device) + "/state";
}

std::string MqttTopics::alarms(const std::string& type, unsigned device) const {
    return base + "/" + type + "/" + std::to_string(device) + "/alarms";
}

MqttTopics mqtt_topics(const std::string& prefix, const std::string& site, const std::string& plant) {
    MqttTopics t;
    t.base = prefix + "/" + site;
    if (!plant.empty()) t.base += "/" + plant;
    return t;
}

MqttSink::MqttSink(MqttPublisher& publisher, const AlarmTracker& tracker, MqttTopics topics, std::string site,
                   WallClock clock)
    : publisher_(publisher),
      tracker_(tracker),
      topics_(std::move(topics)),
      site_(std::move(site)),
      clock_(std::move(clock)) {}

MqttSink::~MqttSink() = default;

void MqttSink::tellDiscovery(std::unique_ptr<Discovery> discovery) { discovery_ = std::move(discovery); }

void MqttSink::publish(const QORVDevice& device, int dataId, const unsigned char* bytes, unsigned length) {
    State& s = states_[Device{device.DeviceType(), device.DataId()}];
    s.dataId = dataId;
    s.timeMs = clock_();
    blobs::Decoded d;
    std::string why;
    s.units.clear();
    s.updateTime.clear();
    if (blobs::decode(dataId, bytes, length, d, why)) {
        s.fields = blobs::to_json(d);
        s.hex.clear();
        JsonObject units;
        for (const records::Record* r : {d.record->header, d.record->unit})
            if (r)
                for (const records::Field& f : *r)
                    if (*f.unit) units.str(f.name, f.unit);
        s.units = units.text();
        for (const blobs::Value& v : d.header)
            if (v.def->type == records::Type::Stamp) s.updateTime = zoned_stamp_text(v.text);
        if (discovery_) discovery_->record(device.DeviceType(), device.DataId(), &d);
    } else {
        s.fields.clear();
        s.hex = frame::to_hex(bytes, length, false);
        if (discovery_) discovery_->record(device.DeviceType(), device.DataId(), nullptr);
    }
}

std::vector<std::string> MqttSink::retainedTopics() const {
    std::vector<std::string> out;
    for (const Device& d : alarmsShown_) {
        out.push_back(topics_.state(d.first, d.second));
        out.push_back(topics_.alarms(d.first, d.second));
    }
    // The plant's health and availability, when it tells them.
    if (health_) {
        out.push_back(topics_.health());
        out.push_back(topics_.availability());
    }
    for (std::string& t : discoveryTopics()) out.push_back(std::move(t));
    return out;
}

std::vector<std::string> MqttSink::discoveryTopics() const {
    return discovery_ ? discovery_->topics() : std::vector<std::string>();
}

void MqttSink::reconfigured() {
    relist_ = alarmsShown_;
    if (discovery_) discovery_->reconfigured();
}

void MqttSink::alarmChange(const AlarmChange& change) { changes_.push_back(change); }

void MqttSink::round(const RoundReport& report) {
    MqttPublisher::Batch batch;
    std::set<Device> alarmLists;
    for (const auto& [device, s] : states_) {
        JsonObject o;
        o.str("site", site_);
        if (!tracker_.plant().empty()) o.str("plant", tracker_.plant());
        o.str("type", device.first).num("device", device.second).num("data_id", s.dataId);
        o.str("time", utc_time_text(s.timeMs)).num("round", report.n);
        if (!s.updateTime.empty()) o.str("update_time", s.updateTime);
        if (!s.fields.empty())
            o.raw("fields", s.fields).raw("units", s.units);
        else
            o.str("hex", s.hex);
        batch.retained.emplace_back(topics_.state(device.first, device.second), o.text());
        // The first round replaces whatever list an earlier run left retained.
        if (alarmsShown_.insert(device).second || relist_.erase(device)) alarmLists.insert(device);
    }
    for (const AlarmChange& c : changes_) {
        alarmLists.insert(Device{c.deviceType, c.device});
        JsonObject o;
        o.str("site", site_);
        add_alarm_change(o, c);
        o.str("time", utc_time_text(c.timeMs)).num("round", report.n);
        batch.transitions.push_back(Outbox::Item{topics_.events(), o.text(), c});
    }
    for (const Device& device : alarmLists) {
        std::string list = "[";
        for (const AlarmTracker::Active& a : tracker_.active(device.first, device.second)) {
            JsonObject o;
            o.num("kind", a.kind).str("key", a.key).str("alarm_id", a.alarmId).str("name", a.name);
            o.str("severity", records::severity_text(health_ ? health_->severity(a.deviceType, a.key)
                                                             : records::default_severity(a.deviceType, a.key)));
            if (const records::AlarmEntry* e = records::find_alarm(a.deviceType, a.key)) o.str("name_en", e->nameEn);
            o.str("text", a.text);
            o.str("raised", utc_time_text(a.raisedMs));
            if (list.size() > 1) list += ',';
            list += o.text();
        }
        batch.retained.emplace_back(topics_.alarms(device.first, device.second), list + "]");
    }
    if (health_) {
        if (const std::optional<PlantHealth> h = health_->plant(tracker_.plant())) {
            Json::StreamWriterBuilder w;
            w["indentation"] = "";
            w["emitUTF8"] = true;
            Json::Value j = health_json(*h);
            j["site"] = site_;
            batch.retained.emplace_back(topics_.health(), Json::writeString(w, j));
            if (availability_) availability_->set(h->line == LineState::Answering);
        }
    }
    if (discovery_) discovery_->round(report.result == "complete", batch.retained);
    publisher_.handOver(std::move(batch));
    states_.clear();
    changes_.clear();
}

}  // namespace hostapp
