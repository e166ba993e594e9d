// "mqtt" and "metrics_listen" as the configuration gives them: defaults, the
// ones that come from other keys, and each mistake named by its path.
#include <gtest/gtest.h>

#include <json/reader.h>

#include "hostapp/config/host_config.h"

using namespace hostapp;

namespace {

// A text that does not parse fails the test but still returns a value: ASSERT cannot be used in a
// function that returns one.
Json::Value json(const std::string& text) {
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    Json::Value v;
    std::string why;
    EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &why)) << text;
    return v;
}

// A plant's configuration with `extra` members added.
Json::Value with(const std::string& extra) {
    Json::Value v = json(R"({"port": "/dev/ttyUSB0", "rcSetting": {}, "site": "north-1")" +
                         (extra.empty() ? std::string() : ", " + extra) + "}");
    return v;
}

// The document name given here opens every fault line, and the tests below expect it there.
bool settle(const Json::Value& file, HostConfig& out, std::vector<std::string>& faults, HostOptions options = {}) {
    return settle_config(file, options, true, out, "configuration site.json", faults);
}

TEST(NorthboundConfig, DefaultsFillWhatIsLeftOutAndComeFromOtherKeys) {
    HostConfig c;
    std::vector<std::string> faults;
    ASSERT_TRUE(settle(with(R"("history": "/var/lib/zemp/h.db", "mqtt": {"host": "broker.lan"})"), c, faults))
        << faults.front();
    ASSERT_TRUE(c.northbound.mqtt);
    // Only the host is given under "mqtt". The client id is built from the site, "north-1" giving
    // "zemp-north-1", and the outbox shares the history database.
    const MqttSettings& m = *c.northbound.mqtt;
    EXPECT_EQ(m.port, 1883);
    EXPECT_EQ(m.clientId, "zemp-north-1");
    EXPECT_EQ(m.prefix, "zemp");
    EXPECT_EQ(m.keepaliveS, 30);
    EXPECT_EQ(m.outboxMax, 100000u);
    EXPECT_EQ(m.outboxFile, "/var/lib/zemp/h.db");
    EXPECT_TRUE(c.northbound.metricsListen.empty());

    // A "tls" object alone moves the default port from 1883 to 8883. There is no "history" here,
    // so the outbox path can only come from its own key.
    ASSERT_TRUE(settle(with(R"("mqtt": {"host": "b", "tls": {"ca_file": "/etc/ca.crt"}, "outbox_file": "/tmp/o.db"},
                              "metrics_listen": "[::1]:9810")"),
                       c, faults))
        << faults.front();
    EXPECT_EQ(c.northbound.mqtt->port, 8883);
    EXPECT_EQ(c.northbound.mqtt->outboxFile, "/tmp/o.db");
    EXPECT_EQ(c.northbound.metricsListen, "[::1]:9810");

    // The outbox follows the history a flag gives (the service's default one too).
    HostOptions o;
    o.defaultHistory = "/var/lib/zemp/site.db";
    ASSERT_TRUE(settle(with(R"("mqtt": {"host": "b"})"), c, faults, o)) << faults.front();
    EXPECT_EQ(c.northbound.mqtt->outboxFile, "/var/lib/zemp/site.db");

    // c still holds the MQTT settings of the call before, so this also checks that settling clears
    // them.
    ASSERT_TRUE(settle(with(""), c, faults));
    EXPECT_FALSE(c.northbound.mqtt);
}

