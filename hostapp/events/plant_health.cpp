/*
 * Keeps, per plant, the latest state of its line, devices and alarms, and answers from it whether
 * polling goes well. A HealthSink feeds its plant's events to the board; errors wait as pending
 * until the round that follows takes them as its cause. Readers get a PlantHealth copied under the
 * plant's lock, which health_json and the worst_ functions then work on without locks. The board's
 * mutex guards only the map of plants and is released before a plant's own mutex is taken.
 */
#include "hostapp/events/plant_health.h"

#include <algorithm>

namespace hostapp {

const char* line_state_text(LineState s) {
    switch (s) {
        case LineState::Starting: return "starting";
        case LineState::Answering: return "answering";
        case LineState::Failing: return "failing";
        case LineState::Stale: return "stale";
    }
    return "?";
}

// A line that is down outranks any alarm, whose count may be out of date by then. Otherwise the
// first severity in kSeverities with an active alarm wins, so that list's order decides what
// counts as worst.
int worst_rank(const PlantHealth& h) {
    if (h.lineDown()) return 0;
    for (const records::Severity s : records::kSeverities)
        if (h.alarmsOf(s) > 0) return static_cast<int>(s);
    // 5 means no active alarm; worst_state tests for it and for 0 before casting the rank to a
    // severity.
    return 5;
}

std::string worst_state(const PlantHealth& h) {
    const int rank = worst_rank(h);
    if (rank == 0) return "line_failing";
    if (rank == 5) return "ok";
    return records::severity_text(static_cast<records::Severity>(rank));
}

Json::Value health_json(const PlantHealth& h) {
    Json::Value o(Json::objectValue);
    if (!h.plant.empty()) o["plant"] = h.plant;
    o["worst"] = worst_state(h);
    o["line"] = line_state_text(h.line);
    // The failure fields appear only in the Failing state; a stale line is told by "line" and
    // "last_complete_round" alone.
    if (h.line == LineState::Failing) {
        o["failing_since"] = utc_time_text(h.failingSinceMs);
        o["failed_rounds"] = static_cast<Json::Int64>(h.failedRounds);
        if (!h.cause.empty()) o["cause"] = h.cause;
        if (!h.diagnosis.empty()) o["diagnosis"] = h.diagnosis;
    }
    // A time of 0 means no round has completed yet and becomes a JSON null, not a date in 1970.
    o["last_complete_round"] = h.lastCompleteMs > 0 ? Json::Value(utc_time_text(h.lastCompleteMs)) : Json::Value();
    Json::Value alarms(Json::objectValue);
    // Severities without an active alarm are written too, with 0, so the set of keys stays the
    // same.
    for (const records::Severity s : records::kSeverities) alarms[records::severity_text(s)] = h.alarmsOf(s);
    o["alarms"] = alarms;
    Json::Value devices(Json::arrayValue);
    for (const DeviceHealth& d : h.devices) {
        Json::Value v(Json::objectValue);
        v["type"] = d.type;
        v["device"] = d.device;
        v["updated"] = utc_time_text(d.updatedMs);
        v["fresh"] = d.fresh;
        devices.append(v);
    }
    o["devices"] = devices;
    return o;
}

HealthBoard::HealthBoard(WallClock wall) : wall_(std::move(wall)) {}

records::Severity HealthBoard::severity(const std::string& deviceType, const std::string& key) const {
    return severities_.now()->of(deviceType, key);
}

// The new table is put in place before the recount: an alarm() that read the old table did so
// under its plant's lock, and the loop corrects its entry once it gets that lock. Recounting first
// would let such an entry keep its old severity.
void HealthBoard::setSeverities(records::AlarmSeverities s) {
    severities_.set(std::move(s));
    const SeverityTable::Table table = severities_.now();
    // An alarm reported from here on takes the new table under its plant's
    // lock; those reported before are counted again here.
    for (const auto& [name, e] : entries()) {
        std::lock_guard<std::mutex> lock(e->mutex);
        // type, device, kind, key, id, text -> active, severity
        for (auto& [alarm, state] : e->w.alarms) state.second = table->of(std::get<0>(alarm), std::get<3>(alarm));
    }
}

// Finds the plant or creates it, so an event may come before addPlant. The shared pointer keeps
// the entry alive for a caller still using it while removePlant drops it from the map.
HealthBoard::EntryPtr HealthBoard::entry(const std::string& plant) {
    std::lock_guard<std::mutex> lock(mutex_);
    EntryPtr& e = plants_[plant];
    if (!e) e = std::make_shared<Entry>();
    return e;
}

// A copy of the list, so that callers can lock one plant after another without holding up the
// whole board.
std::vector<std::pair<std::string, HealthBoard::EntryPtr>> HealthBoard::entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {plants_.begin(), plants_.end()};
}

