// The discovery messages of a plant's devices, as a round hands them over: the
// ids that names become, one config per measured value that reads the value the
// state payload carries, and the empty messages that take back what is gone.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <regex>
#include <set>

#include <json/reader.h>
#include <json/writer.h>

#include "hostapp/export/mqtt/discovery.h"
#include "kit/json_line.h"

using namespace hostapp;

namespace {

Json::Value parse(const std::string& text) {
    std::unique_ptr<Json::CharReader> r(Json::CharReaderBuilder().newCharReader());
    Json::Value v;
    std::string why;
    EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &why)) << text;
    return v;
}

// What a value template of the form "{{ value_json.fields.a[1].b }}" reads from a
// state payload's "fields"; null when it is not of that form or reads nothing.
Json::Value read_template(const std::string& tmpl, const Json::Value& fields) {
    static const std::regex form(R"(\{\{ value_json\.fields((?:\.[a-z_0-9]+|\[[0-9]+\])+) \}\})");
    std::smatch m;
    if (!std::regex_match(tmpl, m, form)) return Json::Value();
    const std::string path = m[1].str();
    static const std::regex step(R"(\.([a-z_0-9]+)|\[([0-9]+)\])");
    Json::Value at = fields;
    for (auto s = std::sregex_iterator(path.begin(), path.end(), step); s != std::sregex_iterator(); ++s) {
        if ((*s)[1].matched) {
            if (!at.isObject() || !at.isMember((*s)[1].str())) return Json::Value();
            at = at[(*s)[1].str()];
        } else {
            const Json::ArrayIndex k = static_cast<Json::ArrayIndex>(std::stoul((*s)[2].str()));
            if (!at.isArray() || k >= at.size()) return Json::Value();
            at = at[k];
        }
    }
    return at;
}

// A record of `dataId` with `units` channels or modules, each F32 field holding a
// value of its own (its offset plus 1000 times the unit's number), so that a
// template reading another field or unit reads another value.
std::vector<unsigned char> record(int dataId, std::size_t units) {
    const records::Blob& b = *records::blob_for(dataId);
    std::vector<unsigned char> bytes(b.header->size + units * (b.unit ? b.unit->size : 0));
    const auto fill = [&](const records::Record& r, std::size_t at, std::size_t n) {
        for (const records::Field& f : r)
            if (f.type == records::Type::F32) {
                const float v = static_cast<float>(f.offset + 1000 * n) / 4.0f;
                std::memcpy(&bytes[at + f.offset], &v, sizeof v);
            }
    };
    fill(*b.header, 0, 0);
    if (b.unit) {
        bytes[records::field_of(*b.header, b.unitCount).offset] = static_cast<unsigned char>(units);
        for (std::size_t k = 0; k < units; ++k) fill(*b.unit, b.header->size + k * b.unit->size, k + 1);
    }
    return bytes;
}

struct Decoded {
    blobs::Decoded d;
    Json::Value fields;  // as the state payload carries them
};

Decoded decoded(int dataId, std::size_t units) {
    const std::vector<unsigned char> bytes = record(dataId, units);
    Decoded out;
    std::string why;
    EXPECT_TRUE(blobs::decode(dataId, bytes.data(), bytes.size(), out.d, why)) << why;
    out.fields = parse(blobs::to_json(out.d));
    return out;
}

using Retained = std::vector<std::pair<std::string, std::string>>;

std::map<std::string, std::string> by_topic(const Retained& r) {
    std::map<std::string, std::string> out;
    for (const auto& [topic, payload] : r) EXPECT_TRUE(out.emplace(topic, payload).second) << "twice: " << topic;
    return out;
}

