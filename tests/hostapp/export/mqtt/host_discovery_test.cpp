// zemp-host's discovery messages through a real mosquitto broker, read as a
// consumer reads them: for two plants of the simulator, a config for every value
// of every state payload that has a unit, whose template reads that value, with
// the unit's device class, and a problem sensor on each device's alarm list.
// A reload that removes a plant takes its configs back, and so does a module that
// the other's rectifier group no longer reports; a reload that turns discovery off
// takes back the rest, and leaves the plants' own topics where they are.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

#include <json/writer.h>

#include "broker.h"
#include "net/socket.h"
#include "sim/scenario.h"
#include "sim/tcp_server.h"
#include "site_config.h"
#include "subscriber.h"
#include "tests/e2e/run_program.h"

namespace {

const std::string kDiscovery = "ha";

void write_config(const std::string& path, const Json::Value& config) {
    std::ofstream(path + ".new") << Json::writeString(Json::StreamWriterBuilder(), config);
    std::rename((path + ".new").c_str(), path.c_str());
}

// The newest payload of each topic below `prefix`.
std::map<std::string, nbtest::Message> newest(const std::vector<nbtest::Message>& all, const std::string& prefix) {
    std::map<std::string, nbtest::Message> out;
    for (const nbtest::Message& m : all)
        if (m.topic.rfind(prefix, 0) == 0) out[m.topic] = m;
    return out;
}

// A value a state payload carries with its unit: where "fields" holds it, as a
// template's path (".dc_voltage", ".channels[1].frequency"), its value and unit.
struct Value {
    double number = 0;
    std::string unit;
};
using Values = std::map<std::pair<std::string, std::string>, Value>;  // (state topic, path)

// Every value with a unit in the newest state payloads of `plantBase`.
Values values_with_units(const std::map<std::string, nbtest::Message>& states) {
    Values out;
    for (const auto& [topic, m] : states) {
        if (topic.size() < 6 || topic.compare(topic.size() - 6, 6, "/state") != 0) continue;
        const Json::Value s = m.json();
        const Json::Value& units = s["units"];
        for (const std::string& key : s["fields"].getMemberNames()) {
            const Json::Value& v = s["fields"][key];
            if (units.isMember(key)) out[{topic, "." + key}] = Value{v.asDouble(), units[key].asString()};
            if (!v.isArray()) continue;
            for (Json::ArrayIndex k = 0; k < v.size(); ++k) {
                if (!v[k].isObject()) continue;
                for (const std::string& f : v[k].getMemberNames())
                    if (units.isMember(f))
                        out[{topic, "." + key + "[" + std::to_string(k) + "]." + f}] =
                            Value{v[k][f].asDouble(), units[f].asString()};
            }
        }
    }
    return out;
}

// The path of a template "{{ value_json.fields<path> }}", "" for another form.
std::string template_path(const std::string& t) {
    static const std::regex form(R"(\{\{ value_json\.fields((?:\.[a-z_0-9]+|\[[0-9]+\])+) \}\})");
    std::smatch m;
    return std::regex_match(t, m, form) ? m[1].str() : std::string();
}

TEST(ZempHostDiscovery, EveryValueWithAUnitIsDiscoveredAndTakenBackWhenItsPlantOrTheDiscoveryGoes) {
    const std::string dir = nbtest::scratch_dir("discovery");
    nbtest::Broker broker(dir);
    std::string error;
    ASSERT_TRUE(broker.start(error)) << error;
    nbtest::Subscriber sub(broker.port(), "consumer", {kDiscovery + "/#", "zemp/#"});
    ASSERT_TRUE(sub.connect(error)) << error;
    ASSERT_TRUE(sub.waitSubscribed());

    // North's unit is replaced, on the same port, by one whose rectifier group has
    // a module fewer.
    const int northPort = nbtest::free_port();
    const auto unit = [&](const sim::Scenario& scenario) {
        auto u = std::make_unique<sim::TcpServer>(scenario,
                                                  net::HostPort{"127.0.0.1", static_cast<std::uint16_t>(northPort)}, 1);
        std::string why;
        EXPECT_TRUE(u->start(why)) << why;
        return u;
    };
    std::unique_ptr<sim::TcpServer> north = unit(sim::default_scenario());
    sim::TcpServer east(sim::default_scenario(), net::HostPort{"127.0.0.1", 0}, 1);
    ASSERT_TRUE(east.start(error)) << error;
    Json::Value config = site::central(dir, broker.port(), nbtest::free_port());
    config["mqtt"]["discovery_prefix"] = kDiscovery;
    config["plants"].append(site::plant("north", northPort));
    // A plant whose name has a character a discovery id may not hold.
    config["plants"].append(site::plant("east.2", east.port(0)));
    const std::string path = dir + "/site.json";
    write_config(path, config);

    const struct {
        const char* plant;
        const char* base;  // of its state topics
        const char* node;  // its discovery node id
    } plants[] = {{"north", "zemp/central/north/", "central__north"},
                  {"east.2", "zemp/central/east.2/", "central__east_2e2"}};
    // The devices of the default plant: two AC units, the DC unit, the rectifier group.
    const std::size_t kDevices = 4;
    // Whether every value with a unit of the plant's newest states has its config.
    const auto discovered = [&](const std::vector<nbtest::Message>& all, const std::string& base,
                                const std::string& node) {
        const auto states = newest(all, base);
        std::size_t stateTopics = 0;
        for (const auto& [topic, m] : states)
            stateTopics += topic.size() > 6 && topic.rfind("/state") == topic.size() - 6;
        if (stateTopics < kDevices) return false;
        std::set<std::pair<std::string, std::string>> configured;
        for (const auto& [topic, m] : newest(all, kDiscovery + "/sensor/" + node + "/"))
            if (!m.payload.empty())
                configured.insert(
                    {m.json()["state_topic"].asString(), template_path(m.json()["value_template"].asString())});
        for (const auto& [where, v] : values_with_units(states))
            if (!configured.count(where)) return false;
        return true;
    };
    // Whether every config topic of the node (those of `object`, an object id's
    // start, when given) holds an empty payload now.
    const auto taken_back = [&](const std::vector<nbtest::Message>& all, const std::string& node,
                                const std::string& object = std::string()) {
        std::size_t n = 0;
        for (const char* component : {"/sensor/", "/binary_sensor/"})
            for (const auto& [topic, m] : newest(all, kDiscovery + component + node + "/" + object)) {
                if (!m.payload.empty()) return false;
                ++n;
            }
        return n > 0;
    };

    sim::Scenario twoModules = sim::default_scenario();
    twoModules.rectifier.modules.pop_back();
    enum Phase { Discovering, UnitsRemoved, DiscoveryOff, Done } phase = Discovering;
    std::vector<nbtest::Message> seen;                // when both plants were discovered
    std::vector<nbtest::Message> retainedAfterUnits;  // at the broker once east.2 and north's module 3 left
    const auto step = [&](const std::string&, const std::function<void(int)>& signal) {
        const std::vector<nbtest::Message> all = sub.messages();
        // What the reloads leave: north alone.
        Json::Value next = config;
        next["plants"] = Json::Value(Json::arrayValue);
        next["plants"].append(site::plant("north", northPort));
        switch (phase) {
            case Discovering:
                for (const auto& p : plants)
                    if (!discovered(all, p.base, p.node)) return;
                seen = all;
                write_config(path, next);
                phase = UnitsRemoved;
                signal(SIGHUP);
                north->stop();
                north = unit(twoModules);
                return;
            case UnitsRemoved:
                if (!taken_back(all, plants[1].node) || !taken_back(all, plants[0].node, "zemp-rc_1_module3_")) return;
                retainedAfterUnits = nbtest::retained_below(broker.port(), kDiscovery, "zemp/central/status");
                next["mqtt"].removeMember("discovery_prefix");
                write_config(path, next);
                phase = DiscoveryOff;
                signal(SIGHUP);
                return;
            case DiscoveryOff:
                if (!taken_back(all, plants[0].node)) return;
                phase = Done;
                signal(SIGINT);
                return;
            case Done: return;
        }
    };
    const e2e::Run run = e2e::run_program(ZEMP_HOST, {"--config", path, "--json", "--plugin", ZEMP_PLUGIN}, 90, step);
    ASSERT_EQ(run.status, 0) << "phase " << phase << "\n" << run.err;
    ASSERT_EQ(phase, Done) << run.err;

    const std::map<std::string, std::string> classes = {{"V", "voltage"}, {"A", "current"}, {"Hz", "frequency"}};
    for (const auto& p : plants) {
        SCOPED_TRACE(p.plant);
        const auto states = newest(seen, p.base);
        const Values values = values_with_units(states);
        // The default plant: 2 × (3 AC currents + 2 channels × 4), the DC unit's 2,
        // the rectifier group's voltage and its 3 modules' currents.
        EXPECT_EQ(values.size(), 2u * 11 + 2 + 4);
        std::set<std::pair<std::string, std::string>> configured;
        std::map<std::string, std::string> deviceOf;  // state topic -> its device's identifiers
        std::set<std::string> uniqueIds, problemTopics;
        for (const auto& [topic, m] : newest(seen, kDiscovery + "/")) {
            if (topic.find("/" + std::string(p.node) + "/") == std::string::npos || m.payload.empty()) continue;
            SCOPED_TRACE(topic);
            const Json::Value c = m.json();
            EXPECT_TRUE(uniqueIds.insert(c["unique_id"].asString()).second) << c["unique_id"];
            EXPECT_EQ(c["availability_topic"].asString(), std::string(p.base) + "availability");
            const std::string ids = Json::writeString(Json::StreamWriterBuilder(), c["device"]["identifiers"]);
            if (topic.rfind(kDiscovery + "/binary_sensor/", 0) == 0) {
                EXPECT_EQ(c["device_class"].asString(), "problem");
                const std::string alarms = c["state_topic"].asString();
                ASSERT_EQ(alarms.rfind("/alarms"), alarms.size() - 7);
                problemTopics.insert(alarms);
                const std::string state = alarms.substr(0, alarms.size() - 7) + "/state";
                EXPECT_EQ(deviceOf.emplace(state, ids).first->second, ids) << "the device of its values";
                continue;
            }
            const std::string state = c["state_topic"].asString();
            const std::string where = template_path(c["value_template"].asString());
            ASSERT_FALSE(where.empty()) << c["value_template"];
            const auto v = values.find({state, where});
            ASSERT_NE(v, values.end()) << "a config for a value the state does not carry: " << state << where;
            EXPECT_TRUE(configured.insert({state, where}).second) << "twice";
            EXPECT_EQ(c["unit_of_measurement"].asString(), v->second.unit);
            EXPECT_EQ(c["device_class"].asString(), classes.at(v->second.unit));
            EXPECT_EQ(c["state_class"].asString(), "measurement");
            EXPECT_EQ(deviceOf.emplace(state, ids).first->second, ids) << "one device for all its values";
        }
        EXPECT_EQ(configured.size(), values.size()) << "every value with a unit discovered";
        EXPECT_EQ(problemTopics.size(), kDevices);
        std::set<std::string> devices;
        for (const auto& [state, ids] : deviceOf) devices.insert(ids);
        EXPECT_EQ(devices.size(), kDevices) << "a device for each unit of the plant";
        // The problem sensor's alarm list: the default plant has active alarms on
        // the DC unit, so its list is not empty.
        const auto dcAlarms = newest(seen, std::string(p.base) + "zemp-dc/21/alarms");
        ASSERT_EQ(dcAlarms.size(), 1u);
        EXPECT_GT(dcAlarms.begin()->second.json().size(), 0u);
    }

    // Once east.2 and north's module 3 left, nothing of them was retained below
    // the discovery prefix, and the rest of north was.
    std::size_t northConfigs = 0;
    for (const nbtest::Message& m : retainedAfterUnits) {
        EXPECT_EQ(m.topic.find("/central__east_2e2/"), std::string::npos) << m.topic;
        EXPECT_EQ(m.topic.find("/zemp-rc_1_module3_"), std::string::npos) << m.topic;
        northConfigs += m.topic.find("/central__north/") != std::string::npos;
    }
    EXPECT_EQ(northConfigs, 2u * 11 + 2 + 3 + kDevices);
    // With discovery off nothing is left below its prefix; north's own topics stay.
    const std::vector<nbtest::Message> left = nbtest::retained_below(broker.port(), kDiscovery, "zemp/central/status");
    EXPECT_TRUE(left.empty()) << left.front().topic;
    EXPECT_FALSE(nbtest::retained_below(broker.port(), "zemp/central/north", "zemp/central/status").empty());
}

}  // namespace
