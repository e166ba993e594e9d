#include "hostapp/config/host_config.h"

#include <cstdio>

#include <unistd.h>

#include "hostapp/config/config_schema.h"
#include "hostapp/events/event_sinks.h"
#include "hostapp/export/export.h"
#include "line/port_spec.h"

#include "settings/json_file.h"

namespace hostapp {

bool read_config_file(const std::string& path, Json::Value& out, std::string& error) {
    settings::Limits limits;
    limits.maxBytes = kMaxConfigBytes;
    return settings::read_json_file(path, "configuration", out, error, limits);
}

namespace {

// The settings of a checked configuration of one plant, the flags applied (but
// --port, which is the caller's).
void apply_keys(const Json::Value& file, const HostOptions& options, HostConfig& out) {
    out = HostConfig{};
    out.master = file;
    out.site = machine_name();
    for (const HostKey& k : host_keys())
        if (file.isMember(k.name)) k.apply(file[k.name], out);
    // "history": "" in the file asks for no history, even where a default is given.
    if (!file.isMember("history")) out.history = options.defaultHistory;
    if (options.history) out.history = *options.history;
    // "control_socket": "" in the file turns the socket off where a default is given.
    if (!file.isMember("control_socket")) out.northbound.controlSocket = options.defaultControlSocket;
    if (options.interval) out.intervalS = *options.interval;
}

// The file with --address and --baud in place of its own "address" and "baud":
// the master reads the unit's address from the file as well.
Json::Value with_line_flags(const Json::Value& file, const HostOptions& options) {
    Json::Value out = file;
    if (!out.isObject()) return out;
    if (options.address) out["address"] = *options.address;
    if (options.baud) out["baud"] = *options.baud;
    return out;
}

}  // namespace

bool settle_config(const Json::Value& given, const HostOptions& options, bool portRequired, HostConfig& out,
                   const std::string& document, std::vector<std::string>& errors) {
    out = HostConfig{};
    errors.clear();
    const Json::Value file = with_line_flags(given, options);
    for (const settings::Fault& f : check_config(file)) errors.push_back(settings::fault_line(f, document));
    if (portRequired && !options.port && !(file.isObject() && file.isMember("port")))
        errors.push_back(settings::fault_line(
            {"port", "missing (the serial device of the unit, e.g. \"/dev/ttyUSB0\"; or give --port PATH, or "
                     "--simulate)"},
            document));
    if (!errors.empty()) return false;
    apply_keys(file, options, out);
    if (options.port) out.port = *options.port;
    std::vector<settings::Fault> exportFaults;
    if (!finish_northbound(out.northbound, out.site, out.history, exportFaults)) {
        for (const settings::Fault& f : exportFaults) errors.push_back(settings::fault_line(f, document));
        return false;
    }
    PortSpec port;
    std::string why;
    if (!out.port.empty() && !parse_port(out.port, port, why)) {
        errors.push_back(settings::fault_line({"port", why}, document));
        return false;
    }
    return true;
}

bool plant_setups(const Json::Value& file, const HostOptions& options, bool portRequired,
                  std::vector<PlantSetup>& out, const std::string& document, std::vector<std::string>& errors) {
    out.clear();
    errors.clear();
    if (!file.isObject() || !file.isMember("plants")) {
        PlantSetup one;
        if (!settle_config(file, options, portRequired, one.config, document, errors)) return false;
        one.name = one.config.name;
        out.push_back(std::move(one));
        return true;
    }
    for (const settings::Fault& f : check_config(file)) errors.push_back(settings::fault_line(f, document));
    if (options.port)
        errors.push_back("--port names the line of one plant; each plant of \"plants\" has its own \"port\"");
    if (options.address || options.baud)
        errors.push_back(std::string(options.baud ? "--baud" : "--address") +
                         " sets the line of one plant; each plant of \"plants\" has its own \"address\" and \"baud\"");
    if (!errors.empty()) return false;
    // Each plant: its own keys over the ones that serve every plant.
    Json::Value shared = file;
    shared.removeMember("plants");
    for (const Json::Value& p : file["plants"]) {
        Json::Value merged = shared;
        for (const std::string& k : p.getMemberNames()) merged[k] = p[k];
        PlantSetup setup;
        apply_keys(merged, options, setup.config);
        setup.name = setup.config.name;
        // The export serves every plant: its keys stand beside "plants".
        std::vector<settings::Fault> exportFaults;
        if (!finish_northbound(setup.config.northbound, setup.config.site, setup.config.history, exportFaults)) {
            for (const settings::Fault& f : exportFaults) errors.push_back(settings::fault_line(f, document));
            out.clear();
            return false;
        }
        out.push_back(std::move(setup));
    }
    return true;
}

std::string describe_config(const HostConfig& config, bool simulated) {
    char interval[32];
    std::snprintf(interval, sizeof interval, "%g", config.intervalS);
    std::string out;
    out += "  site              " + config.site + "\n";
    out += "  port              " + (simulated ? std::string("the built-in plant simulator") : config.port) + ", " +
           std::to_string(config.baud) + " baud, 8N1\n";
    out += "  address           " + std::to_string(config.address) + "\n";
    out += "  timing            " + std::to_string(config.timeoutMs) + " ms of silence at most while an answer is awaited, a round every " + interval +
           " s\n";
    out += "  history           " + (config.history.empty() ? std::string("none") : config.history) + "\n";
    for (const ExportKind& kind : export_kinds())
        if (kind.checkLine) out += kind.checkLine(config.northbound, config.site);
    const auto device = [&out](const std::string& name, const std::string& from) {
        char b[32];
        std::snprintf(b, sizeof b, "  %-18s", name.c_str());
        out += b + from + "\n";
    };
    const struct {
        const char* key;
        const char* type;
    } units[] = {{"acSetting", "zemp-ac"}, {"dcSetting", "zemp-dc"}};
    for (const auto& u : units) {
        const Json::Value& list = config.master[u.key];
        for (Json::ArrayIndex i = 0; list.isArray() && i < list.size(); ++i)
            device(std::string(u.type) + " " + std::to_string(list[i]["data_id"].asUInt()),
                   "\"" + std::string(u.key) + "[" + std::to_string(i) + "]\"");
    }
    device("zemp-rc " + std::to_string(config.dataId), "\"rcSetting\", under the master's \"data_id\"");
    return out;
}

}  // namespace hostapp
