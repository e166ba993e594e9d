// Settings files as anybody may write them: the bytes of a file through the JSON
// reader and the check of zemp-host's configuration, into the master's
// InitSetting with its children's InitV, and through the simulator's scenario
// reader, which shares the check.
//
// Checks: the reader gives a value or one line; every fault of the check is one
// line; a configuration the check passes is taken by the master (InitSetting
// true, nothing thrown) with one child per unit, each under its configured data
// id, and the rectifier group under the master's; a configuration the master
// refuses or cannot read was refused by the check; a scenario that is read writes
// out to a text that reads back to the same scenario.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <json/value.h>

#include "fuzz/fuzz_support.h"
#include "hostapp/config/config_schema.h"
#include "hostapp/config/host_config.h"
#include "master/zemp.h"
#include "settings/json_file.h"
#include "sim/scenario.h"

using namespace hostapp;

namespace {

const char* const kTarget = "configuration fuzz";

void one_line(const std::string& text, const char* what) {
    if (text.empty() || text.find('\n') != std::string::npos) fuzzing::fail(kTarget, std::string(what) + ": " + text);
}

// What the master makes of a document; false when it refuses it or throws.
bool master_takes(const Json::Value& doc, bool mustTake) {
    const unsigned dataId = doc.isObject() && doc["data_id"].isUInt() ? doc["data_id"].asUInt() : 1;
    auto master = std::make_shared<ZEMP>();
    master->Init(fuzzing::rendering_controller(), dataId, doc);
    bool taken = false;
    try {
        taken = master->InitSetting(doc);
    } catch (const std::exception& e) {
        if (mustTake) fuzzing::fail(kTarget, std::string("the master threw on a checked configuration: ") + e.what());
        return false;
    }
    if (!mustTake) return taken;
    if (!taken) fuzzing::fail(kTarget, "the master refused a checked configuration");
    const std::vector<std::shared_ptr<QORVDevice>> children = master->GetAllChildVDevices();
    const Json::Value& ac = doc["acSetting"];
    const Json::Value& dc = doc["dcSetting"];
    const std::size_t units = (ac.isArray() ? ac.size() : 0) + (dc.isArray() ? dc.size() : 0);
    if (children.size() != units + 1 || !children.back()) fuzzing::fail(kTarget, "not one child per configured unit");
    std::size_t i = 0;
    for (const Json::Value* list : {&ac, &dc})
        for (Json::ArrayIndex k = 0; list->isArray() && k < list->size(); ++k, ++i) {
            const unsigned id = (*list)[k]["data_id"].asUInt();
            if (children[i]->DataId() != id || master->GetChildVDevice(id) != children[i])
                fuzzing::fail(kTarget, "a unit is not found under its configured data id");
        }
    if (children.back()->DataId() != dataId)
        fuzzing::fail(kTarget, "the rectifier group is not under the master's data id");
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (fuzzing::quiet_stdout(), true);
    (void)quiet;
    const std::string text(reinterpret_cast<const char*>(data), size);

    Json::Value doc;
    std::string why;
    if (!settings::parse_json(text, doc, why)) {
        one_line(why, "a reader's reason");
        return 0;
    }
    std::vector<std::string> faults;
    HostOptions options;
    HostConfig config;
    const bool checked = settle_config(doc, options, false, config, "configuration", faults);
    for (const std::string& f : faults) one_line(f, "a fault");
    if (checked != faults.empty()) fuzzing::fail(kTarget, "settled with faults, or refused without one");
    // The master must take what the check passes ("port" aside, which is the
    // host's alone); what it takes beyond that (unknown keys, say) is the check's
    // to refuse.
    master_takes(doc, check_config(doc).empty());

    sim::Scenario scenario;
    std::string error;
    if (sim::parse_scenario(text, scenario, error)) {
        const std::string written = sim::scenario_to_json(scenario);
        sim::Scenario again;
        if (!sim::parse_scenario(written, again, error))
            fuzzing::fail(kTarget, "a written scenario is refused: " + error);
        if (sim::scenario_to_json(again) != written) fuzzing::fail(kTarget, "a scenario does not read back the same");
    } else {
        std::size_t at = 0;
        do {
            const std::size_t end = std::min(error.find('\n', at), error.size());
            if (end == at) fuzzing::fail(kTarget, "an empty line in a scenario's faults");
            at = end + 1;
        } while (at < error.size());
    }
    return 0;
}
