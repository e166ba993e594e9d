// What a reload changes in the export, without a broker: plants added and
// removed between rounds, the listener moved to a new address (or kept where
// it was when the new one is taken), and the site's alarm severities replaced
// while every outlet reads them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/reader.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fake_plant.h"
#include "hostapp/export/northbound.h"
#include "http_client.h"
#include "records_fixture.h"

using namespace hostapp;

namespace {

// What the export tells a person, one line each.
struct Lines : EventSink {
    std::mutex mutex;
    std::vector<std::string> errors;
    void error(const ErrorReport& r) override {
        std::lock_guard<std::mutex> lock(mutex);
        errors.push_back(r.text);
    }
};

struct Served {
    Lines console;
    EventSink plantConsole;
    std::unique_ptr<Northbound> northbound;

    explicit Served(const std::string& listen) {
        NorthboundSettings s;
        s.metricsListen = listen;
        northbound = std::make_unique<Northbound>(s, "north-1", console);
        std::string error;
        EXPECT_TRUE(northbound->prepare(error)) << error;
    }
    EventSink& plant(const std::string& name) { return northbound->plant(name, 5, plantConsole); }
    int port() { return northbound->listener() ? northbound->listener()->port() : 0; }
    std::string get(const std::string& path, int* status = nullptr, int at = 0) {
        nbtest::HttpReply reply;
        std::string why;
        if (!nbtest::http_request(at ? at : port(), "GET", path, reply, why, 2000)) return "unreachable: " + why;
        if (status) *status = reply.status;
        return reply.body;
    }
};

void complete_round(EventSink& sink, long n) { sink.round(RoundReport{n, "complete", 9, 100, true}); }

TEST(ReloadParts, APlantAddedOrRemovedBetweenRoundsIsInTheHealthTheSeriesAndThePageOrGone) {
    Served s("127.0.0.1:0");
    EventSink& north = s.plant("north");
    EventSink& south = s.plant("south");
    s.northbound->start();
    complete_round(north, 1);
    complete_round(south, 1);
    int status = 0;
    EXPECT_EQ(s.get("/healthz", &status), "rounds complete\n");
    EXPECT_EQ(status, 200);

    // Added after the start: its first failed connection is unhealthy at once,
    // before any round of it ended, and it is on the page.
    EventSink& east = s.plant("east");
    east.error(ErrorReport::port("cannot connect to tcp://127.0.0.1:9: Connection refused"));
    EXPECT_EQ(s.get("/healthz", &status), "plant east: its port cannot be opened\n");
    EXPECT_EQ(status, 503);
    EXPECT_NE(s.get("/metrics").find("zemp_rounds_total{site=\"north-1\",plant=\"east\""), std::string::npos);
    EXPECT_NE(s.get("/api/now").find("\"name\":\"east\""), std::string::npos);
    complete_round(east, 1);
    EXPECT_EQ(s.get("/healthz", &status), "rounds complete\n");

    // Removed: its series and its section leave; the health no longer waits for it.
    south.error(ErrorReport::port("cannot open /dev/ttyUSB1"));
    EXPECT_EQ(s.get("/healthz", &status), "plant south: its port cannot be opened\n");
    s.northbound->removePlant("south");
    EXPECT_EQ(s.get("/healthz", &status), "rounds complete\n");
    EXPECT_EQ(s.get("/metrics").find("plant=\"south\""), std::string::npos);
    EXPECT_EQ(s.get("/api/now").find("\"name\":\"south\""), std::string::npos);
    EXPECT_TRUE(s.console.errors.empty());
}

// A port held by another socket of this test, on the loopback address.
struct HeldPort {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    HeldPort() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) return;
        socklen_t n = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~HeldPort() { ::close(fd); }
};

TEST(ReloadParts, TheListenerMovesToANewAddressOrStaysWhereItWasWhenThatIsTaken) {
    Served s("127.0.0.1:0");
    EventSink& north = s.plant("north");
    s.northbound->start();
    complete_round(north, 1);
    const int first = s.port();
    ASSERT_GT(first, 0);

    // A new address that is taken: the pages stay where they were, said in one line.
    HeldPort taken;
    ASSERT_GT(taken.port, 0);
    NorthboundSettings next;
    next.metricsListen = "127.0.0.1:" + std::to_string(taken.port);
    s.northbound->reload(next, "north-1");
    ASSERT_EQ(s.console.errors.size(), 1u);
    EXPECT_NE(s.console.errors[0].find("; still listening on http://127.0.0.1:" + std::to_string(first)),
              std::string::npos)
        << s.console.errors[0];
    EXPECT_EQ(s.port(), first);
    int status = 0;
    EXPECT_EQ(s.get("/healthz", &status), "rounds complete\n") << "the plants' health outlives a reload of the export";
    EXPECT_EQ(status, 200);
    complete_round(north, 2);
    EXPECT_EQ(s.get("/healthz", &status), "rounds complete\n") << "the plant's sink follows the new export";

    // A free one: served there, and the old address closed.
    next.metricsListen = "127.0.0.1:0";
    s.northbound->reload(next, "renamed");
    EXPECT_EQ(s.console.errors.size(), 1u) << s.console.errors.back();
    ASSERT_GT(s.port(), 0);
    EXPECT_NE(s.port(), first);
    EXPECT_EQ(s.get("/healthz", nullptr, first).rfind("unreachable", 0), 0u);
    complete_round(north, 3);
    EXPECT_NE(s.get("/metrics").find("site=\"renamed\""), std::string::npos);

    // No listener asked for: none served.
    const int last = s.port();
    s.northbound->reload(NorthboundSettings{}, "renamed");
    EXPECT_EQ(s.get("/healthz", nullptr, last).rfind("unreachable", 0), 0u);
    s.northbound->stop();
}

