// The plant's data and alarms through a real mosquitto broker: the topics and
// payloads of a round, nothing lost while the broker is away or frozen, a full
// outbox, and a broker that refuses the login or the certificate.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <set>

#include <json/writer.h>

#include "broker.h"
#include "hostapp/events/plant_health.h"
#include "hostapp/export/mqtt/mqtt_sink.h"
#include "hostapp/export/northbound.h"
#include "plant_rig.h"
#include "settings/schema.h"
#include "subscriber.h"

using namespace hostapp;

namespace {

using namespace std::chrono_literals;

// zemp-host's export in this process, polling the rig, to a broker on `port`.
struct Exporter {
    nbtest::Console console;
    nbtest::PlantRig rig;
    std::unique_ptr<Northbound> northbound;
    EventSink* sink = nullptr;  // the plant's, as the poll loop reports to it

    Exporter(int port, const std::string& dir, std::function<void(MqttSettings&)> adjust = {},
             Backoff backoff = Backoff(std::chrono::milliseconds(200), std::chrono::milliseconds(1000))) {
        NorthboundSettings s;
        MqttSettings m;
        m.host = "127.0.0.1";
        m.port = port;
        m.clientId = "zemp-north-1";
        m.outboxFile = dir + "/outbox.db";
        if (adjust) adjust(m);
        s.mqtt = m;
        northbound = std::make_unique<Northbound>(s, "north-1", console);
        northbound->setBackoff(backoff);
        std::string error;
        EXPECT_TRUE(northbound->prepare(error)) << error;
        sink = &northbound->plant("", 0, console);
        rig.poll(*sink);
        northbound->start();
    }
    MqttPublisher& publisher() { return *northbound->publisher(); }
    void rounds(int n) {
        for (int i = 0; i < n; ++i) EXPECT_EQ(rig.round(), PollLoop::Result::Complete);
    }
};

const std::string kEvents = "zemp/north-1/events";
const std::string kState = "zemp/north-1/zemp-dc/21/state";
const std::string kAlarms = "zemp/north-1/zemp-dc/21/alarms";
const std::string kStatus = "zemp/north-1/status";

// A broker whose sessions and retained messages survive its restarts.
nbtest::BrokerOptions persistent() {
    nbtest::BrokerOptions o;
    o.persistence = true;
    return o;
}

// Leaves a subscriber's session at the broker that collects the events while it is away.
void leave_session(const nbtest::Broker& broker, const std::string& id) {
    nbtest::Subscriber sub(broker.port(), id, {kEvents}, false);
    std::string error;
    ASSERT_TRUE(sub.connect(error)) << error;
}

// Whether the messages hold the device's state of round `round`.
std::function<bool(const std::vector<nbtest::Message>&)> state_of_round(int round) {
    return [round](const std::vector<nbtest::Message>& all) {
        for (const nbtest::Message& m : all)
            if (m.topic == kState && m.json()["round"].asInt() == round) return true;
        return false;
    };
}

std::string figures(const MqttPublisher::Stats& s) {
    return "outbox " + std::to_string(s.outbox) + ", delivered " + std::to_string(s.delivered) + ", redelivered " +
           std::to_string(s.redelivered) + ", in flight " + std::to_string(s.inFlight) + ", connects " +
           std::to_string(s.connects) + ", attempts " + std::to_string(s.attempts);
}

// The transitions received, each once, in the order first seen; `duplicates`
// counts those seen again whose seq is above `after`.
std::vector<Json::Value> distinct_events(const nbtest::Subscriber& sub, std::size_t* duplicates = nullptr,
                                         long long after = 0) {
    std::vector<Json::Value> out;
    std::set<long long> seen;
    std::size_t again = 0;
    for (const nbtest::Message& m : sub.on(kEvents)) {
        const Json::Value v = m.json();
        if (seen.insert(v["seq"].asInt64()).second)
            out.push_back(v);
        else
            again += v["seq"].asInt64() > after;
    }
    if (duplicates) *duplicates = again;
    return out;
}

TEST(MqttExport, ARoundsStateAlarmsAndTransitionsReachTheirTopics) {
    const std::string dir = nbtest::scratch_dir("topics");
    nbtest::Broker broker(dir);
    std::string error;
    ASSERT_TRUE(broker.start(error)) << error;
    nbtest::Subscriber live(broker.port(), "live", {"zemp/#"});
    ASSERT_TRUE(live.connect(error)) << error;

    Exporter x(broker.port(), dir);
    // Alarm 0 active from round 1; alarm 1 only in round 2.
    x.rig.master.child->active = [](int round, int i) { return i == 0 || (i == 1 && round == 2); };
    x.rounds(3);
    ASSERT_TRUE(live.waitForCount(kEvents, 3)) << live.messages().size();
    ASSERT_TRUE(x.publisher().waitDelivered(10s));

    const auto events = live.on(kEvents);
    std::vector<std::string> what;
    long long seq = 0;
    for (const nbtest::Message& m : events) {
        EXPECT_EQ(m.qos, 1);
        EXPECT_FALSE(m.retain);
        const Json::Value e = m.json();
        EXPECT_GT(e["seq"].asInt64(), seq);
        seq = e["seq"].asInt64();
        EXPECT_EQ(e["site"].asString(), "north-1");
        EXPECT_EQ(e["type"].asString(), "zemp-dc");
        EXPECT_EQ(e["device"].asInt(), 21);
        what.push_back(e["change"].asString() + " " + e["key"].asString() + " " + e["text"].asString() + " round " +
                       std::to_string(e["round"].asInt()));
    }
    EXPECT_EQ(what, (std::vector<std::string>{"raised T_0 第1路 round 1", "raised T_1 第2路 round 2",
                                              "cleared T_1 第2路 round 3"}));
    const Json::Value cleared = events[2].json();
    EXPECT_EQ(cleared["raised"], events[1].json()["raised"]);
    EXPECT_EQ(cleared["cleared"].asString(), cleared["time"].asString());
    EXPECT_EQ(cleared["name"].asString(), "告警1");
    EXPECT_EQ(cleared["alarm_id"].asString(), "06001");

    // What a subscriber that comes later finds retained.
    nbtest::Subscriber later(broker.port(), "later", {"zemp/#"});
    ASSERT_TRUE(later.connect(error)) << error;
    // The status, state and alarms, and beside them the plant's health and availability.
    ASSERT_TRUE(later.waitFor([](const std::vector<nbtest::Message>& all) { return all.size() >= 5; }));
    std::map<std::string, nbtest::Message> retained;
    for (const nbtest::Message& m : later.messages()) {
        EXPECT_TRUE(m.retain) << m.topic;
        EXPECT_NE(m.topic, kEvents);
        retained[m.topic] = m;
    }
    ASSERT_EQ(retained.count(kStatus), 1u);
    EXPECT_EQ(retained[kStatus].payload, "online");
    const Json::Value state = retained[kState].json();
    EXPECT_EQ(state["round"].asInt(), 3);
    EXPECT_EQ(state["data_id"].asInt(), 5258);
    EXPECT_EQ(state["fields"]["dc_voltage"].asDouble(), 43.0);
    EXPECT_EQ(state["fields"]["data_id"].asInt(), 21);
    EXPECT_EQ(state["time"].asString().size(), 24u);
    const Json::Value alarms = retained[kAlarms].json();
    ASSERT_TRUE(alarms.isArray());
    ASSERT_EQ(alarms.size(), 1u);
    EXPECT_EQ(alarms[0]["key"].asString(), "T_0");
    EXPECT_EQ(alarms[0]["raised"], events[0].json()["raised"]);

    EXPECT_EQ(retained["zemp/north-1/availability"].payload, "online");
    EXPECT_EQ(retained["zemp/north-1/health"].json()["line"].asString(), "answering");

    // A clean stop leaves "offline" behind, for the process and its plant.
    x.northbound->stop();
    for (const std::string& topic : {std::string(kStatus), std::string("zemp/north-1/availability")})
        ASSERT_TRUE(later.waitFor([&](const std::vector<nbtest::Message>& all) {
            for (auto m = all.rbegin(); m != all.rend(); ++m)
                if (m->topic == topic) return m->payload == "offline";
            return false;
        })) << topic;
}

TEST(MqttExport, TenRoundsWithoutTheBrokerLoseNoTransitionAndKeepOnlyTheNewestState) {
    const std::string dir = nbtest::scratch_dir("away");
    nbtest::Broker broker(dir, persistent());  // the subscriber's session waits for it across the restart
    std::string error;
    ASSERT_TRUE(broker.start(error)) << error;
    nbtest::Subscriber sub(broker.port(), "central", {"zemp/#"}, false);
    ASSERT_TRUE(sub.connect(error)) << error;

    Exporter x(broker.port(), dir);
    // Alarm 0 flips every round: a transition each round.
    x.rig.master.child->active = [](int round, int i) { return i == 0 && round % 2 == 1; };
    x.rounds(2);
    ASSERT_TRUE(sub.waitForCount(kEvents, 2));
    // Round 1's state may have been replaced by round 2's before it went out.
    ASSERT_TRUE(sub.waitFor(state_of_round(2)));
    ASSERT_TRUE(x.publisher().waitDelivered(10s));

    broker.stop();
    x.rounds(10);  // rounds go on, every one complete
    EXPECT_TRUE(x.publisher().waitStats([](const MqttPublisher::Stats& s) { return s.outbox == 10; }, 10s));
    ASSERT_TRUE(broker.start(error)) << error;

    ASSERT_TRUE(x.publisher().waitDelivered(30s));
    ASSERT_TRUE(sub.waitFor(
        [](const std::vector<nbtest::Message>& all) {
            std::set<std::string> seqs;
            for (const nbtest::Message& m : all)
                if (m.topic == kEvents) seqs.insert(m.json()["seq"].asString());
            return seqs.size() >= 12;
        },
        20s));
    // The two delivered before the stop may come twice from the broker's side
    // (their acknowledgement by the subscriber may not have reached its saved
    // state); of the ten that waited in the outbox, only what was sent again.
    std::size_t duplicates = 0;
    const std::vector<Json::Value> events = distinct_events(sub, &duplicates, 2);
    ASSERT_EQ(events.size(), 12u);
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i]["round"].asInt(), static_cast<int>(i + 1)) << "in order, none lost";
        EXPECT_EQ(events[i]["change"].asString(), i % 2 == 0 ? "raised" : "cleared");
    }
    EXPECT_LE(duplicates, x.publisher().stats().redelivered);
    EXPECT_EQ(x.publisher().stats().outbox, 0u);

    // Of the ten states that waited, only the newest went out. (The subscriber's
    // own new subscription after the restart may bring the retained copy too,
    // and the broker may hand it round 2's again, as with the events.)
    std::vector<int> waited;
    for (const nbtest::Message& m : sub.on(kState))
        if (!m.retain && m.json()["round"].asInt() > 2) waited.push_back(m.json()["round"].asInt());
    EXPECT_EQ(waited, std::vector<int>{12});
    nbtest::Subscriber later(broker.port(), "later", {kState});
    ASSERT_TRUE(later.connect(error)) << error;
    ASSERT_TRUE(later.waitForCount(kState, 1));
    EXPECT_EQ(later.on(kState)[0].json()["round"].asInt(), 12);
}

