// A configuration of many plants read into each plant's own settings and the
// settings the process shares: the keys beside "plants" are read once, and a
// plant's keys never leak into another plant or into the shared ones.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <json/reader.h>

#include "hostapp/config/host_config.h"

using namespace hostapp;

namespace {

Json::Value json(const std::string& text) {
    Json::Value v;
    std::string why;
    std::unique_ptr<Json::CharReader> r(Json::CharReaderBuilder().newCharReader());
    EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &why)) << why;
    return v;
}

const char* kTwoPlants = R"({
    "site": "north-1", "history": "/var/lib/zemp/site.db", "history_keep_days": 30, "history_max_mb": 8,
    "stop_timeout_s": 4, "metrics_listen": "127.0.0.1:9810",
    "mqtt": {"host": "127.0.0.1"},
    "plants": [
        {"name": "east", "port": "/dev/ttyUSB0", "baud": 19200, "address": 7, "interval_s": 2, "rcSetting": {}},
        {"name": "west", "port": "tcp://10.0.0.7:4001", "timeout_ms": 250, "rcSetting": {}, "data_id": 9}
    ]})";

TEST(PlantSetups, SharedKeysAreReadOnceAndEachPlantKeepsItsOwn) {
    SiteConfig site;
    std::vector<PlantSetup> plants;
    std::vector<std::string> faults;
    ASSERT_TRUE(plant_setups(json(kTwoPlants), HostOptions{}, true, site, plants, "configuration", faults))
        << faults.front();
    EXPECT_EQ(site.site, "north-1");
    EXPECT_EQ(site.history, "/var/lib/zemp/site.db");
    EXPECT_EQ(site.retention.keepDays, 30);
    EXPECT_EQ(site.retention.maxBytes, 8LL << 20);
    EXPECT_EQ(site.stopTimeoutS, 4);
    EXPECT_EQ(site.northbound.metricsListen, "127.0.0.1:9810");
    ASSERT_TRUE(site.northbound.mqtt);
    EXPECT_EQ(site.northbound.mqtt->clientId, "zemp-north-1");
    EXPECT_EQ(site.northbound.mqtt->outboxFile, "/var/lib/zemp/site.db") << "the outbox follows the shared history";

    ASSERT_EQ(plants.size(), 2u);
    const PlantConfig& east = plants[0].config;
    const PlantConfig& west = plants[1].config;
    EXPECT_EQ(plants[0].name, "east");
    EXPECT_EQ(east.port, "/dev/ttyUSB0");
    EXPECT_EQ(east.baud, 19200);
    EXPECT_EQ(east.address, 7);
    EXPECT_EQ(east.intervalS, 2.0);
    EXPECT_EQ(east.timeoutMs, 1000);
    EXPECT_EQ(east.dataId, 1u);
    // The other plant has the defaults, not its neighbour's values.
    EXPECT_EQ(plants[1].name, "west");
    EXPECT_EQ(west.baud, 9600);
    EXPECT_EQ(west.address, 1);
    EXPECT_EQ(west.intervalS, 5.0);
    EXPECT_EQ(west.timeoutMs, 250);
    EXPECT_EQ(west.dataId, 9u);
    // Each master reads its plant's keys over the shared ones, and no other plant's.
    EXPECT_EQ(east.master["site"].asString(), "north-1");
    EXPECT_EQ(east.master["baud"].asInt(), 19200);
    EXPECT_FALSE(west.master.isMember("baud"));
    EXPECT_FALSE(east.master.isMember("plants"));
}

TEST(PlantSetups, FlagsGoToThePartTheyStandFor) {
    HostOptions options;
    options.history = std::string("/tmp/desk.db");
    options.interval = 0.5;
    SiteConfig site;
    std::vector<PlantSetup> plants;
    std::vector<std::string> faults;
    ASSERT_TRUE(plant_setups(json(kTwoPlants), options, true, site, plants, "configuration", faults)) << faults.front();
    EXPECT_EQ(site.history, "/tmp/desk.db");
    EXPECT_EQ(site.northbound.mqtt->outboxFile, "/tmp/desk.db");
    for (const PlantSetup& p : plants) EXPECT_EQ(p.config.intervalS, 0.5) << p.name;

    // A file of one plant holds both parts.
    Json::Value one = json(R"({"port": "/dev/ttyUSB0", "rcSetting": {}, "site": "s", "baud": 2400,
                               "history_keep_days": 0})");
    ASSERT_TRUE(plant_setups(one, HostOptions{}, true, site, plants, "configuration", faults)) << faults.front();
    ASSERT_EQ(plants.size(), 1u);
    EXPECT_EQ(site.site, "s");
    EXPECT_EQ(site.retention.keepDays, 0);
    EXPECT_EQ(plants[0].config.baud, 2400);
    EXPECT_TRUE(plants[0].name.empty());
}

}  // namespace

// "alarm_severity" is one of the shared keys: read once beside "plants" into the
// site's severities every outlet reads, its faults refused with their path and
// the nearest known id, and nothing read from a file that has them.
TEST(PlantSetups, TheSitesSeveritiesAreSharedAndAnUnknownIdIsRefusedWithItsNearest) {
    struct Case {
        const char* severities;
        const char* fault;  // "" when the file is taken
    };
    const Case cases[] = {
        {R"({"06008": "warning", "DC_3": "critical"})", ""},
        {R"({"06O08": "warning"})", R"("alarm_severity.06O08": unknown alarm id or key; did you mean "06008"?)"},
        {R"({"06008": "severe"})", R"("alarm_severity.06008": must be one of)"},
    };
    for (const Case& c : cases) {
        const std::string file = std::string(R"({"alarm_severity": )") + c.severities +
                                 R"(, "plants": [{"name": "east", "port": "/dev/ttyUSB0", "rcSetting": {}},
                                                 {"name": "west", "port": "/dev/ttyUSB1", "rcSetting": {}}]})";
        SiteConfig site;
        std::vector<PlantSetup> plants;
        std::vector<std::string> faults;
        const bool taken = plant_setups(json(file), HostOptions{}, true, site, plants, "configuration", faults);
        if (!*c.fault) {
            ASSERT_TRUE(taken) << c.severities << ": " << faults.front();
            EXPECT_TRUE(site.severities.overridden());
            EXPECT_EQ(site.severities.of("zemp-dc", "DC_3"), records::Severity::Critical) << "a key wins over its id";
            EXPECT_EQ(plants.size(), 2u);
            continue;
        }
        EXPECT_FALSE(taken) << c.severities;
        ASSERT_FALSE(faults.empty()) << c.severities;
        EXPECT_NE(faults.front().find(c.fault), std::string::npos) << faults.front();
        EXPECT_FALSE(site.severities.overridden()) << c.severities;
    }
}
