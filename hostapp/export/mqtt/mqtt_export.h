// Raised and cleared alarms and every published record to an MQTT broker.
#pragma once

#include "hostapp/export/export.h"

namespace hostapp {

std::unique_ptr<Export> make_mqtt_export(const ExportContext& context);
std::string mqtt_check_line(const NorthboundSettings& settings, const std::string& site);
// The broker connection of an MQTT export, or null for another kind.
MqttPublisher* mqtt_publisher_of(Export& e);

}  // namespace hostapp
