/*
 * Opens, accepts and feeds TCP sockets under a time limit, with a second descriptor that can
 * interrupt the waiting. Addresses go from text through parse_host_port into a HostPort, which
 * connect_tcp or listen_tcp resolves and turns into a non-blocking, close-on-exec socket that the
 * caller then owns. Blocking is left to one poll loop, wait_for, behind connecting, sending and
 * wait_readable. Its Wait result tells readiness, timeout, a stop request and failure apart. No
 * state is kept between calls; the wake descriptor is only polled and not drained, so once
 * readable it ends later waits too.
 */
#include "net/socket.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace net {

namespace {

using Clock = std::chrono::steady_clock;

// Clamps at 0 because poll() takes a negative timeout as "wait forever". The cast drops fractions:
// with 0.9 ms left the result is 0, and poll() returns at once.
int ms_left(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits for `events` on `fd` until the deadline.
Wait wait_for(int fd, short events, Clock::time_point deadline, bool unbounded, int wakeFd) {
    // Each pass works out the remaining time afresh, so repeated signals cannot stretch the
    // deadline.
    for (;;) {
        pollfd p[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
        const int r = ::poll(p, wakeFd >= 0 ? 2 : 1, unbounded ? -1 : ms_left(deadline));
        if (r < 0) {
            // A signal: a stop request also makes the wake descriptor readable.
            if (errno == EINTR) continue;
            return Wait::Failed;
        }
        if (r == 0) return Wait::Timeout;
        // The wake descriptor is tested first, so a stop request wins when both are readable.
        // Ready also covers POLLERR and POLLHUP on `fd`; the caller's next socket call has to find
        // the error.
        if (wakeFd >= 0 && (p[1].revents & POLLIN)) return Wait::Woken;
        return Wait::Ready;
    }
}

}  // namespace

// Brackets a host containing a colon so that parse_host_port can read the text back: host "::1"
// with port 80 gives "[::1]:80".
std::string HostPort::text() const {
    const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return h + ":" + std::to_string(port);
}

// Leaves `out` untouched on failure. The host is checked only for being non-empty; whether it
// exists shows when it is resolved.
bool parse_host_port(const std::string& text, HostPort& out, std::string& error, unsigned minPort) {
    std::string host, port;
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            error = "\"" + text + "\" is not [ADDRESS]:PORT";
            return false;
        }
        // For "[::1]:80" the bracket closes at index 4: the host is the 3 characters from index 1,
        // the port starts at index 6.
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const std::size_t colon = text.rfind(':');
        if (colon == std::string::npos) {
            error = "\"" + text + "\" is not HOST:PORT";
            return false;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        // The split is at the last colon, so a bare "::1:80" leaves "::1" as host. It is refused
        // because the port could equally be part of the address.
        if (host.find(':') != std::string::npos) {
            error = "\"" + text + "\": write an IPv6 address in brackets, [ADDRESS]:PORT";
            return false;
        }
    }
    if (host.empty()) {
        error = "\"" + text + "\" names no host";
        return false;
    }
    char* end = nullptr;
    errno = 0;
    // strtoul would accept signs and leading blanks, so anything but digits becomes 65536, just
    // past the range test below. A number too long for unsigned long sets errno, which is why
    // errno is cleared first.
    const unsigned long n = port.empty() || port.find_first_not_of("0123456789") != std::string::npos
                                ? 0x10000UL
                                : std::strtoul(port.c_str(), &end, 10);
    if (errno != 0 || n < minPort || n > 65535) {
        error = "\"" + text + "\": the port must be a number from " + std::to_string(minPort) + " to 65535";
        return false;
    }
    out.host = host;
    out.port = static_cast<std::uint16_t>(n);
    return true;
}

// Tries the resolved addresses in order until one connects. `fd` is -1 unless the result is Ready.
Wait connect_tcp(const HostPort& to, int timeoutMs, int wakeFd, int& fd, std::string& error) {
    fd = -1;
    // One deadline covers the lookup and all addresses together, so a silent first address can use
    // up the time of the rest.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(to.port);
    const int gai = ::getaddrinfo(to.host.c_str(), service.c_str(), &hints, &found);
    if (gai != 0) {
        error = std::string("unknown host (") + (gai == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(gai)) + ")";
        return Wait::Failed;
    }
    std::string last = "no address";
    Wait result = Wait::Failed;
    for (addrinfo* a = found; a; a = a->ai_next) {
        const int s = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (s < 0) {
            last = std::strerror(errno);
            continue;
        }
        int rc = ::connect(s, a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            const Wait w = wait_for(s, POLLOUT, deadline, false, wakeFd);
            if (w == Wait::Ready) {
                int soError = 0;
                socklen_t len = sizeof soError;
                // Writability only says that the connection attempt has ended; SO_ERROR says
                // whether it succeeded.
                rc = ::getsockopt(s, SOL_SOCKET, SO_ERROR, &soError, &len) == 0 && soError == 0 ? 0 : -1;
                if (rc != 0) errno = soError ? soError : errno;
            } else {
                ::close(s);
                if (w == Wait::Woken) {
                    ::freeaddrinfo(found);
                    error = "stopped";
                    return Wait::Woken;
                }
                char within[48];
                std::snprintf(within, sizeof within, "no answer within %g s", timeoutMs / 1000.0);
                last = w == Wait::Timeout ? std::string(within) : std::string(std::strerror(errno));
                result = w == Wait::Timeout ? Wait::Timeout : Wait::Failed;
                if (ms_left(deadline) == 0) break;
                continue;
            }
        }
        if (rc != 0) {
            last = std::strerror(errno);
            ::close(s);
            continue;
        }
        // Sends small writes at once instead of holding them back until earlier data is
        // acknowledged.
        const int one = 1;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fd = s;
        ::freeaddrinfo(found);
        return Wait::Ready;
    }
    ::freeaddrinfo(found);
    error = last;
    return result;
}

// Listens on the first resolved address that can be bound, one socket in all. `fd` stays -1 on
// failure.
bool listen_tcp(const HostPort& at, int& fd, std::uint16_t& bound, std::string& error) {
    fd = -1;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(at.port);
    const int gai = ::getaddrinfo(at.host.c_str(), service.c_str(), &hints, &found);
    if (gai != 0) {
        error = "cannot listen on " + at.text() + ": unknown host (" +
                (gai == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(gai)) + ")";
        return false;
    }
    std::string last = "no address";
    for (addrinfo* a = found; a; a = a->ai_next) {
        const int s = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (s < 0) {
            last = std::strerror(errno);
            continue;
        }
        // Lets a restarted program bind while connections of its predecessor linger in TIME_WAIT.
        const int one = 1;
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(s, a->ai_addr, a->ai_addrlen) != 0 || ::listen(s, 8) != 0) {
            last = std::strerror(errno);
            ::close(s);
            continue;
        }
        // Reads the port back from the socket: with port 0 the system picks one, and `bound` is
        // how the caller learns it.
        sockaddr_storage name{};
        socklen_t len = sizeof name;
        ::getsockname(s, reinterpret_cast<sockaddr*>(&name), &len);
        bound = name.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&name)->sin6_port)
                                           : ntohs(reinterpret_cast<sockaddr_in*>(&name)->sin_port);
        fd = s;
        ::freeaddrinfo(found);
        return true;
    }
    ::freeaddrinfo(found);
    error = "cannot listen on " + at.text() + ": " + last;
    return false;
}

