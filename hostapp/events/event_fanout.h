// Sinks that stand between the poll loop and the sinks that print or export:
// one that hands every event to several sinks, and one that turns the plant's
// every-round alarm reports into raised and cleared alarms.
#pragma once

#include <vector>

#include "hostapp/events/alarm_tracker.h"
#include "hostapp/events/host_events.h"
#include "hostapp/events/severity_table.h"
#include "records/alarm_severity.h"
#include "kit/time_text.h"

namespace hostapp {

// A sink that lets every event pass unseen: one that wants a few overrides those.
using QuietSink = EventSink;

// Every event to each sink, in the order they were added.
class FanOutSink : public EventSink {
public:
    void add(EventSink& sink) { sinks_.push_back(&sink); }
    // Lets go of every sink added (a reload adds them again).
    void clear() { sinks_.clear(); }

    void frame(bool o, const std::string& c, const frame::Frame& f) override { each(&EventSink::frame, o, c, f); }
    void publish(const QORVDevice& d, int id, const unsigned char* b, unsigned n) override {
        each(&EventSink::publish, d, id, b, n);
    }
    void alarm(const QORVDevice& d, const AlarmReport& r) override { each(&EventSink::alarm, d, r); }
    void alarmChange(const AlarmChange& c) override { each(&EventSink::alarmChange, c); }
    void log(long d, const std::string& f, const std::string& t) override { each(&EventSink::log, d, f, t); }
    void history(unsigned d, int id, const unsigned char* b, unsigned n) override {
        each(&EventSink::history, d, id, b, n);
    }
    void value(const QORVDevice& d, const std::string& k, float v) override { each(&EventSink::value, d, k, v); }
    void valueError(const QORVDevice& d, const std::string& k, const std::string& t) override {
        each(&EventSink::valueError, d, k, t);
    }
    void restore(const QORVDevice& d, unsigned n, bool ok) override { each(&EventSink::restore, d, n, ok); }
    void round(const RoundReport& r) override { each(&EventSink::round, r); }
    void error(const ErrorReport& r) override { each(&EventSink::error, r); }
    void notice(const std::string& w, const std::string& t) override { each(&EventSink::notice, w, t); }
    void reconfigured() override { each(&EventSink::reconfigured); }

private:
    // The event to every sink added.
    template <typename... Params, typename... Args>
    void each(void (EventSink::*event)(Params...), const Args&... args) {
        for (EventSink* s : sinks_) (s->*event)(args...);
    }
    std::vector<EventSink*> sinks_;
};

// Passes every event on to `next`; after each alarm report that raises or clears
// an alarm, the change too. The tracker and the clock belong to the caller.
class AlarmTransitionSink : public FanOutSink {
public:
    AlarmTransitionSink(AlarmTracker& tracker, WallClock clock) : tracker_(tracker), clock_(std::move(clock)) {}
    void alarm(const QORVDevice& device, const AlarmReport& report) override;
    // The site's severities, told with each change as they are then (none: not
    // told). The table outlives the sink.
    void tellSeverities(const SeverityTable* s) { severities_ = s; }

private:
    AlarmTracker& tracker_;
    WallClock clock_;
    const SeverityTable* severities_ = nullptr;
};

}  // namespace hostapp
