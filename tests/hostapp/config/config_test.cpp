// "mqtt" and "metrics_listen" as the configuration gives them: defaults, the
// ones that come from other keys, and each mistake named by its path.
#include <gtest/gtest.h>

#include <crypt.h>

#include <fstream>
#include <map>

#include <json/reader.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "hostapp/config/host_config.h"
#include "hostapp/export/northbound_config.h"
#include "hostapp/export/web/http_listener.h"
#include "tests/support/temp_dir.h"
#include "tests/support/json_text.h"

using namespace hostapp;

namespace {

// A plant's configuration with `extra` members added.
Json::Value with(const std::string& extra) { return testjson::plant_with(extra); }

// The document name passed here opens every fault line, which the tests below compare. With the
// default options no flag supplies a history, so the outbox file must come from the document.
bool settle(const Json::Value& file, HostConfig& out, std::vector<std::string>& faults, HostOptions options = {}) {
    return settle_config(file, options, true, out, "configuration site.json", faults);
}

TEST(NorthboundConfig, DefaultsFillWhatIsLeftOutAndComeFromOtherKeys) {
    HostConfig c;
    std::vector<std::string> faults;
    ASSERT_TRUE(settle(with(R"("history": "/var/lib/zemp/h.db", "mqtt": {"host": "broker.lan"})"), c, faults))
        << faults.front();
    ASSERT_TRUE(c.northbound.mqtt);
    // This refers into c, so it is read only before the next settle() fills c again.
    const MqttSettings& m = *c.northbound.mqtt;
    EXPECT_EQ(m.port, 1883);
    EXPECT_EQ(m.clientId, "zemp-north-1");
    EXPECT_EQ(m.prefix, "zemp");
    EXPECT_EQ(m.keepaliveS, 30);
    EXPECT_EQ(m.outboxMax, 100000u);
    // No "outbox_file" was given, so the outbox shares the history database.
    EXPECT_EQ(m.outboxFile, "/var/lib/zemp/h.db");
    EXPECT_EQ(m.discoveryPrefix, "") << "no discovery unless asked for";
    EXPECT_TRUE(c.northbound.metricsListen.empty());

    ASSERT_TRUE(settle(with(R"("mqtt": {"host": "b", "tls": {"ca_file": "/etc/ca.crt"}, "outbox_file": "/tmp/o.db"},
                              "metrics_listen": "[::1]:9810")"),
                       c, faults))
        << faults.front();
    // The "tls" object alone moves the default port from 1883 to 8883. This document has no
    // history, so it has to name its outbox file itself.
    EXPECT_EQ(c.northbound.mqtt->port, 8883);
    EXPECT_EQ(c.northbound.mqtt->outboxFile, "/tmp/o.db");
    EXPECT_EQ(c.northbound.metricsListen, "[::1]:9810");
    ASSERT_TRUE(settle(
        with(R"("mqtt": {"host": "b", "outbox_file": "/tmp/o.db", "discovery_prefix": "homeassistant"})"), c, faults))
        << faults.front();
    EXPECT_EQ(c.northbound.mqtt->discoveryPrefix, "homeassistant");

    // The outbox follows the history a flag gives (the service's default one too).
    HostOptions o;
    o.defaultHistory = "/var/lib/zemp/site.db";
    ASSERT_TRUE(settle(with(R"("mqtt": {"host": "b"})"), c, faults, o)) << faults.front();
    EXPECT_EQ(c.northbound.mqtt->outboxFile, "/var/lib/zemp/site.db");

    // c still holds the broker of the previous call; settling a document without "mqtt" has to
    // clear it.
    ASSERT_TRUE(settle(with(""), c, faults));
    EXPECT_FALSE(c.northbound.mqtt);
}

TEST(NorthboundConfig, EachMistakeIsOneLineNamingItsPath) {
    struct Case {
        const char* extra;
        // Only the start is compared, so the rest of a message, such as an upper limit, may change
        // without touching this table.
        const char* line;  // the start of the one fault, after the document's name
    };
    // Each document has one mistake to report. Most of the "mqtt" cases also lack an outbox file
    // and a history, yet only the listed fault may appear: the missing outbox is reported just
    // when the rest of "mqtt" is in order, as in the case with nothing but a host. A quoted port
    // is not converted to a number, and a host name such as localhost is no listen address.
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
        {R"("mqtt": {"host": "b", "discovery_prefix": "homeassistant/#"})",
         "\"mqtt.discovery_prefix\": must be topic levels"},
        {R"("mqtt": {"host": "b", "discovery_prefix": ""})", "\"mqtt.discovery_prefix\": must be topic levels"},
        {R"("mqtt": {"host": "b", "client_id": ""})", "\"mqtt.client_id\": must be a text of"},
        {R"("mqtt": "broker")", "\"mqtt\": must be an object"},
        {R"("mqtt": {"host": "b"})", "\"mqtt.outbox_file\": missing: without a history database"},
        {R"("metrics_listen": 9810)", "\"metrics_listen\": must be \"ADDRESS:PORT\""},
        {R"("metrics_listen": "localhost:9810")", "\"metrics_listen\": must be \"ADDRESS:PORT\""},
        {R"("metrics_listen": "127.0.0.1:70000")", "\"metrics_listen\": must be \"ADDRESS:PORT\""},
        {R"("metrics_listen": "127.0.0.1")", "\"metrics_listen\": must be \"ADDRESS:PORT\""},
        {R"("metrics_listen": {"users_file": "/etc/u"})", "\"metrics_listen.address\": missing"},
        {R"("metrics_listen": {"address": "host:1"})", "\"metrics_listen.address\": must be \"ADDRESS:PORT\""},
        {R"("metrics_listen": {"address": "9810", "tls": {"cert_file": "c"}})",
         "\"metrics_listen.tls.key_file\": missing"},
        {R"("metrics_listen": {"address": "9810", "user_file": "u"})", "\"metrics_listen.user_file\": unknown key"},
    };
    for (const Case& c : cases) {
        HostConfig out;
        std::vector<std::string> faults;
        EXPECT_FALSE(settle(with(c.extra), out, faults)) << c.extra;
        // This must be an ASSERT: with an empty list, faults[0] below would read past its end. On
        // too many faults the message shows the second one.
        ASSERT_EQ(faults.size(), 1u) << c.extra << ": " << (faults.size() > 1 ? faults[1] : "no fault");
        const std::string prefix = "configuration site.json: ";
        // rfind() with position 0 can match only at the very start, which makes it a prefix test.
        EXPECT_EQ(faults[0].rfind(prefix + c.line, 0), 0u) << c.extra << " gave: " << faults[0];
    }
}

