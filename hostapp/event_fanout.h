// Sinks that stand between the poll loop and the sinks that print or export:
// one that hands every event to several sinks, and one that turns the plant's
// every-round alarm reports into raised and cleared alarms.
#pragma once

#include <vector>

#include "hostapp/alarm_tracker.h"
#include "hostapp/host_events.h"
#include "kit/time_text.h"

// A sink that lets every event pass unseen: one that wants a few overrides those.
class QuietSink : public EventSink {
public:
    void frame(bool, const std::string&, const frame::Frame&) override {}
    void publish(const QORVDevice&, int, const unsigned char*, unsigned) override {}
    void alarm(const QORVDevice&, const AlarmReport&) override {}
    void log(long, const std::string&, const std::string&) override {}
    void history(unsigned, int, const unsigned char*, unsigned) override {}
    void value(const QORVDevice&, const std::string&, float) override {}
    void valueError(const QORVDevice&, const std::string&, const std::string&) override {}
    void restore(const QORVDevice&, unsigned, bool) override {}
    void round(const RoundReport&) override {}
    void error(const ErrorReport&) override {}
    void notice(const std::string&, const std::string&) override {}
};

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
