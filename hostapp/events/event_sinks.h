// The two ways zemp-host prints what happens: JSON lines for programs, and a
// compact table per device after each round for a person.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "hostapp/events/host_events.h"
#include "kit/time_text.h"
#include "kit/json_line.h"
#include "hostapp/events/repeat_throttle.h"
#include "kit/journal_stream.h"
#include "records/alarm_catalogue.h"
#include "hostapp/events/severity_table.h"
#include "records/alarm_severity.h"

namespace hostapp {

// The machine's host name ("localhost" when it has none): the default "site".
std::string machine_name();

// One JSON object per line on `out`; every event is flushed as it is written.
// Every event says where and when: "site" (the configuration's, by default the
// machine's host name) and "time" (UTC, RFC 3339 with milliseconds), so that
// streams of many sites can be merged. With a plant's name, every event carries
// it too ("plant", right after "event"); the sinks of several plants may share
// one stream.
class JsonSink : public EventSink {
public:
    using WallClock = std::chrono::system_clock;
    explicit JsonSink(std::FILE* out, std::string site = machine_name(), std::string plant = std::string())
        : out_(out), site_(std::move(site)), plant_(std::move(plant)) {}
    // The clock "time" is read from (tests set it).
    void setClock(std::function<WallClock::time_point()> now) { now_ = std::move(now); }
    // The site's severities the alarm lines carry, as they are at each line
    // (none: the catalogue's defaults). The table outlives the sink.
    void setSeverities(const SeverityTable* s) { severities_ = s; }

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

private:
    JsonObject head(const char* event) const;
    void line(const std::string& json);
    std::FILE* out_;
    std::string site_;
    std::string plant_;
    const SeverityTable* severities_ = nullptr;
    std::function<WallClock::time_point()> now_ = [] { return WallClock::now(); };
    std::mutex mutex_;
};

// For a person: the table of every device after each round on `out`, frames (with
// `trace`) on `out` as they pass, diagnostics and errors on `err`. A diagnostic or
// error line that repeats (the plug-in's protocol lines included) is shown the
// first time, then at most once a minute with the number of times it came.
class HumanSink : public EventSink {
public:
    // With a plant's name, each round's table and each line starts with it
    // ("north: round 3: ...").
    HumanSink(std::FILE* out, std::FILE* err, bool trace, const std::string& plant = std::string())
        : out_(out), err_(err), trace_(trace), tag_(plant.empty() ? std::string() : plant + ": ") {}

    // Kept for the table printed after each round.
    void publish(const QORVDevice& device, int dataId, const unsigned char* bytes, unsigned length) override;
    void alarm(const QORVDevice& device, const AlarmReport& report) override;
    void alarmChange(const AlarmChange& change) override;
    void reconfigured() override;
    // On `out` as they come: the frames (with `trace`), the queried values, the
    // restores and the round's table.
    void frame(bool outgoing, const std::string& chars, const frame::Frame& f) override;
    void value(const QORVDevice& device, const std::string& key, float value) override;
    void valueError(const QORVDevice& device, const std::string& key, const std::string& text) override;
    void restore(const QORVDevice& device, unsigned length, bool ok) override;
    void round(const RoundReport& report) override;
    // On `err`, repeats held back.
    void log(long device, const std::string& format, const std::string& text) override;
    void error(const ErrorReport& report) override;
    void notice(const std::string& what, const std::string& text) override;

    // The clock the repeats are timed by (tests set it).
    void setClock(std::function<RepeatThrottle::Clock::time_point()> now) { now_ = std::move(now); }
    // The site's severities the table's alarm lines carry, as they are at each
    // report (none: the catalogue's defaults). The table outlives the sink.
    void setSeverities(const SeverityTable* s) { severities_ = s; }

private:
    struct Alarm {
        std::string name;
        std::string text;
        bool active = false;
        records::Severity severity = records::kUnlistedSeverity;
    };
    // What a device last published and its alarms' last states, in the order the
    // alarms were first reported.
    struct DeviceView {
        std::string type;
        unsigned id = 0;
        int dataId = 0;
        std::vector<unsigned char> blob;
        std::vector<std::string> alarmOrder;
        std::map<std::string, Alarm> alarms;
        std::vector<std::string> cleared;  // alarms cleared since the last table
    };
    DeviceView& view(const QORVDevice& device);
    void print(std::FILE* f, const std::string& text);
    // A line for standard error, with its priority for the journal.
    void printErr(journal::Priority priority, const std::string& text);
    // What to add to a line that may repeat, or empty to hold it back.
    std::optional<std::string> repeat(const std::string& key);

    std::FILE* out_;
    std::FILE* err_;
    bool trace_;
    std::string tag_;
    const SeverityTable* severities_ = nullptr;
    std::mutex mutex_;
    std::mutex repeatMutex_;
    RepeatThrottle repeats_;
    std::function<RepeatThrottle::Clock::time_point()> now_ = [] { return RepeatThrottle::Clock::now(); };
    std::vector<DeviceView> devices_;  // in the order they first published
};

// A frame with its fields named: "VER 20 ADR 01 CID1 40 (AC distribution) ...".
std::string describe_frame(bool outgoing, const std::string& chars, const frame::Frame& f);

}  // namespace hostapp
