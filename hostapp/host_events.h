// What zemp-host reports while it polls: frames, publications, alarms, log lines,
// history, values, restores, rounds and errors. The poll loop produces them; a
// sink prints them for a person or as JSON lines. Sinks may be called from the
// polling thread and from the worker thread (history, log lines of deferred work).
#pragma once

#include <string>

#include "framework/qor_device.h"
#include "hostapp/alarm_tracker.h"
#include "frame/frame_codec.h"
#include "host/host_services.h"

struct RoundReport {
    long n = 0;
    std::string result;  // "complete", "aborted", "timeout", "stalled"
    int requests = 0;
    long ms = 0;
    bool reported = true;  // false while repeated failures are held back
};

struct ErrorReport {
    ErrorReport(std::string what_ = std::string(), int cid1_ = -1, int cid2_ = -1, int rtn_ = -1,
                std::string text_ = std::string(), long failedRounds_ = 0)
        : what(std::move(what_)), cid1(cid1_), cid2(cid2_), rtn(rtn_), text(std::move(text_)),
          failedRounds(failedRounds_) {}

    std::string what;  // "timeout", "stalled", "port", "frame", "rtn", "history", "refused", "work", "reload"
    int cid1 = -1;
    int cid2 = -1;
    int rtn = -1;
    std::string text;
    long failedRounds = 0;  // rounds failed in a row before this report, when more than one
    // A time-out: what the line did meanwhile ("silence", "noise", "other_address",
    // "bad_checksum"), the first bytes that came (hex) and the address good frames
    // came from; text then says what to check.
    std::string cause;
    std::string bytes;
    int address = -1;
};

class EventSink {
public:
    virtual ~EventSink() = default;
    // A frame on the line: `chars` from '~' up to the checksum, `f` decoded.
    virtual void frame(bool outgoing, const std::string& chars, const frame::Frame& f) = 0;
    virtual void publish(const QORVDevice& device, int dataId, const unsigned char* bytes, unsigned length) = 0;
    virtual void alarm(const QORVDevice& device, const AlarmReport& report) = 0;
    // An alarm raised or cleared, told right after the report that changed it.
    virtual void alarmChange(const AlarmChange& /*change*/) {}
    virtual void log(long device, const std::string& format, const std::string& text) = 0;
    virtual void history(unsigned device, int dataId, const unsigned char* bytes, unsigned length) = 0;
    virtual void value(const QORVDevice& device, const std::string& key, float value) = 0;
    virtual void valueError(const QORVDevice& device, const std::string& key, const std::string& text) = 0;
    virtual void restore(const QORVDevice& device, unsigned length, bool ok) = 0;
    virtual void round(const RoundReport& report) = 0;
    virtual void error(const ErrorReport& report) = 0;
    // Something that went right again: "restored" (communication), "reopened"
    // (port), "reloaded" (the configuration was read again).
    virtual void notice(const std::string& what, const std::string& text) = 0;
    // The devices were made again from a new configuration: what is known of the
    // old ones is forgotten.
    virtual void reconfigured() {}
};

// The names of the protocol's codes, for traces and messages.
const char* cid1_name(int cid1);
const char* cid2_name(int cid2);
const char* rtn_name(int rtn);
