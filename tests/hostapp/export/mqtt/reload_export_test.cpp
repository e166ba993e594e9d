// A reload that changes the plants and the site, seen from outside: through a
// real mosquitto broker, the metrics listener and the status page, without a
// restart of zemp-host.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <set>
#include <string>

#include <json/reader.h>
#include <json/writer.h>
#include <sqlite3.h>

#include "broker.h"
#include "http_client.h"
#include "net/socket.h"
#include "sim/scenario.h"
#include "sim/tcp_server.h"
#include "site_config.h"
#include "subscriber.h"
#include "tests/e2e/run_program.h"

namespace {

using site::plant;

void write_config(const std::string& path, const Json::Value& config) {
    std::ofstream(path + ".new") << Json::writeString(Json::StreamWriterBuilder(), config);
    std::rename((path + ".new").c_str(), path.c_str());
}

std::string get(int port, const std::string& path, int* status = nullptr) {
    nbtest::HttpReply reply;
    std::string why;
    if (!nbtest::http_request(port, "GET", path, reply, why)) return std::string();
    if (status) *status = reply.status;
    return reply.body;
}

// The plants the status page shows.
std::set<std::string> page_plants(int port) {
    Json::Value now;
    std::string why;
    const std::string body = get(port, "/api/now");
    std::unique_ptr<Json::CharReader> r(Json::CharReaderBuilder().newCharReader());
    std::set<std::string> out;
    if (!r->parse(body.data(), body.data() + body.size(), &now, &why)) return out;
    for (const Json::Value& p : now["plants"]) out.insert(p["name"].asString());
    return out;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Whether a sample of `family` carries `label`.
bool sample(const std::string& metrics, const std::string& family, const std::string& label) {
    for (std::size_t at = 0; at < metrics.size();) {
        std::size_t end = metrics.find('\n', at);
        if (end == std::string::npos) end = metrics.size();
        const std::string line = metrics.substr(at, end - at);
        if (line.rfind(family + "{", 0) == 0 && has(line, label)) return true;
        at = end + 1;
    }
    return false;
}

// Two plants, then by SIGHUP north kept, south removed and east added (its unit
// answering only after its first failed connection), then the site renamed.
TEST(ReloadExport, PlantsAddedAndRemovedAndTheSiteRenamedShowAtOnceAndLoseNothingQueued) {
    const std::string dir = nbtest::scratch_dir("reload-export");
    nbtest::Broker broker(dir);
    std::string error;
    ASSERT_TRUE(broker.start(error)) << error;
    nbtest::Subscriber sub(broker.port(), "central", {"zemp/#"});
    ASSERT_TRUE(sub.connect(error)) << error;
    ASSERT_TRUE(sub.waitSubscribed());

    sim::TcpServer units(sim::default_scenario(), net::HostPort{"127.0.0.1", 0}, 2);
    ASSERT_TRUE(units.start(error)) << error;
    const int eastPort = nbtest::free_port();
    sim::TcpServer east(sim::default_scenario(), net::HostPort{"127.0.0.1", static_cast<std::uint16_t>(eastPort)}, 1);
    const int metricsPort = nbtest::free_port();
    Json::Value config = site::central(dir, broker.port(), metricsPort);
    config["plants"].append(plant("north", units.port(0)));
    config["plants"].append(plant("south", units.port(1)));
    const std::string path = dir + "/site.json";
    write_config(path, config);

    const std::string rc = "/zemp-rc/1/state";
    const auto seen = [&](const std::string& topic) { return !sub.on(topic).empty(); };
    // The configuration rewritten for a reload: the site `siteName`, north kept and east added.
    const auto reload_north_and_east = [&](const std::string& siteName) {
        Json::Value next = config;
        next["site"] = siteName;
        next["plants"] = Json::Value(Json::arrayValue);
        next["plants"].append(plant("north", units.port(0)));
        next["plants"].append(plant("east", eastPort));
        write_config(path, next);
    };
    enum Phase { TwoPlants, EastFailing, EastAnswering, SiteMoved, Done } phase = TwoPlants;
    std::string metricsBefore, metricsFailing, metricsAnswering, metricsMoved, healthFailing;
    int healthFailingStatus = 0, healthAnsweringStatus = 0;
    std::set<std::string> pageFailing, pageAnswering;
    std::vector<nbtest::Message> southRetained;
    const e2e::Run run = e2e::run_program(
        ZEMP_HOST, {"--config", path, "--json", "--plugin", ZEMP_PLUGIN}, 90,
        [&](const std::string&, const std::function<void(int)>& signal) {
            switch (phase) {
                case TwoPlants: {
                    if (!seen("zemp/central/north" + rc) || !seen("zemp/central/south" + rc)) return;
                    metricsBefore = get(metricsPort, "/metrics");
                    reload_north_and_east("central");
                    phase = EastFailing;
                    signal(SIGHUP);
                    return;
                }
                case EastFailing: {
                    // The new plant's first failed connection is in the health and
                    // on the page before it ever answers.
                    int status = 0;
                    const std::string health = get(metricsPort, "/healthz", &status);
                    if (!has(health, "plant east: its port cannot be opened")) return;
                    healthFailing = health;
                    healthFailingStatus = status;
                    pageFailing = page_plants(metricsPort);
                    metricsFailing = get(metricsPort, "/metrics");
                    southRetained = nbtest::retained_below(broker.port(), "zemp/central/south", "zemp/central/status");
                    std::string why;
                    if (!east.start(why)) ADD_FAILURE() << why;
                    phase = EastAnswering;
                    return;
                }
                case EastAnswering: {
                    if (!seen("zemp/central/east" + rc)) return;
                    const std::string health = get(metricsPort, "/healthz", &healthAnsweringStatus);
                    if (healthAnsweringStatus != 200) return;
                    metricsAnswering = get(metricsPort, "/metrics");
                    pageAnswering = page_plants(metricsPort);
                    reload_north_and_east("moved");
                    phase = SiteMoved;
                    signal(SIGHUP);
                    return;
                }
                case SiteMoved: {
                    if (!seen("zemp/moved/north" + rc) || !seen("zemp/moved/east" + rc)) return;
                    metricsMoved = get(metricsPort, "/metrics");
                    if (!has(metricsMoved, "site=\"moved\"")) return;
                    phase = Done;
                    signal(SIGINT);
                    return;
                }
                case Done: return;
            }
        });
    ASSERT_EQ(run.status, 0) << "phase " << phase << "\n"
                             << run.err << run.out.substr(run.out.size() > 3000 ? run.out.size() - 3000 : 0);
    ASSERT_EQ(phase, Done) << run.err;

    // Before: both plants' series.
    EXPECT_TRUE(has(metricsBefore, "plant=\"south\"")) << metricsBefore.substr(0, 2000);
    // The plant added is in the health, on the page and in the metrics from its
    // first failed connection; the one removed has left them, and its retained
    // topics are empty.
    EXPECT_EQ(healthFailingStatus, 503) << healthFailing;
    EXPECT_EQ(pageFailing, (std::set<std::string>{"north", "east"}));
    EXPECT_TRUE(has(metricsFailing, "plant=\"east\"")) << metricsFailing.substr(0, 2000);
    EXPECT_FALSE(has(metricsFailing, "plant=\"south\""));
    EXPECT_TRUE(southRetained.empty()) << southRetained.front().topic;
    // Once it answers: its values, and the health is back.
    EXPECT_TRUE(sample(metricsAnswering, "zemp_dc_voltage_volts", "plant=\"east\""))
        << metricsAnswering.substr(0, 3000);
    EXPECT_EQ(pageAnswering, (std::set<std::string>{"north", "east"}));
    // The site renamed: the series carry the new name only, and nothing of the
    // old site's is retained at the broker any more.
    EXPECT_FALSE(has(metricsMoved, "site=\"central\""));
    const std::vector<nbtest::Message> old = nbtest::retained_below(broker.port(), "zemp/central", "zemp/moved/status");
    EXPECT_TRUE(old.empty()) << old.front().topic << " " << old.front().payload;
    EXPECT_FALSE(nbtest::retained_below(broker.port(), "zemp/moved/east", "zemp/moved/status").empty());

    // Every alarm transition came through once in order of its outbox id: north's
    // and south's before the first reload, east's after it; none is missing and
    // none waits in the outbox.
    std::set<long long> seqs;
    for (const nbtest::Message& m : sub.messages())
        if (m.topic.size() > 7 && m.topic.compare(m.topic.size() - 7, 7, "/events") == 0)
            seqs.insert(m.json()["seq"].asInt64());
    ASSERT_FALSE(seqs.empty());
    EXPECT_EQ(*seqs.begin(), 1);
    EXPECT_EQ(static_cast<long long>(seqs.size()), *seqs.rbegin()) << "a gap in the outbox's ids";
    EXPECT_GE(seqs.size(), 21u) << "seven alarms of each of the three plants";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir + "/outbox.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* count = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM mqtt_outbox", -1, &count, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(count, 0), 0);
    sqlite3_finalize(count);
    sqlite3_close(db);
}

}  // namespace
