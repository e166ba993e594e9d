// The site's notification program, run on every alarm raised or cleared and
// every plant line lost or restored ("notify"), its events waiting in an outbox
// of their own until it succeeds.
#pragma once

#include "hostapp/export/export.h"
#include "notify/notify_event.h"

namespace hostapp {

settings::NodePtr notify_schema();
void apply_notify(const Json::Value& value, NorthboundSettings& out);
std::string notify_check_line(const NorthboundSettings& settings, const std::string& site);
std::unique_ptr<Export> make_notify_export(const ExportContext& context);

// What the program is told of an alarm change: the catalogue's severity and
// English name beside the report's own name and text.
NotifyEvent notify_event_of(const AlarmChange& change, const std::string& site);

}  // namespace hostapp
