/*
 * Flattens the per-record alarm tables and the master's own alarm into one list and answers
 * lookups on it. The first call to alarm_catalogue builds the list from alarm_tables, one device
 * after another, and later calls share it unchanged. The lookups scan it from the front and hand
 * out pointers into it, so callers own nothing and the pointers stay good while the program runs.
 * default_severity goes through find_alarm and falls back to kUnlistedSeverity.
 */
#include "records/alarm_catalogue.h"

#include <cstddef>

namespace records {

namespace {

// The master's one alarm: the plant answered with a model the driver does not
// support, so every value it decodes may be misread.
constexpr int kModelKind = 3;
constexpr const char* kModelKey = "device_model";
constexpr const char* kModelId = "70319";
constexpr const char* kModelName = "设备配置检测";
constexpr const char* kModelText = "本驱动类型:<driver type> 检测型号:<model>";

struct Device {
    const char* type;
    int dataId;
};
constexpr Device kDevices[] = {{"zemp-ac", 5257}, {"zemp-dc", 5258}, {"zemp-rc", 5259}};

std::string text_of(const AlarmTableText& table, const AlarmRowText& row) {
    // The AC user table's second row gives "第<n>路交流输入环境温度"; a table whose prefix is null gives the
    // bare suffix.
    const std::string label = table.label.prefix ? std::string(table.label.prefix) + "<n>" + table.label.after : "";
    return label + row.suffix;
}

std::vector<AlarmEntry> build() {
    std::vector<AlarmEntry> all;
    for (const Device& d : kDevices) {
        std::size_t count = 0;
        // alarm_tables sets count as well, to 0 for an id it does not know, so the null pointer
        // that comes with it is never indexed.
        const AlarmTableText* tables = alarm_tables(d.dataId, count);
        for (std::size_t t = 0; t < count; ++t)
            for (std::size_t r = 0; r < tables[t].count; ++r) {
                const AlarmRowText& row = tables[t].rows[r];
                all.push_back({d.type, d.dataId, row.kind, row.key, row.alarmId, row.name, row.nameEn, row.severity,
                               text_of(tables[t], row)});
            }
    }
    // With data id 0 this entry is out of find_record_alarm's reach; it is found by the type
    // "zemp" and its key, or by alarm id.
    all.push_back({"zemp", 0, kModelKind, kModelKey, kModelId, kModelName, "Device configuration check",
                   Severity::Major, kModelText});
    return all;
}

}  // namespace

const char* severity_text(Severity s) {
    switch (s) {
        case Severity::Critical: return "critical";
        case Severity::Major: return "major";
        case Severity::Minor: return "minor";
        case Severity::Warning: return "warning";
    }
    return "major";  // not a severity: never written by this program
}

std::optional<Severity> severity_named(std::string_view word) {
    for (Severity s : kSeverities)
        if (word == severity_text(s)) return s;
    return std::nullopt;
}

const std::vector<AlarmEntry>& alarm_catalogue() {
    static const std::vector<AlarmEntry> all = build();
    return all;
}

const AlarmEntry* find_alarm(std::string_view deviceType, std::string_view key) {
    for (const AlarmEntry& e : alarm_catalogue())
        if (deviceType == e.deviceType && key == e.key) return &e;
    return nullptr;
}

const AlarmEntry* find_record_alarm(int dataId, std::string_view key) {
    if (dataId == 0) return nullptr;  // the master's alarm is in no record
    for (const AlarmEntry& e : alarm_catalogue())
        if (dataId == e.dataId && key == e.key) return &e;
    return nullptr;
}

std::vector<const AlarmEntry*> alarms_with_id(std::string_view alarmId) {
    std::vector<const AlarmEntry*> out;
    // "06001" gives four entries: the AC unit's three user rows, then DC_3.
    for (const AlarmEntry& e : alarm_catalogue())
        if (alarmId == e.alarmId) out.push_back(&e);
    return out;
}

Severity default_severity(std::string_view deviceType, std::string_view key) {
    const AlarmEntry* e = find_alarm(deviceType, key);
    return e ? e->severity : kUnlistedSeverity;
}

}  // namespace records
