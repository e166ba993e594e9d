// The check of a settings document: every fault found in one pass, each with the
// path of the value, the value wanted and the value found; and the nearest known
// key for a near miss.
#include <gtest/gtest.h>

#include <json/reader.h>

#include "hostapp/config/config_schema.h"
#include "settings/json_file.h"
#include "settings/schema.h"

using namespace hostapp;

namespace {

// Runs schemas over small JSON documents and compares the complete list of faults as printed
// lines. Text goes through json() into a value, settings::check() turns schema and value into
// faults, and fault_line() prints each under the document name "doc"; lines() joins these steps.
// Because whole lists are compared, an extra fault, a missing one or a changed order fails a test.
// Key suggestions, value descriptions and the UTF-8 check, which the fault lines build on, also
// have tables of their own.
Json::Value json(const std::string& text) {
    Json::Value v;
    std::string why;
    EXPECT_TRUE(settings::parse_json(text, v, why)) << why << "\n" << text;
    return v;
}

// An empty result means that the document was accepted. The order is the one check() returns;
// nothing is sorted here.
std::vector<std::string> lines(const settings::Node& schema, const std::string& text) {
    std::vector<std::string> out;
    for (const settings::Fault& f : settings::check(schema, json(text))) out.push_back(settings::fault_line(f, "doc"));
    return out;
}

TEST(NearestKey, SuggestsWhatAPersonMostLikelyMeant) {
    // The order matters for the tie case: "sSetting" is one changed and one added letter away from
    // "acSetting", "dcSetting" and "rcSetting" alike, and the first of them in this list must win.
    const std::vector<std::string> known = {"acSetting", "dcSetting", "rcSetting",  "data_id",    "port",
                                            "address",   "baud",      "timeout_ms", "interval_s", "history"};
    const struct {
        const char* typed;
        const char* meant;  // "" for no suggestion
    } cases[] = {
        {"acSettings", "acSetting"},  // one letter too many
        {"dcsetting", "dcSetting"},   // another case
        {"adress", "address"},        // one letter missing
        {"histroy", "history"},       // two letters swapped
        {"baudrate", "baud"},         // a longer name of it
        {"timeout", "timeout_ms"},    // without its unit
        {"interval", "interval_s"},
        {"id", "data_id"},  // a word of it
        {"ports", "port"},
        {"mqtt", ""},  // nothing near
        {"x", ""},
        {"sSetting", "acSetting"},  // ties go to the first known key
    };
    // No suggestion is an empty text, so it compares equal to "" in the table.
    for (const auto& c : cases) EXPECT_EQ(settings::nearest_key(c.typed, known), c.meant) << c.typed;
}

TEST(Schema, FindsEveryFaultWithItsPathInOnePass) {
    auto unit = settings::object();
    // The last argument is the hint printed when the key is absent, as in "missing (its data id)".
    // The upper bound is the largest unsigned 32-bit number, so 4294967296 is the first value
    // above it to be refused.
    unit->key("data_id", settings::integer(0, 4294967295LL), settings::Required, "its data id")
        .key("diff", settings::number_or_text());
    auto doc = settings::object();
    // The order of these key() calls is visible in the output: the line for "zzz" lists the known
    // keys as declared here, not alphabetically.
    doc->key("units", settings::list(unit))
        .key("baud", settings::one_of({9600, 19200}))
        .key("name", settings::text(1, 8))
        .key("on", settings::boolean())
        .key("rate", settings::or_null(settings::number(0, 1)))
        .key("empty", settings::object());

    // The accepted document sits on the edges: both ends of the data_id range, a name of one byte,
    // null where or_null() permits it, and "diff" once as text and once as a number.
    EXPECT_TRUE(lines(*doc, R"({"units": [{"data_id": 4294967295, "diff": "2.5"}, {"data_id": 0, "diff": 3}],
                                "baud": 9600, "name": "a", "on": true, "rate": null, "empty": {}})")
                    .empty());
    // Faults follow the members as jsoncpp keeps them, sorted by name, so "baud" comes first
    // although "units" opens the text. A missing key is told after the keys present:
    // "units[2].dataid" stands before "units[2].data_id".
    const std::vector<std::string> expected = {
        R"(doc: "baud": must be one of 9600, 19200, not 9601)",
        R"(doc: "empty.k": unknown key; "empty" takes no keys)",
        R"(doc: "name": must be a text of 1 to 8 bytes, not the text "a name too long for it")",
        R"(doc: "on": must be true or false, not the text "yes")",
        R"(doc: "rate": must be a number from 0 to 1 or null, not 1.5)",
        R"(doc: "units[0].data_id": must be a whole number from 0 to 4294967295, not 4294967296)",
        R"(doc: "units[0].diff": must be a number (or a text that reads as one), not the text "2.5 V")",
        R"(doc: "units[1].data_id": must be a whole number from 0 to 4294967295, not -1)",
        R"(doc: "units[2].dataid": unknown key; did you mean "data_id"?)",
        R"(doc: "units[2].data_id": missing (its data id))",
        R"(doc: "units[3]": must be an object, not a list)",
        R"(doc: "zzz": unknown key (known keys: "units", "baud", "name", "on", "rate", "empty"))",
    };
    // The misspelt "dataid" costs two lines, one for the unknown key and one for the required key
    // it leaves missing. The entry [] costs one, since a value of the wrong type is not searched
    // for keys. "2.5 V" shows that the whole text must read as a number, not just its start.
    EXPECT_EQ(lines(*doc, R"({"units": [{"data_id": 4294967296, "diff": "2.5 V"}, {"data_id": -1}, {"dataid": 3}, []],
                              "baud": 9601, "name": "a name too long for it", "on": "yes", "rate": 1.5,
                              "empty": {"k": 1}, "zzz": 0})"),
              expected);
    // A fault of the document itself has no path, so no quoted path follows "doc:".
    EXPECT_EQ(lines(*doc, "[]"), std::vector<std::string>{"doc: must be an object, not a list"});
}

