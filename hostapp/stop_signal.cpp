/*
 * Turns SIGINT, SIGTERM or a call to request() into a flag that stays set and a byte in a pipe.
 * The flag gives the answer; the pipe wakes whoever polls fd() or sits in waitFor(). The static
 * handler reaches its object through g_target, which installHandlers() sets and the destructor
 * clears.
 */
#include "hostapp/stop_signal.h"

#include <cerrno>
#include <chrono>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {
StopSignal* g_target = nullptr;
}

StopSignal::StopSignal() {
    if (::pipe(pipe_) == 0) {
        // Non-blocking, so a full pipe cannot hang the signal handler in write().
        for (int fd : pipe_) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
}

StopSignal::~StopSignal() {
    if (g_target == this) g_target = nullptr;
    for (int fd : pipe_)
        if (fd >= 0) ::close(fd);
}

void StopSignal::onSignal(int sig) {
    // Async-signal-safe only: an atomic store, a write, and the default action back
    // for this signal, so that a second Ctrl-C ends a stop that hangs.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    if (!g_target) return;
    // Set before the write, so a waiter woken by the byte finds the flag already true.
    g_target->requested_.store(true, std::memory_order_release);
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(g_target->pipe_[1], &byte, 1);
    errno = saved;
}

void StopSignal::installHandlers() {
    // Set before the handlers are, so the first signal already finds its object.
    g_target = this;
    struct sigaction sa {};
    sa.sa_handler = &StopSignal::onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocked poll() returns at once
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

void StopSignal::request() {
    requested_.store(true, std::memory_order_release);
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(pipe_[1], &byte, 1);
}

bool StopSignal::waitFor(long ms) const {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    while (!requested()) {
        // Recomputed on each pass: a 5000 ms wait interrupted after 1200 ms goes on with about
        // 3800. A remainder under 1 ms truncates to 0 and ends the wait.
        const long left = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count());
        if (left <= 0) return false;
        pollfd p{pipe_[0], POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno != EINTR) return requested();
    }
    return true;
}
