// zemp-host against a pseudo-terminal peer that misbehaves the way a real line
// does: each unanswered request is told by what the line did, with what to check;
// a count the configuration disagrees with names the key; repeats are held back in
// the table and kept in the JSON events, each of which says where and when.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "frame/frame_codec.h"
#include "run_program.h"

namespace {

// The unit's side of a pseudo-terminal: reads each request and answers it with
// what `answer` gives for it (nothing for silence).
class PtyPeer {
public:
    explicit PtyPeer(std::function<std::string(const frame::Frame&)> answer) : answer_(std::move(answer)) {
        fd_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (fd_ >= 0 && ::grantpt(fd_) == 0 && ::unlockpt(fd_) == 0) path_ = ::ptsname(fd_);
        thread_ = std::thread([this] { serve(); });
    }
    ~PtyPeer() {
        stop_ = true;
        thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    const std::string& path() const { return path_; }

private:
    void serve() {
        std::string pending;
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) continue;
            char buf[256];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) continue;
            pending.append(buf, static_cast<std::size_t>(n));
            for (std::size_t cr; (cr = pending.find('\r')) != std::string::npos;) {
                const std::size_t tilde = pending.rfind('~', cr);
                frame::Frame request;
                if (tilde != std::string::npos && frame::decode(pending.data() + tilde, cr - tilde, request)) {
                    const std::string a = answer_(request);
                    if (!a.empty()) (void)!::write(fd_, a.data(), a.size());
                }
                pending.erase(0, cr + 1);
            }
        }
    }

    std::function<std::string(const frame::Frame&)> answer_;
    int fd_ = -1;
    std::string path_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A good answer to the request, as a unit at `address` sends it.
std::string answer_from(const frame::Frame& request, std::uint8_t address) {
    const std::uint8_t info[] = {0x00, 0x01};
    return frame::encode(0x20, address, request.cid1, 0x00, info, sizeof info);
}

e2e::Run poll_peer(const PtyPeer& peer, const std::string& name, bool json) {
    const std::string config = e2e::temp_file(
        name + ".json",
        R"({"rcSetting": {}, "timeout_ms": 200, "interval_s": 0, "site": "north-7", "port": ")" + peer.path() + "\"}");
    std::vector<std::string> args = {"--config", config, "--rounds", "2", "--plugin", ZEMP_PLUGIN};
    if (json) args.push_back("--json");
    return e2e::run_program(ZEMP_HOST, args, 30);
}

