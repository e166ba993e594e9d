// "snmp" as zemp-host's configuration gives it: the defaults, what --check says
// of it, and each mistake as one line naming its path.
#include <gtest/gtest.h>

#include <json/reader.h>

#include "hostapp/config/host_config.h"
#include "hostapp/export/snmp/snmp_export.h"
#include "tests/support/json_text.h"

using namespace hostapp;

namespace {

// Callers pass a bare JSON member such as "snmp": {}, with no braces around it.
Json::Value with(const std::string& extra) { return testjson::plant_with(extra); }

TEST(SnmpKeys, TheCheckSaysTheSocketThePingAndTheQueueWithTheirDefaults) {
    // The first case leaves out every key, so its line shows the defaults. The second sets all
    // three to other values, so a key that was ignored would show up as 15 or 10000.
    struct Case {
        const char* extra;
        const char* line;
    } cases[] = {
        {R"("snmp": {})",
         "  snmp              AgentX subagent of /var/agentx/master, ping every 15 s, up to 10000 notifications "
         "waiting\n"},
        {R"("snmp": {"agentx_socket": "tcp:127.0.0.1:705", "ping_interval_s": 2, "queue_max": 50})",
         "  snmp              AgentX subagent of tcp:127.0.0.1:705, ping every 2 s, up to 50 notifications waiting\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        HostConfig out;
        std::vector<std::string> faults;
        ASSERT_TRUE(settle_config(with(c.extra), HostOptions{}, true, out, "configuration site.json", faults))
            << faults.front();
        // The whole line is compared, spacing and closing newline included.
        EXPECT_EQ(snmp_check_line(out.northbound, out.site), c.line);
    }
    // An absent "snmp" differs from an empty one: {} above yields a full line of defaults, while a
    // configuration without the key yields no text.
    HostConfig none;
    std::vector<std::string> faults;
    ASSERT_TRUE(settle_config(with(R"("name": "n")"), HostOptions{}, true, none, "configuration site.json", faults));
    EXPECT_EQ(snmp_check_line(none.northbound, none.site), "");
}

TEST(SnmpKeys, EachMistakeIsOneLineNamingItsPath) {
    struct Case {
        const char* extra;
        const char* line;
    } cases[] = {
        {R"("snmp": "/var/agentx/master")", "\"snmp\": must be an object"},
        {R"("snmp": {"agentx_sock": "/s"})", "\"snmp.agentx_sock\": unknown key"},
        {R"("snmp": {"agentx_socket": ""})", "\"snmp.agentx_socket\": must be"},
        {R"("snmp": {"ping_interval_s": 0})", "\"snmp.ping_interval_s\": must be"},
        {R"("snmp": {"queue_max": 0})", "\"snmp.queue_max\": must be"},
    };
    for (const Case& c : cases) {
        // Fresh for each case, so the count of one below covers this case's mistake alone.
        HostConfig out;
        std::vector<std::string> faults;
        EXPECT_FALSE(settle_config(with(c.extra), HostOptions{}, true, out, "configuration site.json", faults))
            << c.extra;
        // Stops the test before faults[0] is read from an empty list.
        ASSERT_EQ(faults.size(), 1u) << c.extra;
        const std::string prefix = "configuration site.json: ";
        // rfind from position 0 can match only at the start, so 0 means the fault begins with the
        // expected text. What follows "must be" is left open.
        EXPECT_EQ(faults[0].rfind(prefix + c.line, 0), 0u) << c.extra << " gave: " << faults[0];
    }
}

}  // namespace
