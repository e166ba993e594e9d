// zemp-scan finds a unit at the address and rate it answers on, ends there
// unless --all and gives the configuration lines zemp-host polls it with, tells a
// silent line from one with noise or an echo at a rate, keeps within the time it
// states, and refuses a command line it cannot take in one line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <json/reader.h>
#include <json/writer.h>

#include "frame/frame_codec.h"
#include "net/socket.h"
#include "sim/pty_server.h"
#include "sim/scenario.h"
#include "sim/tcp_server.h"
#include "tests/e2e/run_program.h"

namespace {

// A pseudo-terminal whose far side does what the test asks at each rate the
// near side is set to: nothing, noise for every request, or the request back.
class LinePeer {
public:
    enum class Does { Nothing, Noise, Echo };
    static constexpr std::size_t kNoise = 40;  // bytes of noise for each request

    explicit LinePeer(std::map<speed_t, Does> atRate) : atRate_(std::move(atRate)) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (master_ < 0 || ::grantpt(master_) || ::unlockpt(master_) || ::ptsname_r(master_, name, sizeof name)) return;
        path_ = name;
        // Held open in raw mode, so that the scanner's closing and reopening at
        // each rate never hangs the line up, and its rate can be read here.
        slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios tio{};
        ::tcgetattr(slave_, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(slave_, TCSANOW, &tio);
        if (::pipe2(stop_, O_CLOEXEC) != 0) return;
        thread_ = std::thread([this] { serve(); });
    }
    ~LinePeer() {
        if (thread_.joinable()) {
            (void)!::write(stop_[1], "x", 1);
            thread_.join();
        }
        for (int fd : {master_, slave_, stop_[0], stop_[1]})
            if (fd >= 0) ::close(fd);
    }
    const std::string& path() const { return path_; }

private:
    void serve() {
        frame::Assembler assembler;
        unsigned char buf[256];
        for (;;) {
            pollfd p[2] = {{master_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0 || p[1].revents) return;
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) return;
            for (ssize_t i = 0; i < n; ++i) {
                if (assembler.feed(buf[i]) != frame::Assembler::Event::Frame) continue;
                termios tio{};
                ::tcgetattr(slave_, &tio);
                const auto it = atRate_.find(::cfgetospeed(&tio));
                const Does does = it == atRate_.end() ? Does::Nothing : it->second;
                std::string out;
                if (does == Does::Noise)
                    for (std::size_t k = 0; k < kNoise; ++k) out += static_cast<char>(0x80 + k);  // no '~' among them
                if (does == Does::Echo) out = std::string(assembler.chars(), assembler.size()) + "\r";
                if (!out.empty()) (void)!::write(master_, out.data(), out.size());
            }
        }
    }

    std::map<speed_t, Does> atRate_;
    int master_ = -1, slave_ = -1;
    int stop_[2] = {-1, -1};
    std::string path_;
    std::thread thread_;
};

bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// The bound the scan states as it starts, and the time it says it took.
double seconds_after(const std::string& text, const std::string& before) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(before + " ([0-9.]+) s"))) return -1;
    return std::strtod(m[1].str().c_str(), nullptr);
}

TEST(ZempScan, FindsTheUnitAtItsAddressAndRateWithItsModel) {
    sim::Scenario s = sim::default_scenario();
    s.address = 37;
    s.model = "ZEMP-48V";
    sim::PtyServer unit(s);
    unit.unit_baud = 4800;  // deaf at any other rate
    unit.pace_baud = 4800;
    std::string error;
    ASSERT_TRUE(unit.start(error)) << error;

    const std::vector<std::string> narrow = {"--baud", "9600,4800", "--address", "35-38", "--timeout-ms", "80"};
    std::vector<std::string> args = narrow;
    args.push_back(unit.path());
    const e2e::Run run = e2e::run_program(ZEMP_SCAN, args, 60);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(has_line(run.out, "address 37 at 4800 baud: protocol version 20, model \"ZEMP-48V\"")) << run.out;
    EXPECT_TRUE(has_line(run.out, "9600 baud: silent")) << run.out;
    EXPECT_TRUE(has_line(run.out, "4800 baud: 1 unit")) << run.out;

    args.insert(args.begin(), "--json");
    const e2e::Run json = e2e::run_program(ZEMP_SCAN, args, 60);
    EXPECT_EQ(json.status, 0) << json.err;
    ASSERT_EQ(json.events.size(), 1u) << json.out;
    const Json::Value& u = json.events[0];
    EXPECT_EQ(u["address"].asInt(), 37);
    EXPECT_EQ(u["baud"].asInt(), 4800);
    EXPECT_EQ(u["version"].asString(), "20");
    EXPECT_EQ(u["rtn"].asInt(), 0);
    EXPECT_EQ(u["model"].asString(), "ZEMP-48V");
    EXPECT_EQ(u["port"].asString(), unit.path());
    EXPECT_NE(json.err.find("4800 baud: 1 unit"), std::string::npos) << json.err;
}

