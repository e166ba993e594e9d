/*
 * Serves the control socket from one thread that polls a wake pipe, the listening socket and the
 * connected clients. start() prepares the path, the rights and the pipe, and creates the thread
 * last; stop() writes to the pipe, joins the thread and only then closes what it used. Each client
 * moves from reading its request, through sending the reply, to draining what it still sends,
 * under one deadline set when it is accepted. Requests are answered inside the loop, so a slow
 * provider call holds up the other clients.
 */
#include "ctl/ctl_server.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <grp.h>
#include <list>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include <json/reader.h>

namespace {

using Clock = std::chrono::steady_clock;

bool fillAddress(const std::string& path, sockaddr_un& addr, std::string& error) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        error = "control socket path \"" + path + "\" is empty or too long";
        return false;
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

// One connection and how far it has come: `answered` false while the request is read, true while
// `out` is sent, then `draining`. It does not close `fd` itself; serve() does that wherever a
// client is dropped.
struct Client {
    int fd = -1;
    std::string in;
    std::string out;
    std::size_t sent = 0;
    bool answered = false;
    bool draining = false;  // reply sent: what it still sends is read and dropped
    Clock::time_point deadline;
};

std::string replyLine(const CtlReply& r) {
    Json::Value v(Json::objectValue);
    v["ok"] = r.ok;
    if (r.ok)
        v["result"] = r.result;
    else
        v["error"] = r.error;
    return ctlLine(v) + "\n";
}

}  // namespace

CtlServer::~CtlServer() { stop(); }

bool CtlServer::start(const CtlServerOptions& options, CtlProvider& provider, std::string& error) {
    stop();
    options_ = options;
    // Only the address is kept: the provider must outlive the thread, that is, last until stop()
    // has returned.
    provider_ = &provider;
    sockaddr_un addr;
    if (!fillAddress(options_.path, addr, error)) return false;

    // To chown this value means leave the group unchanged; it stands for no group asked for.
    gid_t gid = static_cast<gid_t>(-1);
    if (!options_.group.empty()) {
        std::vector<char> buf(16384);
        group g, *found = nullptr;
        // A name that matches no group is not an error to getgrnam_r: it returns 0 and leaves
        // `found` null, so both are tested.
        if (getgrnam_r(options_.group.c_str(), &g, buf.data(), buf.size(), &found) != 0 || !found) {
            error = "control socket: unknown group \"" + options_.group + "\"";
            return false;
        }
        gid = found->gr_gid;
    }

    struct stat st;
    // lstat does not follow a symbolic link, so a link at this path counts as something other than
    // a socket and is left alone.
    if (::lstat(options_.path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = "control socket " + options_.path + ": exists and is not a socket";
            return false;
        }
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The probe sends nothing and is closed at once; a CtlServer on the other end reads the
        // end of input and drops it.
        const bool answered = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        if (probe >= 0) ::close(probe);
        if (answered) {
            error = "control socket " + options_.path + ": another program answers on it";
            return false;
        }
        ::unlink(options_.path.c_str());
    }

    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_ < 0) {
        error = std::string("control socket: ") + strerror(errno);
        return false;
    }
    // Its rights are set at once after it is made (the process's mask is not
    // touched: other threads create files meanwhile); connecting needs write
    // permission, which the usual mask gives nobody but the owner before that.
    const int bound = ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // The order matters: nobody can connect before listen, and by then group and mode are set. The
    // path is removed on failure only if this bind made it, so a file of another program stays.
    if (bound != 0 ||
        (gid != static_cast<gid_t>(-1) && ::chown(options_.path.c_str(), static_cast<uid_t>(-1), gid) != 0) ||
        ::chmod(options_.path.c_str(), 0660) != 0 || ::listen(listen_, 16) != 0) {
        error = "control socket " + options_.path + ": " + strerror(errno);
        if (bound == 0) ::unlink(options_.path.c_str());
        ::close(listen_);
        listen_ = -1;
        return false;
    }
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = std::string("control socket: ") + strerror(errno);
        ::unlink(options_.path.c_str());
        ::close(listen_);
        listen_ = -1;
        return false;
    }
    // Started last, since serve() reads the descriptors, options and provider without a lock; they
    // stay unchanged until stop() has joined it.
    thread_ = std::thread([this] { serve(); });
    return true;
}

