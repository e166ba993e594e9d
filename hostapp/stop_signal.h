// A stop request that a signal handler can raise and a poll() can wait on.
//
// SIGINT and SIGTERM write one byte into a pipe; every wait of the poll loop (for
// a response, between rounds) includes the pipe's read end, so a stop is seen at
// once without polling a flag in a loop.
#pragma once

#include <atomic>

class StopSignal {
public:
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // Routes SIGINT and SIGTERM to this object (one object at a time).
    void installHandlers();

    void request();
    bool requested() const { return requested_.load(std::memory_order_acquire); }
    // Readable once a stop was requested.
    int fd() const { return pipe_[0]; }
    // Waits up to `ms` milliseconds; true when a stop was requested.
    bool waitFor(long ms) const;

private:
    static void onSignal(int);
    std::atomic<bool> requested_{false};
    int pipe_[2] = {-1, -1};
};
