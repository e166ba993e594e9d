// Whole rounds of both polling cycles against the simulated plant, in-process:
// every request the master writes goes to the plant, and the plant's answer goes
// back to the master's engine as received bytes. The rounds must complete and the
// published blobs must carry the scenario's values.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "common/packed.h"
#include "records/record_alarms.h"
#include "testhost/recording_host.h"
#include "master/pmbus_power.h"
#include "master/zemp.h"
#include "sim/plant.h"

namespace {

using sim::FaultKind;

// Children whose analog and parameter decoders are the templates' floating-point
// ones, the data sets the template's own cycle asks for.
struct FloatAc : ZEMP_AC {
    int parse40_41(const unsigned char* p, int len) override { return ZEMP_AC::Base::parse40_41(p, len); }
};
struct FloatDc : ZEMP_DC {
    using ZEMP_DC::ZEMP_DC;
    int parse42_41(const unsigned char* p, int len) override {
        return PMBusPowerDC<tele_c_zemp_dc, 5258>::parse42_41(p, len);
    }
};
struct FloatRc : ZEMP_RC {
    using Base = PMBusPowerRC<tele_c_zemp_rc, tele_c_zemp_rc_channel, 5259>;
    int parse41_41(const unsigned char* p, int len) override { return Base::parse41_41(p, len); }
    int parse40_46(const unsigned char* p, int len) override { return Base::parse40_46(p, len); }
    int parse42_46(const unsigned char* p, int len) override { return Base::parse42_46(p, len); }
};
using FloatMaster = PMBusPower<FloatAc, FloatDc, FloatRc>;

// The blob each device published since the host's calls were last cleared, by
// device data id.
std::map<std::uint32_t, std::vector<unsigned char>> blobs_of(const RecordingHost& host) {
    std::map<std::uint32_t, std::vector<unsigned char>> out;
    for (const HostCall& c : host.of(HostCall::Kind::Publish)) {
        std::uint32_t id = 0;
        if (c.bytes.size() >= 4) std::memcpy(&id, c.bytes.data(), 4);
        out[id] = c.bytes;
    }
    return out;
}

// The children's log lines, not the master's.
std::vector<std::string> child_logs(const RecordingHost& host) {
    std::vector<std::string> out;
    for (const std::string& t : host.logTexts())
        if (t.rfind("PMBusPower:", 0) != 0) out.push_back(t);
    return out;
}

// A master on a line to the plant.
template <typename Master>
class Line {
public:
    Line(RecordingHost& host, Master& master, sim::Plant& plant) : host_(host), m_(master), plant_(plant) {}

    // One round: true when it ended with every child's publication. The calls of
    // the round stay in the host for inspection.
    bool round() {
        host_.clear();
        // The template's cycle waits 2 s after the last update; this clock is ours.
        m_.lastUpdate_ = boost::posix_time::second_clock::local_time() - boost::posix_time::seconds(10);
        if (m_.RefreshStatus() != 1) return false;
        for (std::size_t answered = 0; answered < 30;) {
            const std::vector<std::string> frames = host_.writtenFrames();
            if (frames.size() == answered) break;  // nothing outstanding: the round stalled
            const std::string reply = plant_.answer(frames[answered++]);
            std::vector<unsigned char> bytes(reply.begin(), reply.end());
            if (!bytes.empty()) m_.process(bytes.data(), static_cast<unsigned>(bytes.size()));
            if (!host_.of(HostCall::Kind::LineReset).empty()) break;
        }
        return host_.of(HostCall::Kind::Publish).size() == expectedPublications();
    }

    std::size_t requests() const { return host_.writtenFrames().size(); }

    // The blob each device published in the round, by device data id.
    std::map<std::uint32_t, std::vector<unsigned char>> blobs() const { return blobs_of(host_); }

private:
    std::size_t expectedPublications() const { return m_.acDevices_.size() + m_.dcDevices_.size() + 1; }

