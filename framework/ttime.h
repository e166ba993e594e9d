// The host's time stamp, as stored in every telemetry record.
//
// Layout of the 7 bytes (the reference host's get_ttime):
//   byte 0-1  year, 16-bit little-endian (e.g. 2026 = EA 07)
//   byte 2    month 1..12
//   byte 3    day 1..31
//   byte 4    hour 0..23
//   byte 5    minute 0..59
//   byte 6    second 0..59
// A ptime that is not a date (not_a_date_time, infinities) gives seven zero bytes.
#pragma once

#include <array>

#include <boost/date_time/posix_time/posix_time_types.hpp>

using ttime = std::array<unsigned char, 7>;

// Host operation: the stamp for a local wall-clock time.
ttime get_ttime(const boost::posix_time::ptime& t);