// Through a terminal server: over RFC 2217 the far port is set to each rate in
// turn; a raw port runs at the server's own rate and is searched once.
TEST(ZempScan, SearchesATerminalServersPortInEitherForm) {
    sim::Scenario s = sim::default_scenario();
    s.address = 2;
    sim::TcpServer server(s, net::HostPort{"127.0.0.1", 0}, 1);
    server.unit_baud = 4800;
    std::string error;
    ASSERT_TRUE(server.start(error)) << error;
    const std::string at = server.address(0);

    const e2e::Run telnet = e2e::run_program(
        ZEMP_SCAN, {"--baud", "9600,4800", "--address", "1-3", "--timeout-ms", "60", "rfc2217://" + at}, 60);
    EXPECT_EQ(telnet.status, 0) << telnet.err;
    EXPECT_TRUE(has_line(telnet.out, "address 2 at 4800 baud: protocol version 20, model \"ZEMP\"")) << telnet.out;
    EXPECT_TRUE(has_line(telnet.out, "9600 baud: silent")) << telnet.out;

    const e2e::Run raw = e2e::run_program(
        ZEMP_SCAN, {"--json", "--baud", "9600,4800", "--address", "1-3", "--timeout-ms", "60", "tcp://" + at}, 60);
    EXPECT_EQ(raw.status, 0) << raw.err;
    ASSERT_EQ(raw.events.size(), 1u) << raw.out;
    EXPECT_EQ(raw.events[0]["address"].asInt(), 2);
    EXPECT_TRUE(raw.events[0]["baud"].isNull());
    // The server's own rate is no "baud" of the configuration.
    EXPECT_EQ(raw.events[0]["config"]["port"].asString(), "tcp://" + at);
    EXPECT_FALSE(raw.events[0]["config"].isMember("baud")) << raw.out;
    EXPECT_NE(raw.err.find("the terminal server's rate: 1 unit"), std::string::npos) << raw.err;
    EXPECT_EQ(raw.err.find("4800 baud"), std::string::npos) << raw.err;
    server.stop();
}

// The lines after `heading` up to the end of the text.
std::string lines_after(const std::string& text, const std::string& heading) {
    const std::size_t at = text.find(heading + "\n");
    return at == std::string::npos ? std::string() : text.substr(at + heading.size() + 1);
}

TEST(ZempScan, EndsAtTheFirstUnitAndPrintsTheLinesZempHostPollsItWith) {
    sim::Scenario s = sim::default_scenario();
    s.address = 77;
    sim::PtyServer unit(s);
    unit.unit_baud = 19200;  // the second of the default rates
    std::string error;
    ASSERT_TRUE(unit.start(error)) << error;
    const std::vector<std::string> narrow = {"--address", "60-90", "--timeout-ms", "20"};
    auto scan_args = [&](std::vector<std::string> more) {
        std::vector<std::string> args = narrow;
        args.insert(args.end(), more.begin(), more.end());
        args.push_back(unit.path());
        return args;
    };

    const e2e::Run run = e2e::run_program(ZEMP_SCAN, scan_args({}), 60);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(has_line(run.out, "9600 baud: silent")) << run.out;
    EXPECT_TRUE(has_line(run.out, "19200 baud: 1 unit")) << run.out;
    EXPECT_EQ(run.out.find("4800 baud"), std::string::npos) << "searched on past the unit:\n" << run.out;
    const double bound = seconds_after(run.err, "at most");
    const double took = seconds_after(run.out, "1 unit found in");
    ASSERT_GT(bound, 0) << run.err;
    ASSERT_GT(took, 0) << run.out;
    EXPECT_LT(took, bound / 3) << run.out << run.err;  // the six rates' bound; it stopped at the second
    EXPECT_NE(run.out.find("; the search ended at it (--all searches the rest)"), std::string::npos) << run.out;

    // The lines, pasted after the "{" of a configuration that has the plant's
    // devices and no line of its own, poll the unit.
    const std::string lines =
        lines_after(run.out, "zemp-host's configuration for address 77 at 19200 baud, to put after its \"{\":");
    ASSERT_FALSE(lines.empty()) << run.out;
    Json::Value devices = sim::host_config(s);
    for (const char* key : {"port", "address", "baud"}) devices.removeMember(key);
    devices["timeout_ms"] = 300;
    devices["interval_s"] = 0;
    Json::StreamWriterBuilder compact;
    compact["indentation"] = "";
    std::string text = Json::writeString(compact, devices);
    text.insert(1, "\n" + lines);
    const std::string config = e2e::temp_file("scanned.json", text);
    const e2e::Run polled =
        e2e::run_program(ZEMP_HOST, {"--config", config, "--rounds", "1", "--json", "--plugin", ZEMP_PLUGIN}, 60);
    EXPECT_EQ(polled.status, 0) << polled.err << "\n" << text;
    const auto rounds = polled.of("round");
    ASSERT_EQ(rounds.size(), 1u) << polled.out;
    EXPECT_EQ(rounds[0]["result"].asString(), "complete");

    // --json: the same keys as an object of the unit's.
    const e2e::Run json = e2e::run_program(ZEMP_SCAN, scan_args({"--json"}), 60);
    EXPECT_EQ(json.status, 0) << json.err;
    ASSERT_EQ(json.events.size(), 1u) << json.out;
    Json::Value want;
    want["port"] = unit.path();
    want["address"] = 77;
    want["baud"] = 19200;
    EXPECT_EQ(json.events[0]["config"], want) << json.out;

    // --all searches every rate to the end.
    const e2e::Run all = e2e::run_program(ZEMP_SCAN, scan_args({"--all", "--baud", "9600,19200,4800"}), 60);
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_TRUE(has_line(all.out, "19200 baud: 1 unit")) << all.out;
    EXPECT_TRUE(has_line(all.out, "4800 baud: silent")) << all.out;
    EXPECT_EQ(all.out.find("the search ended at it"), std::string::npos) << all.out;
}

