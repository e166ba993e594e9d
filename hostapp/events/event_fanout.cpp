#include "hostapp/events/event_fanout.h"

void FanOutSink::frame(bool outgoing, const std::string& chars, const frame::Frame& f) {
    for (EventSink* s : sinks_) s->frame(outgoing, chars, f);
}
void FanOutSink::publish(const QORVDevice& device, int dataId, const unsigned char* bytes, unsigned length) {
    for (EventSink* s : sinks_) s->publish(device, dataId, bytes, length);
}
void FanOutSink::alarm(const QORVDevice& device, const AlarmReport& report) {
    for (EventSink* s : sinks_) s->alarm(device, report);
}
void FanOutSink::alarmChange(const AlarmChange& change) {
    for (EventSink* s : sinks_) s->alarmChange(change);
}
void FanOutSink::log(long device, const std::string& format, const std::string& text) {
    for (EventSink* s : sinks_) s->log(device, format, text);
}
void FanOutSink::history(unsigned device, int dataId, const unsigned char* bytes, unsigned length) {
    for (EventSink* s : sinks_) s->history(device, dataId, bytes, length);
}
void FanOutSink::value(const QORVDevice& device, const std::string& key, float value) {
    for (EventSink* s : sinks_) s->value(device, key, value);
}
void FanOutSink::valueError(const QORVDevice& device, const std::string& key, const std::string& text) {
    for (EventSink* s : sinks_) s->valueError(device, key, text);
}
void FanOutSink::restore(const QORVDevice& device, unsigned length, bool ok) {
    for (EventSink* s : sinks_) s->restore(device, length, ok);
}
void FanOutSink::round(const RoundReport& report) {
    for (EventSink* s : sinks_) s->round(report);
}
void FanOutSink::error(const ErrorReport& report) {
    for (EventSink* s : sinks_) s->error(report);
}
void FanOutSink::notice(const std::string& what, const std::string& text) {
    for (EventSink* s : sinks_) s->notice(what, text);
}

void FanOutSink::reconfigured() {
    for (EventSink* s : sinks_) s->reconfigured();
}

void AlarmTransitionSink::alarm(const QORVDevice& device, const AlarmReport& report) {
    FanOutSink::alarm(device, report);
    const std::optional<AlarmChange> change = tracker_.observe(device.DeviceType(), device.DataId(), report, clock_());
    if (change) FanOutSink::alarmChange(*change);
}
