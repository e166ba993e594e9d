#include "hostapp/export/snmp/snmp_agent.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
#include <net-snmp/agent/agent_callbacks.h>
#include <net-snmp/library/large_fd_set.h>

#include <pthread.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "kit/time_text.h"

namespace hostapp::snmp {

namespace {

constexpr const char* kAppName = "zemp-host";

// How long one wait for the master may last before the thread looks at its
// queue and at a stop.
constexpr int kServeMs = 100;
// The master answers each notification: they go in batches, its answers read
// between two, so that neither side's socket fills while the other writes
// (with hundreds of plants' alarms raised at the start, both would wait on the
// other for ever). While more wait, the thread looks again after kBatchMs.
constexpr std::size_t kBatch = 32;
constexpr int kBatchMs = 5;
// A write to a master that reads nothing more fails after this long rather
// than hold the thread (and a stop) for ever.
constexpr int kSendTimeoutS = 2;
// How old the plants' views and health the requests are answered from may be:
// a plant's objects are built again when its view or health changed.
constexpr std::int64_t kRefreshMs = 100;

std::vector<oid> to_oids(const Oid& o) { return std::vector<oid>(o.begin(), o.end()); }

bool starts_with(const Oid& o, const oid* root, std::size_t length) {
    if (o.size() < length) return false;
    for (std::size_t i = 0; i < length; ++i)
        if (o[i] != root[i]) return false;
    return true;
}

// A value as the agent library takes it: its ASN.1 type and its bytes.
struct Encoded {
    u_char type = ASN_NULL;
    long integer = 0;
    u_long count = 0;
    std::vector<oid> oids;
    const void* data = nullptr;
    std::size_t size = 0;
};

void encode(const Var& v, Encoded& e) {
    switch (v.type) {
        case Var::Integer:
            e.type = ASN_INTEGER;
            e.integer = static_cast<long>(v.number);
            e.data = &e.integer;
            e.size = sizeof e.integer;
            return;
        case Var::Gauge:
        case Var::Unsigned:
        case Var::TimeTicks:
            e.type = v.type == Var::Gauge ? ASN_GAUGE : v.type == Var::Unsigned ? ASN_UNSIGNED : ASN_TIMETICKS;
            e.count = static_cast<u_long>(v.number);
            e.data = &e.count;
            e.size = sizeof e.count;
            return;
        case Var::Octets:
            e.type = ASN_OCTET_STR;
            e.data = v.octets.data();
            e.size = v.octets.size();
            return;
        case Var::ObjectId:
            e.type = ASN_OBJECT_ID;
            e.oids = to_oids(v.oid);
            e.data = e.oids.data();
            e.size = e.oids.size() * sizeof(oid);
            return;
    }
}

void set_value(netsnmp_variable_list* vb, const Var& v) {
    Encoded e;
    encode(v, e);
    snmp_set_var_typed_value(vb, e.type, e.data, e.size);
}

// The objects' answer to one request: GET finds the instance, GETNEXT the first
// one after it (or at it, for an inclusive AgentX range) within the registration.
void answer(SnmpAgent& agent, const netsnmp_handler_registration* reg, int mode, netsnmp_request_info* r,
            netsnmp_agent_request_info* info) {
    netsnmp_variable_list* vb = r->requestvb;
    const Oid asked(vb->name, vb->name + vb->name_length);
    if (mode == MODE_GET) {
        const Var* v = agent.find(asked);
        if (!v)
            netsnmp_set_request_error(info, r, SNMP_NOSUCHINSTANCE);
        else
            set_value(vb, *v);
        return;
    }
    const std::pair<const Oid, Var>* next = agent.next(asked, r->inclusive != 0);
    if (!next || !starts_with(next->first, reg->rootoid, reg->rootoid_len)) return;  // the next subtree's
    const std::vector<oid> name = to_oids(next->first);
    snmp_set_var_objid(vb, name.data(), name.size());
    set_value(vb, next->second);
}

int handle(netsnmp_mib_handler* handler, netsnmp_handler_registration* reg, netsnmp_agent_request_info* info,
           netsnmp_request_info* requests) {
    auto* agent = static_cast<SnmpAgent*>(handler->myvoid);
    agent->refresh();
    for (netsnmp_request_info* r = requests; r; r = r->next) {
        if (r->processed) continue;
        if (info->mode == MODE_GET || info->mode == MODE_GETNEXT)
            answer(*agent, reg, info->mode, r, info);
        else
            netsnmp_set_request_error(info, r, SNMP_ERR_NOTWRITABLE);
    }
    return SNMP_ERR_NOERROR;
}

int on_attach(int, int minor, void* session, void* agent) {
    if (minor == SNMPD_CALLBACK_INDEX_START && session) {
        netsnmp_transport* t = snmp_sess_transport(snmp_sess_pointer(static_cast<netsnmp_session*>(session)));
        if (t && t->sock >= 0) {
            const timeval limit{kSendTimeoutS, 0};
            setsockopt(t->sock, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        }
    }
    static_cast<SnmpAgent*>(agent)->attached(minor == SNMPD_CALLBACK_INDEX_START);
    return 0;
}

int on_log(int, int, void* message, void* agent) {
    const auto* m = static_cast<const snmp_log_message*>(message);
    static_cast<SnmpAgent*>(agent)->told(m->priority, m->msg ? m->msg : "");
    return 0;
}

netsnmp_handler_registration* register_subtree(const char* name, const Oid& root, SnmpAgent* agent) {
    const std::vector<oid> o = to_oids(root);
    netsnmp_handler_registration* reg =
        netsnmp_create_handler_registration(name, handle, o.data(), o.size(), HANDLER_CAN_RONLY);
    reg->handler->myvoid = agent;
    return netsnmp_register_handler(reg) == MIB_REGISTERED_OK ? reg : nullptr;
}

void add_binding(netsnmp_variable_list** vars, const Oid& name, const Var& v) {
    const std::vector<oid> o = to_oids(name);
    Encoded e;
    encode(v, e);
    snmp_varlist_add_variable(vars, o.data(), o.size(), e.type, e.data, e.size);
}

void send(const Notification& n) {
    static const oid kSnmpTrapOid[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};
    netsnmp_variable_list* vars = nullptr;
    const std::vector<oid> which = to_oids(notification_oid(n));
    snmp_varlist_add_variable(&vars, kSnmpTrapOid, OID_LENGTH(kSnmpTrapOid), ASN_OBJECT_ID, which.data(),
                              which.size() * sizeof(oid));
    for (const auto& [name, value] : notification_objects(n)) add_binding(&vars, name, value);
    send_v2trap(vars);
    snmp_free_varbind(vars);
}

std::mutex& running_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

SnmpAgent::SnmpAgent(const HealthBoard* health, EventSink& console, AgentOptions options)
    : health_(health), console_(console), options_(std::move(options)) {}

void SnmpAgent::setModel(SnmpModel* model) {
    std::lock_guard<std::mutex> lock(modelMutex_);
    model_ = model;
}

SnmpAgent::~SnmpAgent() { stop(); }

void SnmpAgent::start() {
    if (thread_.joinable()) return;
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
}

void SnmpAgent::stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
}

void SnmpAgent::setUp() {
    netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 1);
    netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_X_SOCKET, options_.socket.c_str());
    netsnmp_ds_set_int(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_AGENTX_PING_INTERVAL, options_.pingS);
    // The process has threads of its own: the library's timers run from this
    // thread's loop, never from a signal; its settings are zemp-host's, never a
    // file of its own, and it keeps no state on disk.
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_ALARM_DONT_USE_SIG, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIBDIRS, "/nonexistent");
    snmp_enable_calllog();
    snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, on_log, this);
    init_agent(kAppName);
    // The agent's start sets its own defaults over these two.
    netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_X_SOCKET, options_.socket.c_str());
    netsnmp_ds_set_int(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_AGENTX_PING_INTERVAL, options_.pingS);
    snmp_register_callback(SNMP_CALLBACK_APPLICATION, SNMPD_CALLBACK_INDEX_START, on_attach, this);
    snmp_register_callback(SNMP_CALLBACK_APPLICATION, SNMPD_CALLBACK_INDEX_STOP, on_attach, this);
    registrations_ = {register_subtree("zempObjects", zemp_oid({kObjects}), this),
                      register_subtree("entPhysicalEntry", kEntPhysicalEntry, this),
                      register_subtree("entPhySensorEntry", kEntPhySensorEntry, this)};
    // It looks for MIB modules it does not need (it serves numbers): what it
    // says of them is not told.
    quiet_ = true;
    init_snmp(kAppName);
    quiet_ = false;
}

