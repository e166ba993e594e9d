/*
 * Formats seconds since 1970 as UTC text, so 0 gives 1970-01-01T00:00:00Z.
 */
#include "hostapp/time_text.h"

#include <ctime>

std::string utc_seconds_text(std::int64_t secondsSinceEpoch) {
    const std::time_t t = static_cast<std::time_t>(secondsSinceEpoch);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char b[40];
    std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return b;
}
