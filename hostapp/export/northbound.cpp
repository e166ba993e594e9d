/*
 * Builds the exports the settings ask for, puts them behind a sink per plant and serves their
 * routes from one shared HTTP listener. prepare() has to succeed before plants are added, because
 * wire() connects a plant to the exports that exist at that moment; start() then starts the
 * exports and listens. A poll loop's events pass through its plant's sink to the console, the
 * health board and the exports. reload() replaces the exports and listener but keeps the plants'
 * sinks, so the poll loops' references stay good.
 */
#include "hostapp/export/northbound.h"

#include "hostapp/export/mqtt/mqtt_export.h"

namespace hostapp {

// The initializers use the members, since the parameters are moved from; health_ can take clock_
// because clock_ is declared before it.
Northbound::Northbound(NorthboundSettings settings, std::string site, EventSink& console, WallClock clock)
    : settings_(std::move(settings)),
      site_(std::move(site)),
      console_(console),
      clock_(std::move(clock)),
      health_(clock_) {}

Northbound::~Northbound() { stop(std::chrono::milliseconds(0)); }

// Cleared first, so that files dropped from the settings leave empty texts, which makeListener()
// takes as no TLS and no login. A failure can leave the texts half filled; reload() puts the
// previous ones back.
bool Northbound::readListenerFiles(std::string& error) {
    listenerCert_.clear();
    listenerKey_.clear();
    listenerUsers_.clear();
    if (!settings_.metricsCertFile.empty() && (!read_pem_file(settings_.metricsCertFile, listenerCert_, error) ||
                                               !read_pem_file(settings_.metricsKeyFile, listenerKey_, error)))
        return false;
    if (!settings_.metricsUsersFile.empty() && !read_users_file(settings_.metricsUsersFile, listenerUsers_, error))
        return false;
    return true;
}

// The registry comes first because the context hands it to the exports as a plain pointer, null
// without "metrics_listen". A kind may make nothing and is then passed over.
bool Northbound::makeExports(std::string& error) {
    if (!settings_.metricsListen.empty()) {
        metrics_ = std::make_unique<MetricsRegistry>(site_);
        metrics_->setHealth(&health_);
    }
    const ExportContext context{settings_, site_, console_, clock_, backoff_, metrics_.get(), &health_, queries_};
    for (const ExportKind& kind : export_kinds()) {
        std::unique_ptr<Export> e = kind.make(context);
        if (!e) continue;
        if (!e->prepare(error)) return false;
        exports_.push_back(std::move(e));
    }
    return true;
}

bool Northbound::prepare(std::string& error) { return readListenerFiles(error) && makeExports(error); }

// Emptying the sink first lets reload() call this again without doubling events or leaving a
// retired export in the chain.
void Northbound::wire(Plant& p) {
    p.sink->clear();
    p.sink->add(*p.console);
    // The health first: an export that reads it at an event finds it told.
    p.sink->add(*p.health);
    for (const auto& e : exports_)
        if (EventSink* sink = e->plant(p.name, p.intervalS, *p.tracker)) p.sink->add(*sink);
}

EventSink& Northbound::plant(const std::string& name, double intervalS, EventSink& console) {
    Plant p;
    p.name = name;
    p.intervalS = intervalS;
    p.console = &console;
    p.tracker = std::make_unique<AlarmTracker>(name);
    p.sink = std::make_unique<AlarmTransitionSink>(*p.tracker, clock_);
    p.sink->tellSeverities(&health_.severityTable());
    health_.addPlant(name, intervalS);
    p.health = std::make_unique<HealthSink>(health_, name);
    wire(p);
    plants_.push_back(std::move(p));
    // The sink lives on the heap, so this reference survives plants_ growing and moving its
    // elements.
    return *plants_.back().sink;
}

void Northbound::removePlant(const std::string& name) {
    for (auto it = plants_.begin(); it != plants_.end(); ++it) {
        if (it->name != name) continue;
        // The exports let go of the plant before erase() destroys the tracker and sinks they were
        // given.
        for (const auto& e : exports_) e->removePlant(name);
        health_.removePlant(name);
        plants_.erase(it);
        return;
    }
}

MqttPublisher* Northbound::publisher() {
    for (const auto& e : exports_)
        if (MqttPublisher* p = mqtt_publisher_of(*e)) return p;
    return nullptr;
}

std::unique_ptr<HttpListener> Northbound::makeListener() {
    auto l = std::make_unique<HttpListener>();
    if (!listenerCert_.empty()) l->setTls(listenerCert_, listenerKey_);
    if (!listenerUsers_.empty()) l->setUsers(listenerUsers_);
    for (const auto& e : exports_) e->addRoutes(*l);
    return l;
}

void Northbound::listen(std::unique_ptr<HttpListener> before, const std::string& beforeAddress) {
    std::string beforeAt;  // ADDRESS:PORT the listener before listens on
    if (before && before->running()) {
        const std::string url = before->url();
        beforeAt = url.substr(url.find("://") + 3);
    }
    // No registry means the settings name no address, so a listener from before a reload just
    // ends.
    if (!metrics_) {
        if (before) before->stop();
        return;
    }
    // An address in use is let go before it is taken again.
    if (before && beforeAddress == settings_.metricsListen) before->stop();
    listener_ = makeListener();
    std::string error;
    if (listener_->start(settings_.metricsListen, error)) {
        // With a different address the new listener is already up here, so the pages are served
        // without a gap.
        if (before) before->stop();
        for (const auto& e : exports_) e->served(listener_->url());
        return;
    }
    if (before && before->running()) {
        // A reload's new address cannot be listened on: the pages stay where they were.
        before->stop();
        // The listener before cannot simply run on: its routes belong to retired exports, which
        // reload() destroys next. A new one takes its address with the current exports' routes.
        listener_ = makeListener();
        std::string again;
        if (listener_->start(beforeAt, again)) {
            console_.error(
                ErrorReport::of("metrics", "metrics: " + error + "; still listening on " + listener_->url()));
            return;
        }
    }
    console_.error(ErrorReport::of("metrics", "metrics: " + error + "; polling goes on without them"));
}

void Northbound::start() {
    for (const auto& e : exports_) e->start();
    if (!listener_) listen(nullptr, std::string());
    started_ = true;
}

void Northbound::reload(const NorthboundSettings& settings, const std::string& site, std::chrono::milliseconds grace) {
    if (settings == settings_ && site == site_) return;
    // The snapshot is needed because readListenerFiles() and makeExports() work from the members,
    // which are overwritten before it is known whether the new settings apply.
    const NorthboundSettings beforeSettings = settings_;
    const std::string beforeSite = site_;
    const std::string beforeCert = listenerCert_, beforeKey = listenerKey_;
    const HttpListener::Users beforeUsers = listenerUsers_;
    const auto restore = [&] {
        settings_ = beforeSettings;
        site_ = beforeSite;
        listenerCert_ = beforeCert;
        listenerKey_ = beforeKey;
        listenerUsers_ = beforeUsers;
    };
    settings_ = settings;
    site_ = site;
    std::string error;
    if (!readListenerFiles(error)) {
        restore();
        console_.error(ErrorReport::of("reload", error + "; the export goes on with its previous settings"));
        return;
    }
    // The exports in use deliver what they queued and take back what moves; their
    // routes are served until the next listener is up.
    const ExportContext next{settings_, site_, console_, clock_, backoff_, nullptr, &health_, queries_};
    for (const auto& e : exports_) e->retire(next, grace);
    std::vector<std::unique_ptr<Export>> retired = std::move(exports_);
    std::unique_ptr<MetricsRegistry> retiredMetrics = std::move(metrics_);
    exports_.clear();
    // The old exports are already retired here, so going back means making them anew from the
    // restored settings.
    if (!makeExports(error)) {
        exports_.clear();
        metrics_.reset();
        restore();
        console_.error(ErrorReport::of("reload", error + "; the export goes on with its previous settings"));
        std::string again;
        if (!makeExports(again))
            console_.error(ErrorReport::of("reload", again + "; polling goes on without the export"));
    }
    // Must come before retired.clear(): until then the plants' sinks still lead to the retired
    // exports.
    for (Plant& p : plants_) wire(p);
    for (const auto& e : exports_) e->setHistory(history_);
    // Before start() the new exports are only prepared; start() will start them and listen.
    if (!started_) return;
    for (const auto& e : exports_) e->start();
    listen(std::move(listener_), beforeSettings.metricsListen);
    // The retired exports go once no listener serves their routes.
    retired.clear();
    retiredMetrics.reset();
}

void Northbound::setHistory(const std::string& path) {
    history_ = path;
    for (const auto& e : exports_) e->setHistory(path);
}

// The listener stops first, so no request reaches an export that is stopping. Each export in turn
// is given the whole grace, not a share of it. The exports are kept, so the destructor stops them
// once more, with no grace.
void Northbound::stop(std::chrono::milliseconds grace) {
    if (listener_) listener_->stop();
    for (const auto& e : exports_) e->stop(grace);
}

}  // namespace hostapp