TEST(ZempScan, ASilentLineFindsNothingWithinItsStatedBound) {
    LinePeer line({});
    ASSERT_FALSE(line.path().empty());
    const auto start = std::chrono::steady_clock::now();
    const e2e::Run run = e2e::run_program(
        ZEMP_SCAN, {"--baud", "9600,19200", "--address", "1-3", "--timeout-ms", "60", line.path()}, 60);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(has_line(run.out, "9600 baud: silent")) << run.out;
    EXPECT_TRUE(has_line(run.out, "19200 baud: silent")) << run.out;
    const double bound = seconds_after(run.err, "at most");
    const double took = seconds_after(run.out, "no unit found in");
    ASSERT_GT(bound, 0) << run.err;
    ASSERT_GT(took, 0) << run.out;
    // The search itself within the bound; the program's start and end, under
    // an emulator too, within a generous margin.
    EXPECT_LE(took, bound) << run.out << run.err;
    EXPECT_LE(wall, bound + 10) << run.err;
}

TEST(ZempScan, NoiseAndEchoAreToldForTheRateTheyCameAt) {
    LinePeer line({{B4800, LinePeer::Does::Noise}, {B2400, LinePeer::Does::Echo}});
    ASSERT_FALSE(line.path().empty());
    const e2e::Run run = e2e::run_program(
        ZEMP_SCAN, {"--baud", "9600,4800,2400", "--address", "1-3", "--timeout-ms", "60", line.path()}, 60);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(has_line(run.out, "9600 baud: silent")) << run.out;
    EXPECT_TRUE(has_line(run.out, "4800 baud: no unit; " + std::to_string(3 * LinePeer::kNoise) +
                                      " bytes of noise: a unit at another rate, or a disturbed line"))
        << run.out;
    // Its own requests heard back are no unit at those addresses.
    EXPECT_TRUE(has_line(run.out, "2400 baud: no unit; 3 requests heard back (an adapter that hears its own line)"))
        << run.out;
    EXPECT_EQ(run.out.find("address "), std::string::npos) << run.out;
}

TEST(ZempScan, RefusesWhatItCannotTakeInOneLine) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        const char* line;
    };
    const Case cases[] = {
        {"no port", {}, 2, "give the PORT"},
        {"a rate no port knows", {"--baud", "9601", "/dev/null"}, 2, "--baud: \"9601\""},
        {"a range the wrong way round", {"--address", "9-3", "/dev/null"}, 2, "--address needs"},
        {"an address beyond 255", {"--address", "256", "/dev/null"}, 2, "--address needs"},
        {"no time-out", {"--timeout-ms", "0", "/dev/null"}, 2, "--timeout-ms needs"},
        {"a port form it does not know", {"udp://10.0.0.1:4001"}, 2, "no port form"},
        {"a port that is not there", {"/nonexistent/ttyUSB9"}, 3, "cannot open /nonexistent/ttyUSB9"},
    };
    for (const Case& c : cases) {
        const e2e::Run run = e2e::run_program(ZEMP_SCAN, c.args, 30);
        EXPECT_EQ(run.status, c.status) << c.what << ": " << run.err;
        ASSERT_EQ(run.errLines().size(), 1u) << c.what << ": " << run.err;
        EXPECT_EQ(run.errLines()[0].rfind("zemp-scan: ", 0), 0u) << c.what << ": " << run.err;
        EXPECT_NE(run.errLines()[0].find(c.line), std::string::npos) << c.what << ": " << run.err;
        EXPECT_TRUE(run.out.empty()) << c.what;
    }
}

TEST(ZempScan, HelpStatesTheWorstCaseOfTheDefaultSearch) {
    const e2e::Run run = e2e::run_program(ZEMP_SCAN, {"--help"}, 30);
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("The default search (6 rates, addresses 1-254, 200 ms each) takes at most"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("never more than"), std::string::npos) << run.out;
}

}  // namespace