TEST(NorthboundConfig, EachMistakeIsOneLineNamingItsPath) {
    struct Case {
        const char* extra;
        const char* line;  // the start of the one fault, after the document's name
    };
    // Most of these leave out both "history" and "outbox_file" and still expect one fault: the
    // missing outbox is reported only when the rest of "mqtt" is right, as in the case with just a
    // host. A port written as text is refused, not converted. The prefix "/zemp" fails for its
    // empty first level, and "localhost:9810" because a host name is not an address.
    const Case cases[] = {
        {R"("mqtt": {"port": 1883})", "\"mqtt.host\": missing"},
        {R"("mqtt": {"host": "b", "port": "1883"})", "\"mqtt.port\": must be a whole number from 1 to 65535"},
        {R"("mqtt": {"host": "b", "port": 0})", "\"mqtt.port\": must be a whole number from 1 to 65535"},
        {R"("mqtt": {"host": "b", "hots": 1})", "\"mqtt.hots\": unknown key"},
        {R"("mqtt": {"host": "b", "keepalive_s": 2})", "\"mqtt.keepalive_s\": must be a whole number from 5"},
        {R"("mqtt": {"host": "b", "outbox_max": 0})", "\"mqtt.outbox_max\": must be a whole number from 1"},
        {R"("mqtt": {"host": "b", "tls": {}})", "\"mqtt.tls.ca_file\": missing"},
        {R"("mqtt": {"host": "b", "tls": {"ca_file": "c", "cert_file": "x"}})",
         "\"mqtt.tls\": \"cert_file\" and \"key_file\" go together"},
        {R"("mqtt": {"host": "b", "tls": {"ca_file": 3}})", "\"mqtt.tls.ca_file\": must be a text"},
        {R"("mqtt": {"host": "b", "password_file": "/etc/pw"})", "\"mqtt.password_file\": needs \"username\""},
        {R"("mqtt": {"host": "b", "prefix": "zemp/+/x"})", "\"mqtt.prefix\": must be topic levels"},
        {R"("mqtt": {"host": "b", "prefix": "/zemp"})", "\"mqtt.prefix\": must be topic levels"},
        {R"("mqtt": {"host": "b", "client_id": ""})", "\"mqtt.client_id\": must be a text of"},
        {R"("mqtt": "broker")", "\"mqtt\": must be an object"},
        {R"("mqtt": {"host": "b"})", "\"mqtt.outbox_file\": missing: without a history database"},
        {R"("metrics_listen": 9810)", "\"metrics_listen\": must be \"ADDRESS:PORT\""},
        {R"("metrics_listen": "localhost:9810")", "\"metrics_listen\": must be \"ADDRESS:PORT\""},
        {R"("metrics_listen": "127.0.0.1:70000")", "\"metrics_listen\": must be \"ADDRESS:PORT\""},
        {R"("metrics_listen": "127.0.0.1")", "\"metrics_listen\": must be \"ADDRESS:PORT\""},
    };
    for (const Case& c : cases) {
        HostConfig out;
        std::vector<std::string> faults;
        EXPECT_FALSE(settle(with(c.extra), out, faults)) << c.extra;
        // Stops here unless there is exactly one fault, so faults[0] below exists; with more than
        // one, the message shows the second.
        ASSERT_EQ(faults.size(), 1u) << c.extra << ": " << (faults.size() > 1 ? faults[1] : "no fault");
        const std::string prefix = "configuration site.json: ";
        // Searching backwards from position 0 can only match at the very start, so this tests for
        // a prefix. The rest of the fault line may be reworded freely.
        EXPECT_EQ(faults[0].rfind(prefix + c.line, 0), 0u) << c.extra << " gave: " << faults[0];
    }
}

TEST(NorthboundConfig, ASiteThatCannotStandInATopicIsRefusedOnlyWithMqtt) {
    HostConfig out;
    std::vector<std::string> faults;
    // The outbox path is given so that its absence cannot add a second fault.
    Json::Value v = with(R"("mqtt": {"host": "b", "outbox_file": "/tmp/o.db"})");
    // Replaced after parsing, because the shared text of with() already sets a valid site.
    v["site"] = "north/1";
    EXPECT_FALSE(settle(v, out, faults));
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0], "configuration site.json: \"site\": stands in every MQTT topic: no \"/\", \"+\" or \"#\"");
    // The same site passes once "mqtt" is gone, since the rule exists only for topics. Only the
    // result is checked, as faults may still hold the line from before.
    v.removeMember("mqtt");
    EXPECT_TRUE(settle(v, out, faults));
}

}  // namespace
