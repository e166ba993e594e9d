// zemp-blob decodes what a device really published, and refuses what is not a blob
// of the data id it is given, in one line; it exports a history's records of a
// period as CSV or JSON lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "dc/zemp_dc.h"
#include "frame/frame_codec.h"
#include "hostapp/history/history_export.h"
#include "hostapp/history/history_store.h"

#include "testhost/recording_host.h"
#include "tests/e2e/run_program.h"

using namespace hostapp;

namespace {

// The blob a DC unit publishes after the analog share 02 1C 00 2A 00 00 00
// (54.0 V, 42 A) and the alarm share 01 02 00 03 00 (voltage low, fuse 2 faulty).
std::string published_dc_blob() {
    // ScopedHostServices takes the host by reference, so the host is declared first and destroyed
    // last. The unit is made after both and is gone before either.
    RecordingHost host;
    // The publish is looked for straight after RoundDone, and nothing in this function would run
    // work that was put off until later.
    host.runWorkAtOnce = true;
    ScopedHostServices scope(host);
    auto dc = std::make_shared<ZEMP_DC>();
    dc->InitV(nullptr, 21, Json::Value());
    const std::vector<std::uint8_t> analog = hex_bytes("02 1C 00 2A 00 00 00");
    const std::vector<std::uint8_t> alarms = hex_bytes("01 02 00 03 00");
    // Each parser returns the number of bytes of its share, 7 here and 5 for the alarms. In the
    // analog share 02 1C is 540, read as tenths of a volt (54.0 V), and 00 2A is 42 A.
    EXPECT_EQ(dc->parse42_41(analog.data(), static_cast<int>(analog.size())), 7);
    EXPECT_EQ(dc->parse42_44(alarms.data(), static_cast<int>(alarms.size())), 5);
    dc->RoundDone();
    const auto published = host.of(HostCall::Kind::Publish);
    // A function that returns a value cannot use ASSERT_EQ, so a wrong count is only recorded
    // here. With nothing published, at(0) below throws instead of reading past the end.
    EXPECT_EQ(published.size(), 1u);
    return frame::to_hex(published.at(0).bytes.data(), published.at(0).bytes.size());
}

// Compares the listing with the shares the blob was built from: 54 V and 42 A from the analog
// share, the count 2 and the values 0 and 3 from the alarm share. Each expected text is searched
// for anywhere in the output, so the order of the fields and the lines not named here are left
// open.
TEST(ZempBlob, ListsEveryFieldOfAPublishedBlob) {
    const std::string hex = published_dc_blob();
    const e2e::Run run = e2e::run_program(ZEMP_BLOB, {"5258", hex});
    ASSERT_EQ(run.status, 0) << run.err;
    for (const char* line :
         {"zemp-dc (data id 5258), 61 bytes", "data_id              21", "dc_voltage           54 V",
          "dc_current           42 A", "dc_state             1", "alert_m_count        2", "alert_m              0 3"})
        EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
}

TEST(ZempBlob, JsonFromStandardInputWithBlanks) {
    std::string spaced;
    for (char c : published_dc_blob()) {
        spaced += c;
        // The size counts the blanks already put in, so one follows every eight digits: the first
        // at size 8, which makes 9, the next at 17, since 17 % 9 is 8. The 122 digits of the 61
        // bytes become fifteen groups of eight and a last pair.
        if (spaced.size() % 9 == 8) spaced += ' ';
    }
    const std::string input = e2e::temp_file("zemp-blob-input", spaced + "\n");
    // The data id is the only positional argument; the digits come from the input file instead,
    // with its closing newline.
    const e2e::Run run = e2e::run_program(ZEMP_BLOB, {"--json", "5258"}, 60, {}, input);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(run.events.size(), 1u) << run.out;
    EXPECT_FLOAT_EQ(run.events[0]["dc_voltage"].asFloat(), 54.0f);
    EXPECT_EQ(run.events[0]["data_id"].asUInt(), 21u);
}

TEST(ZempBlob, RefusesWhatIsNotABlobOfItsDataIdInOneLine) {
    const std::string dc = published_dc_blob();
    struct Case {
        const char* what;
        std::vector<std::string> args;
    };
    // Each case spoils one thing only. Dropping two digits leaves 60 whole bytes, dropping one
    // leaves an odd 121 digits, and "zz" in place of the first byte keeps the length right.
    // 4294972554 is 2^32 + 5258, which a parser that cut it to 32 bits would take for the valid
    // id.
    const Case cases[] = {
        {"one byte short", {"5258", dc.substr(2)}},
        {"odd digits", {"5258", dc.substr(1)}},
        {"not hex", {"5258", "zz" + dc.substr(2)}},
        {"an AC blob's data id", {"5257", dc}},
        {"an unknown data id", {"1234", dc}},
        {"a data id that is no number", {"dc", dc}},
        {"a data id beyond 32 bits that wraps to 5258", {"4294972554", dc}},
        {"a data id beyond 64 bits", {"99999999999999999999", dc}},
        {"no blob at all", {}},
        {"an unknown option", {"--frobnicate", "5258", dc}},
    };
    for (const Case& c : cases) {
        const e2e::Run run = e2e::run_program(ZEMP_BLOB, c.args);
        // Any non-zero status will do here; the export's refusals further down pin the exact
        // value. Standard output must stay empty, so that a caller never reads part of an answer
        // beside an error.
        EXPECT_NE(run.status, 0) << c.what;
        EXPECT_EQ(run.errLines().size(), 1u) << c.what << ": " << run.err;
        EXPECT_TRUE(run.out.empty()) << c.what << ": " << run.out;
    }
}

// A history of three DC records a minute apart, an AC record with no channels in
// the middle minute, and a row there that is not a record of its data id.
struct History {
    static constexpr std::int64_t t0 = 1766059200;  // 2025-12-18T12:00:00Z
    std::string path = e2e::temp_path("export.db");
    History() {
        // A file left by an earlier run would be opened with its old rows, and the row counts
        // below would be wrong.
        std::remove(path.c_str());
        // The store is local to the constructor, so it is destroyed before a test starts zemp-blob
        // on the file.
        HistoryStore store;
        std::string error;
        // A constructor cannot use ASSERT_EQ, so failures while filling the history are recorded
        // and the filling goes on.
        EXPECT_EQ(store.open(path, error), HistoryStore::Open::Ready) << error;
        std::vector<std::uint8_t> dc;
        EXPECT_TRUE(frame::from_hex(published_dc_blob(), dc));
        // An AC record is 33 bytes: the device id in the first four, then current_a as a float,
        // both copied in the machine's own byte order. All the rest stays zero, which is what
        // leaves it without channels.
        std::vector<unsigned char> ac(33, 0);
        const std::uint32_t id = 11;
        const float ia = 12.5f;
        std::memcpy(ac.data(), &id, 4);
        std::memcpy(ac.data() + 4, &ia, 4);
        const unsigned char junk[5] = {1, 2, 3, 4, 5};
        for (int minute = 0; minute < 3; ++minute) {
            // Five rows in all: device 21 at t0, t0 + 60 and t0 + 120, and in the middle minute
            // also device 11 and the five junk bytes under device 22. The DC row of that minute
            // goes in before the AC row, the order the CSV test expects.
            EXPECT_TRUE(store.append(21, 5258, t0 + 60 * minute, dc.data(), dc.size(), error)) << error;
            if (minute != 1) continue;
            EXPECT_TRUE(store.append(11, 5257, t0 + 60, ac.data(), ac.size(), error)) << error;
            EXPECT_TRUE(store.append(22, 5258, t0 + 60, junk, sizeof junk, error)) << error;
        }
    }
    ~History() { std::remove(path.c_str()); }
};

// Splits at every comma and knows nothing of quotes, so it suits only output whose cells hold no
// commas themselves.
std::vector<std::vector<std::string>> csv_rows(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        rows.emplace_back();
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, ',');) rows.back().push_back(cell);
        // getline yields no cell after a final comma: "1,2," would give two cells, not three. The
        // empty one is added here, or a row whose last field is blank would look narrower than the
        // header.
        if (!line.empty() && line.back() == ',') rows.back().push_back("");
    }
    return rows;
}

