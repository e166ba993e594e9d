#include "kit/stop_signal.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <initializer_list>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {
StopSignal* g_target = nullptr;

// Async-signal-safe: an atomic store and a write that keeps errno.
void raise_request(std::atomic<bool>& flag, int fd) {
    flag.store(true, std::memory_order_release);
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
    errno = saved;
}
}  // namespace

StopSignal::StopSignal() {
    for (int* p : {pipe_, reloadPipe_}) {
        if (::pipe(p) != 0) continue;
        for (int k = 0; k < 2; ++k) {
            ::fcntl(p[k], F_SETFL, ::fcntl(p[k], F_GETFL) | O_NONBLOCK);
            ::fcntl(p[k], F_SETFD, FD_CLOEXEC);
        }
    }
}

StopSignal::~StopSignal() {
    if (g_target == this) g_target = nullptr;
    for (int fd : {pipe_[0], pipe_[1], reloadPipe_[0], reloadPipe_[1]})
        if (fd >= 0) ::close(fd);
}

void StopSignal::onSignal(int sig) {
    // Async-signal-safe only: the default action back for this signal, so that a
    // second Ctrl-C ends a stop that hangs, and the request.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    if (g_target) raise_request(g_target->requested_, g_target->pipe_[1]);
}

void StopSignal::onHangUp(int) {
    // Stays installed: every SIGHUP asks for one more reload, none ends the program.
    if (g_target) raise_request(g_target->reload_, g_target->reloadPipe_[1]);
}

void StopSignal::installHandlers() {
    g_target = this;
    struct sigaction sa {};
    sa.sa_handler = &StopSignal::onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocked poll() returns at once
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = &StopSignal::onHangUp;
    ::sigaction(SIGHUP, &sa, nullptr);
}

bool StopSignal::takeReload() {
    if (!reload_.exchange(false, std::memory_order_acq_rel)) return false;
    // Requests that came before this point are served by this reload.
    drainReloadPipe();
    return true;
}

void StopSignal::drainReloadPipe() const {
    char buffer[64];
    while (::read(reloadPipe_[0], buffer, sizeof buffer) > 0) {}
}

void StopSignal::request() { raise_request(requested_, pipe_[1]); }

bool StopSignal::waitFor(long ms) const { return wait(ms, false); }

bool StopSignal::waitForStopOrReload(long ms) const { return wait(ms, true); }

bool StopSignal::wait(long ms, bool reloadToo) const {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    auto woken = [&] { return requested() || (reloadToo && reloadRequested()); };
    while (!woken()) {
        const long left =
            static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count());
        if (left <= 0) return false;
        pollfd p[2] = {{pipe_[0], POLLIN, 0}, {reloadPipe_[0], POLLIN, 0}};
        const int r = ::poll(p, reloadToo ? 2 : 1, static_cast<int>(left));
        if (r < 0 && errno != EINTR) return woken();
        // A byte of a request that an earlier takeReload() already served.
        if (r > 0 && (p[1].revents & POLLIN) && !reloadRequested()) drainReloadPipe();
    }
    return true;
}
