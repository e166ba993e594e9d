// What Prometheus scrapes: the plant's decoded values as gauges, its alarms'
// states, counters of rounds, requests and dropped frames, the time of the last
// complete round, in the text exposition format.
//
// Names follow Prometheus' rules: "zemp_" and the device family in front, base
// units at the end (_volts, _amperes, _hertz, _seconds), counters in _total.
// Every sample carries "site" (and "plant" when the process polls several);
// each plant's health gives zemp_plant_up, zemp_alarms_active by severity and the
// "severity" of each zemp_alarm_active; zemp_build_info names the version; every
// counter is there from the first scrape, at 0 for each of its known labels;
// values carry "type" and "device" and, where the value has one, "channel",
// "module", "phase", "fuse" or "index" (counting from 1). A device whose last
// record is 61 s old or older shows no values: they are left out rather than
// served stale.
//
// The plants' poll threads never wait on a scrape: each plant keeps its state
// under a lock of its own, which a scrape holds only to copy that plant's state
// out; the text is built from the copy with no lock held.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "hostapp/events/event_fanout.h"
#include "hostapp/events/plant_health.h"
#include "kit/time_text.h"

namespace hostapp {

using MetricLabels = std::vector<std::pair<std::string, std::string>>;

struct MetricSample {
    std::string family;
    MetricLabels labels;
    double value = 0;
};

enum class MetricType { Gauge, Counter };

// The samples of a blob as the metrics show them (without "site" and "plant").
std::vector<MetricSample> blob_samples(const std::string& deviceType, unsigned device, int dataId,
                                       const unsigned char* bytes, unsigned length);

class MetricsRegistry {
public:
    using Clock = std::chrono::steady_clock;
    MetricsRegistry(
        std::string site, std::function<Clock::time_point()> now = [] { return Clock::now(); },
        WallClock wall = wall_ms_now);

    // The plants' health, which plant_up, the alarm counts, each alarm's severity
    // and /healthz read. Before the first scrape.
    void setHealth(const HealthBoard* health) { health_ = health; }
    // A plant known before its first round: its counters are there at 0 from the
    // first scrape.
    void addPlant(const std::string& plant, double intervalS);

    // Polling thread. A device's last record, its samples as blob_samples() gives
    // them (decoded when scraped).
    void deviceRecord(const std::string& plant, const std::string& type, unsigned device, int dataId,
                      const unsigned char* bytes, unsigned length);
    void alarm(const std::string& plant, const std::string& type, unsigned device, const AlarmReport& report);
    void round(const std::string& plant, const RoundReport& report, double intervalS);
    void droppedFrame(const std::string& plant, const std::string& reason);
    // The plant's port could not be opened, so no round started: the plant is
    // unhealthy (and shown, with no rounds, when it never polled) until a round ends.
    void lineFailed(const std::string& plant, double intervalS);
    // A plant no longer polled: its series leave the exposition and the health.
    void removePlant(const std::string& plant);

    // More samples at each scrape (the MQTT connection's, ...). Families must be
    // described with describe() first.
    using Collector = std::function<void(std::vector<MetricSample>&)>;
    void addCollector(Collector c);
    void describe(const std::string& family, MetricType type, const std::string& help);

