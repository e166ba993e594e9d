// The "notify" object of a configuration, read into the runner's options:
//
//   "notify": {"command": ["/usr/share/zemp/examples/notify-mail", "oncall@example.net"],
//              "events": ["alarm-raised", "alarm-cleared"], "lowest_severity": "major",
//              "max_running": 2, "time_limit_s": 30, "retry_s": 5, "retry_max_s": 300,
//              "outbox_max": 10000, "outbox_file": "/var/lib/zemp/notify.db"}
//
// "command" is required (a list: the program, then its fixed arguments); the rest
// have the defaults shown. "outbox_file" may be left out when the caller gives
// one (the history database); `error` names the member that is refused.
#pragma once

#include <string>

#include <json/value.h>

#include "notify/notify_runner.h"

bool notifyOptionsFromJson(const Json::Value& object, NotifyOptions& options, std::string& error);
