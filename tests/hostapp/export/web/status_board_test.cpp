// The plant now as the status page reads it: the last published values with
// their units, the active alarms with their raise times (also those known from
// an earlier run), the plant's state (waiting, complete, stale after 61 s, a
// failing line), several plants apart, and devices forgotten after a reload.
#include <gtest/gtest.h>

#include <stdexcept>

#include "hostapp/events/event_fanout.h"
#include "hostapp/export/web/status_board.h"
#include "records_fixture.h"

using namespace hostapp;

namespace {

using namespace page_fixture;
using namespace std::chrono_literals;

class Device : public QORSPDevice {
public:
    Device(const char* type, unsigned id) {
        dataId_ = id;
        deviceType_ = type;
    }
    int LoadFromCache(const unsigned char*, int) override { return 0; }
    float Get_Value(unsigned int, const std::string&) const override { throw std::out_of_range("数据未提供"); }
};

// A board with clocks the test moves, and one plant's chain of sinks as zemp-host
// builds it: the alarm transitions, then the board.
struct Board {
    std::int64_t wallMs = 1797595200000;  // 2026-12-18T12:00:00Z
    StatusBoard::Clock::time_point now{std::chrono::hours(1000)};
    StatusBoard board{"north-1", [this] { return wallMs; }, [this] { return now; }};

    struct Plant {
        AlarmTracker tracker;
        std::unique_ptr<AlarmTransitionSink> chain;
    };
    std::vector<std::unique_ptr<Plant>> plants;

