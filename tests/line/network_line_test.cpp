// The lines to terminal servers: raw TCP and telnet with the COM port control
// option, against scripted far ends that misbehave and against the simulator's
// TCP ports.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <chrono>
#include <string>

#include "frame/frame_codec.h"
#include "line/network_line.h"
#include "net/telnet.h"
#include "sim/tcp_server.h"
#include "tcp_peer.h"
#include "tests/support/build_kind.h"

namespace {

using Clock = std::chrono::steady_clock;
using peer::Bytes;

constexpr int kShortMs = 300;

// Under a sanitizer or an emulator the same work takes several times as long.
constexpr bool kSlowBuild = build_kind::kEmulated || build_kind::kSanitized;

std::string b(std::initializer_list<int> v) {
    std::string s;
    for (int c : v) s += static_cast<char>(c);
    return s;
}

std::unique_ptr<NetworkLine> line_to(const net::HostPort& at, NetworkLine::Protocol p, int baud = 9600,
                                     int wakeFd = -1) {
    const std::string scheme = p == NetworkLine::Protocol::Raw ? "tcp://" : "rfc2217://";
    auto line = std::make_unique<NetworkLine>(scheme + at.text(), at, p, baud, wakeFd);
    line->setTimeouts(kShortMs, kShortMs);
    return line;
}

// The far end of a telnet line: reads what the client sends for `ms` and answers
// its COM port commands with `confirm` (which may change or drop the values);
// refuses the option itself when `refuse`.
using Confirm = std::function<std::string(std::uint8_t command, std::uint32_t value)>;

std::string confirm_as_asked(std::uint8_t command, std::uint32_t value) {
    return telnet::com_port(static_cast<std::uint8_t>(command + telnet::kServerOffset), value);
}

void serve_telnet(int fd, const Confirm& confirm, bool refuse = false, int settings = 5) {
    telnet::Decoder d;
    int confirmed = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    while (confirmed < settings && Clock::now() < deadline) {
        Bytes in = peer::read_some(fd, 200);
        if (in.empty()) continue;
        std::vector<telnet::Command> commands;
        d.decode(reinterpret_cast<unsigned char*>(&in[0]), in.size(), commands);
        std::string out;
        for (const telnet::Command& c : commands) {
            if (c.verb == telnet::WILL && c.option == telnet::kComPort)
                out += telnet::negotiation(refuse ? telnet::DONT : telnet::DO, telnet::kComPort);
            std::uint32_t v = 0;
            if (c.verb == telnet::SB && telnet::com_port_value(c.payload, v)) {
                out += confirm(c.payload[0], v);
                ++confirmed;
            }
        }
        if (!out.empty()) peer::write_bytes(fd, out);
        if (refuse) return;
    }
}

TEST(NetworkLineOpen, FarEndsThatCannotBeUsedGiveOneClearLineInBoundedTime) {
    using P = NetworkLine::Protocol;
    struct Case {
        const char* name;
        P protocol;
        peer::Peer::Script script;
        const char* error;  // a part of the reason
    };
    const Case cases[] = {
        {"refuses the COM port option", P::Rfc2217,
         [](int fd) {
             serve_telnet(fd, confirm_as_asked, true);
             peer::read_bytes(fd, 1000, 1000);
         },
         "refuses the COM port control option"},
        {"accepts and never answers", P::Rfc2217, [](int fd) { peer::read_bytes(fd, 1000, 1000); },
         "no answer to the COM port control negotiation within 0.3 s"},
        {"sets another baud rate", P::Rfc2217,
         [](int fd) {
             serve_telnet(fd, [](std::uint8_t c, std::uint32_t v) {
                 return confirm_as_asked(c, c == telnet::kSetBaudRate ? 4800 : v);
             });
         },
         "the far port was set to 4800 baud, not 9600 baud"},
        {"leaves parity and stop size unconfirmed", P::Rfc2217,
         [](int fd) {
             serve_telnet(fd, [](std::uint8_t c, std::uint32_t v) {
                 return c == telnet::kSetParity || c == telnet::kSetStopSize ? std::string() : confirm_as_asked(c, v);
             });
             peer::read_bytes(fd, 1000, 1000);
         },
         "did not confirm the far port's parity, stop size within 0.3 s"},
        {"closes while the port is set up", P::Rfc2217, [](int fd) { peer::read_bytes(fd, 3, 1000); },
         "while the far port was set up"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer::Peer far(c.script);
        auto line = line_to(far.address(), c.protocol);
        std::string error;
        const auto start = Clock::now();
        EXPECT_FALSE(line->open(error));
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos);
        EXPECT_FALSE(line->isOpen());
    }
}

TEST(NetworkLineOpen, NoServerAtAllIsReportedAtOnceOrWithinTheConnectBound) {
    // A port nobody listens on.
    int fd = -1;
    std::uint16_t closedPort = 0;
    std::string error;
    ASSERT_TRUE(net::listen_tcp(net::HostPort{"127.0.0.1", 0}, fd, closedPort, error));
    ::close(fd);
    auto refused = line_to(net::HostPort{"127.0.0.1", closedPort}, NetworkLine::Protocol::Raw);
    EXPECT_FALSE(refused->open(error));
    EXPECT_EQ(error, "cannot connect to tcp://127.0.0.1:" + std::to_string(closedPort) + ": Connection refused");

    // An address of the documentation range: no route, or no answer within the bound.
    auto unreachable = line_to(net::HostPort{"192.0.2.1", 4001}, NetworkLine::Protocol::Rfc2217);
    const auto start = Clock::now();
    EXPECT_FALSE(unreachable->open(error));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(error.rfind("cannot connect to rfc2217://192.0.2.1:4001: ", 0), 0u) << error;

    // A stop request ends the wait for the connection at once.
    int wake[2];
    ASSERT_EQ(::pipe(wake), 0);
    ASSERT_EQ(::write(wake[1], "x", 1), 1);
    auto stopped = line_to(net::HostPort{"192.0.2.1", 4001}, NetworkLine::Protocol::Raw, 9600, wake[0]);
    stopped->setTimeouts(5000, 5000);
    const auto before = Clock::now();
    EXPECT_FALSE(stopped->open(error));
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(2));
    ::close(wake[0]);
    ::close(wake[1]);
}

