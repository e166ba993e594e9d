// What zemp-host serves, read by Prometheus' own tools: `promtool check metrics`
// on the text, and a real Prometheus server that scrapes zemp-host and answers a
// query with a value the plant reported.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <thread>

#include <json/reader.h>
#include <json/writer.h>

#include "broker.h"
#include "http_client.h"
#include "process.h"
#include "sim/scenario.h"
#include "tests/e2e/run_program.h"

namespace {

using namespace std::chrono_literals;

// zemp-host polling the simulator's default plant, serving metrics on `port`.
std::unique_ptr<nbtest::Process> start_host(const std::string& name, int port) {
    // Builds the config, starts the host and returns only once it has completed round 2, so the
    // metrics hold polled values when a test asks for them. The checks are EXPECT because ASSERT
    // needs a function returning void; on a failure the caller still gets the process.
    Json::Value config = sim::host_config(sim::default_scenario());
    config["baud"] = 115200;
    config["timeout_ms"] = 400;
    config["interval_s"] = 0.5;
    config["site"] = "north-1";
    config["metrics_listen"] = "127.0.0.1:" + std::to_string(port);
    const std::string path = e2e::temp_file(name + ".json", Json::writeString(Json::StreamWriterBuilder(), config));
    auto p = std::make_unique<nbtest::Process>();
    std::string error;
    EXPECT_TRUE(p->start({ZEMP_HOST, "--config", path, "--simulate", "--plugin", ZEMP_PLUGIN}, true, error)) << error;
    EXPECT_TRUE(p->waitForText("round 2: complete", 60s)) << p->output();
    return p;
}

// Reads both endpoints of one running host, hands the metrics text to promtool on its standard
// input and then looks for three exact sample lines.
TEST(ZempHostMetrics, TheServedTextPassesPromtoolAndHealthSaysOk) {
    const int port = nbtest::free_port();
    auto host = start_host("promtool", port);
    nbtest::HttpReply metrics, health;
    std::string error;
    ASSERT_TRUE(nbtest::http_request(port, "GET", "/metrics", metrics, error)) << error;
    ASSERT_TRUE(nbtest::http_request(port, "GET", "/healthz", health, error)) << error;
    EXPECT_EQ(metrics.status, 200);
    // The content type names the Prometheus text format and its version, which tells a scraper how
    // to parse the body.
    EXPECT_NE(metrics.headers.find("text/plain; version=0.0.4"), std::string::npos) << metrics.headers;
    EXPECT_EQ(health.status, 200) << health.body;
    std::string lint;
    EXPECT_EQ(nbtest::run_with_input("promtool check metrics", metrics.body, lint), 0) << lint;
    // Exit status 0 is not enough: promtool must also print nothing, so that a remark about naming
    // or help text fails the test too.
    EXPECT_EQ(lint, "") << metrics.body.substr(0, 2000);
    // A few values of the default plant.
    for (const char* line : {"zemp_dc_voltage_volts{site=\"north-1\",type=\"zemp-dc\",device=\"21\"} 45.2",
                             "zemp_ac_frequency_hertz{site=\"north-1\",type=\"zemp-ac\",device=\"11\",channel=\"2\"} 49.98",
                             "zemp_rc_module_fault_state{site=\"north-1\",type=\"zemp-rc\",device=\"1\",module=\"2\"} 1"})
        EXPECT_NE(metrics.body.find(line), std::string::npos) << line;

    // The host must catch SIGTERM and exit with 0. If the signal itself killed it, wait() would
    // give 128 + 15 = 143.
    host->signal(SIGTERM);
    EXPECT_EQ(host->wait(), 0);
}

// Follows one value the whole way: the simulated plant, the host's metrics page, a scrape by a
// real server, and that server's query API.
TEST(ZempHostMetrics, APrometheusServerScrapesZempHostAndAnswersWithThePlantsValue) {
    const int port = nbtest::free_port(), webPort = nbtest::free_port();
    auto host = start_host("prometheus", port);
    const std::string dir = nbtest::scratch_dir("prometheus");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before Prometheus is started to read it.
    std::ofstream(dir + "/prometheus.yml") << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                                              "scrape_configs:\n  - job_name: zemp\n    static_configs:\n"
                                              "      - targets: ['127.0.0.1:"
                                           << port << "']\n";
    nbtest::Process prometheus;
    std::string error;
    // Not emulated: this is the installed program of the machine running the test, not one of this
    // build.
    ASSERT_TRUE(prometheus.start({"/usr/bin/prometheus", "--config.file=" + dir + "/prometheus.yml",
                                  "--storage.tsdb.path=" + dir + "/data",
                                  "--web.listen-address=127.0.0.1:" + std::to_string(webPort)},
                                 false, error))
        << error;
    ASSERT_TRUE(prometheus.waitForText("Server is ready to receive web requests", 60s)) << prometheus.output();

    // Asked until the first scrapes are in (a scrape every second).
    const std::string query = "/api/v1/query?query=zemp_dc_voltage_volts%7Bsite%3D%22north-1%22%2Cdevice%3D%2221%22%7D";
    // Stays null until a query returns a sample. Decoded, the query asks for
    // zemp_dc_voltage_volts{site="north-1",device="21"}, which selects one device of the plant.
    Json::Value result;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        nbtest::HttpReply reply;
        // Refused connections and other statuses are simply tried again until the 30 s deadline.
        if (nbtest::http_request(webPort, "GET", query, reply, error) && reply.status == 200) {
            Json::CharReaderBuilder b;
            std::unique_ptr<Json::CharReader> r(b.newCharReader());
            Json::Value v;
            std::string why;
            // Before the first scrape the API answers 200 with an empty result list, so a good
            // status does not yet mean that there is a value.
            if (r->parse(reply.body.data(), reply.body.data() + reply.body.size(), &v, &why) &&
                v["data"]["result"].size() > 0) {
                result = v["data"]["result"][0];
                break;
            }
        }
        std::this_thread::sleep_for(200ms);  // the next scrape is a second away
    }
    // Fails here when the deadline passed without a sample.
    ASSERT_TRUE(result.isObject()) << prometheus.output();
    // An instant query gives each value as a pair of time and text, so index 1 is the sample, as a
    // string.
    EXPECT_EQ(result["value"][1].asString(), "45.2");
    // The job label is added by Prometheus from the scrape config; the type label comes from the
    // host.
    EXPECT_EQ(result["metric"]["job"].asString(), "zemp");
    EXPECT_EQ(result["metric"]["type"].asString(), "zemp-dc");
    prometheus.signal(SIGTERM);
    // Prometheus' exit status is not checked; the call only reaps it before the host is stopped.
    prometheus.wait();
    host->signal(SIGTERM);
    EXPECT_EQ(host->wait(), 0);
}

}  // namespace
