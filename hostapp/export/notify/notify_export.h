// The site's notification program, run on every alarm raised or cleared and
// every plant line lost or restored ("notify"), its events waiting in an outbox
// of their own until it succeeds.
#pragma once

#include "hostapp/export/export.h"
#include "notify/notify_event.h"

namespace hostapp {

settings::NodePtr notify_schema();
void apply_notify(const Json::Value& value, NorthboundSettings& out);
// The outbox when "notify" names none: beside the history database
// (/var/lib/zemp/site.db gives /var/lib/zemp/site-notify.db); false with a fault
// when there is no history either.
bool finish_notify(NorthboundSettings& s, const std::string& history, std::vector<settings::Fault>& faults);
std::string notify_check_line(const NorthboundSettings& settings, const std::string& site);
std::unique_ptr<Export> make_notify_export(const ExportContext& context);

// The outbox beside a history database.
std::string notify_outbox_beside(const std::string& history);
// What the program is told of an alarm change: the catalogue's severity and
// English name beside the report's own name and text.
NotifyEvent notify_event_of(const AlarmChange& change, const std::string& site);

}  // namespace hostapp
