// zemp-blob decodes what a device really published, and refuses what is not a blob
// of the data id it is given, in one line; it exports a history's records of a
// period as CSV or JSON lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "dc/zemp_dc.h"
#include "host/frame_codec.h"
#include "hostapp/history/history_export.h"
#include "hostapp/history/history_store.h"
#include "testhost/recording_host.h"
#include "tests/e2e/run_program.h"

using namespace hostapp;

namespace {

// The blob a DC unit publishes after the analog share 02 1C 00 2A 00 00 00
// (54.0 V, 42 A) and the alarm share 01 02 00 03 00 (voltage low, fuse 2 faulty).
std::string published_dc_blob() {
    RecordingHost host;
    host.runWorkAtOnce = true;
    ScopedHostServices scope(host);
    auto dc = std::make_shared<ZEMP_DC>();
    dc->InitV(nullptr, 21, Json::Value());
    const std::vector<std::uint8_t> analog = hex_bytes("02 1C 00 2A 00 00 00");
    const std::vector<std::uint8_t> alarms = hex_bytes("01 02 00 03 00");
    EXPECT_EQ(dc->parse42_41(analog.data(), static_cast<int>(analog.size())), 7);
    EXPECT_EQ(dc->parse42_44(alarms.data(), static_cast<int>(alarms.size())), 5);
    dc->RoundDone();
    const auto published = host.of(HostCall::Kind::Publish);
    EXPECT_EQ(published.size(), 1u);
    return frame::to_hex(published.at(0).bytes.data(), published.at(0).bytes.size());
}

TEST(ZempBlob, ListsEveryFieldOfAPublishedBlob) {
    const std::string hex = published_dc_blob();
    const e2e::Run run = e2e::run_program(ZEMP_BLOB, {"5258", hex});
    ASSERT_EQ(run.status, 0) << run.err;
    for (const char* line : {"zemp-dc (data id 5258), 61 bytes", "data_id              21",
                             "dc_voltage           54 V", "dc_current           42 A", "dc_state             1",
                             "alert_m_count        2", "alert_m              0 3"})
        EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
}

TEST(ZempBlob, JsonFromStandardInputWithBlanks) {
    std::string spaced;
    for (char c : published_dc_blob()) {
        spaced += c;
        if (spaced.size() % 9 == 8) spaced += ' ';
    }
    const std::string input = e2e::temp_file("zemp-blob-input", spaced + "\n");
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
        std::remove(path.c_str());
        HistoryStore store;
        std::string error;
        EXPECT_EQ(store.open(path, error), HistoryStore::Open::Ready) << error;
        std::vector<std::uint8_t> dc;
        EXPECT_TRUE(frame::from_hex(published_dc_blob(), dc));
        std::vector<unsigned char> ac(33, 0);
        const std::uint32_t id = 11;
        const float ia = 12.5f;
        std::memcpy(ac.data(), &id, 4);
        std::memcpy(ac.data() + 4, &ia, 4);
        const unsigned char junk[5] = {1, 2, 3, 4, 5};
        for (int minute = 0; minute < 3; ++minute) {
            EXPECT_TRUE(store.append(21, 5258, t0 + 60 * minute, dc.data(), dc.size(), error)) << error;
            if (minute != 1) continue;
            EXPECT_TRUE(store.append(11, 5257, t0 + 60, ac.data(), ac.size(), error)) << error;
            EXPECT_TRUE(store.append(22, 5258, t0 + 60, junk, sizeof junk, error)) << error;
        }
    }
    ~History() { std::remove(path.c_str()); }
};

std::vector<std::vector<std::string>> csv_rows(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        rows.emplace_back();
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, ',');) rows.back().push_back(cell);
        if (!line.empty() && line.back() == ',') rows.back().push_back("");
    }
    return rows;
}

TEST(ZempBlobExport, CsvHasOneHeaderForEveryKindOfRecordOfThePeriod) {
    const History h;
    const e2e::Run run = e2e::run_program(ZEMP_BLOB, {"--db", h.path, "--since", "@" + std::to_string(h.t0 + 60),
                                                      "--until", "2025-12-18T12:02:00Z"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto rows = csv_rows(run.out);
    ASSERT_EQ(rows.size(), 3u) << run.out;  // the header, the DC and the AC record of minute 1
    const std::vector<std::string>& head = rows[0];
    auto column = [&](const std::string& name) {
        const auto it = std::find(head.begin(), head.end(), name);
        EXPECT_NE(it, head.end()) << name;
        return static_cast<std::size_t>(it - head.begin());
    };
    EXPECT_EQ(std::vector<std::string>(head.begin(), head.begin() + 3),
              (std::vector<std::string>{"time", "device", "data_id"}));
    for (const auto& row : rows) EXPECT_EQ(row.size(), head.size());
    EXPECT_EQ(rows[1][column("time")], "2025-12-18T12:01:00Z");
    EXPECT_EQ(rows[1][column("device")], "21");
    EXPECT_EQ(rows[1][column("dc_voltage")], "54.0");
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
    const e2e::Run run = e2e::run_program(ZEMP_BLOB, {"--db", h.path, "--device", "21", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(run.allJson) << run.out;
    ASSERT_EQ(run.events.size(), 3u) << run.out;
    const char* times[] = {"2025-12-18T12:00:00Z", "2025-12-18T12:01:00Z", "2025-12-18T12:02:00Z"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(run.events[i]["time"].asString(), times[i]);
        EXPECT_EQ(run.events[i]["device"].asUInt(), 21u);
        EXPECT_EQ(run.events[i]["data_id"].asUInt(), 5258u);
        EXPECT_FLOAT_EQ(run.events[i]["fields"]["dc_current"].asFloat(), 42.0f);
    }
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

TEST(ZempBlobExport, TimesOfTheCommandLine) {
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);  // central Europe, without the zone database
    ::tzset();
    struct Case {
        const char* text;
        bool ok;
        std::int64_t seconds;
    };
    const Case cases[] = {
        {"2025-12-18T12:00:00Z", true, 1766059200},
        {"2025-12-18T13:00:00+01:00", true, 1766059200},
        {"2025-12-18T07:30:00-04:30", true, 1766059200},
        {"2025-12-18 13:00", true, 1766059200},     // local: CET, UTC+1
        {"2025-07-01", true, 1751320800},           // local midnight in summer time, UTC+2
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
    };
    for (const Case& c : cases) {
        std::int64_t t = 0;
        EXPECT_EQ(history_export::parse_time(c.text, t), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(t, c.seconds) << c.text;
        }
    }
    ::unsetenv("TZ");
    ::tzset();
}

}  // namespace
