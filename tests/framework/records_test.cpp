// The host's records that devices carry: threshold rules and the time stamp.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "framework/rule_value.h"
#include "framework/ttime.h"

namespace {

using boost::gregorian::date;
using boost::posix_time::ptime;
using boost::posix_time::time_duration;

// Builds a rule whose fields differ from each other, and nearly all of them from one n to the
// next, so a swapped or lost field can't go unnoticed. Calling it again with the same n gives the
// same values.
rule_value rule(int n) {
    rule_value r;
    r.byte_a = static_cast<std::uint8_t>(0xA0 + n);
    r.text_a = "AC_" + std::to_string(n);
    r.text_b = std::string(40, static_cast<char>('a' + n));  // beyond the small-string buffer
    r.word_a = 0x01020304u + n;
    // The top bit is set, so passing through a signed type would show. It stays clear of wrapping
    // up to n = 15.
    r.word_b = 0xFFFFFFF0u + n;
    r.text_c = "交流屏" + std::to_string(n + 1);
    // The length of 3 keeps the zero byte inside; a copy made through a C string would shrink to
    // "x".
    r.text_d = std::string("x\0y", 3);
    r.word_c = 5257u + n;
    return r;
}

// Compares field by field so that a failure names the field; n only labels the message with the
// rule's number.
void expect_same(const rule_value& a, const rule_value& b, int n) {
    EXPECT_EQ(a.byte_a, b.byte_a) << n;
    EXPECT_EQ(a.text_a, b.text_a) << n;
    EXPECT_EQ(a.text_b, b.text_b) << n;
    EXPECT_EQ(a.word_a, b.word_a) << n;
    EXPECT_EQ(a.word_b, b.word_b) << n;
    EXPECT_EQ(a.text_c, b.text_c) << n;
    EXPECT_EQ(a.text_d, b.text_d) << n;
    EXPECT_EQ(a.word_c, b.word_c) << n;
}

TEST(RuleValue, ListsKeepEveryFieldWhenCopiedMovedAndReserved) {
    std::vector<rule_value> rules;
    // Growing without reserve makes the vector move or copy earlier rules into new storage, so
    // that path is covered too.
    for (int n = 0; n < 3; ++n) rules.push_back(rule(n));

    std::vector<rule_value> copy = rules;
    std::vector<rule_value> moved = std::move(copy);
    // What a device does at a round's end: move the list out, reserve the old size.
    std::vector<rule_value> handed = std::move(rules);
    // A moved-from vector is valid but its content isn't specified, so a new one is assigned
    // before use. The reserve that follows sets capacity only and leaves the list empty.
    rules = std::vector<rule_value>();
    rules.reserve(handed.size());
    EXPECT_TRUE(rules.empty());

    ASSERT_EQ(moved.size(), 3u);
    ASSERT_EQ(handed.size(), 3u);
    for (int n = 0; n < 3; ++n) {
        // Expected values are built afresh, since the original list has been moved away.
        expect_same(moved[n], rule(n), n);
        expect_same(handed[n], rule(n), n);
    }
}

TEST(TimeStamp, LayoutIsYearLittleEndianThenMonthDayHourMinuteSecond) {
    struct Case {
        ptime t;
        ttime stamp;
    };
    // The year takes two bytes, low byte first: 2026 is 0x07EA and gives 0xEA, 0x07. The other
    // five fields take one byte each, with months counted from 1.
    const Case cases[] = {
        {ptime(date(2026, 12, 18), time_duration(11, 13, 7)), {0xEA, 0x07, 12, 18, 11, 13, 7}},
        {ptime(date(2024, 2, 29), time_duration(23, 59, 59)), {0xE8, 0x07, 2, 29, 23, 59, 59}},
        {ptime(date(1999, 1, 1), time_duration(0, 0, 0)), {0xCF, 0x07, 1, 1, 0, 0, 0}},
        // Fractions of a second are dropped, not rounded.
        {ptime(date(2026, 6, 30), time_duration(8, 5, 59) + boost::posix_time::milliseconds(999)),
         {0xEA, 0x07, 6, 30, 8, 5, 59}},
        // Not a time: seven zero bytes.
        {ptime(boost::posix_time::not_a_date_time), {0, 0, 0, 0, 0, 0, 0}},
        {ptime(boost::posix_time::pos_infin), {0, 0, 0, 0, 0, 0, 0}},
        {ptime(boost::posix_time::neg_infin), {0, 0, 0, 0, 0, 0, 0}},
    };
    // One conversion serves ordinary and special times alike; for the special ones there are no
    // date parts to read, so they need the all-zero stamp.
    for (const Case& c : cases) EXPECT_EQ(get_ttime(c.t), c.stamp) << c.t;
}

}  // namespace
