// A period of stored records as plot series: every stored row of the period, a
// long period thinned to a bounded number of points that keeps its extremes,
// alarm changes read from the records, and databases that are missing or not a
// history.
#include <gtest/gtest.h>

#include <fstream>

#include "hostapp/history/history_series.h"
#include "records_fixture.h"

using namespace hostapp;

namespace {

using namespace page_fixture;
using history_series::Limits;
using history_series::Outcome;
using history_series::Query;

// A failed render is reported with its error text but does not stop the test here, so the checks
// after it then run on whatever JSON came back.
Json::Value period(const std::string& path, Query q, Limits limits = Limits{}) {
    std::string json, error;
    EXPECT_EQ(history_series::render(path, q, limits, json, error), Outcome::Ok) << error;
    return parse(json);
}

// The pointer leads into the record passed in, so that record must outlive it. An unknown name
// gives null, which callers rule out with an ASSERT or, where they dereference at once, take as
// not happening.
const Json::Value* series(const Json::Value& record, const std::string& name) {
    for (const Json::Value& s : record["series"])
        if (s["name"].asString() == name) return &s;
    return nullptr;
}

// Read through the store's index on the time, and through row ids in a history
// written before it.
class Indexed : public ::testing::TestWithParam<bool> {
protected:
    // Called once the rows are in and before the period is read. Both parameter values then face
    // the same expectations, so the two ways of reading must give the same result.
    void index(History& h) {
        if (!GetParam()) h.withoutTimeIndex();
    }
};
INSTANTIATE_TEST_SUITE_P(HistorySeries, Indexed, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ByTime" : "ByRowId"; });

TEST_P(Indexed, EveryRowOfThePeriodIsAPointOfEachSeries) {
    History h("series.db");
    // Row i has time 1000 + 10 * i and voltage 50 + i, so the period from 1020 starts at i = 2
    // with 52 V and 102 A.
    for (int i = 0; i < 10; ++i) h.add(21, 5258, 1000 + 10 * i, dc_record(21, 50.0f + i, 100.0f + i));
    // Its time lies inside the period, so a query that ignored the device would not give the six
    // rows expected below.
    h.add(22, 5258, 1050, dc_record(22, 1, 1));  // another device
    index(h);
    Query q;
    q.device = 21;
    q.since = 1020;  // inclusive
    q.until = 1080;  // exclusive
    const Json::Value v = period(h.path(), q);
    ASSERT_EQ(v["records"].size(), 1u);
    const Json::Value& r = v["records"][0];
    EXPECT_EQ(r["type"].asString(), "zemp-dc");
    // Times 1020, 1030, 1040, 1050, 1060 and 1070; the row at 1080 is already outside.
    EXPECT_EQ(r["rows"].asInt(), 6);
    EXPECT_FALSE(r["thinned"].asBool());
    EXPECT_EQ(r["first_s"].asInt(), 1020);
    EXPECT_EQ(r["last_s"].asInt(), 1070);
    ASSERT_EQ(r["series"].size(), 2u);
    const Json::Value* u = series(r, "dc_voltage");
    const Json::Value* i = series(r, "dc_current");
    ASSERT_TRUE(u && i);
    EXPECT_EQ((*u)["unit"].asString(), "V");
    EXPECT_EQ((*i)["unit"].asString(), "A");
    ASSERT_EQ((*u)["points"].size(), 6u);
    for (Json::ArrayIndex k = 0; k < 6; ++k) {
        // A point is a pair: the time in seconds, then the value.
        EXPECT_EQ((*u)["points"][k][0].asInt(), 1020 + 10 * static_cast<int>(k));
        EXPECT_FLOAT_EQ((*u)["points"][k][1].asFloat(), 52.0f + static_cast<float>(k));
        EXPECT_FLOAT_EQ((*i)["points"][k][1].asFloat(), 102.0f + static_cast<float>(k));
    }
}

TEST(HistorySeries, UnitRecordsGiveOneSeriesEachAndTypesOfOneDeviceStayApart) {
    // The rectifier group carries the master's data id, which an AC unit may share.
    History h("units.db");
    for (int t = 0; t < 3; ++t) {
        h.add(1, 5257, 100 + t, ac_record(1, 2, 220.0f, 50.0f));
        h.add(1, 5259, 100 + t, rc_record(1, 53.5f, {20.0f, 21.0f, 22.0f}));
    }
    Query q;
    q.device = 1;
    q.since = 0;
    q.until = 200;
    // With no type set, the one device id yields both kinds of record, each under its own entry.
    const Json::Value both = period(h.path(), q);
    ASSERT_EQ(both["records"].size(), 2u);
    const Json::Value& ac = both["records"][0];
    EXPECT_EQ(ac["type"].asString(), "zemp-ac");
    // Three phase currents, and per channel three voltages and the frequency.
    EXPECT_EQ(ac["series"].size(), 3u + 2u * 4u);
    const Json::Value* ub2 = series(ac, "channel_2_voltage_b");
    ASSERT_TRUE(ub2);
    EXPECT_EQ((*ub2)["group"].asString(), "channel 2");
    EXPECT_EQ((*ub2)["label"].asString(), "channel 2 Ub");
    // The record was made with 220 V; phase b is expected one volt above that, so a mix-up with a
    // phase at the base value would show.
    EXPECT_FLOAT_EQ((*ub2)["points"][0][1].asFloat(), 221.0f);
    EXPECT_EQ((*series(ac, "channel_1_frequency"))["unit"].asString(), "Hz");

    q.type = "zemp-rc";
    const Json::Value rc = period(h.path(), q);
    ASSERT_EQ(rc["records"].size(), 1u);
    EXPECT_EQ(rc["records"][0]["series"].size(), 1u + 3u);
    // Modules are numbered from 1, so module 3 carries the third current given, 22 A; point 2 is
    // the row of the last round.
    EXPECT_FLOAT_EQ((*series(rc["records"][0], "module_3_output_current"))["points"][2][1].asFloat(), 22.0f);
}

TEST(HistorySeries, ALongPeriodIsThinnedToItsBoundAndKeepsItsExtremes) {
    History h("thin.db");
    const int rows = 5000;
    for (int i = 0; i < rows; ++i) {
        // A flat line with two single-row excursions: thinning that took every fiftieth row would
        // pass over both, as neither 1234 nor 4321 is a multiple of 50.
        float volts = 53.0f;
        if (i == 1234) volts = 40.0f;  // one short dip
        if (i == 4321) volts = 60.0f;  // one peak
        h.add(21, 5258, i, dc_record(21, volts, 1.0f));
    }
    Query q;
    q.device = 21;
    q.since = 0;
    q.until = rows;
    Limits limits;
    limits.maxPoints = 100;
    const Json::Value v = period(h.path(), q, limits);
    const Json::Value& r = v["records"][0];
    EXPECT_EQ(r["rows"].asInt(), rows);
    EXPECT_TRUE(r["thinned"].asBool());
    const Json::Value& points = (*series(r, "dc_voltage"))["points"];
    EXPECT_LE(points.size(), 100u);
    // The lower bound keeps the upper one from being met by throwing nearly everything away.
    EXPECT_GE(points.size(), 20u);
    // At least 100 rows a run for 5000 rows, thus about 50 runs, which leaves room for a lowest
    // and a highest point of each within the 100.
    EXPECT_GE(r["records_per_run"].asInt() * 50, rows);
    bool dip = false, peak = false;
    for (const Json::Value& p : points) {
        // Time and value are checked together: an extreme must stay at the second it was stored,
        // not move to the edge of its run.
        dip |= p[0].asInt() == 1234 && p[1].asFloat() == 40.0f;
        peak |= p[0].asInt() == 4321 && p[1].asFloat() == 60.0f;
    }
    EXPECT_TRUE(dip);
    EXPECT_TRUE(peak);
    // Strictly rising times also rule out one row appearing twice, as could happen where it is
    // both the lowest and the highest of its run.
    for (Json::ArrayIndex k = 1; k < points.size(); ++k) EXPECT_LT(points[k - 1][0].asInt(), points[k][0].asInt());

    // Many units: the series share a total bound.
    History many("many.db");
    std::vector<float> modules(200, 10.0f);
    for (int i = 0; i < 300; ++i) many.add(1, 5259, i, rc_record(1, 53.5f, modules));
    limits = Limits{};
    // Unthinned, 201 series of 300 rows would make 60300 points; the bound of 4020 leaves 20 for
    // each series on average.
    limits.maxTotalPoints = 201 * 20;
    q = Query{};
    q.device = 1;
    q.until = 1000;
    const Json::Value m = period(many.path(), q, limits);
    std::size_t total = 0;
    for (const Json::Value& s : m["records"][0]["series"]) total += s["points"].size();
    EXPECT_EQ(m["records"][0]["series"].size(), 201u);
    EXPECT_LE(total, limits.maxTotalPoints);
}

TEST_P(Indexed, AlarmsAreMarkedWhereTheRecordsRaiseAndClearThem) {
    History h("alarms.db");
    // The last three arguments set the low voltage alarm, fuse 1 and fuse 2. This row's alarm is
    // still there at 20, so it belongs to the state at the start and is no change.
    h.add(21, 5258, 10, dc_record(21, 53, 1, 0, 3, 0));  // fuse 1 blown before the period
    h.add(21, 5258, 20, dc_record(21, 53, 1, 0, 3, 0));
    h.add(21, 5258, 30, dc_record(21, 44, 1, 1, 3, 0));  // voltage low raised
    h.add(21, 5258, 40, dc_record(21, 44, 1, 1, 0, 0));  // fuse 1 cleared
    h.add(21, 5258, 50, dc_record(21, 53, 1, 0, 0, 3));  // low cleared, fuse 2 raised
    index(h);
    Query q;
    q.device = 21;
    q.since = 20;
    q.until = 100;
    Limits limits;
    const Json::Value v = period(h.path(), q, limits);
    const Json::Value& a = v["records"][0]["alarms"];
    ASSERT_EQ(a["active_at_start"].size(), 1u);
    EXPECT_EQ(a["active_at_start"][0]["text"].asString(), "直流1电池熔丝故障告警");
    std::vector<std::string> changes;
    for (const Json::Value& c : a["changes"])
        changes.push_back(std::to_string(c["time_s"].asInt()) + " " + c["change"].asString() + " " +
                          c["key"].asString() + " " + c["text"].asString());
    // Both fuses share the key DC_3, so only the text tells them apart. The two changes at 50 come
    // from a single record and are listed separately.
    EXPECT_EQ(changes,
              (std::vector<std::string>{"30 raised DC_0 输出电压过低告警", "40 cleared DC_3 直流1电池熔丝故障告警",
                                        "50 cleared DC_0 输出电压过低告警", "50 raised DC_3 直流2电池熔丝故障告警"}));
    EXPECT_EQ(a["changes"][0]["time"].asString(), "1970-01-01T00:00:30Z");

    limits.maxChanges = 1;
    const Json::Value cut = period(h.path(), q, limits);
    // Of the four changes above one is kept, and the other three must still be counted.
    EXPECT_EQ(cut["records"][0]["alarms"]["changes"].size(), 1u);
    EXPECT_EQ(cut["records"][0]["alarms"]["changes_left_out"].asInt(), 3);
}

TEST(HistorySeries, RecordsThatDoNotDecodeAreCountedAndPassedOver) {
    History h("odd.db");
    h.add(21, 5258, 1, dc_record(21, 53, 1));
    h.add(21, 5258, 2, Bytes(7, 0));   // cut short
    h.add(21, 5258, 3, Bytes());       // empty
    h.add(21, 9999, 4, Bytes(61, 0));  // not a record the programs know
    h.add(21, 5258, 5, dc_record(21, 54, 1));
    Query q;
    q.device = 21;
    q.until = 10;
    const Json::Value v = period(h.path(), q);
    ASSERT_EQ(v["records"].size(), 1u);
    // The short and the empty row count here; the one with data id 9999 does not, nor does it get
    // an entry of its own.
    EXPECT_EQ(v["records"][0]["undecodable"].asInt(), 2);
    EXPECT_EQ((*series(v["records"][0], "dc_voltage"))["points"].size(), 2u);
}

TEST(HistorySeries, MissingAndForeignFilesAreToldAndNeverCreated) {
    const std::string missing = temp_path("missing.db");
    std::remove(missing.c_str());
    const std::string foreign = temp_path("foreign.db");
    {
        // The scope closes the stream, so the text is on disk before it is read as a database.
        std::ofstream out(foreign);
        for (int i = 0; i < 100; ++i) out << "not a database at all\n";
    }
    struct Case {
        std::string path;
        Outcome outcome;
    } cases[] = {{"", Outcome::NoDatabase}, {missing, Outcome::NoDatabase}, {foreign, Outcome::Failed}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string json, error;
        Query q;
        q.until = 10;
        EXPECT_EQ(history_series::render(c.path, q, Limits{}, json, error), c.outcome);
        EXPECT_FALSE(error.empty());
        // On failure the caller gets a reason and no partial JSON.
        EXPECT_TRUE(json.empty());
    }
    // SQLite creates a missing file when opened with its default flags, so this looks at the path
    // after the failed read.
    EXPECT_NE(::access(missing.c_str(), F_OK), 0);
    std::remove(foreign.c_str());
}

}  // namespace