TEST(MqttExport, TransitionsABrokerNeverAcknowledgedAreSentAgainAndCounted) {
    const std::string dir = nbtest::scratch_dir("frozen");
    nbtest::Broker broker(dir, persistent());
    std::string error;
    ASSERT_TRUE(broker.start(error)) << error;
    leave_session(broker, "central");
    Exporter x(broker.port(), dir);
    x.rounds(1);
    ASSERT_TRUE(x.publisher().waitDelivered(10s));

    x.rig.master.child->active = [](int round, int i) { return i == 2 && round >= 2; };
    broker.signal(SIGSTOP);  // takes the bytes, answers nothing
    x.rounds(3);             // one transition, handed over and never acknowledged
    ASSERT_TRUE(x.publisher().waitStats([](const MqttPublisher::Stats& s) { return s.inFlight == 1; }, 10s));
    broker.kill();
    ASSERT_TRUE(broker.start(error)) << error;
    ASSERT_TRUE(x.publisher().waitDelivered(30s)) << figures(x.publisher().stats());
    EXPECT_EQ(x.publisher().stats().redelivered, 1u) << figures(x.publisher().stats());
    EXPECT_EQ(x.publisher().stats().delivered, 1u) << figures(x.publisher().stats());

    nbtest::Subscriber back(broker.port(), "central", {kEvents}, false);
    ASSERT_TRUE(back.connect(error)) << error;
    ASSERT_TRUE(back.waitForCount(kEvents, 1));
    EXPECT_EQ(distinct_events(back).at(0)["text"].asString(), "第3路");
}

