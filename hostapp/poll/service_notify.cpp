/*
 * Turns the start, end and waiting of rounds into sd_notify messages. Each event method takes
 * mutex_, updates the round state where needed and passes its message through sendLocked() to the
 * virtual send(). The pings of roundEnded() and alive() share lastPing_, so a finished round also
 * postpones the next waiting ping.
 */
#include "hostapp/poll/service_notify.h"

#include <algorithm>
#include <cstdint>

#include <systemd/sd-daemon.h>

#include "kit/time_text.h"

namespace hostapp {

ServiceNotifier::ServiceNotifier() {
    // sd_watchdog_enabled() also checks WATCHDOG_PID against this process, so a
    // period meant for a parent is not taken.
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0) setWatchdogUsec(static_cast<long long>(usec));
}

long ServiceNotifier::keepAliveMs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return keepAliveMs_;
}

// A period of 30000000 microseconds gives 15000 ms; 5000 gives 2, raised to 10. Zero or less
// stores -1, which makes alive() return without sending.
void ServiceNotifier::setWatchdogUsec(long long usec) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Ping at half the period, as the manager recommends, and never more often
    // than every 10 ms.
    keepAliveMs_ = usec > 0 ? static_cast<long>(std::max(10LL, usec / 2000)) : -1;
}

void ServiceNotifier::send(const std::string& state) { sd_notify(0, state.c_str()); }

// Call with mutex_ held. An override of send() therefore runs under the lock and would deadlock if
// it called keepAliveMs() or an event method.
void ServiceNotifier::sendLocked(const std::string& state, Clock::time_point now) {
    if (state.find("WATCHDOG=1") != std::string::npos) lastPing_ = now;
    send(state);
}

// Takes no lock, because the methods here that call it already hold the non-recursive mutex_.
// Round 0 and completion time 0 both stand for none yet.
std::string ServiceNotifier::status() const {
    std::string s;
    if (lastRound_ == 0)
        s = "starting";
    else
        s = "round " + std::to_string(lastRound_) + ": " + lastResult_;
    s += lastComplete_ ? "; last complete round " + utc_seconds_text(lastComplete_) : "; no complete round yet";
    return s;
}

void ServiceNotifier::roundStarted() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ready_) return;
    ready_ = true;
    sendLocked("READY=1\nSTATUS=" + status(), Clock::now());
}

void ServiceNotifier::roundEnded(long n, const std::string& result, std::time_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    lastRound_ = n;
    lastResult_ = result;
    // Other results leave this time alone, so the status can show a failed round beside the last
    // complete one.
    if (result == "complete") lastComplete_ = now;
    sendLocked("WATCHDOG=1\nSTATUS=" + status(), Clock::now());
}

void ServiceNotifier::alive(Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (keepAliveMs_ < 0 || now - lastPing_ < std::chrono::milliseconds(keepAliveMs_)) return;
    sendLocked("WATCHDOG=1", now);
}

void ServiceNotifier::reloading() {
    std::lock_guard<std::mutex> lock(mutex_);
    sendLocked("RELOADING=1\nSTATUS=reloading the configuration", Clock::now());
}

void ServiceNotifier::reloaded(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    sendLocked("READY=1\nSTATUS=" + what + "; " + status(), Clock::now());
}

void ServiceNotifier::stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    sendLocked("STOPPING=1\nSTATUS=stopping; " + status(), Clock::now());
}

}  // namespace hostapp
