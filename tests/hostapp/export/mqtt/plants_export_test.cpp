// Many plants in one zemp-host, exported: every plant's topics and metrics carry
// its name, through a real mosquitto broker and the metrics listener.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <json/writer.h>

#include "broker.h"
#include "http_client.h"
#include "net/socket.h"
#include "sim/scenario.h"
#include "sim/tcp_server.h"
#include "site_config.h"
#include "subscriber.h"
#include "tests/e2e/run_program.h"

namespace {

TEST(PlantsExport, EveryPlantsTopicsAndMetricsCarryItsName) {
    const std::string dir = nbtest::scratch_dir("plants");
    nbtest::Broker broker(dir);
    std::string error;
    ASSERT_TRUE(broker.start(error)) << error;
    nbtest::Subscriber sub(broker.port(), "central", {"zemp/central/#"});
    ASSERT_TRUE(sub.connect(error)) << error;
    ASSERT_TRUE(sub.waitSubscribed());

    sim::TcpServer server(sim::default_scenario(), net::HostPort{"127.0.0.1", 0}, 2);
    ASSERT_TRUE(server.start(error)) << error;
    const int metricsPort = nbtest::free_port();
    Json::Value config = site::central(dir, broker.port(), metricsPort);
    for (unsigned i = 0; i < 2; ++i) config["plants"].append(site::plant(i == 0 ? "north" : "south", server.port(i)));
    const std::string path =
        e2e::temp_file("plants-export.json", Json::writeString(Json::StreamWriterBuilder(), config));

    // Once both plants' rectifier states are at the broker, the metrics are read
    // and the run stops.
    const std::string rc = "/zemp-rc/1/state";
    std::string metrics;
    bool asked = false;
    const e2e::Run run = e2e::run_program(
        ZEMP_HOST, {"--config", path, "--json", "--plugin", ZEMP_PLUGIN}, 60,
        [&](const std::string&, const std::function<void(int)>& signal) {
            if (asked || sub.on("zemp/central/north" + rc).empty() || sub.on("zemp/central/south" + rc).empty()) return;
            asked = true;
            nbtest::HttpReply reply;
            std::string why;
            if (nbtest::http_request(metricsPort, "GET", "/metrics", reply, why)) metrics = reply.body;
            signal(SIGINT);
        });
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(asked) << run.err;

    // Every topic but the process's own status is below a plant's name.
    std::set<std::string> plantsSeen;
    for (const nbtest::Message& m : sub.messages()) {
        if (m.topic == "zemp/central/status") continue;
        const std::string rest = m.topic.substr(std::string("zemp/central/").size());
        plantsSeen.insert(rest.substr(0, rest.find('/')));
    }
    EXPECT_EQ(plantsSeen, (std::set<std::string>{"north", "south"}));
    EXPECT_NE(metrics.find("plant=\"north\""), std::string::npos) << metrics.substr(0, 2000);
    EXPECT_NE(metrics.find("plant=\"south\""), std::string::npos);
}

}  // namespace
