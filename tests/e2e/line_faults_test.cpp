// zemp-host on lines that misbehave: a peer on a pseudo-terminal plays the plant
// (its answers come from the simulator's plant) and troubles the line the way
// real lines do: an answer that comes late, every answer delivered twice, every
// request echoed. And a plant at the largest size, on a 9600-baud line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/writer.h>

#include "frame/frame_codec.h"
#include "net/socket.h"
#include "net/telnet.h"
#include "run_program.h"
#include "sim/plant.h"
#include "sim/scenario.h"

namespace {

using Clock = std::chrono::steady_clock;

// How the peer answers request number `index` (from 0): what it writes, in
// order, each piece after its pause (from the request, or from the piece before).
struct Piece {
    std::chrono::milliseconds pause{0};
    std::string bytes;
    bool late = false;  // noted as an answer that came late
};
using Manner = std::function<std::vector<Piece>(int index, const std::string& request, const std::string& answer)>;

// The plant's side of a pseudo-terminal. It keeps the other side open itself (in
// raw mode) so that zemp-host may open and close it at will; it writes at
// `baud` (one character per ten bit times), or at once when `baud` is 0.
class PtyPeer {
public:
    PtyPeer(sim::Scenario scenario, Manner manner, unsigned baud = 0)
        : plant_(std::move(scenario)), manner_(std::move(manner)), baud_(baud) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        path_ = ::ptsname(master_);
        slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY);
        termios tio{};
        if (slave_ < 0 || ::tcgetattr(slave_, &tio) != 0) return;
        ::cfmakeraw(&tio);
        ::tcsetattr(slave_, TCSANOW, &tio);
        if (::pipe(wake_) != 0) return;
        thread_ = std::thread([this] { serve(); });
    }
    ~PtyPeer() {
        if (thread_.joinable()) {
            const char b = 1;
            [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
            thread_.join();
        }
        for (int fd : {master_, slave_, wake_[0], wake_[1]})
            if (fd >= 0) ::close(fd);
    }
    const std::string& path() const { return path_; }
    // The requests that were answered late, as "CID1/CID2" in hex.
    std::vector<std::string> late() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return late_;
    }

private:
    // Waits until `until`; false when the peer is being stopped.
    bool wait(Clock::time_point until) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return true;
            pollfd p{wake_[0], POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) > 0) return false;
        }
    }
    bool send(const std::string& bytes) {
        const auto byteTime = std::chrono::nanoseconds(baud_ ? 10000000000LL / baud_ : 0);
        auto due = Clock::now();
        for (std::size_t at = 0; at < bytes.size();) {
            if (baud_ && !wait(due)) return false;
            const std::size_t n = baud_ ? 1 : bytes.size() - at;
            const ssize_t w = ::write(master_, bytes.data() + at, n);
            if (w <= 0) return false;
            at += static_cast<std::size_t>(w);
            due += byteTime * w;
        }
        return true;
    }
    void serve() {
        frame::Assembler assembler;
        int index = 0;
        char buf[512];
        for (;;) {
            pollfd p[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) continue;
            if (p[1].revents) return;
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) return;
            for (ssize_t i = 0; i < n; ++i) {
                if (assembler.feed(static_cast<std::uint8_t>(buf[i])) != frame::Assembler::Event::Frame) continue;
                const std::string request = std::string(assembler.chars(), assembler.size()) + "\r";
                const std::string answer = plant_.answer(request);
                for (const Piece& piece : manner_(index, request, answer)) {
                    if (piece.late) {
                        std::lock_guard<std::mutex> lock(mutex_);
                        late_.push_back(request.substr(5, 2) + "/" + request.substr(7, 2));
                    }
                    if (!wait(Clock::now() + piece.pause) || !send(piece.bytes)) return;
                }
                ++index;
            }
        }
    }

    sim::Plant plant_;
    Manner manner_;
    unsigned baud_;
    std::string path_;
    int master_ = -1, slave_ = -1;
    int wake_[2] = {-1, -1};
    mutable std::mutex mutex_;
    std::vector<std::string> late_;
    std::thread thread_;
};

// zemp-host --json on the peer's line for `rounds` rounds back to back.
e2e::Run poll_peer(const PtyPeer& peer, const std::string& name, int rounds, int baud, int timeoutMs) {
    Json::Value config = sim::host_config(sim::default_scenario());
    config["port"] = peer.path();
    config["baud"] = baud;
    config["timeout_ms"] = timeoutMs;
    config["interval_s"] = 0;
    const std::string path = e2e::temp_file(name + ".json", Json::writeString(Json::StreamWriterBuilder(), config));
    e2e::Run run = e2e::run_program(
        ZEMP_HOST, {"--config", path, "--json", "--plugin", ZEMP_PLUGIN, "--rounds", std::to_string(rounds)}, 120);
    EXPECT_TRUE(run.allJson) << run.out;
    return run;
}

