// zemp-ctl against zemp-host polling three simulated plants over their terminal
// server ports: what the plants report, one value asked of a live device, and a
// reload; and zemp-ctl with no zemp-host to ask.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include <json/reader.h>
#include <json/writer.h>

#include "sim/scenario.h"
#include "sim/tcp_server.h"
#include "tests/e2e/run_program.h"
#include "tests/support/program.h"

namespace {

// The configuration derives from the same default scenario that the simulated server plays, so the
// configured devices match those that answer. The interval of 0.2 s keeps rounds frequent enough
// to count twenty of them in a test.
Json::Value plant(const std::string& name, std::uint16_t port) {
    Json::Value p = sim::host_config(sim::default_scenario());
    p["name"] = name;
    p["port"] = "tcp://127.0.0.1:" + std::to_string(port);
    p["baud"] = 115200;
    p["timeout_ms"] = 400;
    p["interval_s"] = 0.2;
    return p;
}

// The result of parsing is not checked. allOk() also passes in the output of failed queries, and
// empty output leaves a null value of size 0, which it counts as not ready.
Json::Value parsed(const std::string& text) {
    Json::Value v;
    std::istringstream in(text);
    Json::parseFromStream(Json::CharReaderBuilder(), in, &v, nullptr);
    return v;
}

e2e::Run ctl(const std::string& socket, std::vector<std::string> args) {
    args.insert(args.begin(), {"--socket", socket});
    return e2e::run_program(ZEMP_CTL, args, 30);
}

// zemp-host runs in a thread of its own because run_program returns only when the program has
// ended. The test talks to it through the control socket, counts its rounds from its output, and
// ends it by setting done, which the output callback turns into SIGTERM.
class HostCtl : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(server.start(error)) << error;
        socket = e2e::temp_path("host-ctl.sock");
        // A socket file left by an earlier run would end the wait below before zemp-host is up.
        std::remove(socket.c_str());
        Json::Value c(Json::objectValue);
        // The server listens on three ports chosen by the system, so it has to be started before
        // its port numbers go into the configuration.
        for (unsigned i = 0; i < 3; ++i) c["plants"].append(plant(names[i], server.port(i)));
        c["control_socket"] = socket;
        config = e2e::temp_file("host-ctl.json", Json::writeString(Json::StreamWriterBuilder(), c));
        host = std::thread([this] {
            run = e2e::run_program(ZEMP_HOST, {"--config", config, "--plugin", ZEMP_PLUGIN}, 120,
                                   [this](const std::string& out, const std::function<void(int)>& signal) {
                                       {
                                           std::lock_guard<std::mutex> lock(outMutex);
                                           // The count starts over at each call because the search
                                           // runs through out from its beginning; adding to the
                                           // old count would count the same rounds again.
                                           rounds = 0;
                                           for (auto at = out.find(": complete,"); at != std::string::npos;
                                                at = out.find(": complete,", at + 1))
                                               ++rounds;
                                       }
                                       // The signal is sent once, however often the callback runs
                                       // after done is set.
                                       if (done && !signalled) {
                                           signal(SIGTERM);
                                           signalled = true;
                                       }
                                   });
        });
        // zemp-ctl is started only once zemp-host runs: a child forked while
        // zemp-host's fork has not reached its exec would hold its pipes open.
        for (int i = 0; i < 600 && ::access(socket.c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    void TearDown() override {
        // done must be set before the join, or the thread would keep waiting for a program that
        // nobody ends. The thread is not joinable when the test has joined it already or when
        // SetUp failed before starting it.
        done = true;
        if (host.joinable()) host.join();
    }
    // Asks for the status until every plant has a complete round.
    bool allOk() {
        // Up to 200 queries with 50 ms between them, so at least ten seconds before it gives up.
        for (int i = 0; i < 200; ++i) {
            const e2e::Run r = ctl(socket, {"--json", "status"});
            const Json::Value v = parsed(r.out);
            // The size is checked too, since an empty list would pass the loop over the states
            // without one plant being ready.
            bool ok = r.status == 0 && v.size() == 3;
            for (const Json::Value& p : v) ok = ok && p["state"].asString() == "ok";
            if (ok) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    const char* names[3] = {"north", "south", "east"};
    // Port 0 lets the system choose free ports. Port i belongs to the plant names[i], as SetUp
    // pairs them.
    sim::TcpServer server{sim::default_scenario(), net::HostPort{"127.0.0.1", 0}, 3};
    std::string socket, config;
    std::thread host;
    // Written by the host thread when zemp-host ends; read it only after joining that thread.
    e2e::Run run;
    std::atomic<bool> done{false};
    // Only the output callback touches this, so unlike done it needs no protection between
    // threads.
    bool signalled = false;
    std::mutex outMutex;
    // One sum over all plants, guarded by outMutex: twenty rounds at each of three plants add 60.
    long rounds = 0;  // complete rounds of every plant, as zemp-host printed them

    long completeRounds() {
        std::lock_guard<std::mutex> lock(outMutex);
        return rounds;
    }
    // A client that connects and sends nothing.
    int silentClient() const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        // The structure starts zeroed, so the path copied without its terminator still ends in a
        // null byte.
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, socket.data(), socket.size());
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
        return fd;
    }
};

TEST_F(HostCtl, AnswersWhatThePlantsReportAskesALiveDeviceAndReloads) {
    ASSERT_TRUE(allOk());

    const e2e::Run status = ctl(socket, {"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    for (const char* n : names) EXPECT_NE(status.out.find(n), std::string::npos) << status.out;

    // The default scenario's seven alarms, at each plant; the severity filter
    // keeps the worst.
    const e2e::Run alarms = ctl(socket, {"--json", "alarms"});
    ASSERT_EQ(alarms.status, 0) << alarms.err;
    const Json::Value all = parsed(alarms.out);
    // Seven alarms at each of three plants make 21.
    EXPECT_EQ(all.size(), 21u) << alarms.out;
    const e2e::Run critical = ctl(socket, {"--json", "alarms", "--severity", "critical"});
    ASSERT_EQ(critical.status, 0) << critical.err;
    const Json::Value worst = parsed(critical.out);
    EXPECT_LT(worst.size(), all.size());
    for (const Json::Value& a : worst) EXPECT_EQ(a["severity"].asString(), "critical") << a;
    for (const Json::Value& a : all) EXPECT_NE(a["name_en"].asString(), "") << a;
    EXPECT_EQ(ctl(socket, {"alarms", "--severity", "dreadful"}).status, 3);

    // The last published values of a device, by its record's description.
    const e2e::Run values = ctl(socket, {"--json", "values", "south", "zemp-ac/11"});
    ASSERT_EQ(values.status, 0) << values.err;
    const Json::Value rows = parsed(values.out);
    // Without a row the loop below would check nothing, so an empty list ends the test here.
    ASSERT_GT(rows.size(), 0u);
    for (const Json::Value& r : rows) EXPECT_EQ(r["device"].asString(), "zemp-ac/11");
    EXPECT_EQ(ctl(socket, {"values", "west"}).status, 3);

    // A live value, and the device's own words for a key it does not serve.
    const sim::Scenario s = sim::default_scenario();
    // get names the device by its bare id, 11, while values above takes the record's description,
    // zemp-ac/11. The answer is compared with the current that the scenario gives its first AC
    // unit.
    const e2e::Run got = ctl(socket, {"--json", "get", "east", "11", "ia"});
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_NEAR(parsed(got.out)["value"].asDouble(), s.ac[0].current_a, 0.1) << got.out;
    const e2e::Run unknown = ctl(socket, {"get", "east", "11", "v"});
    EXPECT_EQ(unknown.status, 3);
    EXPECT_NE(unknown.err.find("数据未提供"), std::string::npos) << unknown.err;

    const e2e::Run reload = ctl(socket, {"reload"});
    EXPECT_EQ(reload.status, 0) << reload.err;
    // After the reload every plant has to reach the state ok again, with the same control socket
    // still answering.
    EXPECT_TRUE(allOk());
    done = true;
    // Joining here, before TearDown, makes run complete, so the checks below see all of the error
    // output and the exit status after SIGTERM.
    host.join();
    EXPECT_NE(run.err.find("reloaded"), std::string::npos) << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
}

TEST_F(HostCtl, SilentClientsHoldUpNoRound) {
    ASSERT_TRUE(allOk());
    // As many silent clients as the socket takes at once: the plants go on with
    // their rounds, twenty more of each.
    std::vector<int> silent;
    for (int i = 0; i < 16; ++i) silent.push_back(silentClient());
    // Counted only after all sixteen clients are connected, so the 60 further rounds are completed
    // while they hold their connections.
    const long before = completeRounds();
    // The wait is at least 20 seconds when the rounds do not come; at an interval of 0.2 s, twenty
    // rounds take about four.
    for (int i = 0; i < 400 && completeRounds() < before + 60; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GE(completeRounds(), before + 60) << "three plants, twenty rounds each";
    // The silent clients fill the socket's places, so they are closed before zemp-ctl connects.
    for (int fd : silent) ::close(fd);
    EXPECT_EQ(ctl(socket, {"status"}).status, 0);
}

TEST_F(HostCtl, AUserOutsideTheSocketsGroupIsRefused) {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0 || !getpwnam("nobody"))
        GTEST_SKIP() << "running as another user needs root and setpriv";
    // The plants are ready first, so the refusal that follows comes from a program known to answer
    // its own user.
    ASSERT_TRUE(allOk());
    std::vector<std::string> asNobody{"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
    for (const auto& w : testprog::command_for(ZEMP_CTL)) asNobody.push_back(w);
    for (const std::string& a : {std::string("--socket"), socket, std::string("status")}) asNobody.push_back(a);
    const e2e::Run r = e2e::run_program("/usr/bin/setpriv", asNobody, 30);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find(socket), std::string::npos) << r.err;
}

// A plain test without the fixture, so no zemp-host is started. The path is cleared first, and the
// status is 1 for nobody answering, not the 3 of a refusal.
TEST(HostCtlNotRunning, SaysWhichSocketItTried) {
    const std::string socket = e2e::temp_path("nobody-here.sock");
    std::remove(socket.c_str());
    const e2e::Run r = e2e::run_program(ZEMP_CTL, {"--socket", socket, "status"}, 30);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(socket), std::string::npos) << r.err;
}

}  // namespace
