// What zemp-host tells the service manager that started it, over the notify
// socket named in NOTIFY_SOCKET: READY=1 once the first round has started,
// WATCHDOG=1 after every round and while it waits for the next, STATUS= with the last round's
// result and the time of the last complete round, RELOADING=1 and STOPPING=1.
// Without NOTIFY_SOCKET nothing is sent and nothing fails.
//
// The watchdog pings come from the polling thread itself, never from a timer of
// their own: a poll loop that hangs stops them, and the service manager restarts
// the program.
#pragma once

#include <chrono>
#include <ctime>
#include <mutex>
#include <string>

namespace hostapp {

class ServiceNotifier {
public:
    using Clock = std::chrono::steady_clock;

    // Reads the watchdog period the manager asks for (WATCHDOG_USEC), if any.
    ServiceNotifier();
    virtual ~ServiceNotifier() = default;
    ServiceNotifier(const ServiceNotifier&) = delete;
    ServiceNotifier& operator=(const ServiceNotifier&) = delete;

    // A round has begun: READY=1 the first time, with the status so far.
    void roundStarted();
    // A round is over (whatever its result): WATCHDOG=1 and the status line.
    void roundEnded(long n, const std::string& result, std::time_t now);
    // The loop waits for its next round: WATCHDOG=1 when half the watchdog period
    // has passed since the last ping; nothing without a watchdog.
    void alive(Clock::time_point now);
    // How long a wait may last between two alive() calls; -1 without a watchdog.
    long keepAliveMs() const;

    void reloading();
    // The new configuration is in use (or was refused): READY=1 and `what`.
    void reloaded(const std::string& what);
    void stopping();

    // "round 12: complete; last complete round 2026-01-31T12:00:00Z"
    std::string status() const;

protected:
    // Tests take the messages here; the default hands them to sd_notify.
    virtual void send(const std::string& state);
    // Sets the watchdog period (tests; the constructor reads the environment).
    void setWatchdogUsec(long long usec);

private:
    void sendLocked(const std::string& state, Clock::time_point now);

    mutable std::mutex mutex_;
    bool ready_ = false;
    long lastRound_ = 0;
    std::string lastResult_;
    std::time_t lastComplete_ = 0;
    long keepAliveMs_ = -1;
    Clock::time_point lastPing_{};
};

}  // namespace hostapp
