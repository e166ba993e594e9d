// What zemp-host prints: the event lines in their fixed form, the records decoded
// from published blobs, numbers as JSON, and the diagnostics for a person.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>
#include <json/reader.h>

#include "fake_plant.h"
#include "records/alarm_severity.h"
#include "records/blob_fields.h"
#include "kit/json_line.h"
#include "line/line_diagnostics.h"
#include "hostapp/poll/run_summary.h"

// The tables of cases below keep a case to a line, as a reader scans them, where
// the formatter would put each field on a line of its own.
// clang-format off

namespace {

// Copies the float's bytes in the host's own order to any offset, aligned or not. The vector must
// already hold four bytes from that offset on, since nothing here grows it.
void put_f32(std::vector<unsigned char>& b, std::size_t at, float v) { std::memcpy(&b[at], &v, 4); }

// Fixed expectations for the text of single values. 1200.0f needs only two significant digits,
// which alone would print as 1.2e+03, so it also covers the switch to plain digits; 1e-7f is small
// enough to keep its exponent. JSON has no NaN or infinity, so those become null.
TEST(JsonFloat, ShortestTextThatReadsBackAsTheSameFloat) {
    struct Case {
        float value;
        const char* text;
    };
    const Case cases[] = {
        {10.0f, "10.0"}, {229.9f, "229.9"}, {-0.1f, "-0.1"}, {0.0f, "0.0"}, {49.99f, "49.99"},
        {1e-7f, "1e-07"}, {1200.0f, "1200.0"}, {0.001f, "0.001"}, {0.00012f, "0.00012"}, {std::numeric_limits<float>::quiet_NaN(), "null"},
        {std::numeric_limits<float>::infinity(), "null"},
    };
    for (const Case& c : cases) EXPECT_EQ(json_float(c.value), c.text);
}

// The definition json_float keeps to: the fewest significant digits that read
// back, then plain digits where that text has an exponent and the value's
// magnitude is one a plant reports.
std::string shortest_by_search(float value) {
    if (!std::isfinite(value)) return "null";
    char buf[32];
    // Nine significant digits are enough to read any float back exactly, so the loop leaves a
    // matching text in buf at the latest on its last pass. It stops at the first precision that
    // matches, which makes the text the shortest.
    for (int precision = 1; precision <= 9; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*g", precision, static_cast<double>(value));
        // The comparison is made as float, not double: 229.9 is not the exact value of 229.9f, yet
        // it reads back as the same float. Negative zero matches too, since -0 equals 0, and it
        // keeps its sign in the text.
        if (std::strtof(buf, nullptr) == value) break;
    }
    const double magnitude = std::fabs(static_cast<double>(value));
    // The bounds apply to the float's exact value, not to the literal it came from. 1e15f is
    // really 999999986991104, just under the upper bound, so it is still written in plain digits.
    if (std::strchr(buf, 'e') && magnitude >= 1e-4 && magnitude < 1e15) {
        // %g falls back to an exponent when the precision is below the number of integer digits,
        // so this is the first precision worth trying. For 1200 log10 is about 3.08, which gives 4
        // digits, and %.4g then prints 1200.
        const int integerDigits = magnitude < 1 ? 1 : static_cast<int>(std::floor(std::log10(magnitude))) + 1;
        for (int precision = integerDigits; precision <= 17; ++precision) {
            std::snprintf(buf, sizeof buf, "%.*g", precision, static_cast<double>(value));
            if (!std::strchr(buf, 'e') && std::strtof(buf, nullptr) == value) break;
        }
    }
    std::string s = buf;
    // A text with neither point nor exponent would read as an integer, so 1200 becomes 1200.0.
    // 1e-07 already shows that it is not one and stays as it is.
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}

// Every published record's numbers go through json_float: its text must stay the
// same byte for byte over the values a plant sends (tenths and hundredths of
// volts and amperes), the floats either side of powers of two and ten (where the
// shortest text and the rounded one part), subnormals, and arbitrary bit patterns.
TEST(JsonFloat, SameTextAsTheSearchOverEveryPrecision) {
    // Edges picked by hand: both zeros, the ends of the normal and subnormal ranges, and the two
    // bounds of the plain-digit range. 16777216 is 2^24, where floats stop holding every integer,
    // so the literal 16777217.0f rounds to that same float.
    std::vector<float> values = {0.0f, -0.0f, std::numeric_limits<float>::min(), std::numeric_limits<float>::max(),
                                 std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::lowest(),
                                 1e-4f, 1e15f, 9.999999e14f, 16777216.0f, 16777217.0f, 0.3f, 220.0f, 2.2e2f};
    // Tenths from -10000.0 to 10000.0. The step of 7 has no factor in common with 10, so every
    // last digit turns up without testing each tenth.
    for (int k = -100000; k <= 100000; k += 7) values.push_back(static_cast<float>(k) / 10.0f);
    for (int k = 0; k <= 100000; k += 13) values.push_back(static_cast<float>(k) / 100.0f);
    // Covers each power of two a float can hold, from the smallest subnormal, 2^-149, to 2^127. At
    // the top 2 * p is infinity, but nextafter takes only one step towards it and still gives a
    // finite float; at the bottom the step towards zero gives 0.
    for (int e = -149; e <= 127; ++e) {
        const float p = std::ldexp(1.0f, e);
        values.insert(values.end(), {p, std::nextafter(p, 0.0f), std::nextafter(p, 2 * p), -p});
    }
    for (int e = -45; e <= 38; ++e) {
        // The power is read from decimal text so that it is the float nearest to it; repeated
        // multiplication would gather rounding errors. 1e-45 lands on the smallest subnormal.
        const float p = std::strtof(("1e" + std::to_string(e)).c_str(), nullptr);
        values.insert(values.end(), {p, std::nextafter(p, 0.0f), std::nextafter(p, 2 * p)});
    }
    std::uint32_t bits = 0x2545F491u;  // xorshift: a fixed sequence of patterns
    for (int i = 0; i < 200000; ++i) {
        bits ^= bits << 13;
        bits ^= bits >> 17;
        bits ^= bits << 5;
        float v;
        // The pattern is copied as bits, not converted as a number, so NaNs and infinities can
        // turn up as well. Both functions must answer null for them, and since the texts are
        // compared, a NaN being unequal to itself does no harm.
        std::memcpy(&v, &bits, sizeof v);
        values.push_back(v);
    }
    int wrong = 0;
    for (const float v : values) {
        const std::string want = shortest_by_search(v);
        const std::string got = json_float(v);
        // The count goes up for each mismatch, but only the first ten are printed, so a broad
        // failure does not flood the log. Hexfloat shows the exact value, which a rounded decimal
        // could hide.
        if (got != want && ++wrong <= 10) ADD_FAILURE() << std::hexfloat << v << ": " << got << " instead of " << want;
    }
    EXPECT_EQ(wrong, 0);
}

TEST(JsonText, QuotesControlCharactersAndKeepsUtf8) {
    EXPECT_EQ(json_quote("交流屏1 \"A\"\\\n\x01"), "\"交流屏1 \\\"A\\\"\\\\\\n\\u0001\"");
}

TEST(JsonText, BytesThatAreNotUtf8BecomeEscapedReplacementCharacters) {
    // What comes in from outside (a --query key, a device's text) may be any bytes;
    // every line must still be JSON that a strict reader takes.
    struct Case {
        const char* what;
        std::string text;
        const char* quoted;
    };
    // Each bad byte gets a replacement of its own, not one for the whole broken sequence: the
    // surrogate's three bytes give three. The \xb5 and the A stand in separate literals because a
    // hex escape takes in every hex digit after it, and A is one. The last two cases guard the
    // other side, that valid four-byte characters are not replaced.
    const Case cases[] = {
        {"a Latin-1 byte", "ia\xe9", "\"ia\\ufffd\""},
        {"a stray continuation byte", "\x80x", "\"\\ufffdx\""},
        {"a sequence cut short at the end", "交\xe6\xb5", "\"交\\ufffd\\ufffd\""},
        {"a sequence cut short by ASCII", "\xe6\xb5" "A", "\"\\ufffd\\ufffdA\""},
        {"an overlong slash", "\xc0\xaf", "\"\\ufffd\\ufffd\""},
        {"an overlong three-byte form", "\xe0\x80\xaf", "\"\\ufffd\\ufffd\\ufffd\""},
        {"a surrogate", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
        {"0xFF", "\xff", "\"\\ufffd\""},
        {"the largest code point stays", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
        {"a four-byte character stays", "\xf0\x9f\x94\x8b", "\"\xf0\x9f\x94\x8b\""},
    };
    Json::CharReaderBuilder strict;
    // Strict mode accepts only an array or an object at the top of a document, which is why the
    // quoted text is wrapped in brackets before it is parsed.
    Json::CharReaderBuilder::strictMode(&strict.settings_);
    const std::unique_ptr<Json::CharReader> reader(strict.newCharReader());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string q = json_quote(c.text);
        EXPECT_EQ(q, c.quoted);
        const std::string doc = "[" + q + "]";
        Json::Value v;
        std::string why;
        EXPECT_TRUE(reader->parse(doc.data(), doc.data() + doc.size(), &v, &why)) << why;
    }
}

TEST(JsonSinkLines, EventsKeepTheirMembersInAFixedOrder) {
    fake::EventLog log;
    fake::Child ac(11, "zemp-ac", 5257, 69);
    frame::Frame tx;
    const std::string chars = "~20014042E00201FD3B";
    // Decoding fills the frame that the tx event takes its numbers from: 40 and 42 in the text are
    // hexadecimal, and appear as cid1 64 and cid2 66 in the JSON.
    ASSERT_TRUE(frame::decode(chars.data(), chars.size(), tx));
    log.sink.frame(true, chars, tx);
    // The report carries neither a severity nor an English name, yet the expected line has both,
    // so the sink has to supply them itself.
    AlarmReport a{3, "AC_0", "06015", "交流输入电压过低告警", "交流屏1输入线/相电压AB/A", false, 1};
    log.sink.alarm(ac, a);
    log.sink.log(1, "PMBusPower:ProcotolError {} parse 40_41 overflow memory boundary",
                 "PMBusPower:ProcotolError 1 parse 40_41 overflow memory boundary");
    log.sink.value(ac, "ia", 10.0f);
    log.sink.valueError(ac, "channel_1_a", "通道参数越界");
    log.sink.restore(ac, 69, true);
    log.sink.round(RoundReport{1, "complete", 9, 812, true});
    // With an empty diagnosis the error line ends after cid2 and has no text member. The count of
    // failed rounds set below does not appear in the line either.
    ErrorReport timeout = ErrorReport::timeout(65, 67, "");
    timeout.failedRounds = 1;
    log.sink.error(timeout);
    const unsigned char bytes[] = {0x0b, 0x00, 0x00, 0x00};
    log.sink.history(11, 5257, bytes, 4);

    // The raw text, member order included: every event says where and when first.
    const std::vector<std::string> expected = {
        R"({"event":"tx","site":"test-site","time":"2026-12-18T11:44:09.123Z","cid1":64,"cid2":66,"info":"01","frame":"~20014042E00201FD3B"})",
        R"({"event":"alarm","site":"test-site","time":"2026-12-18T11:44:09.123Z","device":11,"kind":3,"key":"AC_0","alarm_id":"06015","name":"交流输入电压过低告警","severity":"major","name_en":"AC input voltage low alarm","text":"交流屏1输入线/相电压AB/A","active":false,"seq":1})",
        R"({"event":"log","site":"test-site","time":"2026-12-18T11:44:09.123Z","device":1,"format":"PMBusPower:ProcotolError {} parse 40_41 overflow memory boundary","text":"PMBusPower:ProcotolError 1 parse 40_41 overflow memory boundary"})",
        R"({"event":"value","site":"test-site","time":"2026-12-18T11:44:09.123Z","device":11,"key":"ia","value":10.0})",
        R"({"event":"value","site":"test-site","time":"2026-12-18T11:44:09.123Z","device":11,"key":"channel_1_a","error":"通道参数越界"})",
        R"({"event":"restore","site":"test-site","time":"2026-12-18T11:44:09.123Z","device":11,"length":69,"ok":true})",
        R"({"event":"round","site":"test-site","time":"2026-12-18T11:44:09.123Z","n":1,"result":"complete","requests":9,"ms":812})",
        R"({"event":"error","site":"test-site","time":"2026-12-18T11:44:09.123Z","what":"timeout","cid1":65,"cid2":67})",
        R"({"event":"history","site":"test-site","time":"2026-12-18T11:44:09.123Z","data_id":5257,"device":11,"length":4,"hex":"0b000000"})",
    };
    // The whole output is compared as one string, so a changed member order, a missing newline or
    // an extra event fails as surely as a wrong value. Consumers that compare raw lines rely on
    // this.
    EXPECT_EQ(log.text(), [&] {
        std::string all;
        for (const std::string& l : expected) all += l + "\n";
        return all;
    }());
}

// An AC blob with one channel: currents 10.0/10.5/11.0 A, 229.9 V, 50.00 Hz.
std::vector<unsigned char> ac_blob() {
    // The length is 33 bytes of header and 36 for the one channel. The byte at 16 holds the
    // channel count and must agree with the length, or the decoder refuses the blob.
    std::vector<unsigned char> b(69, 0);
    b[0] = 11;
    put_f32(b, 4, 10.0f);
    put_f32(b, 8, 10.5f);
    put_f32(b, 12, 11.0f);
    b[16] = 1;
    // Seven bytes that end where the channel begins, 26 + 7 = 33. The year comes first with its
    // low byte leading: 0xEA, 0x07 is 0x07EA, or 2026; then month, day, hour, minute and second,
    // one byte each.
    const unsigned char stamp[7] = {0xEA, 0x07, 12, 18, 9, 5, 30};
    std::memcpy(&b[26], stamp, 7);
    // Offsets from here on are written as 33 plus the place within the channel's record: three
    // voltages, then the frequency at 12.
    put_f32(b, 33 + 0, 229.9f);
    put_f32(b, 33 + 4, 230.0f);
    put_f32(b, 33 + 8, 231.0f);
    put_f32(b, 33 + 12, 50.0f);
    b[33 + 16] = 1;
    put_f32(b, 33 + 17, -0.1f);  // unaligned in the record
    b[33 + 21] = 1;
    return b;
}

// Decodes one blob and checks both renderings of it. The table rounds by field, with two decimals
// for the frequency, while the JSON keeps each number's shortest text.
TEST(BlobFields, AnAcBlobDecodesToItsFieldsWithUnits) {
    const std::vector<unsigned char> b = ac_blob();
    blobs::Decoded d;
    std::string error;
    ASSERT_TRUE(blobs::decode(5257, b.data(), b.size(), d, error)) << error;
    ASSERT_EQ(d.units.size(), 1u);
    EXPECT_EQ(blobs::table_line(d.header), "Ia 10.0 A  Ib 10.5 A  Ic 11.0 A  breaker 0  at 2026-12-18 09:05:30");
    EXPECT_EQ(blobs::table_line(d.units[0]), "Ua 229.9 V  Ub 230.0 V  Uc 231.0 V  f 50.00 Hz  user -0.1");
    const std::string json = blobs::to_json(d);
    // The fragments span neighbouring members, so they pin the member order and nesting as well as
    // the values without spelling out the whole document.
    EXPECT_NE(json.find(R"("data_id":11,"current_a":10.0,"current_b":10.5)"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("update_time":"2026-12-18 09:05:30","channels":[{"voltage_a":229.9)"), std::string::npos)
        << json;
    EXPECT_NE(json.find(R"("analog_user_value":-0.1,"voltage_a_state":1)"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("alarm_user_state":[0,0,0,0,0,0,0,0,0,0]}]})"), std::string::npos) << json;
}

// A record's stamp as the plant's clock set it, whatever bytes it holds: the
// usual ones, a clock never set, and bytes beyond what the fields' widths show.
TEST(BlobFields, TheStampReadsAsItsBytesSay) {
    struct Case {
        unsigned char bytes[7];
        const char* text;
    };
    // Fields are padded to their usual width but never cut or corrected: 0x0F, 0x27 is 0x270F, the
    // year 9999, and one more gives a year of five digits. A day of 100 likewise takes three.
    const Case cases[] = {
        {{0xEA, 0x07, 12, 18, 9, 5, 30}, "2026-12-18 09:05:30"},
        {{0, 0, 0, 0, 0, 0, 0}, "0000-00-00 00:00:00"},
        {{0x0F, 0x27, 99, 99, 99, 99, 99}, "9999-99-99 99:99:99"},
        {{0x10, 0x27, 1, 2, 3, 4, 5}, "10000-01-02 03:04:05"},
        {{0xFF, 0xFF, 255, 31, 23, 59, 60}, "65535-255-31 23:59:60"},
        {{0xEA, 0x07, 1, 100, 0, 0, 7}, "2026-01-100 00:00:07"},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> b = ac_blob();
        std::memcpy(&b[26], c.bytes, 7);
        blobs::Decoded d;
        std::string error;
        ASSERT_TRUE(blobs::decode(5257, b.data(), b.size(), d, error)) << error;
        // The closing quote is part of the search, so a stamp with anything after the seconds does
        // not pass.
        EXPECT_NE(blobs::to_json(d).find(std::string("\"update_time\":\"") + c.text + "\""), std::string::npos) << c.text;
    }
}

TEST(BlobFields, LengthsThatDoNotMatchTheUnitCountAreRefused) {
    struct Case {
        int dataId;
        std::size_t length;
        int countAt;
        unsigned char count;
        bool ok;
    };
    // The accepted lengths follow from the unit count: 5257 takes 33 + 36 per channel, 5259 takes
    // 61 + 19 per module, and 5258 takes 61. So 99 bytes fit two modules, 61 + 2 * 19, but not
    // three, and a count of 255 must not lead the decoder past a 61-byte blob. 4000 is an id the
    // decoder does not know, refused whatever its length.
    const Case cases[] = {
        {5257, 69, 16, 1, true},  {5257, 70, 16, 1, false}, {5257, 33, 16, 0, true}, {5257, 32, 16, 0, false},
        {5258, 61, 0, 0, true},   {5258, 62, 0, 0, false},  {5259, 99, 53, 2, true}, {5259, 99, 53, 3, false},
        {5259, 61, 53, 255, false}, {4000, 61, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.dataId) + "/" + std::to_string(c.length));
        std::vector<unsigned char> b(c.length, 0);
        if (c.countAt < static_cast<int>(c.length)) b[c.countAt] = c.count;
        blobs::Decoded d;
        std::string error;
        // A refusal must come with a reason, which is checked below, as callers show that text.
        EXPECT_EQ(blobs::decode(c.dataId, b.data(), b.size(), d, error), c.ok) << error;
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
        }
    }
}

// Two modules of 19 bytes start at 61 and 80. Their currents differ, and the second is the one
// checked, so a wrong stride or a repeated first module shows up.
TEST(BlobFields, RectifierModulesFollowTheHeader) {
    std::vector<unsigned char> b(99, 0);
    b[53] = 2;
    put_f32(b, 49, 53.5f);
    put_f32(b, 61, 40.0f);
    put_f32(b, 80, 41.0f);
    b[80 + 14] = 1;
    blobs::Decoded d;
    std::string error;
    ASSERT_TRUE(blobs::decode(5259, b.data(), b.size(), d, error)) << error;
    ASSERT_EQ(d.units.size(), 2u);
    EXPECT_EQ(blobs::table_line(d.units[1]), "I 41.0 A  user 0.0  switch 0/0/0  fault 1");
    EXPECT_NE(blobs::table_line(d.header).find("U 53.5 V"), std::string::npos);
}

// The alarm lines carry the catalogue's severity, or the site's where it sets one.
TEST(HumanTable, ACompleteRoundShowsEachDeviceAndItsActiveAlarms) {
    struct Case {
        const char* siteSeverities;  // "alarm_severity", or "" for none
        const char* alarmLine;
    };
    // The site's override is given by the alarm's key, AC_0, while the report also carries the id
    // 06015. Only the severity word may differ between the two cases.
    const Case cases[] = {
        {"", "    alarm  major     交流输入电压过低告警: 交流屏1输入线/相电压AB/A\n"},
        {R"({"AC_0": "critical"})", "    alarm  critical  交流输入电压过低告警: 交流屏1输入线/相电压AB/A\n"},
    };
    for (const Case& c : cases) {
        // Declared ahead of the sink, which is handed its address, so the table outlives the
        // sink's use of it.
        SeverityTable site;
        if (*c.siteSeverities) {
            Json::Value v;
            std::string why;
            std::unique_ptr<Json::CharReader> r(Json::CharReaderBuilder().newCharReader());
            ASSERT_TRUE(r->parse(c.siteSeverities, c.siteSeverities + std::strlen(c.siteSeverities), &v, &why));
            std::vector<settings::Fault> faults;
            site.set(records::AlarmSeverities::read(v, "alarm_severity", faults));
            ASSERT_TRUE(faults.empty());
        }
        char* buffer = nullptr;
        std::size_t size = 0;
        std::FILE* out = open_memstream(&buffer, &size);
        {
            // The published values and the alarms are held until a round is reported, and the
            // table is then printed under that round. The 06016 alarm comes in as inactive and
            // must not appear. The inner scope ends the sink before its stream is closed.
            HumanSink sink(out, out, false);
            if (*c.siteSeverities) sink.setSeverities(&site);
            fake::Child ac(11, "zemp-ac", 5257, 69);
            const std::vector<unsigned char> b = ac_blob();
            sink.publish(ac, 5257, b.data(), static_cast<unsigned>(b.size()));
            sink.alarm(ac, AlarmReport{3, "AC_0", "06015", "交流输入电压过低告警", "交流屏1输入线/相电压AB/A", true, 1});
            sink.alarm(ac, AlarmReport{3, "AC_0", "06016", "交流输入电压过高告警", "交流屏1输入线/相电压AB/A", false, 2});
            sink.round(RoundReport{4, "complete", 9, 800, true});
            sink.round(RoundReport{5, "timeout", 1, 1000, false});  // held back by the throttle
        }
        // open_memstream sets the buffer and its size only on a flush or a close, so the text can
        // be read only after this. The buffer then belongs to the caller, who frees it.
        std::fclose(out);
        const std::string text(buffer, size);
        std::free(buffer);
        EXPECT_EQ(text, std::string("round 4: complete, 9 requests, 800 ms\n"
                                    "  zemp-ac 11  Ia 10.0 A  Ib 10.5 A  Ic 11.0 A  breaker 0  at 2026-12-18 09:05:30\n"
                                    "    channel 1  Ua 229.9 V  Ub 230.0 V  Uc 231.0 V  f 50.00 Hz  user -0.1\n") +
                            c.alarmLine)
            << c.siteSeverities;
    }
}

TEST(FrameTrace, FieldsAreNamed) {
    frame::Frame f;
    // E002 gives the length of INFO in characters, two for the one byte 01. FD3B is the two's
    // complement of the sum of the characters between the tilde and itself, 0x2C5, so changing any
    // of them calls for a new checksum.
    const std::string chars = "~20014042E00201FD3B";
    ASSERT_TRUE(frame::decode(chars.data(), chars.size(), f));
    EXPECT_EQ(describe_frame(true, chars, f),
              "-> ~20014042E00201FD3B\n"
              "     VER 20  ADR 01  CID1 40 (AC distribution)  CID2 42 (analog values, fixed point)  INFO 1 bytes: 01");
    // The same place in a frame is CID2 in a request and a return code in an answer, so the
    // direction passed to describe_frame decides how the 2 is read.
    f.cid2 = 2;
    EXPECT_NE(describe_frame(false, chars, f).find("RTN 02 (CHKSUM error)"), std::string::npos);
}

// Standard error of a HumanSink, read back.
struct Captured {
    // These two must stay ahead of the file: members are initialised in the order they are
    // declared, and opening the stream takes their addresses. Declared after it, their
    // initialisers would overwrite what the stream had stored there.
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* file = open_memstream(&buffer, &size);
    ~Captured() {
        // Closing may still write to the buffer or move it, so it has to come before the free.
        std::fclose(file);
        std::free(buffer);
    }
    std::string text() {
        // The flush brings the buffer and size up to date and leaves the stream open, so the text
        // can be read between writes, more than once.
        std::fflush(file);
        return std::string(buffer, size);
    }
};

TEST(HumanTable, ARepeatedDiagnosticIsShownOnceAMinuteWithItsCount) {
    Captured err;
    HumanSink sink(err.file, err.file, false);
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    // The clock reads the variable by reference, so moving it on is all it takes to advance the
    // sink's time, and the test waits for nothing.
    sink.setClock([&] { return now; });
    const std::string format = "PMBusPower:ProcotolError {} parse 40_41 overflow memory boundary";
    const std::string line = "PMBusPower:ProcotolError 1 parse 40_41 overflow memory boundary";
    ErrorReport timeout = ErrorReport::timeout(0x40, 0x42, "nothing came back");
    timeout.failedRounds = 3;
    // Six rounds at 0, 12, 24, 36, 48 and 60 s. The first is shown, the next four are held back,
    // and the one at 60 s is shown with "4 more times". The log line and the error are counted
    // apart, each with its own tally.
    for (int i = 0; i < 6; ++i) {  // one a round, every 12 s
        sink.log(1, format, line);
        sink.error(timeout);
        now += std::chrono::seconds(12);
    }
    sink.log(1, format, line);  // 12 s after it was shown again: held back
    // The clock stands at 72 s after the loop and 121 s after this, 61 s since the line was last
    // shown. One line was held back in between, hence "1 more time in the last 61 s".
    now += std::chrono::seconds(49);
    sink.log(1, format, line);  // a minute after
    // The format is the same but the text differs, and it appears at once: lines are told apart by
    // their finished text.
    sink.log(1, format, "PMBusPower:ProcotolError 21 parse 42_41 overflow memory boundary");  // another line
    sink.notice("restored", "communication restored after 6 failed rounds");                   // never held back
    sink.notice("restored", "communication restored after 6 failed rounds");
    EXPECT_EQ(err.text(),
              line + "\n"
              "zemp-host: no answer to 40/42 (AC distribution, analog values, fixed point): nothing came back "
              "(3 failed rounds in a row)\n" +
                  line + " (4 more times in the last 60 s)\n"
                  "zemp-host: no answer to 40/42 (AC distribution, analog values, fixed point): nothing came back "
                  "(3 failed rounds in a row) (4 more times in the last 60 s)\n" +
                  line + " (1 more time in the last 61 s)\n"
                  "PMBusPower:ProcotolError 21 parse 42_41 overflow memory boundary\n"
                  "zemp-host: communication restored after 6 failed rounds\n"
                  "zemp-host: communication restored after 6 failed rounds\n");
}

TEST(Diagnostics, ACountTheConfigurationDisagreesWithNamesTheKey) {
    const std::string ac = "PMBusPower:ProcotolError {} read ac_number is {}, configured ac_number is {}";
    const std::string dc = "PMBusPower:ProcotolError {} read dc_number is {}, configured dc_number is {}";
    const struct {
        std::string format, text, hint;
    } cases[] = {
        {ac, "PMBusPower:ProcotolError 1 read ac_number is 2, configured ac_number is 1",
         R"(the plant reports 2 AC distribution units; "acSetting" lists 1)"},
        {dc, "PMBusPower:ProcotolError 1 read dc_number is 1, configured dc_number is 0",
         R"(the plant reports 1 DC distribution unit; "dcSetting" lists 0)"},
        {dc, "PMBusPower:ProcotolError 1 read dc_number is 1", ""},  // not a line of that format
        {"PMBusPower:ProcotolError {} parse 40_41 overflow memory boundary",
         "PMBusPower:ProcotolError 1 parse 40_41 overflow memory boundary", ""},
    };
    // The hint is built from the counts in the finished text, and only for the two formats that
    // compare a reported count with a configured one. A text that lacks the second count gives an
    // empty hint, not a guess. A count of 1 takes the singular "unit".
    for (const auto& c : cases) EXPECT_EQ(count_hint(c.format, c.text), c.hint) << c.text;

    // Both outputs carry it: the table beside the plug-in's own line, JSON as "hint".
    Captured err;
    HumanSink human(err.file, err.file, false);
    // The cases are picked by their position in the table above, so reordering it changes what is
    // checked here.
    human.log(1, cases[1].format, cases[1].text);
    EXPECT_EQ(err.text(), cases[1].text + " (" + cases[1].hint + ")\n");
    fake::EventLog log;
    log.sink.log(1, cases[0].format, cases[0].text);
    EXPECT_EQ(log.of("log").at(0)["hint"].asString(), cases[0].hint);
}

// What the line did after a request, as a time-out tells it.
TEST(Diagnostics, AnUnansweredRequestIsToldByWhatTheLineDid) {
    const std::string request = frame::encode(0x20, 1, 0x40, 0x42, nullptr, 0);
    std::string badChecksum = frame::encode(0x20, 1, 0x40, 0x00, nullptr, 0);
    // Spoils the last checksum digit, the character before the frame's final one. Choosing 1 when
    // it is 0, and 0 otherwise, makes sure the digit really changes.
    badChecksum[badChecksum.size() - 2] = badChecksum[badChecksum.size() - 2] == '0' ? '1' : '0';
    // Several advice texts give only the beginning of what is expected. An echo of the request
    // counts as silence, because it proves nothing about the unit. The explicit length of 7 keeps
    // the zero byte in the noise, and the 31-byte case shows that only the first 16 bytes are
    // listed before the dots.
    const struct {
        const char* what;
        std::string came;
        LineWatch::Verdict verdict;
        const char* advice;
    } cases[] = {
        {"nothing", "", LineWatch::Verdict::Silence,
         "nothing came back: check the cable and the unit's power, and that the unit is at \"address\" 1 and "
         "\"baud\" 9600 (zemp-scan rfc2217://10.0.0.5:4001 finds both)"},
        {"only the request's own echo", request, LineWatch::Verdict::Silence, "nothing came back"},
        {"bytes at another rate", std::string("\xF8\x80\x00\xFE\x78\x86\x1E", 7), LineWatch::Verdict::Noise,
         "7 bytes came but no frame (F8 80 00 FE 78 86 1E): check \"baud\" 9600 and that the line is 8N1"},
        {"a frame cut short and noise", "~2001400000" + std::string(20, '?'), LineWatch::Verdict::Noise,
         "31 bytes came but no frame (7E 32 30 30 31 34 30 30 30 30 30 3F 3F 3F 3F 3F ...)"},
        {"a good frame from another address", frame::encode(0x20, 2, 0x40, 0x00, nullptr, 0),
         LineWatch::Verdict::OtherAddress, "the unit answers as address 2; \"address\" is 1"},
        {"frames that fail their checksums", badChecksum + badChecksum, LineWatch::Verdict::BadChecksum,
         "2 frames failed their checksums: noise on the line or a wrong \"baud\" 9600"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LineWatch watch(1, 9600, "rfc2217://10.0.0.5:4001");
        // The request goes in before anything received, as the watch needs it to recognise the
        // echo.
        watch.requestWritten(reinterpret_cast<const unsigned char*>(request.data()), request.size());
        watch.received(reinterpret_cast<const unsigned char*>(c.came.data()), c.came.size());
        EXPECT_EQ(watch.verdict(), c.verdict);
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        EXPECT_EQ(watch.advice().rfind(c.advice, 0), 0u) << watch.advice();
        // The next request starts afresh.
        watch.requestWritten(reinterpret_cast<const unsigned char*>(request.data()), request.size());
        EXPECT_EQ(watch.verdict(), LineWatch::Verdict::Silence);
    }
}

TEST(JsonSinkLines, EveryEventSaysWhereAndWhen) {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    {
        JsonSink sink(out);  // the machine's name by default
        // One millisecond before the epoch must round down to the last second of 1969 with .999.
        // Dividing towards zero would give second 0 and a negative fraction.
        sink.setClock([] { return JsonSink::WallClock::time_point(std::chrono::milliseconds(-1)); });
        sink.notice("restored", "x");
        // Midnight on 29 February 2000 and 7 ms: a leap day in a century year, and a fraction that
        // needs its leading zeros.
        sink.setClock([] { return JsonSink::WallClock::time_point(std::chrono::milliseconds(951782400007LL)); });
        sink.round(RoundReport{1, "complete", 9, 5, true});
    }
    std::fclose(out);
    const std::string text(buffer, size);
    std::free(buffer);
    // The machine's name is quoted by the same function the output uses, so the test holds on any
    // machine, whatever its name contains.
    const std::string site = R"("site":)" + json_quote(machine_name());
    EXPECT_EQ(text, R"({"event":"notice",)" + site + R"(,"time":"1969-12-31T23:59:59.999Z","what":"restored","text":"x"})"
                    "\n"
                    R"({"event":"round",)" + site + R"(,"time":"2000-02-29T00:00:00.007Z","n":1,"result":"complete","requests":9,"ms":5})"
                    "\n");
}

// What a run of N rounds comes to: the rounds by result, the last failure, and
// whether the run failed. A stop is no failure; rounds a stop or a played-out
// recording left unrun are told as "of".
TEST(RunSummary, TellsTheRoundsByResultAndTheLastFailure) {
    struct Round {
        const char* plant;
        const char* result;
        const char* diagnosis;
    };
    // The number asked for counts rounds per plant: two plants asked for 2 each make 4 rounds and
    // no "of". "complete" is told even at 0, while other results appear only when they occurred. A
    // stopped round is counted among the rounds run, yet leaves the run unfailed.
    const struct {
        const char* what;
        long asked;
        std::vector<Round> rounds;
        const char* line;
        bool failed;
    } cases[] = {
        {"every round complete", 2, {{"", "complete", ""}, {"", "complete", ""}}, "2 rounds: 2 complete", false},
        {"one round",
         1,
         {{"", "timeout", "no answer to 40/42: nothing came back"}},
         "1 round: 0 complete, 1 timeout; last failure: round 1, timeout: no answer to 40/42: nothing came back",
         true},
        {"failures of two kinds, the last told",
         3,
         {{"", "timeout", "first"}, {"", "complete", ""}, {"", "stalled", "second"}},
         "3 rounds: 1 complete, 1 timeout, 1 stalled; last failure: round 3, stalled: second", true},
        {"a stop during round 2", 3, {{"", "complete", ""}, {"", "stopped", ""}}, "2 of 3 rounds: 1 complete, 1 stopped",
         false},
        {"two plants, the failing one named",
         2,
         {{"a", "complete", ""}, {"a", "complete", ""}, {"b", "complete", ""}, {"b", "not started", "cannot open /dev/x"}},
         "2 plants, 4 rounds: 3 complete, 1 not started; last failure: plant b, round 2, not started: cannot open /dev/x",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<PlantTally> plants;
        for (const Round& r : c.rounds) {
            // A new tally starts whenever the plant's name changes, so a case must list each
            // plant's rounds together.
            if (plants.empty() || plants.back().plant != r.plant) plants.push_back(PlantTally{r.plant, RoundTally{}});
            // Taken only after the push above, since growing the vector may move its elements and
            // leave an earlier reference dangling.
            RoundTally& t = plants.back().tally;
            // Rounds are numbered within their plant, so the fourth round of the two-plant case is
            // reported as round 2 of plant b.
            t.add(t.rounds() + 1, r.result, r.diagnosis);
        }
        EXPECT_EQ(run_summary(c.asked, plants), c.line);
        EXPECT_EQ(run_failed(plants), c.failed);
    }
    // A time-out is told by the request it awaited, anything else by its text.
    EXPECT_EQ(diagnosis_of(ErrorReport::timeout(0x41, 0x44, "nothing came back")),
              "no answer to 41/44: nothing came back");
    EXPECT_EQ(diagnosis_of(ErrorReport::port("cannot open /dev/ttyUSB0: No such file or directory")),
              "cannot open /dev/ttyUSB0: No such file or directory");
}

}  // namespace
// clang-format on
