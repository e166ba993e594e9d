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
    // `name` is empty for a process that polls one plant. Before start().
    EventSink& plant(const std::string& name, double intervalS, EventSink& console);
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

private:
    struct Plant {
        std::unique_ptr<AlarmTracker> tracker;
        std::unique_ptr<AlarmTransitionSink> sink;
    };

    NorthboundSettings settings_;
    std::string site_;
    EventSink& console_;
    WallClock clock_;
    Backoff backoff_;
    PlantQueryBoard* queries_ = nullptr;
    std::unique_ptr<MetricsRegistry> metrics_;
    std::vector<std::unique_ptr<Export>> exports_;
    std::unique_ptr<HttpListener> listener_;
    std::vector<Plant> plants_;
    std::string listenerCert_, listenerKey_;
    HttpListener::Users listenerUsers_;
};

}  // namespace hostapp
