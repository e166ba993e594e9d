// What zemp-host serves, read by Prometheus' own tools: `promtool check metrics`
// on the text, and a real Prometheus server that scrapes zemp-host and answers a
// query with a value the plant reported.
#include <gtest/gtest.h>

#include <crypt.h>

#include <atomic>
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

// zemp-host polling the simulator's default plant, serving metrics on `port`
// (or as `listen` says, when given).
std::unique_ptr<nbtest::Process> start_host(const std::string& name, int port, Json::Value listen = Json::Value()) {
    Json::Value config = sim::host_config(sim::default_scenario());
    config["baud"] = 115200;
    config["timeout_ms"] = 400;
    // The test with slow and silent clients counts on this pace: 6 s / 0.5 s = 12 rounds due, of
    // which it asks for at least 9. A longer interval here would fail it.
    config["interval_s"] = 0.5;
    // Becomes the "site" label of the served metrics, which the expected lines and one of the
    // queries below match on.
    config["site"] = "north-1";
    // A given `listen` replaces the loopback address whole and `port` is then not used, so the
    // caller has to put the port it means to ask into `listen` itself.
    config["metrics_listen"] = listen.isNull() ? Json::Value("127.0.0.1:" + std::to_string(port)) : listen;
    const std::string path = e2e::temp_file(name + ".json", Json::writeString(Json::StreamWriterBuilder(), config));
    auto p = std::make_unique<nbtest::Process>();
    std::string error;
    // EXPECT rather than ASSERT, since ASSERT_* returns without a value and cannot stand in a
    // function that returns one. A failed start is recorded and the caller still gets the process
    // object.
    EXPECT_TRUE(p->start({ZEMP_HOST, "--config", path, "--simulate", "--plugin", ZEMP_PLUGIN}, true, error)) << error;
    // Waiting for the second complete round means the plant has been read before a test asks for
    // its values.
    EXPECT_TRUE(p->waitForText("round 2: complete", 60s)) << p->output();
    return p;
}

// Starts Prometheus with `dir`/prometheus.yml, its store in `dir`, its web
// interface on `webPort`, and waits until it is ready.
void start_prometheus(nbtest::Process& prometheus, const std::string& dir, int webPort) {
    std::string error;
    // ASSERT_* leaves only this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    ASSERT_TRUE(prometheus.start(
        {"/usr/bin/prometheus", "--config.file=" + dir + "/prometheus.yml", "--storage.tsdb.path=" + dir + "/data",
         "--web.listen-address=127.0.0.1:" + std::to_string(webPort)},
        false, error))
        << error;
    ASSERT_TRUE(prometheus.waitForText("Server is ready to receive web requests", 60s)) << prometheus.output();
}

// Prometheus' answer to `query` once it holds a result (a scrape every second),
// or null after 30 s.
Json::Value ask_until_answered(int webPort, const std::string& query) {
    std::string error;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        nbtest::HttpReply reply;
        // A failed request or a status other than 200 is not an error yet: the loop tries again
        // until the deadline.
        if (nbtest::http_request(webPort, "GET", query, reply, error) && reply.status == 200) {
            Json::CharReaderBuilder b;
            std::unique_ptr<Json::CharReader> r(b.newCharReader());
            Json::Value v;
            std::string why;
            // Prometheus answers 200 with an empty result list while it has no matching sample, so
            // a good reply alone is not enough. Of several matching series only the first is
            // returned, and a query should therefore select one.
            if (r->parse(reply.body.data(), reply.body.data() + reply.body.size(), &v, &why) &&
                v["data"]["result"].size() > 0)
                return v["data"]["result"][0];
        }
        std::this_thread::sleep_for(200ms);  // the next scrape is a second away
    }
    // Callers tell this null from an answer with isObject(), before they index into it.
    return Json::Value();
}