void SnmpAgent::run() {
    // Named, so that top -H and the benchmark tell its time apart.
    pthread_setname_np(pthread_self(), "zemp-snmp");
    std::lock_guard<std::mutex> one(running_mutex());
    setUp();
    if (!attached_)
        console_.error(ErrorReport::of("snmp", "snmp: the master agent at " + options_.socket +
                                                   " is not there; attaching again every " +
                                                   std::to_string(options_.pingS) + " s"));
    bool more = false;
    while (!stopping_) {
        serve(more ? kBatchMs : kServeMs);
        more = attached_ && sendQueued();
    }
    // The library keeps its registry and callbacks in the process, for the next
    // agent after a reload: what this one put there goes. (It would free what
    // its callbacks were given at its shutdown: this object is not its to free.)
    for (void* r : registrations_)
        if (r) netsnmp_unregister_handler(static_cast<netsnmp_handler_registration*>(r));
    registrations_.clear();
    snmp_unregister_callback(SNMP_CALLBACK_APPLICATION, SNMPD_CALLBACK_INDEX_START, on_attach, this, 1);
    snmp_unregister_callback(SNMP_CALLBACK_APPLICATION, SNMPD_CALLBACK_INDEX_STOP, on_attach, this, 1);
    snmp_unregister_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, on_log, this, 1);
    snmp_disable_log();
    snmp_shutdown(kAppName);
    shutdown_agent();
    attached_ = false;
}

