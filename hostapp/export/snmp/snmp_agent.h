// The AgentX subagent: on a thread of its own it attaches to the site's snmpd
// (the master agent, which keeps SNMP's transports, communities, users and
// access control), serves the objects of the model's views and the plants'
// health, and sends the queued notifications through the master while it is
// attached. When the master goes away it attaches again at the ping interval;
// the notifications wait in the model's bounded queue meanwhile.
//
// The agent library keeps its state in the process and cannot be started a
// second time after its shutdown: one SnmpAgent runs in a process, and a reload
// hands it from one export to the next (setModel).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostapp/events/host_events.h"
#include "hostapp/events/plant_health.h"
#include "hostapp/export/snmp/snmp_view.h"

namespace hostapp::snmp {

struct AgentOptions {
    std::string socket;  // the master's AgentX socket: a path, or "tcp:HOST:PORT"
    int pingS = 15;      // how often the master is asked whether it is there
};

class SnmpAgent {
public:
    SnmpAgent(const HealthBoard* health, EventSink& console, AgentOptions options);
    ~SnmpAgent();
    SnmpAgent(const SnmpAgent&) = delete;
    SnmpAgent& operator=(const SnmpAgent&) = delete;

    void start();
    void stop();
    // What it serves and sends from (null: nothing); any thread.
    void setModel(SnmpModel* model);
    const AgentOptions& options() const { return options_; }

    // On the agent's thread (the agent library's callbacks): the plants' objects
    // brought up to date, an instance, and the first instance after a name (or
    // at it, `inclusive`).
    void refresh();
    const Var* find(const Oid& name) const;
    const std::pair<const Oid, Var>* next(const Oid& after, bool inclusive) const;
    void attached(bool up);
    void told(int priority, const std::string& text);

private:
    void run();
    void setUp();
    void serve(int ms);
    bool sendQueued();  // true while more wait

    std::mutex modelMutex_;  // held while the agent's thread reads the model
    SnmpModel* model_ = nullptr;
    const HealthBoard* health_;
    EventSink& console_;
    const AgentOptions options_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    bool attached_ = false;
    bool everAttached_ = false;
    bool quiet_ = false;                // while the library starts
    std::vector<void*> registrations_;  // the library's, of the three subtrees
    // Each plant's objects as last built, and from what.
    struct Cached {
        std::shared_ptr<const PlantView> view;
        std::string health;
        Objects objects;
    };
    std::map<std::uint32_t, Cached> cache_;
    std::int64_t refreshedMs_ = 0;
    bool refreshed_ = false;
};

}  // namespace hostapp::snmp
