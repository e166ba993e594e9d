// HOST:PORT as people write it in a configuration or on a command line.
#include <gtest/gtest.h>

#include "net/socket.h"

namespace {

// Each row is parsed and, when it is accepted, written back through text(). IPv6 addresses lose
// their brackets in the host and regain them in the text, since without them the port could not be
// told from the address: "::1:4001" is refused.
TEST(HostPort, ReadAndWrittenBack) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        unsigned port;
        const char* back;
    };
    const Case cases[] = {
        {"127.0.0.1:4001", true, "127.0.0.1", 4001, "127.0.0.1:4001"},
        {"ts-north.example:7001", true, "ts-north.example", 7001, "ts-north.example:7001"},
        {"[::1]:4001", true, "::1", 4001, "[::1]:4001"},
        {"127.0.0.1", false, "", 0, ""},
        {":4001", false, "", 0, ""},
        {"host:", false, "", 0, ""},
        {"host:0", false, "", 0, ""},
        {"host:65536", false, "", 0, ""},
        {"host:40x1", false, "", 0, ""},
        {"host:-1", false, "", 0, ""},
        {"::1:4001", false, "", 0, ""},
        {"[::1]4001", false, "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        net::HostPort hp;
        std::string error;
        EXPECT_EQ(net::parse_host_port(c.text, hp, error), c.ok) << error;
        if (!c.ok) {
            // A refusal has to quote the input, so that a user can find the faulty entry.
            EXPECT_NE(error.find(c.text), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(hp.host, c.host);
        EXPECT_EQ(hp.port, c.port);
        EXPECT_EQ(hp.text(), c.back);
    }
    // A server may be asked for any free port.
    net::HostPort any;
    std::string error;
    // The last argument is the lowest port accepted; left at its default, "host:0" is refused
    // above.
    EXPECT_TRUE(net::parse_host_port("127.0.0.1:0", any, error, 0));
}

}  // namespace