    RecordingHost& host_;
    Master& m_;
    sim::Plant& plant_;
};

template <typename Record>
Record record_at(const std::vector<unsigned char>& blob, std::size_t offset) {
    Record r{};
    if (blob.size() >= offset + sizeof r) std::memcpy(&r, blob.data() + offset, sizeof r);
    return r;
}

float float_at(const void* rec, std::size_t offset) {
    float f;
    std::memcpy(&f, static_cast<const unsigned char*>(rec) + offset, sizeof f);
    return f;
}

// The blobs carry the scenario's values; `floats` is the template's cycle, which
// keeps the DC parameters' user values as the plant's 4-byte floats.
void expect_scenario(const sim::Scenario& s, const std::map<std::uint32_t, std::vector<unsigned char>>& blobs,
                     bool floats) {
    for (const sim::AcUnit& u : s.ac) {
        SCOPED_TRACE("AC unit " + std::to_string(u.data_id));
        ASSERT_EQ(blobs.count(u.data_id), 1u);
        const auto& blob = blobs.at(u.data_id);
        ASSERT_EQ(blob.size(), 33 + 36 * u.channels.size());
        const auto h = record_at<tele_c_zemp_ac>(blob, 0);
        EXPECT_FLOAT_EQ(float(h.current_a), u.current_a);
        EXPECT_FLOAT_EQ(float(h.current_b), u.current_b);
        EXPECT_FLOAT_EQ(float(h.current_c), u.current_c);
        EXPECT_EQ(h.channel_count, u.channels.size());
        EXPECT_EQ(h.current_a_alert, u.current_a_state);
        EXPECT_EQ(h.current_b_alert, u.current_b_state);
        EXPECT_EQ(h.current_c_alert, u.current_c_state);
        if (floats) {  // only the template's cycle asks for the AC switch states
            EXPECT_EQ(h.airlock_count, u.breakers.size());
            EXPECT_EQ(h.airlock_state[0], u.breakers.at(0));
            EXPECT_EQ(std::vector<std::uint8_t>(h.switch_user_state, h.switch_user_state + 3), u.user_switches);
        }
        for (std::size_t k = 0; k < u.channels.size(); ++k) {
            const sim::AcChannel& c = u.channels[k];
            const auto r = record_at<tele_c_zemp_ac_channel>(blob, 33 + 36 * k);
            EXPECT_FLOAT_EQ(float(r.voltage_a), c.voltage_a) << k;
            EXPECT_FLOAT_EQ(float(r.voltage_b), c.voltage_b) << k;
            EXPECT_FLOAT_EQ(float(r.voltage_c), c.voltage_c) << k;
            EXPECT_FLOAT_EQ(float(r.frequency), c.frequency) << k;
            EXPECT_EQ(r.analog_user_count, c.user_values.size());
            EXPECT_FLOAT_EQ(float_at(&r, offsetof(tele_c_zemp_ac_channel, analog_user_value)), c.user_values.at(0));
            EXPECT_EQ(r.voltage_a_state, c.voltage_a_state);
            EXPECT_EQ(r.frequency_state, c.frequency_state);
            EXPECT_EQ(std::vector<std::uint8_t>(r.alarm_user_state, r.alarm_user_state + 10), c.user_alarms);
        }
    }
    for (const sim::DcUnit& u : s.dc) {
        SCOPED_TRACE("DC unit " + std::to_string(u.data_id));
        ASSERT_EQ(blobs.count(u.data_id), 1u);
        ASSERT_EQ(blobs.at(u.data_id).size(), 61u);
        const auto d = record_at<tele_c_zemp_dc>(blobs.at(u.data_id), 0);
        EXPECT_FLOAT_EQ(float(d.dc_voltage), u.voltage);
        EXPECT_FLOAT_EQ(float(d.dc_current), u.current);
        EXPECT_EQ(d.p_count, u.user_values.size());
        for (std::size_t i = 0; i < u.user_values.size(); ++i)
            EXPECT_FLOAT_EQ(float_at(&d, offsetof(tele_c_zemp_dc, user_p) + 4 * i), u.user_values[i]) << i;
        EXPECT_EQ(d.dc_state, u.state);
        EXPECT_EQ(d.alert_m_count, u.fuses.size());
        EXPECT_EQ(d.alert_m[1], u.fuses.at(1));
        EXPECT_EQ(d.alert_p_count, u.user_alarms.size());
    }
    ASSERT_EQ(blobs.count(s.data_id), 1u);
    const auto& blob = blobs.at(s.data_id);
    ASSERT_EQ(blob.size(), 61 + 19 * s.rectifier.modules.size());
    const auto h = record_at<tele_c_zemp_rc>(blob, 0);
    for (int i = 0; i < 5; ++i)
        EXPECT_FLOAT_EQ(float_at(&h, offsetof(tele_c_zemp_rc, ac_param) + 4 * i), s.ac_params.values[i]) << i;
    for (int i = 0; i < 2; ++i)
        EXPECT_FLOAT_EQ(float_at(&h, offsetof(tele_c_zemp_rc, dc_param) + 4 * i), s.dc_params.values[i]) << i;
    EXPECT_EQ(h.dc_user_count, s.dc_params.user_values.size());
    sim::Bytes userParams;
    for (double v : s.dc_params.user_values)
        sim::put_value(userParams, v, sim::kScaleParam, floats ? sim::Encoding::Float : sim::Encoding::Fixed);
    userParams.resize(16);
    EXPECT_EQ(sim::Bytes(h.dc_user_param, h.dc_user_param + 16), userParams);
    EXPECT_FLOAT_EQ(float(h.output_voltage), s.rectifier.output_voltage);
    EXPECT_EQ(h.module_count, s.rectifier.modules.size());
    for (std::size_t k = 0; k < s.rectifier.modules.size(); ++k) {
        const sim::RcModule& m = s.rectifier.modules[k];
        const auto r = record_at<tele_c_zemp_rc_channel>(blob, 61 + 19 * k);
        EXPECT_FLOAT_EQ(float(r.output_current), m.current) << k;
        EXPECT_FLOAT_EQ(float(r.user_analog), m.user_values.at(0)) << k;
        EXPECT_EQ(std::vector<std::uint8_t>(r.switch_state, r.switch_state + 3),
                  std::vector<std::uint8_t>(m.switches.begin(), m.switches.end()));
        EXPECT_EQ(r.user_status, m.user_status.at(0));
        EXPECT_EQ(r.fault_state, m.fault);
        EXPECT_EQ(std::vector<std::uint8_t>(r.user_alarm, r.user_alarm + 3), m.user_alarms);
    }
}

// The active alarms of a round, as "key text".
std::set<std::string> active_alarms(const RecordingHost& host) {
    std::set<std::string> out;
    for (const AlarmReport& a : host.alarms())
        if (a.active) out.insert(a.key + " " + a.text);
    return out;
}

const std::set<std::string> kDefaultAlarms = {
    "AC_0 交流屏1输入线/相电压AB/A",     "AC_16 其他告警",
    "p40_44_1 第2路交流输入环境温度",    "DC_0 输出电压过低告警",
    "DC_3 直流2电池熔丝故障告警",        "RC_0 模块2整流模块故障告警",
    "DUZE_RC_1 第3整流模块通讯故障告警",
};

class FixedPointRounds : public ::testing::Test {
protected:
    void make(sim::Scenario s) {
        scenario = s;
        plant = std::make_unique<sim::Plant>(s);
        master = std::make_shared<ZEMP>();
        master->Init(host.controller(), s.data_id, Json::Value(Json::objectValue));
        ASSERT_TRUE(master->InitSetting(sim::host_config(s)));
        line = std::make_unique<Line<ZEMP>>(host, *master, *plant);
    }