TEST(DiscoveryIds, ANameBecomesAnIdOfAllowedCharactersThatNoOtherNameGivesAndThatMakesNoLevel) {
    const struct {
        const char* site;
        const char* plant;
        const char* node;
    } cases[] = {
        {"north-1", "", "north-1"},
        {"central", "east.2", "central__east_2e2"},
        {"north_1", "", "north_5f1"},
        {"a/b+c#d", "", "a_2fb_2bc_23d"},
        {"Hà Nội", "", "H_c3_a0_20N_e1_bb_99i"},
        // Those a plain replacement by '_' would give alike.
        {"north.1", "", "north_2e1"},
        {"a__b", "", "a_5f_5fb"},
        {"a", "_b", "a___5fb"},
        {"a", "b", "a__b"},
    };
    std::set<std::string> seen;
    for (const auto& c : cases) {
        const std::string node = discovery_node_id(c.site, c.plant);
        EXPECT_EQ(node, c.node) << c.site << " / " << c.plant;
        EXPECT_TRUE(std::regex_match(node, std::regex("[A-Za-z0-9_-]+"))) << node;
        EXPECT_TRUE(seen.insert(node).second) << node;
    }
}

// Each device type with its channels or modules: one sensor per field with a
// unit, whose template reads that field's value from the state payload, with
// the unit's device class; one problem sensor on the alarm list; one device.
TEST(Discovery, EveryValueWithAUnitHasAConfigThatReadsItFromTheStatePayload) {
    const MqttTopics topics = mqtt_topics("zemp", "central", "east.2");
    const struct {
        const char* type;
        unsigned device;
        int dataId;
        std::size_t units;
        std::vector<std::string> values;  // object ids after "<type>_<device>_"
    } cases[] = {
        {"zemp-ac",
         11,
         5257,
         2,
         {"current_a", "current_b", "current_c", "channel1_voltage_a", "channel1_voltage_b", "channel1_voltage_c",
          "channel1_frequency", "channel2_voltage_a", "channel2_voltage_b", "channel2_voltage_c",
          "channel2_frequency"}},
        {"zemp-dc", 21, 5258, 0, {"dc_voltage", "dc_current"}},
        {"zemp-rc",
         1,
         5259,
         3,
         {"output_voltage", "module1_output_current", "module2_output_current", "module3_output_current"}},
    };
    const std::map<std::string, std::string> classes = {{"V", "voltage"}, {"A", "current"}, {"Hz", "frequency"}};
    std::set<std::string> uniqueIds;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        Discovery discovery("homeassistant", "central", "east.2", topics, true);
        const Decoded d = decoded(c.dataId, c.units);
        discovery.record(c.type, c.device, &d.d);
        Retained r;
        discovery.round(true, r);
        const std::map<std::string, std::string> configs = by_topic(r);

        const std::string object = std::string(c.type) + "_" + std::to_string(c.device) + "_";
        const std::string node = "homeassistant/sensor/central__east_2e2/";
        std::set<std::string> expected;
        for (const std::string& v : c.values) expected.insert(node + object + v + "/config");
        const std::string problem = "homeassistant/binary_sensor/central__east_2e2/" + object + "alarms/config";
        expected.insert(problem);
        std::set<std::string> got;
        for (const auto& [topic, payload] : configs) got.insert(topic);
        EXPECT_EQ(got, expected);

        Json::Value device;
        for (const auto& [topic, payload] : configs) {
            SCOPED_TRACE(topic);
            const Json::Value o = parse(payload);
            EXPECT_TRUE(uniqueIds.insert(o["unique_id"].asString()).second) << o["unique_id"];
            EXPECT_EQ(o["availability_topic"].asString(), "zemp/central/east.2/availability");
            if (device.isNull()) device = o["device"];
            EXPECT_EQ(o["device"], device) << "one device for all its values";
            if (topic == problem) {
                EXPECT_EQ(o["state_topic"].asString(), topics.alarms(c.type, c.device));
                EXPECT_EQ(o["device_class"].asString(), "problem");
                continue;
            }
            EXPECT_EQ(o["state_topic"].asString(), topics.state(c.type, c.device));
            EXPECT_EQ(o["state_class"].asString(), "measurement");
            // The template reads a number, and the one of the field the config names.
            const Json::Value value = read_template(o["value_template"].asString(), d.fields);
            ASSERT_TRUE(value.isDouble()) << o["value_template"];
            const std::string field = o["unique_id"].asString().substr(o["unique_id"].asString().rfind(object));
            std::size_t unit = 0;
            std::smatch m;
            const std::string id = field.substr(object.size());
            std::string name = id;
            if (std::regex_match(id, m, std::regex(R"([a-z]+([0-9]+)_(.*))"))) {
                unit = std::stoul(m[1].str());
                name = m[2].str();
            }
            const records::Blob& b = *records::blob_for(c.dataId);
            const records::Field* f = records::find(unit ? *b.unit : *b.header, name.c_str());
            ASSERT_NE(f, nullptr) << id;
            EXPECT_EQ(value.asDouble(), static_cast<float>(f->offset + 1000 * unit) / 4.0f) << id;
            EXPECT_EQ(o["unit_of_measurement"].asString(), f->unit);
            EXPECT_EQ(o["device_class"].asString(), classes.at(f->unit));
        }
        EXPECT_EQ(device["identifiers"][0].asString(), "zemp_central__east_2e2_" + object.substr(0, object.size() - 1));

        // Nothing goes out again while the record keeps its shape.
        discovery.record(c.type, c.device, &d.d);
        Retained again;
        discovery.round(true, again);
        EXPECT_TRUE(again.empty()) << again.front().first;
    }
}

