// The control socket as zemp-ctl sees it: each command's reply, readable and as
// JSON, its exit statuses, the socket's rights, and clients that send nothing,
// too much, or read nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <json/reader.h>

#include "ctl/ctl_client.h"
#include "ctl/ctl_server.h"
#include "tests/support/program.h"

namespace {

using namespace std::chrono_literals;

// A parse failure is recorded with the text but does not stop the test; the caller then goes on
// with whatever value was read. Canned replies, requests and the output of zemp-ctl --json all
// pass through here.
Json::Value parse(const std::string& text) {
    Json::Value v;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &v, nullptr)) << text;
    return v;
}

// Three plants of a site, as the running program would describe them.
class SiteProvider : public CtlProvider {
public:
    std::atomic<int> reloads{0};
    // Each query adds to this before it looks at its arguments, so zero shows that no query
    // reached the provider at all, not even one it would refuse. reload() counts in reloads alone.
    std::atomic<int> calls{0};

    CtlReply status() override {
        ++calls;
        return CtlReply::success(
            parse(R"({"site":"north-hill","plants":[{"plant":"p1","state":"polling"},{"plant":"p2","state":"polling"},)"
                  R"({"plant":"p3","state":"line lost"}]})"));
    }
    CtlReply plants() override {
        ++calls;
        return CtlReply::success(
            parse(R"([{"plant":"p1","devices":2},{"plant":"p2","devices":1},{"plant":"p3","devices":1}])"));
    }
    // An empty lowest means no filter. A severity other than the three known ones is refused
    // rather than answered with an empty list.
    CtlReply alarms(const std::string& lowest) override {
        ++calls;
        Json::Value all = parse(R"([{"plant":"p1","device":"rect1","key":"rect_fail","severity":"critical"},)"
                                R"({"plant":"p2","device":"dc","key":"fuse_blown","severity":"minor"}])");
        if (lowest.empty()) return CtlReply::success(all);
        if (lowest != "major" && lowest != "minor" && lowest != "critical")
            return CtlReply::refused("unknown severity \"" + lowest + "\"");
        // The site has one critical and one minor alarm, so "minor" keeps both, while "major" and
        // "critical" each keep only rect_fail.
        Json::Value out(Json::arrayValue);
        for (const auto& a : all)
            if (lowest == "minor" || a["severity"] == "critical") out.append(a);
        return CtlReply::success(out);
    }
    // An unknown plant is refused, but an unknown device of p1 succeeds with an empty array.
    // Without a device the rows come as rect1 voltage, dc voltage, rect1 setpoint.
    CtlReply values(const std::string& plant, const std::string& device) override {
        ++calls;
        if (plant != "p1") return CtlReply::refused("no plant \"" + plant + "\"");
        Json::Value out(Json::arrayValue);
        // rect1 gets 45.2f widened to double, which is about 45.2000008, and dc gets the double
        // 45.2. The readable table has to show both as 45.2.
        for (const char* d : {"rect1", "dc"}) {
            if (!device.empty() && device != d) continue;
            Json::Value v;
            v["device"] = d;
            v["key"] = "voltage";
            // A single-precision value as JSON carries it, and as a widened float.
            v["value"] = std::string(d) == "dc" ? 45.2 : static_cast<double>(45.2f);
            v["unit"] = "V";
            out.append(v);
        }
        if (device.empty() || device == "rect1") {
            // A whole number keeps the fraction JSON gives it.
            Json::Value v;
            v["device"] = "rect1";
            v["key"] = "setpoint";
            v["value"] = 54.0;
            v["unit"] = "V";
            out.append(v);
        }
        return CtlReply::success(out);
    }
    // One triple has a value: p1, rect1, voltage. Anything else is refused in the words that
    // ExitStatusesNameWhatWentWrong looks for in the program's error output.
    CtlReply get(const std::string& plant, const std::string& device, const std::string& key) override {
        ++calls;
        if (plant == "p1" && device == "rect1" && key == "voltage")
            return CtlReply::success(parse(R"({"value":53.5,"unit":"V"})"));
        return CtlReply::refused("device " + device + ": unknown key " + key);
    }
    CtlReply reload() override {
        ++reloads;
        return CtlReply::success(parse(R"("reloading")"));
    }
};