TEST(ZempHostMetrics, TheServedTextPassesPromtoolAndHealthSaysOk) {
    const int port = nbtest::free_port();
    auto host = start_host("promtool", port);
    nbtest::HttpReply metrics, health;
    std::string error;
    ASSERT_TRUE(nbtest::http_request(port, "GET", "/metrics", metrics, error)) << error;
    ASSERT_TRUE(nbtest::http_request(port, "GET", "/healthz", health, error)) << error;
    EXPECT_EQ(metrics.status, 200);
    // This is the content type of the Prometheus text format. It is searched for in the headers as
    // a whole, so parameters after it, such as a charset, do no harm.
    EXPECT_NE(metrics.headers.find("text/plain; version=0.0.4"), std::string::npos) << metrics.headers;
    EXPECT_EQ(health.status, 200) << health.body;
    std::string lint;
    // promtool reads the metrics from its standard input and shows by its exit status whether it
    // accepts them. The next check also wants its output empty, so a mere remark fails the test
    // too.
    EXPECT_EQ(nbtest::run_with_input("promtool check metrics", metrics.body, lint), 0) << lint;
    EXPECT_EQ(lint, "") << metrics.body.substr(0, 2000);
    // A few values of the default plant.
    for (const char* line :
         {"zemp_dc_voltage_volts{site=\"north-1\",type=\"zemp-dc\",device=\"21\"} 45.2",
          "zemp_ac_frequency_hertz{site=\"north-1\",type=\"zemp-ac\",device=\"11\",channel=\"2\"} 49.98",
          "zemp_rc_module_fault_state{site=\"north-1\",type=\"zemp-rc\",device=\"1\",module=\"2\"} 1"})
        EXPECT_NE(metrics.body.find(line), std::string::npos) << line;

    // SIGTERM has to end zemp-host in an orderly way: a process killed by the signal would not
    // give exit status 0.
    host->signal(SIGTERM);
    EXPECT_EQ(host->wait(), 0);
}

TEST(ZempHostMetrics, APrometheusServerScrapesZempHostAndAnswersWithThePlantsValue) {
    const int port = nbtest::free_port(), webPort = nbtest::free_port();
    auto host = start_host("prometheus", port);
    const std::string dir = nbtest::scratch_dir("prometheus");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before Prometheus reads it.
    std::ofstream(dir + "/prometheus.yml") << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                                              "scrape_configs:\n  - job_name: zemp\n    static_configs:\n"
                                              "      - targets: ['127.0.0.1:"
                                           << port << "']\n";
    nbtest::Process prometheus;
    ASSERT_NO_FATAL_FAILURE(start_prometheus(prometheus, dir, webPort));

    // Percent-encoded, the selector is {site="north-1",device="21"}, which picks the one series
    // whose value is known.
    const Json::Value result = ask_until_answered(
        webPort, "/api/v1/query?query=zemp_dc_voltage_volts%7Bsite%3D%22north-1%22%2Cdevice%3D%2221%22%7D");
    ASSERT_TRUE(result.isObject()) << prometheus.output();
    // A sample is a pair of time and value, and Prometheus sends the value as a string: index 1 is
    // compared as text, not as a number.
    EXPECT_EQ(result["value"][1].asString(), "45.2");
    // The job label comes from the scrape configuration, the type label from zemp-host's own text,
    // so both have to survive the scrape.
    EXPECT_EQ(result["metric"]["job"].asString(), "zemp");
    EXPECT_EQ(result["metric"]["type"].asString(), "zemp-dc");
    // Prometheus goes first, so that it does not scrape a host that is shutting down. Only
    // zemp-host's exit status is checked.
    prometheus.signal(SIGTERM);
    prometheus.wait();
    host->signal(SIGTERM);
    EXPECT_EQ(host->wait(), 0);
}

