// A stop request that a signal handler can raise and a poll() can wait on, and a
// reload request beside it.
//
// SIGINT and SIGTERM write one byte into a pipe; every wait of the poll loop (for
// a response, between rounds) includes the pipe's read end, so a stop is seen at
// once without polling a flag in a loop. SIGHUP asks for the configuration to be
// read again: it writes into a pipe of its own, which only the wait between
// rounds includes, so the round in progress goes on undisturbed.
#pragma once

#include <atomic>

class StopSignal {
public:
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // Routes SIGINT, SIGTERM and SIGHUP to this object (one object at a time).
    void installHandlers();

    void request();
    bool requested() const { return requested_.load(std::memory_order_acquire); }
    // Readable once a stop was requested.
    int fd() const { return pipe_[0]; }
    // Waits up to `ms` milliseconds; true when a stop was requested.
    bool waitFor(long ms) const;

    bool reloadRequested() const { return reload_.load(std::memory_order_acquire); }
    // True once for each batch of reload requests; clears them.
    bool takeReload();
    // Waits up to `ms` milliseconds or until a stop or a reload is requested;
    // true when one of them was.
    bool waitForStopOrReload(long ms) const;

private:
    static void onSignal(int);
    static void onHangUp(int);
    bool wait(long ms, bool reloadToo) const;
    void drainReloadPipe() const;
    std::atomic<bool> requested_{false};
    std::atomic<bool> reload_{false};
    int pipe_[2] = {-1, -1};
    int reloadPipe_[2] = {-1, -1};
};
