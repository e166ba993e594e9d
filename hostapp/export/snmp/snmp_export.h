// SNMP for the site's network operations centre ("snmp"): zemp-host attaches
// to the site's snmpd as an AgentX subagent, serves ZEMP-MIB's tables and the
// standard physical entity and sensor tables, and sends a notification through
// the master agent for every alarm raised or cleared and every plant line lost
// or restored.
#pragma once

#include "hostapp/export/export.h"

namespace hostapp {

settings::NodePtr snmp_schema();
void apply_snmp(const Json::Value& value, NorthboundSettings& out);
std::string snmp_check_line(const NorthboundSettings& settings, const std::string& site);
std::unique_ptr<Export> make_snmp_export(const ExportContext& context);

}  // namespace hostapp
