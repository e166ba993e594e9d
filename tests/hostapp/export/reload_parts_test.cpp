// What a reload changes in the export, without a broker: plants added and
// removed between rounds, and the listener moved to a new address (or kept
// where it was when the new one is taken).
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "hostapp/export/northbound.h"
#include "http_client.h"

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

}  // namespace
