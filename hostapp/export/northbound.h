// What zemp-host exports beside its own output: raised and cleared alarms in
// every event stream, and the exports of the table of kinds (export.h) that the
// configuration asks for, put in front of the sink that prints; the HTTP
// listener they share ("metrics_listen").
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hostapp/events/alarm_tracker.h"
#include "hostapp/events/event_fanout.h"
#include "hostapp/export/export.h"
#include "hostapp/export/web/http_listener.h"
#include "hostapp/export/metrics/metrics.h"
#include "hostapp/export/northbound_config.h"

namespace hostapp {

class Northbound {
public:
    // `console` gets what the connection and the listener have to tell.
    Northbound(NorthboundSettings settings, std::string site, EventSink& console, WallClock clock = wall_ms_now);
    ~Northbound();
    Northbound(const Northbound&) = delete;
    Northbound& operator=(const Northbound&) = delete;

    // Makes the exports the settings ask for, which read their secrets and open
    // their stores, and reads the listener's TLS files and users; false with the
    // reason for one that cannot (a password file that cannot be read). Nothing
    // is connected yet.
    bool prepare(std::string& error);
    // The sink a plant's poll loop reports to: every event goes on to `console`
    // (the plant's own output), with the alarm changes, and to each export.
    // `name` is empty for a process that polls one plant. Before start(), or
    // between rounds for a plant a reload added.
    EventSink& plant(const std::string& name, double intervalS, EventSink& console);
    // A plant a reload removed leaves every export; between rounds.
    void removePlant(const std::string& name);
    // A reload's settings and site, between rounds. Unchanged, nothing happens.
    // Changed, every export is retired (what it queued delivered within `grace`
    // or left in its outbox; topics that move cleared) and made again from the
    // new settings, and the listener moves to the new address once that listens.
    // A part that cannot apply (a file that cannot be read, an address taken)
    // stays as it was and is told in one line on the console.
    void reload(const NorthboundSettings& settings, const std::string& site,
                std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
    // Connects to the broker and listens for scrapes, on threads of their own. A
    // listener that cannot listen is reported on the console; polling goes on.
    void start();
    // The history database the status page plots ("" none); any time.
    void setHistory(const std::string& path);
    // Delivers what waits while `grace` lasts, then disconnects and stops
    // listening.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

    // The delays between connection attempts (tests shorten them). Before prepare().
    void setBackoff(Backoff b) { backoff_ = b; }
    // Where the plants take questions for their devices. Before prepare().
    void setQueries(PlantQueryBoard* queries) { queries_ = queries; }

    // Whether any export takes the plants' events.
    bool exporting() const { return !exports_.empty(); }
    MqttPublisher* publisher();
    HttpListener* listener() { return listener_.get(); }
    // Every plant's health, fed by the plants' events before any export sees them.
    HealthBoard& health() { return health_; }

private:
    struct Plant {
        std::string name;
        double intervalS = 0;
        EventSink* console = nullptr;
        std::unique_ptr<AlarmTracker> tracker;
        std::unique_ptr<AlarmTransitionSink> sink;
        std::unique_ptr<HealthSink> health;
    };
    // The listener's TLS files and users of the settings; false with the reason.
    bool readListenerFiles(std::string& error);
    // The registry and the exports of the settings, each prepared.
    bool makeExports(std::string& error);
    // A plant's sink: its console, then each export's.
    void wire(Plant& p);
    // The listener of the settings with the exports' routes, started; the one
    // before (a reload's) goes on where the new address cannot be listened on.
    void listen(std::unique_ptr<HttpListener> before, const std::string& beforeAddress);
    std::unique_ptr<HttpListener> makeListener();

    NorthboundSettings settings_;
    std::string site_;
    EventSink& console_;
    WallClock clock_;
    Backoff backoff_;
    HealthBoard health_;
    PlantQueryBoard* queries_ = nullptr;
    std::unique_ptr<MetricsRegistry> metrics_;
    std::vector<std::unique_ptr<Export>> exports_;
    std::unique_ptr<HttpListener> listener_;
    std::vector<Plant> plants_;
    std::string listenerCert_, listenerKey_;
    HttpListener::Users listenerUsers_;
    std::string history_;
    bool started_ = false;
};

}  // namespace hostapp