    RecordingHost host;
    ScopedHostServices scope{host};
    sim::Scenario scenario;
    std::unique_ptr<sim::Plant> plant;
    std::shared_ptr<ZEMP> master;
    std::unique_ptr<Line<ZEMP>> line;
};

TEST_F(FixedPointRounds, CompleteWithTheScenariosValuesAndAlarms) {
    make(sim::default_scenario());
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(line->round());
        EXPECT_EQ(line->requests(), 9u);
        expect_scenario(scenario, line->blobs(), false);
        EXPECT_EQ(active_alarms(host), kDefaultAlarms);
        EXPECT_EQ(host.logTexts(), std::vector<std::string>{});
    }
    EXPECT_EQ(plant->requests(), 18u);
}

TEST_F(FixedPointRounds, EveryFaultIsSurvivedByTheNextRound) {
    // The fault hits the second round's rectifier analog request (request 12).
    for (int k = 0; k < sim::kFaultKinds; ++k) {
        const auto kind = static_cast<FaultKind>(k);
        SCOPED_TRACE(sim::fault_name(kind));
        host.clear();
        sim::Scenario s = sim::default_scenario();
        s.faults.at = {{12, kind}};
        make(s);
        ASSERT_TRUE(line->round());
        // Noise before a good frame costs nothing; every other fault stops the round.
        EXPECT_EQ(line->round(), kind == FaultKind::Garbage);
        ASSERT_TRUE(line->round());
        expect_scenario(scenario, line->blobs(), false);
        EXPECT_EQ(plant->injected(), (std::map<std::string, unsigned>{{sim::fault_name(kind), 1}}));
    }
}

