// zemp-host through a real terminal server: ser2net, started by the test with a
// configuration of its own on free loopback ports, in front of a pseudo-terminal
// (the simulator's, or one the test reads byte by byte).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/writer.h>

#include "line/network_line.h"
#include "run_program.h"
#include "sim/pty_server.h"
#include "sim/scenario.h"

namespace {

using Clock = std::chrono::steady_clock;

// Port 0 lets the kernel choose, and listen_tcp hands the choice back in port. The listener is
// closed before returning so that ser2net can bind the same number. The result is 0 when listening
// fails.
std::uint16_t free_port() {
    int fd = -1;
    std::uint16_t port = 0;
    std::string error;
    if (!net::listen_tcp(net::HostPort{"127.0.0.1", 0}, fd, port, error)) return 0;
    ::close(fd);
    return port;
}

// Whether something listens on the loopback TCP port, as the kernel lists it
// (connecting to find out would make ser2net open its device).
bool listening(std::uint16_t port) {
    std::ifstream in("/proc/net/tcp");
    char want[16];
    std::snprintf(want, sizeof want, ":%04X", port);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // A local address ends in the port as four upper-case hex digits, so 8080 is looked for as
        // ":1F90" at the end of "0100007F:1F90"; state 0A means listening. The heading line has
        // other text in the state column and is passed over.
        if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0) return true;
    }
    return false;
}

// ser2net with a raw port in front of one device and a telnet (RFC 2217) port in
// front of another (ser2net holds a device for one connection at a time).
class Ser2net {
public:
    // Picks the ports and writes the configuration; nothing runs until start(). The file names
    // carry the raw port, which keeps two servers' files apart. Both devices are configured at
    // 9600, so another rate seen behind the telnet port was asked for by the client.
    Ser2net(const std::string& rawDevice, const std::string& telnetDevice) : raw_(free_port()), telnet_(free_port()) {
        const std::string base = e2e::temp_path("ser2net-" + std::to_string(raw_));
        config_ = base + ".yaml";
        pidFile_ = base + ".pid";
        log_ = base + ".log";
        std::ofstream(config_) << "connection: &raw\n"
                                  "  accepter: tcp,127.0.0.1,"
                               << raw_ << "\n  connector: serialdev," << rawDevice
                               << ",9600n81,local\n"
                                  "  options:\n    kickolduser: true\n"
                                  "connection: &telnet\n"
                                  "  accepter: telnet(rfc2217),tcp,127.0.0.1,"
                               << telnet_ << "\n  connector: serialdev," << telnetDevice
                               << ",9600n81,local\n"
                                  "  options:\n    kickolduser: true\n";
    }
    ~Ser2net() {
        stop();
        for (const std::string& f : {config_, pidFile_, log_}) std::remove(f.c_str());
    }

