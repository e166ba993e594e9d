// TCP on loopback or a site's network: addresses as people write them, and the
// few socket operations the lines and the simulator share. Every wait is a
// poll() with a time-out that also watches an optional wake descriptor (a stop
// request), so nothing here blocks without bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace net {

// "HOST:PORT", with an IPv6 address in brackets ("[::1]:4001").
struct HostPort {
    std::string host;
    std::uint16_t port = 0;
    std::string text() const;  // as written back: "[::1]:4001", "10.0.0.7:4001"
};

// False with a one-line reason: no ':', an empty host, a port that is not a number
// from `minPort` to 65535.
bool parse_host_port(const std::string& text, HostPort& out, std::string& error, unsigned minPort = 1);

enum class Wait { Ready, Timeout, Woken, Failed };

// Connects to the first of the host's addresses that answers, within `timeoutMs`
// in all. On success `fd` is a non-blocking, close-on-exec socket with Nagle's
// delay off (a request goes out at once). Woken: the wake descriptor became
// readable first. Otherwise `error` holds the reason ("Connection refused", "no
// answer within 3 s", "unknown host (...)").
Wait connect_tcp(const HostPort& to, int timeoutMs, int wakeFd, int& fd, std::string& error);

// A listening socket on the address (port 0: any free one), non-blocking and
// close-on-exec; `bound` is the port it got.
bool listen_tcp(const HostPort& at, int& fd, std::uint16_t& bound, std::string& error);

// Sends every byte, waiting for room at most `timeoutMs` in all. Failed: the
// connection broke (reason in `error`); Timeout: the peer takes no more bytes.
Wait send_all(int fd, const void* bytes, std::size_t length, int timeoutMs, int wakeFd, std::string& error);

// Waits until `fd` is readable (or hung up) for at most `timeoutMs` (-1: no bound).
Wait wait_readable(int fd, int timeoutMs, int wakeFd);

}  // namespace net
