// The control socket zemp-ctl asks ("control_socket"): the plants' state and
// active alarms, their last published values, one value asked of a live device,
// and a reload.
#pragma once

#include "ctl/ctl_protocol.h"
#include "hostapp/export/export.h"

namespace hostapp {

settings::NodePtr control_socket_schema();
void apply_control_socket(const Json::Value& value, NorthboundSettings& out);
std::string control_check_line(const NorthboundSettings& settings, const std::string& site);
std::unique_ptr<Export> make_control_export(const ExportContext& context);

// How long `get` waits for the plant's thread: within the time the socket gives
// a client (5 s), so that the refusal reaches it.
constexpr std::chrono::milliseconds kControlGetBound{3000};

// A device as zemp-ctl names it: "TYPE/ID" ("zemp-dc/21"); the id alone is taken too.
std::string control_device_name(const std::string& type, unsigned id);
bool control_device_matches(const std::string& asked, const std::string& type, unsigned id);

}  // namespace hostapp