    // Starts it and waits until it listens on both ports.
    void start() {
        // pid_ is -1 before the first start and again after stop(), so the same server can be
        // started anew, on the same ports and with the same configuration.
        ASSERT_EQ(pid_, -1);
        // -n: in the foreground; -u: no lock files for the pseudo-terminal.
        std::vector<std::string> args = {SER2NET_PROGRAM, "-n", "-u", "-c", config_, "-P", pidFile_};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        // Appending keeps the first run's output when the server is restarted. O_CLOEXEC closes
        // this descriptor at the exec, while the copies dup2 makes as standard output and error
        // stay open.
        const int logFd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        ASSERT_GE(logFd, 0);
        pid_ = ::fork();
        // The child must not return into the test: if the exec fails it leaves through _exit with
        // 127, running no destructors or exit handlers, and the parent's wait loop reports the
        // exit.
        if (pid_ == 0) {
            // It goes when the test goes, even when the test is killed.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::dup2(logFd, 1);
            ::dup2(logFd, 2);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(logFd);
        ASSERT_GT(pid_, 0);
        for (std::uint16_t port : {raw_, telnet_}) {
            bool up = false;
            // Up to ten seconds for each port. waitpid with WNOHANG gives 0 while the child runs,
            // so a server that exits at once fails the test with its log instead of using up the
            // time.
            for (const auto deadline = Clock::now() + std::chrono::seconds(10); !up && Clock::now() < deadline;) {
                up = listening(port);
                if (!up) {
                    int status = 0;
                    ASSERT_EQ(::waitpid(pid_, &status, WNOHANG), 0)
                        << "ser2net (" << SER2NET_PROGRAM << ") exited (scripts/install-deps installs it): " << log();
                    ::poll(nullptr, 0, 10);  // nothing to wait on: look again shortly
                }
            }
            ASSERT_TRUE(up) << "ser2net does not listen on " << port << ": " << log();
        }
    }
    void stop() {
        // Also covers a failed fork: kill with -1 would signal every process the user may signal.
        // Waiting for the exit after the kill means the ports and devices are released when this
        // returns.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    std::string raw() const { return "tcp://127.0.0.1:" + std::to_string(raw_); }
    std::string telnet() const { return "rfc2217://127.0.0.1:" + std::to_string(telnet_); }
    net::HostPort telnetAddress() const { return net::HostPort{"127.0.0.1", telnet_}; }
    net::HostPort rawAddress() const { return net::HostPort{"127.0.0.1", raw_}; }
    std::string log() const {
        std::ifstream in(log_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    std::uint16_t raw_, telnet_;
    std::string config_, pidFile_, log_;
    pid_t pid_ = -1;
};

std::string host_config(const std::string& port, int baud, double interval) {
    Json::Value c = sim::host_config(sim::default_scenario());
    c["port"] = port;
    c["baud"] = baud;
    c["timeout_ms"] = 1000;
    c["interval_s"] = interval;
    return e2e::temp_file("ser2net-" + std::to_string(baud) + ".json",
                          Json::writeString(Json::StreamWriterBuilder(), c));
}

std::vector<std::string> results(const e2e::Run& run) {
    std::vector<std::string> r;
    for (const Json::Value& e : run.of("round")) r.push_back(e["result"].asString());
    return r;
}

TEST(Ser2net, RoundsCompleteOverRawAndTelnetAndTheAskedBaudRateIsTheOneOnThePort) {
    // One plant for each way in, so each request count at the end belongs to a single run.
    // Declared before the server, the plants outlive it: ser2net is stopped before its devices go.
    sim::PtyServer rawPlant(sim::default_scenario()), plant(sim::default_scenario());
    std::string error;
    ASSERT_TRUE(rawPlant.start(error)) << error;
    ASSERT_TRUE(plant.start(error)) << error;
    Ser2net server(rawPlant.path(), plant.path());
    server.start();

    const e2e::Run raw = e2e::run_program(ZEMP_HOST, {"--config", host_config(server.raw(), 9600, 0), "--rounds", "2",
                                                      "--json", "--plugin", ZEMP_PLUGIN});
    EXPECT_EQ(raw.status, 0) << raw.err;
    EXPECT_EQ(results(raw), (std::vector<std::string>{"complete", "complete"})) << raw.err;

    // Over telnet the host sets the far port: the pseudo-terminal runs at 19200
    // while the rounds run, although ser2net opens it at 9600.
    unsigned baudSeen = 0;
    const e2e::Run telnet = e2e::run_program(
        ZEMP_HOST,
        {"--config", host_config(server.telnet(), 19200, 0), "--rounds", "2", "--json", "--plugin", ZEMP_PLUGIN}, 60,
        [&](const std::string& out, const std::function<void(int)>&) {
            // Sampled while the host is still running, at the first look after a round event; the
            // first non-zero reading is kept.
            if (!baudSeen && out.find("\"event\":\"round\"") != std::string::npos) baudSeen = plant.lineBaud();
        });
    EXPECT_EQ(telnet.status, 0) << telnet.err;
    EXPECT_EQ(results(telnet), (std::vector<std::string>{"complete", "complete"})) << telnet.err;
    EXPECT_EQ(baudSeen, 19200u);
    // Two rounds take 18 requests, nine a round, on either path; a repeated request would raise
    // the number.
    EXPECT_EQ(rawPlant.plant().requests(), 18u);
    EXPECT_EQ(plant.plant().requests(), 18u);
}

// A unit set to 19200 behind the terminal server, polled at 9600: the far port is
// set to 9600 and the unit hears nothing. The advice names the rate and the search
// of the terminal server's port, and the run's status says that it failed.
TEST(Ser2net, AUnitDeafOffItsRateIsToldWithTheRateAndTheSearchOfTheServersPort) {
    sim::PtyServer plant(sim::default_scenario());
    plant.unit_baud = 19200;
    std::string error;
    ASSERT_TRUE(plant.start(error)) << error;
    // The raw port is not connected to in this test, so /dev/null fills its place in the
    // configuration.
    Ser2net server("/dev/null", plant.path());
    server.start();

    const e2e::Run run = e2e::run_program(
        ZEMP_HOST,
        {"--config", host_config(server.telnet(), 9600, 0), "--rounds", "1", "--json", "--plugin", ZEMP_PLUGIN}, 60);
    EXPECT_EQ(run.status, 5) << run.err;
    EXPECT_EQ(results(run), std::vector<std::string>{"timeout"}) << run.out;
    std::vector<Json::Value> timeouts;
    for (const Json::Value& e : run.of("error"))
        if (e["what"] == "timeout") timeouts.push_back(e);
    ASSERT_EQ(timeouts.size(), 1u) << run.out;
    EXPECT_EQ(timeouts[0]["cause"].asString(), "silence");
    EXPECT_EQ(timeouts[0]["text"].asString(),
              "nothing came back: check the cable and the unit's power, and that the unit is at \"address\" 1 and "
              "\"baud\" 9600 (zemp-scan " +
                  server.telnet() + " finds both)");
    ASSERT_FALSE(run.errLines().empty());
    // rfind with position 0 tests for a prefix, so the wording after "timeout:" is left open. The
    // assertion before it is needed because back() on an empty list is undefined.
    EXPECT_EQ(
        run.errLines().back().rfind("zemp-host: 1 round: 0 complete, 1 timeout; last failure: round 1, timeout:", 0),
        0u)
        << run.err;
}

TEST(Ser2net, StoppedAndStartedMidRunGivesAReportedReconnectAndCleanRounds) {
    sim::PtyServer plant(sim::default_scenario());
    std::string error;
    ASSERT_TRUE(plant.start(error)) << error;
    Ser2net server("/dev/null", plant.path());
    server.start();

    // The callback moves through the phases as output arrives, at most one step a call: two
    // complete rounds stop the server, the host's port error starts it again, and three complete
    // rounds after the reopened notice send SIGINT. Waiting for the error before restarting makes
    // sure that the host has noticed the loss.
    enum class Phase { Polling, Stopped, Restarted, Done } phase = Phase::Polling;
    e2e::EventStream events;
    // An index into the events, with 0 standing for not seen yet. That works because at least two
    // rounds come before the notice, so it cannot be event 0.
    std::size_t reopenedAt = 0;
    const e2e::Run run = e2e::run_program(
        ZEMP_HOST, {"--config", host_config(server.telnet(), 9600, 0.1), "--json", "--plugin", ZEMP_PLUGIN}, 90,
        [&](const std::string& out, const std::function<void(int)>& signal) {
            const std::vector<Json::Value>& e = events.update(out);
            // The start index lets rounds completed before the reconnect be left out. A field that
            // an event lacks reads as a null value, whose asString() is empty and matches nothing
            // asked for here.
            auto count = [&](const char* kind, const char* field, const char* value, std::size_t from = 0) {
                std::size_t n = 0;
                for (std::size_t i = from; i < e.size(); ++i)
                    if (e[i]["event"].asString() == kind && e[i][field].asString() == value) ++n;
                return n;
            };
            if (phase == Phase::Polling && count("round", "result", "complete") >= 2) {
                server.stop();
                phase = Phase::Stopped;
            } else if (phase == Phase::Stopped && count("error", "what", "port") >= 1) {
                server.start();
                phase = Phase::Restarted;
            } else if (phase == Phase::Restarted) {
                for (std::size_t i = 0; i < e.size() && !reopenedAt; ++i)
                    if (e[i]["event"].asString() == "notice" && e[i]["what"].asString() == "reopened") reopenedAt = i;
                if (reopenedAt && count("round", "result", "complete", reopenedAt) >= 3) {
                    signal(SIGINT);
                    phase = Phase::Done;
                }
            }
        });
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(phase, Phase::Done) << run.err;
    const std::vector<Json::Value> errors = run.of("error");
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0]["what"].asString(), "port");
    EXPECT_NE(errors[0]["text"].asString().find(server.telnet()), std::string::npos) << errors[0];
    const std::vector<Json::Value> notices = run.of("notice");
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices[0]["text"].asString(), "port " + server.telnet() + " reopened");
    // Every round after the reconnect is clean (the last may have been stopped).
    std::vector<std::string> after;
    // reopenedAt was found in the stream's events and is used on the run's, so both must hold the
    // same events in the same order.
    for (std::size_t i = reopenedAt; i < run.events.size(); ++i)
        if (run.events[i]["event"].asString() == "round") after.push_back(run.events[i]["result"].asString());
    ASSERT_GE(after.size(), 3u);
    for (const std::string& r : after) EXPECT_EQ(r, "complete");
}

// A pseudo-terminal pair in raw mode whose master side the test reads and writes.
struct RawPty {
    // On failure path stays empty, which the test checks. The slave can be opened only after
    // grantpt and unlockpt. Raw mode lets bytes pass unchanged: a terminal's usual settings echo
    // input, turn \r into \n and hold input until a line ends.
    RawPty() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        char name[128] = {};
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name))
            return;
        path = name;
        // Kept open for the object's lifetime: on Linux reading the master fails once no slave is
        // open, which would happen when ser2net closed the device. It also gives settings() a
        // descriptor to ask.
        slave = ::open(name, O_RDWR | O_NOCTTY);
        termios tio{};
        ::tcgetattr(slave, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(slave, TCSANOW, &tio);
    }
    ~RawPty() {
        ::close(slave);
        ::close(master);
    }
    // Waits up to 3 seconds for each piece and returns what came, so a shortfall shows in the
    // comparison. It takes no more than n bytes from the master; anything further stays for the
    // next read.
    std::string read(std::size_t n) {
        std::string got;
        while (got.size() < n) {
            pollfd p{master, POLLIN, 0};
            char b[64];
            if (::poll(&p, 1, 3000) <= 0) break;
            const ssize_t r = ::read(master, b, std::min(sizeof b, n - got.size()));
            if (r <= 0) break;
            got.append(b, static_cast<std::size_t>(r));
        }
        return got;
    }
    termios settings() const {
        termios tio{};
        ::tcgetattr(slave, &tio);
        return tio;
    }
    int master = -1, slave = -1;
    std::string path;
};