// The period takes in its start and leaves out its end: --since is t0 + 60 and --until is t0 +
// 120, so the DC record stored at exactly 12:02:00 must not appear. The two bounds are also
// written in different forms, seconds after "@" and a UTC date.
TEST(ZempBlobExport, CsvHasOneHeaderForEveryKindOfRecordOfThePeriod) {
    const History h;
    const e2e::Run run = e2e::run_program(
        ZEMP_BLOB, {"--db", h.path, "--since", "@" + std::to_string(h.t0 + 60), "--until", "2025-12-18T12:02:00Z"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto rows = csv_rows(run.out);
    ASSERT_EQ(rows.size(), 3u) << run.out;  // the header, the DC and the AC record of minute 1
    const std::vector<std::string>& head = rows[0];
    // Only the first three columns have a fixed place; the others are found by name, so the test
    // does not depend on how the fields of the two kinds are ordered.
    auto column = [&](const std::string& name) {
        const auto it = std::find(head.begin(), head.end(), name);
        EXPECT_NE(it, head.end()) << name;
        return static_cast<std::size_t>(it - head.begin());
    };
    EXPECT_EQ(std::vector<std::string>(head.begin(), head.begin() + 3),
              (std::vector<std::string>{"time", "device", "data_id"}));
    // A row has a cell for every column, blank where the field belongs to the other kind of
    // record, as current_a is for the DC row.
    for (const auto& row : rows) EXPECT_EQ(row.size(), head.size());
    EXPECT_EQ(rows[1][column("time")], "2025-12-18T12:01:00Z");
    EXPECT_EQ(rows[1][column("device")], "21");
    EXPECT_EQ(rows[1][column("dc_voltage")], "54.0");
    // Array elements get columns numbered from 1, so alert_m_2 is the second value of the list 0
    // 3.
    EXPECT_EQ(rows[1][column("alert_m_2")], "3");
    EXPECT_EQ(rows[1][column("current_a")], "");
    EXPECT_EQ(rows[2][column("device")], "11");
    EXPECT_EQ(rows[2][column("current_a")], "12.5");
    EXPECT_EQ(rows[2][column("dc_voltage")], "");
    // The row that is not a record is left out, and said so.
    ASSERT_EQ(run.errLines().size(), 1u) << run.err;
    EXPECT_NE(run.err.find("1 stored records could not be decoded"), std::string::npos) << run.err;
}

TEST(ZempBlobExport, JsonLinesOfOneDevice) {
    const History h;
    // With no period given, all three minutes of the device come out.
    const e2e::Run run = e2e::run_program(ZEMP_BLOB, {"--db", h.path, "--device", "21", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(run.allJson) << run.out;
    ASSERT_EQ(run.events.size(), 3u) << run.out;
    const char* times[] = {"2025-12-18T12:00:00Z", "2025-12-18T12:01:00Z", "2025-12-18T12:02:00Z"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(run.events[i]["time"].asString(), times[i]);
        EXPECT_EQ(run.events[i]["device"].asUInt(), 21u);
        EXPECT_EQ(run.events[i]["data_id"].asUInt(), 5258u);
        // An exported record keeps its decoded values under "fields", beside time, device and
        // data_id, whereas a single blob decoded with --json has them at the top level.
        EXPECT_FLOAT_EQ(run.events[i]["fields"]["dc_current"].asFloat(), 42.0f);
    }
    // The junk row belongs to device 22, so the device filter keeps it from being counted as
    // undecodable, and nothing is reported.
    EXPECT_TRUE(run.err.empty()) << run.err;
}

TEST(ZempBlobExport, RefusesWhatItCannotExportInOneLine) {
    const History h;
    const std::string missing = e2e::temp_path("missing.db");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
    };
    // Status 1 stands for a file that cannot be exported, 2 for a command line that cannot be
    // taken. The program's own binary serves as a file that exists but is no history, and
    // 4294967296 is 2^32, one more than a 32-bit device id can hold.
    const Case cases[] = {
        {"a database that is not there", {"--db", missing}, 1},
        {"a file that is not a history", {"--db", ZEMP_BLOB}, 1},
        {"a data id beside --db", {"--db", h.path, "5258"}, 2},
        {"both formats", {"--db", h.path, "--csv", "--json"}, 2},
        {"a device that is no data id", {"--db", h.path, "--device", "4294967296"}, 2},
        {"a time it cannot read", {"--db", h.path, "--since", "yesterday"}, 2},
        {"a period without --db", {"--device", "21", "5258", published_dc_blob()}, 2},
        {"--db without its file", {"--db"}, 2},
    };
    for (const Case& c : cases) {
        const e2e::Run run = e2e::run_program(ZEMP_BLOB, c.args);
        EXPECT_EQ(run.status, c.status) << c.what << ": " << run.err;
        EXPECT_EQ(run.errLines().size(), 1u) << c.what << ": " << run.err;
        EXPECT_TRUE(run.out.empty()) << c.what << ": " << run.out;
    }
    // Nothing is created where a database was not.
    EXPECT_NE(::access(missing.c_str(), F_OK), 0);
}

// A history shared by two plants holds device 21 twice: each row says whose it
// is, and --plant picks one plant's.
TEST(ZempBlobExport, AHistoryOfSeveralPlantsNamesThePlantOfEveryRow) {
    const std::string path = e2e::temp_path("plants-export.db");
    std::remove(path.c_str());
    {
        // The block ends the store's life before zemp-blob opens the file.
        HistoryStore store;
        std::string error;
        ASSERT_EQ(store.open(path, error), HistoryStore::Open::Ready) << error;
        std::vector<std::uint8_t> dc;
        ASSERT_TRUE(frame::from_hex(published_dc_blob(), dc));
        // All three rows share device, data id and time, so only the plant tells them apart. Both
        // "north" rows must be kept, not merged as duplicates.
        for (const char* plant : {"north", "south", "north"})
            EXPECT_TRUE(store.append(plant, 21, 5258, History::t0, dc.data(), dc.size(), error)) << error;
    }
    const e2e::Run csv = e2e::run_program(ZEMP_BLOB, {"--db", path, "--device", "21"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    const auto rows = csv_rows(csv.out);
    ASSERT_EQ(rows.size(), 4u) << csv.out;
    EXPECT_EQ(std::vector<std::string>(rows[0].begin(), rows[0].begin() + 4),
              (std::vector<std::string>{"time", "plant", "device", "data_id"}));
    // Joined into one string, the three cells check the plants and their order at once: rows of
    // equal time come out as they were appended.
    EXPECT_EQ(rows[1][1] + rows[2][1] + rows[3][1], "northsouthnorth");
    for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i][2], "21");

    const e2e::Run json = e2e::run_program(ZEMP_BLOB, {"--db", path, "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    ASSERT_EQ(json.events.size(), 3u) << json.out;
    EXPECT_EQ(json.events[1]["plant"].asString(), "south");

    const e2e::Run one = e2e::run_program(ZEMP_BLOB, {"--db", path, "--plant", "south"});
    ASSERT_EQ(one.status, 0) << one.err;
    const auto south = csv_rows(one.out);
    ASSERT_EQ(south.size(), 2u) << one.out;
    EXPECT_EQ(south[1][1], "south");

    // A history of one plant keeps its columns as they were.
    const History single;
    // This history was filled through the append that takes no plant, so "device" comes straight
    // after "time", where the shared history has "plant".
    const e2e::Run plain = e2e::run_program(ZEMP_BLOB, {"--db", single.path, "--device", "21"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(csv_rows(plain.out).at(0).at(1), "device");
    std::remove(path.c_str());
}

// Stored times that no date of years 1970 to 9999 has are printed as the
// numbers they are, never as a garbled date.
TEST(ZempBlobExport, TimesOutsideTheCalendarArePrintedAsNumbers) {
    const std::string path = e2e::temp_path("far-times.db");
    std::remove(path.c_str());
    // The times are deliberately out of order. The rows are expected in the order of appending,
    // not sorted by time, and an export without --since must not drop the negative one.
    const std::int64_t times[] = {INT64_MAX, -1, History::t0};
    {
        HistoryStore store;
        std::string error;
        ASSERT_EQ(store.open(path, error), HistoryStore::Open::Ready) << error;
        std::vector<std::uint8_t> dc;
        ASSERT_TRUE(frame::from_hex(published_dc_blob(), dc));
        for (const std::int64_t t : times) EXPECT_TRUE(store.append(21, 5258, t, dc.data(), dc.size(), error)) << error;
    }
    const e2e::Run csv = e2e::run_program(ZEMP_BLOB, {"--db", path});
    ASSERT_EQ(csv.status, 0) << csv.err;
    const auto rows = csv_rows(csv.out);
    ASSERT_EQ(rows.size(), 4u) << csv.out;
    EXPECT_EQ(rows[1][0], "9223372036854775807");
    EXPECT_EQ(rows[2][0], "-1");
    EXPECT_EQ(rows[3][0], "2025-12-18T12:00:00Z");
    const e2e::Run json = e2e::run_program(ZEMP_BLOB, {"--db", path, "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    ASSERT_EQ(json.events.size(), 3u) << json.out;
    // The type of "time" varies by record: a number where there is no date to show, a string
    // otherwise. Comparing with INT64_MAX also shows that the value never went through a double,
    // which would round it to 2^63.
    EXPECT_TRUE(json.events[0]["time"].isIntegral());
    EXPECT_EQ(json.events[0]["time"].asInt64(), INT64_MAX);
    EXPECT_EQ(json.events[1]["time"].asInt64(), -1);
    EXPECT_EQ(json.events[2]["time"].asString(), "2025-12-18T12:00:00Z");
    std::remove(path.c_str());
}

// Only a regular file is read as a database: a FIFO nobody writes to, a device
// or a folder is refused at once, not waited on.
TEST(ZempBlobExport, OnlyARegularFileIsReadAsADatabase) {
    const std::string fifo = e2e::temp_path("history.fifo");
    ::unlink(fifo.c_str());
    // mkfifo fails if the name exists, hence the unlink before it. Opening a FIFO for reading
    // normally blocks until a writer comes, and none ever does here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::pair<std::string, const char*> cases[] = {
        {fifo, "is not a regular file"}, {"/dev/zero", "is not a regular file"}, {"/", "is a folder"}};
    for (const auto& [path, reason] : cases) {
        SCOPED_TRACE(path);
        const e2e::Run run = e2e::run_program(ZEMP_BLOB, {"--db", path}, 10);
        EXPECT_EQ(run.status, 1) << run.err;
        ASSERT_EQ(run.errLines().size(), 1u) << run.err;
        EXPECT_NE(run.err.find("history " + path + ": " + reason), std::string::npos) << run.err;
        EXPECT_TRUE(run.out.empty());
    }
    ::unlink(fifo.c_str());
}

// Calls parse_time in this process instead of running the program, so the zone is set here and
// tzset makes the C library take it up. In a POSIX zone string the sign is reversed: CET-1 is one
// hour ahead of UTC.
TEST(ZempBlobExport, TimesOfTheCommandLine) {
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);  // central Europe, without the zone database
    ::tzset();
    struct Case {
        const char* text;
        bool ok;
        std::int64_t seconds;
    };
    // 13:00 at +01:00 and 07:30 at -04:30 are both 12:00 UTC. Local midnight of 1 July is 22:00
    // UTC the day before, 7200 seconds less than UTC midnight. 30 February is refused, not carried
    // into March. The range applies after the offset: 00:30 at +01:00 on 1 January 1970 is -1800
    // and is refused, while 253402300799 is the last second taken.
    const Case cases[] = {
        {"2025-12-18T12:00:00Z", true, 1766059200},
        {"2025-12-18T13:00:00+01:00", true, 1766059200},
        {"2025-12-18T07:30:00-04:30", true, 1766059200},
        {"2025-12-18 13:00", true, 1766059200},  // local: CET, UTC+1
        {"2025-07-01", true, 1751320800},        // local midnight in summer time, UTC+2
        {"@1766059200", true, 1766059200},
        {"2025-12-18T12:00Z", true, 1766059200},
        {"2025-13-01", false, 0},
        {"2025-02-30", false, 0},
        {"2025-12-18T24:00:00Z", false, 0},
        {"2025-12-18T12:00:00+1", false, 0},
        {"2025-12-18x", false, 0},
        {"@", false, 0},
        {"@12x", false, 0},
        {"yesterday", false, 0},
        // Years 1970 to 9999 only, as stored times are shown.
        {"9999-12-31T23:59:59Z", true, 253402300799},
        {"@253402300800", false, 0},
        {"@99999999999999999999", false, 0},
        {"1969-12-31T23:59:59Z", false, 0},
        {"1970-01-01T00:30:00+01:00", false, 0},
        {"1969-12-31", false, 0},
    };
    for (const Case& c : cases) {
        std::int64_t t = 0;
        EXPECT_EQ(history_export::parse_time(c.text, t), c.ok) << c.text;
        // The seconds are compared only for accepted texts; what a refusal leaves in t is not laid
        // down.
        if (c.ok) {
            EXPECT_EQ(t, c.seconds) << c.text;
        }
    }
    ::unsetenv("TZ");
    ::tzset();
}

}  // namespace