TEST(MqttExport, AFullOutboxDropsTheOldestTransitionsAndSaysHowManyOnce) {
    const std::string dir = nbtest::scratch_dir("full");
    nbtest::Broker broker(dir, persistent());
    std::string error;
    // A subscriber's session waits at the broker, which is away while the rounds run.
    ASSERT_TRUE(broker.start(error)) << error;
    leave_session(broker, "central");
    broker.stop();
    Exporter x(broker.port(), dir, [](MqttSettings& m) { m.outboxMax = 4; });
    x.rig.master.child->active = [](int round, int i) { return i == 0 && round % 2 == 1; };
    x.rounds(10);
    ASSERT_TRUE(
        x.publisher().waitStats([](const MqttPublisher::Stats& s) { return s.outbox == 4 && s.dropped == 6; }, 10s));

    ASSERT_TRUE(broker.start(error)) << error;
    ASSERT_TRUE(x.publisher().waitDelivered(30s));
    EXPECT_EQ(x.publisher().stats().dropped, 6u);
    EXPECT_EQ(x.publisher().stats().delivered, 4u);
    nbtest::Subscriber sub(broker.port(), "central", {kEvents}, false);
    ASSERT_TRUE(sub.connect(error)) << error;
    ASSERT_TRUE(sub.waitForCount(kEvents, 4));
    const std::vector<Json::Value> events = distinct_events(sub);
    ASSERT_EQ(events.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(events[static_cast<std::size_t>(i)]["round"].asInt(), 7 + i);
    std::vector<std::string> dropNotices;
    for (const std::string& n : x.console.notices())
        if (n.rfind("outbox_dropped", 0) == 0) dropNotices.push_back(n);
    ASSERT_EQ(dropNotices.size(), 1u);
    EXPECT_NE(dropNotices[0].find("the oldest 6 were dropped"), std::string::npos) << dropNotices[0];
    EXPECT_NE(dropNotices[0].find("(4 transitions)"), std::string::npos) << dropNotices[0];
}

TEST(MqttExport, TheOutboxOutlivesTheProcessAndSoDoTheActiveAlarms) {
    const std::string dir = nbtest::scratch_dir("restart");
    nbtest::Broker broker(dir);
    {
        // No broker: two raised alarms wait in the outbox when this run ends.
        Exporter x(broker.port(), dir);
        x.rig.master.child->active = [](int, int i) { return i < 2; };
        x.rounds(2);
        x.northbound->stop(0ms);
    }
    std::string error;
    ASSERT_TRUE(broker.start(error)) << error;
    nbtest::Subscriber sub(broker.port(), "central", {kEvents});
    ASSERT_TRUE(sub.connect(error)) << error;
    Exporter again(broker.port(), dir);
    // Alarm 0 still active (no new raise), alarm 1 gone: cleared, with the old raise time.
    again.rig.master.child->active = [](int, int i) { return i == 0; };
    again.rounds(1);
    ASSERT_TRUE(sub.waitForCount(kEvents, 3));
    ASSERT_TRUE(again.publisher().waitDelivered(10s));
    const std::vector<Json::Value> events = distinct_events(sub);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0]["change"].asString() + events[0]["key"].asString(), "raisedT_0");
    EXPECT_EQ(events[1]["change"].asString() + events[1]["key"].asString(), "raisedT_1");
    EXPECT_EQ(events[2]["change"].asString() + events[2]["key"].asString(), "clearedT_1");
    EXPECT_EQ(events[2]["raised"], events[1]["raised"]);
}

