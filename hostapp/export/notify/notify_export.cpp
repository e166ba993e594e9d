/*
 * Turns alarm changes and plant line trouble into notification events and hands them to one runner
 * shared by all plants. The export starts that runner in prepare() and gives each plant a sink of
 * its own, which builds an event, asks the runner whether it is wanted and submits it. What the
 * runner reports back goes to the journal or the console. The settings check and the start read
 * the JSON with the same function, so both refuse the same members.
 */
#include "hostapp/export/notify/notify_export.h"

#include <mutex>

#include "hostapp/events/event_fanout.h"

#include "kit/journal_stream.h"
#include "notify/notify_config.h"
#include "notify/notify_runner.h"
#include "records/alarm_catalogue.h"

namespace hostapp {

namespace {

// A plant's line counts as lost on these errors, and as restored at the next
// complete round.
bool line_failure(const std::string& what) { return what == "timeout" || what == "stalled" || what == "port"; }

// Line events are about the plant, not an alarm: told as major.
constexpr const char* kLineSeverity = "major";

class NotifySink : public QuietSink {
public:
    NotifySink(NotifyRunner& runner, std::string site, std::string plant, EventSink& console, WallClock clock)
        : runner_(runner),
          site_(std::move(site)),
          plant_(std::move(plant)),
          console_(console),
          clock_(std::move(clock)) {}

    void alarmChange(const AlarmChange& c) override {
        NotifyEvent e = notify_event_of(c, site_);
        submit(std::move(e));
    }
    // Only the first line failure of an outage is told: lost_ holds back the repeats until round()
    // clears it, so a timeout followed by "stalled" gives one event, dated at the timeout.
    void error(const ErrorReport& r) override {
        if (!line_failure(r.what) || lost_) return;
        lost_ = true;
        lostMs_ = clock_();
        NotifyEvent e = lineEvent("line-lost");
        e.text = r.text.empty() ? r.what : r.text;
        submit(std::move(e));
    }
    void round(const RoundReport& r) override {
        // A round with any other result leaves the line lost, and a complete round with no loss
        // before it tells nothing.
        if (r.result != "complete" || !lost_) return;
        lost_ = false;
        NotifyEvent e = lineEvent("line-restored");
        e.clearedAt = utc_time_text(clock_());
        submit(std::move(e));
    }

private:
    // Both line events take raisedAt from lostMs_, so lostMs_ must be set before the call. A line
    // lost at 10:00 and back at 10:05 is restored with raisedAt 10:00 and clearedAt 10:05.
    NotifyEvent lineEvent(const char* event) const {
        NotifyEvent e;
        e.site = site_;
        e.plant = plant_;
        e.event = event;
        e.severity = kLineSeverity;
        e.name = e.englishName = "plant line";
        e.raisedAt = utc_time_text(lostMs_);
        return e;
    }
    void submit(NotifyEvent e) {
        if (!runner_.wanted(e)) return;
        std::string error;
        // A result of 0 alone is not reported; the console hears of it only when the runner also
        // gives a reason.
        if (runner_.submit(std::move(e), error) == 0 && !error.empty())
            console_.error(ErrorReport::of("notify", "notify: " + error));
    }

    NotifyRunner& runner_;
    std::string site_, plant_;
    EventSink& console_;
    WallClock clock_;
    bool lost_ = false;
    std::int64_t lostMs_ = 0;
};

class NotifyExport : public Export {
public:
    explicit NotifyExport(const ExportContext& c)
        : settings_(c.settings), site_(c.site), console_(c.console), clock_(c.clock) {}
    ~NotifyExport() override { runner_.stop(); }

