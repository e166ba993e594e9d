// Many plants in one zemp-host: each polled by its own master over its own
// terminal server port, on its own schedule; a plant whose line goes silent
// holds up no other.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <json/writer.h>

#include "records/blob_fields.h"
#include "hostapp/history/history_store.h"

#include "net/socket.h"
#include "run_program.h"
#include "sim/scenario.h"
#include "sim/tcp_server.h"

using namespace hostapp;

namespace {

// A terminal server port whose line can go silent: it relays one client to the
// simulator's port and, while muted, drops what the plant sends back.
class Relay {
public:
    explicit Relay(std::uint16_t to) : to_(to) {
        std::string error;
        EXPECT_TRUE(net::listen_tcp(net::HostPort{"127.0.0.1", 0}, listen_, port_, error)) << error;
        EXPECT_EQ(::pipe(wake_), 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~Relay() {
        EXPECT_EQ(::write(wake_[1], "x", 1), 1);
        thread_.join();
        for (int fd : {listen_, wake_[0], wake_[1]}) ::close(fd);
    }
    std::uint16_t port() const { return port_; }
    void mute(bool on) { muted_ = on; }

private:
    void serve() {
        int client = -1, plant = -1;
        for (;;) {
            pollfd p[4] = {{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}, {client, POLLIN, 0}, {plant, POLLIN, 0}};
            if (::poll(p, 4, -1) < 0) continue;
            if (p[0].revents) break;
            if (p[1].revents & POLLIN) {
                for (int fd : {client, plant})
                    if (fd >= 0) ::close(fd);
                client = ::accept(listen_, nullptr, nullptr);
                std::string error;
                if (net::connect_tcp(net::HostPort{"127.0.0.1", to_}, 2000, -1, plant, error) != net::Wait::Ready)
                    plant = -1;
                continue;
            }
            char buf[512];
            for (int side = 2; side <= 3; ++side) {
                if (!p[side].revents) continue;
                const int from = side == 2 ? client : plant, to = side == 2 ? plant : client;
                const ssize_t n = ::recv(from, buf, sizeof buf, MSG_DONTWAIT);
                if (n <= 0) {
                    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                    for (int* fd : {&client, &plant}) {
                        if (*fd >= 0) ::close(*fd);
                        *fd = -1;
                    }
                    break;
                }
                if (side == 3 && muted_) continue;
                std::string error;
                net::send_all(to, buf, static_cast<std::size_t>(n), 1000, -1, error);
            }
        }
        for (int fd : {client, plant})
            if (fd >= 0) ::close(fd);
    }

    std::uint16_t to_;
    std::uint16_t port_ = 0;
    int listen_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<bool> muted_{false};
    std::thread thread_;
};

// Milliseconds since the epoch of an event's "time" ("2026-12-18T11:44:09.693Z").
long long epoch_ms(const std::string& text) {
    std::tm tm{};
    int ms = 0;
    if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &ms) != 7) {
        ADD_FAILURE() << "not an event time: " << text;
        return 0;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<long long>(::timegm(&tm)) * 1000 + ms;
}

Json::Value plant(const std::string& name, const std::string& port) {
    Json::Value p = sim::host_config(sim::default_scenario());
    p["name"] = name;
    p["port"] = port;
    p["baud"] = 115200;  // over telnet, the rate the simulator then paces at
    p["timeout_ms"] = 400;
    p["interval_s"] = 0.1;
    return p;
}

std::string config_file(const std::string& name, const Json::Value& plants) {
    Json::Value c(Json::objectValue);
    c["plants"] = plants;
    return e2e::temp_file(name, Json::writeString(Json::StreamWriterBuilder(), c));
}

TEST(ManyPlants, APlantWhoseLineGoesSilentHoldsUpNoOther) {
    sim::TcpServer server(sim::default_scenario(), net::HostPort{"127.0.0.1", 0}, 3);
    std::string error;
    ASSERT_TRUE(server.start(error)) << error;
    Relay relay(server.port(2));
    Json::Value plants(Json::arrayValue);
    plants.append(plant("north", "tcp://127.0.0.1:" + std::to_string(server.port(0))));
    plants.append(plant("east", "rfc2217://127.0.0.1:" + std::to_string(server.port(1))));
    plants.append(plant("south", "tcp://127.0.0.1:" + std::to_string(relay.port())));
    // The two that keep answering get time to spare on a loaded machine; only
    // south's line is meant to time out.
    plants[0]["timeout_ms"] = plants[1]["timeout_ms"] = 3000;
    const std::string config = config_file("three-plants.json", plants);

    // Once every plant has completed a round, the south line goes silent; after
    // three of its rounds have timed out it comes back; once it completes again
    // the run stops.
    enum class Phase { Starting, Silent, Back, Done } phase = Phase::Starting;
    std::size_t silentFrom = 0, backFrom = 0;
    e2e::EventStream events;
    auto count = [](const std::vector<Json::Value>& e, std::size_t from, const char* plantName, const char* result) {
        std::size_t n = 0;
        for (std::size_t i = from; i < e.size(); ++i)
            if (e[i]["event"].asString() == "round" && e[i]["plant"].asString() == plantName &&
                e[i]["result"].asString() == result)
                ++n;
        return n;
    };
    const e2e::Run run =
        e2e::run_program(ZEMP_HOST, {"--config", config, "--json", "--plugin", ZEMP_PLUGIN}, 90,
                         [&](const std::string& out, const std::function<void(int)>& signal) {
                             const std::vector<Json::Value>& e = events.update(out);
                             if (phase == Phase::Starting && count(e, 0, "north", "complete") &&
                                 count(e, 0, "east", "complete") && count(e, 0, "south", "complete")) {
                                 relay.mute(true);
                                 silentFrom = e.size();
                                 phase = Phase::Silent;
                             } else if (phase == Phase::Silent && count(e, silentFrom, "south", "timeout") >= 3) {
                                 relay.mute(false);
                                 backFrom = e.size();
                                 phase = Phase::Back;
                             } else if (phase == Phase::Back && count(e, backFrom, "south", "complete") >= 1) {
                                 signal(SIGINT);
                                 phase = Phase::Done;
                             }
                         });
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(phase, Phase::Done) << run.err;
    EXPECT_TRUE(run.allJson);

    // While south timed out (three rounds of at least 400 ms each), the other two
    // went on completing every round at their own pace: from the end of one round
    // to the end of the next no more than the round itself and the interval, never
    // also a round of south's, as polling one plant after the other would take
    // (however slow the machine, which stretches every plant's rounds alike).
    std::map<std::string, std::vector<const Json::Value*>> rounds;
    for (std::size_t i = silentFrom; i < backFrom; ++i) {
        const Json::Value& e = run.events[i];
        if (e["event"].asString() == "round") rounds[e["plant"].asString()].push_back(&e);
    }
    ASSERT_GE(rounds["south"].size(), 3u);
    long long southShortest = -1;
    for (const Json::Value* r : rounds["south"])
        if ((*r)["result"].asString() == "timeout" && (southShortest < 0 || (*r)["ms"].asInt64() < southShortest))
            southShortest = (*r)["ms"].asInt64();
    ASSERT_GT(southShortest, 0) << "south did not time out";
    for (const char* name : {"north", "east"}) {
        SCOPED_TRACE(name);
        const std::vector<const Json::Value*>& own = rounds[name];
        ASSERT_GE(own.size(), 2u);
        for (std::size_t i = 0; i < own.size(); ++i) {
            EXPECT_EQ((*own[i])["result"].asString(), "complete");
            if (i == 0) continue;
            const long long gap = epoch_ms((*own[i])["time"].asString()) - epoch_ms((*own[i - 1])["time"].asString());
            EXPECT_LT(gap, (*own[i])["ms"].asInt64() + southShortest) << "round " << (*own[i])["n"];
        }
    }
    // Every event of a plant names it; the errors of the silent line are south's.
    std::set<std::string> named;
    for (const Json::Value& e : run.events) named.insert(e["plant"].asString());
    EXPECT_EQ(named, (std::set<std::string>{"north", "east", "south"}));
    for (const Json::Value& e : run.of("error")) EXPECT_EQ(e["plant"].asString(), "south") << e;
    bool restored = false;
    for (const Json::Value& e : run.of("notice"))
        restored = restored || (e["plant"].asString() == "south" && e["what"].asString() == "restored");
    EXPECT_TRUE(restored);
    // Each plant's line is its own: the plants asked their own ports.
    EXPECT_GT(server.plant(0).requests(), 0u);
    EXPECT_GT(server.plant(1).requests(), 0u);
    EXPECT_GT(server.plant(2).requests(), 0u);
    EXPECT_EQ(server.settings(1).text(), "115200 8N1");
}

// SIGHUP with another list of plants: a plant that stays goes on with its round
// numbers, a plant that goes stops, a new one starts; a list that fails its
// check leaves the plants as they were.
TEST(ManyPlants, SighupTakesAnotherListOfPlants) {
    sim::TcpServer server(sim::default_scenario(), net::HostPort{"127.0.0.1", 0}, 3);
    std::string error;
    ASSERT_TRUE(server.start(error)) << error;
    auto at = [&](int i) { return "tcp://127.0.0.1:" + std::to_string(server.port(i)); };
    Json::Value before(Json::arrayValue), after(Json::arrayValue), broken(Json::arrayValue);
    before.append(plant("north", at(0)));
    before.append(plant("east", at(1)));
    after.append(plant("north", at(0)));
    after.append(plant("south", at(2)));
    broken.append(plant("north", at(0)));
    broken.append(plant("north", at(2)));
    const std::string config = config_file("reload-plants.json", before);
    auto rewrite = [&](const Json::Value& plants) {
        Json::Value c(Json::objectValue);
        c["plants"] = plants;
        std::ofstream(config) << Json::writeString(Json::StreamWriterBuilder(), c);
    };

    enum class Phase { First, Broken, Second, Done } phase = Phase::First;
    std::size_t brokenAt = 0, secondAt = 0;
    e2e::EventStream events;
    const e2e::Run run = e2e::run_program(
        ZEMP_HOST, {"--config", config, "--json", "--plugin", ZEMP_PLUGIN}, 90,
        [&](const std::string& out, const std::function<void(int)>& signal) {
            const std::vector<Json::Value>& e = events.update(out);
            auto rounds = [&](std::size_t from, const char* name) {
                std::size_t n = 0;
                for (std::size_t i = from; i < e.size(); ++i)
                    n += e[i]["event"].asString() == "round" && e[i]["plant"].asString() == name;
                return n;
            };
            auto seen = [&](std::size_t from, const char* kind) {
                for (std::size_t i = from; i < e.size(); ++i)
                    if (e[i]["event"].asString() == kind) return true;
                return false;
            };
            if (phase == Phase::First && rounds(0, "north") >= 2 && rounds(0, "east") >= 2) {
                rewrite(broken);
                brokenAt = e.size();
                signal(SIGHUP);
                phase = Phase::Broken;
            } else if (phase == Phase::Broken && seen(brokenAt, "error") && rounds(brokenAt, "east") >= 2) {
                rewrite(after);
                secondAt = e.size();
                signal(SIGHUP);
                phase = Phase::Second;
            } else if (phase == Phase::Second && seen(secondAt, "notice") && rounds(secondAt, "south") >= 2) {
                signal(SIGINT);
                phase = Phase::Done;
            }
        });
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(phase, Phase::Done) << run.err;

    // The broken list was refused with its reason; the old plants polled on.
    const std::vector<Json::Value> errors = run.of("error");
    ASSERT_EQ(errors.size(), 1u) << run.out;
    EXPECT_EQ(errors[0]["what"].asString(), "reload");
    EXPECT_NE(errors[0]["text"].asString().find(R"("plants[1].name": "north" is the name of "plants[0]" as well)"),
              std::string::npos)
        << errors[0];
    // After the good one: north's rounds go on from its last number, east's stop,
    // south's start at 1.
    std::map<std::string, std::vector<int>> numbers;
    std::size_t reloaded = 0;
    for (std::size_t i = 0; i < run.events.size(); ++i) {
        const Json::Value& e = run.events[i];
        if (e["event"].asString() == "notice" && e["what"].asString() == "reloaded") reloaded = i;
        if (e["event"].asString() == "round" && reloaded) numbers[e["plant"].asString()].push_back(e["n"].asInt());
    }
    ASSERT_GT(reloaded, 0u);
    ASSERT_FALSE(numbers["north"].empty());
    EXPECT_GT(numbers["north"].front(), 2);
    EXPECT_TRUE(numbers["east"].empty());
    ASSERT_FALSE(numbers["south"].empty());
    EXPECT_EQ(numbers["south"].front(), 1);
    EXPECT_GT(server.plant(2).requests(), 0u);
}

// Plants that give their units the same data ids share one history: each row
// carries its plant's name, and each plant is restored from its own rows.
TEST(ManyPlants, ShareOneHistoryEachWithItsOwnRows) {
    sim::Scenario northPlant = sim::default_scenario(), southPlant = sim::default_scenario();
    northPlant.rectifier.output_voltage = 53.5;
    southPlant.rectifier.output_voltage = 48.1;
    sim::TcpServer north(northPlant, net::HostPort{"127.0.0.1", 0}, 1),
        south(southPlant, net::HostPort{"127.0.0.1", 0}, 1);
    std::string error;
    ASSERT_TRUE(north.start(error)) << error;
    ASSERT_TRUE(south.start(error)) << error;
    Json::Value plants(Json::arrayValue);
    plants.append(plant("north", "tcp://127.0.0.1:" + std::to_string(north.port(0))));
    plants.append(plant("south", "rfc2217://127.0.0.1:" + std::to_string(south.port(0))));
    const std::string db = e2e::temp_path("plants-history.db");
    std::remove(db.c_str());
    Json::Value c(Json::objectValue);
    c["plants"] = plants;
    c["history"] = db;
    const std::string config = e2e::temp_file("plants-history.json", Json::writeString(Json::StreamWriterBuilder(), c));

    const e2e::Run first =
        e2e::run_program(ZEMP_HOST, {"--config", config, "--json", "--rounds", "2", "--plugin", ZEMP_PLUGIN});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.of("history").size(), 2u * 2u * 4u);
    {
        HistoryStore store;
        ASSERT_EQ(store.open(db, error), HistoryStore::Open::Ready) << error;
        for (const auto& [name, volts] : {std::make_pair("north", 53.5), std::make_pair("south", 48.1)}) {
            SCOPED_TRACE(name);
            const auto row = store.newest(name, 1, 5259, error);
            ASSERT_TRUE(row.has_value()) << error;
            blobs::Decoded d;
            ASSERT_TRUE(blobs::decode(5259, row->bytes.data(), row->bytes.size(), d, error)) << error;
            bool found = false;
            for (const blobs::Value& v : d.header) {
                if (std::string(v.def->name) != "output_voltage") continue;
                EXPECT_NEAR(v.numbers.at(0), volts, 0.05);
                found = true;
            }
            EXPECT_TRUE(found);
        }
        EXPECT_FALSE(store.newest(1, 5259, error).has_value());  // no unnamed plant's rows
    }

    // Started again, every device of each plant is restored, each from its own plant.
    const e2e::Run second =
        e2e::run_program(ZEMP_HOST, {"--config", config, "--json", "--rounds", "1", "--plugin", ZEMP_PLUGIN});
    ASSERT_EQ(second.status, 0) << second.err;
    std::map<std::string, int> restored;
    for (const Json::Value& e : second.of("restore")) {
        EXPECT_TRUE(e["ok"].asBool()) << e;
        ++restored[e["plant"].asString()];
    }
    EXPECT_EQ(restored, (std::map<std::string, int>{{"north", 4}, {"south", 4}}));
    std::remove(db.c_str());
}

}  // namespace
