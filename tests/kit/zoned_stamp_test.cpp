// A record's stamp, the site's local time, as RFC 3339 with the offset the zone
// had then: summer and winter apart, and stamps that name no time left out. And
// the times the status pages show: the site's local time with that offset, and
// the offsets a period goes through.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "kit/time_text.h"

namespace {

// Sets TZ for one case and puts it back.
class Zone {
public:
    explicit Zone(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~Zone() {
        if (had_)
            ::setenv("TZ", old_.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::string old_;
    bool had_ = false;
};

TEST(ZonedStamp, TheStampGetsTheOffsetItsZoneHadThenAndANonTimeNothing) {
    struct Case {
        const char* tz;
        const char* stamp;
        const char* zoned;
    };
    const std::vector<Case> cases = {
        {"Asia/Shanghai", "2026-12-18 18:44:09", "2026-12-18T18:44:09+08:00"},
        {"UTC", "2027-01-01 14:07:08", "2027-01-01T14:07:08+00:00"},
        {"Europe/Berlin", "2027-01-01 14:07:08", "2027-01-01T14:07:08+01:00"},
        {"Europe/Berlin", "2027-07-01 14:07:08", "2027-07-01T14:07:08+02:00"},
        {"America/St_Johns", "2027-01-01 00:00:00", "2027-01-01T00:00:00-03:30"},
        {"UTC", "0000-00-00 00:00:00", ""},  // a unit that never set its clock
        {"UTC", "2027-13-01 00:00:00", ""},
        {"UTC", "2027-04-31 00:00:00", ""},
        {"UTC", "2027-01-01 24:00:00", ""},
        {"UTC", "2027-01-01", ""},
        {"UTC", "2027-01-01 00:00:00 extra", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + c.stamp);
        Zone zone(c.tz);
        EXPECT_EQ(zoned_stamp_text(c.stamp), c.zoned);
    }
}

// 2027-01-01T13:10:27.500Z, and the European summer time's start that year
// (2027-03-28T01:00:00Z) and a second before it.
constexpr std::int64_t kNewYearMs = 1798809027500;
constexpr std::int64_t kSpringS = 1806195600;

TEST(SiteTime, ATimeIsTheSitesLocalTimeWithTheOffsetItsZoneHadThen) {
    struct Case {
        const char* tz;
        std::int64_t ms;
        const char* shown;
    };
    const std::vector<Case> cases = {
        {"UTC", kNewYearMs, "2027-01-01 13:10:27 +00:00"},
        {"Europe/Berlin", kNewYearMs, "2027-01-01 14:10:27 +01:00"},
        {"Europe/Berlin", kSpringS * 1000 - 1, "2027-03-28 01:59:59 +01:00"},
        {"Europe/Berlin", kSpringS * 1000, "2027-03-28 03:00:00 +02:00"},
        {"America/St_Johns", kNewYearMs, "2027-01-01 09:40:27 -03:30"},
        {"Asia/Kolkata", kNewYearMs, "2027-01-01 18:40:27 +05:30"},
        {"Australia/Sydney", kNewYearMs, "2027-01-02 00:10:27 +11:00"},  // summer in the south: the next day
        {"America/Los_Angeles", -1, "1969-12-31 15:59:59 -08:00"},  // a millisecond before the epoch is its last second
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.ms));
        Zone zone(c.tz);
        EXPECT_EQ(site_time_text(c.ms), c.shown);
    }
    Zone zone("Europe/Berlin");
    EXPECT_EQ(site_stamp_text("2027-07-01 14:07:08"), "2027-07-01 14:07:08 +02:00");
    EXPECT_EQ(site_stamp_text("0000-00-00 00:00:00"), "");
}

TEST(SiteTime, APeriodListsEveryOffsetItGoesThroughFromTheSecondItTookEffect) {
    using Offsets = std::vector<std::pair<std::int64_t, long>>;
    struct Case {
        const char* tz;
        std::int64_t since, until;
        Offsets offsets;
    };
    const std::int64_t day = 86400;
    // Lord Howe Island moves by half an hour.
    const std::int64_t lordHoweSpring = 1791041400;  // 2026-10-04T02:00+10:30 -> 02:30+11:00
    const std::vector<Case> cases = {
        {"UTC", kSpringS - day, kSpringS + day, {{kSpringS - day, 0}}},
        {"Europe/Berlin", kSpringS - day, kSpringS + day, {{kSpringS - day, 3600}, {kSpringS, 7200}}},
        {"Europe/Berlin", kSpringS - 30 * day, kSpringS - day, {{kSpringS - 30 * day, 3600}}},
        // From the second it changes.
        {"Europe/Berlin", kSpringS, kSpringS + 60, {{kSpringS, 7200}}},
        // A month and a half in the autumn: summer time, then winter time.
        {"Europe/Berlin",
         1824944400 - 40 * day,
         1824944400 + 5 * day,
         {{1824944400 - 40 * day, 7200}, {1824944400, 3600}}},
        {"Australia/Lord_Howe",
         lordHoweSpring - day,
         lordHoweSpring + day,
         {{lordHoweSpring - day, 37800}, {lordHoweSpring, 39600}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.since));
        Zone zone(c.tz);
        EXPECT_EQ(utc_offsets(c.since, c.until), c.offsets);
        EXPECT_EQ(utc_offset_s(c.until), c.offsets.back().second);
    }
}

}  // namespace

namespace {

// The definition utc_time_text keeps to: gmtime's fields, printed.
std::string utc_by_printf(std::int64_t ms) {
    long long secs = ms / 1000;
    int frac = static_cast<int>(ms % 1000);
    if (frac < 0) frac += 1000, --secs;
    const std::time_t whole = static_cast<std::time_t>(secs);
    std::tm tm{};
    ::gmtime_r(&whole, &tm);
    char b[80];
    std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
    return b;
}

}  // namespace

// Every event and message carries such a stamp: the same text before the epoch,
// across leap days and at the edges of four-digit years as within them.
TEST(UtcTimeText, MillisecondsAsGmtimeGivesThemAtEveryEdge) {
    const struct {
        std::int64_t ms;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
        {951782400007, "2000-02-29T00:00:00.007Z"},
        {1798761599999, "2026-12-31T23:59:59.999Z"},
        {253402300799999, "9999-12-31T23:59:59.999Z"},
        {253402300800000, "10000-01-01T00:00:00.000Z"},
        {-62167219200000, "0000-01-01T00:00:00.000Z"},
        {-62167219200001, "-001-12-31T23:59:59.999Z"},
        // Past the end of a 32-bit time_t, as on the ARM controller's older systems.
        {2147483648000, "2038-01-19T03:14:08.000Z"},
        {4102444800000, "2100-01-01T00:00:00.000Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(utc_time_text(c.ms), c.text) << c.ms;
    // gmtime, the reference, reaches as far as this system's time_t: 1901 to 2038
    // where it has 32 bits.
    const bool wide = sizeof(std::time_t) >= 8;
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 100000; ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        // years 0 to 9999, and every other one -100000 to +300000 years around the epoch
        const std::int64_t ms = !wide   ? static_cast<std::int64_t>(x % 4294967296000ull) - 2147483648000ll
                                : i % 2 ? static_cast<std::int64_t>(x % 315569520000000ull) - 62167219200000ll
                                        : static_cast<std::int64_t>(x % 12623040000000000ull) - 3155760000000000ll;
        ASSERT_EQ(utc_time_text(ms), utc_by_printf(ms)) << ms;
    }
}