void SnmpAgent::serve(int ms) {
    int fds = 0, block = 0;
    netsnmp_large_fd_set set;
    netsnmp_large_fd_set_init(&set, FD_SETSIZE);
    timeval tv{0, ms * 1000};
    snmp_select_info2(&fds, &set, &tv, &block);
    if (block) tv = timeval{0, ms * 1000};
    const int count = netsnmp_large_fd_set_select(fds, &set, nullptr, nullptr, &tv);
    if (count > 0)
        snmp_read2(&set);
    else if (count == 0)
        snmp_timeout();
    netsnmp_large_fd_set_cleanup(&set);
    run_alarms();
    netsnmp_check_outstanding_agent_requests();
}

bool SnmpAgent::sendQueued() {
    std::vector<Notification> queued;
    bool more = false;
    {
        std::lock_guard<std::mutex> lock(modelMutex_);
        if (model_) {
            queued = model_->takeQueued(kBatch);
            more = model_->queued() > 0;
        }
    }
    for (const Notification& n : queued) {
        if (n.kind == kDropped)
            console_.error(ErrorReport::of("snmp", "snmp: " + std::to_string(n.dropped) +
                                                       " notifications were dropped while the master agent was away"));
        send(n);
    }
    return more;
}

void SnmpAgent::refresh() {
    const std::int64_t now = wall_ms_now();
    if (refreshed_ && now - refreshedMs_ < kRefreshMs) return;
    refreshed_ = true;
    refreshedMs_ = now;
    std::vector<SnmpModel::Plant> plants;
    {
        std::lock_guard<std::mutex> lock(modelMutex_);
        if (model_) plants = model_->plants();
    }
    std::map<std::string, PlantHealth> health;
    if (health_ && !plants.empty())
        for (PlantHealth& h : health_->plants()) health.emplace(h.plant, std::move(h));
    std::map<std::uint32_t, Cached> next;
    for (const SnmpModel::Plant& p : plants) {
        const auto hit = health.find(p.name);
        const PlantHealth* h = hit == health.end() ? nullptr : &hit->second;
        std::string signature = health_signature(h);
        auto old = cache_.find(p.index);
        if (old != cache_.end() && old->second.view == p.view && old->second.health == signature) {
            next.emplace(p.index, std::move(old->second));
            continue;
        }
        next.emplace(p.index, Cached{p.view, std::move(signature), build_plant_objects(p, h)});
    }
    cache_ = std::move(next);
}

const Var* SnmpAgent::find(const Oid& name) const {
    for (const auto& [index, c] : cache_) {
        const auto it = c.objects.find(name);
        if (it != c.objects.end()) return &it->second;
    }
    return nullptr;
}

const std::pair<const Oid, Var>* SnmpAgent::next(const Oid& after, bool inclusive) const {
    const std::pair<const Oid, Var>* best = nullptr;
    for (const auto& [index, c] : cache_) {
        const auto it = inclusive ? c.objects.lower_bound(after) : c.objects.upper_bound(after);
        if (it != c.objects.end() && (!best || it->first < best->first)) best = &*it;
    }
    return best;
}

void SnmpAgent::attached(bool up) {
    if (up == attached_ || (!up && stopping_)) return;
    attached_ = up;
    if (up) {
        console_.notice(everAttached_ ? "restored" : "snmp",
                        "snmp: attached to the master agent at " + options_.socket);
        everAttached_ = true;
    } else {
        console_.error(ErrorReport::of("snmp", "snmp: the master agent at " + options_.socket +
                                                   " went away; notifications wait until it is back"));
    }
}

void SnmpAgent::told(int priority, const std::string& text) {
    // The library's own lines of trouble; its chatter about connecting is ours to tell.
    if (priority > LOG_ERR || quiet_) return;
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!line.empty()) console_.error(ErrorReport::of("snmp", "snmp: " + line));
}

}  // namespace hostapp::snmp