// A status of -1 means the command did not exit by itself, for example when a signal ended it; 127
// means that it could not be executed.
struct Outcome {
    int status = -1;
    std::string out, err;
};

// Runs a command (no shell) and collects its status and output.
Outcome run(const std::vector<std::string>& command) {
    // The names are writable arrays because mkstemp replaces the X's in place; the same arrays
    // later serve to read and unlink the files.
    char outName[] = "/tmp/zemp-ctl-out-XXXXXX", errName[] = "/tmp/zemp-ctl-err-XXXXXX";
    const int out = mkstemp(outName), err = mkstemp(errName);
    const pid_t pid = fork();
    // The child writes to files, not pipes, so it cannot block on a full pipe while the parent
    // sits in waitpid without reading.
    if (pid == 0) {
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> argv;
        // execv wants pointers to non-const characters and a null pointer at the end. The pointers
        // stay valid because command outlives the call.
        for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit ends the child without running the exit handlers or
        // flushing the buffers it inherited from the test process.
        _exit(127);
    }
    Outcome r;
    int status = 0;
    // The wait comes before the reading, so the files hold everything the command wrote before it
    // ended.
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    auto slurp = [](const char* name) {
        std::ifstream in(name);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    };
    // The files are opened again by name, which starts reading at the first byte; the descriptors
    // share their offset with the child and stand after its output. Unlinking therefore has to
    // wait until both are read.
    r.out = slurp(outName);
    r.err = slurp(errName);
    close(out);
    close(err);
    unlink(outName);
    unlink(errName);
    return r;
}

// Each test gets its own directory, provider and server. SetUp does not start the server, so that
// a test can choose the time-out or the group, or put something at the path first.
class Ctl : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zemp-ctl-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        // mkdtemp gives the directory mode 0700. It is widened to 0755 so that another user can
        // reach the socket's path, and a refusal in TheSocketIsForItsGroupOnly then comes from the
        // rights of the socket itself.
        dir = tmpl;
        ::chmod(dir.c_str(), 0755);
        path = dir + "/site.sock";
    }
    void TearDown() override {
        // Some tests have stopped the server already, so stop() also gets called on a stopped
        // server. It comes before the directory with the socket is removed.
        server.stop();
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    void start(std::chrono::milliseconds clientTimeout = 5s) {
        CtlServerOptions o;
        o.path = path;
        o.clientTimeout = clientTimeout;
        std::string error;
        // A failed assertion here leaves only this helper; the calling test continues and fails at
        // its next step.
        ASSERT_TRUE(server.start(o, provider, error)) << error;
    }
    // An empty socket stands for the fixture's own path. The socket option always goes in front,
    // so even the case with no arguments runs the program with "--socket" and a path.
    Outcome ctl(std::vector<std::string> args, const std::string& socket = "") {
        auto command = testprog::command_for(ZEMP_CTL_PROGRAM);
        command.push_back("--socket");
        command.push_back(socket.empty() ? path : socket);
        command.insert(command.end(), args.begin(), args.end());
        return run(command);
    }
    // The caller closes the descriptor. Close-on-exec keeps the programs started by run() from
    // inheriting the connection, which would otherwise stay open in them after the test closes its
    // end.
    int connectRaw() {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        return fd;
    }

    std::string dir, path;
    SiteProvider provider;
    CtlServer server;
};

