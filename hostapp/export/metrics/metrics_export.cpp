/*
 * Ties the metrics registry to the export interface: each plant gets a sink that writes into the
 * registry, and two routes read from it. Events and requests meet only there. The sinks are owned
 * here, while the registry and the console are held by reference and must outlive this object.
 */
#include "hostapp/export/metrics/metrics_export.h"

#include <utility>

#include "hostapp/export/metrics/metrics.h"

namespace hostapp {

namespace {

class MetricsExport : public Export {
public:
    MetricsExport(MetricsRegistry& registry, EventSink& console) : registry_(registry), console_(console) {}

    EventSink* plant(const std::string& name, double intervalS, AlarmTracker& tracker) override {
        registry_.addPlant(name, intervalS);
        sinks_.emplace_back(name, std::make_unique<MetricsSink>(registry_, name, intervalS, tracker));
        // The pointer stays valid when more plants are added, since the sink is held through its
        // own unique_ptr.
        return sinks_.back().second.get();
    }
    void removePlant(const std::string& name) override {
        take_plant(sinks_, name);
        registry_.removePlant(name);
    }
    void addRoutes(HttpListener& listener) override {
        // The handlers capture the registry's pointer and not this object, so they depend on the
        // registry's lifetime alone.
        MetricsRegistry* m = &registry_;
        listener.route("/metrics", [m](const HttpListener::Request&) {
            HttpListener::Response r;
            r.contentType = "text/plain; version=0.0.4; charset=utf-8";
            r.stream = m->renderStream();
            return r;
        });
        listener.route("/healthz", [m](const HttpListener::Request&) {
            HttpListener::Response r;
            std::string why;
            // A probe can go by the status alone; the body carries the reason that healthy()
            // filled in.
            r.status = m->healthy(why) ? 200 : 503;
            r.body = why + "\n";
            return r;
        });
    }

    void served(const std::string& url) override { console_.notice("metrics", "metrics on " + url + "/metrics"); }

private:
    MetricsRegistry& registry_;
    EventSink& console_;
    ByPlant<MetricsSink> sinks_;  // by plant
};

}  // namespace

std::unique_ptr<Export> make_metrics_export(const ExportContext& context) {
    if (!context.metrics) return nullptr;
    return std::make_unique<MetricsExport>(*context.metrics, context.console);
}

std::string metrics_check_line(const NorthboundSettings& settings, const std::string&) {
    if (settings.metricsListen.empty()) return std::string();
    return std::string("  metrics           ") + (settings.metricsCertFile.empty() ? "http" : "https") + "://" +
           settings.metricsListen + "/metrics" +
           (settings.metricsUsersFile.empty() ? "" : " (login: " + settings.metricsUsersFile + ")") + "\n";
}

}  // namespace hostapp
