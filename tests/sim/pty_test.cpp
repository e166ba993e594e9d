// The plant served on a real pseudo-terminal, as the serial code meets it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "frame/frame_codec.h"
#include "sim/pty_server.h"

namespace {

// Puts a simulated plant behind a pseudo-terminal and talks to it through the path a serial client
// would open. Frames built by request() go out through write_all() and come back through
// read_frame(); the bytes to expect come from a second plant in the test process, built from the
// same scenario and given the same requests in the same order. The server has to be started before
// its path is opened, and stopping it hangs up the descriptor the client still holds.
std::string request(std::uint8_t cid1, std::uint8_t cid2, std::vector<std::uint8_t> info = {}) {
    return frame::encode(0x20, 1, cid1, cid2, info.data(), info.size());
}

int open_port(const std::string& path) { return ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }

// Returns void because ASSERT_GT leaves the function with a plain return; the caller carries on
// after a failure. The port is non-blocking, so a full buffer makes write() return -1 and fails
// here instead of waiting.
void write_all(int fd, const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        ASSERT_GT(n, 0) << std::strerror(errno);
        at += static_cast<std::size_t>(n);
    }
}

// Reads up to and including the next '\r', giving up after the time-out.
std::string read_frame(int fd, int timeoutMs = 5000) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.empty() || got.back() != '\r') {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char c;
        // One byte at a time, so whatever follows the carriage return stays queued for the next
        // call.
        const ssize_t n = ::read(fd, &c, 1);
        if (n <= 0) break;
        got += c;
    }
    return got;
}

class PtyServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(server.start(error)) << error;
        ASSERT_FALSE(server.path().empty());
        fd = open_port(server.path());
        ASSERT_GE(fd, 0) << server.path() << ": " << std::strerror(errno);
    }
    void TearDown() override {
        if (fd >= 0) ::close(fd);
        server.stop();
    }

    sim::Plant reference{sim::default_scenario()};
    sim::PtyServer server{sim::default_scenario()};
    int fd = -1;
};

TEST_F(PtyServerTest, AnswersRequestsThroughThePseudoTerminal) {
    const std::string ac = request(0x40, 0x42, {0x01});
    write_all(fd, ac);
    const std::string answer = read_frame(fd);
    EXPECT_EQ(answer, reference.answer(ac));
    EXPECT_NE(answer.find('\r'), std::string::npos) << "the carriage return arrives untranslated";

    // Two requests in one write, the second cut in pieces, noise before it.
    const std::string rc = request(0x41, 0x42), dc = request(0x42, 0x44, {0xFF});
    // The noise and the first 7 bytes of dc arrive together with rc, so the server has to answer
    // rc while it keeps the start of dc until the rest is written. The count of 3 at the end shows
    // that noise is no request and that the cut one counts once.
    write_all(fd, rc + "\x01\xfe" + dc.substr(0, 7));
    EXPECT_EQ(read_frame(fd), reference.answer(rc));
    write_all(fd, dc.substr(7));
    EXPECT_EQ(read_frame(fd), reference.answer(dc));
    EXPECT_EQ(server.plant().requests(), 3u);
}

TEST_F(PtyServerTest, ServesAPortThatIsClosedAndOpenedAgain) {
    ::close(fd);
    fd = open_port(server.path());
    ASSERT_GE(fd, 0);
    const std::string r = request(0x40, 0x47);
    write_all(fd, r);
    EXPECT_EQ(read_frame(fd), reference.answer(r));
}

TEST_F(PtyServerTest, StoppingTakesTheLineAway) {
    server.stop();
    pollfd p{fd, POLLIN, 0};
    // POLLHUP and POLLERR are reported though only POLLIN is asked for, so poll() returns 1 even
    // with nothing to read.
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_NE(p.revents & (POLLHUP | POLLERR), 0);
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == EIO)) << n << " " << std::strerror(errno);
    server.stop();  // a second stop is harmless
}

TEST(PtyServerPacing, SendsNoFasterThanTheLine) {
    sim::PtyServer server(sim::default_scenario());
    server.pace_baud = 2400;
    std::string error;
    ASSERT_TRUE(server.start(error)) << error;
    const int fd = open_port(server.path());
    ASSERT_GE(fd, 0);
    const std::string r = request(0x41, 0x42);
    const auto start = std::chrono::steady_clock::now();
    write_all(fd, r);
    const std::string answer = read_frame(fd);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(answer, sim::Plant(sim::default_scenario()).answer(r));
    // Ten bit times per byte; the first byte may go out at once.
    const auto least = std::chrono::microseconds(10 * 1000000LL * static_cast<long long>(answer.size() - 1) / 2400);
    // A 25-byte answer, for example, has 24 paced bytes: 24 * 10 bits at 2400 baud take at least
    // 100 ms.
    EXPECT_GE(took, least);
    ::close(fd);
    server.stop();
}

}  // namespace