// Refused logins and certificates: one line each, rounds go on, attempts back off.
TEST(MqttLogin, ARefusedLoginOrCertificateIsOneLineWhileRoundsGoOn) {
    const std::string dir = nbtest::scratch_dir("login");
    std::string error;
    nbtest::Certificates good, other;
    ASSERT_TRUE(nbtest::make_certificates(dir, "site", good, error)) << error;
    ASSERT_TRUE(nbtest::make_certificates(dir, "other", other, error)) << error;
    nbtest::BrokerOptions o;
    o.passwordFile = dir + "/passwords";
    ASSERT_TRUE(nbtest::make_password_file(o.passwordFile, "site7", "s3cret-pw", error)) << error;
    o.caFile = good.ca;
    o.certFile = good.serverCert;
    o.keyFile = good.serverKey;
    o.requireCertificate = true;
    nbtest::Broker broker(dir, o);
    ASSERT_TRUE(broker.start(error)) << error;
    std::ofstream(dir + "/right.pw") << "s3cret-pw\n";
    std::ofstream(dir + "/wrong.pw") << "guess\n";

    struct Case {
        const char* name;
        const char* passwordFile;
        const nbtest::Certificates* ca;    // whose CA this host trusts
        const nbtest::Certificates* mine;  // whose client certificate it shows, or nullptr
        const char* line;                  // in the one error line; nullptr: connects
    };
    const Case cases[] = {
        {"wrong password", "wrong.pw", &good, &good, "refused the connection"},
        {"broker's certificate from another CA", "right.pw", &other, &good, "certificate verify failed"},
        {"no client certificate", "right.pw", &good, nullptr, "TLS failed: "},
        {"all good", "right.pw", &good, &good, nullptr},
    };
    for (const Case& c : cases) {
        Exporter x(
            broker.port(), dir,
            [&](MqttSettings& m) {
                m.username = "site7";
                m.passwordFile = dir + "/" + c.passwordFile;
                MqttTls t;
                t.caFile = c.ca->ca;
                if (c.mine) {
                    t.certFile = c.mine->clientCert;
                    t.keyFile = c.mine->clientKey;
                }
                m.tls = t;
            },
            Backoff(std::chrono::milliseconds(50), std::chrono::milliseconds(200)));
        if (!c.line) {
            x.rounds(1);
            EXPECT_TRUE(x.publisher().waitDelivered(10s)) << c.name;
            EXPECT_TRUE(x.console.errors().empty()) << c.name << ": " << x.console.errors().front();
            continue;
        }
        // Several attempts, each refused the same way, while rounds go on.
        x.rounds(3);
        EXPECT_TRUE(x.publisher().waitStats([](const MqttPublisher::Stats& s) { return s.attempts >= 4; }, 20s))
            << c.name;
        x.rounds(3);
        EXPECT_EQ(x.publisher().stats().connects, 0u) << c.name;
        const auto errors = x.console.errors();
        ASSERT_EQ(errors.size(), 1u) << c.name << ": " << (errors.empty() ? "" : errors[1]);
        EXPECT_NE(errors[0].find(c.line), std::string::npos) << c.name << ": " << errors[0];
        EXPECT_EQ(errors[0].find("s3cret"), std::string::npos) << "the password is never shown";
        for (const std::string& r : x.console.rounds()) EXPECT_EQ(r, "complete") << c.name;
    }
}

