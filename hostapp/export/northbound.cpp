#include "hostapp/export/northbound.h"

#include "hostapp/export/mqtt/mqtt_export.h"

namespace hostapp {

Northbound::Northbound(NorthboundSettings settings, std::string site, EventSink& console, WallClock clock)
    : settings_(std::move(settings)), site_(std::move(site)), console_(console), clock_(std::move(clock)) {}

Northbound::~Northbound() { stop(std::chrono::milliseconds(0)); }

bool Northbound::prepare(std::string& error) {
    if (!settings_.metricsListen.empty()) metrics_ = std::make_unique<MetricsRegistry>(site_);
    if (!settings_.metricsCertFile.empty() && (!read_pem_file(settings_.metricsCertFile, listenerCert_, error) ||
                                               !read_pem_file(settings_.metricsKeyFile, listenerKey_, error)))
        return false;
    if (!settings_.metricsUsersFile.empty() && !read_users_file(settings_.metricsUsersFile, listenerUsers_, error))
        return false;
    const ExportContext context{settings_, site_, console_, clock_, backoff_, metrics_.get(), queries_};
    for (const ExportKind& kind : export_kinds()) {
        std::unique_ptr<Export> e = kind.make(context);
        if (!e) continue;
        if (!e->prepare(error)) return false;
        exports_.push_back(std::move(e));
    }
    return true;
}

EventSink& Northbound::plant(const std::string& name, double intervalS, EventSink& console) {
    Plant p;
    p.tracker = std::make_unique<AlarmTracker>(name);
    p.sink = std::make_unique<AlarmTransitionSink>(*p.tracker, clock_);
    p.sink->add(console);
    for (const auto& e : exports_)
        if (EventSink* sink = e->plant(name, intervalS, *p.tracker)) p.sink->add(*sink);
    plants_.push_back(std::move(p));
    return *plants_.back().sink;
}

MqttPublisher* Northbound::publisher() {
    for (const auto& e : exports_)
        if (MqttPublisher* p = mqtt_publisher_of(*e)) return p;
    return nullptr;
}

void Northbound::start() {
    for (const auto& e : exports_) e->start();
    if (metrics_ && !listener_) {
        listener_ = std::make_unique<HttpListener>();
        if (!listenerCert_.empty()) listener_->setTls(listenerCert_, listenerKey_);
        if (!listenerUsers_.empty()) listener_->setUsers(listenerUsers_);
        for (const auto& e : exports_) e->addRoutes(*listener_);
        std::string error;
        if (listener_->start(settings_.metricsListen, error)) {
            for (const auto& e : exports_) e->served(listener_->url());
        }
        else
            console_.error(ErrorReport::of("metrics", "metrics: " + error + "; polling goes on without them"));
    }
}

void Northbound::setHistory(const std::string& path) {
    for (const auto& e : exports_) e->setHistory(path);
}

void Northbound::stop(std::chrono::milliseconds grace) {
    if (listener_) listener_->stop();
    for (const auto& e : exports_) e->stop(grace);
}

}  // namespace hostapp