TEST(NorthboundConfig, TheListenersLoginAndTlsAndTheWarningOfAnOpenBind) {
    HostConfig c;
    std::vector<std::string> faults;
    // Here "metrics_listen" is an object instead of a plain text; its "address" ends up in the
    // same metricsListen setting.
    ASSERT_TRUE(settle(with(R"("metrics_listen": {"address": "0.0.0.0:9810", "users_file": "/etc/zemp/users",
                               "tls": {"cert_file": "/etc/zemp/c.pem", "key_file": "/etc/zemp/k.pem"}})"),
                       c, faults))
        << faults.front();
    EXPECT_EQ(c.northbound.metricsListen, "0.0.0.0:9810");
    EXPECT_EQ(c.northbound.metricsCertFile, "/etc/zemp/c.pem");
    EXPECT_EQ(c.northbound.metricsKeyFile, "/etc/zemp/k.pem");
    EXPECT_EQ(c.northbound.metricsUsersFile, "/etc/zemp/users");
    // The address is open to the network, but with both a login and TLS there is nothing to warn
    // about.
    EXPECT_EQ(metrics_exposure_warning(c.northbound), "");

    struct Case {
        const char* listen;
        const char* warning;  // part of it, "" for none
        bool login = false;   // "users_file" without "tls"
    };
    for (const Case& w :
         {Case{"0.0.0.0:9810", "without a login"}, Case{"192.168.1.5:9810", "without a login"},
          Case{"[::]:9810", "without a login"}, Case{"127.0.0.1:9810", ""}, Case{"127.3.0.1:9810", ""},
          Case{"[::1]:9810", ""}, Case{"9810", ""},
          // A password sent in the clear across the network.
          Case{"0.0.0.0:9810", "passwords cross the network in the clear", true}, Case{"127.0.0.1:9810", "", true}}) {
        NorthboundSettings s;
        s.metricsListen = w.listen;
        if (w.login) s.metricsUsersFile = "/etc/zemp/users";
        const std::string text = metrics_exposure_warning(s);
        SCOPED_TRACE(std::string(w.listen) + (w.login ? " with a login" : ""));
        // This check is needed beside the next one, because find() of an empty text succeeds in
        // any string and would let an unexpected warning pass.
        EXPECT_EQ(text.empty(), *w.warning == 0) << text;
        EXPECT_NE(text.find(w.warning), std::string::npos) << text;
    }
}