// Something on the broker's port that takes the connection and never says a
// word: told as such, once, however often it is tried, while rounds go on; a
// real broker with the same keep-alive answers in time and is not cut off.
TEST(MqttLogin, ABrokerThatAcceptsAndNeverAnswersIsToldAsSuch) {
    const std::string dir = nbtest::scratch_dir("silent");
    std::string error;
    nbtest::Broker broker(dir, nbtest::BrokerOptions{});
    ASSERT_TRUE(broker.start(error)) << error;
    // A listening socket this test holds: the system completes the handshake,
    // nobody reads or writes.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(silent, 64), 0);
    socklen_t length = sizeof a;
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &length), 0);
    const int silentPort = ntohs(a.sin_port);

    const struct {
        const char* name;
        int port;
        bool answers;
    } cases[] = {{"a port that never answers", silentPort, false}, {"a real broker", broker.port(), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Exporter x(
            c.port, dir, [](MqttSettings& m) { m.keepaliveS = 5; },
            Backoff(std::chrono::milliseconds(50), std::chrono::milliseconds(200)));
        x.rounds(1);
        if (c.answers) {
            EXPECT_TRUE(x.publisher().waitDelivered(10s));
            EXPECT_TRUE(x.console.errors().empty()) << x.console.errors().front();
            continue;
        }
        EXPECT_TRUE(x.publisher().waitStats([](const MqttPublisher::Stats& s) { return s.attempts >= 3; }, 30s));
        x.rounds(1);
        EXPECT_EQ(x.publisher().stats().connects, 0u);
        const auto errors = x.console.errors();
        ASSERT_EQ(errors.size(), 1u) << (errors.empty() ? "" : errors[1]);
        EXPECT_NE(errors[0].find("mqtt: the broker at 127.0.0.1:" + std::to_string(silentPort) +
                                 " accepted the connection and sent nothing within 4 s"),
                  std::string::npos)
            << errors[0];
        for (const std::string& r : x.console.rounds()) EXPECT_EQ(r, "complete");
    }
    ::close(silent);
}