TEST(NetworkLineData, ARawPeerThatNeverAnswersTimesOutAndOneThatClosesIsLost) {
    peer::Peer silent([](int fd) { peer::read_bytes(fd, 1000, 1500); });
    auto line = line_to(silent.address(), NetworkLine::Protocol::Raw);
    std::string error;
    ASSERT_TRUE(line->open(error)) << error;
    ASSERT_TRUE(line->write(reinterpret_cast<const unsigned char*>("~20"), 3, error)) << error;
    unsigned char buf[64];
    std::size_t got = 0;
    const auto start = Clock::now();
    EXPECT_EQ(line->read(buf, sizeof buf, got, 200, error), Line::Read::Timeout);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(190));
    // The peer's script ends and it closes: the line is lost, with the reason.
    EXPECT_EQ(line->read(buf, sizeof buf, got, 3000, error), Line::Read::Lost);
    EXPECT_EQ(error, line->path() + ": the connection was closed by the far end");
    EXPECT_FALSE(line->isOpen());
}

TEST(NetworkLineData, AFarEndThatClosedBetweenRoundsIsReportedAtTheNextWrite) {
    peer::Peer closing([](int) {});
    auto line = line_to(closing.address(), NetworkLine::Protocol::Raw);
    std::string error;
    ASSERT_TRUE(line->open(error)) << error;
    closing.join();
    line->discardInput();
    // Still open, so that the round begins and the loss is reported where
    // requests are written.
    EXPECT_TRUE(line->isOpen());
    EXPECT_FALSE(line->write(reinterpret_cast<const unsigned char*>("~"), 1, error));
    EXPECT_EQ(error, line->path() + ": the connection was closed by the far end");
    EXPECT_FALSE(line->isOpen());
}

TEST(NetworkLineData, TelnetCommandsThatTheLineDoesNotUseAreAnsweredOrPassedOverAndTheDataKept) {
    Bytes heard;
    peer::Peer far([&heard](int fd) {
        serve_telnet(fd, confirm_as_asked);
        const unsigned char I = telnet::IAC;
        peer::write_bytes(fd, b({I, telnet::DO, 37,  I,   telnet::WILL, 99, I,          telnet::NOP, '~', 'a',
                                 I, 0x10,       'b', I,   telnet::SB,   99, 1,          2,           I,   telnet::SE,
                                 I, telnet::SB, 44,  107, 0x30,         I,  telnet::SE, I,           I,   '\r'}));
        heard = peer::read_bytes(fd, 6 + 4, 1000);
    });
    auto line = line_to(far.address(), NetworkLine::Protocol::Rfc2217);
    std::string error;
    ASSERT_TRUE(line->open(error)) << error;
    std::string data;
    unsigned char buf[64];
    for (int i = 0; i < 10 && data.size() < 5; ++i) {
        std::size_t got = 0;
        if (line->read(buf, sizeof buf, got, 1000, error) != Line::Read::Data) {
            ADD_FAILURE() << error;
            break;
        }
        data.append(reinterpret_cast<char*>(buf), got);
    }
    EXPECT_EQ(data, b({'~', 'a', 'b', 0xFF, '\r'}));
    const unsigned char data2[] = {'~', 0xFF, '\r'};
    ASSERT_TRUE(line->write(data2, sizeof data2, error)) << error;
    far.join();
    EXPECT_EQ(heard, telnet::negotiation(telnet::WONT, 37) + telnet::negotiation(telnet::DONT, 99) +
                         b({'~', 0xFF, 0xFF, '\r'}));
    EXPECT_GE(line->ignoredCommands(), 4u);
}

