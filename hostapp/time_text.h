// Times as zemp-host writes them for people and programs alike.
#pragma once

#include <cstdint>
#include <string>

// RFC 3339 in UTC, to the second: "2026-12-18T12:04:35Z".
std::string utc_seconds_text(std::int64_t secondsSinceEpoch);