// Every command runs twice, first for the readable form and then with --json in front. The JSON is
// compared as parsed values, so the order of members and the spacing do not matter.
TEST_F(Ctl, EachCommandAnswersReadablyAndAsJson) {
    start();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> inOutput;  // readable: lines or cells it holds
        std::string json;                   // with --json: the result exactly ("" not checked)
    };
    // The readable cells fix the column widths: a column is as wide as its widest entry plus two
    // spaces. In the values table "setpoint" has 8 letters, so "voltage" with 7 is followed by
    // three spaces; "plant" has 5, so "p3" is followed by five.
    const Case cases[] = {
        {{"status"}, 0, {"site:", "north-hill"}, ""},
        {{"plants"},
         0,
         {"plant  devices", "p3     1"},
         R"([{"devices":2,"plant":"p1"},{"devices":1,"plant":"p2"},{"devices":1,"plant":"p3"}])"},
        {{"alarms"}, 0, {"rect_fail", "fuse_blown"}, ""},
        {{"alarms", "--severity", "major"},
         0,
         {"rect_fail"},
         R"([{"device":"rect1","key":"rect_fail","plant":"p1","severity":"critical"}])"},
        {{"values", "p1"},
         0,
         {"device  key       value  unit", "rect1   voltage   45.2   V", "dc      voltage   45.2   V",
          "rect1   setpoint  54.0   V"},
         ""},
        {{"values", "p1", "dc"}, 0, {"dc "}, R"([{"device":"dc","key":"voltage","unit":"V","value":45.2}])"},
        {{"get", "p1", "rect1", "voltage"}, 0, {"value:", "53.5"}, R"({"unit":"V","value":53.5})"},
        {{"reload"}, 0, {"reloading"}, R"("reloading")"},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& a : c.args) label += a + " ";
        SCOPED_TRACE(label);
        const Outcome r = ctl(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        for (const auto& s : c.inOutput)
            EXPECT_NE(r.out.find(s), std::string::npos) << "missing \"" << s << "\" in\n" << r.out;
        std::vector<std::string> withJson{"--json"};
        withJson.insert(withJson.end(), c.args.begin(), c.args.end());
        const Outcome j = ctl(withJson);
        EXPECT_EQ(j.status, c.status) << j.err;
        // The output is parsed for every command, so a case with an empty json field still
        // requires well-formed JSON.
        const Json::Value v = parse(j.out);
        if (!c.json.empty()) {
            EXPECT_EQ(v, parse(c.json)) << j.out;
        }
    }
    // The reload case ran once readably and once with --json, and each run must reach the provider
    // exactly once.
    EXPECT_EQ(provider.reloads.load(), 2);
}

// The cases separate three failures: 3 when the server refuses the request, 1 when nothing answers
// at the socket, and 2 when the command line itself is wrong.
TEST_F(Ctl, ExitStatusesNameWhatWentWrong) {
    start();
    struct Case {
        std::vector<std::string> args;
        // Empty for the running server's socket; only the "not running" case names another path.
        std::string socket;
        int status;
        std::string inError;
    };
    const std::string nowhere = dir + "/nobody-here.sock";
    const Case cases[] = {
        // The device's own error text, as a refusal.
        {{"get", "p1", "rect1", "no_such_key"}, "", 3, "get: device rect1: unknown key no_such_key"},
        {{"values", "p9"}, "", 3, "no plant \"p9\""},
        {{"alarms", "--severity", "severe"}, "", 3, "unknown severity \"severe\""},
        {{"status"}, nowhere, 1, "zemp-host is not running: cannot connect to " + nowhere},
        {{"frobnicate"}, "", 2, "unknown command \"frobnicate\""},
        {{"get", "p1", "rect1"}, "", 2, "wrong number of arguments"},
        {{"status", "--severity", "major"}, "", 2, "--severity goes with alarms only"},
        {{}, "", 2, "no command"},
        {{"--no-such-flag", "status"}, "", 2, "--no-such-flag"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inError);
        const Outcome r = ctl(c.args, c.socket);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.inError), std::string::npos) << r.err;
        // A failure leaves standard output empty, so a script that reads it never takes an error
        // text for a result.
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(Ctl, TheSocketIsForItsGroupOnly) {
    start();
    struct stat st;
    // lstat does not follow a symbolic link, so a link to a socket would not pass the next check.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0660u);

    // Changing the user needs root, so the rest is skipped elsewhere. The check of the mode stands
    // before the skip and runs for every user.
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0 || !getpwnam("nobody"))
        GTEST_SKIP() << "running as another user needs root and setpriv";
    std::vector<std::string> asNobody{"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
    for (const auto& w : testprog::command_for(ZEMP_CTL_PROGRAM)) asNobody.push_back(w);
    for (const char* a : {"--socket", path.c_str(), "status"}) asNobody.push_back(a);
    const Outcome r = run(asNobody);
    // The kernel's refusal to connect gives the same status as a refusal by the server, not the 1
    // of a program that is not running; the untouched call count shows that no request got
    // through.
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_NE(r.err.find("refused by " + path), std::string::npos) << r.err;
    EXPECT_EQ(provider.calls.load(), 0);
}

