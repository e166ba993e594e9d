// Sinks that stand between the poll loop and the sinks that print or export:
// one that hands every event to several sinks, and one that turns the plant's
// every-round alarm reports into raised and cleared alarms.
#pragma once

#include <vector>

#include "hostapp/events/alarm_tracker.h"
#include "hostapp/events/host_events.h"
#include "hostapp/time_text.h"

// A sink that lets every event pass unseen: one that wants a few overrides those.
using QuietSink = EventSink;

// Every event to each sink, in the order they were added.
class FanOutSink : public EventSink {
public:
    void add(EventSink& sink) { sinks_.push_back(&sink); }

    void frame(bool outgoing, const std::string& chars, const frame::Frame& f) override;
    void publish(const QORVDevice& device, int dataId, const unsigned char* bytes, unsigned length) override;
    void alarm(const QORVDevice& device, const AlarmReport& report) override;
    void alarmChange(const AlarmChange& change) override;
    void log(long device, const std::string& format, const std::string& text) override;
    void history(unsigned device, int dataId, const unsigned char* bytes, unsigned length) override;
    void value(const QORVDevice& device, const std::string& key, float value) override;
    void valueError(const QORVDevice& device, const std::string& key, const std::string& text) override;
    void restore(const QORVDevice& device, unsigned length, bool ok) override;
    void round(const RoundReport& report) override;
    void error(const ErrorReport& report) override;
    void notice(const std::string& what, const std::string& text) override;
    void reconfigured() override;

private:
    std::vector<EventSink*> sinks_;
};

// Passes every event on to `next`; after each alarm report that raises or clears
// an alarm, the change too. The tracker and the clock belong to the caller.
class AlarmTransitionSink : public FanOutSink {
public:
    AlarmTransitionSink(AlarmTracker& tracker, WallClock clock) : tracker_(tracker), clock_(std::move(clock)) {}
    void alarm(const QORVDevice& device, const AlarmReport& report) override;

private:
    AlarmTracker& tracker_;
    WallClock clock_;
};