// The users file as the listener reads it: each mistake with its line, and no
// file but a small regular one.
TEST(NorthboundConfig, TheUsersFileIsReadWithItsBoundsAndEachMistakeNamesItsLine) {
    const std::string dir = testtmp::process_dir();
    // Only the form of this hash matters here, as no password is checked against it.
    const std::string bcrypt = "$2b$08$abcdefghijklmnopqrstuu5bD9xDPK7g4Vr2yW0Lq8p1cZf0xJ8kG";
    struct Case {
        const char* text;
        const char* error;  // part of the reason, or "" for a good file
    };
    // The good file gathers what the reader must accept: a comment, a blank line, an indented
    // name, no space after the colon, and a hash in single quotes, which are not part of the
    // stored value. The texts are named variables because the table keeps only their c_str()
    // pointers; a temporary would be gone before the loop reads it.
    const std::string good = "# scrapers\n\nprom: " + bcrypt + "\n  other:'" + bcrypt + "'\n";
    const std::string md5 = "prom: $1$salt$hash\n";
    const std::string twice = "a: " + bcrypt + "\na: " + bcrypt + "\n";
    const Case cases[] = {
        {good.c_str(), ""},
        {md5.c_str(), "line 1: the hash of \"prom\" is not a bcrypt hash"},
        {"prom\n", "line 1: not NAME: HASH"},
        {twice.c_str(), "line 2: \"a\" is named twice"},
        {"# nobody\n", "names no user"},
    };
    for (const Case& c : cases) {
        const std::string path = dir + "/zemp-users-case";
        // Every case writes the same path again, and opening it this way empties it first. The
        // temporary stream has closed the file before it is read.
        std::ofstream(path) << c.text;
        std::map<std::string, std::string> users;
        std::string error;
        // An empty expected error means the read has to succeed, so the one field gives both the
        // outcome and the text.
        EXPECT_EQ(read_users_file(path, users, error), c.error[0] == '\0') << c.text << ": " << error;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        if (c.error[0] == '\0') {
            EXPECT_EQ(users.size(), 2u);
            EXPECT_EQ(users["other"], bcrypt);
        }
    }
    std::map<std::string, std::string> users;
    std::string error;
    // This device never ends, so reading first and checking the size afterwards would not return.
    // The kind of file has to be settled before any reading.
    EXPECT_FALSE(read_users_file("/dev/zero", users, error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    // 70000 bytes exceed the limit of 65536. The content is one long comment line, so the size is
    // what the error must name.
    std::ofstream(dir + "/zemp-users-big") << std::string(70000, '#');
    EXPECT_FALSE(read_users_file(dir + "/zemp-users-big", users, error));
    EXPECT_NE(error.find("larger than 64 KiB"), std::string::npos) << error;
}

TEST(NorthboundConfig, APasswordMatchesOnlyItsBcryptHash) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // The low cost of 6 keeps the several hash computations of this test quick. The null pointer
    // makes the library pick the random bytes itself, so the salt differs from run to run.
    ASSERT_NE(crypt_gensalt_rn("$2b$", 6, nullptr, 0, salt, sizeof salt), nullptr);
    // crypt_r() needs this structure zeroed before its first use. Its result points into the
    // structure, so the next line copies it into a string.
    crypt_data data{};
    const std::string hash = crypt_r("secret", salt, &data);
    std::string y = hash;
    // Position 2 is the letter after "$2", so "$2b$06$..." becomes "$2y$06$..." with the salt and
    // digest unchanged.
    y[2] = 'y';  // the same hash as another tool writes it
    EXPECT_TRUE(password_matches("secret", hash));
    EXPECT_TRUE(password_matches("secret", y));
    EXPECT_FALSE(password_matches("Secret", hash));
    EXPECT_FALSE(password_matches("", hash));
    // A hash one character short would pass a comparison that stops at the shorter text; it must
    // not match.
    EXPECT_FALSE(password_matches("secret", hash.substr(0, hash.size() - 1)));
    // Hashing with a setting that is no hash at all fails, and that failure has to come out as a
    // mismatch, as it does for the empty text below.
    EXPECT_FALSE(password_matches("secret", "not a hash"));
    EXPECT_FALSE(password_matches("secret", ""));
}

TEST(NorthboundConfig, ASiteThatCannotStandInATopicIsRefusedOnlyWithMqtt) {
    HostConfig out;
    std::vector<std::string> faults;
    Json::Value v = with(R"("mqtt": {"host": "b", "outbox_file": "/tmp/o.db"})");
    // The site name becomes a topic level, and the slash would split it in two.
    v["site"] = "north/1";
    EXPECT_FALSE(settle(v, out, faults));
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0], "configuration site.json: \"site\": stands in every MQTT topic: no \"/\", \"+\" or \"#\"");
    // The same site is accepted once no topic is built from it, so the rule belongs to "mqtt" and
    // not to "site" itself.
    v.removeMember("mqtt");
    EXPECT_TRUE(settle(v, out, faults));
}

