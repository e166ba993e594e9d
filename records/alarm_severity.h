// The severities a site gives its alarms: the catalogue's defaults, with the
// site's own where its configuration sets one.
//
// The configuration's "alarm_severity" is an object from an alarm id, or a key,
// to a severity word:
//
//   "alarm_severity": {"06008": "critical", "DC_3": "critical"}
//
// An alarm id sets every alarm that carries it ("06001" is the DC unit's battery
// fuse fault and the AC unit's user-defined module alarms alike); a key sets that
// one row, and wins over its id. An id or key the catalogue does not list, and a
// word that is not a severity, are refused with the nearest known one.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <json/value.h>

#include "records/alarm_catalogue.h"
#include "settings/schema.h"

namespace records {

// The schema of "alarm_severity"'s value, for the configuration's own: its faults
// name the member ("alarm_severity.06O08": unknown alarm id or key; did you mean
// "06008"?).
settings::NodePtr alarm_severity_schema();

class AlarmSeverities {
public:
    // The catalogue's defaults, nothing overridden.
    AlarmSeverities() = default;

    // The severities `overrides` ("alarm_severity"'s value; null for none) sets,
    // and its faults, found at `path`. With faults, nothing is overridden.
    static AlarmSeverities read(const Json::Value& overrides, const std::string& path,
                                std::vector<settings::Fault>& faults);

    // The severity of the alarm a device of type `deviceType` reports under `key`:
    // the site's, else the default; kUnlistedSeverity for an unlisted alarm.
    Severity of(std::string_view deviceType, std::string_view key) const;
    Severity of(const AlarmEntry& entry) const;

    // Whether any severity differs from the defaults' by the site's word.
    bool overridden() const { return !byId_.empty() || !byKey_.empty(); }

private:
    std::map<std::string, Severity, std::less<>> byId_;
    std::map<std::string, Severity, std::less<>> byKey_;
};

}  // namespace records
