/*
 * Gathers what a polling round yields and turns it into one batch of MQTT messages. publish()
 * keeps the latest record per device in states_ and alarmChange() queues transitions in changes_;
 * round() then builds the state messages, events, alarm lists and health payload, hands them to
 * the publisher and empties both containers. alarmsShown_ outlives the rounds, so a device's first
 * record brings its alarm list along and retainedTopics() can name what was sent. The health
 * payload is assembled by hand, the other messages through JsonObject.
 */
#include "hostapp/export/mqtt/mqtt_sink.h"

#include "records/blob_fields.h"
#include "kit/json_line.h"
#include "hostapp/export/mqtt/discovery.h"
#include "hostapp/export/mqtt/mqtt_publisher.h"
#include "hostapp/export/mqtt/plant_availability.h"

#include <json/writer.h>

#include <algorithm>
#include <charconv>

namespace hostapp {

std::string MqttTopics::state(const std::string& type, unsigned device) const {
    return base + "/" + type + "/" + std::to_string(device) + "/state";
}

std::string MqttTopics::alarms(const std::string& type, unsigned device) const {
    return base + "/" + type + "/" + std::to_string(device) + "/alarms";
}

// An empty plant adds no level: prefix "p", site "s" and plant "" give "p/s", while plant "a"
// gives "p/s/a", and state("x", 2) on that base gives "p/s/a/x/2/state".
MqttTopics mqtt_topics(const std::string& prefix, const std::string& site, const std::string& plant) {
    MqttTopics t;
    t.base = prefix + "/" + site;
    if (!plant.empty()) t.base += "/" + plant;
    return t;
}

namespace {

// A string as the JSON writer writes it: printable ASCII but the quote and the
// backslash as it is, any other text through the writer itself.
void add_string(std::string& out, const std::string& text) {
    bool simple = true;
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        // The test on 0x7F also catches the bytes of multi-byte UTF-8, so a name with an umlaut
        // takes the slower path. The cast matters: with a signed char those bytes would be
        // negative.
        if (u < 0x20 || u >= 0x7F || c == '"' || c == '\\') {
            simple = false;
            break;
        }
    }
    if (simple) {
        out += '"';
        out += text;
        out += '"';
        return;
    }
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    w["emitUTF8"] = true;
    out += Json::writeString(w, Json::Value(text));
}

// Starts with a comma, so the object being built must already hold a member. The key is copied
// unescaped and has to be plain text.
void add_key(std::string& out, const char* key) {
    out += ",\"";
    out += key;
    out += "\":";
}

void add_number(std::string& out, long long n) {
    // The longest value, the lowest long long, takes 20 characters. to_chars writes no terminating
    // zero, so the end comes from the pointer it returns.
    char b[24];
    out.append(b, std::to_chars(b, b + sizeof b, n).ptr);
}

}  // namespace

// The members are appended in alphabetical order by the sequence of the statements alone, so a new
// one has to be put at its sorted place: "failed_rounds" stands before "failing_since" because 'e'
// sorts before 'i'.
std::string mqtt_health_payload(const PlantHealth& h, const std::string& site) {
    // Members in the order of their names, as the writer orders an object's.
    std::vector<std::pair<std::string, unsigned>> alarms;
    for (const records::Severity s : records::kSeverities)
        alarms.emplace_back(records::severity_text(s), h.alarmsOf(s));
    // Pairs compare by their first part, so this orders by severity name, whatever order
    // kSeverities has.
    std::sort(alarms.begin(), alarms.end());
    std::string out = "{\"alarms\":{";
    for (std::size_t i = 0; i < alarms.size(); ++i) {
        if (i) out += ',';
        add_string(out, alarms[i].first);
        out += ':';
        add_number(out, alarms[i].second);
    }
    out += '}';
    // Cause, diagnosis, failed_rounds and failing_since appear only while the line is failing; a
    // reader has to take their absence as "not failing".
    const bool failing = h.line == LineState::Failing;
    if (failing && !h.cause.empty()) {
        add_key(out, "cause");
        add_string(out, h.cause);
    }
    add_key(out, "devices");
    out += '[';
    for (std::size_t i = 0; i < h.devices.size(); ++i) {
        const DeviceHealth& d = h.devices[i];
        // "device" is written by hand as the first member, which lets add_key put its comma before
        // the ones that follow.
        out += i ? ",{\"device\":" : "{\"device\":";
        add_number(out, d.device);
        add_key(out, "fresh");
        out += d.fresh ? "true" : "false";
        add_key(out, "type");
        add_string(out, d.type);
        add_key(out, "updated");
        add_string(out, utc_time_text(d.updatedMs));
        out += '}';
    }
    out += ']';
    if (failing && !h.diagnosis.empty()) {
        add_key(out, "diagnosis");
        add_string(out, h.diagnosis);
    }
    if (failing) {
        add_key(out, "failed_rounds");
        add_number(out, h.failedRounds);
        add_key(out, "failing_since");
        add_string(out, utc_time_text(h.failingSinceMs));
    }
    add_key(out, "last_complete_round");
    // Without a complete round so far the key stays, with null as its value, instead of a time
    // near 1970.
    if (h.lastCompleteMs > 0)
        add_string(out, utc_time_text(h.lastCompleteMs));
    else
        out += "null";
    add_key(out, "line");
    add_string(out, line_state_text(h.line));
    if (!h.plant.empty()) {
        add_key(out, "plant");
        add_string(out, h.plant);
    }
    add_key(out, "site");
    add_string(out, site);
    add_key(out, "worst");
    add_string(out, worst_state(h));
    out += '}';
    return out;
}

