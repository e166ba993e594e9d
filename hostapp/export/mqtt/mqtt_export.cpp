#include "hostapp/export/mqtt/mqtt_export.h"

#include "hostapp/export/metrics/metrics.h"
#include "hostapp/export/mqtt/mqtt_sink.h"
#include "hostapp/export/mqtt/plant_availability.h"
#include "kit/journal_stream.h"

namespace hostapp {

namespace {

class MqttExport : public Export {
public:
    explicit MqttExport(const ExportContext& c)
        : settings_(*c.settings.mqtt), site_(c.site), console_(c.console), clock_(c.clock), backoff_(c.backoff),
          metrics_(c.metrics), health_(c.health) {}

    bool prepare(std::string& error) override {
        MqttPublisher::Options o;
        o.settings = settings_;
        o.site = site_;
        o.backoff = backoff_;
        std::string warning;
        if (!o.settings.passwordFile.empty() &&
            !read_password_file(o.settings.passwordFile, o.password, error, &warning))
            return false;
        password_ = o.password;
        if (!warning.empty()) journal::write_line(stderr, journal::Priority::Warning, "zemp-host: mqtt: " + warning);
        EventSink& console = console_;
        publisher_ = std::make_unique<MqttPublisher>(std::move(o), [&console](bool problem, const std::string& what,
                                                                               const std::string& text) {
            if (problem) console.error(ErrorReport::of(what, "mqtt: " + text));
            else console.notice(what, "mqtt: " + text);
        });
        publisher_->openOutbox();
        if (metrics_) describeMetrics(*metrics_);
        return true;
    }
    EventSink* plant(const std::string& name, double, AlarmTracker& tracker) override {
        if (!publisher_) return nullptr;
        tracker.restore(publisher_->storedAlarms(name));
        const MqttTopics topics = mqtt_topics(settings_.prefix, site_, name);
        sinks_.push_back(std::make_unique<MqttSink>(*publisher_, tracker, topics, site_, clock_));
        if (health_) {
            availability_.push_back(std::make_unique<PlantAvailability>(
                settings_, password_, settings_.clientId + (name.empty() ? "" : "/" + name) + "/availability",
                topics.availability()));
            sinks_.back()->tellHealth(health_, availability_.back().get());
        }
        return sinks_.back().get();
    }
    void start() override {
        if (publisher_) publisher_->start();
        for (const auto& a : availability_) a->start();
    }
    void stop(std::chrono::milliseconds grace) override {
        if (publisher_) publisher_->stop(grace);
        for (const auto& a : availability_) a->stop(static_cast<int>(std::min<long long>(grace.count(), 1000)));
    }
    MqttPublisher* publisher() { return publisher_.get(); }

private:
    void describeMetrics(MetricsRegistry& m) {
        MqttPublisher* p = publisher_.get();
        m.describe("zemp_mqtt_connected", MetricType::Gauge, "1 while connected to the MQTT broker.");
        m.describe("zemp_mqtt_outbox_transitions", MetricType::Gauge, "Alarm transitions waiting for the broker.");
        m.describe("zemp_mqtt_delivered_total", MetricType::Counter, "Alarm transitions the broker acknowledged.");
        m.describe("zemp_mqtt_redelivered_total", MetricType::Counter,
                   "Alarm transitions sent again after a connection ended without their "
                   "acknowledgement (possible duplicates).");
        m.describe("zemp_mqtt_outbox_dropped_total", MetricType::Counter,
                   "Oldest alarm transitions dropped from a full outbox.");
        m.addCollector([p](std::vector<MetricSample>& out) {
            const MqttPublisher::Stats s = p->stats();
            out.push_back({"zemp_mqtt_connected", {}, s.connected ? 1.0 : 0.0});
            out.push_back({"zemp_mqtt_outbox_transitions", {}, static_cast<double>(s.outbox)});
            out.push_back({"zemp_mqtt_delivered_total", {}, static_cast<double>(s.delivered)});
            out.push_back({"zemp_mqtt_redelivered_total", {}, static_cast<double>(s.redelivered)});
            out.push_back({"zemp_mqtt_outbox_dropped_total", {}, static_cast<double>(s.dropped)});
        });
    }

    MqttSettings settings_;
    std::string site_;
    EventSink& console_;
    WallClock clock_;
    Backoff backoff_;
    MetricsRegistry* metrics_;
    const HealthBoard* health_;
    std::string password_;
    std::unique_ptr<MqttPublisher> publisher_;
    std::vector<std::unique_ptr<PlantAvailability>> availability_;
    std::vector<std::unique_ptr<MqttSink>> sinks_;
};

}  // namespace

std::unique_ptr<Export> make_mqtt_export(const ExportContext& context) {
    if (!context.settings.mqtt) return nullptr;
    return std::make_unique<MqttExport>(context);
}

MqttPublisher* mqtt_publisher_of(Export& e) {
    auto* m = dynamic_cast<MqttExport*>(&e);
    return m ? m->publisher() : nullptr;
}

std::string mqtt_check_line(const NorthboundSettings& settings, const std::string& site) {
    const auto& m = settings.mqtt;
    if (!m) return std::string();
    return "  mqtt              broker " + m->host + ":" + std::to_string(m->port) + (m->tls ? " with TLS" : "") +
           ", client id " + m->clientId + ", topics " + m->prefix + "/" + site + "/..., outbox " + m->outboxFile +
           "\n";
}

}  // namespace hostapp
