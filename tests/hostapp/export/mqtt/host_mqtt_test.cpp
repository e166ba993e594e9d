// zemp-host as a program with a broker: killed with SIGKILL, it leaves "offline"
// through its last will, and what waited in its outbox is delivered after the
// restart; the alarms it knew to be active are neither raised again nor lost.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <csignal>
#include <set>

#include <json/writer.h>

#include "broker.h"
#include "sim/scenario.h"
#include "subscriber.h"
#include "tests/e2e/run_program.h"
#include "tests/support/table_rows.h"

namespace {

using namespace std::chrono_literals;

std::string config_file(const std::string& dir, const std::string& name, const sim::Scenario& s, int port) {
    Json::Value config = sim::host_config(s);
    config["baud"] = 115200;
    config["timeout_ms"] = 400;
    config["interval_s"] = 0.2;
    config["site"] = "north-1";
    config["mqtt"]["host"] = "127.0.0.1";
    config["mqtt"]["port"] = port;
    config["mqtt"]["outbox_file"] = dir + "/outbox.db";
    return e2e::temp_file(name + ".json", Json::writeString(Json::StreamWriterBuilder(), config));
}

long outbox_rows(const std::string& path) { return testsql::table_rows(path, "mqtt_outbox"); }

TEST(ZempHostMqtt, KilledItShowsOfflineAndAfterARestartItsOutboxIsDelivered) {
    const std::string dir = nbtest::scratch_dir("killed");
    nbtest::Broker broker(dir);
    const sim::Scenario plant = sim::default_scenario();
    const std::string scenario1 = e2e::temp_file("killed-1.scenario.json", sim::scenario_to_json(plant));

    // First run, no broker yet: the round raises the plant's seven alarms into the
    // outbox; killed once they are stored.
    const std::string config = config_file(dir, "killed", plant, broker.port());
    bool killed = false;
    e2e::Run first =
        e2e::run_program(ZEMP_HOST, {"--config", config, "--simulate", scenario1, "--json", "--plugin", ZEMP_PLUGIN},
                         60, [&](const std::string&, const std::function<void(int)>& signal) {
                             if (!killed && outbox_rows(dir + "/outbox.db") >= 7) {
                                 signal(SIGKILL);
                                 killed = true;
                             }
                         });
    ASSERT_TRUE(killed) << first.err;
    EXPECT_EQ(first.status, 128 + SIGKILL);
    EXPECT_EQ(first.of("alarm_change").size(), 7u);

    // Second run with the broker: the DC unit's voltage is back to normal.
    std::string error;
    ASSERT_TRUE(broker.start(error)) << error;
    nbtest::Subscriber sub(broker.port(), "central", {"zemp/north-1/events", "zemp/north-1/status"});
    ASSERT_TRUE(sub.connect(error)) << error;
    sim::Scenario later = plant;
    later.dc.at(0).state = 0;
    const std::string scenario2 = e2e::temp_file("killed-2.scenario.json", sim::scenario_to_json(later));
    bool killedAgain = false;
    e2e::Run second =
        e2e::run_program(ZEMP_HOST, {"--config", config, "--simulate", scenario2, "--json", "--plugin", ZEMP_PLUGIN},
                         60, [&](const std::string&, const std::function<void(int)>& signal) {
                             if (killedAgain) return;
                             if (sub.waitFor(
                                     [](const std::vector<nbtest::Message>& all) {
                                         int events = 0;
                                         for (const nbtest::Message& m : all)
                                             events += m.topic == "zemp/north-1/events";
                                         return events >= 8;
                                     },
                                     0ms)) {
                                 signal(SIGKILL);
                                 killedAgain = true;
                             }
                         });
    ASSERT_TRUE(killedAgain) << second.err;

    std::vector<std::string> events;
    std::set<long long> seqs;
    for (const nbtest::Message& m : sub.on("zemp/north-1/events")) {
        const Json::Value e = m.json();
        if (!seqs.insert(e["seq"].asInt64()).second) continue;
        events.push_back(e["change"].asString() + " " + e["key"].asString());
    }
    // The first run's seven, in their order, then the clear of the second run.
    ASSERT_EQ(events.size(), 8u);
    std::vector<std::string> raised;
    for (const Json::Value& c : first.of("alarm_change")) raised.push_back("raised " + c["key"].asString());
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 7), raised);
    EXPECT_EQ(events[7], "cleared DC_0");
    EXPECT_EQ(second.of("alarm_change").size(), 1u) << "the six still active are not raised again";

    // The broker told the kill through the last will.
    ASSERT_TRUE(sub.waitFor([](const std::vector<nbtest::Message>& all) {
        return !all.empty() && all.back().topic == "zemp/north-1/status" && all.back().payload == "offline";
    }));
    const auto status = sub.on("zemp/north-1/status");
    ASSERT_GE(status.size(), 2u);
    EXPECT_EQ(status[status.size() - 2].payload, "online");
}

}  // namespace