// The password file is read as every other file is: only a regular file of a
// small size (a device that never ends is refused before reading, a FIFO without
// a writer does not hold the start up); one that every user may read is taken
// and said so.
TEST(NorthboundConfig, ThePasswordFileIsReadWithinBoundsAndOneOthersCanReadIsToldOf) {
    // mkdtemp() writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/zemp-password-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // Creates the file and returns its path, so it can be called inside the table below. The mode
    // is set by chmod() afterwards because the umask would take bits from a mode given at
    // creation.
    const auto file = [&](const std::string& name, const std::string& text, mode_t mode) {
        const std::string path = dir + "/" + name;
        std::ofstream(path) << text;
        ::chmod(path.c_str(), mode);
        return path;
    };
    const std::string fifo = dir + "/fifo";
    // Opening a FIFO to read normally blocks until a writer appears, and this one never gets a
    // writer: a reader that simply opened it would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The large file has 1 << 20 = 1048576 bytes, the number its message repeats. The line end,
    // "\n" or "\r\n", is not part of the password. Read access for the group (0640) passes
    // silently; only the bit for everyone else (0644) brings the warning.
    const struct {
        const char* name;
        std::string path;
        const char* error;    // "" when read
        const char* warning;  // "" when none
    } cases[] = {
        {"an endless device", "/dev/zero", " is not a regular file", ""},
        {"a FIFO", fifo, " is not a regular file", ""},
        {"a large file", file("large", std::string(1 << 20, 'p'), 0600), " is larger than 4096 bytes (1048576 bytes)",
         ""},
        {"for its owner", file("owner", "s3cret\n", 0600), "", ""},
        {"for its group", file("group", "s3cret\r\n", 0640), "", ""},
        {"for everyone", file("everyone", "s3cret\n", 0644), "",
         " can be read by every user of this computer (chmod o-r "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string password, error, warning;
        const bool read = read_password_file(c.path, password, error, &warning);
        // A refused file must give the exact message and leave the password empty, so that no
        // partly read text can be used.
        if (*c.error) {
            EXPECT_FALSE(read);
            EXPECT_EQ(error, "the MQTT password file " + c.path + c.error);
            EXPECT_TRUE(password.empty());
        } else {
            EXPECT_TRUE(read) << error;
            EXPECT_EQ(password, "s3cret");
        }
        // A refused file is expected to bring no warning, whatever its mode. The path stands twice
        // in the text, the second time as the argument of the suggested chmod command.
        if (*c.warning)
            EXPECT_EQ(warning, "the MQTT password file " + c.path + c.warning + c.path + ")");
        else
            EXPECT_EQ(warning, "");
    }
    // rmdir() removes only an empty folder, so each file the test made goes first; /dev/zero is
    // not among them.
    for (const char* name : {"fifo", "large", "owner", "group", "everyone"}) std::remove((dir + "/" + name).c_str());
    ::rmdir(dir.c_str());
}

}  // namespace