TEST(LineDiagnostics, EachUnansweredRequestSaysWhatTheLineDidAndWhatToCheck) {
    struct Case {
        const char* line;
        std::function<std::string(const frame::Frame&)> answer;
        const char* cause;
        std::string text;  // the start of the event's text
    };
    const Case cases[] = {
        {"a dead cable", [](const frame::Frame&) { return std::string(); }, "silence",
         R"(nothing came back: check the cable and the unit's power, and that the unit is at "address" 1 and "baud" 9600 (zemp-scan )"},
        {"a unit at another baud rate",
         [](const frame::Frame&) { return std::string("\xF8\x80\x00\xFE\x78\x86\x1E\xE0\x80", 9); }, "noise",
         R"(9 bytes came but no frame (F8 80 00 FE 78 86 1E E0 80): check "baud" 9600 and that the line is 8N1)"},
        {"a unit at another address", [](const frame::Frame& r) { return answer_from(r, 5); }, "other_address",
         R"(the unit answers as address 5; "address" is 1)"},
        {"noise that spoils every answer",
         [](const frame::Frame& r) {
             std::string a = answer_from(r, 1);
             a[a.size() - 3] = a[a.size() - 3] == '0' ? '1' : '0';
             return a;
         },
         "bad_checksum", R"(1 frame failed its checksum: noise on the line or a wrong "baud" 9600)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        PtyPeer peer(c.answer);
        ASSERT_FALSE(peer.path().empty());
        const e2e::Run run = poll_peer(peer, c.cause, true);
        EXPECT_EQ(run.status, 5) << run.err;
        std::vector<Json::Value> timeouts;
        for (const Json::Value& e : run.of("error"))
            if (e["what"] == "timeout") timeouts.push_back(e);
        ASSERT_EQ(timeouts.size(), 2u) << run.out;  // JSON keeps every one
        for (const Json::Value& e : timeouts) {
            EXPECT_EQ(e["cause"].asString(), c.cause);
            EXPECT_EQ(e["text"].asString().rfind(c.text, 0), 0u) << e["text"].asString();
            EXPECT_EQ(e["cid1"].asInt(), 0x41);  // the first request of a plant without AC units
        }
        if (std::string(c.cause) == "noise") {
            EXPECT_EQ(timeouts[0]["bytes"].asString(), "F88000FE78861EE080");
        }
        if (std::string(c.cause) == "other_address") {
            EXPECT_EQ(timeouts[0]["address"].asInt(), 5);
        }
    }
}

TEST(LineDiagnostics, TheTableShowsARepeatOnceAndEveryEventSaysWhereAndWhen) {
    PtyPeer peer([](const frame::Frame&) { return std::string(); });
    const e2e::Run table = poll_peer(peer, "table", false);
    EXPECT_EQ(table.status, 5) << table.err;
    // Two rounds without an answer: told once (the second is within the minute).
    EXPECT_EQ(table.err,
              "zemp-host: no answer to 41/42 (rectifier modules, analog values, fixed point): nothing came back: check "
              "the cable and the unit's power, and that the unit is at \"address\" 1 and \"baud\" 9600 (zemp-scan " +
                  peer.path() + " finds both)\n" +
                  // and the run's summary, last
                  "zemp-host: 2 rounds: 0 complete, 2 timeout; last failure: round 2, timeout: no answer to 41/42: "
                  "nothing came back: check the cable and the unit's power, and that the unit is at \"address\" 1 and "
                  "\"baud\" 9600 (zemp-scan " +
                  peer.path() + " finds both)\n");

    const e2e::Run json = poll_peer(peer, "events", true);
    ASSERT_FALSE(json.events.empty());
    const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
    for (const Json::Value& e : json.events) {
        EXPECT_EQ(e["site"].asString(), "north-7") << e["event"].asString();
        EXPECT_TRUE(std::regex_match(e["time"].asString(), rfc3339)) << e["time"].asString();
    }
}

// The built-in plant has two AC units; the configuration lists one.
TEST(LineDiagnostics, ACountTheConfigurationDisagreesWithNamesTheKeyOnce) {
    const std::string config = e2e::temp_file(
        "one-ac.json", R"({"rcSetting": {}, "acSetting": [{"data_id": 11}], "dcSetting": [{"data_id": 21}],
                          "interval_s": 0, "timeout_ms": 400})");
    const std::string hint = R"(the plant reports 2 AC distribution units; "acSetting" lists 1)";
    const e2e::Run table =
        e2e::run_program(ZEMP_HOST, {"--config", config, "--simulate", "--rounds", "3", "--plugin", ZEMP_PLUGIN}, 30);
    EXPECT_EQ(table.status, 5) << table.err;  // the master ends every round
    EXPECT_EQ(table.err, "PMBusPower:ProcotolError 1 read ac_number is 2, configured ac_number is 1 (" + hint +
                             ")\nzemp-host: 3 rounds: 0 complete, 3 aborted; last failure: round 3, aborted\n");

    const e2e::Run json = e2e::run_program(
        ZEMP_HOST, {"--config", config, "--simulate", "--rounds", "3", "--json", "--plugin", ZEMP_PLUGIN}, 30);
    const auto logs = json.of("log");
    ASSERT_EQ(logs.size(), 3u) << json.out;
    for (const Json::Value& l : logs) EXPECT_EQ(l["hint"].asString(), hint);
}

}  // namespace
