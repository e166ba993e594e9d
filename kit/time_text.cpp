#include "kit/time_text.h"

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

// From the milliseconds themselves: as a time point of the system clock's
// nanoseconds they would overflow some 292 years from 1970.
std::string utc_time_text(std::int64_t ms) {
    long long secs = ms / 1000;
    int frac = static_cast<int>(ms % 1000);
    if (frac < 0) {
        frac += 1000;
        --secs;
    }
    const std::time_t whole = static_cast<std::time_t>(secs);
    std::tm tm{};
    ::gmtime_r(&whole, &tm);
    const int year = tm.tm_year + 1900;
    if (year < 0 || year > 9999) {
        char b[80];
        std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                      tm.tm_min, tm.tm_sec, frac);
        return b;
    }
    // Every stamp of an event and a message goes through here: the digits are put
    // in place rather than formatted.
    char b[] = "0000-00-00T00:00:00.000Z";
    put_digits(b, 4, year);
    put_digits(b + 5, 2, tm.tm_mon + 1);
    put_digits(b + 8, 2, tm.tm_mday);
    put_digits(b + 11, 2, tm.tm_hour);
    put_digits(b + 14, 2, tm.tm_min);
    put_digits(b + 17, 2, tm.tm_sec);
    put_digits(b + 20, 3, frac);
    return std::string(b, sizeof b - 1);
}

std::int64_t wall_ms_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::time_t local_mktime(std::tm& tm) {
    static std::mutex zone;
    std::lock_guard<std::mutex> lock(zone);
    return ::mktime(&tm);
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
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = sec;
    tm.tm_isdst = -1;
    const std::tm asked = tm;
    if (local_mktime(tm) == static_cast<std::time_t>(-1)) return "";
    // A day the month does not have (the 31st of April) is no time either.
    if (tm.tm_mday != asked.tm_mday || tm.tm_mon != asked.tm_mon) return "";
    char offset[8];
    std::strftime(offset, sizeof offset, "%z", &tm);  // "+0800"
    char b[40];
    std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d%.3s:%.2s", y, mo, d, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  offset, offset + 3);
    return b;
}
