// Each plant's health, kept in one place for every outlet to read: whether its
// line answers (and, when it does not, since when and why, as the diagnostics
// tell it), when its last complete round ended, how fresh each device's record
// is, and its active alarms counted by severity.
//
// A plant's worst state orders, the worst first: its line failing (or stale:
// no complete round for longer than the freshness window), then an active
// critical, major, minor or warning alarm, then ok. The status page's banner and
// overview, MQTT's availability and health topics, the metrics' plant_up and
// /healthz all read this one model, so that they never tell different stories.
//
// The plants' poll loops feed it through a HealthSink each; any thread reads it.
// Each plant's state has a lock of its own, which its reports and a reader's
// snapshot of that plant take: a reader of hundreds of plants keeps none of
// them waiting for more than its own snapshot.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <json/value.h>

#include "hostapp/events/event_fanout.h"
#include "hostapp/events/severity_table.h"
#include "kit/time_text.h"
#include "records/alarm_severity.h"

namespace hostapp {

enum class LineState {
    Starting,   // no round has ended yet
    Answering,  // the last round completed, within the freshness window
    Failing,    // the last round did not complete
    Stale,      // the last round completed, but longer ago than the window
};
const char* line_state_text(LineState s);  // "starting", "answering", "failing", "stale"

// The freshness rule of the devices' own value queries: a record 61 s old or
// older is stale.
inline constexpr std::int64_t kFreshMs = 61000;

struct DeviceHealth {
    std::string type;
    unsigned device = 0;
    std::int64_t updatedMs = 0;  // when its last record came, ms since the epoch
    bool fresh = false;
};

struct PlantHealth {
    std::string plant;  // empty for a process that polls one plant
    LineState line = LineState::Starting;
    // While failing: since the first round that failed after the last complete
    // one, the diagnostics' verdict on the line ("silence", "noise", ...; empty
    // when the failure was not a time-out) and their text, and how many rounds
    // failed in a row.
    std::int64_t failingSinceMs = 0;
    std::string cause;
    std::string diagnosis;
    long failedRounds = 0;
    std::int64_t lastCompleteMs = 0;  // 0: none yet
    std::vector<DeviceHealth> devices;
    // Active alarms by severity, in the order of records::kSeverities.
    std::array<unsigned, 4> alarms{};

    bool lineDown() const { return line == LineState::Failing || line == LineState::Stale; }
    unsigned alarmsOf(records::Severity s) const { return alarms[static_cast<int>(s) - 1]; }
};

// The plant's worst state: "line_failing", "critical", "major", "minor",
// "warning" or "ok".
std::string worst_state(const PlantHealth& h);
// Its rank in that order, 0 the worst; plants sort by it.
int worst_rank(const PlantHealth& h);
// The model as JSON, times in RFC 3339 UTC ("line", "worst", "failing_since",
// "cause", "diagnosis", "failed_rounds", "last_complete_round", "alarms" by
// severity, "devices" with "updated" and "fresh").
Json::Value health_json(const PlantHealth& h);

class HealthBoard {
public:
    explicit HealthBoard(WallClock wall = wall_ms_now);

    // The severities the site gives its alarms (the catalogue's by default); any
    // thread, at the start and at a reload. The alarms already reported are
    // counted by the new ones at once.
    void setSeverities(records::AlarmSeverities s);
    records::Severity severity(const std::string& deviceType, const std::string& key) const;
    // The severities in use now: keep the table while reading it.
    SeverityTable::Table severities() const { return severities_.now(); }
    // Where the outlets that are told the severities once read them.
    const SeverityTable& severityTable() const { return severities_; }

    // A plant to watch, known before its first round. Before its loop starts.
    void addPlant(const std::string& plant, double intervalS);
    // A plant no longer polled (a reload took it out).
    void removePlant(const std::string& plant);

    // Its poll loop's events.
    void round(const std::string& plant, const RoundReport& r);
    void error(const std::string& plant, const ErrorReport& e);
    void alarm(const std::string& plant, const std::string& type, unsigned device, const AlarmReport& r);
    void published(const std::string& plant, const std::string& type, unsigned device);
    void reconfigured(const std::string& plant);

    // Every plant, in name order; one plant; now.
    std::vector<PlantHealth> plants() const;
    std::optional<PlantHealth> plant(const std::string& plant) const;
    // Every plant's line answering; `why` says which does not, and why, as
    // /healthz has told it.
    bool healthy(std::string& why) const;

private:
    struct Watched {
        double intervalS = 0;
        bool anyRound = false;
        bool lastComplete = false;
        bool portDown = false;  // its port could not be opened, and no round ended since
        std::string lastResult;
        std::int64_t lastCompleteMs = 0;
        std::int64_t failingSinceMs = 0;
        long failedRounds = 0;
        std::string cause, diagnosis;                // of the failure told
        std::string pendingCause, pendingDiagnosis;  // of the round under way
        std::map<std::pair<std::string, unsigned>, std::int64_t> devices;
        // Every alarm reported, by device, kind, key, id and text: active, severity.
        std::map<std::tuple<std::string, unsigned, int, std::string, std::string, std::string>,
                 std::pair<bool, records::Severity>, std::less<>>
            alarms;
    };
    // A plant's state under its own lock: its reports and a reader's snapshot
    // of that plant take it.
    struct Entry {
        mutable std::mutex mutex;
        Watched w;
    };
    using EntryPtr = std::shared_ptr<Entry>;
    // The plant's entry, added when it is not there yet; every plant's, in name order.
    EntryPtr entry(const std::string& plant);
    std::vector<std::pair<std::string, EntryPtr>> entries() const;
    PlantHealth snapshot(const std::string& name, const Watched& w, std::int64_t now) const;
    std::int64_t window(const Watched& w) const;

    WallClock wall_;
    SeverityTable severities_;
    mutable std::mutex mutex_;  // the map of plants, held for a look-up or a copy of it
    std::map<std::string, EntryPtr> plants_;
};

// What one plant's events tell its health.
class HealthSink : public QuietSink {
public:
    HealthSink(HealthBoard& board, std::string plant) : board_(board), plant_(std::move(plant)) {}

    void publish(const QORVDevice& device, int dataId, const unsigned char* bytes, unsigned length) override;
    void alarm(const QORVDevice& device, const AlarmReport& report) override;
    void round(const RoundReport& report) override;
    void error(const ErrorReport& report) override;
    void reconfigured() override;

private:
    HealthBoard& board_;
    std::string plant_;
};

}  // namespace hostapp