void HealthBoard::addPlant(const std::string& plant, double intervalS) {
    const EntryPtr e = entry(plant);
    std::lock_guard<std::mutex> lock(e->mutex);
    e->w.intervalS = intervalS;
}

void HealthBoard::removePlant(const std::string& plant) {
    std::lock_guard<std::mutex> lock(mutex_);
    plants_.erase(plant);
}

// Ends a round and uses up what error() left pending, so a round's errors must be reported before
// the round itself.
void HealthBoard::round(const std::string& plant, const RoundReport& r) {
    const std::int64_t now = wall_();
    const EntryPtr e = entry(plant);
    std::lock_guard<std::mutex> lock(e->mutex);
    Watched& w = e->w;
    w.anyRound = true;
    // A round that ended, whatever its result, withdraws the port failure reported before it.
    w.portDown = false;
    w.lastResult = r.result;
    if (r.result == "complete") {
        w.lastComplete = true;
        w.lastCompleteMs = now;
        w.failedRounds = 0;
        w.failingSinceMs = 0;
        w.cause.clear();
        w.diagnosis.clear();
    } else {
        // Only the first failure of a run sets the start: rounds failing at 1000 and 2000 ms leave
        // it at 1000 with failedRounds 2. The zero count covers a plant whose very first round
        // fails.
        if (w.lastComplete || w.failedRounds == 0) w.failingSinceMs = now;
        w.lastComplete = false;
        ++w.failedRounds;
        w.cause = w.pendingCause;
        w.diagnosis = w.pendingDiagnosis.empty() ? "the round ended: " + r.result : w.pendingDiagnosis;
    }
    // Cleared after complete rounds as well, or an old error would be blamed for a later failure.
    w.pendingCause.clear();
    w.pendingDiagnosis.clear();
}

void HealthBoard::error(const std::string& plant, const ErrorReport& e) {
    // What ends a round; a dropped frame or a store's fault does not.
    if (e.what != "timeout" && e.what != "stalled" && e.what != "port" && e.what != "rtn") return;
    const EntryPtr entry = this->entry(plant);
    std::lock_guard<std::mutex> lock(entry->mutex);
    Watched& w = entry->w;
    if (e.what == "port") w.portDown = true;
    // A time-out gives what the line did, such as "silence"; the others give their own kind, such
    // as "port". A later error in the same round replaces an earlier one.
    w.pendingCause = e.what == "timeout" ? e.cause : e.what;
    w.pendingDiagnosis = diagnosis_of(e);
}

void HealthBoard::alarm(const std::string& plant, const std::string& type, unsigned device, const AlarmReport& r) {
    const EntryPtr e = entry(plant);
    std::lock_guard<std::mutex> lock(e->mutex);
    // Under the plant's lock: a reload's severities count again what is here, or this.
    const records::Severity s = severities_.now()->of(type, r.key);
    // Every alarm is reported every round: found without a copy of its texts.
    const auto it = e->w.alarms.find(std::make_tuple(std::string_view(type), device, r.kind, std::string_view(r.key),
                                                     std::string_view(r.alarmId), std::string_view(r.text)));
    // The text is part of the key, so alarms differing only in text are counted apart. A cleared
    // alarm stays in the map as inactive, and snapshot() leaves it out of the counts.
    if (it != e->w.alarms.end())
        it->second = {r.active, s};
    else
        e->w.alarms.emplace(std::make_tuple(type, device, r.kind, r.key, r.alarmId, r.text),
                            std::make_pair(r.active, s));
}

void HealthBoard::published(const std::string& plant, const std::string& type, unsigned device) {
    const std::int64_t now = wall_();
    const EntryPtr e = entry(plant);
    std::lock_guard<std::mutex> lock(e->mutex);
    e->w.devices[{type, device}] = now;
}

// Only devices and alarms are forgotten; the line's state and its run of failures carry on.
void HealthBoard::reconfigured(const std::string& plant) {
    const EntryPtr e = entry(plant);
    std::lock_guard<std::mutex> lock(e->mutex);
    Watched& w = e->w;
    w.devices.clear();
    w.alarms.clear();
}

// Three poll intervals in milliseconds, but at least kFreshMs: an interval of 60 s gives 180000 ms
// unless kFreshMs is larger.
std::int64_t HealthBoard::window(const Watched& w) const {
    return std::max<std::int64_t>(kFreshMs, static_cast<std::int64_t>(3000.0 * w.intervalS));
}