    // Any thread. The exposition while it is sent: each call gives the next part
    // of it, false once there is none. It takes every plant's records and
    // counters at once, and each plant's alarms when their family is written;
    // it keeps in memory one run of families at a time, and the alarms (the
    // largest family by far) a piece at a time. One step of one render at a
    // time: a second waits for the first (never for a plant).
    using Stream = std::function<bool(std::string& part)>;
    Stream renderStream() const;
    // The whole text, and the same in parts.
    std::string render() const;
    std::vector<std::string> renderParts() const;
    // Tests: called by a render on its own thread after each plant's records and
    // counters are copied out, with no lock held, so that a test can hold a
    // render open.
    void setRenderHook(std::function<void(const std::string& plant)> hook) { renderHook_ = std::move(hook); }
    // Every plant's last round complete, and a complete round within the last
    // 61 s (or three intervals, when longer); `why` says what is not so.
    bool healthy(std::string& why) const;

private:
    friend class MetricsSink;
    using AlarmMap =
        std::map<std::tuple<int, std::string, std::string, std::string>, std::pair<std::string, bool>, std::less<>>;
    struct Device {
        Clock::time_point updated{};
        int dataId = 0;
        std::vector<unsigned char> bytes;  // the last record; empty: none yet
        // By kind, key, id and text: the name, active.
        AlarmMap alarms;
    };
    using DeviceMap = std::map<std::pair<std::string, unsigned>, Device>;
    // What a scrape shows of a plant.
    struct PlantState {
        DeviceMap devices;
        std::map<std::string, unsigned long long> rounds;
        std::map<std::string, unsigned long long> dropped;
        unsigned long long requests = 0;
        std::int64_t lastCompleteWallMs = 0;
        Clock::time_point lastComplete{};
        bool anyComplete = false;
        std::string lastResult;
        bool lineDown = false;  // the port could not be opened since the last round
        double intervalS = 0;
    };
    // A plant's state under its own lock: its poll thread's reports and a
    // scrape's copy take it, nothing else.
    struct Plant {
        mutable std::mutex mutex;
        PlantState state;
    };
    using PlantPtr = std::shared_ptr<Plant>;
    // What a sink took of its plant's alarm tracker so far: the tracker's
    // version and places then, and the entry of each place.
    struct AlarmsTaken {
        std::uint64_t version = 0;
        std::size_t count = 0;
        std::vector<AlarmMap::iterator> entries;
    };

    // The plant of that name, added when it is not there yet.
    PlantPtr plant(const std::string& name);
    void deviceRecord(Plant& p, const std::string& type, unsigned device, int dataId, const unsigned char* bytes,
                      unsigned length);
    static AlarmMap::iterator alarmEntry(PlantState& p, const std::string& type, unsigned device, int kind,
                                         const std::string& key, const std::string& alarmId, const std::string& text,
                                         const std::string& name);
    void alarm(Plant& p, const std::string& type, unsigned device, const AlarmReport& report);
    // The alarms the tracker changed or came to know since `taken`.
    static void takeAlarms(Plant& p, const AlarmTracker& tracker, AlarmsTaken& taken);
    void round(Plant& p, const RoundReport& report, double intervalS);
    void droppedFrame(Plant& p, const std::string& reason);
    void lineFailed(Plant& p, double intervalS);
    MetricLabels base(const std::string& plant) const;
    class Lines;
    class Render;
    // The samples of a device's record, decoded.
    static void writeRecord(int dataId, const std::vector<unsigned char>& bytes, const std::string& deviceLabels,
                            Lines& lines);

    std::string site_;
    std::function<Clock::time_point()> now_;
    WallClock wall_;
    const HealthBoard* health_ = nullptr;
    std::function<void(const std::string&)> renderHook_;
    // The plants by name, the families and the collectors; held for a look-up or
    // a copy only.
    mutable std::mutex mutex_;
    // One step of one render at a time, so that a scrape's memory is that of
    // one step.
    mutable std::mutex renderMutex_;
    std::map<std::string, PlantPtr> plants_;
    std::map<std::string, std::pair<MetricType, std::string>> families_;
    std::vector<Collector> collectors_;
};

// The metrics of one plant's events. Its alarms come from the plant's alarm
// tracker, which the sink's events pass first: each round's end takes what
// changed in it (a round that changed nothing costs a comparison), so the
// plant's every-round reports cost the metrics nothing.
class MetricsSink : public QuietSink {
public:
    MetricsSink(MetricsRegistry& registry, const std::string& plant, double intervalS, const AlarmTracker& tracker)
        : registry_(registry), plant_(registry.plant(plant)), intervalS_(intervalS), tracker_(tracker) {}

    void publish(const QORVDevice& device, int dataId, const unsigned char* bytes, unsigned length) override;
    void round(const RoundReport& report) override;
    void error(const ErrorReport& report) override;

private:
    MetricsRegistry& registry_;
    MetricsRegistry::PlantPtr plant_;  // its reports go here without a look-up
    double intervalS_;
    const AlarmTracker& tracker_;
    MetricsRegistry::AlarmsTaken taken_;
};

// The metric a record field is shown as ("" for none): `deviceType` the blob's
// ("zemp-ac", ...), `unit` true for a field of the unit records.
std::string metric_of_field(const std::string& deviceType, bool unit, const std::string& field);

// A label value as the exposition format writes it (\\, \" and \n escaped).
std::string metric_label_value(const std::string& text);

}  // namespace hostapp