// Settings the library refuses (texts that are not UTF-8, which the check of the
// configuration keeps out of a file): the one line names the setting at fault,
// not another part or a stale system error.
TEST(MqttLogin, ASettingTheLibraryRefusesIsNamedInTheLine) {
    const std::string dir = nbtest::scratch_dir("refused-settings");
    nbtest::Broker broker(dir, nbtest::BrokerOptions{});
    std::string error;
    ASSERT_TRUE(broker.start(error)) << error;
    const struct {
        const char* what;
        std::function<void(MqttSettings&)> adjust;
        const char* line;
    } cases[] = {
        {"a client id", [](MqttSettings& m) { m.clientId = "zemp-\xff"; },
         "cannot make an MQTT client: the client id \"zemp-?\" (\"mqtt\".\"client_id\") is not one a broker takes"},
        {"a user name without TLS", [](MqttSettings& m) { m.username = "r\xf6ot"; },
         "cannot use the user name of \"mqtt\".\"username\": "},
        {"a topic prefix", [](MqttSettings& m) { m.prefix = "zemp/\xe9"; },
         "cannot use the topic zemp/?/north-1/status (\"mqtt\".\"prefix\" and the site): "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Exporter x(broker.port(), dir, c.adjust,
                   Backoff(std::chrono::milliseconds(50), std::chrono::milliseconds(200)));
        x.rounds(1);
        EXPECT_TRUE(x.publisher().waitStats([](const MqttPublisher::Stats& s) { return s.attempts >= 3; }, 20s));
        EXPECT_EQ(x.publisher().stats().connects, 0u);
        const auto errors = x.console.errors();
        ASSERT_EQ(errors.size(), 1u) << (errors.empty() ? "" : errors[1]);
        EXPECT_NE(errors[0].find(c.line), std::string::npos) << errors[0];
        EXPECT_EQ(errors[0].find("TLS"), std::string::npos) << errors[0];
        std::size_t bad = 0;
        EXPECT_TRUE(settings::valid_utf8(errors[0], bad)) << errors[0];
    }
}

// The devices made again from a new configuration, the DC unit now under another
// data id: once a round completes, the one no longer polled has its discovery
// configs taken back by empty retained messages, and the new one has its own.
TEST(MqttDiscovery, ADeviceNoLongerPolledAfterTheDevicesAreMadeAgainIsTakenBack) {
    const std::string dir = nbtest::scratch_dir("discovery-devices");
    nbtest::Broker broker(dir);
    std::string error;
    ASSERT_TRUE(broker.start(error)) << error;
    nbtest::Subscriber live(broker.port(), "consumer", {"ha/#"});
    ASSERT_TRUE(live.connect(error)) << error;
    ASSERT_TRUE(live.waitSubscribed());
    const std::string node = "ha/sensor/north-1/";
    const std::set<std::string> dc21 = {node + "zemp-dc_21_dc_voltage/config", node + "zemp-dc_21_dc_current/config",
                                        "ha/binary_sensor/north-1/zemp-dc_21_alarms/config"};
    // The newest payload of each topic.
    const auto newest = [](const std::vector<nbtest::Message>& all) {
        std::map<std::string, std::string> out;
        for (const nbtest::Message& m : all) out[m.topic] = m.payload;
        return out;
    };

    Exporter x(broker.port(), dir, [](MqttSettings& m) { m.discoveryPrefix = "ha"; });
    x.rounds(2);
    ASSERT_TRUE(x.publisher().waitDelivered(10s));
    ASSERT_TRUE(live.waitFor([&](const std::vector<nbtest::Message>& all) { return newest(all).size() == 3; }));
    for (const auto& [topic, payload] : newest(live.messages())) {
        EXPECT_TRUE(dc21.count(topic)) << topic;
        EXPECT_FALSE(payload.empty()) << topic;
    }

    x.rig.master.child = std::make_shared<nbtest::AlarmChild>(22, 3);
    x.sink->reconfigured();
    x.rounds(1);
    ASSERT_TRUE(x.publisher().waitDelivered(10s));
    // 21's configs empty, 22's there.
    const auto moved = [&](const std::vector<nbtest::Message>& all) {
        std::size_t cleared = 0, added = 0;
        for (const auto& [topic, payload] : newest(all))
            if (dc21.count(topic))
                cleared += payload.empty();
            else
                added += !payload.empty() && topic.find("zemp-dc_22_") != std::string::npos;
        return cleared == 3 && added == 3;
    };
    EXPECT_TRUE(live.waitFor(moved));
    EXPECT_EQ(newest(live.messages()).size(), 6u);
}

// The health topic's payload is built as text every round; a subscriber reads
// it as the JSON writer wrote it before, byte for byte: members in name order,
// and free texts (a failure's cause and diagnosis, names) quoted as the writer
// quotes them.
TEST(MqttHealthPayload, SameBytesAsTheJsonWriterForEveryState) {
    const auto device = [](const char* type, unsigned n, std::int64_t ms, bool fresh) {
        DeviceHealth d;
        d.type = type;
        d.device = n;
        d.updatedMs = ms;
        d.fresh = fresh;
        return d;
    };
    PlantHealth starting;
    PlantHealth answering;
    answering.plant = "north";
    answering.line = LineState::Answering;
    answering.lastCompleteMs = 1798761599999;
    answering.devices = {device("zemp-ac", 11, 1798761599000, true), device("zemp-rc", 1, 1798761000000, false)};
    answering.alarms = {1, 3, 0, 12};
    PlantHealth failing = answering;
    failing.line = LineState::Failing;
    failing.failingSinceMs = 1798761600123;
    failing.failedRounds = 4;
    failing.cause = "silence";
    failing.diagnosis = "no byte came back within 1000 ms: check the \"port\" and C:\\cable / TX/RX";
    PlantHealth strange = failing;
    strange.plant = "站点\t1\x7f";
    strange.cause = std::string("nul\0and\x01", 9);
    strange.diagnosis = "Latin-1 \xe9, cut UTF-8 \xe4\xba";
    strange.devices.push_back(device("zemp-\"dc\"", 21, 0, false));
    PlantHealth stale = answering;
    stale.line = LineState::Stale;
    stale.plant.clear();
    stale.devices.clear();
    stale.cause = "not told while the line is not failing";

    const struct {
        const char* what;
        const PlantHealth& health;
        std::string site;
    } cases[] = {
        {"starting", starting, "site-000"},
        {"answering", answering, "site/1"},
        {"failing", failing, "ex\"change"},
        {"odd texts", strange, "交换局 \\ 2"},
        {"stale", stale, ""},
    };
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    w["emitUTF8"] = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json::Value j = health_json(c.health);
        j["site"] = c.site;
        EXPECT_EQ(mqtt_health_payload(c.health, c.site), Json::writeString(w, j));
    }
}

