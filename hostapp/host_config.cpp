/*
 * Turns a parsed configuration file and the command-line options into one HostConfig. Later
 * sources overwrite earlier ones: defaults first, then the file's keys, then the flags. The port
 * is judged only after that, since either source may supply it.
 */
#include "hostapp/host_config.h"

#include <unistd.h>

#include "hostapp/config_schema.h"
#include "hostapp/port_spec.h"
#include "settings/json_file.h"

bool read_config_file(const std::string& path, Json::Value& out, std::string& error) {
    settings::Limits limits;
    limits.maxBytes = kMaxConfigBytes;
    return settings::read_json_file(path, "configuration", out, error, limits);
}

std::string machine_name() {
    char name[256] = {};
    // One byte less than the buffer is offered, so the zeroed last byte still ends a name that
    // gethostname cut short.
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

bool settle_config(const Json::Value& file, const HostOptions& options, bool portRequired, HostConfig& out,
                   const std::string& document, std::vector<std::string>& errors) {
    out = HostConfig{};
    out.master = file;
    out.site = machine_name();
    errors.clear();
    // All faults of the file are collected before giving up, so one run reports them together. No
    // key is applied from a file with faults, though out has already been reset by then.
    for (const settings::Fault& f : check_config(file)) errors.push_back(settings::fault_line(f, document));
    if (!errors.empty()) return false;
    for (const HostKey& k : host_keys())
        if (file.isMember(k.name)) k.apply(file[k.name], out);
    if (options.port) out.port = *options.port;
    // "history": "" in the file asks for no history, even where a default is given.
    if (!file.isMember("history")) out.history = options.defaultHistory;
    if (options.history) out.history = *options.history;
    if (options.interval) out.intervalS = *options.interval;
    if (portRequired && out.port.empty()) {
        errors.push_back(settings::fault_line(
            {"port", "missing (the serial device of the unit, e.g. \"/dev/ttyUSB0\"; or give --port PATH, or "
                     "--simulate)"},
            document));
        return false;
    }
    // The parsed result is dropped; parsing here only rejects a malformed port early. An empty
    // port gets this far only when portRequired is false, and is then left as it is.
    PortSpec port;
    std::string why;
    if (!out.port.empty() && !parse_port(out.port, port, why)) {
        errors.push_back(settings::fault_line({"port", why}, document));
        return false;
    }
    return true;
}
