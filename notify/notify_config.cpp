#include "notify/notify_config.h"

#include <algorithm>

namespace {

bool number(const Json::Value& o, const char* name, long long low, long long high, long long& out, std::string& error) {
    const Json::Value& v = o[name];
    if (v.isNull()) return true;
    if (!v.isIntegral() || v.asInt64() < low || v.asInt64() > high) {
        error = std::string("notify.") + name + ": a whole number from " + std::to_string(low) + " to " +
                std::to_string(high);
        return false;
    }
    out = v.asInt64();
    return true;
}

bool texts(const Json::Value& v, const char* name, std::vector<std::string>& out, std::string& error) {
    if (!v.isArray() || v.empty()) {
        error = std::string("notify.") + name + ": a list of one or more texts";
        return false;
    }
    out.clear();
    for (const auto& t : v) {
        if (!t.isString() || t.asString().empty()) {
            error = std::string("notify.") + name + ": a list of one or more texts";
            return false;
        }
        out.push_back(t.asString());
    }
    return true;
}

}  // namespace

bool notifyOptionsFromJson(const Json::Value& o, NotifyOptions& options, std::string& error) {
    if (!o.isObject()) {
        error = "notify: an object";
        return false;
    }
    static const std::vector<std::string> known{"command",     "events",       "lowest_severity",
                                                "max_running", "time_limit_s", "retry_s",
                                                "retry_max_s", "outbox_max",   "outbox_file"};
    for (const auto& m : o.getMemberNames())
        if (std::find(known.begin(), known.end(), m) == known.end()) {
            error = "notify: unknown member \"" + m + "\"";
            return false;
        }
    NotifyOptions r = options;
    if (!texts(o["command"], "command", r.command, error)) return false;
    if (!o["events"].isNull()) {
        std::vector<std::string> events;
        if (!texts(o["events"], "events", events, error)) return false;
        const auto& names = notifyEventNames();
        for (const auto& e : events)
            if (std::find(names.begin(), names.end(), e) == names.end()) {
                error = "notify.events: unknown event \"" + e + "\"";
                return false;
            }
        r.events = std::set<std::string>(events.begin(), events.end());
    }
    if (!o["lowest_severity"].isNull()) {
        const Json::Value& v = o["lowest_severity"];
        if (!v.isString() ||
            std::find(r.severityOrder.begin(), r.severityOrder.end(), v.asString()) == r.severityOrder.end()) {
            std::string list;
            for (const auto& s : r.severityOrder) list += (list.empty() ? "" : ", ") + s;
            error = "notify.lowest_severity: one of " + list;
            return false;
        }
        r.lowestSeverity = v.asString();
    }
    long long running = static_cast<long long>(r.maxParallel), limit = r.timeLimit.count() / 1000,
              retry = r.retryFirst.count() / 1000, retryMax = r.retryMax.count() / 1000,
              max = static_cast<long long>(r.maxQueue);
    if (!number(o, "max_running", 1, 64, running, error) || !number(o, "time_limit_s", 1, 3600, limit, error) ||
        !number(o, "retry_s", 1, 3600, retry, error) || !number(o, "retry_max_s", 1, 86400, retryMax, error) ||
        !number(o, "outbox_max", 1, 10000000, max, error))
        return false;
    if (retryMax < retry) {
        error = "notify.retry_max_s: not below retry_s";
        return false;
    }
    r.maxParallel = static_cast<std::size_t>(running);
    r.timeLimit = std::chrono::seconds(limit);
    r.retryFirst = std::chrono::seconds(retry);
    r.retryMax = std::chrono::seconds(retryMax);
    r.maxQueue = static_cast<std::size_t>(max);
    if (!o["outbox_file"].isNull()) {
        if (!o["outbox_file"].isString() || o["outbox_file"].asString().empty()) {
            error = "notify.outbox_file: a file name";
            return false;
        }
        r.outboxPath = o["outbox_file"].asString();
    }
    options = std::move(r);
    return true;
}