// Unlike RawPty::read this may return more than n: a read can bring up to 64 bytes and all of them
// are kept, so surplus bytes in the last read make the comparison fail.
std::string line_read(Line& line, std::size_t n) {
    std::string got;
    unsigned char buf[64];
    std::string error;
    while (got.size() < n) {
        std::size_t k = 0;
        if (line.read(buf, sizeof buf, k, 3000, error) != Line::Read::Data) break;
        got.append(reinterpret_cast<char*>(buf), k);
    }
    return got;
}

TEST(Ser2net, TelnetSetsTheFarPortAndBothWaysCarry0xFFOnceOnTheLine) {
    RawPty pty, rawPty;
    ASSERT_FALSE(pty.path.empty());
    ASSERT_FALSE(rawPty.path.empty());
    Ser2net server(rawPty.path, pty.path);
    server.start();

    // 38400 differs from the 9600 in ser2net's configuration, so finding it on the terminal shows
    // that it came over telnet. The settings are read right after open(), which must not return
    // before the far port is set.
    NetworkLine telnet(server.telnet(), server.telnetAddress(), NetworkLine::Protocol::Rfc2217, 38400);
    std::string error;
    ASSERT_TRUE(telnet.open(error)) << error;
    const termios tio = pty.settings();
    EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B38400));
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);

    // In telnet 0xFF starts a command and is sent doubled when it is data. A doubling left in
    // would show at the third byte: ~ FF FF instead of ~ FF 41.
    const std::string data = "~\xff\x41\xff\xff\r";
    ASSERT_TRUE(telnet.write(reinterpret_cast<const unsigned char*>(data.data()), data.size(), error)) << error;
    EXPECT_EQ(pty.read(data.size()), data);
    const std::string back = "\xff\x00\xff\r";
    ASSERT_EQ(::write(pty.master, back.data(), back.size()), static_cast<ssize_t>(back.size()));
    EXPECT_EQ(line_read(telnet, back.size()), back);
    telnet.close();

    // The raw port leads to the other terminal and has no telnet layer, so the same bytes must
    // arrive with nothing doubled or removed on the way.
    NetworkLine raw(server.raw(), server.rawAddress(), NetworkLine::Protocol::Raw, 9600);
    ASSERT_TRUE(raw.open(error)) << error;
    ASSERT_TRUE(raw.write(reinterpret_cast<const unsigned char*>(data.data()), data.size(), error)) << error;
    EXPECT_EQ(rawPty.read(data.size()), data);
    ASSERT_EQ(::write(rawPty.master, back.data(), back.size()), static_cast<ssize_t>(back.size()));
    EXPECT_EQ(line_read(raw, back.size()), back);
}

}  // namespace
