/*
 * Passes an alarm report on first, then lets the tracker judge it and sends a change only when
 * there is one, so sinks see the report before its change.
 */
#include "hostapp/events/event_fanout.h"

namespace hostapp {

void AlarmTransitionSink::alarm(const QORVDevice& device, const AlarmReport& report) {
    FanOutSink::alarm(device, report);
    std::optional<AlarmChange> change = tracker_.observe(device.DeviceType(), device.DataId(), report, clock_());
    if (!change) return;
    // Without a table the English name stays null too.
    if (severities_) {
        change->severity = records::severity_text(severities_->now()->of(change->deviceType, change->key));
        if (const records::AlarmEntry* e = records::find_alarm(change->deviceType, change->key))
            change->nameEn = e->nameEn;
    }
    FanOutSink::alarmChange(*change);
}

}  // namespace hostapp
