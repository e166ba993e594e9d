// "notify" and "control_socket" as zemp-host's configuration gives them: the
// defaults that come from the history and the command line, and each mistake
// as one line naming its path.
#include <gtest/gtest.h>

#include <json/reader.h>

#include "hostapp/config/host_config.h"
#include "tests/support/json_text.h"

using namespace hostapp;

namespace {

// Feeds small pieces of JSON to settle_config and checks what comes out, good settings in the
// first test and faulty ones in the second. with() puts the piece into a plant configuration,
// settle() passes that on with the options of a command line, and the result lands in a HostConfig
// or in a list of fault lines. Both tests are tables: each row starts from a fresh HostConfig and
// an empty fault list, so no row can see what an earlier one left.
Json::Value with(const std::string& extra) { return testjson::plant_with(extra); }

bool settle(const std::string& extra, HostConfig& out, std::vector<std::string>& faults, HostOptions options = {}) {
    return settle_config(with(extra), options, true, out, "configuration site.json", faults);
}

TEST(HostKeys, TheNotifyOutboxAndTheControlSocketComeFromWhatIsGiven) {
    struct Case {
        const char* extra;
        const char* defaultHistory;
        const char* defaultSocket;
        const char* outbox;  // "" no notify
        const char* socket;
        const char* group;
    };
    // A derived outbox stands beside the history: a trailing .db is taken off and -notify.db put
    // on, so site.db gives site-notify.db and /srv/h gives /srv/h-notify.db. An empty
    // control_socket text turns the default socket off, which leaving the key out does not.
    const Case cases[] = {
        {R"("notify": {"command": ["/bin/true"]})", "/var/lib/zemp/site.db", "", "/var/lib/zemp/site-notify.db", "",
         ""},
        {R"("notify": {"command": ["/bin/true"]}, "history": "/srv/h")", "", "", "/srv/h-notify.db", "", ""},
        {R"("notify": {"command": ["/bin/true"], "outbox_file": "/srv/n.db"})", "", "", "/srv/n.db", "", ""},
        {"", "/var/lib/zemp/site.db", "/run/zemp/site.sock", "", "/run/zemp/site.sock", ""},
        {R"("control_socket": "/tmp/c.sock")", "", "/run/zemp/site.sock", "", "/tmp/c.sock", ""},
        {R"("control_socket": "")", "", "/run/zemp/site.sock", "", "", ""},
        {R"("control_socket": {"path": "/tmp/c.sock", "group": "adm"})", "", "", "", "/tmp/c.sock", "adm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        HostOptions o;
        o.defaultHistory = c.defaultHistory;
        o.defaultControlSocket = c.defaultSocket;
        HostConfig out;
        std::vector<std::string> faults;
        ASSERT_TRUE(settle(c.extra, out, faults, o)) << faults.front();
        EXPECT_EQ(out.northbound.notify.isNull(), *c.outbox == 0);
        EXPECT_EQ(out.northbound.notifyOutbox, c.outbox);
        EXPECT_EQ(out.northbound.controlSocket, c.socket);
        EXPECT_EQ(out.northbound.controlGroup, c.group);
    }
}

TEST(HostKeys, EachMistakeIsOneLineNamingItsPath) {
    struct Case {
        const char* extra;
        const char* line;
    };
    // The notify rows that test another member also give an outbox_file, because without a history
    // its absence is a fault of its own and each row must yield exactly one line.
    const Case cases[] = {
        {R"("notify": {"command": ["/bin/true"]})", "\"notify.outbox_file\": missing: without a history database"},
        {R"("notify": {"command": "/bin/sh -c x", "outbox_file": "/o"})", "\"notify.command\": a list of one or more"},
        {R"("notify": {"outbox_file": "/o"})", "\"notify.command\": a list of one or more"},
        {R"("notify": {"command": ["x"], "outbox_file": "/o", "max_running": 0})", "\"notify.max_running\": a whole"},
        {R"("notify": {"command": ["x"], "outbox_file": "/o", "events": ["alarm-rised"]})",
         "\"notify.events\": unknown event \"alarm-rised\""},
        {R"("notify": {"command": ["x"], "outbox_file": "/o", "comand": 1})", "\"notify\": unknown member \"comand\""},
        {R"("notify": ["x"])", "\"notify\": must be an object"},
        {R"("control_socket": 3)", "\"control_socket\": must be a socket's path"},
        {R"("control_socket": {"group": "zemp"})", "\"control_socket.path\": missing"},
        {R"("control_socket": {"path": "/s", "grp": "zemp"})", "\"control_socket.grp\": unknown key"},
    };
    for (const Case& c : cases) {
        HostConfig out;
        std::vector<std::string> faults;
        EXPECT_FALSE(settle(c.extra, out, faults)) << c.extra;
        ASSERT_EQ(faults.size(), 1u) << c.extra << ": " << (faults.size() > 1 ? faults[1] : "no fault");
        const std::string prefix = "configuration site.json: ";
        // rfind with position 0 can match only at the very start, so this asks whether the fault
        // begins with the expected text; the wording after it is left open.
        EXPECT_EQ(faults[0].rfind(prefix + c.line, 0), 0u) << c.extra << " gave: " << faults[0];
    }
}

}  // namespace