std::string hex2(int v) { return frame::to_hex(reinterpret_cast<const std::uint8_t*>(&v), 1, true); }

int env_or(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

TEST(ZempHostLine, ALateAnswerEndsItsOwnRoundAndIsNeverTakenForAnotherRequest) {
    // Every 13th request is answered 450 ms late, past the 300 ms time-out: with
    // nine requests a round, every other round waits for it at its fourth request
    // (the rectifier analog values) and the next round begins while it is on its
    // way. Taken for that round's first request (AC analog values), it would end
    // the round as the master's answer to a wrong part. ZEMP_LATE_EVERY,
    // ZEMP_LATE_MS and ZEMP_LINE_ROUNDS change the pattern for a measurement.
    const int every = env_or("ZEMP_LATE_EVERY", 13);
    const int lateMs = env_or("ZEMP_LATE_MS", 450);
    const int roundsAsked = env_or("ZEMP_LINE_ROUNDS", 8);
    const Manner lateEveryNth = [every, lateMs](int index, const std::string&, const std::string& answer) {
        const bool late = index % every == every - 1;
        return std::vector<Piece>{{std::chrono::milliseconds(late ? lateMs : 0), answer, late}};
    };
    PtyPeer peer(sim::default_scenario(), lateEveryNth);
    ASSERT_FALSE(peer.path().empty());
    const e2e::Run run = poll_peer(peer, "late", roundsAsked, 115200, 300);
    ASSERT_EQ(run.status, 5) << run.err;  // the late answers cost rounds
    const auto rounds = run.of("round");
    ASSERT_EQ(rounds.size(), static_cast<std::size_t>(roundsAsked)) << run.out;
    std::map<std::string, int> results;
    for (const Json::Value& r : rounds) {
        const std::string result = r["result"].asString();
        EXPECT_TRUE(result == "complete" || result == "timeout") << "round " << r["n"] << ": " << result;
        ++results[result];
    }
    std::printf("every %dth answer %d ms late, %d rounds: %d complete, %d timeout\n", every, lateMs, roundsAsked,
                results["complete"], results["timeout"]);
    // Each late answer, and nothing else, cost its round.
    const std::vector<std::string> late = peer.late();
    ASSERT_FALSE(late.empty());
    EXPECT_EQ(static_cast<std::size_t>(results["timeout"]), late.size());
    if (every == 13 && roundsAsked == 8) {
        EXPECT_EQ(results["complete"], 4);
        // A failed round between good ones is reported each time: each time-out
        // names the late answer's request, in order.
        std::vector<std::string> timedOut;
        for (const Json::Value& e : run.of("error"))
            if (e["what"].asString() == "timeout")
                timedOut.push_back(hex2(e["cid1"].asInt()) + "/" + hex2(e["cid2"].asInt()));
        EXPECT_EQ(timedOut, late);
    }
}

TEST(ZempHostLine, EachAnswerBelongsToItsRequestOnALineThatDoublesOrEchoes) {
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        Manner manner;
        unsigned baud;      // of the peer's writes; 0: at once
        const char* shown;  // the one diagnostic line it may cause
        bool always;        // and whether it must
    };
    const Case cases[] = {
        // Both copies arrive together: the copy came before the next request.
        {"every answer twice, in one piece",
         [](int, const std::string&, const std::string& a) {
             return std::vector<Piece>{{{}, a + a}};
         },
         0, "second copy of an answer", false},
        // The copy starts after zemp-host wrote its next request, long before
        // the unit could have heard that request.
        {"every answer twice, the copy 12 ms after the original",
         [](int, const std::string&, const std::string& a) {
             return std::vector<Piece>{{{}, a}, {milliseconds(12), a}};
         },
         115200, "second copy of an answer", true},
        {"every request echoed before its answer",
         [](int, const std::string& r, const std::string& a) {
             return std::vector<Piece>{{{}, r}, {{}, a}};
         },
         115200, "echo of the request", true},
    };
    const int roundsAsked = env_or("ZEMP_LINE_ROUNDS", 6);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PtyPeer peer(sim::default_scenario(), c.manner, c.baud);
        ASSERT_FALSE(peer.path().empty());
        const e2e::Run run = poll_peer(peer, "twice", roundsAsked, 115200, 400);
        ASSERT_EQ(run.status, 0) << run.err;
        const auto rounds = run.of("round");
        ASSERT_EQ(rounds.size(), static_cast<std::size_t>(roundsAsked)) << run.out;
        for (const Json::Value& r : rounds) {
            EXPECT_EQ(r["result"].asString(), "complete") << "round " << r["n"];
            EXPECT_EQ(r["requests"].asInt(), 9) << "round " << r["n"];
        }
        EXPECT_EQ(run.of("rx").size(), 9u * static_cast<std::size_t>(roundsAsked));
        std::size_t complete = 0;
        for (const Json::Value& r : rounds) complete += r["result"].asString() == "complete";
        std::printf("%s: %zu of %d rounds complete\n", c.name, complete, roundsAsked);
        // Said once at most, however often it happens.
        const auto errors = run.of("error");
        EXPECT_LE(errors.size(), 1u) << run.out;
        for (const Json::Value& e : errors) EXPECT_EQ(e["text"].asString().rfind(c.shown, 0), 0u) << e;
        bool mustShow = c.always;
#ifdef ZEMP_TEST_EMULATOR
        // An emulated zemp-host may write its next request after the copy began:
        // then the copy goes with the unread input, unseen.
        mustShow = mustShow && std::string(c.shown) != "second copy of an answer";
#endif
        if (mustShow) {
            EXPECT_EQ(errors.size(), 1u) << run.out;
        }
    }
}