// The severity each alarm change reaches a plant's console with.
struct Changes : EventSink {
    std::mutex mutex;
    std::vector<std::string> severities;
    void alarmChange(const AlarmChange& c) override {
        std::lock_guard<std::mutex> lock(mutex);
        severities.emplace_back(c.severity ? c.severity : "");
    }
};

records::AlarmSeverities severities_of(const char* json) {
    Json::Value v;
    std::string why;
    std::unique_ptr<Json::CharReader> r(Json::CharReaderBuilder().newCharReader());
    EXPECT_TRUE(r->parse(json, json + std::strlen(json), &v, &why)) << why;
    std::vector<settings::Fault> faults;
    records::AlarmSeverities out = records::AlarmSeverities::read(v, "alarm_severity", faults);
    EXPECT_TRUE(faults.empty());
    return out;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(ReloadParts, NewAlarmSeveritiesAreToldByEveryOutletAtOnceWhileThePagesAreRead) {
    Served s("127.0.0.1:0");
    Changes console;
    EventSink& north = s.northbound->plant("north", 5, console);
    s.northbound->start();
    fake::Child ac(11, "zemp-ac", 5257, 0);
    const page_fixture::Bytes record = page_fixture::ac_record(11, 1, 176.0f);
    const AlarmReport low{3, "AC_0", "06015", "交流输入电压过低告警", "交流屏1输入线/相电压AB/A", true, 1};
    north.publish(ac, 5257, record.data(), static_cast<unsigned>(record.size()));
    north.alarm(ac, low);
    complete_round(north, 1);
    ASSERT_EQ(console.severities, std::vector<std::string>{"major"});
    const std::string counts = R"("alarm_counts":{"critical":%d,"major":%d,"minor":0,"warning":0})";
    const auto counted = [&](int critical, int major) {
        char b[120];
        std::snprintf(b, sizeof b, counts.c_str(), critical, major);
        return std::string(b);
    };
    const std::string active = R"(zemp_alarms_active{site="north-1",plant="north",severity=")";
    std::string page = s.get("/api/now"), metrics = s.get("/metrics");
    EXPECT_TRUE(has(page, R"("alarm_id":"06015","name":"交流输入电压过低告警","severity":"major")")) << page;
    EXPECT_TRUE(has(page, counted(0, 1))) << page;
    EXPECT_TRUE(has(metrics, active + "major\"} 1")) << metrics;

    // Pages, scrapes and the health read on threads of their own while the
    // severities are replaced (the sanitizer build checks they never race).
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (const char* path : {"/api/now", "/metrics", "/healthz"})
        readers.emplace_back([&, path] {
            while (!done) s.get(path);
        });
    readers.emplace_back([&] {
        while (!done) s.northbound->health().plants();
    });
    s.northbound->health().setSeverities(severities_of(R"({"06015": "critical"})"));
    // The alarm raised before is counted and told as critical at once, before
    // the plant reports it again.
    page = s.get("/api/now");
    metrics = s.get("/metrics");
    EXPECT_TRUE(has(page, R"("alarm_id":"06015","name":"交流输入电压过低告警","severity":"critical")")) << page;
    EXPECT_TRUE(has(page, counted(1, 0))) << page;
    EXPECT_TRUE(has(page, R"("worst":"critical")")) << page;
    EXPECT_TRUE(has(metrics, active + "critical\"} 1")) << metrics;
    EXPECT_TRUE(has(metrics, active + "major\"} 0")) << metrics;
    EXPECT_TRUE(
        has(metrics,
            R"(alarm_id="06015",name="交流输入电压过低告警",text="交流屏1输入线/相电压AB/A",severity="critical"} 1)"))
        << metrics;
    // The plant's next change carries the new severity too.
    AlarmReport cleared = low;
    cleared.active = false;
    north.alarm(ac, cleared);
    complete_round(north, 2);
    done = true;
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(console.severities, (std::vector<std::string>{"major", "critical"}));
    EXPECT_TRUE(has(s.get("/api/now"), counted(0, 0)));
    s.northbound->stop();
}

}  // namespace
