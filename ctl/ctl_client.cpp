/*
 * Sends one JSON request over a Unix stream socket and waits for its one-line reply, all on the
 * calling thread. The outcome of the connect decides between NotRunning and Denied. After it, a
 * single poll loop writes the whole request first and then reads up to a newline, both under one
 * deadline. `reply` is meaningful only with Answered; the other results leave their reason in
 * `error`.
 */
#include "ctl/ctl_client.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <json/reader.h>

#include "ctl/ctl_protocol.h"

namespace {

using Clock = std::chrono::steady_clock;

// Replies are bounded too: a status of many plants is large, but not this.
constexpr std::size_t kMaxReply = 16 * 1024 * 1024;

}  // namespace

CtlCall ctlCall(const std::string& path, const Json::Value& request, std::chrono::milliseconds timeout,
                Json::Value& reply, std::string& error) {
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The path needs a terminating zero after it, which the memset has already put there: a path
    // as long as sun_path is refused, one byte less fits.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        error = "socket path \"" + path + "\" is empty or too long";
        return CtlCall::NotRunning;
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + strerror(errno);
        return CtlCall::Failed;
    }
    // Closes the socket on every return below, so that no exit needs its own close.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        const int e = errno;
        error = strerror(e);
        return e == EACCES || e == EPERM ? CtlCall::Denied : CtlCall::NotRunning;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    const auto deadline = Clock::now() + timeout;
    const std::string out = ctlLine(request) + "\n";
    std::size_t sent = 0;
    std::string in;
    for (;;) {
        // Whole milliseconds, rounded down: 0.9 ms left counts as 0 and ends the wait. It is
        // worked out again each round, so a trickle of bytes or a signal does not extend the
        // time-out.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            error = "no reply within " + std::to_string(timeout.count() / 1000) + " s";
            return CtlCall::Failed;
        }
        pollfd p{fd, static_cast<short>(sent < out.size() ? POLLOUT : POLLIN), 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        if (sent < out.size()) {
            const ssize_t k = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (k < 0 && errno != EAGAIN && errno != EINTR) break;
            if (k > 0) sent += static_cast<std::size_t>(k);
            continue;
        }
        char buf[65536];
        const ssize_t k = ::recv(fd, buf, sizeof buf, 0);
        if (k < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (k <= 0) break;
        in.append(buf, static_cast<std::size_t>(k));
        if (in.size() > kMaxReply) {
            error = "reply longer than " + std::to_string(kMaxReply) + " bytes";
            return CtlCall::Failed;
        }
        const auto nl = in.find('\n');
        if (nl == std::string::npos) continue;
        Json::CharReaderBuilder rb;
        std::string errs;
        std::unique_ptr<Json::CharReader> reader(rb.newCharReader());
        bool parsed = false;
        try {
            parsed = reader->parse(in.data(), in.data() + nl, &reply, &errs);
        } catch (const std::exception&) {
            parsed = false;  // nested beyond the reader's limit
        }
        // The object test comes first, since looking up a member by name in an array or a number
        // throws.
        if (!parsed || !reply.isObject() || !reply["ok"].isBool()) {
            error = "the reply is not the control protocol's";
            return CtlCall::Failed;
        }
        return CtlCall::Answered;
    }
    error = "the connection closed without a reply";
    return CtlCall::Failed;
}
