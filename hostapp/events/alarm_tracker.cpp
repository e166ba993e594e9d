/*
 * Turns repeated alarm reports into single changes by comparing each report with the state kept
 * for that alarm. States live in an ordered map, which keeps a device's alarms together, and a
 * second list of iterators gives each alarm a fixed place. Two counters run through all of it: one
 * numbers the raises, the other versions the state for readers that want only what is new. Alarms
 * stored by an earlier run should be restored before reports are observed, or those still active
 * are told as raised again.
 */
#include "hostapp/events/alarm_tracker.h"

#include <algorithm>
#include <limits>

#include "kit/json_line.h"
#include "kit/time_text.h"

namespace hostapp {

void add_alarm_change(JsonObject& o, const AlarmChange& c, bool withPlant) {
    o.str("change", c.raised ? "raised" : "cleared");
    if (withPlant && !c.plant.empty()) o.str("plant", c.plant);
    o.str("type", c.deviceType).num("device", c.device).num("kind", c.kind).str("key", c.key);
    o.str("alarm_id", c.alarmId).str("name", c.name);
    // Null means not told, and the member is then left out rather than written empty.
    if (c.severity) o.str("severity", c.severity);
    if (c.nameEn) o.str("name_en", c.nameEn);
    o.str("text", c.text).str("raised", utc_time_text(c.raisedMs));
    if (!c.raised) o.str("cleared", utc_time_text(c.timeMs));
}

std::optional<AlarmChange> AlarmTracker::observe(const std::string& deviceType, unsigned device, const AlarmReport& r,
                                                 std::int64_t nowMs) {
    // The name is not part of the key, so a report with another name still finds the same alarm.
    const Key key{deviceType, device, r.kind, r.key, r.alarmId, r.text};
    auto it = states_.find(key);
    if (it == states_.end()) {
        it = entry(key);
        it->second.name = r.name;
    }
    State& s = it->second;
    // The usual case: nothing is updated, not even the name, and the version stays the same.
    if (s.active == r.active) return std::nullopt;

    AlarmChange c;
    c.raised = r.active;
    c.plant = plant_;
    c.deviceType = deviceType;
    c.device = device;
    c.kind = r.kind;
    c.key = r.key;
    c.alarmId = r.alarmId;
    c.name = r.name;
    c.text = r.text;
    c.timeMs = nowMs;
    if (r.active) {
        s.raisedMs = nowMs;
        s.order = ++raises_;
    }
    // Read after a raise has set it. An alarm raised at 1000 and cleared at 4000 gives a clear
    // with raisedMs 1000 and timeMs 4000.
    c.raisedMs = s.raisedMs;
    s.active = r.active;
    s.name = r.name;
    s.changed = ++version_;
    return c;
}

AlarmTracker::States::iterator AlarmTracker::entry(const Key& key) {
    const auto [it, added] = states_.try_emplace(key);
    if (added) {
        // The version is not advanced: a reader finds a new alarm by its place, beyond the count
        // it already took.
        it->second.changed = version_;
        // Keeping the iterator is sound because std::map insertions leave iterators valid and
        // nothing is erased.
        known_.push_back(it);
    }
    return it;
}

// The strings are references into the map, so the result must not outlive the tracker. A place
// beyond the count throws std::out_of_range.
AlarmTracker::Known AlarmTracker::known(std::size_t place) const {
    const auto& [k, s] = *known_.at(place);
    return Known{std::get<0>(k), std::get<1>(k), std::get<2>(k), std::get<3>(k), std::get<4>(k),
                 std::get<5>(k), s.name,         s.active,       s.changed};
}

std::vector<AlarmTracker::Active> AlarmTracker::active(const std::string& deviceType, unsigned device) const {
    std::vector<std::pair<std::uint64_t, Active>> found;
    // Starts at the smallest key the device can have; the loop ends at the first key of another
    // device.
    for (auto it = states_.lower_bound(Key{deviceType, device, std::numeric_limits<int>::min(), "", "", ""});
         it != states_.end(); ++it) {
        const Key& k = it->first;
        if (std::get<0>(k) != deviceType || std::get<1>(k) != device) break;
        if (!it->second.active) continue;
        Active a;
        a.deviceType = deviceType;
        a.device = device;
        a.kind = std::get<2>(k);
        a.key = std::get<3>(k);
        a.alarmId = std::get<4>(k);
        a.name = it->second.name;
        a.text = std::get<5>(k);
        a.raisedMs = it->second.raisedMs;
        found.push_back({it->second.order, std::move(a)});
    }
    // The map yields key order, so the raise numbers, which are unique, restore the order of
    // raising.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Active> out;
    out.reserve(found.size());
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

void AlarmTracker::restore(const std::vector<Active>& stored) {
    std::vector<const Active*> byTime;
    byTime.reserve(stored.size());
    for (const Active& a : stored) byTime.push_back(&a);
    // Sorted by time so that the new raise numbers follow the old raise times; equal times keep
    // their stored order.
    std::stable_sort(byTime.begin(), byTime.end(),
                     [](const Active* a, const Active* b) { return a->raisedMs < b->raisedMs; });
    ++version_;
    for (const Active* a : byTime) {
        State& s = entry(Key{a->deviceType, a->device, a->kind, a->key, a->alarmId, a->text})->second;
        s.changed = version_;
        s.active = true;
        s.name = a->name;
        s.raisedMs = a->raisedMs;
        s.order = ++raises_;
    }
}

}  // namespace hostapp
