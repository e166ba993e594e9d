// zemp-host's two plants as every outlet tells their health, through a real
// mosquitto broker and the metrics listener: north's line goes silent for a
// while and comes back, south answers throughout. While north fails, its
// availability is offline, its health says failing with the diagnostics' cause,
// zemp_plant_up is 0 and /healthz names it; once it answers, all return. Killed,
// the process leaves "offline" for both plants through their last wills.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <string>

#include <json/writer.h>

#include "broker.h"
#include "http_client.h"
#include "net/socket.h"
#include "sim/scenario.h"
#include "sim/tcp_server.h"
#include "subscriber.h"
#include "tests/e2e/run_program.h"

namespace {

using namespace std::chrono_literals;

const std::string kBase = "zemp/north-1/";

// The last payload on `topic`, "" for none.
std::string last_in(const std::vector<nbtest::Message>& all, const std::string& topic) {
    for (auto m = all.rbegin(); m != all.rend(); ++m)
        if (m->topic == topic) return m->payload;
    return std::string();
}
std::string last_on(const nbtest::Subscriber& sub, const std::string& topic) { return last_in(sub.messages(), topic); }

struct Scrape {
    std::string metrics;
    int healthz = 0;
    std::string why;
};

Scrape scrape(int port) {
    Scrape s;
    nbtest::HttpReply m, h;
    std::string error;
    if (nbtest::http_request(port, "GET", "/metrics", m, error)) s.metrics = m.body;
    if (nbtest::http_request(port, "GET", "/healthz", h, error)) {
        s.healthz = h.status;
        s.why = h.body;
    }
    return s;
}

// The built-in plant on loopback for zemp-host to poll as site north-1 with
// MQTT, the broker, and a NOC's subscriber to the site's topics.
struct OnePlantSite {
    explicit OnePlantSite(const std::string& name)
        : dir(nbtest::scratch_dir(name)),
          broker(dir),
          sub(broker.port(), "noc", {"zemp/north-1/#"}),
          plant(sim::default_scenario(), net::HostPort{"127.0.0.1", 0}, 1) {}
    bool start(std::string& error) {
        if (!broker.start(error) || !sub.connect(error)) return false;
        if (!sub.waitSubscribed()) {
            error = "the subscriber was not subscribed";
            return false;
        }
        return plant.start(error);
    }
    // zemp-host's configuration for it, every 0.2 s.
    Json::Value config() const {
        Json::Value c = sim::host_config(sim::default_scenario());
        c["site"] = "north-1";
        c["port"] = "tcp://127.0.0.1:" + std::to_string(plant.port(0));
        c["interval_s"] = 0.2;
        c["mqtt"]["host"] = "127.0.0.1";
        c["mqtt"]["port"] = broker.port();
        c["mqtt"]["outbox_file"] = dir + "/outbox.db";
        return c;
    }

