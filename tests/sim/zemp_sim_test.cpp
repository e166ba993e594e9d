// zemp-sim, the program: its arguments, its readiness line, and how it stops.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "frame/frame_codec.h"
#include "net/socket.h"
#include "net/telnet.h"
#include "sim/plant.h"
#include "tests/support/program.h"

// Runs zemp-sim as a child process and checks it from outside: what it prints, what it serves and
// the status it exits with. Program holds the child and its pipes. line() takes the path or
// address the child prints once it is ready, closing its standard input or sending SIGTERM ends
// it, and wait() collects the status together with the standard error that err() returns. Expected
// answers are worked out by a sim::Plant inside the test, and scenarios and recordings reach the
// child as temporary files.
extern char** environ;

namespace {

// zemp-sim as a child process with its three standard streams on pipes.
class Program {
public:
    // A failed pipe or spawn leaves pid_ at -1, so started() is the thing to ask before the child
    // is used.
    explicit Program(std::vector<std::string> args) {
        int in[2], out[2], err[2];
        // O_CLOEXEC keeps these pipe ends out of the child, while the copies that the dup2 actions
        // make on 0, 1 and 2 stay open in it. If the child inherited in[1], closing it in the test
        // would never bring end of file on the child's standard input.
        if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        // Under an emulator in a cross build, like every program a test starts.
        std::vector<std::string> command = testprog::command_for(ZEMP_SIM_PROGRAM);
        args.insert(args.begin(), command.begin(), command.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        // The child's ends are closed in this process by now, so reading out_ or err_ meets end of
        // file once the child has exited. wait() and drain() rely on that.
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
    }
    // A child that wait() has reaped has pid_ at -1 and is left alone. One still running, say
    // after a failed assertion, is killed and reaped so that it does not outlive the test.
    ~Program() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int fd : {in_, out_, err_})
            if (fd >= 0) ::close(fd);
    }

    bool started() const { return pid_ > 0; }
    void close_stdin() {
        ::close(in_);
        // Keeps the destructor from closing the same number again, when it might already belong to
        // another descriptor.
        in_ = -1;
    }
    void signal(int sig) { ::kill(pid_, sig); }

    // One line of standard output, without its newline; "" after the time-out.
    std::string line(int timeoutMs = 5000) {
        std::string got;
        while (got.empty() || got.back() != '\n') {
            pollfd p{out_, POLLIN, 0};
            char c;
            if (::poll(&p, 1, timeoutMs) <= 0 || ::read(out_, &c, 1) != 1) return "";
            got += c;
        }
        got.pop_back();
        return got;
    }

    // Waits for the exit and returns the status, -1 if the program hangs: its
    // standard error closes when it exits, so that is what is waited for.
    int wait() {
        for (;;) {
            // Reading while waiting also keeps the pipe from filling up, which would block a child
            // with much to say. The 10 seconds start again with each piece of output.
            pollfd p{err_, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) return -1;
            char buf[256];
            const ssize_t n = ::read(err_, buf, sizeof buf);
            if (n <= 0) break;
            errText_.append(buf, static_cast<std::size_t>(n));
        }
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_) return -1;
        // The process is reaped and its number may be reused; -1 keeps the destructor from
        // signalling it.
        pid_ = -1;
        // A death by signal is told the way a shell tells it: SIGTERM is 15 and gives 143, which
        // cannot be mistaken for an exit with 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Reads a blocking pipe to end of file, so out() is meant for a program that has already
    // exited.
    static std::string drain(int fd) {
        std::string got;
        char buf[256];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
        return got;
    }
    std::string out() { return drain(out_); }
    // Standard error as far as wait() read it.
    std::string err() const { return errText_; }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string errText_;
};

std::string temp_file(const std::string& text) {
    char name[] = "/tmp/zemp-sim-test-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd >= 0) {
        (void)!::write(fd, text.data(), text.size());
        ::close(fd);
    }
    return name;
}

