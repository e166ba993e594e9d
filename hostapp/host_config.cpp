#include "hostapp/host_config.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include <json/reader.h>

#include "hostapp/port_spec.h"
#include "hostapp/serial_line.h"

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
    // "history": "" in the file asks for no history, even where a default is given.
    if (!file.isMember("history")) out.history = options.defaultHistory;
    if (options.history) out.history = *options.history;
    if (options.interval) out.intervalS = *options.interval;
    if (portRequired && out.port.empty()) {
        error = "no serial port: give \"port\" in the configuration, --port PATH or --simulate";
        return false;
    }
    PortSpec port;
    if (!out.port.empty() && !parse_port(out.port, port, error)) {
        error = "\"port\": " + error;
        return false;
    }
    return true;
}