// A terminal server that negotiates properly and then sends IAC NOP without end,
// faster than the line reads: dropping input before a round or a request ends
// within its bound, a stop request ends it at once, and once the server stops
// flooding a request is answered on time.
TEST(NetworkLineData, ATelnetCommandFloodHoldsNeitherTheDiscardNorAStop) {
    std::atomic<bool> flooding{true};
    std::atomic<bool> underway{false};
    Bytes heard;
    peer::Peer far([&](int fd) {
        serve_telnet(fd, confirm_as_asked);
        std::string nops;
        for (int i = 0; i < 131072; ++i) nops += b({telnet::IAC, telnet::NOP});
        const auto until = Clock::now() + std::chrono::seconds(20);
        std::size_t sent = 0;
        while (flooding && Clock::now() < until) {
            // One unbroken stream of pairs, whatever part of it each send takes.
            const std::size_t at = sent % nops.size();
            const ssize_t n = ::send(fd, nops.data() + at, nops.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                if (sent >= (std::size_t(1) << 20)) underway = true;
            } else {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 20);
            }
        }
        if (sent % 2 != 0) peer::write_bytes(fd, b({telnet::NOP}));  // the last pair whole
        heard = peer::read_bytes(fd, 4, 3000);
        peer::write_bytes(fd, "~ok\r");
        peer::read_bytes(fd, 1, 1000);
    });
    int wake[2];
    ASSERT_EQ(::pipe(wake), 0);
    auto line = line_to(far.address(), NetworkLine::Protocol::Rfc2217, 9600, wake[0]);
    std::string error;
    ASSERT_TRUE(line->open(error)) << error;
    const auto waitFrom = Clock::now();
    while (!underway && Clock::now() - waitFrom < std::chrono::seconds(5)) std::this_thread::yield();
    ASSERT_TRUE(underway);

    for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        line->discardInput();
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(NetworkLine::kDiscardMs + 400));
    }
    EXPECT_TRUE(line->isOpen());

    // The stop request, as SIGTERM makes it: the discard and the read that follow
    // return at once.
    ASSERT_EQ(::write(wake[1], "x", 1), 1);
    unsigned char buf[64];
    std::size_t got = 0;
    auto start = Clock::now();
    line->discardInput();
    EXPECT_EQ(line->read(buf, sizeof buf, got, 5000, error), Line::Read::Interrupted);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    char x;
    ASSERT_EQ(::read(wake[0], &x, 1), 1);

    // The server behaves again: the next request is answered within its time-out,
    // what was still on the way dropped or passed over.
    flooding = false;
    start = Clock::now();
    line->discardInput();
    ASSERT_TRUE(line->write(reinterpret_cast<const unsigned char*>("~20\r"), 4, error)) << error;
    std::string data;
    unsigned char block[512];  // as the poll loop reads
    while (Clock::now() - start < std::chrono::seconds(10) && (data.empty() || data.back() != '\r')) {
        if (line->read(block, sizeof block, got, 1000, error) == Line::Read::Data)
            data.append(reinterpret_cast<char*>(block), got);
    }
    EXPECT_EQ(data, "~ok\r");
    // The megabytes still on the way are read and passed over first: a build
    // that runs slower takes longer for them.
    EXPECT_LT(Clock::now() - start, kSlowBuild ? std::chrono::seconds(5) : std::chrono::seconds(1));
    far.join();
    EXPECT_EQ(heard, "~20\r");
    ::close(wake[0]);
    ::close(wake[1]);
}

