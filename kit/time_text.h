// Times as zemp-host writes them for people and programs alike.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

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

// A time as the status pages show it to a person: the site's local time to the
// second (this computer's zone) with the UTC offset the zone had then,
// "2027-01-01 14:10:27 +01:00".
std::string site_time_text(std::int64_t msSinceEpoch);
// A record's stamp in the same form, "2027-01-01 14:10:27 +01:00"; "" for a
// stamp that names no time (as zoned_stamp_text).
std::string site_stamp_text(const std::string& stamp);
// The zone's offset from UTC at a time, in seconds east ("+01:00": 3600).
long utc_offset_s(std::int64_t secondsSinceEpoch);
// The offsets in effect from `since` to `until` (seconds since the epoch): the
// first from `since`, each next from the second it took effect, for a page that
// shows the times of a period. The zone is looked at every hour of the period,
// so that keep periods to weeks; an offset that holds for less than an hour may
// be missed.
std::vector<std::pair<std::int64_t, long>> utc_offsets(std::int64_t since, std::int64_t until);

// mktime(3) of a local time, one call at a time in the whole process: it reads
// the zone's rules into state of its own, which two threads must not set at once.
std::time_t local_mktime(std::tm& tm);
// The time `t` of a date and time in this computer's zone, `tm` as mktime filled
// it in; false for none, a day the month does not have (the 31st of April) included.
bool local_time_of(int y, int mo, int d, int h, int mi, int s, std::tm& tm, std::time_t& t);

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(int y, int m, int d);

// Milliseconds since the epoch, now.
std::int64_t wall_ms_now();
// Where the alarm changes, MQTT and the metrics read the wall clock (tests hand in
// their own).
using WallClock = std::function<std::int64_t()>;
