/*
 * Checks a site's severity overrides and resolves an alarm's severity from them.
 * AlarmSeverities::read runs the schema first and fills its two maps, one by alarm id and one by
 * key, only when that added no fault. The of methods then consult those maps and fall back to the
 * catalogue. Names are recognised against alarm_catalogue and words against severity_text, so both
 * follow the tables with no separate list kept here.
 */
#include "records/alarm_severity.h"

#include <algorithm>

namespace records {

namespace {

std::vector<std::string> severity_words() {
    std::vector<std::string> words;
    for (Severity s : kSeverities) words.push_back(severity_text(s));
    return words;
}

bool is_id(std::string_view name) {
    return std::any_of(alarm_catalogue().begin(), alarm_catalogue().end(),
                       [&](const AlarmEntry& e) { return name == e.alarmId; });
}

bool is_key(std::string_view name) {
    return std::any_of(alarm_catalogue().begin(), alarm_catalogue().end(),
                       [&](const AlarmEntry& e) { return name == e.key; });
}

// Every id, then every key, each once, in catalogue order: the names a site may set.
std::vector<std::string> known_names() {
    std::vector<std::string> names;
    auto add = [&](const char* n) {
        // std::find compares the text, not the pointers, so "06029", carried by nine AC rows, is
        // added once.
        if (std::find(names.begin(), names.end(), n) == names.end()) names.emplace_back(n);
    };
    for (const AlarmEntry& e : alarm_catalogue()) add(e.alarmId);
    for (const AlarmEntry& e : alarm_catalogue()) add(e.key);
    return names;
}

void check_overrides(const Json::Value& v, const std::string& path, std::vector<settings::Fault>& faults) {
    static const settings::NodePtr word = settings::one_of_texts(severity_words());
    const std::vector<std::string> known = known_names();
    for (const std::string& name : v.getMemberNames()) {
        const std::string at = settings::join(path, name);
        if (!is_id(name) && !is_key(name)) {
            std::string text = "unknown alarm id or key";
            const std::string near = settings::nearest_key(name, known);
            if (!near.empty()) text += "; did you mean \"" + near + "\"?";
            faults.push_back({at, text});
            // The value under an unknown name is not looked at, so such a member yields one fault,
            // not two.
            continue;
        }
        word->check(v[name], at, faults);
    }
}

}  // namespace

settings::NodePtr alarm_severity_schema() {
    return settings::custom("an object from alarm ids or keys to severities",
                            [](const Json::Value& v, const std::string& path, std::vector<settings::Fault>& faults) {
                                // JsonCpp's getMemberNames accepts only an object or null, so
                                // other values must stop here.
                                if (!v.isObject()) return false;
                                check_overrides(v, path, faults);
                                return true;
                            });
}

AlarmSeverities AlarmSeverities::read(const Json::Value& overrides, const std::string& path,
                                      std::vector<settings::Fault>& faults) {
    AlarmSeverities out;
    if (overrides.isNull()) return out;
    // The caller's list may already hold faults from elsewhere, so what counts is whether it
    // grows, not whether it is empty.
    const std::size_t before = faults.size();
    alarm_severity_schema()->check(overrides, path, faults);
    if (faults.size() != before) return out;
    for (const std::string& name : overrides.getMemberNames()) {
        // The dereference relies on the check above, which held each value to the words
        // severity_text writes.
        const Severity s = *severity_named(overrides[name].asString());
        (is_id(name) ? out.byId_ : out.byKey_)[name] = s;
    }
    return out;
}

Severity AlarmSeverities::of(const AlarmEntry& entry) const {
    // With {"06001": "critical", "DC_3": "minor"}, DC_3 is minor by its key, while p40_44_0 is
    // critical by its id.
    if (auto k = byKey_.find(entry.key); k != byKey_.end()) return k->second;
    if (auto i = byId_.find(entry.alarmId); i != byId_.end()) return i->second;
    return entry.severity;
}

Severity AlarmSeverities::of(std::string_view deviceType, std::string_view key) const {
    const AlarmEntry* e = find_alarm(deviceType, key);
    return e ? of(*e) : kUnlistedSeverity;
}

}  // namespace records
