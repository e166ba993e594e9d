#include "kit/time_text.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

std::string utc_seconds_text(std::int64_t secondsSinceEpoch) {
    const std::time_t t = static_cast<std::time_t>(secondsSinceEpoch);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char b[40];
    std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return b;
}

namespace {

// n as `width` decimal digits, zeros in front, at p.
void put_digits(char* p, int width, int n) {
    for (int i = width - 1; i >= 0; --i, n /= 10) p[i] = static_cast<char>('0' + n % 10);
}

}  // namespace

std::string utc_time_text(std::chrono::system_clock::time_point t) {
    return utc_time_text(
        static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count()));
}

namespace {

// The civil date and time of UTC seconds since the epoch, from the count of days
// alone: gmtime(3) takes a time_t, which is 32 bits on the ARM controller's older
// systems and ends in 2038 there.
struct UtcFields {
    long long year;
    int month, day, hour, minute, second;
};

UtcFields utc_fields(long long secs) {
    long long days = secs / 86400, rest = secs % 86400;
    if (rest < 0) rest += 86400, --days;
    // Days from 0000-03-01, in eras of 400 years (146097 days): leap days then
    // fall at the end of each year counted.
    const long long z = days + 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    UtcFields f{};
    f.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    f.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    f.year = yoe + era * 400 + (f.month <= 2);
    f.hour = static_cast<int>(rest / 3600);
    f.minute = static_cast<int>(rest / 60 % 60);
    f.second = static_cast<int>(rest % 60);
    return f;
}

}  // namespace

std::int64_t days_from_civil(int y, int m, int d) {
    y -= m <= 2;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

// From the milliseconds themselves: as a time point of the system clock's
// nanoseconds they would overflow some 292 years from 1970.
std::string utc_time_text(std::int64_t ms) {
    long long secs = ms / 1000;
    int frac = static_cast<int>(ms % 1000);
    if (frac < 0) {
        frac += 1000;
        --secs;
    }
    const UtcFields f = utc_fields(secs);
    if (f.year < 0 || f.year > 9999) {
        char b[80];
        std::snprintf(b, sizeof b, "%04lld-%02d-%02dT%02d:%02d:%02d.%03dZ", f.year, f.month, f.day, f.hour, f.minute,
                      f.second, frac);
        return b;
    }
    // Every stamp of an event and a message goes through here: the digits are put
    // in place rather than formatted.
    char b[] = "0000-00-00T00:00:00.000Z";
    put_digits(b, 4, static_cast<int>(f.year));
    put_digits(b + 5, 2, f.month);
    put_digits(b + 8, 2, f.day);
    put_digits(b + 11, 2, f.hour);
    put_digits(b + 14, 2, f.minute);
    put_digits(b + 17, 2, f.second);
    put_digits(b + 20, 3, frac);
    return std::string(b, sizeof b - 1);
}

std::int64_t wall_ms_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

namespace {

// The zone's rules are read into state of the C library's own: one reader at a
// time in the whole process.
std::mutex& zone_mutex() {
    static std::mutex zone;
    return zone;
}

std::tm local_tm(std::int64_t secondsSinceEpoch) {
    const std::time_t t = static_cast<std::time_t>(secondsSinceEpoch);
    std::tm tm{};
    std::lock_guard<std::mutex> lock(zone_mutex());
    ::localtime_r(&t, &tm);
    return tm;
}

// "+01:00", "-03:30", "+00:00".
std::string offset_text(long offsetS) {
    const long minutes = (offsetS < 0 ? -offsetS : offsetS) / 60;
    char b[48];
    std::snprintf(b, sizeof b, "%c%02ld:%02ld", offsetS < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return b;
}

}  // namespace

std::time_t local_mktime(std::tm& tm) {
    std::lock_guard<std::mutex> lock(zone_mutex());
    return ::mktime(&tm);
}

bool local_time_of(int y, int mo, int d, int h, int mi, int s, std::tm& tm, std::time_t& t) {
    tm = std::tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    t = local_mktime(tm);
    // A day the month does not have (the 31st of April) is no time either:
    // mktime would have moved it into the next month.
    return t != static_cast<std::time_t>(-1) && tm.tm_mday == d && tm.tm_mon == mo - 1;
}

std::string site_time_text(std::int64_t msSinceEpoch) {
    std::int64_t secs = msSinceEpoch / 1000;
    if (msSinceEpoch % 1000 < 0) --secs;
    const std::tm tm = local_tm(secs);
    char b[48];
    std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return b + offset_text(tm.tm_gmtoff);
}

std::string site_stamp_text(const std::string& stamp) {
    const std::string zoned = zoned_stamp_text(stamp);  // "2027-01-01T14:10:27+01:00"
    if (zoned.size() != 25) return "";
    return zoned.substr(0, 10) + " " + zoned.substr(11, 8) + " " + zoned.substr(19);
}

long utc_offset_s(std::int64_t secondsSinceEpoch) { return local_tm(secondsSinceEpoch).tm_gmtoff; }

std::vector<std::pair<std::int64_t, long>> utc_offsets(std::int64_t since, std::int64_t until) {
    std::vector<std::pair<std::int64_t, long>> out{{since, utc_offset_s(since)}};
    for (std::int64_t at = since; at < until;) {
        const std::int64_t next = std::min<std::int64_t>(at + 3600, until);
        const long offset = utc_offset_s(next);
        if (offset != out.back().second) {
            // The second it changed: the last of the old offset is `low`.
            std::int64_t low = at, high = next;
            while (high - low > 1) {
                const std::int64_t mid = low + (high - low) / 2;
                (utc_offset_s(mid) == out.back().second ? low : high) = mid;
            }
            out.emplace_back(high, offset);
        }
        at = next;
    }
    return out;
}

std::string zoned_stamp_text(const std::string& stamp) {
    // "YYYY-MM-DD HH:MM:SS", digits where the pattern has them.
    const char* pattern = "dddd-dd-dd dd:dd:dd";
    if (stamp.size() != std::strlen(pattern)) return "";
    for (std::size_t i = 0; i < stamp.size(); ++i) {
        const bool digit = stamp[i] >= '0' && stamp[i] <= '9';
        if (pattern[i] == 'd' ? !digit : stamp[i] != pattern[i]) return "";
    }
    const auto number = [&stamp](std::size_t at, std::size_t n) {
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (stamp[i] - '0');
        return v;
    };
    const int y = number(0, 4), mo = number(5, 2), d = number(8, 2), h = number(11, 2), mi = number(14, 2),
              sec = number(17, 2);
    if (y < 1970 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return "";
    std::tm tm{};
    std::time_t t = 0;
    if (!local_time_of(y, mo, d, h, mi, sec, tm, t)) return "";
    char offset[8];
    std::strftime(offset, sizeof offset, "%z", &tm);  // "+0800"
    char b[40];
    std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d%.3s:%.2s", y, mo, d, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  offset, offset + 3);
    return b;
}