TEST(Schema, ValuesAreDescribedOnOneLine) {
    // Long texts are cut: the first entry has 28 characters, of which 24 are shown before the
    // dots. The \n in the second is a JSON escape, so the value holds a real line break, which
    // must come out as "?". The largest unsigned 64-bit number must keep its last digits, which a
    // double would lose.
    const struct {
        const char* json;
        const char* said;
    } cases[] = {
        {R"("0123456789012345678901234567")", R"(the text "012345678901234567890123...")"},
        {R"("two\nlines")", R"(the text "two?lines")"},
        {"2.5", "2.5"},
        {"-7", "-7"},
        {"18446744073709551615", "18446744073709551615"},
        {"null", "null"},
        {"false", "false"},
        {"{}", "an object"},
    };
    for (const auto& c : cases) EXPECT_EQ(settings::describe(json(c.json)), c.said) << c.json;
}

TEST(Utf8, OnlyWellFormedUtf8IsText) {
    const struct {
        const char* what;
        std::string text;
        bool valid;
        // Counted from 0, and pointing at the start of the broken sequence rather than at the byte
        // that breaks it: for E2 82 followed by "a" it is 0, not 2.
        std::size_t bad;  // the first byte at fault
    } cases[] = {
        {"ASCII", "Site 7 / Hall B", true, 0},
        {"two, three and four bytes", "Grün \xe2\x82\xac \xf0\x9d\x84\x9e", true, 0},
        {"the last code point", "\xf4\x8f\xbf\xbf", true, 0},
        {"a byte that is never UTF-8",
         "a\xff"
         "b",
         false, 1},
        {"a continuation byte alone", "ab\x80", false, 2},
        {"a sequence cut short", "ab\xc3", false, 2},
        {"a sequence broken by ASCII",
         "\xe2\x82"
         "a",
         false, 0},
        {"an overlong '/'", "\xc0\xaf", false, 0},
        {"an overlong three-byte form", "\xe0\x80\xaf", false, 0},
        {"a surrogate", "x\xed\xa0\x80", false, 1},
        {"past U+10FFFF", "\xf4\x90\x80\x80", false, 0},
        {"Latin-1 as a person's editor saved it",
         "Stra\xdf"
         "e",
         false, 4},
    };
    for (const auto& c : cases) {
        // No case expects 99, so a refusal that leaves the position unset is noticed.
        std::size_t bad = 99;
        EXPECT_EQ(settings::valid_utf8(c.text, bad), c.valid) << c.what;
        if (!c.valid) {
            EXPECT_EQ(bad, c.bad) << c.what;
        }
    }
}

