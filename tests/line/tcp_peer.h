// A scripted far end of a TCP line: it listens on a free loopback port and runs a
// script on the first connection it accepts, on a thread of its own. The script
// reads and writes with bounded waits, so a test that goes wrong fails instead of
// hanging.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "net/socket.h"

namespace peer {

using Bytes = std::string;

// Reads until `n` bytes came or `ms` passed; what came.
inline Bytes read_bytes(int fd, std::size_t n, int ms = 2000) {
    Bytes got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < n) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        char b[512];
        const ssize_t r = ::recv(fd, b, std::min(sizeof b, n - got.size()), 0);
        if (r <= 0) break;
        got.append(b, static_cast<std::size_t>(r));
    }
    return got;
}

// What arrives in one read within `ms` (empty: nothing, or the connection closed).
inline Bytes read_some(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return Bytes();
    char b[512];
    const ssize_t r = ::recv(fd, b, sizeof b, 0);
    return r > 0 ? Bytes(b, static_cast<std::size_t>(r)) : Bytes();
}

inline void write_bytes(int fd, const Bytes& b) {
    std::string error;
    EXPECT_EQ(net::send_all(fd, b.data(), b.size(), 2000, -1, error), net::Wait::Ready) << error;
}

class Peer {
public:
    using Script = std::function<void(int fd)>;

    explicit Peer(Script script) : script_(std::move(script)) {
        std::string error;
        std::uint16_t port = 0;
        const bool ok = net::listen_tcp(net::HostPort{"127.0.0.1", 0}, listen_, port, error);
        EXPECT_TRUE(ok) << error;
        port_ = port;
        thread_ = std::thread([this] {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) return;
            const int fd = ::accept(listen_, nullptr, nullptr);
            if (fd < 0) return;
            script_(fd);
            ::close(fd);
        });
    }
    ~Peer() {
        if (thread_.joinable()) thread_.join();
        ::close(listen_);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    std::uint16_t port() const { return port_; }
    net::HostPort address() const { return net::HostPort{"127.0.0.1", port_}; }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    Script script_;
    int listen_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace peer