// May be called twice or without a start: the -1 marks and joinable() make each step happen once.
// The descriptors are closed after the join, so the thread never polls a closed one. The join
// waits for a provider call under way, so a provider must not call this from within a request.
void CtlServer::stop() {
    if (thread_.joinable()) {
        const char c = 0;
        (void)!::write(wake_[1], &c, 1);
        thread_.join();
    }
    for (int& fd : wake_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    if (listen_ >= 0) {
        ::close(listen_);
        ::unlink(options_.path.c_str());
        listen_ = -1;
    }
}

void CtlServer::serve() {
    std::list<Client> clients;
    for (;;) {
        // Rebuilt each round: slot 0 is the wake pipe, slot 1 the listener, and the clients follow
        // from slot 2 in list order.
        std::vector<pollfd> fds;
        fds.push_back({wake_[0], POLLIN, 0});
        fds.push_back({listen_, POLLIN, 0});
        auto now = Clock::now();
        auto next = now + std::chrono::seconds(60);
        for (auto& c : clients) {
            fds.push_back({c.fd, static_cast<short>(c.answered && !c.draining ? POLLOUT : POLLIN), 0});
            next = std::min(next, c.deadline);
        }
        // The cast rounds down, so 1 ms is added: with 4999.6 ms left it waits 5000, not 4999, and
        // does not wake just short of the deadline.
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, wait)));
        if (ready < 0 && errno != EINTR) break;
        if (fds[0].revents) break;

        std::size_t i = 2;
        now = Clock::now();
        for (auto it = clients.begin(); it != clients.end(); ++i) {
            Client& c = *it;
            bool done = false;
            const short revents = fds[i].revents;
            if (c.draining && revents) {
                // Closing with its bytes unread would reset the connection and
                // could lose the reply on the way: they are read to its end.
                char buf[1024];
                const ssize_t k = ::recv(c.fd, buf, sizeof buf, 0);
                done = k == 0 || (k < 0 && errno != EAGAIN && errno != EINTR);
            } else if (!c.answered && revents) {
                char buf[1024];
                const ssize_t k = ::recv(c.fd, buf, sizeof buf, 0);
                if (k <= 0) {
                    done = k == 0 || (errno != EAGAIN && errno != EINTR);
                } else {
                    c.in.append(buf, static_cast<std::size_t>(k));
                    const auto nl = c.in.find('\n');
                    CtlReply reply;
                    if (nl == std::string::npos && c.in.size() > kCtlMaxRequest) {
                        reply = CtlReply::refused("request longer than " + std::to_string(kCtlMaxRequest) + " bytes");
                        c.answered = true;
                    } else if (nl != std::string::npos) {
                        // One read can bring the newline together with too many bytes: 4000 held
                        // and 1024 more, with the newline at 4500, is refused here. Exactly 4096
                        // bytes before the newline pass.
                        if (nl > kCtlMaxRequest) {
                            reply =
                                CtlReply::refused("request longer than " + std::to_string(kCtlMaxRequest) + " bytes");
                        } else {
                            Json::Value request;
                            Json::CharReaderBuilder rb;
                            rb["collectComments"] = false;
                            std::string errs;
                            std::unique_ptr<Json::CharReader> reader(rb.newCharReader());
                            // The reader throws past its nesting limit: that too is
                            // a request refused, never the end of the server.
                            bool parsed = false;
                            try {
                                parsed = reader->parse(c.in.data(), c.in.data() + nl, &request, &errs);
                            } catch (const std::exception&) {
                                parsed = false;
                            }
                            if (!parsed)
                                reply = CtlReply::refused("a request is one JSON object on one line");
                            else
                                reply = ctlAnswer(request, *provider_);
                        }
                        c.answered = true;
                    }
                    if (c.answered) {
                        c.out = replyLine(reply);
                        c.in.clear();
                    }
                }
            } else if (c.answered && revents) {
                const ssize_t k = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
                if (k > 0) c.sent += static_cast<std::size_t>(k);
                if (k < 0 && errno != EAGAIN && errno != EINTR) {
                    done = true;
                } else if (c.sent >= c.out.size()) {
                    ::shutdown(c.fd, SHUT_WR);
                    c.draining = true;
                }
            }
            // Tested after the client's own event, so a reply that became ready past the deadline
            // still gets one send before the close.
            if (now >= c.deadline) done = true;
            if (done) {
                ::close(c.fd);
                // erase returns the next client while the loop still advances `i`, which keeps
                // clients and poll slots in step.
                it = clients.erase(it);
            } else {
                ++it;
            }
        }

        if (fds[1].revents) {
            for (;;) {
                const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) break;
                // Accepted and closed rather than left waiting: a queued connection would keep the
                // listener readable and make each poll return at once.
                if (clients.size() >= options_.maxClients) {
                    ::close(fd);
                    continue;
                }
                Client c;
                c.fd = fd;
                c.deadline = Clock::now() + options_.clientTimeout;
                clients.push_back(std::move(c));
            }
        }
    }
    for (auto& c : clients) ::close(c.fd);
}
