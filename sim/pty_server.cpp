/*
 * Plays a unit behind a pseudo-terminal. start() opens the master, the slave and a wake pipe and
 * launches one thread, which runs serve() until stop() writes to the pipe. Bytes from the master
 * go through an assembler; each completed frame goes either to the plant, whose answer send()
 * writes at once, or to the replay, whose chunks wait in a queue for their time. Both threads use
 * the descriptors without a lock, so they are opened before the thread starts and closed after it
 * is joined.
 */
#include "sim/pty_server.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>

#include "frame/frame_codec.h"

namespace sim {

namespace {

std::string why(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Leaves -1 behind, so a second call does nothing. closeAll() relies on this to clean up after a
// half-finished start() as well as after repeated stop() calls.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

PtyServer::PtyServer(Scenario scenario) : plant_(std::move(scenario)) {}

PtyServer::~PtyServer() { stop(); }

void PtyServer::closeAll() {
    close_fd(slave_);
    close_fd(master_);
    close_fd(wake_[0]);
    close_fd(wake_[1]);
}

bool PtyServer::start(std::string& error) {
    // The thread stays joinable until stop() joins it, even when serve() has already returned, so
    // a restart needs a stop() first.
    if (thread_.joinable()) {
        error = "pty server: already started";
        return false;
    }
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0) {
        error = why("pty server: posix_openpt");
        return false;
    }
    char name[128];
    if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 || ::ptsname_r(master_, name, sizeof name) != 0) {
        error = why("pty server: cannot unlock the pseudo-terminal");
        closeAll();
        return false;
    }
    path_ = name;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    if (slave_ < 0 || ::tcgetattr(slave_, &tio) != 0) {
        error = why(("pty server: " + path_).c_str());
        closeAll();
        return false;
    }
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    // The master must not block: when the pty is full, send() needs EAGAIN from write() so that it
    // waits in poll(), where the wake pipe can end the wait. A blocking write would hold up
    // stop().
    if (::tcsetattr(slave_, TCSANOW, &tio) != 0 || ::fcntl(master_, F_SETFD, FD_CLOEXEC) != 0 ||
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
        error = why("pty server: cannot set up the pseudo-terminal");
        closeAll();
        return false;
    }
    // The thread works on these copies, so changing the public settings while it runs has no
    // effect until the next start().
    replay_ = replay;
    unitBaud_ = unit_baud;
    baud_ = replay_ ? 0 : pace_baud;
    std::promise<void> running;
    std::future<void> ready = running.get_future();
    thread_ = std::thread([this, running = std::move(running)]() mutable {
        running.set_value();
        serve();
    });
    ready.wait();
    return true;
}

void PtyServer::stop() {
    if (thread_.joinable()) {
        const char b = 1;
        // The byte is never read out, so the pipe stays readable and whichever wait the thread
        // reaches next ends too. Joining comes before closeAll() because the thread still uses the
        // descriptors.
        while (::write(wake_[1], &b, 1) < 0 && errno == EINTR) {}
        thread_.join();
    }
    closeAll();
}

unsigned PtyServer::lineBaud() const {
    termios tio{};
    if (slave_ < 0 || ::tcgetattr(slave_, &tio) != 0) return 0;
    switch (::cfgetospeed(&tio)) {
        case B1200: return 1200;
        case B2400: return 2400;
        case B4800: return 4800;
        case B9600: return 9600;
        case B19200: return 19200;
        case B38400: return 38400;
        case B57600: return 57600;
        case B115200: return 115200;
        case B230400: return 230400;
        default: return 0;
    }
}

// A negative `ns` waits without limit. A failure other than an interruption also returns true, so
// the callers stop rather than go on.
bool PtyServer::waitWake(long long ns) {
    pollfd p{wake_[0], POLLIN, 0};
    timespec t{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    for (;;) {
        const int r = ::ppoll(&p, 1, ns < 0 ? nullptr : &t, nullptr);
        if (r < 0 && errno == EINTR) continue;
        return r != 0;
    }
}

bool PtyServer::send(const std::string& bytes) {
    using clock = std::chrono::steady_clock;
    // One byte per ten bit times (start, eight data bits, stop) when paced.
    const std::size_t chunk = baud_ ? 1 : bytes.size();
    // Ten bits in nanoseconds: at 9600 baud 10000000000 / 9600 gives 1041666 ns a byte.
    const auto byteTime = std::chrono::nanoseconds(baud_ ? 10000000000LL / baud_ : 0);
    auto due = clock::now();
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        if (baud_) {
            const auto now = clock::now();
            if (due > now && waitWake(std::chrono::duration_cast<std::chrono::nanoseconds>(due - now).count()))
                return false;
        }
        const std::size_t n = std::min(chunk, bytes.size() - sent);
        const ssize_t w = ::write(master_, bytes.data() + sent, n);
        if (w > 0) {
            sent += static_cast<std::size_t>(w);
            // The next time is counted from the previous due time and not from now, so late
            // wake-ups do not add up over a long answer.
            due += byteTime * w;
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno != EAGAIN) return false;
        // The pty is full (nobody reads the slave): wait for room or for stop().
        pollfd p[2] = {{master_, POLLOUT, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) return false;
        if (p[1].revents) return false;
    }
    return true;
}

void PtyServer::serve() {
    auto assembler = std::make_unique<frame::Assembler>();
    char buf[512];
    // A replay's chunks wait here for their time while requests go on coming.
    SendQueue waiting;
    for (;;) {
        std::string due;
        while (waiting.takeDue(std::chrono::steady_clock::now(), due))
            if (!send(due)) return;
        const long long ns = waiting.waitNs(std::chrono::steady_clock::now());
        const timespec t{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        pollfd p[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        const int r = ::ppoll(p, 2, ns < 0 ? nullptr : &t, nullptr);
        if (r < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (r == 0) continue;  // a chunk is due
        if (p[1].revents) return;
        if (p[0].revents & (POLLERR | POLLNVAL)) return;
        if (!(p[0].revents & POLLIN)) {
            // A hang-up without data cannot come while the slave is held open;
            // should it come anyway, wait for stop() rather than spin.
            waitWake(-1);
            return;
        }
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            waitWake(-1);
            return;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (assembler->feed(static_cast<std::uint8_t>(buf[i])) != frame::Assembler::Event::Frame) continue;
            // The rate is read when a frame completes. A rate unknown to lineBaud() gives 0, which
            // differs from any set unitBaud_, so that request is dropped too.
            if (unitBaud_ && lineBaud() != unitBaud_) continue;
            std::string request(assembler->chars(), assembler->size());
            request += '\r';
            if (replay_) {
                // One arrival time serves all the parts, which keeps their recorded spacing.
                const auto arrived = std::chrono::steady_clock::now();
                for (Replay::Part& part : replay_->answer(request))
                    waiting.add(arrived + part.after, std::move(part.bytes));
                continue;
            }
            const std::string answer = plant_.answer(request);
            if (!answer.empty() && !send(answer)) return;
        }
    }
}

}  // namespace sim
