// What the subagent serves, built from a plant's view and its health: values
// scaled as the MIB says, the sensors' types and states, the entities contained
// in each other, and the alarms and line events as notifications that a manager
// can match, their queue bounded with one notice for what it dropped.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "hostapp/export/snmp/snmp_view.h"
#include "records_fixture.h"

namespace {

using namespace hostapp::snmp;
using page_fixture::ac_record;
using page_fixture::dc_record;
using page_fixture::rc_record;

Oid at(const Oid& prefix, std::initializer_list<std::uint32_t> tail) {
    Oid o = prefix;
    o.insert(o.end(), tail);
    return o;
}

const Var& get(const Objects& objects, const Oid& oid) {
    static const Var none{};
    const auto it = objects.find(oid);
    EXPECT_NE(it, objects.end()) << "no object at the OID";
    return it == objects.end() ? none : it->second;
}

std::shared_ptr<PlantView> view_of(std::vector<DeviceRecord> devices) {
    auto v = std::make_shared<PlantView>();
    v->devices = std::move(devices);
    return v;
}

PlantHealth health(const std::vector<DeviceRecord>& devices, LineState line, bool fresh) {
    PlantHealth h;
    h.line = line;
    for (const DeviceRecord& d : devices) h.devices.push_back({d.type, d.dataId, 1798761600000, fresh});
    return h;
}

// The sensor rows by their descriptions.
std::map<std::string, std::uint32_t> sensors_by_name(const Objects& o) {
    std::map<std::string, std::uint32_t> out;
    for (const auto& [oid, v] : o)
        if (oid.size() == kEntPhysicalEntry.size() + 2 &&
            std::equal(kEntPhysicalEntry.begin(), kEntPhysicalEntry.end(), oid.begin()) &&
            oid[kEntPhysicalEntry.size()] == 2)
            out[v.octets] = oid.back();
    return out;
}

std::vector<DeviceRecord> plant_devices() {
    page_fixture::Bytes ac = ac_record(11, 2, 229.96f, 49.987f);
    page_fixture::Bytes dc = dc_record(21, 53.54f, -12.34f);
    page_fixture::put_f32(dc, records::kDc, "user_p", std::nanf(""), 0);
    page_fixture::put_u8(dc, records::kDc, "p_count", 1);
    return {{"zemp-ac", 11, 5257, ac}, {"zemp-dc", 21, 5258, dc}, {"zemp-rc", 1, 5259, rc_record(1, 53.5f, {25.0f})}};
}

TEST(SnmpObjects, ValuesAreScaledAsTheMibSaysAndTheSensorsTellTheirTypes) {
    const std::vector<DeviceRecord> devices = plant_devices();
    const Objects o =
        build_objects({{1, "north", view_of(devices)}}, {{"north", health(devices, LineState::Answering, true)}});
    const auto sensors = sensors_by_name(o);
    struct Case {
        const char* sensor;
        std::int64_t scaled;
        int precision;
        int type;
        const char* units;
        int oper;
    } cases[] = {
        {"north zemp-ac 11 channel 1 Ua", 2300, 1, 3, "V", 1},  // 229.96 V: 2300 decivolts, AC
        {"north zemp-ac 11 channel 2 Uc", 2310, 1, 3, "V", 1},  // the second channel is a volt higher
        {"north zemp-ac 11 channel 1 f", 4999, 2, 7, "Hz", 1},  // hundredths of a hertz
        {"north zemp-ac 11 Ia", 100, 1, 5, "A", 1},             // the unit's own current
        {"north zemp-dc 21 U", 535, 1, 4, "V", 1},              // DC volts
        {"north zemp-dc 21 I", -123, 1, 5, "A", 1},             // a current that flows back stays negative
        {"north zemp-dc 21 user 1", 0, 1, 1, "", 3},            // absent: nonoperational, other type
        {"north zemp-rc 1 module 1 I", 250, 1, 5, "A", 1},
        {"north zemp-rc 1 U", 535, 1, 4, "V", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sensor);
        ASSERT_EQ(sensors.count(c.sensor), 1u);
        const std::uint32_t i = sensors.at(c.sensor);
        EXPECT_EQ(get(o, at(kEntPhySensorEntry, {1, i})).number, c.type);
        EXPECT_EQ(get(o, at(kEntPhySensorEntry, {2, i})).number, 9);  // units
        EXPECT_EQ(get(o, at(kEntPhySensorEntry, {3, i})).number, c.precision);
        EXPECT_EQ(get(o, at(kEntPhySensorEntry, {4, i})).number, c.scaled);
        EXPECT_EQ(get(o, at(kEntPhySensorEntry, {5, i})).number, c.oper);
        EXPECT_EQ(get(o, at(kEntPhySensorEntry, {6, i})).octets, c.units);
        EXPECT_EQ(get(o, at(kEntPhysicalEntry, {5, i})).number, 8);  // sensor
    }
    // The value table says the same of the DC unit's voltage, its first value.
    const Oid v = zemp_oid({kObjects, kValueTable, 1});
    EXPECT_EQ(get(o, at(v, {kValueField, 1, 2, 1})).octets, "dc_voltage");
    EXPECT_EQ(get(o, at(v, {kValueScaled, 1, 2, 1})).number, 535);
    EXPECT_EQ(get(o, at(v, {kValueScale, 1, 2, 1})).number, -1);
    EXPECT_EQ(get(o, at(v, {kValueUnits, 1, 2, 1})).octets, "V");
    EXPECT_EQ(get(o, at(v, {kValuePresent, 1, 2, 1})).number, 1);
    // Only the one user value the record counts is there, and it is absent.
    const std::uint32_t user = 3;  // after U and I
    EXPECT_EQ(get(o, at(v, {kValueField, 1, 2, user})).octets, "user_p");
    EXPECT_EQ(get(o, at(v, {kValuePresent, 1, 2, user})).number, 2);
    EXPECT_EQ(o.count(at(v, {kValueField, 1, 2, user + 1})), 0u);
}

TEST(SnmpObjects, TheSensorsStateFollowsTheLineAndTheRecordsFreshness) {
    const std::vector<DeviceRecord> devices = plant_devices();
    struct Case {
        const char* what;
        LineState line;
        bool fresh;
        bool withHealth;
        int oper;       // of a present value
        int lineState;  // zempPlantLineState
    } cases[] = {
        {"answering, fresh", LineState::Answering, true, true, 1, 2},
        {"line failing", LineState::Failing, true, true, 2, 3},
        {"line stale", LineState::Stale, true, true, 2, 4},
        {"record old", LineState::Answering, false, true, 2, 2},
        {"health unknown", LineState::Starting, false, false, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::map<std::string, PlantHealth> h;
        if (c.withHealth) h["north"] = health(devices, c.line, c.fresh);
        const Objects o = build_objects({{1, "north", view_of(devices)}}, h);
        const std::uint32_t i = sensors_by_name(o).at("north zemp-dc 21 U");
        EXPECT_EQ(get(o, at(kEntPhySensorEntry, {5, i})).number, c.oper);
        EXPECT_EQ(get(o, zemp_oid({kObjects, kPlantTable, 1, kPlantLineState, 1})).number, c.lineState);
        EXPECT_EQ(get(o, zemp_oid({kObjects, kDeviceTable, 1, kDeviceFresh, 1, 2})).number, c.oper == 1 ? 1 : 2);
        // An absent value stays nonoperational whatever the line does.
        EXPECT_EQ(get(o, at(kEntPhySensorEntry, {5, sensors_by_name(o).at("north zemp-dc 21 user 1")})).number, 3);
    }
}

TEST(SnmpObjects, EverySensorIsContainedInItsUnitItsDeviceAndItsPlant) {
    const std::vector<DeviceRecord> devices = plant_devices();
    const Objects o = build_objects({{1, "north", view_of(devices)}, {2, "south", view_of(devices)}}, {});
    const auto contained = [&](std::uint32_t i) { return get(o, at(kEntPhysicalEntry, {4, i})).number; };
    const auto name = [&](std::int64_t i) {
        return get(o, at(kEntPhysicalEntry, {2, static_cast<std::uint32_t>(i)})).octets;
    };
    const auto sensors = sensors_by_name(o);
    // A channel's sensor: channel, AC unit, plant, nothing.
    std::int64_t up = contained(sensors.at("north zemp-ac 11 channel 2 Ua"));
    EXPECT_EQ(name(up), "north zemp-ac 11 channel 2");
    up = contained(static_cast<std::uint32_t>(up));
    EXPECT_EQ(name(up), "north zemp-ac 11");
    up = contained(static_cast<std::uint32_t>(up));
    EXPECT_EQ(name(up), "north");
    EXPECT_EQ(get(o, at(kEntPhysicalEntry, {5, static_cast<std::uint32_t>(up)})).number, 3);  // chassis
    EXPECT_EQ(contained(static_cast<std::uint32_t>(up)), 0);
    // Two plants of the same devices: every entity has a number of its own, and
    // the second plant's sensors are in the second plant.
    std::set<std::string> plants;
    for (const auto& [oid, v] : o)
        if (oid.size() == kEntPhysicalEntry.size() + 2 && oid[kEntPhysicalEntry.size()] == 5 && v.number == 3)
            plants.insert(name(oid.back()));
    EXPECT_EQ(plants, (std::set<std::string>{"north", "south"}));
    EXPECT_EQ(sensors.count("south zemp-ac 11 channel 2 Ua"), 1u);
    // A plant's entities keep their numbers when another plant's devices change.
    std::vector<DeviceRecord> fewer = devices;
    fewer.pop_back();
    const auto again =
        sensors_by_name(build_objects({{1, "north", view_of(fewer)}, {2, "south", view_of(devices)}}, {}));
    EXPECT_EQ(again.at("south zemp-ac 11 channel 2 Ua"), sensors.at("south zemp-ac 11 channel 2 Ua"));
    EXPECT_EQ(again.count("north zemp-rc 1 U"), 0u);
    // The sibling positions under one parent are distinct.
    std::map<std::int64_t, std::set<std::int64_t>> positions;
    std::size_t entities = 0;
    for (const auto& [oid, v] : o)
        if (oid.size() == kEntPhysicalEntry.size() + 2 && oid[kEntPhysicalEntry.size()] == 6) {
            ++entities;
            if (contained(oid.back()) != 0) {
                EXPECT_TRUE(positions[contained(oid.back())].insert(v.number).second) << name(oid.back());
            }
        }
    EXPECT_GT(entities, 40u);
}

hostapp::AlarmChange change(bool raised, const std::string& key, const char* severity, std::int64_t raisedMs) {
    hostapp::AlarmChange c;
    c.deviceType = "zemp-dc";
    c.device = 21;
    c.kind = 3;
    c.key = key;
    c.alarmId = "06008";
    c.name = "输出电压过低告警";
    c.text = c.name;
    c.raised = raised;
    c.raisedMs = raisedMs;
    c.timeMs = raisedMs + (raised ? 0 : 5000);
    c.severity = severity;
    return c;
}

TEST(SnmpSink, AClearCarriesItsRaisesIdentityAndTheLineIsLostOncePerOutage) {
    SnmpModel model(100);
    hostapp::AlarmTracker tracker("north");
    SnmpSink sink(model, "north", tracker, [] { return std::int64_t{1798761600000}; });
    sink.alarmChange(change(true, "DC_0", "critical", 1798761600000));
    sink.alarmChange(change(true, "DC_1", "minor", 1798761601000));
    sink.alarmChange(change(false, "DC_0", "critical", 1798761600000));
    for (int i = 0; i < 3; ++i) sink.error(hostapp::ErrorReport::of("timeout", "no answer"));
    sink.error(hostapp::ErrorReport::of("frame", "bad checksum"));  // not the line
    hostapp::RoundReport complete;
    complete.result = "complete";
    sink.round(complete);
    sink.round(complete);

    const std::vector<Notification> n = model.takeQueued();
    ASSERT_EQ(n.size(), 5u);
    EXPECT_EQ(n[0].kind, kAlarmRaised);
    EXPECT_EQ(n[1].kind, kAlarmRaised);
    EXPECT_EQ(n[2].kind, kAlarmCleared);
    EXPECT_EQ(n[3].kind, kLineLost);
    EXPECT_EQ(n[4].kind, kLineRestored);
    // The clear's objects are the raise's, instance and values alike.
    EXPECT_EQ(notification_objects(n[2]).size(), notification_objects(n[0]).size());
    for (std::size_t i = 0; i < notification_objects(n[0]).size(); ++i) {
        EXPECT_EQ(notification_objects(n[2])[i].first, notification_objects(n[0])[i].first);
        EXPECT_EQ(notification_objects(n[2])[i].second.octets, notification_objects(n[0])[i].second.octets);
        EXPECT_EQ(notification_objects(n[2])[i].second.number, notification_objects(n[0])[i].second.number);
    }
    EXPECT_EQ(n[0].alarm.severity, 3);  // critical
    EXPECT_EQ(n[1].alarm.severity, 5);  // minor
    EXPECT_NE(n[0].alarm.index, n[1].alarm.index);
    EXPECT_EQ(n[0].alarm.nameEn, "Output voltage low alarm");
    // Only the alarm still active is in the table.
    const Objects o = build_objects(model.plants(), {});
    const Oid sev = zemp_oid({kObjects, kAlarmTable, 1, kAlarmSeverity, 1});
    EXPECT_EQ(o.count(at(sev, {n[0].alarm.index})), 0u);
    EXPECT_EQ(get(o, at(sev, {n[1].alarm.index})).number, 5);
}

// A reload that brings other severities: the active alarm's row tells the one in
// use now, as every other outlet does.
TEST(SnmpSink, AnActiveAlarmsRowTakesTheSeverityAReloadBrings) {
    SnmpModel model(100);
    hostapp::AlarmTracker tracker("north");
    hostapp::HealthBoard board;
    SnmpSink sink(
        model, "north", tracker, [] { return std::int64_t{1798761600000}; }, &board);
    sink.alarmChange(change(true, "DC_0", "critical", 1798761600000));
    const Oid sev = zemp_oid({kObjects, kAlarmTable, 1, kAlarmSeverity, 1});
    const std::uint32_t row = model.takeQueued().at(0).alarm.index;
    sink.reconfigured();
    EXPECT_EQ(get(build_objects(model.plants(), {}), at(sev, {row})).number, 3);  // critical, as raised

    Json::Value overrides;
    overrides["06008"] = "minor";
    std::vector<settings::Fault> faults;
    board.setSeverities(records::AlarmSeverities::read(overrides, "alarm_severity", faults));
    ASSERT_TRUE(faults.empty());
    sink.reconfigured();
    EXPECT_EQ(get(build_objects(model.plants(), {}), at(sev, {row})).number, 5);  // minor
}

TEST(SnmpModel, AFullQueueDropsItsOldestAndSaysHowManyOnce) {
    SnmpModel model(3);
    model.addPlant("north");
    for (std::uint32_t i = 1; i <= 5; ++i) {
        Notification n;
        n.alarm.index = i;
        model.notify(n);
    }
    std::vector<Notification> out = model.takeQueued();
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].kind, kDropped);
    EXPECT_EQ(out[0].dropped, 2u);
    for (std::uint32_t i = 1; i < 4; ++i) EXPECT_EQ(out[i].alarm.index, i + 2) << "in order, the newest kept";
    EXPECT_TRUE(model.takeQueued().empty());  // told once
}

}  // namespace