// zemp-host itself under both attacks at once: four slow POSTs with a huge body
// and twenty silent clients that reconnect. Health and metrics answer within a
// second, and the rounds keep their pace (one every 0.5 s).
TEST(ZempHostMetrics, UnderSlowAndSilentClientsHealthAnswersWithinASecondAndPollingKeepsItsPace) {
    const int port = nbtest::free_port();
    auto host = start_host("attacked", port);
    // The two threads hold references to these locals, so both must be joined before the test
    // returns. That is why the checks between here and the joins are EXPECTs: an ASSERT would
    // return early and destroy a joinable std::thread, which ends the whole program.
    std::atomic<bool> over{false};
    std::atomic<int> refused{0}, cut{0};
    std::thread slow([&] { nbtest::slow_posts(port, 4, over, refused); });
    std::thread silent([&] { nbtest::silent_clients(port, 20, over, cut); });
    // Gives the clients time to connect, so that the measurement starts under load.
    std::this_thread::sleep_for(300ms);
    // Counts the completed rounds in the output so far. The difference of two counts gives the
    // rounds of a period, and those start_host waited for drop out.
    auto rounds = [&] {
        const std::string out = host->output();
        std::size_t n = 0;
        for (std::size_t at = out.find(": complete"); at != std::string::npos; at = out.find(": complete", at + 1)) ++n;
        return n;
    };
    const std::size_t before = rounds();
    const auto began = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - began < 6s) {
        for (const char* path : {"/healthz", "/metrics"}) {
            nbtest::HttpReply reply;
            std::string error;
            // Timed around the whole request, so connecting and waiting for the reply both count
            // towards the second.
            const auto asked = std::chrono::steady_clock::now();
            EXPECT_TRUE(nbtest::http_request(port, "GET", path, reply, error, 1000)) << path << ": " << error;
            EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << path;
            EXPECT_EQ(reply.status, 200) << path;
        }
        std::this_thread::sleep_for(200ms);
    }
    // Taken before the clients are stopped and joined, since rounds that complete during the joins
    // would swell the count.
    const std::size_t done = rounds() - before;
    RecordProperty("complete_rounds_in_6s", static_cast<int>(done));
    over = true;
    slow.join();
    silent.join();
    // 12 rounds are due in 6 s; a round of the default plant takes a moment.
    EXPECT_GE(done, 9u) << host->output();
    // One refusal for each of the four slow POSTs, exactly. Silent clients reconnect and may be
    // cut more than once, so 20 is only the least for them.
    EXPECT_EQ(refused.load(), 4);
    EXPECT_GE(cut.load(), 20);
    host->signal(SIGTERM);
    EXPECT_EQ(host->wait(), 0);
}

// --check names a listener open beyond this host without a login, as a warning:
// the file is good, and one with "users_file" is not warned of.
TEST(ZempHostMetrics, CheckWarnsOfAListenerOpenBeyondThisHostWithoutALogin) {
    struct Case {
        const char* listen;
        bool warned;
    };
    // The first two differ in the address alone, the first and third in the login, so each
    // condition for the warning is tried by itself.
    for (const Case& c : {Case{R"("0.0.0.0:9810")", true}, Case{R"("127.0.0.1:9810")", false},
                          Case{R"({"address": "0.0.0.0:9810", "users_file": "/etc/zemp/users"})", false}}) {
        // `listen` is pasted in as raw JSON: the plain addresses carry their own quotes, and the
        // object stands as it is.
        const std::string path =
            e2e::temp_file("check-open.json",
                           std::string(R"({"port": "/dev/ttyUSB0", "rcSetting": {}, "site": "x", "metrics_listen": )") +
                               c.listen + "}");
        const e2e::Run run = e2e::run_program(ZEMP_HOST, {"--check", "--config", path});
        // Both streams are joined, so it does not matter which one the warning goes to.
        const std::string out = run.out + run.err;
        EXPECT_EQ(run.status, 0) << out;
        EXPECT_NE(out.find("no faults"), std::string::npos) << out;
        // Compares found with expected, so a missing warning and a needless one both fail.
        EXPECT_EQ(out.find("is reachable beyond this host without a login") != std::string::npos, c.warned)
            << c.listen << ": " << out;
    }
}

