// What zemp-host exports beside its own output: raised and cleared alarms in
// every event stream, MQTT to a broker and metrics for Prometheus, set up from
// the configuration and put in front of the sink that prints.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hostapp/alarm_tracker.h"
#include "hostapp/event_fanout.h"
#include "hostapp/http_listener.h"
#include "hostapp/metrics.h"
#include "hostapp/mqtt_publisher.h"
#include "hostapp/mqtt_sink.h"
#include "hostapp/northbound_config.h"
#include "hostapp/status_board.h"
#include "hostapp/status_pages.h"

class Northbound {
public:
    // `console` gets what the connection and the listener have to tell.
    Northbound(NorthboundSettings settings, std::string site, EventSink& console, WallClock clock = wall_ms_now);
    ~Northbound();
    Northbound(const Northbound&) = delete;
    Northbound& operator=(const Northbound&) = delete;

    // Reads the MQTT password, the listener's TLS files and users, and opens the
    // outbox; false with the reason for a file that cannot be read. Nothing is
    // connected yet.
    bool prepare(std::string& error);
    // The sink a plant's poll loop reports to: every event goes on to `console`
    // (the plant's own output), with the alarm changes, and to MQTT and the
    // metrics. `name` is empty for a process that polls one plant. Before start().
    EventSink& plant(const std::string& name, double intervalS, EventSink& console);
    // A page of its own on the metrics listener ("metrics_listen"), beside
    // /metrics and /healthz. Before start().
    void route(const std::string& path, HttpListener::Handler handler) { routes_.emplace_back(path, std::move(handler)); }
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

    MqttPublisher* publisher() { return publisher_.get(); }
    MetricsRegistry* metrics() { return metrics_.get(); }
    HttpListener* listener() { return listener_.get(); }
    StatusBoard* board() { return board_.get(); }

private:
    struct Plant {
        std::unique_ptr<AlarmTracker> tracker;
        std::unique_ptr<AlarmTransitionSink> sink;
        std::unique_ptr<MqttSink> mqtt;
        std::unique_ptr<MetricsSink> metrics;
    };

    NorthboundSettings settings_;
    std::string site_;
    EventSink& console_;
    WallClock clock_;
    Backoff backoff_;
    std::unique_ptr<MqttPublisher> publisher_;
    std::unique_ptr<MetricsRegistry> metrics_;
    std::unique_ptr<StatusBoard> board_;
    std::unique_ptr<StatusPages> pages_;
    std::unique_ptr<HttpListener> listener_;
    std::vector<Plant> plants_;
    std::vector<std::pair<std::string, HttpListener::Handler>> routes_;
    std::string listenerCert_, listenerKey_;
    HttpListener::Users listenerUsers_;
};