TEST(ZempSim, RefusesBadArgumentsWithOneLine) {
    const std::string badScenario = temp_file(R"({"ac": [{"channels": 3}]})");
    const std::string deepScenario = temp_file("{\"ac\": " + std::string(1001, '[') + std::string(1001, ']') + "}");
    const std::string cutRecording = temp_file("# zemp line recording 1\n> 0.000100 7e");
    // Some rows also fix which complaint wins: where --replay and --scenario come together, both
    // files are bad, yet the message is about the combination. In the row with port 65535, the
    // second plant would need port 65536, which does not exist.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{}, "zemp-sim: nothing to do"},
        {{"--bogus"}, "zemp-sim: unknown argument \"--bogus\""},
        {{"--pty", "--baud"}, "zemp-sim: --baud needs a value"},
        {{"--pty", "--baud", "0"}, "zemp-sim: --baud needs a whole number from 1 to 4000000, not '0'"},
        {{"--pty", "--baud", "96oo"}, "zemp-sim: --baud needs a whole number"},
        {{"--pty", "--scenario", "/nonexistent/plant.json"},
         "zemp-sim: cannot read scenario /nonexistent/plant.json: "},
        {{"--pty", "--scenario", badScenario}, "\"ac[0].channels\": must be a list"},
        {{"--pty", "--scenario", deepScenario}, "is nested more than 64 levels deep"},
        {{"--pty", "--scenario", "/dev/zero"}, "zemp-sim: scenario /dev/zero is not a regular file"},
        {{"--tcp", "127.0.0.1"}, "zemp-sim: --tcp: \"127.0.0.1\" is not HOST:PORT"},
        {{"--tcp", "127.0.0.1:0", "--pty"}, "zemp-sim: --pty and --tcp exclude each other"},
        {{"--pty", "--plants", "2"}, "zemp-sim: --plants needs --tcp"},
        {{"--tcp", "127.0.0.1:0", "--plants", "0"}, "zemp-sim: --plants needs a whole number from 1 to 1024"},
        {{"--tcp", "127.0.0.1:65535", "--plants", "2"}, "2 ports from 65535 go beyond 65535"},
        {{"--pty", "--replay", cutRecording}, "zemp-sim: " + cutRecording + ":2: cut short"},
        {{"--pty", "--replay", cutRecording, "--scenario", badScenario},
         "--replay plays a recording: it takes no scenario"},
        {{"--pty", "--speed", "2"}, "zemp-sim: --speed needs --replay"},
        {{"--pty", "--replay", cutRecording, "--speed", "0"}, "--speed needs a number from 0.01 to 1000"},
        {{"--pty", "--unit-baud", "x"}, "--unit-baud needs a whole number"},
    };
    for (const auto& c : cases) {
        Program p(c.args);
        ASSERT_TRUE(p.started());
        EXPECT_NE(p.wait(), 0) << c.message;
        const std::string err = p.err();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        // A single newline shows that nothing follows the message, such as a usage text. Standard
        // output, where a ready program prints its address, has to stay empty.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(p.out(), "");
    }
    std::remove(badScenario.c_str());
    std::remove(deepScenario.c_str());
    std::remove(cutRecording.c_str());
}

TEST(ZempSim, PrintsHelpAndTheScenario) {
    Program help({"--help"});
    EXPECT_EQ(help.wait(), 0);
    EXPECT_EQ(help.out().rfind("usage: zemp-sim --pty", 0), 0u);

    Program print({"--print-scenario"});
    EXPECT_EQ(print.wait(), 0);
    sim::Scenario s;
    std::string error;
    ASSERT_TRUE(sim::parse_scenario(print.out(), s, error)) << error;
    EXPECT_EQ(sim::scenario_to_json(s), sim::scenario_to_json(sim::default_scenario()));
}

// Serves a request on the path it printed; the time-out keeps a broken program
// from hanging the test.
void serve_one(Program& p, const std::string& request, const std::string& want) {
    // Waiting for the path is also waiting until the program is ready. This takes the next line of
    // output, so it must come before anything else reads that line.
    const std::string path = p.line();
    ASSERT_EQ(path.rfind("/dev/", 0), 0u) << path;
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::string got;
    while (got.empty() || got.back() != '\r') {
        pollfd pf{fd, POLLIN, 0};
        char c;
        if (::poll(&pf, 1, 5000) <= 0 || ::read(fd, &c, 1) != 1) break;
        got += c;
    }
    EXPECT_EQ(got, want);
    ::close(fd);
}

