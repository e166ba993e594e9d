// Runs the site's notification program once for every event it is asked for.
//
// The program and its fixed arguments are run directly (never through a shell;
// a name without a slash is looked up in PATH),
// in a process group of its own, with the event in ZEMP_... variables and as one
// JSON object on its standard input; each line it writes (standard output or
// error) goes to the output callback with the event's seq. An event waits in a
// SQLite outbox until its program has exited 0, so that it is delivered after a
// restart too; a program that fails, is killed at its time limit or cannot be
// started is told once, with the reason, until it succeeds again, and the event
// is tried again after a back-off that doubles up to a bound. At most
// `maxParallel` programs run at once; beyond `maxQueue` waiting events the
// oldest are dropped, told once until the outbox has room again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "notify/notify_event.h"

struct sqlite3;

struct NotifyOptions {
    std::vector<std::string> command;  // program, then its fixed arguments
    std::size_t maxParallel = 2;
    std::chrono::milliseconds timeLimit{30000};
    std::chrono::milliseconds retryFirst{5000};
    std::chrono::milliseconds retryMax{300000};
    std::size_t maxQueue = 10000;
    std::set<std::string> events;  // empty: every event
    std::string lowestSeverity;    // empty: every severity
    // Severities from the lowest up; an event of a severity not listed passes.
    std::vector<std::string> severityOrder{"info", "warning", "minor", "major", "critical"};
    std::string outboxPath = ":memory:";
    std::size_t maxLineBytes = 4096;  // an output line is cut there
};

// The events a configuration can name.
const std::vector<std::string>& notifyEventNames();

class NotifyRunner {
public:
    using Output = std::function<void(std::int64_t seq, const std::string& line)>;
    using Notice = std::function<void(const std::string& text)>;

    NotifyRunner() = default;
    ~NotifyRunner();
    NotifyRunner(const NotifyRunner&) = delete;
    NotifyRunner& operator=(const NotifyRunner&) = delete;

    // Opens the outbox and starts delivering what it holds. The callbacks are
    // called from the runner's threads.
    bool start(const NotifyOptions& options, Output output, Notice notice, std::string& error);
    // Stops: running programs are killed (their events are run again after the
    // next start), and what is not delivered stays in the outbox.
    void stop();

    // Whether the event passes the event and severity filters.
    bool wanted(const NotifyEvent& e) const;
    // Stores a wanted event in the outbox and gives it its seq (0: filtered out
    // or not stored, with `error` saying why for the latter).
    std::int64_t submit(NotifyEvent e, std::string& error);

    // Events not yet delivered, running ones included.
    std::size_t pending() const;
    // Runs that failed (not exit 0, killed or not started) since start.
    std::uint64_t failedRuns() const;

private:
    struct Item {
        NotifyEvent event;
        std::chrono::steady_clock::time_point due;
        std::chrono::milliseconds backoff{0};
        bool running = false;
    };
    enum class Outcome { Delivered, Failed };

    void work();
    Outcome run(const NotifyEvent& e, std::string& reason);
    void finished(std::int64_t seq, Outcome outcome, const std::string& reason);
    bool removeRow(std::int64_t seq);

    NotifyOptions options_;
    Output output_;
    Notice notice_;
    sqlite3* db_ = nullptr;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Item> queue_;  // in seq order
    std::vector<std::thread> workers_;
    bool stopping_ = false;
    std::atomic<bool> abort_{false};  // stopping_, read by running programs' watch
    std::uint64_t failedRuns_ = 0;
    bool failing_ = false;      // told that the program fails
    bool dropNoticed_ = false;  // told that events were dropped
};
