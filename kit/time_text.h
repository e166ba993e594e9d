// Times as zemp-host writes them for people and programs alike.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

// RFC 3339 in UTC, to the second: "2026-12-18T12:04:35Z".
std::string utc_seconds_text(std::int64_t secondsSinceEpoch);
// "2026-12-18T11:44:09.123Z": the time in UTC, RFC 3339 with milliseconds, for
// events that streams from many sites merge and sort.
std::string utc_time_text(std::chrono::system_clock::time_point t);
// The same for milliseconds since the epoch.
std::string utc_time_text(std::int64_t msSinceEpoch);

// A record's stamp, "YYYY-MM-DD hh:mm:ss" in the site's local time (the
// plant's clock keeps it), as RFC 3339 with this computer's UTC offset then:
// "2026-12-18T18:44:09+08:00"; "" for a stamp that names no time
// ("0000-00-00 00:00:00", a month 13).
std::string zoned_stamp_text(const std::string& stamp);

// mktime(3) of a local time, one call at a time in the whole process: it reads
// the zone's rules into state of its own, which two threads must not set at once.
std::time_t local_mktime(std::tm& tm);

// Milliseconds since the epoch, now.
std::int64_t wall_ms_now();
// Where the alarm changes, MQTT and the metrics read the wall clock (tests hand in
// their own).
using WallClock = std::function<std::int64_t()>;