// The alarms read back from a published record are the ones its device reported
// active in that round, in the same order: what the history page marks is what
// was raised. Each case sets the plant's states another way.
TEST_F(FixedPointRounds, PublishedRecordsHoldTheAlarmsTheirDevicesReported) {
    struct Case {
        const char* name;
        void (*apply)(sim::Scenario&);
    };
    const Case cases[] = {
        {"the built-in plant", [](sim::Scenario&) {}},
        {"every state at rest",
         [](sim::Scenario& s) {
             for (sim::AcUnit& u : s.ac) {
                 u.current_a_state = u.current_b_state = u.current_c_state = 0;
                 for (sim::AcChannel& c : u.channels) {
                     c.voltage_a_state = c.voltage_b_state = c.voltage_c_state = c.frequency_state = 0;
                     c.user_alarms.assign(10, 0);
                 }
             }
             for (sim::DcUnit& u : s.dc) u.state = 0, u.fuses = {0, 0};
             for (sim::RcModule& m : s.rectifier.modules) m.fault = 0, m.user_alarms = {0, 0, 0};
         }},
        {"every code of every state",
         [](sim::Scenario& s) {
             std::uint8_t code = 1;
             auto next = [&code] { return code = static_cast<std::uint8_t>(code % 3 + 1); };
             for (sim::AcUnit& u : s.ac) {
                 u.current_a_state = next(), u.current_b_state = next(), u.current_c_state = next();
                 for (sim::AcChannel& c : u.channels) {
                     c.voltage_a_state = next(), c.voltage_b_state = next(), c.voltage_c_state = next();
                     c.frequency_state = next();
                     c.user_alarms.assign(10, 7);
                 }
             }
             for (sim::DcUnit& u : s.dc) u.state = 2, u.fuses = {3, 3};
             for (sim::RcModule& m : s.rectifier.modules) m.fault = 1, m.user_alarms = {1, 1, 1};
         }},
        {"user-defined alarms short of their count",
         [](sim::Scenario& s) {
             for (sim::AcUnit& u : s.ac)
                 for (sim::AcChannel& c : u.channels) c.user_alarms.assign(9, 1);
             for (sim::DcUnit& u : s.dc) u.fuses = {3};
             for (sim::RcModule& m : s.rectifier.modules) m.user_alarms = {1, 1};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.clear();
        sim::Scenario s = sim::default_scenario();
        c.apply(s);
        make(s);
        ASSERT_TRUE(line->round());
        std::size_t withAlarms = 0;
        for (const HostCall& published : host.of(HostCall::Kind::Publish)) {
            std::vector<std::string> reported;
            for (const HostCall& a : host.of(HostCall::Kind::Alarm))
                if (a.device == published.device && a.alarm.active)
                    reported.push_back(a.alarm.key + " " + a.alarm.alarmId + " " + a.alarm.name + " " + a.alarm.text +
                                       " " + std::to_string(a.alarm.kind));
            std::vector<RecordAlarm> held;
            ASSERT_TRUE(record_alarms(published.dataId, published.bytes.data(), published.bytes.size(), held));
            std::vector<std::string> read;
            for (const RecordAlarm& a : held)
                read.push_back(a.key + " " + a.alarmId + " " + a.name + " " + a.text + " " + std::to_string(a.kind));
            EXPECT_EQ(read, reported) << "data id " << published.dataId;
            withAlarms += !held.empty();
        }
        EXPECT_EQ(withAlarms > 0, std::string(c.name) != "every state at rest");
    }
}

TEST(FloatingPointRounds, CompleteWithTheScenariosValues) {
    RecordingHost host;
    ScopedHostServices scope{host};
    const sim::Scenario s = sim::default_scenario();
    sim::Plant plant(s);
    auto master = std::make_shared<FloatMaster>(std::vector<std::string>{"ZEMP"});
    master->Init(host.controller(), s.data_id, Json::Value(Json::objectValue));
    ASSERT_TRUE(master->InitSetting(sim::host_config(s)));
    Line<FloatMaster> line(host, *master, plant);

    ASSERT_TRUE(line.round());
    EXPECT_EQ(line.requests(), 11u);  // the identification first, once
    expect_scenario(s, line.blobs(), true);
    ASSERT_TRUE(line.round());
    EXPECT_EQ(line.requests(), 10u);
    expect_scenario(s, line.blobs(), true);
    // The model text fills its 20 bytes.
    EXPECT_EQ(master->deviceModel_, std::string("ZEMP") + std::string(16, '\0'));
}

// ---- counts that change, DC shares: both cycles ----

// A master of either cycle polling a plant that may be replaced between rounds (a
// module plugged in, a channel added), as happens on a live site.
template <typename Master>
class Polling {
public:
    explicit Polling(const sim::Scenario& s) {
        if constexpr (std::is_same_v<Master, ZEMP>) {
            master = std::make_shared<Master>();
        } else {
            master = std::make_shared<Master>(std::vector<std::string>{"ZEMP"});
        }
        master->Init(host.controller(), s.data_id, Json::Value(Json::objectValue));
        EXPECT_TRUE(master->InitSetting(sim::host_config(s)));
    }
    // One round against a plant that answers as `s`: true when it ended complete.
    bool round(const sim::Scenario& s) {
        sim::Plant plant(s);
        return Line<Master>(host, *master, plant).round();
    }

    RecordingHost host;
    ScopedHostServices scope{host};
    std::shared_ptr<Master> master;
};

// The plant with one more rectifier module, or with one more channel on its
// second AC unit (the first unit's channel count is the number of AC units in
// the fixed-point cycle's answer).
struct Change {
    const char* name;
    void (*apply)(sim::Scenario&);
    const char* line;  // the line logged when the count is taken
};
const Change kChanges[] = {
    {"a module plugged in", [](sim::Scenario& s) { s.rectifier.modules.push_back(s.rectifier.modules[0]); },
     "PMBusPowerRC<TeleRC,TeleRCChannel,RT_RC>:ProcotolError 1 read 41_41 module_count 3 now 4, reported 3 times"},
    {"a channel added to the second AC unit", [](sim::Scenario& s) { s.ac[1].channels.push_back(s.ac[1].channels[0]); },
     "PMBusPowerAC:ProcotolError 12 read 40_41 channel_count 2 now 3, reported 3 times"},
};

template <typename Master>
void count_taken_on_its_third_report() {
    for (const Change& c : kChanges) {
        SCOPED_TRACE(c.name);
        const sim::Scenario before = sim::default_scenario();
        sim::Scenario after = before;
        c.apply(after);
        Polling<Master> p(before);
        ASSERT_TRUE(p.round(before));
        ASSERT_TRUE(p.round(before));
        // Refused twice, as a response of another count always was; taken the third time.
        EXPECT_FALSE(p.round(after));
        EXPECT_FALSE(p.round(after));
        EXPECT_EQ(child_logs(p.host), std::vector<std::string>{});
        ASSERT_TRUE(p.round(after));
        expect_scenario(after, blobs_of(p.host), !std::is_same_v<Master, ZEMP>);
        EXPECT_EQ(child_logs(p.host), std::vector<std::string>{c.line});
        ASSERT_TRUE(p.round(after));
        EXPECT_EQ(child_logs(p.host), std::vector<std::string>{});
    }
}

template <typename Master>
void flapping_count_never_taken() {
    for (const Change& c : kChanges) {
        SCOPED_TRACE(c.name);
        const sim::Scenario before = sim::default_scenario();
        sim::Scenario after = before;
        c.apply(after);
        Polling<Master> p(before);
        ASSERT_TRUE(p.round(before));
        for (int i = 0; i < 3; ++i) {
            EXPECT_FALSE(p.round(after));
            ASSERT_TRUE(p.round(before));
            expect_scenario(before, blobs_of(p.host), !std::is_same_v<Master, ZEMP>);
            EXPECT_EQ(child_logs(p.host), std::vector<std::string>{});
        }
    }
}

// Two DC units, the first reporting more user-defined values than its record
// holds: the first keeps its older values, the second decodes its own share.
template <typename Master>
void two_dc_units_the_first_with_too_many_user_values() {
    sim::Scenario s = sim::default_scenario();
    s.dc.push_back(s.dc[0]);
    s.dc[1].data_id = 22;
    s.dc[1].voltage = 53.0;
    s.dc[1].user_values = {7.5, 8.5, 9.5, 10.5, 11.5, 12.5};
    s.dc[0].user_values.push_back(7.5);  // seven
    Polling<Master> p(s);
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(p.round(s));
        const auto blobs = blobs_of(p.host);
        const auto first = record_at<tele_c_zemp_dc>(blobs.at(21), 0);
        EXPECT_EQ(first.p_count, 7);
        EXPECT_FLOAT_EQ(float(first.dc_voltage), s.dc[0].voltage);
        for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(first.user_p.get(i), 0.0f) << i;
        const auto second = record_at<tele_c_zemp_dc>(blobs.at(22), 0);
        EXPECT_FLOAT_EQ(float(second.dc_voltage), 53.0f);
        EXPECT_EQ(second.p_count, 6);
        for (std::size_t i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(second.user_p.get(i), s.dc[1].user_values[i]) << i;
        EXPECT_EQ(child_logs(p.host),
                  std::vector<std::string>{
                      "PMBusPowerDC<TeleDC, RT_DC>:ProcotolError 21 read p_count is 7, support user_p max is 6"});
    }
}

TEST(CountRounds, FixedPointTakesAChangedCountOnItsThirdReport) { count_taken_on_its_third_report<ZEMP>(); }
TEST(CountRounds, FloatingPointTakesAChangedCountOnItsThirdReport) { count_taken_on_its_third_report<FloatMaster>(); }
TEST(CountRounds, FixedPointNeverTakesAFlappingCount) { flapping_count_never_taken<ZEMP>(); }
TEST(CountRounds, FloatingPointNeverTakesAFlappingCount) { flapping_count_never_taken<FloatMaster>(); }
TEST(CountRounds, FixedPointDecodesTheDcUnitAfterOneWithTooManyUserValues) {
    two_dc_units_the_first_with_too_many_user_values<ZEMP>();
}
TEST(CountRounds, FloatingPointDecodesTheDcUnitAfterOneWithTooManyUserValues) {
    two_dc_units_the_first_with_too_many_user_values<FloatMaster>();
}

// Several masters in one process, each with its own controller naming its own
// host services: every call of each master and of its children, deferred work on
// another thread included, reaches its own services and nothing reaches the ones
// installed for the process.
TEST(SeveralMasters, EachMastersDevicesReachOnlyTheirOwnServices) {
    RecordingHost stray;
    ScopedHostServices scope{stray};
    struct Plant {
        sim::Scenario scenario;
        RecordingHost host;
        std::shared_ptr<ServicesController> controller;  // the devices hold it weakly
        std::shared_ptr<ZEMP> master;
        std::unique_ptr<sim::Plant> unit;
        std::set<const QORVDevice*> devices;
    };
    Plant plants[2];
    for (int i = 0; i < 2; ++i) {
        Plant& p = plants[i];
        p.scenario = sim::default_scenario();
        p.scenario.data_id = 1 + i;
        for (std::size_t k = 0; k < p.scenario.ac.size(); ++k) p.scenario.ac[k].data_id = 100 * (i + 1) + 11 + k;
        for (std::size_t k = 0; k < p.scenario.dc.size(); ++k) p.scenario.dc[k].data_id = 100 * (i + 1) + 21 + k;
        p.unit = std::make_unique<sim::Plant>(p.scenario);
        p.master = std::make_shared<ZEMP>();
        p.controller = std::make_shared<ServicesController>(p.host);
        p.master->Init(p.controller, p.scenario.data_id, Json::Value(Json::objectValue));
        ASSERT_TRUE(p.master->InitSetting(sim::host_config(p.scenario)));
        p.devices.insert(p.master.get());
        for (const auto& child : p.master->GetAllChildVDevices()) p.devices.insert(child.get());
    }
    // The second plant's round runs while the first one's first request is out.
    ASSERT_EQ(plants[0].master->RefreshStatus(), 1);
    Line<ZEMP> second(plants[1].host, *plants[1].master, *plants[1].unit);
    ASSERT_TRUE(second.round());
    Line<ZEMP> first(plants[0].host, *plants[0].master, *plants[0].unit);
    plants[0].master->Reset();
    ASSERT_TRUE(first.round());

    for (Plant& p : plants) {
        SCOPED_TRACE("plant " + std::to_string(p.scenario.data_id));
        EXPECT_EQ(p.host.writtenFrames().size(), 9u);
        EXPECT_EQ(p.host.of(HostCall::Kind::Publish).size(), 4u);
        std::thread worker([&p] { p.host.runWork(); });
        worker.join();
        EXPECT_EQ(p.host.of(HostCall::Kind::SaveHistory).size(), 4u);
        for (const HostCall& c : p.host.calls) EXPECT_EQ(p.devices.count(c.device), 1u);
    }
    EXPECT_TRUE(stray.calls.empty());
}

}  // namespace