    bool prepare(std::string& error) override {
        NotifyOptions options;
        options.outboxPath = settings_.notifyOutbox;
        if (!notifyOptionsFromJson(settings_.notify, options, error)) return false;
        // The notice callback outlives this call, so it captures the console through this
        // reference. The console must live until the runner has stopped.
        EventSink& console = console_;
        // The runner's threads tell; the console is told from several threads
        // already, one line at a time.
        auto output = [](std::int64_t seq, const std::string& line) {
            journal::write_line(stderr, journal::Priority::Notice,
                                "zemp-host: notify: seq " + std::to_string(seq) + ": " + line);
        };
        auto notice = [&console](const std::string& text) {
            // The ending is 14 characters long. The size test comes first because size() - 14
            // would wrap around on a shorter text.
            if (text.size() >= 14 && text.compare(text.size() - 14, 14, "succeeds again") == 0)
                console.notice("restored", text);
            else
                console.error(ErrorReport::of("notify", text));
        };
        if (!runner_.start(options, output, notice, error)) {
            error = "notify: " + error;
            return false;
        }
        return true;
    }
    EventSink* plant(const std::string& name, double, AlarmTracker&) override {
        // Each sink is allocated by itself, so the pointer handed out stays valid when the vector
        // grows for later plants.
        sinks_.push_back(std::make_unique<NotifySink>(runner_, site_, name, console_, clock_));
        return sinks_.back().get();
    }
    void stop(std::chrono::milliseconds) override { runner_.stop(); }

private:
    NorthboundSettings settings_;
    std::string site_;
    EventSink& console_;
    WallClock clock_;
    NotifyRunner runner_;
    std::vector<std::unique_ptr<NotifySink>> sinks_;
};

}  // namespace

settings::NodePtr notify_schema() {
    return settings::custom(
        "an object with \"command\" (the program and its fixed arguments, a list of texts) and, if wanted, "
        "\"events\", \"lowest_severity\", \"max_running\", \"time_limit_s\", \"retry_s\", \"retry_max_s\", "
        "\"outbox_max\", \"outbox_file\"",
        [](const Json::Value& v, const std::string& path, std::vector<settings::Fault>& faults) {
            // False is kept for a value that is not an object; a bad member is added to faults and
            // still returns true.
            if (!v.isObject()) return false;
            NotifyOptions options;
            std::string error;
            if (notifyOptionsFromJson(v, options, error)) return true;
            // The reader names the member as "notify.MEMBER: ..."; the fault is
            // put at the member's path.
            std::string at = path, text = error;
            // With "notify.retry_s: too small", the fault goes to retry_s under path with the text
            // "too small". An error without ": " stays whole, at path itself.
            const std::size_t colon = error.find(": ");
            if (colon != std::string::npos) {
                const std::string where = error.substr(0, colon);
                at = where.rfind("notify.", 0) == 0 ? settings::join(path, where.substr(7)) : path;
                text = error.substr(colon + 2);
            }
            faults.push_back({at, text});
            return true;
        });
}

void apply_notify(const Json::Value& value, NorthboundSettings& out) { out.notify = value; }

std::string notify_check_line(const NorthboundSettings& settings, const std::string&) {
    if (settings.notify.isNull()) return std::string();
    std::string command;
    for (const auto& part : settings.notify["command"]) command += (command.empty() ? "" : " ") + part.asString();
    return "  notify            " + command + ", outbox " + settings.notifyOutbox + "\n";
}

std::unique_ptr<Export> make_notify_export(const ExportContext& context) {
    if (context.settings.notify.isNull()) return nullptr;
    return std::make_unique<NotifyExport>(context);
}

NotifyEvent notify_event_of(const AlarmChange& c, const std::string& site) {
    NotifyEvent e;
    e.site = site;
    e.plant = c.plant;
    e.deviceType = c.deviceType;
    e.deviceId = std::to_string(c.device);
    e.event = c.raised ? "alarm-raised" : "alarm-cleared";
    e.alarmId = c.alarmId;
    e.key = c.key;
    e.severity = records::severity_text(records::default_severity(c.deviceType, c.key));
    e.name = c.name;
    e.text = c.text;
    const records::AlarmEntry* entry = records::find_alarm(c.deviceType, c.key);
    // An alarm the catalogue does not know keeps the report's own name as its English name.
    e.englishName = entry ? entry->nameEn : c.name;
    e.raisedAt = utc_time_text(c.raisedMs);
    // A raised alarm leaves clearedAt unset; a cleared one carries both times, with timeMs as its
    // end.
    if (!c.raised) e.clearedAt = utc_time_text(c.timeMs);
    return e;
}

}  // namespace hostapp
