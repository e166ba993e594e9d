/*
 * Sets up the exports and puts them in the path of each plant's events. prepare() creates the
 * publisher, metrics and status pages that the settings ask for; plant() then builds a chain of
 * sinks over whichever exist, and start() brings up the connection and the listener. The order
 * matters: a plant added before prepare() would report to its console alone. Sinks and handlers
 * keep plain references to objects owned here, so those owners are declared first and destroyed
 * last.
 */
#include "hostapp/northbound.h"

Northbound::Northbound(NorthboundSettings settings, std::string site, EventSink& console, WallClock clock)
    : settings_(std::move(settings)), site_(std::move(site)), console_(console), clock_(std::move(clock)) {}

// Runs after an explicit stop() as well, so stopping the listener and the publisher twice has to
// be harmless. The zero grace keeps destruction from waiting for deliveries.
Northbound::~Northbound() { stop(std::chrono::milliseconds(0)); }

bool Northbound::prepare(std::string& error) {
    if (settings_.mqtt) {
        MqttPublisher::Options o;
        o.settings = *settings_.mqtt;
        o.site = site_;
        o.backoff = backoff_;
        if (!o.settings.passwordFile.empty() && !read_password_file(o.settings.passwordFile, o.password, error))
            return false;
        // The callback holds the console sink itself rather than this object, so that sink must
        // outlive the publisher.
        EventSink& console = console_;
        publisher_ = std::make_unique<MqttPublisher>(std::move(o), [&console](bool problem, const std::string& what,
                                                                               const std::string& text) {
            if (problem) console.error(ErrorReport::of(what, "mqtt: " + text));
            else console.notice(what, "mqtt: " + text);
        });
        publisher_->openOutbox();
    }
    if (!settings_.metricsListen.empty()) {
        metrics_ = std::make_unique<MetricsRegistry>(site_);
        board_ = std::make_unique<StatusBoard>(site_, clock_);
        pages_ = std::make_unique<StatusPages>(*board_, StatusPageSettings{}, clock_);
        // Needs the publisher made above; without MQTT these metrics are not described at all.
        if (publisher_) {
            MqttPublisher* p = publisher_.get();
            metrics_->describe("zemp_mqtt_connected", MetricType::Gauge, "1 while connected to the MQTT broker.");
            metrics_->describe("zemp_mqtt_outbox_transitions", MetricType::Gauge,
                               "Alarm transitions waiting for the broker.");
            metrics_->describe("zemp_mqtt_delivered_total", MetricType::Counter,
                               "Alarm transitions the broker acknowledged.");
            metrics_->describe("zemp_mqtt_redelivered_total", MetricType::Counter,
                               "Alarm transitions sent again after a connection ended without their "
                               "acknowledgement (possible duplicates).");
            metrics_->describe("zemp_mqtt_outbox_dropped_total", MetricType::Counter,
                               "Oldest alarm transitions dropped from a full outbox.");
            // Runs when metrics are collected, and takes all five samples from one stats() call.
            // The plain pointer stays valid because publisher_ is declared before metrics_ and so
            // is destroyed after it.
            metrics_->addCollector([p](std::vector<MetricSample>& out) {
                const MqttPublisher::Stats s = p->stats();
                out.push_back({"zemp_mqtt_connected", {}, s.connected ? 1.0 : 0.0});
                out.push_back({"zemp_mqtt_outbox_transitions", {}, static_cast<double>(s.outbox)});
                out.push_back({"zemp_mqtt_delivered_total", {}, static_cast<double>(s.delivered)});
                out.push_back({"zemp_mqtt_redelivered_total", {}, static_cast<double>(s.redelivered)});
                out.push_back({"zemp_mqtt_outbox_dropped_total", {}, static_cast<double>(s.dropped)});
            });
        }
    }
    return true;
}

// The tracker takes over the alarms stored for this plant before any sink is attached. The sinks
// refer to the tracker and to each other by address; these objects live on the heap, so moving p
// or growing plants_ leaves those addresses and the returned reference valid.
EventSink& Northbound::plant(const std::string& name, double intervalS, EventSink& console) {
    Plant p;
    p.tracker = std::make_unique<AlarmTracker>(name);
    if (publisher_) p.tracker->restore(publisher_->storedAlarms(name));
    p.sink = std::make_unique<AlarmTransitionSink>(*p.tracker, clock_);
    p.sink->add(console);
    // A publisher exists only when settings_.mqtt is set, which makes the dereference below valid.
    if (publisher_) {
        p.mqtt = std::make_unique<MqttSink>(*publisher_, *p.tracker, mqtt_topics(settings_.mqtt->prefix, site_, name),
                                            site_, clock_);
        p.sink->add(*p.mqtt);
    }
    if (metrics_) {
        p.metrics = std::make_unique<MetricsSink>(*metrics_, name, intervalS);
        p.sink->add(*p.metrics);
    }
    if (board_) p.sink->add(board_->plant(name, intervalS, *p.tracker));
    plants_.push_back(std::move(p));
    return *plants_.back().sink;
}

void Northbound::start() {
    if (publisher_) publisher_->start();
    // The listener is set up once: listener_ stays set even when listening fails, so a later
    // start() does not try again. pages_ is created together with metrics_, so it needs no test of
    // its own.
    if (metrics_ && !listener_) {
        listener_ = std::make_unique<HttpListener>();
        MetricsRegistry* m = metrics_.get();
        listener_->route("/metrics", [m](const HttpListener::Request&) {
            HttpListener::Response r;
            r.contentType = "text/plain; version=0.0.4; charset=utf-8";
            r.body = m->render();
            return r;
        });
        listener_->route("/healthz", [m](const HttpListener::Request&) {
            HttpListener::Response r;
            std::string why;
            // healthy() fills in why before the body is built, so the reply carries its text with
            // either status.
            r.status = m->healthy(why) ? 200 : 503;
            r.body = why + "\n";
            return r;
        });
        // The handlers are moved out of routes_, so a route added after this point is never
        // served.
        for (auto& [path, handler] : routes_) listener_->route(path, std::move(handler));
        pages_->addRoutes(*listener_);
        std::string error;
        if (listener_->start(settings_.metricsListen, error)) {
            console_.notice("metrics", "metrics on " + listener_->url() + "/metrics");
            console_.notice("status", "status page on " + listener_->url() + "/");
        }
        else
            console_.error(ErrorReport::of("metrics", "metrics: " + error + "; polling goes on without them"));
    }
}

// Has no effect while there are no status pages, that is before prepare() or without a metrics
// address.
void Northbound::setHistory(const std::string& path) {
    if (pages_) pages_->setHistory(path);
}

// Requests are ended first; the grace period then applies to the publisher alone.
void Northbound::stop(std::chrono::milliseconds grace) {
    if (listener_) listener_->stop();
    if (publisher_) publisher_->stop(grace);
}