    std::string dir;
    nbtest::Broker broker;
    nbtest::Subscriber sub;
    sim::TcpServer plant;
};

TEST(ZempHostHealth, ASilentLineTurnsItsPlantOfflineEverywhereAndBackAndADeadProcessLeavesEveryPlantOffline) {
    const std::string dir = nbtest::scratch_dir("health");
    nbtest::Broker broker(dir);
    std::string error;
    ASSERT_TRUE(broker.start(error)) << error;
    nbtest::Subscriber sub(broker.port(), "noc", {"zemp/north-1/#"});
    ASSERT_TRUE(sub.connect(error)) << error;
    ASSERT_TRUE(sub.waitSubscribed());

    // North is silent from its 40th request to its 79th: rounds that time out.
    sim::Scenario silent = sim::default_scenario();
    for (unsigned r = 40; r < 80; ++r) silent.faults.at.push_back({r, sim::FaultKind::Silence});
    sim::TcpServer north(silent, net::HostPort{"127.0.0.1", 0}, 1),
        south(sim::default_scenario(), net::HostPort{"127.0.0.1", 0}, 1);
    ASSERT_TRUE(north.start(error)) << error;
    ASSERT_TRUE(south.start(error)) << error;

    const int metricsPort = nbtest::free_port();
    Json::Value config(Json::objectValue);
    config["site"] = "north-1";
    config["mqtt"]["host"] = "127.0.0.1";
    config["mqtt"]["port"] = broker.port();
    config["mqtt"]["outbox_file"] = dir + "/outbox.db";
    config["metrics_listen"] = "127.0.0.1:" + std::to_string(metricsPort);
    for (const auto& [name, server] : {std::pair<const char*, sim::TcpServer*>{"north", &north}, {"south", &south}}) {
        Json::Value p = sim::host_config(sim::default_scenario());
        p["name"] = name;
        p["port"] = "tcp://127.0.0.1:" + std::to_string(server->port(0));
        p["interval_s"] = 0.2;
        p["timeout_ms"] = 300;
        config["plants"].append(p);
    }
    const std::string path = e2e::temp_file("health.json", Json::writeString(Json::StreamWriterBuilder(), config));

    enum class Phase { Answering, Failing, Back, Killed } phase = Phase::Answering;
    Scrape whileFailing, whileBack;
    Json::Value healthFailing, healthBack;
    const e2e::Run run = e2e::run_program(ZEMP_HOST, {"--config", path, "--json", "--plugin", ZEMP_PLUGIN}, 90,
                                          [&](const std::string&, const std::function<void(int)>& signal) {
                                              const std::string northUp = last_on(sub, kBase + "north/availability");
                                              if (phase == Phase::Answering && northUp == "offline" &&
                                                  !sub.on(kBase + "north/health").empty() &&
                                                  last_on(sub, kBase + "south/availability") == "online") {
                                                  // The health went out with the round that turned north offline.
                                                  whileFailing = scrape(metricsPort);
                                                  healthFailing = sub.on(kBase + "north/health").back().json();
                                                  if (healthFailing["line"].asString() == "failing")
                                                      phase = Phase::Failing;
                                              } else if (phase == Phase::Failing && northUp == "online") {
                                                  whileBack = scrape(metricsPort);
                                                  healthBack = sub.on(kBase + "north/health").back().json();
                                                  phase = Phase::Back;
                                                  signal(SIGKILL);
                                                  phase = Phase::Killed;
                                              }
                                          });
    ASSERT_EQ(phase, Phase::Killed) << run.err;
    EXPECT_EQ(run.status, 128 + SIGKILL);

    // Before its line failed, north was online.
    bool wasOnline = false;
    for (const nbtest::Message& m : sub.on(kBase + "north/availability")) {
        if (m.payload == "online") wasOnline = true;
        if (m.payload == "offline" && wasOnline) break;
    }
    EXPECT_TRUE(wasOnline);

    EXPECT_EQ(healthFailing["worst"].asString(), "line_failing");
    EXPECT_EQ(healthFailing["cause"].asString(), "silence");
    EXPECT_EQ(healthFailing["site"].asString(), "north-1");
    EXPECT_EQ(healthFailing["plant"].asString(), "north");
    EXPECT_FALSE(healthFailing["failing_since"].asString().empty());
    EXPECT_NE(whileFailing.metrics.find("zemp_plant_up{site=\"north-1\",plant=\"north\"} 0\n"), std::string::npos)
        << whileFailing.metrics.substr(0, 3000);
    EXPECT_NE(whileFailing.metrics.find("zemp_plant_up{site=\"north-1\",plant=\"south\"} 1\n"), std::string::npos);
    EXPECT_EQ(whileFailing.healthz, 503);
    EXPECT_EQ(whileFailing.why, "plant north: the last round ended: timeout\n");

    EXPECT_EQ(healthBack["line"].asString(), "answering");
    EXPECT_FALSE(healthBack.isMember("cause"));
    EXPECT_NE(whileBack.metrics.find("zemp_plant_up{site=\"north-1\",plant=\"north\"} 1\n"), std::string::npos);
    EXPECT_EQ(whileBack.healthz, 200) << whileBack.why;
    // The default plant's seven alarms, counted by their severities.
    for (const char* plant : {"north", "south"}) {
        unsigned total = 0;
        const Json::Value alarms = sub.on(kBase + plant + "/health").back().json()["alarms"];
        for (const char* s : {"critical", "major", "minor", "warning"}) total += alarms[s].asUInt();
        EXPECT_EQ(total, 7u) << plant;
    }

    // South answers with the default plant's alarms: its DC output voltage low is
    // critical, and so is its worst state.
    const Json::Value southHealth = sub.on(kBase + "south/health").back().json();
    EXPECT_EQ(southHealth["worst"].asString(), "critical");
    EXPECT_GE(southHealth["alarms"]["critical"].asUInt(), 1u);
    // Every alarm line tells its severity and, beside the original name, the English one.
    for (const std::string& topic : {kBase + "south/events", kBase + "south/zemp-ac/11/alarms"}) {
        bool seen = false;
        for (const nbtest::Message& m : sub.on(topic)) {
            Json::Value v = m.json();
            if (!v.isArray()) {
                Json::Value one(Json::arrayValue);
                one.append(v);
                v = one;
            }
            for (const Json::Value& a : v) {
                if (a["key"].asString() != "AC_0") continue;
                seen = true;
                EXPECT_EQ(a["name"].asString(), "交流输入电压过低告警");
                EXPECT_EQ(a["severity"].asString(), "major");
                EXPECT_EQ(a["name_en"].asString(), "AC input voltage low alarm");
            }
        }
        EXPECT_TRUE(seen) << topic;
    }
    // A state gives each value's unit once and the record's time with its offset.
    const auto states = sub.on(kBase + "south/zemp-dc/21/state");
    ASSERT_FALSE(states.empty());
    const Json::Value state = states.back().json();
    EXPECT_EQ(state["units"]["dc_voltage"].asString(), "V");
    EXPECT_EQ(state["units"]["dc_current"].asString(), "A");
    EXPECT_FALSE(state["units"].isMember("dc_state"));
    EXPECT_TRUE(
        std::regex_match(state["update_time"].asString(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
        << state["update_time"];
    EXPECT_EQ(state["update_time"].asString().substr(0, 10), state["fields"]["update_time"].asString().substr(0, 10));

    const auto changes = run.of("alarm_change");
    ASSERT_FALSE(changes.empty());
    for (const Json::Value& c : changes) EXPECT_FALSE(c["severity"].asString().empty()) << c;

    // Killed: the broker tells every plant's last will, and the process's.
    for (const std::string& topic : {kBase + "north/availability", kBase + "south/availability", kBase + "status"})
        EXPECT_TRUE(
            sub.waitFor([&](const std::vector<nbtest::Message>& all) { return last_in(all, topic) == "offline"; }, 20s))
            << topic;
    // And keeps them for a subscriber that comes later.
    nbtest::Subscriber later(broker.port(), "later", {"zemp/north-1/+/availability"});
    ASSERT_TRUE(later.connect(error)) << error;
    ASSERT_TRUE(later.waitFor([](const std::vector<nbtest::Message>& all) { return all.size() >= 2; }));
    for (const nbtest::Message& m : later.messages()) {
        EXPECT_TRUE(m.retain) << m.topic;
        EXPECT_EQ(m.payload, "offline") << m.topic;
    }
}

// The site's own severity for an alarm is the one every outlet tells: the --json
// alarm lines, the MQTT alarm lists and health counts, and zemp_alarm_active's
// label alike. An id the catalogue does not list is refused by --check, with the
// nearest it does.
TEST(ZempHostHealth, TheSitesSeverityOfAnAlarmIsToldAlikeEverywhereAndAnUnknownIdIsRefusedByCheck) {
    OnePlantSite site("severities");
    std::string error;
    ASSERT_TRUE(site.start(error)) << error;
    nbtest::Subscriber& sub = site.sub;

    // AC input voltage low is major by default; this site makes it critical.
    const int metricsPort = nbtest::free_port();
    Json::Value config = site.config();
    config["metrics_listen"] = "127.0.0.1:" + std::to_string(metricsPort);
    config["alarm_severity"]["AC_0"] = "critical";
    const std::string path = e2e::temp_file("severities.json", Json::writeString(Json::StreamWriterBuilder(), config));

    Scrape scraped;
    bool stopped = false;
    const e2e::Run run =
        e2e::run_program(ZEMP_HOST, {"--config", path, "--json", "--plugin", ZEMP_PLUGIN}, 60,
                         [&](const std::string& out, const std::function<void(int)>& signal) {
                             if (stopped || out.find(R"("result":"complete")") == std::string::npos) return;
                             if (sub.on(kBase + "zemp-ac/11/alarms").empty() || sub.on(kBase + "health").empty())
                                 return;
                             scraped = scrape(metricsPort);
                             stopped = true;
                             signal(SIGTERM);
                         });
    ASSERT_TRUE(stopped) << run.err;

    bool inJson = false;
    for (const Json::Value& a : run.of("alarm"))
        if (a["key"].asString() == "AC_0") {
            inJson = true;
            EXPECT_EQ(a["severity"].asString(), "critical") << a;
        }
    EXPECT_TRUE(inJson) << run.out.substr(0, 2000);
    bool inMqtt = false;
    for (const Json::Value& a : sub.on(kBase + "zemp-ac/11/alarms").back().json())
        if (a["key"].asString() == "AC_0") {
            inMqtt = true;
            EXPECT_EQ(a["severity"].asString(), "critical") << a;
        }
    EXPECT_TRUE(inMqtt);
    const Json::Value health = sub.on(kBase + "health").back().json();
    EXPECT_EQ(health["worst"].asString(), "critical");
    const std::regex line(R"re(zemp_alarm_active\{[^\n]*key="AC_0"[^\n]*severity="([a-z]+)"\} 1\n)re");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(scraped.metrics, m, line)) << scraped.metrics.substr(0, 3000);
    EXPECT_EQ(m[1].str(), "critical");

    // A mistyped id: --check refuses the file and names the nearest.
    config["alarm_severity"]["06O08"] = "minor";
    const std::string bad =
        e2e::temp_file("severities-bad.json", Json::writeString(Json::StreamWriterBuilder(), config));
    const e2e::Run check = e2e::run_program(ZEMP_HOST, {"--check", "--config", bad});
    EXPECT_NE(check.status, 0);
    EXPECT_NE(check.err.find(R"("alarm_severity.06O08": unknown alarm id or key; did you mean "06008"?)"),
              std::string::npos)
        << check.out << check.err;
}

TEST(ZempHostHealth, AReloadedSeverityReachesTheRetainedAlarmListsAndTheHealthWithTheNextRecord) {
    OnePlantSite site("severities-reload");
    std::string error;
    ASSERT_TRUE(site.start(error)) << error;
    nbtest::Subscriber& sub = site.sub;

    Json::Value config = site.config();
    const Json::StreamWriterBuilder w;
    const std::string path = e2e::temp_file("severities-reload.json", Json::writeString(w, config));

    // The AC unit's low input voltage (AC_0) stays active throughout: no change
    // of it is ever published, only its list again.
    const std::string list = kBase + "zemp-ac/11/alarms";
    const auto severity_of_ac0 = [&] {
        const std::vector<nbtest::Message> all = sub.on(list);
        if (all.empty()) return std::string();
        for (const Json::Value& a : all.back().json())
            if (a["key"].asString() == "AC_0") return a["severity"].asString();
        return std::string();
    };
    bool hungUp = false, stopped = false;
    std::size_t roundsAtReload = 0;
    const e2e::Run run =
        e2e::run_program(ZEMP_HOST, {"--config", path, "--json", "--plugin", ZEMP_PLUGIN}, 60,
                         [&](const std::string& out, const std::function<void(int)>& signal) {
                             if (stopped) return;
                             std::size_t rounds = 0;
                             for (std::size_t at = out.find(R"("result":"complete")"); at != std::string::npos;
                                  at = out.find(R"("result":"complete")", at + 1))
                                 ++rounds;
                             if (!hungUp && severity_of_ac0() == "major") {
                                 config["alarm_severity"]["AC_0"] = "critical";
                                 e2e::temp_file("severities-reload.json", Json::writeString(w, config));
                                 signal(SIGHUP);
                                 hungUp = true;
                                 roundsAtReload = rounds;
                             }
                             // Done once the list says so, or given up ten rounds after the reload.
                             if (hungUp && (severity_of_ac0() == "critical" || rounds > roundsAtReload + 10)) {
                                 stopped = true;
                                 signal(SIGTERM);
                             }
                         });
    ASSERT_TRUE(stopped) << run.err;
    ASSERT_TRUE(hungUp);
    EXPECT_EQ(severity_of_ac0(), "critical") << "the retained list keeps the severity of before the reload";
    // The health counts it among the critical ones (beside the DC output voltage low).
    ASSERT_TRUE(sub.waitFor([&](const std::vector<nbtest::Message>& all) {
        const std::string health = last_in(all, kBase + "health");
        return health.find(R"("alarms":{"critical":2,"major":2,)") != std::string::npos;
    })) << last_on(sub, kBase + "health");
}

}  // namespace
