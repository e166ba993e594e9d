/*
 * Builds the table of keys that belong to the process as a whole. Each entry pairs the schema of a
 * value with the function that stores a checked value in a SiteConfig. The exports' keys are taken
 * from export_kinds() and stand between "history" and "alarm_severity", so an export kind that
 * names a key needs no entry written here.
 */
#include "hostapp/config/site_config.h"

#include <cstdint>

#include "hostapp/export/export.h"

namespace hostapp {

namespace {

HostKey site_key(std::string name, settings::NodePtr schema, std::string meaning,
                 std::function<void(const Json::Value&, SiteConfig&)> apply) {
    HostKey k;
    k.name = std::move(name);
    k.schema = std::move(schema);
    k.meaning = std::move(meaning);
    k.toSite = std::move(apply);
    return k;
}

}  // namespace

std::vector<HostKey> site_keys() {
    std::vector<HostKey> keys = {
        site_key("site", settings::text(1, 64), "the site's name in every event (default: the machine's host name)",
                 [](const Json::Value& v, SiteConfig& c) { c.site = v.asString(); }),
        site_key("history", settings::text(), "the SQLite database of stored blobs; \"\" for none",
                 [](const Json::Value& v, SiteConfig& c) { c.history = v.asString(); }),
    };
    // Each export's key, with its own schema.
    for (const ExportKind& kind : export_kinds()) {
        // An export kind with an empty key gets no entry in the table.
        if (!*kind.key) continue;
        // Captured by value, since the lambda is kept in the returned vector and is called after
        // this loop has ended.
        const auto apply = kind.apply;
        keys.push_back(site_key(kind.key, kind.schema(), kind.meaning,
                                [apply](const Json::Value& v, SiteConfig& c) { apply(v, c.northbound); }));
    }
    keys.push_back(
        site_key("alarm_severity", records::alarm_severity_schema(),
                 "severities by alarm id or key over the catalogue's (\"06008\": \"critical\"), for every outlet",
                 [](const Json::Value& v, SiteConfig& c) {
                     std::vector<settings::Fault> faults;  // none: the file was checked
                     c.severities = records::AlarmSeverities::read(v, "alarm_severity", faults);
                 }));
    keys.push_back(site_key("stop_timeout_s", settings::integer(0, 3600),
                            "how long a stop may spend writing the waiting history",
                            [](const Json::Value& v, SiteConfig& c) { c.stopTimeoutS = v.asInt(); }));
    keys.push_back(
        site_key("history_keep_days", settings::integer(0, 36500),
                 "days a stored blob is kept (default 90; 0: no age limit); the newest of every device always stays",
                 [](const Json::Value& v, SiteConfig& c) { c.retention.keepDays = v.asInt(); }));
    keys.push_back(
        site_key("history_max_mb", settings::integer(0, 1048576),
                 "megabytes the database's records may take (default 256; 0: no size limit); the oldest blobs go first",
                 [](const Json::Value& v, SiteConfig& c) {
                     // Widened to 64 bits before the shift: the largest value, 1048576 MB, becomes
                     // 2^40 bytes, more than a 32-bit int holds. 256 gives 268435456 bytes, and 0
                     // stays 0, which means no limit.
                     c.retention.maxBytes = static_cast<std::int64_t>(v.asInt()) << 20;
                 }));
    return keys;
}

}  // namespace hostapp
