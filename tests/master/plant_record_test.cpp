// Whole rounds in which the plant's answers cover less than the record holds: fewer
// rectifier modules in an alarm answer, an AC alarm answer of another channel
// count, user-defined counts that change between rounds, and a restored record
// without modules. What a round publishes and reports is what the plant sent.
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>
#include <json/value.h>

#include "master/zemp.h"
#include "tests/master/plant_responses.h"
#include "tests/master/round_support.h"
#include "tests/support/aged.h"

namespace {

using Master = rounds::Probe<ZEMP>;
using namespace plant;

// Answers by request (CID1 << 8 | CID2) that replace the small plant's own.
using Answers = std::map<int, std::string>;

class PlantRecord : public ::testing::Test {
protected:
    RecordingHost host;
    ScopedHostServices scope{host};
    std::shared_ptr<Master> m = std::make_shared<Master>();

    void SetUp() override {
        m->Init(host.controller(), 1, Json::Value(Json::objectValue));
        Json::Value cfg(Json::objectValue);
        cfg["acSetting"][0]["data_id"] = 11;
        cfg["dcSetting"][0]["data_id"] = 21;
        cfg["rcSetting"] = Json::Value(Json::objectValue);
        ASSERT_TRUE(m->InitSetting(cfg));
    }

    // One round from its first request, every optional request asked for (the
    // DATAFLAGs' bits set), each answered by `answers` or the small plant: the last
    // process_payload result (0 when the round completed).
    int round(const Answers& answers = {}) {
        host.clear();
        m->lastUpdate_ = boost::posix_time::second_clock::local_time() - boost::posix_time::seconds(10);
        if (m->RefreshStatus() != 1) {
            ADD_FAILURE() << "no round began";
            return -1;
        }
        int result = 1;
        for (int step = 0; step < 12 && result == 1; ++step) {
            const rounds::Request asked = rounds::requests(host).back();
            const int which = asked.cid1 << 8 | asked.cid2;
            const auto own = answers.find(which);
            const std::string info =
                own != answers.end() ? own->second : response(asked.cid1, asked.cid2, "11", "11", "11");
            if (info == "?") {
                ADD_FAILURE() << "unexpected request " << asked;
                return -1;
            }
            result = rounds::answer(*m, asked.cid1, hex_bytes(info));
        }
        return result;
    }

