// Every key of zemp-host's configuration file, and the check of a file against
// them before anything is opened.
//
// The file is one object: the master's keys ("acSetting", "dcSetting",
// "rcSetting", and those of their units), which come from the plug-in's own key
// lists (common/config_keys.h), and the host's keys, listed in host_keys(). A
// file of many plants holds "plants", a list of objects each with one plant's
// keys (the master's, and the host keys marked as a plant's own) and its "name";
// the other host keys stand beside "plants" and serve every plant.
//
// Each part contributes its keys: a plant's own in plant_keys()
// (plant_config.cpp), those the process shares in site_keys() (site_config.cpp),
// an export's in its row of the table of kinds (export_table.cpp). Adding a key
// (such as "history_keep_days", or an object such as "mqtt") is one entry there:
// its name, the schema of its value (settings/schema.h: objects, lists, numbers
// with their ranges, texts, rules), what it stands for, and what it sets in
// PlantConfig or SiteConfig (add the member there). The check then refuses the
// key's faults with their paths, suggests the key for a near miss, and
// settle_config() and plant_setups() apply it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <json/value.h>

#include "settings/schema.h"

namespace hostapp {

struct PlantConfig;
struct SiteConfig;

struct HostKey {
    std::string name;
    settings::NodePtr schema;
    std::string meaning;
    // Takes the checked value into the settings, one of the two: a plant's own
    // key (its line, its unit: in each element of "plants", never beside it), or
    // a key the process shares. Absent keys leave the defaults.
    std::function<void(const Json::Value& value, PlantConfig& config)> toPlant;
    std::function<void(const Json::Value& value, SiteConfig& config)> toSite;
    bool plant() const { return static_cast<bool>(toPlant); }
};

// The host's keys, in the order --help and the README list them: "site", then a
// plant's own keys, then the rest of those the process shares.
const std::vector<HostKey>& host_keys();

// The schema of the whole file of one plant: the master's keys, the host's keys,
// and the rules between them (every unit's data id its own, none the master's).
const settings::ObjectNode& config_schema();
// The schema of a file of many plants: "plants" (each element one plant's keys
// with its "name"; no two plants of one name or on one port) and the host keys
// that serve them all.
const settings::ObjectNode& plants_schema();

// Every fault of a configuration (of one plant, or with "plants"), ordered by path.
std::vector<settings::Fault> check_config(const Json::Value& file);

}  // namespace hostapp
