// One event handed to the notification program: an alarm raised or cleared, or
// a plant's line lost or restored. Its variables and its JSON object are what
// the program sees; their names are part of what a site's scripts rely on.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

struct NotifyEvent {
    std::string site;
    std::string plant;
    std::string deviceType;
    std::string deviceId;
    std::string event;  // alarm-raised, alarm-cleared, line-lost, line-restored
    std::string alarmId;
    std::string key;
    std::string severity;
    std::string name;         // the unit's own name of the alarm
    std::string text;         // the unit's own text
    std::string englishName;  // the name in English
    std::string raisedAt;     // ISO 8601 UTC, empty when not known
    std::string clearedAt;    // ISO 8601 UTC, empty while active
    std::int64_t seq = 0;     // given by the notification outbox, never reused
};

// The environment variables, in this order: ZEMP_SITE, ZEMP_PLANT, ...
std::vector<std::pair<std::string, std::string>> notifyVariables(const NotifyEvent& e);
// The JSON object on the program's standard input, and back.
Json::Value notifyJson(const NotifyEvent& e);
bool notifyFromJson(const Json::Value& v, NotifyEvent& e);