// Expects a non-blocking `fd`, since the deadline and the wake descriptor are consulted only when
// send() would block. The timeout covers the whole buffer. After any result but Ready, part of the
// bytes may already be sent, and how many is not reported.
Wait send_all(int fd, const void* bytes, std::size_t length, int timeoutMs, int wakeFd, std::string& error) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const auto* p = static_cast<const unsigned char*>(bytes);
    std::size_t done = 0;
    while (done < length) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end
        // the process.
        const ssize_t n = ::send(fd, p + done, length - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            error = std::strerror(errno);
            return Wait::Failed;
        }
        const Wait w = wait_for(fd, POLLOUT, deadline, false, wakeFd);
        if (w == Wait::Timeout) {
            error = "the peer takes no more bytes";
            return Wait::Timeout;
        }
        if (w == Wait::Woken) {
            error = "stopped";
            return Wait::Woken;
        }
        if (w == Wait::Failed) {
            error = std::strerror(errno);
            return Wait::Failed;
        }
    }
    return Wait::Ready;
}

// A negative timeout waits without limit and 0 just checks. Ready can also mean that the peer hung
// up, which the following read reveals.
Wait wait_readable(int fd, int timeoutMs, int wakeFd) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    return wait_for(fd, POLLIN, deadline, timeoutMs < 0, wakeFd);
}

}  // namespace net
