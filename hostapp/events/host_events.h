// What zemp-host reports while it polls: frames, publications, alarms, log lines,
// history, values, restores, rounds and errors. The poll loop produces them; a
// sink prints them for a person or as JSON lines. Sinks may be called from the
// polling thread and from the worker thread (history, log lines of deferred work).
#pragma once

#include <string>

#include "framework/qor_device.h"
#include "hostapp/events/alarm_tracker.h"
#include "frame/frame_codec.h"
#include "host/host_services.h"

namespace hostapp {

struct RoundReport {
    long n = 0;
    std::string result;  // "complete", "aborted", "timeout", "stalled"
    int requests = 0;
    long ms = 0;
    bool reported = true;  // false while repeated failures are held back
};

// An error, made by what it is about: ErrorReport::timeout(...) for a request
// the unit did not answer in time, ErrorReport::of("history", text) for one not
// tied to a request. Codes that do not apply stay -1.
struct ErrorReport {
    // The answer to the CID1/CID2 request did not come in time; `text` says what
    // to check (the caller adds the cause, the bytes and the address).
    static ErrorReport timeout(int cid1, int cid2, std::string text) {
        ErrorReport e = of("timeout", std::move(text));
        e.cid1 = cid1;
        e.cid2 = cid2;
        return e;
    }
    // The answer to the CID1/CID2 request began and stopped coming.
    static ErrorReport stalled(int cid1, int cid2) {
        ErrorReport e = of("stalled", std::string());
        e.cid1 = cid1;
        e.cid2 = cid2;
        return e;
    }
    // The unit answered a CID1 request with the return code `rtn`, named in `text`.
    static ErrorReport returnCode(int cid1, int rtn, std::string text) {
        ErrorReport e = of("rtn", std::move(text));
        e.cid1 = cid1;
        e.rtn = rtn;
        return e;
    }
    // The line (open, read, write) failed.
    static ErrorReport port(std::string text) { return of("port", std::move(text)); }
    // The history could not be opened, read or written.
    static ErrorReport history(std::string text) { return of("history", std::move(text)); }
    // Any other error: "frame", "refused", "work", "reload", "record", "metrics",
    // the broker's.
    static ErrorReport of(std::string what, std::string text) {
        ErrorReport e;
        e.what = std::move(what);
        e.text = std::move(text);
        return e;
    }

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

private:
    ErrorReport() {}  // made by the functions above only
};

class EventSink {
public:
    // Every event passes unseen unless a sink overrides it: a sink takes only the
    // events it needs.
    virtual ~EventSink() = default;
    // A frame on the line: `chars` from '~' up to the checksum, `f` decoded.
    virtual void frame(bool /*outgoing*/, const std::string& /*chars*/, const frame::Frame& /*f*/) {}
    virtual void publish(const QORVDevice& /*device*/, int /*dataId*/, const unsigned char* /*bytes*/,
                         unsigned /*length*/) {}
    virtual void alarm(const QORVDevice& /*device*/, const AlarmReport& /*report*/) {}
    // An alarm raised or cleared, told right after the report that changed it.
    virtual void alarmChange(const AlarmChange& /*change*/) {}
    virtual void log(long /*device*/, const std::string& /*format*/, const std::string& /*text*/) {}
    virtual void history(unsigned /*device*/, int /*dataId*/, const unsigned char* /*bytes*/, unsigned /*length*/) {}
    virtual void value(const QORVDevice& /*device*/, const std::string& /*key*/, float /*value*/) {}
    virtual void valueError(const QORVDevice& /*device*/, const std::string& /*key*/, const std::string& /*text*/) {}
    virtual void restore(const QORVDevice& /*device*/, unsigned /*length*/, bool /*ok*/) {}
    virtual void round(const RoundReport& /*report*/) {}
    virtual void error(const ErrorReport& /*report*/) {}
    // Something that went right again: "restored" (communication), "reopened"
    // (port), "reloaded" (the configuration was read again).
    virtual void notice(const std::string& /*what*/, const std::string& /*text*/) {}
    // The devices were made again from a new configuration: what is known of the
    // old ones is forgotten.
    virtual void reconfigured() {}
};

// The names of the protocol's codes, for traces and messages.
const char* cid1_name(int cid1);
// An error as the run's summary and a plant's health repeat it: a time-out by the
// request it awaited and what the line did ("no answer to 41/42: nothing came
// back: ..."), any other by its text.
std::string diagnosis_of(const ErrorReport& e);
const char* cid2_name(int cid2);
const char* rtn_name(int rtn);

}  // namespace hostapp
