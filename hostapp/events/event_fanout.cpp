#include "hostapp/events/event_fanout.h"

namespace hostapp {

void AlarmTransitionSink::alarm(const QORVDevice& device, const AlarmReport& report) {
    FanOutSink::alarm(device, report);
    const std::optional<AlarmChange> change = tracker_.observe(device.DeviceType(), device.DataId(), report, clock_());
    if (change) FanOutSink::alarmChange(*change);
}

}  // namespace hostapp
