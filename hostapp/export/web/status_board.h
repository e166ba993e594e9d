// What the status page shows of the plant now, kept from the poll loops'
// events: per plant, its devices' last published records, their active alarms
// with the time each was raised, the last round and the last complete one, and
// whether the line is failing. The JSON of /api/now.
//
// The sinks are told on the polling threads; the page reads on the listener's
// threads. Each plant's state has a lock of its own, which its sink takes for a
// report and the page for a copy of that plant only; the page's JSON is built
// from the copies with no lock held. The board's own lock guards the list of
// plants.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hostapp/events/alarm_tracker.h"
#include "hostapp/events/host_events.h"
#include "hostapp/events/plant_health.h"
#include "kit/time_text.h"

namespace hostapp {

class StatusBoard {
public:
    using Clock = std::chrono::steady_clock;
    // A device's values are stale, and a plant without a complete round is, once
    // this old (the devices' own rule for answering queries).
    static constexpr std::int64_t kStaleAfterS = 61;

    explicit StatusBoard(
        std::string site, WallClock wall = wall_ms_now,
        std::function<Clock::time_point()> now = [] { return Clock::now(); });
    ~StatusBoard();
    StatusBoard(const StatusBoard&) = delete;
    StatusBoard& operator=(const StatusBoard&) = delete;

    // The sink of one plant's events ("" for a process of one plant without a
    // name), after its alarm transitions: `tracker` holds the raise times of
    // the plant's active alarms and is read on the plant's polling thread only.
    EventSink& plant(const std::string& name, double intervalS, const AlarmTracker& tracker);
    // A plant no longer polled leaves the page (its sink is let go: between rounds only).
    void removePlant(const std::string& name);

    // The plants' health, which each plant's "worst", "alarm_counts" and its
    // alarms' severities come from. Before the first event.
    void setHealth(const HealthBoard* health) { health_ = health; }

    // The plants' names in the order they were added.
    std::vector<std::string> plants() const;
    // /api/now.
    std::string json() const;
    // Tests: called by json() on its own thread after each plant's state is
    // copied out, with no lock held, so that a test can hold a render open.
    void setRenderHook(std::function<void(const std::string& plant)> hook) { renderHook_ = std::move(hook); }

private:
    class PlantSink;
    struct Device;
    struct PlantState;
    struct Plant;

    // One plant's object of /api/now, added to `out`.
    void plantJson(const PlantState& p, Clock::time_point now, const records::AlarmSeverities* severities,
                   std::string& out) const;

    std::string site_;
    const HealthBoard* health_ = nullptr;
    WallClock wall_;
    std::function<Clock::time_point()> now_;
    std::function<void(const std::string&)> renderHook_;
    mutable std::mutex mutex_;  // the list of plants
    std::vector<std::shared_ptr<Plant>> plants_;
    std::vector<std::unique_ptr<PlantSink>> sinks_;
    // The size of the last page, which the next reserves.
    mutable std::atomic<std::size_t> lastSize_{0};
};

}  // namespace hostapp
