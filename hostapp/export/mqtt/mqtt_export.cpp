/*
 * Runs one MQTT publisher for all plants and gives each plant a sink on it. prepare() has to
 * succeed first, as the sinks refer to the publisher it creates; plants are then added before or
 * after start(), which sets the connections going. When plant health is available, each plant also
 * has an availability connection with a client id of its own. At the end stop() clears no topics,
 * while retire() compares the next configuration with this one to decide which retained topics
 * must be cleared.
 */
#include "hostapp/export/mqtt/mqtt_export.h"

#include "hostapp/export/metrics/metrics.h"
#include "hostapp/export/mqtt/discovery.h"
#include "hostapp/export/mqtt/mqtt_sink.h"
#include "hostapp/export/mqtt/plant_availability.h"
#include "kit/journal_stream.h"

namespace hostapp {

namespace {

class MqttExport : public Export {
public:
    // Dereferences the optional MQTT settings, so they must be present; make_mqtt_export() checks
    // that before constructing.
    explicit MqttExport(const ExportContext& c)
        : settings_(*c.settings.mqtt),
          site_(c.site),
          console_(c.console),
          clock_(c.clock),
          backoff_(c.backoff),
          metrics_(c.metrics),
          health_(c.health) {}

    // On false the publisher stays null, and the other methods allow for that: plant() gives no
    // sink, and start(), stop() and retire() do nothing with the broker.
    bool prepare(std::string& error) override {
        MqttPublisher::Options o;
        o.settings = settings_;
        o.site = site_;
        o.backoff = backoff_;
        std::string warning;
        if (!o.settings.passwordFile.empty() &&
            !read_password_file(o.settings.passwordFile, o.password, error, &warning))
            return false;
        // Kept because the options are moved into the publisher below, while plant() needs the
        // password later for each availability connection.
        password_ = o.password;
        if (!warning.empty()) journal::write_line(stderr, journal::Priority::Warning, "zemp-host: mqtt: " + warning);
        // The callback captures the console itself and not this object, so it needs only the
        // console to stay alive.
        EventSink& console = console_;
        publisher_ = std::make_unique<MqttPublisher>(
            std::move(o), [&console](bool problem, const std::string& what, const std::string& text) {
                if (problem)
                    console.error(ErrorReport::of(what, "mqtt: " + text));
                else
                    console.notice(what, "mqtt: " + text);
            });
        // Opened before any plant is added, so that plant() can restore the trackers from the
        // stored alarms.
        publisher_->openOutbox();
        if (metrics_) describeMetrics(*metrics_);
        return true;
    }
    EventSink* plant(const std::string& name, double, AlarmTracker& tracker) override {
        if (!publisher_) return nullptr;
        // The outbox is the MQTT thread's once it runs: a plant a reload adds
        // starts with no alarms known active.
        if (!started_) tracker.restore(publisher_->storedAlarms(name));
        const MqttTopics topics = mqtt_topics(settings_.prefix, site_, name);
        sinks_.emplace_back(name, std::make_unique<MqttSink>(*publisher_, tracker, topics, site_, clock_));
        if (health_) {
            // A broker ends an existing connection when another arrives with the same client id,
            // so each needs its own. With client id "host", plant "east" gets
            // "host/east/availability" and an unnamed plant "host/availability".
            availability_.emplace_back(
                name, std::make_unique<PlantAvailability>(
                          settings_, password_, settings_.clientId + (name.empty() ? "" : "/" + name) + "/availability",
                          topics.availability()));
            sinks_.back().second->tellHealth(health_, availability_.back().second.get());
            // A plant added after start() would otherwise never have its connection started, since
            // start() goes through the list just once.
            if (started_) availability_.back().second->start();
        }
        if (!settings_.discoveryPrefix.empty())
            sinks_.back().second->tellDiscovery(
                std::make_unique<Discovery>(settings_.discoveryPrefix, site_, name, topics, health_ != nullptr));
        return sinks_.back().second.get();
    }
    // A plant no longer polled: its retained topics are cleared at the broker.
    void removePlant(const std::string& name) override {
        take_plant(availability_, name);
        // The sink is taken out of the list but kept until the end of this method, because it
        // alone knows which topics it has published.
        const std::unique_ptr<MqttSink> sink = take_plant(sinks_, name);
        if (!sink) return;
        MqttPublisher::Batch clear;
        // In MQTT an empty retained payload makes the broker delete the message it holds for that
        // topic.
        for (const std::string& t : sink->retainedTopics()) clear.retained.emplace_back(t, std::string());
        publisher_->handOver(std::move(clear));
    }
    void start() override {
        if (!publisher_) return;
        publisher_->start();
        for (const auto& a : availability_) a.second->start();
        // From here on plant() leaves the stored alarms alone and starts new availability
        // connections itself.
        started_ = true;
    }
    void stop(std::chrono::milliseconds grace) override {
        if (publisher_) publisher_->stop(grace);
        stopAvailability(grace);
    }
    // The topics stay where they are when the next export publishes the same
    // ones to the same broker (its next round publishes over them); otherwise
    // they are cleared here, and the status topic with them.
    void retire(const ExportContext& next, std::chrono::milliseconds grace) override {
        if (!publisher_) return;
        // Let go before the next export connects under the same client ids.
        stopAvailability(grace);
        // False as well when the next configuration has no MQTT. The client id is not compared: a
        // change of it alone leaves the topics in place, as they do not contain it.
        const bool same = next.settings.mqtt && next.site == site_ && next.settings.mqtt->prefix == settings_.prefix &&
                          next.settings.mqtt->host == settings_.host && next.settings.mqtt->port == settings_.port;
        if (same) {
            // The discovery configs move or go when their prefix does.
            if (next.settings.mqtt->discoveryPrefix != settings_.discoveryPrefix) {
                MqttPublisher::Batch clear;
                for (const auto& [name, sink] : sinks_)
                    for (std::string& t : sink->discoveryTopics()) clear.retained.emplace_back(std::move(t), "");
                publisher_->handOver(std::move(clear));
                // The clearing messages are only queued by handOver(), so they are given time to
                // reach the broker before the publisher is stopped.
                publisher_->waitDelivered(grace);
            }
            return publisher_->stop(grace);
        }
        // Reached when the site, prefix or broker differs or MQTT is switched off, so the next
        // export would not publish over these topics.
        std::vector<std::string> topics;
        for (const auto& [name, sink] : sinks_)
            for (std::string& t : sink->retainedTopics()) topics.push_back(std::move(t));
        publisher_->retire(topics, grace);
    }
    MqttPublisher* publisher() { return publisher_.get(); }

private:
    void stopAvailability(std::chrono::milliseconds grace) {
        // The connections are stopped one after another, so each gets at most a second: a grace of
        // 5000 ms becomes 1000, one of 300 ms stays 300.
        for (const auto& a : availability_) a.second->stop(static_cast<int>(std::min<long long>(grace.count(), 1000)));
    }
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
            // The samples below are all taken from this one snapshot, not from separate reads.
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
    // Declared before the sinks, which hold a reference to it: members are destroyed in reverse
    // order, so the sinks go first, then the availability connections, then the publisher.
    std::unique_ptr<MqttPublisher> publisher_;
    ByPlant<PlantAvailability> availability_;  // by plant
    ByPlant<MqttSink> sinks_;                  // by plant
    bool started_ = false;
};

}  // namespace

std::unique_ptr<Export> make_mqtt_export(const ExportContext& context) {
    if (!context.settings.mqtt) return nullptr;
    return std::make_unique<MqttExport>(context);
}

MqttPublisher* mqtt_publisher_of(Export& e) {
    auto* m = dynamic_cast<MqttExport*>(&e);
    // Null for an export of another kind, and also for an MQTT export whose prepare() has not yet
    // created the publisher.
    return m ? m->publisher() : nullptr;
}

std::string mqtt_check_line(const NorthboundSettings& settings, const std::string& site) {
    const auto& m = settings.mqtt;
    if (!m) return std::string();
    // Shows the settings as configured, without connecting; the password file is not mentioned,
    // and the TLS and discovery parts appear only when they are set.
    return "  mqtt              broker " + m->host + ":" + std::to_string(m->port) + (m->tls ? " with TLS" : "") +
           ", client id " + m->clientId + ", topics " + m->prefix + "/" + site + "/..., outbox " + m->outboxFile +
           (m->discoveryPrefix.empty() ? "" : ", discovery " + m->discoveryPrefix + "/...") + "\n";
}

}  // namespace hostapp