TEST(MqttBackoff, DoublesFromTheFirstDelayUpToTheLongestAndStartsOverAfterAConnection) {
    Backoff b;
    std::vector<long> seen;
    for (int i = 0; i < 9; ++i) seen.push_back(static_cast<long>(b.next().count()));
    EXPECT_EQ(seen, (std::vector<long>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}));
    b.reset();
    EXPECT_EQ(b.next().count(), 1000);
}

}  // namespace

namespace {

std::string replaced(std::string text, const std::string& what, const std::string& with) {
    const std::size_t at = text.find(what);
    EXPECT_NE(at, std::string::npos) << what;
    if (at != std::string::npos) text.replace(at, what.size(), with);
    return text;
}

TEST(MqttBridge, TheExampleSiteBrokerCarriesTheSitesTopicsToTheCentralBroker) {
    const std::string dir = nbtest::scratch_dir("bridge");
    std::string error;
    nbtest::Certificates certs;
    ASSERT_TRUE(nbtest::make_certificates(dir, "central", certs, error)) << error;
    nbtest::BrokerOptions c;
    c.caFile = certs.ca;
    c.certFile = certs.serverCert;
    c.keyFile = certs.serverKey;
    c.requireCertificate = true;
    nbtest::Broker central(dir, c);
    ASSERT_TRUE(central.start(error)) << error;

    // The example as installed, with this test's ports, folder and certificates.
    std::ifstream in(std::string(ZEMP_SOURCE_DIR) + "/packaging/examples/mosquitto-bridge.conf");
    std::string conf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(conf.empty());
    const std::string siteDir = nbtest::scratch_dir("bridge-site");
    nbtest::Broker bridged(siteDir);
    conf = replaced(conf, "listener 1883 127.0.0.1", "listener " + std::to_string(bridged.port()) + " 127.0.0.1");
    conf = replaced(conf, "/var/lib/mosquitto/", siteDir + "/");
    conf = replaced(conf, "central.example.net:8883", "127.0.0.1:" + std::to_string(central.port()));
    conf = replaced(conf, "/etc/mosquitto/certs/central-ca.crt", certs.ca);
    conf = replaced(conf, "/etc/mosquitto/certs/north-1.crt", certs.clientCert);
    conf = replaced(conf, "/etc/mosquitto/certs/north-1.key", certs.clientKey);
    nbtest::BrokerOptions s;
    s.configText = conf;
    bridged.setOptions(s);
    ASSERT_TRUE(bridged.start(error)) << error;

    // The central broker asks for a certificate: the desk shows the site's.
    nbtest::Subscriber seen(central.port(), "seen", {"zemp/#"});
    ASSERT_TRUE(seen.connectTls(certs.ca, certs.clientCert, certs.clientKey, error)) << error;
    ASSERT_TRUE(seen.waitFor([](const std::vector<nbtest::Message>& all) {
        for (const nbtest::Message& m : all)
            if (m.topic == "zemp/bridges/north-1" && m.payload == "1") return true;
        return false;
    })) << "the bridge announces itself";

    Exporter x(bridged.port(), dir);
    x.rig.master.child->active = [](int, int i) { return i == 0; };
    x.rounds(2);
    ASSERT_TRUE(seen.waitForCount(kEvents, 1));
    ASSERT_TRUE(seen.waitFor(state_of_round(2)));
    EXPECT_EQ(seen.on(kEvents)[0].json()["change"].asString(), "raised");

    // A desk that comes later finds the site's retained topics at the central broker.
    nbtest::Subscriber later(central.port(), "later", {"zemp/north-1/#"});
    ASSERT_TRUE(later.connectTls(certs.ca, certs.clientCert, certs.clientKey, error)) << error;
    ASSERT_TRUE(later.waitFor([](const std::vector<nbtest::Message>& all) {
        bool status = false, state = false;
        for (const nbtest::Message& m : all) {
            status = status || (m.topic == kStatus && m.retain && m.payload == "online");
            state = state || (m.topic == kState && m.retain && m.json()["round"].asInt() == 2);
        }
        return status && state;
    }));
}

}  // namespace