TEST_F(Ctl, TheGivenGroupOwnsTheSocket) {
    // Any group the test may use: its own primary group, by name.
    group* g = getgrgid(getegid());
    ASSERT_NE(g, nullptr);
    CtlServerOptions o;
    o.path = path;
    o.group = g->gr_name;
    std::string error;
    ASSERT_TRUE(server.start(o, provider, error)) << error;
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, getegid());
    // The same server object is started again, so it is stopped first; the second start must then
    // fail over the group's name.
    server.stop();
    o.group = "no-such-group-zemp";
    EXPECT_FALSE(server.start(o, provider, error));
    EXPECT_NE(error.find("unknown group \"no-such-group-zemp\""), std::string::npos) << error;
}

TEST_F(Ctl, StartingReplacesAStaleSocketOnly) {
    // A socket nobody answers on (a program that was killed) is replaced.
    {
        // bind creates the socket file, and closing the descriptor does not remove it. What stays
        // behind is a path that refuses connections, as after a killed program.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    start();
    EXPECT_EQ(ctl({"status"}).status, 0);

    // One that answers is not taken over, and a file that is no socket is kept.
    CtlServer second;
    // The first server is still running on this path, so the second must give way, and the status
    // query afterwards shows that the attempt did not disturb the first.
    CtlServerOptions o;
    o.path = path;
    std::string error;
    EXPECT_FALSE(second.start(o, provider, error));
    EXPECT_NE(error.find("another program answers"), std::string::npos) << error;
    EXPECT_EQ(ctl({"status"}).status, 0);

    o.path = dir + "/plain-file";
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the server looks at the path.
    std::ofstream(o.path) << "keep me";
    EXPECT_FALSE(second.start(o, provider, error));
    EXPECT_NE(error.find("is not a socket"), std::string::npos) << error;
    std::ifstream in(o.path);
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ(kept, "keep me");

    server.stop();
    struct stat st;
    EXPECT_NE(::lstat(path.c_str(), &st), 0) << "the socket is removed when the server stops";
}

TEST_F(Ctl, SilentGreedyAndDeafClientsHoldNothingUp) {
    // The short time-out lets the silent client be dropped within the test. It is also longer than
    // the 300 ms allowed to each query below, so a server that waited for one idle client would
    // miss that limit.
    start(400ms);
    const int silent = connectRaw();  // sends nothing
    const int greedy = connectRaw();  // sends more than a request may hold
    // For the limit of 4096 that the refusal below names, this is 12288 bytes without a line end.
    // MSG_NOSIGNAL turns a connection closed by the server into a failed send instead of a signal
    // that ends the test program.
    const std::string flood(3 * kCtlMaxRequest, 'x');
    ASSERT_EQ(::send(greedy, flood.data(), flood.size(), MSG_NOSIGNAL), static_cast<ssize_t>(flood.size()));
    const int deaf = connectRaw();  // asks, never reads
    const std::string ask = "{\"command\":\"status\"}\n";
    ASSERT_EQ(::send(deaf, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));

    // Twenty rounds of queries, each answered at once meanwhile.
    for (int round = 0; round < 20; ++round) {
        Json::Value reply;
        std::string error;
        const auto begin = std::chrono::steady_clock::now();
        ASSERT_EQ(ctlCall(path, parse(R"({"command":"values","plant":"p1"})"), 2s, reply, error), CtlCall::Answered)
            << error;
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 300ms) << "round " << round;
        EXPECT_TRUE(reply["ok"].asBool());
    }

    // A request nested deeper than the JSON reader goes is refused, and the
    // server goes on answering.
    {
        const int deep = connectRaw();
        // 4000 brackets and the line end make 4001 bytes, which is below the 4096 limit, so the
        // refusal must come from the nesting and not from the length.
        const std::string nested = std::string(4000, '[') + "\n";
        ASSERT_EQ(::send(deep, nested.data(), nested.size(), MSG_NOSIGNAL), static_cast<ssize_t>(nested.size()));
        std::string answer;
        char part[512];
        // The loop ends only when the server closes the connection or recv fails, so the answer
        // may arrive in several parts.
        for (ssize_t k; (k = ::recv(deep, part, sizeof part, 0)) > 0;) answer.append(part, static_cast<std::size_t>(k));
        EXPECT_NE(answer.find("a request is one JSON object on one line"), std::string::npos) << answer;
        ::close(deep);
        EXPECT_EQ(ctl({"status"}).status, 0);
    }

    // The flood is refused in words; the silent client is dropped at its time-out.
    std::string got;
    char buf[512];
    for (ssize_t k; (k = ::recv(greedy, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(k));
    EXPECT_NE(got.find("request longer than 4096 bytes"), std::string::npos) << got;
    // poll bounds the wait to five seconds. The socket becomes readable when the server closes it,
    // and recv returning 0 then shows a close without any reply.
    pollfd p{silent, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_EQ(::recv(silent, buf, sizeof buf, 0), 0);
    for (int fd : {silent, greedy, deaf}) ::close(fd);
}

// ctlAnswer is called directly, without a socket or a server. The case "[]" shows that a request
// that is no object gets the same words as one whose command is not a text.
TEST(CtlProtocol, MalformedRequestsAreRefusedInWords) {
    SiteProvider provider;
    struct Case {
        const char* request;
        const char* error;
    };
    const Case cases[] = {
        {R"([])", "a request names its \"command\""},
        {R"({"command":7})", "a request names its \"command\""},
        {R"({"command":"values"})", "\"plant\" must be a non-empty text"},
        {R"({"command":"values","plant":""})", "\"plant\" must be a non-empty text"},
        {R"({"command":"get","plant":"p1","device":"rect1"})", "\"key\" must be a non-empty text"},
        {R"({"command":"alarms","severity":3})", "\"severity\" must be a non-empty text"},
        {R"({"command":"shutdown"})", "unknown command \"shutdown\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const CtlReply r = ctlAnswer(parse(c.request), provider);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.error);
    }
    // Each of these requests was refused before any provider method was called.
    EXPECT_EQ(provider.calls.load(), 0);

    // A provider that throws refuses that request only.
    struct Failing : SiteProvider {
        // Only plants() throws; status() is inherited, and its success on the same object shows
        // that the exception spoiled nothing for later requests.
        CtlReply plants() override { throw std::runtime_error("plant table busy"); }
    } failing;
    const CtlReply r = ctlAnswer(parse(R"({"command":"plants"})"), failing);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "the request failed: plant table busy");
    EXPECT_TRUE(ctlAnswer(parse(R"({"command":"status"})"), failing).ok);
}

}  // namespace
