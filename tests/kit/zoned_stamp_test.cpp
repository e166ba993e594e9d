// A record's stamp, the site's local time, as RFC 3339 with the offset the zone
// had then: summer and winter apart, and stamps that name no time left out.
#include <gtest/gtest.h>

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

}  // namespace