// A module that goes away takes its values with it; one that comes back brings
// them again; a record that does not decode takes nothing away.
TEST(Discovery, AValueThatIsGoneIsTakenBackByAnEmptyConfig) {
    Discovery discovery("ha", "north-1", "", mqtt_topics("zemp", "north-1", ""), false);
    const std::string module3 = "ha/sensor/north-1/zemp-rc_1_module3_output_current/config";
    const struct {
        const char* what;
        int units;  // -1: a record that does not decode
        std::map<std::string, std::string> cleared;
        std::size_t published;  // configs sent: the new ones only
        std::size_t out;        // configs at the broker after the round
    } steps[] = {
        {"three modules", 3, {}, 5, 5},
        {"two modules", 2, {{module3, ""}}, 0, 4},
        {"a record that does not decode", -1, {}, 0, 4},
        {"three again", 3, {}, 1, 5},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        Decoded d;
        if (s.units >= 0) d = decoded(5259, static_cast<std::size_t>(s.units));
        discovery.record("zemp-rc", 1, s.units >= 0 ? &d.d : nullptr);
        Retained r;
        discovery.round(true, r);
        std::map<std::string, std::string> cleared;
        std::size_t published = 0;
        for (const auto& [topic, payload] : r) {
            if (payload.empty())
                cleared[topic] = payload;
            else
                ++published;
            EXPECT_EQ(parse(payload.empty() ? "{}" : payload).isMember("availability_topic"), false);
        }
        EXPECT_EQ(cleared, s.cleared);
        EXPECT_EQ(published, s.published);
        EXPECT_EQ(discovery.topics().size(), s.out);
    }
}

// After the devices were made again from a new configuration, a device that does
// not publish before a complete round ends is no longer polled: its configs are
// taken back. A round that does not complete takes nothing.
TEST(Discovery, ADeviceNoLongerPolledAfterAReconfigurationIsTakenBack) {
    Discovery discovery("ha", "north-1", "", mqtt_topics("zemp", "north-1", ""), true);
    const Decoded dc = decoded(5258, 0), ac = decoded(5257, 1);
    discovery.record("zemp-dc", 21, &dc.d);
    discovery.record("zemp-ac", 11, &ac.d);
    Retained first;
    discovery.round(true, first);
    ASSERT_EQ(first.size(), 3u + 8u);

    discovery.reconfigured();
    discovery.record("zemp-dc", 21, &dc.d);
    Retained failed;
    discovery.round(false, failed);
    EXPECT_TRUE(failed.empty());

    discovery.record("zemp-dc", 21, &dc.d);
    Retained complete;
    discovery.round(true, complete);
    std::set<std::string> cleared;
    for (const auto& [topic, payload] : complete) {
        EXPECT_EQ(payload, "") << topic;
        cleared.insert(topic);
    }
    std::set<std::string> ac11;
    for (const auto& [topic, payload] : first)
        if (topic.find("/zemp-ac_11_") != std::string::npos) ac11.insert(topic);
    EXPECT_EQ(cleared, ac11);
    EXPECT_EQ(discovery.topics().size(), 3u);
    for (const std::string& t : discovery.topics()) EXPECT_NE(t.find("/zemp-dc_21_"), std::string::npos) << t;
}

}  // namespace