MqttSink::MqttSink(MqttPublisher& publisher, const AlarmTracker& tracker, MqttTopics topics, std::string site,
                   WallClock clock)
    : publisher_(publisher),
      tracker_(tracker),
      topics_(std::move(topics)),
      site_(std::move(site)),
      clock_(std::move(clock)) {}

// Defined here, where discovery.h is included: the header only declares Discovery, and the
// unique_ptr needs the full type to delete it. tellDiscovery() is here for the same reason.
MqttSink::~MqttSink() = default;

void MqttSink::tellDiscovery(std::unique_ptr<Discovery> discovery) { discovery_ = std::move(discovery); }

void MqttSink::publish(const QORVDevice& device, int dataId, const unsigned char* bytes, unsigned length) {
    // A second record of the same device within a round reuses this entry, so the later one wins.
    // That is why everything the earlier record may have set is cleared or overwritten below.
    State& s = states_[Device{device.DeviceType(), device.DataId()}];
    s.dataId = dataId;
    s.timeMs = clock_();
    blobs::Decoded d;
    std::string why;
    s.units.clear();
    s.updateTime.clear();
    // Exactly one of fields and hex is meant to carry the record: round() looks at whether fields
    // is empty to choose the message's form, so each branch clears the other's text.
    if (blobs::decode(dataId, bytes, length, d, why)) {
        s.fields = blobs::to_json(d);
        s.hex.clear();
        // The units follow from the record's layout alone.
        std::string& units = units_[dataId];
        if (units.empty()) {
            JsonObject o;
            // Either part of the layout may be null. Fields with an empty unit are left out.
            for (const records::Record* r : {d.record->header, d.record->unit})
                if (r)
                    for (const records::Field& f : *r)
                        if (*f.unit) o.str(f.name, f.unit);
            units = o.text();
        }
        s.units = units;
        // If the header has several stamps, the last one is kept.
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
    // A device enters alarmsShown_ in the round that sends its state, and its alarm list goes into
    // that same batch, so both topics exist for it.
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
    // Devices not yet in alarmsShown_ need no entry here, since their first record sends the list
    // anyway.
    relist_ = alarmsShown_;
    if (discovery_) discovery_->reconfigured();
}

void MqttSink::alarmChange(const AlarmChange& change) { changes_.push_back(change); }

void MqttSink::round(const RoundReport& report) {
    MqttPublisher::Batch batch;
    // A set, so that two changes on one device in a round give two events but a single list.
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
        // A change sends the device's list even when the device had no record this round.
        alarmLists.insert(Device{c.deviceType, c.device});
        JsonObject o;
        o.str("site", site_);
        add_alarm_change(o, c);
        o.str("time", utc_time_text(c.timeMs)).num("round", report.n);
        // The change travels with its message so that the outbox can store the event and update
        // the active alarms in one transaction.
        batch.transitions.push_back(Outbox::Item{topics_.events(), o.text(), c});
    }
    for (const Device& device : alarmLists) {
        // With no active alarm the payload is "[]", which replaces the retained list. An empty
        // payload would make the broker delete the retained message instead.
        std::string list = "[";
        for (const AlarmTracker::Active& a : tracker_.active(device.first, device.second)) {
            JsonObject o;
            o.num("kind", a.kind).str("key", a.key).str("alarm_id", a.alarmId).str("name", a.name);
            o.str("severity", records::severity_text(health_ ? health_->severity(a.deviceType, a.key)
                                                             : records::default_severity(a.deviceType, a.key)));
            if (const records::AlarmEntry* e = records::find_alarm(a.deviceType, a.key)) o.str("name_en", e->nameEn);
            o.str("text", a.text);
            o.str("raised", utc_time_text(a.raisedMs));
            // The opening bracket counts as one character, so a longer text already holds an alarm
            // and needs a comma.
            if (list.size() > 1) list += ',';
            list += o.text();
        }
        batch.retained.emplace_back(topics_.alarms(device.first, device.second), list + "]");
    }
    if (health_) {
        if (const std::optional<PlantHealth> h = health_->plant(tracker_.plant())) {
            batch.retained.emplace_back(topics_.health(), mqtt_health_payload(*h, site_));
            // Any line state but Answering makes the plant unavailable. If the board has no health
            // for the plant, the availability keeps its last value.
            if (availability_) availability_->set(h->line == LineState::Answering);
        }
    }
    // Has to come before handOver(), which moves the batch away.
    if (discovery_) discovery_->round(report.result == "complete", batch.retained);
    publisher_.handOver(std::move(batch));
    // A device without a record in the next round gets no state message then; the broker goes on
    // holding its last one.
    states_.clear();
    changes_.clear();
}

}  // namespace hostapp
