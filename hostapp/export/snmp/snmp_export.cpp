#include "hostapp/export/snmp/snmp_export.h"

#include <mutex>

#include "hostapp/export/snmp/snmp_view.h"
#ifdef ZEMP_HAVE_SNMP
#include "hostapp/export/snmp/snmp_agent.h"
#endif

namespace hostapp {

namespace {

// The master agent's socket where snmpd makes it by default.
constexpr const char* kDefaultSocket = "/var/agentx/master";
constexpr int kDefaultPingS = 15;
constexpr int kDefaultQueueMax = 10000;

std::string socket_of(const Json::Value& v) {
    return v["agentx_socket"].isString() ? v["agentx_socket"].asString() : kDefaultSocket;
}
int ping_of(const Json::Value& v) {
    return v["ping_interval_s"].isIntegral() ? v["ping_interval_s"].asInt() : kDefaultPingS;
}
std::size_t queue_of(const Json::Value& v) {
    return v["queue_max"].isIntegral() ? v["queue_max"].asUInt() : kDefaultQueueMax;
}

#ifdef ZEMP_HAVE_SNMP
// The agent library starts once in a process: at a reload the running agent
// waits here, with the notifications the retired export still queued, for the
// export that takes its place.
struct Parked {
    std::mutex mutex;
    std::unique_ptr<snmp::SnmpAgent> agent;
    std::vector<snmp::Notification> queued;
};
Parked& parked() {
    static Parked p;
    return p;
}

class SnmpExport : public Export {
public:
    explicit SnmpExport(const ExportContext& c)
        : clock_(c.clock),
          health_(c.health),
          console_(c.console),
          options_{socket_of(c.settings.snmp), ping_of(c.settings.snmp)},
          model_(queue_of(c.settings.snmp)) {}
    // A retired export leaves the parked agent to the next one, even to one a
    // later reload brings (the library cannot start again); stop() ends it.
    ~SnmpExport() override {
        if (!agent_) return;
        agent_->setModel(nullptr);
        agent_->stop();
    }

    EventSink* plant(const std::string& name, double, AlarmTracker& tracker) override {
        sinks_.emplace_back(name, std::make_unique<snmp::SnmpSink>(model_, name, tracker, clock_, health_));
        return sinks_.back().second.get();
    }
    void removePlant(const std::string& name) override {
        take_plant(sinks_, name);
        model_.removePlant(name);
    }
    void start() override {
        {
            Parked& p = parked();
            std::lock_guard<std::mutex> lock(p.mutex);
            agent_ = std::move(p.agent);
            for (snmp::Notification& n : p.queued) model_.notify(std::move(n));
            p.queued.clear();
        }
        if (agent_) {
            const snmp::AgentOptions& running = agent_->options();
            if (running.socket != options_.socket || running.pingS != options_.pingS)
                console_.error(ErrorReport::of(
                    "snmp",
                    "snmp: a new \"agentx_socket\" or \"ping_interval_s\" takes effect at the next start; "
                    "the subagent goes on with " +
                        running.socket + " every " + std::to_string(running.pingS) + " s"));
        } else {
            agent_ = std::make_unique<snmp::SnmpAgent>(health_, console_, options_);
            agent_->start();
        }
        agent_->setModel(&model_);
    }
    void retire(const ExportContext&, std::chrono::milliseconds) override {
        if (!agent_) return;
        agent_->setModel(nullptr);
        Parked& p = parked();
        std::lock_guard<std::mutex> lock(p.mutex);
        p.agent = std::move(agent_);
        p.queued = model_.takeQueued();
    }
    void stop(std::chrono::milliseconds) override {
        std::unique_ptr<snmp::SnmpAgent> agent = std::move(agent_);
        {
            // A reload that left "snmp" out parked the agent for nobody so far.
            Parked& p = parked();
            std::lock_guard<std::mutex> lock(p.mutex);
            if (!agent) agent = std::move(p.agent);
        }
        if (agent) {
            agent->setModel(nullptr);
            agent->stop();
        }
    }

private:
    WallClock clock_;
    const HealthBoard* health_;
    EventSink& console_;
    const snmp::AgentOptions options_;
    snmp::SnmpModel model_;
    std::unique_ptr<snmp::SnmpAgent> agent_;
    ByPlant<snmp::SnmpSink> sinks_;  // by plant
};
#else
// This build has no agent library: the setting is refused at the start.
class SnmpExport : public Export {
public:
    explicit SnmpExport(const ExportContext&) {}
    bool prepare(std::string& error) override {
        error = "snmp: this zemp-host is built without SNMP";
        return false;
    }
};
#endif

}  // namespace

settings::NodePtr snmp_schema() {
    settings::ObjectPtr o = settings::object();
    o->key("agentx_socket", settings::text(1, 256))
        .key("ping_interval_s", settings::integer(1, 3600))
        .key("queue_max", settings::integer(1, 1000000));
    return o;
}

void apply_snmp(const Json::Value& value, NorthboundSettings& out) { out.snmp = value; }

std::string snmp_check_line(const NorthboundSettings& settings, const std::string&) {
    if (settings.snmp.isNull()) return std::string();
    return "  snmp              AgentX subagent of " + socket_of(settings.snmp) + ", ping every " +
           std::to_string(ping_of(settings.snmp)) + " s, up to " + std::to_string(queue_of(settings.snmp)) +
           " notifications waiting\n";
}

std::unique_ptr<Export> make_snmp_export(const ExportContext& context) {
    if (context.settings.snmp.isNull()) return nullptr;
    return std::make_unique<SnmpExport>(context);
}

}  // namespace hostapp