TEST(ZempSim, ServesItsScenarioUntilStandardInputCloses) {
    const std::string scenario = temp_file(R"({"address": 3, "rectifier": {"output_voltage": 53.5},
                                               "faults": {"at": [{"request": 1, "fault": "rtn"}]}})");
    Program p({"--pty", "--scenario", scenario});
    ASSERT_TRUE(p.started());
    const std::string r = frame::encode(0x20, 3, 0x41, 0x42, nullptr, 0);
    sim::Scenario s;
    std::string error;
    // The file's output voltage is left out here. Request 1 is answered with the rtn fault, and
    // the test counts on the voltage making no difference to those bytes.
    ASSERT_TRUE(sim::parse_scenario(R"({"address": 3, "faults": {"at": [{"request": 1, "fault": "rtn"}]}})", s, error));
    serve_one(p, r, sim::Plant(s).answer(r));
    p.close_stdin();
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(p.err(), "zemp-sim: 1 requests; faults injected: rtn 1\n");
    std::remove(scenario.c_str());
}

TEST(ZempSim, StopsOnSigterm) {
    Program p({"--pty"});
    ASSERT_TRUE(p.started());
    const std::string r = frame::encode(0x20, 1, 0x40, 0x51, nullptr, 0);
    serve_one(p, r, sim::Plant(sim::default_scenario()).answer(r));
    p.signal(SIGTERM);
    // An exit with 0, where an unhandled signal would give 143, shows that the program caught
    // SIGTERM and ended by itself.
    EXPECT_EQ(p.wait(), 0);
}

// Two free consecutive loopback ports, the first one returned (0 when none found).
std::uint16_t free_port_pair() {
    for (int attempt = 0; attempt < 20; ++attempt) {
        int a = -1, b = -1;
        std::uint16_t pa = 0, pb = 0;
        std::string error;
        if (!net::listen_tcp(net::HostPort{"127.0.0.1", 0}, a, pa, error)) continue;
        // The first socket is still listening while its neighbour is tried. The check against
        // 65535 comes first because pa + 1 would wrap to 0 in 16 bits, and port 0 means any free
        // port.
        const bool next =
            pa < 65535 && net::listen_tcp(net::HostPort{"127.0.0.1", static_cast<std::uint16_t>(pa + 1)}, b, pb, error);
        ::close(a);
        if (b >= 0) ::close(b);
        if (next) return pa;
    }
    return 0;
}