    // The state of each report of alarm `key` with `text` in the last round.
    std::vector<bool> reported(const std::string& key, const std::string& text) const {
        std::vector<bool> out;
        for (const HostCall& c : host.of(HostCall::Kind::Alarm))
            if (c.alarm.key == key && c.alarm.text == text) out.push_back(c.alarm.active);
        return out;
    }
    std::vector<unsigned char> published(int dataId) const {
        for (const HostCall& c : host.of(HostCall::Kind::Publish))
            if (c.dataId == dataId) return c.bytes;
        ADD_FAILURE() << "nothing published under " << dataId;
        return {};
    }
    std::vector<std::string> logsWith(const std::string& part) const {
        std::vector<std::string> out;
        for (const std::string& t : host.logTexts())
            if (t.find(part) != std::string::npos) out.push_back(t);
        return out;
    }
};

constexpr int kRcAlarmsAsked = 0x4144;

// Module 2 in fault, then answers that cover module 1 only: module 2's fault and
// alarm bytes go with the answer that said so, and its alarms clear.
TEST_F(PlantRecord, AModuleAnAlarmAnswerLeavesOutIsNoLongerInFault) {
    const std::string fault2 = "模块2整流模块故障告警", urgent2 = "第2整流模块紧急告警";
    ASSERT_EQ(round({{kRcAlarmsAsked, "00 | 02 | 00 03 00 00 00 | 01 03 01 00 00"}}), 0);
    EXPECT_EQ(reported("RC_0", fault2), std::vector<bool>{true});
    EXPECT_EQ(reported("DUZE_RC_0", urgent2), std::vector<bool>{true});

    for (int again = 0; again < 2; ++again) {
        SCOPED_TRACE(again);
        ASSERT_EQ(round({{kRcAlarmsAsked, "00 | 01 | 00 03 00 00 00"}}), 0);
        EXPECT_EQ(reported("RC_0", fault2), std::vector<bool>{false});
        EXPECT_EQ(reported("DUZE_RC_0", urgent2), std::vector<bool>{false});
        const std::vector<unsigned char> blob = published(5259);
        ASSERT_EQ(blob.size(), 61u + 2 * 19u);
        const unsigned char* module2 = blob.data() + 61 + 19;
        EXPECT_EQ(module2[14], 0);  // fault state
        EXPECT_EQ(module2[15], 3);  // its count of alarm bytes, as the last answer for it had
        EXPECT_EQ(std::vector<unsigned char>(module2 + 16, module2 + 19), std::vector<unsigned char>(3, 0));
    }
}

// A one-channel unit answered as if it had two: the answer is refused as before,
// and nothing of it reaches the record, the values or the next round.
TEST_F(PlantRecord, AnAcAlarmAnswerOfAnotherChannelCountStoresNothing) {
    ASSERT_EQ(round(), 0);  // the plant's own AC alarms: current states 00 00 02
    const ZEMP_AC& ac = *m->acDevices_.at(0);
    const std::vector<unsigned char> before = published(5257);

    host.clear();
    m->lastUpdate_ = boost::posix_time::second_clock::local_time() - boost::posix_time::seconds(10);
    ASSERT_EQ(m->RefreshStatus(), 1);
    ASSERT_EQ(rounds::answer(*m, 0x40, hex_bytes(flagged(kAcAnalog, "11"))), 1);
    const std::string twoChannels = "00 | 02 | 00 00 00 00 | 00 | 00 | 01 01 01 01 | 00 | 00 | 00 00 00";
    EXPECT_EQ(rounds::answer(*m, 0x40, hex_bytes(twoChannels)), 1);
    EXPECT_EQ(m->cmdState_, zemp::AC_ALARM);  // not taken: asked again
    EXPECT_EQ(logsWith("40_44"),
              std::vector<std::string>{"PMBusPowerAC:ProcotolError 11 read 40_44 channel_count 2 not 1"});
    EXPECT_EQ(int(ac.tele.current_a_alert), 0);
    EXPECT_EQ(int(ac.tele.current_c_alert), 2);
    EXPECT_EQ(int(ac.channels.at(0).voltage_a_state), 1);
    EXPECT_EQ(aged::at_age(*m->acDevices_[0], 0, [&] { return ac.Get_Value(0, "ia_alert"); }), "=0");
    EXPECT_EQ(aged::at_age(*m->acDevices_[0], 0, [&] { return ac.Get_Value(0, "ic_alert"); }), "=2");

    // The round goes on with the plant's own answer, and publishes its states.
    ASSERT_EQ(round(), 0);
    const std::vector<unsigned char> after = published(5257);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(std::vector<unsigned char>(after.begin() + 23, after.begin() + 26),
              (std::vector<unsigned char>{0, 0, 2}));
    EXPECT_EQ(reported("AC_12", "其他告警"), std::vector<bool>{false});
}

// The user-defined counts change between rounds: every published record holds
// the count and the values of one answer.
TEST_F(PlantRecord, ANewUserDefinedCountNeverCarriesTheOldValues) {
    ASSERT_EQ(round(), 0);
    std::vector<unsigned char> blob = published(5259);
    EXPECT_EQ(blob[32], 8);
    EXPECT_EQ(std::vector<unsigned char>(blob.begin() + 33, blob.begin() + 49),
              hex_bytes(std::string(kDcParams).substr(16)));
    float user;
    std::memcpy(&user, blob.data() + 61 + 5, sizeof user);
    EXPECT_EQ(user, 30.0f);

    // Five DC parameters; module 1 with two user-defined values.
    ASSERT_EQ(round({{0x4247, "02 3A 01 E0 | 05 | 01 02 03 04 05 06 07 08 09 0A"},
                     {0x4142, "11 | 02 17 | 02 | 00 19 02 01 2C 01 2D | 00 1A 01 01 2C"}}),
              0);
    blob = published(5259);
    EXPECT_EQ(blob[32], 5);
    EXPECT_EQ(std::vector<unsigned char>(blob.begin() + 33, blob.begin() + 49), std::vector<unsigned char>(16, 0));
    EXPECT_EQ(blob[61 + 4], 2);
    std::memcpy(&user, blob.data() + 61 + 5, sizeof user);
    EXPECT_EQ(user, 0.0f);
    std::memcpy(&user, blob.data() + 80 + 5, sizeof user);
    EXPECT_EQ(user, 30.0f);  // module 2 as the answer had it
}

// A stored record without modules: the plant's two are taken, said once.
TEST_F(PlantRecord, ARestoredRecordWithoutModulesGivesWayToThePlantsCount) {
    std::vector<unsigned char> stored(61, 0);
    stored[0] = 1;
    testing::internal::CaptureStdout();
    ASSERT_EQ(m->rcDevice_->LoadFromCache(stored.data(), static_cast<int>(stored.size())), 1);
    testing::internal::GetCapturedStdout();

    ASSERT_EQ(round(), 0);
    EXPECT_EQ(logsWith("restored"),
              std::vector<std::string>{
                  "PMBusPowerRC<TeleRC,TeleRCChannel,RT_RC>:ProcotolError 1 read 41_41 restored module_count 0 now 2"});
    EXPECT_EQ(published(5259).size(), 61u + 2 * 19u);
    ASSERT_EQ(round(), 0);
    EXPECT_TRUE(logsWith("restored").empty());
}

}  // namespace
