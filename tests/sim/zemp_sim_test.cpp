// zemp-sim, the program: its arguments, its readiness line, and how it stops.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "host/frame_codec.h"
#include "sim/plant.h"
#include "tests/support/program.h"

extern char** environ;

namespace {

// zemp-sim as a child process with its three standard streams on pipes.
class Program {
public:
    explicit Program(std::vector<std::string> args) {
        int in[2], out[2], err[2];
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
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
    }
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
            pollfd p{err_, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) return -1;
            char buf[256];
            const ssize_t n = ::read(err_, buf, sizeof buf);
            if (n <= 0) break;
            errText_.append(buf, static_cast<std::size_t>(n));
        }
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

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
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{}, "zemp-sim: nothing to do"},
        {{"--bogus"}, "zemp-sim: unknown argument \"--bogus\""},
        {{"--pty", "--baud"}, "zemp-sim: --baud needs a value"},
        {{"--pty", "--baud", "0"}, "zemp-sim: --baud needs a whole number from 1 to 4000000, not '0'"},
        {{"--pty", "--baud", "96oo"}, "zemp-sim: --baud needs a whole number"},
        {{"--pty", "--scenario", "/nonexistent/plant.json"}, "zemp-sim: cannot read /nonexistent/plant.json: "},
        {{"--pty", "--scenario", badScenario}, "ac[0].channels: must be a list"},
    };
    for (const auto& c : cases) {
        Program p(c.args);
        ASSERT_TRUE(p.started());
        EXPECT_NE(p.wait(), 0) << c.message;
        const std::string err = p.err();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(p.out(), "");
    }
    std::remove(badScenario.c_str());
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
    EXPECT_EQ(p.wait(), 0);
}

}  // namespace
