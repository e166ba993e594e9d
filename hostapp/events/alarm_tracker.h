// Raised and cleared alarms, from the plant's every-round reports.
//
// Each round every child reports every alarm of its tables, active or not. The
// tracker keeps each alarm's last known state, by device (type and data id),
// kind, key, alarm id and text, and tells when one changes: "raised" when an alarm
// not known to be active is reported active, "cleared" when an active one is
// reported inactive. An alarm that a round does not report (a table skipped for a
// count that disagrees) keeps its state: it is neither raised nor cleared. An
// alarm first seen inactive is only remembered.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "host/host_services.h"

class JsonObject;

namespace hostapp {

// One alarm of a device, as its reports name it.
struct AlarmOf {
    std::string deviceType;
    unsigned device = 0;
    int kind = 0;
    std::string key;
    std::string alarmId;
    std::string name;
    std::string text;
};

struct AlarmChange : AlarmOf {
    bool raised = false;        // false: cleared
    std::string plant;          // the plant's name; empty for a process that polls one plant
    std::int64_t raisedMs = 0;  // when it became active, ms since the epoch
    std::int64_t timeMs = 0;    // when the change was seen (the raise time for a raise)
    // The site's severity of the alarm ("critical", ...; null: not told) and its
    // English name from the catalogue (null for an alarm it does not list).
    const char* severity = nullptr;
    const char* nameEn = nullptr;
};

// The change's members: "change", "plant" (when named and `withPlant`), the
// device, the alarm (its "severity" and "name_en" after its "name", when
// known), "raised" and, for a clear, "cleared".
void add_alarm_change(JsonObject& o, const AlarmChange& c, bool withPlant = true);

class AlarmTracker {
public:
    explicit AlarmTracker(std::string plant = std::string()) : plant_(std::move(plant)) {}

    // An active alarm as the tracker keeps it (and as the outbox stores it).
    struct Active : AlarmOf {
        std::int64_t raisedMs = 0;
    };

    // The state one report gives; the change when it is one.
    std::optional<AlarmChange> observe(const std::string& deviceType, unsigned device, const AlarmReport& report,
                                       std::int64_t nowMs);
    // The device's active alarms, in the order they were raised.
    std::vector<Active> active(const std::string& deviceType, unsigned device) const;
    // Alarms known to be active from an earlier run (their raise times kept): a
    // report that finds them still active changes nothing.
    void restore(const std::vector<Active>& stored);
    const std::string& plant() const { return plant_; }
    // Changes whenever an alarm is raised, cleared or restored: while it stays
    // the same, every device's active() does too.
    std::uint64_t version() const { return version_; }

    // Every alarm known, by its place: the order it was first seen in (a place
    // never changes, nothing is forgotten). `changed` is the version() at which
    // it was last raised, cleared or restored, or first seen: a reader that took
    // the alarms at version V and N places takes again only the places from N on
    // and those changed after V.
    struct Known {
        const std::string& deviceType;
        unsigned device;
        int kind;
        const std::string& key;
        const std::string& alarmId;
        const std::string& text;
        const std::string& name;
        bool active;
        std::uint64_t changed;
    };
    std::size_t knownCount() const { return known_.size(); }
    Known known(std::size_t place) const;

private:
    using Key = std::tuple<std::string, unsigned, int, std::string, std::string, std::string>;
    struct State {
        bool active = false;
        std::string name;
        std::int64_t raisedMs = 0;
        std::uint64_t order = 0;  // of raising, for the active list
        std::uint64_t changed = 0;
    };
    using States = std::map<Key, State>;
    // The state of `key`, added (and given the next place) when it is new.
    States::iterator entry(const Key& key);
    std::string plant_;
    States states_;
    std::vector<States::const_iterator> known_;  // by place
    std::uint64_t raises_ = 0;
    std::uint64_t version_ = 0;
};

}  // namespace hostapp