TEST(Schema, TextsAndKeysThatAreNotUtf8AreRefusedAtTheirPathWhereverTheyStand) {
    auto unit = settings::object();
    unit->key("name", settings::text());
    auto doc = settings::object();
    // The rule on "prefix" accepts every string, so a refusal of that key can only come from the
    // UTF-8 check and not from the node's own rule.
    doc->key("site", settings::text(1))
        .key("prefix", settings::custom("a topic", [](const Json::Value& v, const std::string&,
                                                      std::vector<settings::Fault>&) { return v.isString(); }))
        .key("units", settings::list(unit))
        .key("diff", settings::number_or_text());
    // The value is built in memory, so no parser stands between the raw bytes and the check.
    Json::Value v;
    // The literal is split because a hex escape takes in every hex digit that follows: "\xffb"
    // would be read as one number.
    v["site"] =
        "a\xff"
        "b";
    v["prefix"] = "zemp/\xc3";
    v["units"][0]["name"] = "ok";
    v["units"][1]["name"] = "\xed\xa0\x80";
    // The key is both unknown to the unit and not UTF-8, yet the expected list holds only the
    // UTF-8 fault for it.
    v["units"][1]["k\xe9y"] = 1;
    v["diff"] = "2.5";
    std::vector<std::string> got;
    for (const settings::Fault& f : settings::check(*doc, v)) got.push_back(settings::fault_line(f, "doc"));
    // Positions in these messages count from 1, unlike the offset from valid_utf8(): in "zemp/"
    // followed by C3 the bad byte has offset 5 and is told as byte 6. The bad byte of a key is
    // printed as the four characters \xe9, which keeps the line itself readable.
    const std::vector<std::string> expected = {
        R"(doc: "prefix": must be UTF-8 text, not bytes that are not (0xC3 at byte 6))",
        R"(doc: "site": must be UTF-8 text, not bytes that are not (0xFF at byte 2))",
        R"(doc: "units[1].k\xe9y": the key must be UTF-8 text, not bytes that are not (0xE9 at byte 2))",
        R"(doc: "units[1].name": must be UTF-8 text, not bytes that are not (0xED at byte 1))",
    };
    EXPECT_EQ(got, expected);
    // Every line told is UTF-8 itself.
    for (const std::string& line : got) {
        std::size_t bad = 0;
        EXPECT_TRUE(settings::valid_utf8(line, bad)) << line;
    }
    // Texts that are UTF-8 pass on to the schema's own check.
    Json::Value good;
    // The other keys are left out, which also shows that a key declared without Required may be
    // absent.
    good["site"] = "Zürich-Ost";
    EXPECT_TRUE(settings::check(*doc, good).empty());
}

TEST(Schema, ListsOfAGivenLengthAndRulesOverTheirEntries) {
    auto entries = settings::list(settings::integer(0, 9));
    // entries(2) asks for exactly two, while atMost(2) below sets only an upper bound. A rule
    // reports by adding to the list it is handed, with the path it is given, so its fault is
    // printed under "pair" like the built-in ones.
    entries->entries(2).rule([](const Json::Value& v, const std::string& path, std::vector<settings::Fault>& faults) {
        if (v[0] == v[1]) faults.push_back({path, "must hold two different numbers"});
    });
    auto bounded = settings::list(settings::integer(0, 9));
    bounded->atMost(2);
    auto doc = settings::object();
    doc->key("pair", entries).key("few", bounded);
    EXPECT_EQ(lines(*doc, R"({"pair": [1, 2, 3], "few": [1, 2, 3]})"),
              (std::vector<std::string>{R"(doc: "few": must have at most 2 entries, not 3)",
                                        R"(doc: "pair": must have 2 entries, not 3)"}));
    // Both lists have a permitted length here, so the faults come from the contents: 10 is above
    // the entry's limit of 9, and 4 equals 4.
    EXPECT_EQ(lines(*doc, R"({"pair": [4, 4], "few": [10]})"),
              (std::vector<std::string>{R"(doc: "few[0]": must be a whole number from 0 to 9, not 10)",
                                        R"(doc: "pair": must hold two different numbers)"}));
}