    EventSink& plant(const std::string& name = "", double intervalS = 5) {
        plants.push_back(std::make_unique<Plant>());
        Plant& p = *plants.back();
        p.tracker = AlarmTracker(name);
        p.chain = std::make_unique<AlarmTransitionSink>(p.tracker, [this] { return wallMs; });
        p.chain->add(board.plant(name, intervalS, p.tracker));
        return *p.chain;
    }
    void pass(std::chrono::seconds s) {
        now += s;
        wallMs += std::chrono::duration_cast<std::chrono::milliseconds>(s).count();
    }
    Json::Value json() const { return parse(board.json()); }
};

AlarmReport report(const char* key, const char* text, bool active) {
    AlarmReport r;
    r.kind = 3;
    r.key = key;
    r.alarmId = "06008";
    r.name = "输出电压过低告警";
    r.text = text;
    r.active = active;
    return r;
}

void round(EventSink& sink, long n, const char* result) { sink.round(RoundReport{n, result, 9, 100, true}); }

const Json::Value* value_of(const Json::Value& device, const std::string& group, const std::string& name) {
    for (const Json::Value& v : device["values"])
        if (v["group"].asString() == group && v["name"].asString() == name) return &v;
    return nullptr;
}

TEST(StatusBoard, ShowsTheLastPublishedValuesAndTheActiveAlarmsWithTheirRaiseTimes) {
    Board b;
    EventSink& sink = b.plant();
    Device dc("zemp-dc", 21), rc("zemp-rc", 1);
    const Bytes first = dc_record(21, 53.5f, 120.0f);
    sink.publish(dc, 5258, first.data(), static_cast<unsigned>(first.size()));
    const Bytes modules = rc_record(1, 54.0f, {20.0f, 21.5f});
    sink.publish(rc, 5259, modules.data(), static_cast<unsigned>(modules.size()));
    sink.alarm(dc, report("DC_0", "输出电压过低告警", true));
    sink.alarm(dc, report("DC_1", "输出电压过高告警", false));
    round(sink, 1, "complete");

    b.pass(5s);
    const Bytes second = dc_record(21, 44.0f, 118.0f, 1);
    sink.publish(dc, 5258, second.data(), static_cast<unsigned>(second.size()));
    sink.alarm(dc, report("DC_0", "输出电压过低告警", true));  // stays: its raise time stays
    sink.alarm(dc, report("DC_1", "输出电压过高告警", true));  // raised now
    round(sink, 2, "complete");

    const Json::Value v = b.json();
    EXPECT_EQ(v["site"].asString(), "north-1");
    EXPECT_EQ(v["stale_after_s"].asInt(), 61);
    EXPECT_EQ(v["refresh_s"].asInt(), 5);
    const Json::Value& p = v["plants"][0];
    EXPECT_EQ(p["state"].asString(), "ok");
    EXPECT_EQ(p["last_complete_round"].asString(), "2026-12-18T12:00:05.000Z");
    EXPECT_EQ(p["last_round"]["n"].asInt(), 2);
    ASSERT_EQ(p["devices"].size(), 2u);
    const Json::Value& d = p["devices"][0];
    EXPECT_EQ(d["type"].asString(), "zemp-dc");
    EXPECT_EQ(d["device"].asInt(), 21);
    EXPECT_FALSE(d["stale"].asBool());
    const Json::Value* u = value_of(d, "", "dc_voltage");
    ASSERT_TRUE(u);
    EXPECT_EQ((*u)["label"].asString(), "U");
    EXPECT_EQ((*u)["unit"].asString(), "V");
    EXPECT_FLOAT_EQ((*u)["value"].asFloat(), 44.0f);
    EXPECT_EQ((*u)["decimals"].asInt(), 1);
    EXPECT_FLOAT_EQ(d["fields"]["dc_current"].asFloat(), 118.0f);
    // Only the entries that came of a group: the record holds two fuse states.
    EXPECT_EQ((*value_of(d, "", "alert_m"))["value"].size(), 2u);
    ASSERT_EQ(d["alarms"].size(), 2u);
    EXPECT_EQ(d["alarms"][0]["key"].asString(), "DC_0");
    EXPECT_EQ(d["alarms"][0]["raised"].asString(), "2026-12-18T12:00:00.000Z");
    EXPECT_EQ(d["alarms"][1]["key"].asString(), "DC_1");
    EXPECT_EQ(d["alarms"][1]["raised_ms"].asInt64(), b.wallMs);
    const Json::Value* i2 = value_of(p["devices"][1], "module 2", "output_current");
    ASSERT_TRUE(i2);
    EXPECT_FLOAT_EQ((*i2)["value"].asFloat(), 21.5f);

    // A clear takes the alarm off.
    sink.alarm(dc, report("DC_0", "输出电压过低告警", false));
    EXPECT_EQ(b.json()["plants"][0]["devices"][0]["alarms"].size(), 1u);
}

// DC unit `device`'s low output voltage, known active from an earlier run since `raisedMs`.
AlarmTracker::Active low_voltage_known(unsigned device, std::int64_t raisedMs) {
    AlarmTracker::Active a;
    a.deviceType = "zemp-dc";
    a.device = device;
    a.kind = 3;
    a.key = "DC_0";
    a.alarmId = "06008";
    a.name = "输出电压过低告警";
    a.text = "输出电压过低告警";
    a.raisedMs = raisedMs;
    return a;
}

TEST(StatusBoard, AlarmsKnownFromAnEarlierRunShowWithTheirOldRaiseTimeAfterTheNextRound) {
    Board b;
    EventSink& sink = b.plant();
    b.plants[0]->tracker.restore({low_voltage_known(21, b.wallMs - 3600000)});
    Device dc("zemp-dc", 21);
    const Bytes r = dc_record(21, 44.0f, 1.0f, 1);
    sink.publish(dc, 5258, r.data(), static_cast<unsigned>(r.size()));
    sink.alarm(dc, report("DC_0", "输出电压过低告警", true));  // no change: nothing raised
    round(sink, 1, "complete");
    const Json::Value alarms = b.json()["plants"][0]["devices"][0]["alarms"];
    ASSERT_EQ(alarms.size(), 1u);
    EXPECT_EQ(alarms[0]["raised"].asString(), "2026-12-18T11:00:00.000Z");
}

// A round takes the devices' lists again only when an alarm changed or a
// device came: a device first heard in a later round, with an alarm active
// from an earlier run that its report finds still active (no change), shows it
// after that round; so does a device that came back after a reload.
TEST(StatusBoard, ADeviceFirstHeardInALaterRoundShowsItsAlarmsKnownFromAnEarlierRun) {
    Board b;
    EventSink& sink = b.plant();
    b.plants[0]->tracker.restore({low_voltage_known(22, b.wallMs - 3600000)});
    Device first("zemp-dc", 21), later("zemp-dc", 22);
    const Bytes r21 = dc_record(21, 53.5f, 1.0f), r22 = dc_record(22, 44.0f, 1.0f, 1);
    auto device_alarms = [&](unsigned id) {
        const Json::Value v = b.json();
        for (const Json::Value& d : v["plants"][0]["devices"])
            if (d["device"].asUInt() == id) return d["alarms"];
        return Json::Value(Json::nullValue);
    };
    for (long n = 1; n <= 3; ++n) {
        sink.publish(first, 5258, r21.data(), static_cast<unsigned>(r21.size()));
        sink.alarm(first, report("DC_0", "输出电压过低告警", false));
        if (n >= 3) {
            sink.publish(later, 5258, r22.data(), static_cast<unsigned>(r22.size()));
            sink.alarm(later, report("DC_0", "输出电压过低告警", true));
        }
        round(sink, n, "complete");
        b.pass(5s);
    }
    Json::Value alarms = device_alarms(22);
    ASSERT_EQ(alarms.size(), 1u);
    EXPECT_EQ(alarms[0]["raised"].asString(), "2026-12-18T11:00:00.000Z");

    // After a reload the devices come again, as many as before.
    sink.reconfigured();
    sink.publish(later, 5258, r22.data(), static_cast<unsigned>(r22.size()));
    sink.publish(first, 5258, r21.data(), static_cast<unsigned>(r21.size()));
    sink.alarm(later, report("DC_0", "输出电压过低告警", true));
    round(sink, 4, "complete");
    alarms = device_alarms(22);
    ASSERT_EQ(alarms.size(), 1u);
    EXPECT_EQ(alarms[0]["raised"].asString(), "2026-12-18T11:00:00.000Z");
}

TEST(StatusBoard, ThePlantsStateTellsWaitingCompleteStaleAndAFailingLine) {
    struct Step {
        std::chrono::seconds pass;
        const char* round;  // nullptr: none
        const char* error;  // a line failure reported before the round
        const char* state;
        bool deviceStale;
        const char* text;  // part of the state's text
    };
    const Step steps[] = {
        {0s, nullptr, nullptr, "waiting", true, "first complete round"},
        {60s, nullptr, nullptr, "waiting", true, "first complete round"},
        {1s, nullptr, nullptr, "stale", true, "since zemp-host started, 61 s ago"},
        {0s, "complete", nullptr, "ok", false, "Rounds complete"},
        {60s, nullptr, nullptr, "ok", false, "Rounds complete"},
        {1s, nullptr, nullptr, "stale", true, "no complete round for 61 s"},
        {1s, "timeout", "no answer to CID2 42", "failing", true, "no answer to CID2 42 (1 round failed in a row)"},
        {5s, "timeout", "no answer to CID2 42", "failing", true, "(2 rounds failed in a row)"},
        {5s, "complete", nullptr, "ok", false, "Rounds complete"},
        {5s, "stalled", nullptr, "failing", false, "round stalled (1 round failed in a row)"},
    };
    Board b;
    EventSink& sink = b.plant("", 5);
    Device dc("zemp-dc", 21);
    sink.restore(dc, 61, true);  // known from the history, values not yet polled
    long n = 0;
    for (const Step& s : steps) {
        b.pass(s.pass);
        if (s.error) sink.error(ErrorReport::timeout(0x42, 0x42, s.error));
        if (s.round) {
            if (std::string(s.round) == "complete") {
                const Bytes r = dc_record(21, 53.5f, 1.0f);
                sink.publish(dc, 5258, r.data(), static_cast<unsigned>(r.size()));
            }
            round(sink, ++n, s.round);
        }
        const Json::Value p = b.json()["plants"][0];
        SCOPED_TRACE(p.toStyledString());
        EXPECT_EQ(p["state"].asString(), s.state);
        EXPECT_NE(p["state_text"].asString().find(s.text), std::string::npos);
        ASSERT_EQ(p["devices"].size(), 1u);
        EXPECT_EQ(p["devices"][0]["stale"].asBool(), s.deviceStale);
    }
}

TEST(StatusBoard, PlantsOfOneProcessStayApartAndAReloadForgetsTheirDevices) {
    Board b;
    EventSink& north = b.plant("north", 1);
    EventSink& south = b.plant("south", 30);
    Device a("zemp-dc", 21), c("zemp-dc", 21);
    const Bytes ra = dc_record(21, 50.0f, 1.0f), rc = dc_record(21, 51.0f, 1.0f);
    north.publish(a, 5258, ra.data(), static_cast<unsigned>(ra.size()));
    south.publish(c, 5258, rc.data(), static_cast<unsigned>(rc.size()));
    south.alarm(c, report("DC_0", "输出电压过低告警", true));
    EXPECT_EQ(b.board.plants(), (std::vector<std::string>{"north", "south"}));
    Json::Value v = b.json();
    EXPECT_EQ(v["refresh_s"].asInt(), 1);
    ASSERT_EQ(v["plants"].size(), 2u);
    EXPECT_EQ(v["plants"][0]["name"].asString(), "north");
    EXPECT_FLOAT_EQ(v["plants"][0]["devices"][0]["fields"]["dc_voltage"].asFloat(), 50.0f);
    EXPECT_EQ(v["plants"][0]["devices"][0]["alarms"].size(), 0u);
    EXPECT_FLOAT_EQ(v["plants"][1]["devices"][0]["fields"]["dc_voltage"].asFloat(), 51.0f);
    EXPECT_EQ(v["plants"][1]["devices"][0]["alarms"].size(), 1u);

    south.reconfigured();
    v = b.json();
    EXPECT_EQ(v["plants"][0]["devices"].size(), 1u);
    EXPECT_EQ(v["plants"][1]["devices"].size(), 0u);
}

}  // namespace