// Returns less than atLeast after a time-out or at the end of the stream. It may also return more,
// as each recv() takes up to 256 bytes, so an exact comparison notices surplus bytes that came
// along with the expected ones.
std::string received(int fd, std::size_t atLeast) {
    std::string got;
    while (got.size() < atLeast) {
        pollfd p{fd, POLLIN, 0};
        char buf[256];
        if (::poll(&p, 1, 5000) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// Plants on consecutive ports; a client that speaks telnet gets the COM port
// option, its settings confirmed and reported, and its requests answered with
// 0xFF doubled.
TEST(ZempSim, ServesPlantsOnConsecutivePortsAndAnswersTheComPortNegotiation) {
    const std::uint16_t first = free_port_pair();
    ASSERT_NE(first, 0);
    const std::string scenario = temp_file(R"({"faults": {"at": [{"request": 1, "fault": "garbage"}]}})");
    Program p({"--tcp", "127.0.0.1:" + std::to_string(first), "--plants", "2", "--scenario", scenario});
    ASSERT_TRUE(p.started());
    EXPECT_EQ(p.line(), "127.0.0.1:" + std::to_string(first));
    const std::string second = p.line();
    ASSERT_EQ(second, "127.0.0.1:" + std::to_string(first + 1));

    int fd = -1;
    std::string error;
    ASSERT_EQ(net::connect_tcp(net::HostPort{"127.0.0.1", static_cast<std::uint16_t>(first + 1)}, 2000, -1, fd, error),
              net::Wait::Ready)
        << error;
    using telnet::negotiation;
    // One option is offered that the program accepts and one is asked for that it declines. The
    // replies keep the order of the requests, DO first and then WONT.
    std::string hello = negotiation(telnet::WILL, telnet::kComPort) + negotiation(telnet::DO, 37);
    ASSERT_EQ(net::send_all(fd, hello.data(), hello.size(), 2000, -1, error), net::Wait::Ready);
    const std::string agreed = negotiation(telnet::DO, telnet::kComPort) + negotiation(telnet::WONT, 37);
    EXPECT_EQ(received(fd, agreed.size()), agreed);

    std::string set = telnet::com_port(telnet::kSetBaudRate, 19200) + telnet::com_port(telnet::kSetDataSize, 8) +
                      telnet::com_port(telnet::kSetParity, telnet::kParityEven) +
                      telnet::com_port(telnet::kSetStopSize, telnet::kStopTwo) +
                      telnet::com_port(telnet::kSetControl, 0);
    ASSERT_EQ(net::send_all(fd, set.data(), set.size(), 2000, -1, error), net::Wait::Ready);
    // In RFC 2217 the server answers a command under its code plus 100. Control value 0 asks for
    // the current flow control, so the reply names that setting, here none, instead of repeating
    // the 0.
    const std::string confirmed = telnet::com_port(101, 19200) + telnet::com_port(102, 8) +
                                  telnet::com_port(103, telnet::kParityEven) + telnet::com_port(104, telnet::kStopTwo) +
                                  telnet::com_port(105, telnet::kNoFlowControl);
    EXPECT_EQ(received(fd, confirmed.size()), confirmed);

    const std::string r = frame::encode(0x20, 1, 0x41, 0x42, nullptr, 0);
    ASSERT_EQ(net::send_all(fd, r.data(), r.size(), 2000, -1, error), net::Wait::Ready);
    sim::Scenario s;
    ASSERT_TRUE(sim::parse_scenario(R"({"faults": {"at": [{"request": 1, "fault": "garbage"}]}})", s, error));
    const std::string plain = sim::Plant(s).answer(r);
    std::string doubled;
    telnet::escape(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), doubled);
    // The garbage has to hold at least one 0xFF, or the doubling would not be put to the test. Ten
    // plain bytes with two 0xFF among them, for example, travel as twelve.
    ASSERT_GT(doubled.size(), plain.size());
    EXPECT_EQ(received(fd, doubled.size()), doubled);
    ::close(fd);

    p.close_stdin();
    EXPECT_EQ(p.wait(), 0);
    EXPECT_NE(p.err().find("zemp-sim: " + second + ": line set to 19200 8E2\n"), std::string::npos) << p.err();
    EXPECT_NE(p.err().find("zemp-sim: " + second + ": 1 requests; faults injected: garbage 1\n"), std::string::npos)
        << p.err();
    std::remove(scenario.c_str());
}

// A recorded unit behind a TCP port: the request gets what followed it in the
// recording, noise included, and nothing once its answers are used up, which is
// said once.
TEST(ZempSim, ReplaysARecordingAndSaysOnceWhenARequestRunsOut) {
    const std::string request = frame::encode(0x20, 1, 0x41, 0x42, nullptr, 0);
    const std::string answer = sim::Plant(sim::default_scenario()).answer(request);
    auto hex = [](const std::string& s) {
        return frame::to_hex(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    // The two parts follow the request by 20 ms and 80 ms, which --speed 2 shortens to 10 ms and
    // 40 ms.
    const std::string recording = temp_file("# zemp line recording 1\n# baud 9600\n> 1.000000 " + hex(request) +
                                            "\n< 1.020000 " + hex("\x55\xAA") + "\n< 1.080000 " + hex(answer) + "\n");
    Program p({"--tcp", "127.0.0.1:0", "--replay", recording, "--speed", "2"});
    ASSERT_TRUE(p.started());
    const std::string at = p.line();
    // Port 0 leaves the choice to the system, so the real number has to be taken from the printed
    // address, after its last colon.
    const std::size_t colon = at.rfind(':');
    ASSERT_NE(colon, std::string::npos) << at;
    int fd = -1;
    std::string error;
    ASSERT_EQ(net::connect_tcp(net::HostPort{"127.0.0.1", static_cast<std::uint16_t>(std::stoi(at.substr(colon + 1)))},
                               2000, -1, fd, error),
              net::Wait::Ready)
        << error;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(net::send_all(fd, request.data(), request.size(), 2000, -1, error), net::Wait::Ready);
    EXPECT_EQ(received(fd, answer.size() + 2), "\x55\xAA" + answer);
    ::close(fd);
    p.close_stdin();
    EXPECT_EQ(p.wait(), 0);
    const std::string err = p.err();
    const std::string note = "zemp-sim: replay: the recording holds no more answers to 41/42 (1 recorded)";
    EXPECT_NE(err.find(note), std::string::npos) << err;
    // The first and the last occurrence being the same means the note came once, though two of the
    // three requests found no answer left.
    EXPECT_EQ(err.find(note), err.rfind(note)) << err;
    EXPECT_NE(err.find("zemp-sim: 3 requests; 1 answered from the recording's 1, 2 without an answer"),
              std::string::npos)
        << err;
    std::remove(recording.c_str());
}

}  // namespace
