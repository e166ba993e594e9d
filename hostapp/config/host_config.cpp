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

// A plant's keys of a checked configuration (`own`: the file of one plant, or an
// element of "plants"), --interval applied; its master reads `master`.
void apply_plant(const Json::Value& own, const Json::Value& master, const HostOptions& options, PlantConfig& out) {
    out = PlantConfig{};
    out.master = master;
    for (const HostKey& k : host_keys())
        if (k.toPlant && own.isMember(k.name)) k.toPlant(own[k.name], out);
    if (options.interval) out.intervalS = *options.interval;
}

// The keys the process shares (`shared`: the file of one plant, or the keys beside
// "plants"), --history applied, and the export's defaults that come from them;
// false with the faults of an outbox with nowhere to go.
bool apply_site(const Json::Value& shared, const HostOptions& options, SiteConfig& out,
                std::vector<settings::Fault>& faults) {
    out = SiteConfig{};
    out.site = machine_name();
    for (const HostKey& k : host_keys())
        if (k.toSite && shared.isMember(k.name)) k.toSite(shared[k.name], out);
    // "history": "" in the file asks for no history, even where a default is given.
    if (!shared.isMember("history")) out.history = options.defaultHistory;
    if (options.history) out.history = *options.history;
    // "control_socket": "" in the file turns the socket off where a default is given.
    if (!shared.isMember("control_socket")) out.northbound.controlSocket = options.defaultControlSocket;
    return finish_northbound(out.northbound, out.site, out.history, faults);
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
            {"port",
             "missing (the serial device of the unit, e.g. \"/dev/ttyUSB0\"; or give --port PATH, or "
             "--simulate)"},
            document));
    if (!errors.empty()) return false;
    apply_plant(file, file, options, out);
    if (options.port) out.port = *options.port;
    std::vector<settings::Fault> exportFaults;
    if (!apply_site(file, options, out, exportFaults)) {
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

bool plant_setups(const Json::Value& file, const HostOptions& options, bool portRequired, SiteConfig& site,
                  std::vector<PlantSetup>& out, const std::string& document, std::vector<std::string>& errors) {
    out.clear();
    errors.clear();
    if (!file.isObject() || !file.isMember("plants")) {
        HostConfig whole;
        if (!settle_config(file, options, portRequired, whole, document, errors)) return false;
        site = whole;
        PlantSetup one;
        one.config = whole;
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
    // The keys beside "plants" serve every plant, and are read once.
    Json::Value shared = file;
    shared.removeMember("plants");
    std::vector<settings::Fault> exportFaults;
    if (!apply_site(shared, options, site, exportFaults)) {
        for (const settings::Fault& f : exportFaults) errors.push_back(settings::fault_line(f, document));
        return false;
    }
    // Each plant: its own keys; its master reads them over the shared ones.
    for (const Json::Value& p : file["plants"]) {
        Json::Value merged = shared;
        for (const std::string& k : p.getMemberNames()) merged[k] = p[k];
        PlantSetup setup;
        apply_plant(p, merged, options, setup.config);
        setup.name = setup.config.name;
        out.push_back(std::move(setup));
    }
    return true;
}

namespace {

std::string describe_plant(const PlantConfig& config, const SiteConfig& site, bool simulated) {
    char interval[32];
    std::snprintf(interval, sizeof interval, "%g", config.intervalS);
    std::string out;
    out += "  site              " + site.site + "\n";
    out += "  port              " + (simulated ? std::string("the built-in plant simulator") : config.port) + ", " +
           std::to_string(config.baud) + " baud, 8N1\n";
    out += "  address           " + std::to_string(config.address) + "\n";
    out += "  timing            " + std::to_string(config.timeoutMs) +
           " ms of silence at most while an answer is awaited, a round every " + interval + " s\n";
    out += "  history           " + (site.history.empty() ? std::string("none") : site.history) + "\n";
    for (const ExportKind& kind : export_kinds())
        if (kind.checkLine) out += kind.checkLine(site.northbound, site.site);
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

}  // namespace

std::string describe_plants(const SiteConfig& site, const std::vector<PlantSetup>& plants, bool several,
                            bool simulated) {
    std::string what;
    for (const PlantSetup& setup : plants) {
        const std::string lines = describe_plant(setup.config, site, simulated);
        if (setup.name.empty() || !several) {
            what += lines;
            continue;
        }
        what += "  plant " + setup.name + "\n";
        for (std::size_t at = 0; at < lines.size();) {
            const std::size_t end = lines.find('\n', at);
            what += "  " + lines.substr(at, end - at + 1);
            at = end + 1;
        }
    }
    return what;
}

}  // namespace hostapp
