#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include "tests/support/temp_dir.h"

namespace nbtest {

namespace {

// Connects `fd` to 127.0.0.1:`port`; the descriptor, or -1 (and `fd` closed).
int connect_to(int fd, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int connect_loopback(int port) { return connect_to(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), port); }

int connect_loopback(int port, const std::string& from) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in b{};
    b.sin_family = AF_INET;
    if (fd < 0 || inet_pton(AF_INET, from.c_str(), &b.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return connect_to(fd, port);
}

namespace {

// Whether `all` holds a reply's headers and the body they announce.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool chunked(const std::string& head) {
    return lower(head).find("\r\ntransfer-encoding: chunked") != std::string::npos;
}

// A chunked body's bytes; false when it is not whole.
bool dechunk(const std::string& body, std::string& out) {
    out.clear();
    std::size_t at = 0;
    for (;;) {
        const std::size_t eol = body.find("\r\n", at);
        if (eol == std::string::npos) return false;
        const std::size_t size = std::strtoul(body.c_str() + at, nullptr, 16);
        if (size == 0) return body.compare(eol + 2, 2, "\r\n") == 0;
        if (body.size() < eol + 2 + size + 2) return false;
        out.append(body, eol + 2, size);
        at = eol + 2 + size + 2;
    }
}

bool whole_reply(const std::string& all) {
    const std::size_t end = all.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const std::string head = lower(all.substr(0, end));
    std::string body;
    if (chunked(head)) return dechunk(all.substr(end + 4), body);
    const std::size_t at = head.find("\r\ncontent-length:");
    return at != std::string::npos && all.size() - end - 4 >= std::strtoul(head.c_str() + at + 17, nullptr, 10);
}

}  // namespace

bool http_exchange(int port, const std::string& request, HttpReply& reply, std::string& error, int timeoutMs,
                   bool waitForClose) {
    reply = HttpReply{};
    const int fd = connect_loopback(port);
    if (fd < 0) {
        error = "cannot connect";
        return false;
    }
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        error = "cannot send";
        return false;
    }
    std::string all;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
            ::close(fd);
            if (waitForClose && whole_reply(all)) break;  // a whole reply, on a connection kept open
            error = "no whole reply in time: " + all.substr(0, 64);
            return false;
        }
        char buf[8192];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            reply.closed = true;
            break;
        }
        all.append(buf, static_cast<std::size_t>(n));
        if (!waitForClose && whole_reply(all)) break;
    }
    ::close(fd);
    const std::size_t end = all.find("\r\n\r\n");
    if (all.compare(0, 7, "HTTP/1.") != 0 || end == std::string::npos) {
        error = "not an HTTP reply: " + all.substr(0, 64);
        return false;
    }
    reply.status = std::atoi(all.c_str() + 9);
    reply.headers = all.substr(0, end);
    reply.body = all.substr(end + 4);
    if (chunked(reply.headers) && !reply.body.empty()) {  // (an answer to HEAD has none)
        std::string body;
        if (!dechunk(reply.body, body)) {
            error = "a chunked body cut short";
            return false;
        }
        reply.body = std::move(body);
    }
    return true;
}

bool http_request(int port, const std::string& method, const std::string& path, HttpReply& reply, std::string& error,
                  int timeoutMs) {
    return http_exchange(port, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", reply,
                         error, timeoutMs);
}

void slow_posts(int port, int n, const std::atomic<bool>& over, std::atomic<int>& refused) {
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
        const int fd = connect_loopback(port);
        const std::string head = "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\n";
        if (fd >= 0) ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        fds.push_back(fd);
    }
    std::vector<std::string> got(fds.size());
    while (!over) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i] < 0) continue;
            ::send(fds[i], "a", 1, MSG_NOSIGNAL);
            char buf[4096];
            ssize_t r;
            while ((r = ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT)) > 0)
                got[i].append(buf, static_cast<std::size_t>(r));
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                if (got[i].compare(0, 12, "HTTP/1.1 405") == 0) ++refused;
                ::close(fds[i]);
                fds[i] = -1;
            }
        }
        for (int t = 0; t < 9 && !over; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
}

void silent_clients(int port, int n, const std::atomic<bool>& over, std::atomic<int>& cut) {
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) fds.push_back(connect_loopback(port));
    while (!over) {
        for (int& fd : fds) {
            char c;
            if (fd < 0 || ::recv(fd, &c, 1, MSG_DONTWAIT) == 0) {  // cut: back at once
                if (fd >= 0) {
                    ++cut;
                    ::close(fd);
                }
                fd = connect_loopback(port);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
}

int run_with_input(const std::string& command, const std::string& input, std::string& output) {
    static int serial = 0;
    const std::string base = testtmp::path("zemp-nb-run-" + std::to_string(++serial));
    std::ofstream(base + ".in") << input;
    const std::string full = command + " < " + base + ".in > " + base + ".out 2>&1";
    const int st = std::system(full.c_str());
    std::ifstream in(base + ".out");
    std::ostringstream text;
    text << in.rdbuf();
    output = text.str();
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace nbtest