TEST(NetworkLineData, ARawLineCarries0xFFAsItIs) {
    Bytes heard;
    peer::Peer far([&heard](int fd) {
        heard = peer::read_bytes(fd, 3, 1000);
        peer::write_bytes(fd, b({0xFF, 0xFF, 0x41}));
    });
    auto line = line_to(far.address(), NetworkLine::Protocol::Raw);
    std::string error;
    ASSERT_TRUE(line->open(error)) << error;
    const unsigned char out[] = {0x7E, 0xFF, 0x0D};
    ASSERT_TRUE(line->write(out, sizeof out, error));
    unsigned char buf[8];
    std::size_t got = 0;
    std::string data;
    while (data.size() < 3 && line->read(buf, sizeof buf, got, 1000, error) == Line::Read::Data)
        data.append(reinterpret_cast<char*>(buf), got);
    far.join();
    EXPECT_EQ(heard, b({0x7E, 0xFF, 0x0D}));
    EXPECT_EQ(data, b({0xFF, 0xFF, 0x41}));
}

// ---- against the simulator's TCP ports ----

std::string request(std::uint8_t cid1, std::uint8_t cid2) {
    const std::uint8_t info = 1;
    return frame::encode(0x20, 1, cid1, cid2, &info, 1);
}

// Everything that arrives within `ms` after the answer to a request began.
std::string answer_to(Line& line, const std::string& bytes, int ms = 2000) {
    std::string error;
    EXPECT_TRUE(line.write(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), error)) << error;
    std::string data;
    unsigned char buf[512];
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < deadline && (data.empty() || data.back() != '\r')) {
        std::size_t got = 0;
        if (line.read(buf, sizeof buf, got, 200, error) == Line::Read::Data)
            data.append(reinterpret_cast<char*>(buf), got);
    }
    return data;
}

TEST(NetworkLineSimulator, TelnetSetsTheFarPortAndCarriesNoiseWith0xFFByteForByte) {
    sim::Scenario s = sim::default_scenario();
    s.faults.at.push_back(sim::FaultAt{1, sim::FaultKind::Garbage});
    sim::TcpServer server(s, net::HostPort{"127.0.0.1", 0}, 1);
    std::string error;
    ASSERT_TRUE(server.start(error)) << error;
    auto line = line_to(net::HostPort{"127.0.0.1", server.port(0)}, NetworkLine::Protocol::Rfc2217, 19200);
    ASSERT_TRUE(line->open(error)) << error;
    EXPECT_EQ(server.settings(0).text(), "19200 8N1");

    // The noise before the first answer holds a 0xFF: it arrives once, as sent.
    sim::Plant same(s);
    const std::string req = request(0x40, 0x42);
    const std::string expected = same.answer(req);
    ASSERT_NE(expected.find('\xff'), std::string::npos);
    EXPECT_EQ(answer_to(*line, req), expected);
    // A 0xFF the line sends before a request reaches the unit as one noise byte,
    // and the request after it is answered.
    EXPECT_EQ(answer_to(*line, "\xff" + req), same.answer(req));
    EXPECT_EQ(server.plant(0).requests(), 2u);
}

TEST(NetworkLineSimulator, AnswersComeAtTheLinesPaceAndANewClientTakesThePortOver) {
    sim::TcpServer server(sim::default_scenario(), net::HostPort{"127.0.0.1", 0}, 2);
    server.pace_baud = 9600;
    std::string error;
    ASSERT_TRUE(server.start(error)) << error;
    ASSERT_NE(server.port(0), server.port(1));
    auto first = line_to(net::HostPort{"127.0.0.1", server.port(1)}, NetworkLine::Protocol::Raw);
    ASSERT_TRUE(first->open(error)) << error;

    const std::string req = request(0x41, 0x42);
    const auto start = Clock::now();
    const std::string answer = answer_to(*first, req);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(answer.empty());
    // Ten bit times per byte at 9600 baud, both ways: never sooner.
    const auto lineTime = std::chrono::microseconds((req.size() + answer.size()) * 10 * 1000000 / 9600);
    EXPECT_GE(took, lineTime);
    EXPECT_EQ(server.plant(1).requests(), 1u);
    EXPECT_EQ(server.plant(0).requests(), 0u);

    auto second = line_to(net::HostPort{"127.0.0.1", server.port(1)}, NetworkLine::Protocol::Raw);
    ASSERT_TRUE(second->open(error)) << error;
    EXPECT_EQ(answer_to(*second, req), answer);
    unsigned char buf[16];
    std::size_t got = 0;
    EXPECT_EQ(first->read(buf, sizeof buf, got, 2000, error), Line::Read::Lost);
    EXPECT_EQ(server.connections(1), 2u);
}

}  // namespace