TEST(ZempHostLine, AFullRectifierGroupCompletesAt9600BaudWithTheDefaultTimeOut) {
    // 255 modules: the rectifier answers run to about 2600 characters, close to
    // three seconds each on the line, while the time-out stays at 1000 ms.
    sim::Scenario s = sim::default_scenario();
    s.rectifier.modules.resize(255, s.rectifier.modules.front());
    Json::Value config = sim::host_config(s);
    const std::string configPath =
        e2e::temp_file("full-group.json", Json::writeString(Json::StreamWriterBuilder(), config));
    const std::string scenarioPath = e2e::temp_file("full-group.scenario.json", sim::scenario_to_json(s));
    const e2e::Run run = e2e::run_program(
        ZEMP_HOST,
        {"--config", configPath, "--simulate", scenarioPath, "--json", "--plugin", ZEMP_PLUGIN, "--rounds", "1"}, 120);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto rounds = run.of("round");
    ASSERT_EQ(rounds.size(), 1u) << run.out;
    EXPECT_EQ(rounds[0]["result"].asString(), "complete") << run.out;
    EXPECT_GT(rounds[0]["ms"].asInt(), 6000);  // the line's own pace: the answers took their time
    const auto published = run.of("publish");
    ASSERT_FALSE(published.empty());
    EXPECT_EQ(published.back()["length"].asUInt(), 61u + 19u * 255u);
}

// A terminal server on loopback that sets the far port up as asked (telnet with
// the COM port control option), then sends IAC NOP without end while `flooding`,
// then stays quiet: it reads what comes and answers nothing.
class FloodingTerminalServer {
public:
    std::atomic<bool> flooding{true};
    std::atomic<std::size_t> sent{0};

    FloodingTerminalServer() {
        std::string error;
        EXPECT_TRUE(net::listen_tcp(net::HostPort{"127.0.0.1", 0}, listen_, port_, error)) << error;
        thread_ = std::thread([this] { serve(); });
    }
    ~FloodingTerminalServer() {
        stop_ = true;
        thread_.join();
        ::close(listen_);
    }
    std::string port() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }

private:
    void serve() {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept(listen_, nullptr, nullptr);
            if (fd < 0) continue;
            connection(fd);
            ::close(fd);
        }
    }
    bool negotiate(int fd) {
        telnet::Decoder d;
        int confirmed = 0;
        const auto deadline = Clock::now() + std::chrono::seconds(3);
        while (confirmed < 5 && Clock::now() < deadline && !stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            unsigned char in[512];
            const ssize_t n = ::recv(fd, in, sizeof in, 0);
            if (n <= 0) return false;
            std::vector<telnet::Command> commands;
            d.decode(in, static_cast<std::size_t>(n), commands);
            std::string out;
            for (const telnet::Command& c : commands) {
                if (c.verb == telnet::WILL && c.option == telnet::kComPort)
                    out += telnet::negotiation(telnet::DO, telnet::kComPort);
                std::uint32_t v = 0;
                if (c.verb == telnet::SB && telnet::com_port_value(c.payload, v)) {
                    out += telnet::com_port(static_cast<std::uint8_t>(c.payload[0] + telnet::kServerOffset), v);
                    ++confirmed;
                }
            }
            std::string why;
            if (!out.empty() && net::send_all(fd, out.data(), out.size(), 1000, -1, why) != net::Wait::Ready)
                return false;
        }
        return confirmed == 5;
    }
    void connection(int fd) {
        if (!negotiate(fd)) return;
        std::string nops;
        for (int i = 0; i < 65536; ++i) nops += "\xff\xf1";  // IAC NOP
        std::size_t at = 0;
        char sink[4096];
        while (!stop_) {
            if (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) == 0) return;  // closed by the host
            if (!flooding) {
                pollfd p{fd, POLLIN, 0};
                ::poll(&p, 1, 50);
                continue;
            }
            // One unbroken stream of pairs, whatever part of it each send takes.
            const ssize_t n = ::send(fd, nops.data() + at, nops.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                at = (at + static_cast<std::size_t>(n)) % nops.size();
                sent += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 10);
            if (!flooding && at % 2 != 0) {  // the last pair whole
                ::send(fd, "\xf1", 1, MSG_NOSIGNAL);
                at = 0;
            }
        }
    }

    int listen_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// An emulated zemp-host takes several times as long for the same work.
#ifdef ZEMP_TEST_EMULATOR
constexpr int kSlowdown = 3;
#else
constexpr int kSlowdown = 1;
#endif

std::string flooded_config(const FloodingTerminalServer& server, const std::string& name) {
    Json::Value config = sim::host_config(sim::default_scenario());
    config["port"] = server.port();
    config["baud"] = 9600;
    config["timeout_ms"] = 200;
    config["interval_s"] = 0.5;
    return e2e::temp_file(name, Json::writeString(Json::StreamWriterBuilder(), config));
}

// A terminal server that sends telnet commands without end, faster than the line
// reads them: before, the drop of stale input before each round ran for as long
// as the flood did (43 s for a round), and SIGTERM waited for it. Now rounds
// keep their pace through the flood, and SIGTERM is answered within a second.
TEST(ZempHostLine, ATerminalServerThatFloodsTheLineWithTelnetCommandsHoldsNeitherRoundsNorAStop) {
    {
        FloodingTerminalServer server;
        Clock::time_point stopAt{};
        e2e::EventStream events;
        const e2e::Run run = e2e::run_program(
            ZEMP_HOST, {"--config", flooded_config(server, "flood-stop.json"), "--json", "--plugin", ZEMP_PLUGIN}, 30,
            [&](const std::string& out, const std::function<void(int)>& signal) {
                if (stopAt != Clock::time_point{} || server.sent < (std::size_t(4) << 20)) return;
                for (const Json::Value& e : events.update(out))
                    if (e["event"].asString() == "round") {
                        stopAt = Clock::now();
                        signal(SIGTERM);
                        return;
                    }
            });
        const auto stopped = Clock::now() - stopAt;
        ASSERT_NE(stopAt, Clock::time_point{}) << "no round during the flood: " << run.err;
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_LT(stopped, std::chrono::seconds(1) * kSlowdown);
    }
    {
        // The flood for the first rounds, then a server that behaves (and here
        // answers nothing): every round on time, the flood's included.
        FloodingTerminalServer server;
        std::vector<Clock::time_point> rounds;
        e2e::EventStream events;
        std::size_t seen = 0;
        const e2e::Run run = e2e::run_program(
            ZEMP_HOST,
            {"--config", flooded_config(server, "flood-pace.json"), "--json", "--plugin", ZEMP_PLUGIN, "--rounds", "8"},
            30, [&](const std::string& out, const std::function<void(int)>&) {
                const auto& all = events.update(out);
                for (; seen < all.size(); ++seen)
                    if (all[seen]["event"].asString() == "round") rounds.push_back(Clock::now());
                if (rounds.size() >= 4) server.flooding = false;
            });
        EXPECT_EQ(run.status, 5) << run.err;  // a server that answers nothing costs every round
        ASSERT_EQ(rounds.size(), 8u) << run.out;
        EXPECT_GE(server.sent, std::size_t(1) << 20);
        for (std::size_t i = 1; i < rounds.size(); ++i)
            EXPECT_LT(rounds[i] - rounds[i - 1], std::chrono::milliseconds(500 + 600) * kSlowdown) << "round " << i + 1;
    }
}

}  // namespace