// The caller holds the plant's lock, as `w` is read field by field.
PlantHealth HealthBoard::snapshot(const std::string& name, const Watched& w, std::int64_t now) const {
    PlantHealth h;
    h.plant = name;
    if (!w.anyRound)
        h.line = LineState::Starting;
    else if (!w.lastComplete)
        h.line = LineState::Failing;
    else
        h.line = now - w.lastCompleteMs > window(w) ? LineState::Stale : LineState::Answering;
    h.failingSinceMs = w.failingSinceMs;
    h.cause = w.cause;
    h.diagnosis = w.diagnosis;
    h.failedRounds = w.failedRounds;
    h.lastCompleteMs = w.lastCompleteMs;
    for (const auto& [key, updated] : w.devices)
        h.devices.push_back({key.first, key.second, updated, now - updated < kFreshMs});
    // Severity values start at 1 and the array at 0, so severity 1 is counted in alarms[0].
    for (const auto& [key, state] : w.alarms)
        if (state.first) ++h.alarms[static_cast<int>(state.second) - 1];
    return h;
}

std::vector<PlantHealth> HealthBoard::plants() const {
    const std::int64_t now = wall_();
    std::vector<PlantHealth> out;
    for (const auto& [name, e] : entries()) {
        std::lock_guard<std::mutex> lock(e->mutex);
        out.push_back(snapshot(name, e->w, now));
    }
    return out;
}

// Looks the name up with find, not entry(), so asking about an unknown plant does not create it.
std::optional<PlantHealth> HealthBoard::plant(const std::string& plant) const {
    const std::int64_t now = wall_();
    EntryPtr e;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = plants_.find(plant);
        if (it == plants_.end()) return std::nullopt;
        e = it->second;
    }
    std::lock_guard<std::mutex> lock(e->mutex);
    return snapshot(plant, e->w, now);
}

// Gives the first reason found in `why`, which is filled on success too. Port failures of all
// plants are looked at before any plant's rounds; a board without plants is not healthy, as no
// round has ended.
bool HealthBoard::healthy(std::string& why) const {
    const std::int64_t now = wall_();
    // Each plant's line as it is now, without its devices and alarms.
    std::vector<std::pair<std::string, Watched>> plants;
    for (const auto& [name, e] : entries()) {
        std::lock_guard<std::mutex> lock(e->mutex);
        Watched w;
        w.intervalS = e->w.intervalS;
        w.anyRound = e->w.anyRound;
        w.lastComplete = e->w.lastComplete;
        w.portDown = e->w.portDown;
        w.lastResult = e->w.lastResult;
        w.lastCompleteMs = e->w.lastCompleteMs;
        plants.emplace_back(name, std::move(w));
    }
    // A plant whose port cannot be opened has no round to report: told from its
    // first failed connection on.
    for (const auto& [name, w] : plants)
        if (w.portDown) {
            why = (name.empty() ? std::string() : "plant " + name + ": ") + "its port cannot be opened";
            return false;
        }
    const bool anyRound = std::any_of(plants.begin(), plants.end(), [](const auto& p) { return p.second.anyRound; });
    if (!anyRound) {
        why = "no round has ended yet";
        return false;
    }
    for (const auto& [name, w] : plants) {
        const std::string which = name.empty() ? std::string() : "plant " + name + ": ";
        if (w.lastCompleteMs == 0) {
            why = which + "no complete round yet";
            return false;
        }
        if (!w.lastComplete) {
            why = which + "the last round ended: " + w.lastResult;
            return false;
        }
        if (now - w.lastCompleteMs > window(w)) {
            // Whole seconds, rounded down: 95400 ms reads "95 s".
            why = which + "no complete round for " + std::to_string((now - w.lastCompleteMs) / 1000) + " s";
            return false;
        }
    }
    why = "rounds complete";
    return true;
}

// The device number comes from the device itself, as in alarm(), and the published bytes are not
// kept: only the time counts.
void HealthSink::publish(const QORVDevice& device, int, const unsigned char*, unsigned) {
    board_.published(plant_, device.DeviceType(), device.DataId());
}

void HealthSink::alarm(const QORVDevice& device, const AlarmReport& report) {
    board_.alarm(plant_, device.DeviceType(), device.DataId(), report);
}

void HealthSink::round(const RoundReport& report) { board_.round(plant_, report); }

void HealthSink::error(const ErrorReport& report) { board_.error(plant_, report); }

void HealthSink::reconfigured() { board_.reconfigured(plant_); }

}  // namespace hostapp
