#include "hostapp/host_config.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include <json/reader.h>

#include "hostapp/serial_line.h"

const char* usage_text() {
    return "usage: zemp-host [--config FILE] [--port PATH | --simulate [SCENARIO]] [--rounds N]\n"
           "                 [--interval S] [--plugin PATH] [--history FILE] [--json]\n"
           "                 [--query KEY]... [--trace] [--help] [--version]\n"
           "\n"
           "Polls the power plant's monitoring unit through zemp.so and prints what it reports.\n"
           "  --config FILE        configuration: the master's \"acSetting\", \"dcSetting\", \"rcSetting\"\n"
           "                       and \"data_id\", \"port\", \"address\", \"baud\", \"timeout_ms\",\n"
           "                       \"interval_s\", \"history\"\n"
           "  --port PATH          serial device of the monitoring unit\n"
           "  --simulate [FILE]    poll the built-in plant simulator on a pseudo-terminal, with the\n"
           "                       scenario of FILE or the built-in one\n"
           "  --rounds N           stop after N rounds (default: run until interrupted)\n"
           "  --interval S         seconds from one round's start to the next\n"
           "  --plugin PATH        the plug-in to load (default: zemp.so beside zemp-host,\n"
           "                       else ../lib/zemp/plugins/zemp.so from it)\n"
           "  --history FILE       SQLite database of stored blobs; children are restored from it\n"
           "  --json               one JSON object per line on standard output\n"
           "  --query KEY          after each round, ask every child device for KEY (repeatable)\n"
           "  --trace              show every frame with its fields\n";
}

namespace {

bool to_long(const std::string& s, long& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    out = v;
    return true;
}

bool to_double(const std::string& s, double& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(s.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(v)) return false;
    out = v;
    return true;
}

}  // namespace

bool parse_command_line(int argc, char** argv, HostOptions& out, std::string& error) {
    out = HostOptions{};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string& v) {
            if (i + 1 >= argc) {
                error = a + " needs a value";
                return false;
            }
            v = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--help" || a == "-h") {
            out.help = true;
        } else if (a == "--version") {
            out.version = true;
        } else if (a == "--json") {
            out.json = true;
        } else if (a == "--trace") {
            out.trace = true;
        } else if (a == "--simulate") {
            out.simulate = true;
            if (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) out.scenarioPath = argv[++i];
        } else if (a == "--config") {
            if (!value(out.configPath)) return false;
        } else if (a == "--port") {
            if (!value(v)) return false;
            out.port = v;
        } else if (a == "--plugin") {
            if (!value(out.pluginPath)) return false;
        } else if (a == "--history") {
            if (!value(v)) return false;
            out.history = v;
        } else if (a == "--query") {
            if (!value(v)) return false;
            out.queries.push_back(v);
        } else if (a == "--rounds") {
            if (!value(v)) return false;
            if (!to_long(v, out.rounds) || out.rounds < 1) {
                error = "--rounds needs a whole number of at least 1, not \"" + v + "\"";
                return false;
            }
        } else if (a == "--interval") {
            if (!value(v)) return false;
            double s;
            if (!to_double(v, s) || s < 0) {
                error = "--interval needs a number of seconds, not \"" + v + "\"";
                return false;
            }
            out.interval = s;
        } else {
            error = "unknown argument \"" + a + "\" (see --help)";
            return false;
        }
    }
    if (out.simulate && out.port) {
        error = "--port and --simulate exclude each other";
        return false;
    }
    return true;
}

bool parse_config_text(const std::string& text, Json::Value& out, std::string& error) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["rejectDupKeys"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string why;
    out = Json::Value();
    if (!reader->parse(text.data(), text.data() + text.size(), &out, &why)) {
        // The reader's message spans lines ("* Line 2, Column 1\n  Missing ..."): one line.
        std::string flat;
        for (char c : why) {
            if (c == '\n') c = ' ';
            if (c == ' ' && (flat.empty() || flat.back() == ' ')) continue;
            flat += c;
        }
        while (!flat.empty() && flat.back() == ' ') flat.pop_back();
        if (!flat.empty() && flat[0] == '*') flat.erase(0, flat.size() > 1 ? 2 : 1);
        error = "not JSON (" + flat + ")";
        return false;
    }
    if (!out.isObject()) {
        error = "not a JSON object";
        return false;
    }
    return true;
}

bool read_text_file(const std::string& path, const char* what, std::string& out, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = std::string("cannot read ") + what + " " + path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return true;
}

bool read_config_file(const std::string& path, Json::Value& out, std::string& error) {
    std::string text;
    if (!read_text_file(path, "configuration", text, error)) return false;
    if (!parse_config_text(text, out, error)) {
        error = "configuration " + path + " is " + error;
        return false;
    }
    return true;
}

namespace {

// An integer member within [lo, hi]; absent leaves `out`.
bool int_key(const Json::Value& file, const char* key, long long lo, long long hi, long long& out, std::string& error) {
    const Json::Value& v = file[key];
    if (v.isNull()) return true;
    if (!v.isIntegral() || v.asLargestInt() < lo || v.asLargestInt() > hi) {
        error = std::string("\"") + key + "\" must be a whole number from " + std::to_string(lo) + " to " +
                std::to_string(hi);
        return false;
    }
    out = v.asLargestInt();
    return true;
}

bool text_key(const Json::Value& file, const char* key, std::string& out, std::string& error) {
    const Json::Value& v = file[key];
    if (v.isNull()) return true;
    if (!v.isString()) {
        error = std::string("\"") + key + "\" must be a text";
        return false;
    }
    out = v.asString();
    return true;
}

}  // namespace

bool settle_config(const Json::Value& file, const HostOptions& options, bool portRequired, HostConfig& out,
                   std::string& error) {
    out = HostConfig{};
    out.master = file;
    if (!file.isObject() || file["rcSetting"].isNull()) {
        error = "\"rcSetting\" is missing";
        return false;
    }
    long long n = out.dataId;
    if (!int_key(file, "data_id", 0, 0xFFFFFFFFLL, n, error)) return false;
    out.dataId = static_cast<unsigned>(n);
    n = out.address;
    if (!int_key(file, "address", 0, 255, n, error)) return false;
    out.address = static_cast<int>(n);
    n = out.baud;
    if (!int_key(file, "baud", 1, 4000000, n, error)) return false;
    out.baud = static_cast<int>(n);
    speed_t speed;
    if (!baud_to_speed(out.baud, speed)) {
        error = "\"baud\" " + std::to_string(out.baud) + " is not a rate the serial port knows";
        return false;
    }
    n = out.timeoutMs;
    if (!int_key(file, "timeout_ms", 1, 600000, n, error)) return false;
    out.timeoutMs = static_cast<int>(n);
    const Json::Value& interval = file["interval_s"];
    if (!interval.isNull()) {
        if (!interval.isNumeric() || interval.asDouble() < 0 || !std::isfinite(interval.asDouble())) {
            error = "\"interval_s\" must be a number of seconds";
            return false;
        }
        out.intervalS = interval.asDouble();
    }
    if (!text_key(file, "port", out.port, error) || !text_key(file, "history", out.history, error)) return false;
    if (options.port) out.port = *options.port;
    if (options.history) out.history = *options.history;
    if (options.interval) out.intervalS = *options.interval;
    if (portRequired && out.port.empty()) {
        error = "no serial port: give \"port\" in the configuration, --port PATH or --simulate";
        return false;
    }
    return true;
}
