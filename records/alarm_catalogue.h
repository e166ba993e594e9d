// Every alarm the plant's devices report, one entry each, as the host's outlets
// show it: who reports it (the device type), the host's kind, key, alarm id and
// name as the device passes them, how its text is formed, and what the devices
// leave to the host: a severity and an English name beside the original.
//
// The entries of the published records come from their alarm tables
// (alarm_rows.h); the master adds the one alarm it raises itself, for a plant
// that answers with a model the driver does not know. A test holds the catalogue
// to the devices' own tables: every row, exactly once.
//
// A report names its alarm by the device's type and the row's key; keys do not
// repeat within a device type (an alarm id does: "06029" is nine rows of the AC
// unit, "06001" rows of the AC and DC units). So an outlet looks an alarm up as
//
//   const records::AlarmEntry* e = records::find_alarm(change.deviceType, change.key);
//   const records::Severity s = severities.of(change.deviceType, change.key);  // alarm_severity.h
//   o.add("severity", records::severity_text(s));
//   if (e) o.add("name_en", e->nameEn);
//
// and keeps the report's own name and text as they came.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/alarm_rows.h"

namespace records {

// "critical", "major", "minor", "warning": the words the configuration and every
// outlet use.
const char* severity_text(Severity s);
// The severity a word names, as severity_text writes it; nothing for another word.
std::optional<Severity> severity_named(std::string_view word);
// Every severity, the worst first.
inline constexpr Severity kSeverities[] = {Severity::Critical, Severity::Major, Severity::Minor, Severity::Warning};
// Whether `a` is worse than `b`.
inline bool worse(Severity a, Severity b) { return static_cast<int>(a) < static_cast<int>(b); }

// The severity of an alarm the catalogue does not list: one a device reports that
// no test has held here yet. Shown as major, so that it is looked at rather than
// buried under the warnings.
inline constexpr Severity kUnlistedSeverity = Severity::Major;

struct AlarmEntry {
    const char* deviceType;  // as the device names its type: "zemp-ac", "zemp-dc", "zemp-rc"; "zemp" for the master
    int dataId;              // the record whose bytes raise it; 0 for the master's own
    int kind;
    const char* key;
    const char* alarmId;
    const char* name;
    const char* nameEn;
    Severity severity;  // the default
    // How the text is formed: the label of the unit, with "<n>" for its number
    // counting from 1, then the row's suffix ("交流屏<n>输入线/相电压AB/A"); for the
    // master's, its fixed words around "<driver type>" and "<model>".
    std::string text;
};

// Every entry: the AC, DC and rectifier records' tables in the order each device
// reports them, then the master's.
const std::vector<AlarmEntry>& alarm_catalogue();

// The entry of the alarm a device of type `deviceType` reports under `key`;
// nullptr for one the catalogue does not list.
const AlarmEntry* find_alarm(std::string_view deviceType, std::string_view key);

// The same for an alarm read from a stored record (record_alarms.h), which knows
// its record's data id rather than the device's type.
const AlarmEntry* find_record_alarm(int dataId, std::string_view key);

// The entries that carry `alarmId`, in catalogue order; empty for an unknown id.
std::vector<const AlarmEntry*> alarms_with_id(std::string_view alarmId);

// The default severity of the reported alarm, kUnlistedSeverity when unlisted.
Severity default_severity(std::string_view deviceType, std::string_view key);

}  // namespace records