// zemp-host's own file: the plug-in's keys with their shapes, the host's keys,
// and the data ids of the units.
TEST(HostConfiguration, AcceptsAWholeSiteAndRefusesWhatTheDevicesWouldMisread) {
    // The accepted site is held against the schema alone. The refused ones below go through
    // check_config(), whose faults cover the shape as well as data ids compared between units.
    EXPECT_TRUE(settings::check(config_schema(), json(R"({
        "site": "north-7", "data_id": 1, "port": "/dev/ttyUSB0", "address": 3, "baud": 19200,
        "timeout_ms": 1500, "interval_s": 2.5, "history": "/var/lib/zemp/history.db",
        "acSetting": [{"data_id": 11, "appSetting": {"diff_v": "2", "diff_i": 1.5}}, {"data_id": 12}],
        "dcSetting": [{"data_id": 21, "appSetting": {}}],
        "rcSetting": {}})"))
                    .empty());

    // Every document here has exactly one fault. A data id used twice is told at the later unit
    // and names the earlier one. The document with unit id 1 gives no master "data_id" and still
    // clashes, so the master counts as 1 when the file leaves its id out.
    const struct {
        const char* json;
        const char* fault;
    } cases[] = {
        {R"({"rcSetting": {"data_id": 1}})", R"(doc: "rcSetting.data_id": unknown key; "rcSetting" takes no keys)"},
        {R"({"rcSetting": {}, "acSetting": [{"data_id": 11, "appSetting": []}]})",
         R"(doc: "acSetting[0].appSetting": must be an object, not a list)"},
        {R"({"rcSetting": {}, "dcSetting": [{"data_id": 21, "appSetting": {"diff_v": "fast"}}]})",
         R"(doc: "dcSetting[0].appSetting.diff_v": must be a number (or a text that reads as one), not the text "fast")"},
        {R"({"rcSetting": {}, "acSetting": [{"data_id": 21}], "dcSetting": [{"data_id": 21}]})",
         R"(doc: "dcSetting[0].data_id": 21 is the data id of "acSetting[0]" as well; each unit needs its own)"},
        {R"({"rcSetting": {}, "acSetting": [{"data_id": 1}]})",
         R"(doc: "acSetting[0].data_id": 1 is the master's "data_id", which the rectifier group carries; each unit needs its own)"},
        {R"({"rcSetting": {}, "address": 256})", R"(doc: "address": must be a whole number from 0 to 255, not 256)"},
        {R"({"rcSetting": {}, "site": ""})", R"(doc: "site": must be a text of 1 to 64 bytes, not the text "")"},
        {"{\"rcSetting\": {}, \"port\": \"/dev/tty\\nUSB0\"}",
         R"(doc: "port": must hold no control characters, not the text "/dev/tty?USB0")"},
        {R"({"rcSetting": null})", R"(doc: "rcSetting": must be an object, not null)"},
        // A key from the file is shown with its control characters escaped: one line.
        {"{\"rcSetting\": {}, \"ad\\ndress\": 1}", R"(doc: "ad\u000adress": unknown key; did you mean "address"?)"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (const settings::Fault& f : check_config(json(c.json))) got.push_back(settings::fault_line(f, "doc"));
        // The complete list is compared, so a second fault raised by the same mistake would fail
        // the case.
        EXPECT_EQ(got, std::vector<std::string>{c.fault}) << c.json;
    }
}

}  // namespace
