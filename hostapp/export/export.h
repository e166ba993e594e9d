// What zemp-host hands outward: one Export for each kind a configuration asks
// for (MQTT, metrics, the status pages), made from a row of the table of kinds.
// The program knows the interface and the table, never a kind: a new kind is a
// folder of its own and a row (export_table.cpp).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "hostapp/events/alarm_tracker.h"
#include "hostapp/events/host_events.h"
#include "hostapp/events/plant_health.h"
#include "hostapp/export/web/http_listener.h"
#include "hostapp/export/mqtt/mqtt_publisher.h"
#include "hostapp/export/northbound_config.h"
#include "kit/time_text.h"
#include "settings/schema.h"

namespace hostapp {

class MetricsRegistry;
class PlantQueryBoard;

// What an export may use of the program.
struct ExportContext {
    const NorthboundSettings& settings;
    const std::string& site;
    EventSink& console;  // what connections and listeners have to tell
    WallClock clock;
    Backoff backoff;  // between connection attempts
    // The registry the metrics listener serves, when "metrics_listen" is given:
    // a kind adds its own figures to it.
    MetricsRegistry* metrics = nullptr;
    // Every plant's health, which each outlet tells as its own form says.
    const HealthBoard* health = nullptr;
    // Questions for the plants' devices, answered on their own threads.
    PlantQueryBoard* queries = nullptr;
};

// What an export keeps for each plant (its sinks), by plant name.
template <class T>
using ByPlant = std::vector<std::pair<std::string, std::unique_ptr<T>>>;

// `plant`'s entry taken out of `all` (null when it has none): a reload stopped
// polling it.
template <class T>
std::unique_ptr<T> take_plant(ByPlant<T>& all, const std::string& plant) {
    for (auto it = all.begin(); it != all.end(); ++it)
        if (it->first == plant) {
            std::unique_ptr<T> taken = std::move(it->second);
            all.erase(it);
            return taken;
        }
    return nullptr;
}

class Export {
public:
    virtual ~Export() = default;
    // Reads its secrets and opens its stores; false with the reason. Nothing is
    // connected yet.
    virtual bool prepare(std::string& /*error*/) { return true; }
    // Its sink for a plant's events (null for none), given the plant's tracker of
    // raised and cleared alarms, which it may first fill with the alarms it
    // knows active from the last run (before start() only). Before start(), or
    // between rounds for a plant a reload added.
    virtual EventSink* plant(const std::string& /*name*/, double /*intervalS*/, AlarmTracker& /*tracker*/) {
        return nullptr;
    }
    // What a reload changes, between rounds. A plant no longer polled leaves the
    // export: its sink is let go, and what the export shows of it is taken back.
    virtual void removePlant(const std::string& /*name*/) {}
    // Its pages on the listener every kind shares. Before start().
    virtual void addRoutes(HttpListener& /*listener*/) {}
    // Connects, on threads of its own.
    virtual void start() {}
    // The shared listener is up at `url`: it says where its pages are.
    virtual void served(const std::string& /*url*/) {}
    // The history database the plants share ("" none); any time.
    virtual void setHistory(const std::string& /*path*/) {}
    // Delivers what waits while `grace` lasts, then lets go.
    virtual void stop(std::chrono::milliseconds /*grace*/) {}
    // A reload changed the export's settings or the site: the export is stopped
    // and one of `next` takes its place. What this one published that the next
    // will not publish over is taken back first.
    virtual void retire(const ExportContext& /*next*/, std::chrono::milliseconds grace) { stop(grace); }
};

// One kind of export. A reload that changes the site or any kind's settings
// retires every export and makes them again from the new settings; one that adds
// or removes plants tells each export (plant(), removePlant()).
struct ExportKind {
    const char* name;
    // Its key in the configuration ("" none: it serves on another kind's), what
    // the key's value must be, what it means, and the checked value into the
    // settings.
    const char* key;
    settings::NodePtr (*schema)();
    const char* meaning;
    void (*apply)(const Json::Value& value, NorthboundSettings& out);
    // Its line for --check, or empty when the settings ask for none of it.
    std::string (*checkLine)(const NorthboundSettings& settings, const std::string& site);
    // The export the settings ask for, or null.
    std::unique_ptr<Export> (*make)(const ExportContext& context);
};

// Every kind, in the order their sinks get each event and their routes are added.
const std::vector<ExportKind>& export_kinds();

}  // namespace hostapp