// A Prometheus server that scrapes over HTTPS with a login: the right password is
// served, a wrong one refused.
TEST(ZempHostMetrics, APrometheusServerScrapesOverTlsWithALoginAndAWrongPasswordIsRefused) {
    const int port = nbtest::free_port(), webPort = nbtest::free_port();
    const std::string dir = nbtest::scratch_dir("prometheus-tls");
    std::string out;
    // The certificate is self-signed and serves below as its own ca_file. The scrape goes to an IP
    // address, so that address must be among the subject alternative names; the common name would
    // not do. With -nodes the key has no passphrase to ask for.
    ASSERT_EQ(
        nbtest::run_with_input("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                               "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
                                   dir + "/key.pem -out " + dir + "/cert.pem",
                               "", out),
        0)
        << out;
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // Cost 8 means 2^8 = 256 rounds of bcrypt, which keeps checking a login on each scrape quick.
    // With a null pointer and length 0 the library draws the random bytes itself.
    ASSERT_NE(crypt_gensalt_rn("$2b$", 8, nullptr, 0, salt, sizeof salt), nullptr);
    crypt_data data{};
    // The returned hash points into `data`, which has to stay alive and unchanged until the users
    // file is written.
    const char* hash = crypt_r("right horse battery", salt, &data);
    ASSERT_NE(hash, nullptr);
    std::ofstream(dir + "/users") << "# who may scrape\nscraper: " << hash << "\n";
    Json::Value listen;
    listen["address"] = "127.0.0.1:" + std::to_string(port);
    listen["tls"]["cert_file"] = dir + "/cert.pem";
    listen["tls"]["key_file"] = dir + "/key.pem";
    listen["users_file"] = dir + "/users";
    // Started only now, when the certificate, the key and the users file named in `listen` exist.
    auto host = start_host("prometheus-tls", port, listen);

    std::ofstream yml(dir + "/prometheus.yml");
    yml << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n";
    // Two jobs scrape the same target and differ only in the password, so if "intruder" alone
    // fails, the login is the cause and not TLS or the address.
    for (const char* job : {"zemp", "intruder"})
        yml << "  - job_name: " << job << "\n    scheme: https\n    tls_config:\n      ca_file: " << dir
            << "/cert.pem\n    basic_auth:\n      username: scraper\n      password: '"
            << (std::string(job) == "zemp" ? "right horse battery" : "wrong horse battery")
            << "'\n    static_configs:\n      - targets: ['127.0.0.1:" << port << "']\n";
    // A named stream would keep its buffer until the test ends, so it is closed by hand before
    // Prometheus reads the file.
    yml.close();
    nbtest::Process prometheus;
    std::string error;
    ASSERT_NO_FATAL_FAILURE(start_prometheus(prometheus, dir, webPort));

    const Json::Value value = ask_until_answered(
        webPort, "/api/v1/query?query=zemp_dc_voltage_volts%7Bjob%3D%22zemp%22%2Cdevice%3D%2221%22%7D");
    ASSERT_TRUE(value.isObject()) << prometheus.output();
    EXPECT_EQ(value["value"][1].asString(), "45.2");
    // The other job's target is down, refused for its password.
    const Json::Value up = ask_until_answered(webPort, "/api/v1/query?query=up%7Bjob%3D%22intruder%22%7D");
    ASSERT_TRUE(up.isObject());
    // Prometheus records `up` for failed scrapes too, as 0, so the query gets an answer. Any
    // failure gives 0; the 401 in the target list below shows that it was the login.
    EXPECT_EQ(up["value"][1].asString(), "0");
    nbtest::HttpReply targets;
    ASSERT_TRUE(nbtest::http_request(webPort, "GET", "/api/v1/targets", targets, error)) << error;
    EXPECT_NE(targets.body.find("401"), std::string::npos) << targets.body;
    // The request itself has to fail, not merely bring an error status: a plain HTTP reply of any
    // kind on this port fails the test.
    EXPECT_EQ(nbtest::http_request(port, "GET", "/metrics", targets, error, 2000), false)
        << "plain HTTP served on the TLS port";

    prometheus.signal(SIGTERM);
    prometheus.wait();
    host->signal(SIGTERM);
    EXPECT_EQ(host->wait(), 0);
}

}  // namespace
