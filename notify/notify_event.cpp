#include "notify/notify_event.h"

namespace {

struct Field {
    const char* variable;
    const char* member;
    std::string NotifyEvent::*text;
};

const Field kFields[] = {
    {"ZEMP_SITE", "site", &NotifyEvent::site},
    {"ZEMP_PLANT", "plant", &NotifyEvent::plant},
    {"ZEMP_DEVICE_TYPE", "device_type", &NotifyEvent::deviceType},
    {"ZEMP_DEVICE_ID", "device_id", &NotifyEvent::deviceId},
    {"ZEMP_EVENT", "event", &NotifyEvent::event},
    {"ZEMP_ALARM_ID", "alarm_id", &NotifyEvent::alarmId},
    {"ZEMP_KEY", "key", &NotifyEvent::key},
    {"ZEMP_SEVERITY", "severity", &NotifyEvent::severity},
    {"ZEMP_NAME", "name", &NotifyEvent::name},
    {"ZEMP_TEXT", "text", &NotifyEvent::text},
    {"ZEMP_ENGLISH_NAME", "english_name", &NotifyEvent::englishName},
    {"ZEMP_RAISED_AT", "raised_at", &NotifyEvent::raisedAt},
    {"ZEMP_CLEARED_AT", "cleared_at", &NotifyEvent::clearedAt},
};

// A variable's value ends at its first NUL byte: whatever a unit's text holds,
// the program sees the text before it rather than nothing.
std::string envSafe(const std::string& s) {
    auto n = s.find('\0');
    return n == std::string::npos ? s : s.substr(0, n);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> notifyVariables(const NotifyEvent& e) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& f : kFields) out.emplace_back(f.variable, envSafe(e.*(f.text)));
    out.emplace_back("ZEMP_SEQ", std::to_string(e.seq));
    return out;
}

Json::Value notifyJson(const NotifyEvent& e) {
    Json::Value v(Json::objectValue);
    for (const auto& f : kFields) v[f.member] = e.*(f.text);
    v["seq"] = Json::Int64(e.seq);
    return v;
}

bool notifyFromJson(const Json::Value& v, NotifyEvent& e) {
    if (!v.isObject()) return false;
    for (const auto& f : kFields) {
        const Json::Value& m = v[f.member];
        if (!m.isNull() && !m.isString()) return false;
        e.*(f.text) = m.asString();
    }
    if (!v["seq"].isIntegral()) return false;
    e.seq = v["seq"].asInt64();
    return true;
}
