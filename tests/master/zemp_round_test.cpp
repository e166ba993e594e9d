// Whole rounds of the fixed-point cycle through the frame codec, with the real
// children and the recording host.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "master/zemp.h"
#include "tests/master/plant_responses.h"
#include "tests/master/round_support.h"

// The tables of cases below keep a case to a line, as a reader scans them, where
// the formatter would put each field on a line of its own.
// clang-format off

namespace {

using rounds::Request;
using Master = rounds::Probe<ZEMP>;
using namespace zemp;
using namespace plant;

// Request equality covers the INFO bytes as well as CID1 and CID2, so a request built here without
// `info` matches only one sent with empty INFO. That is what tells kDcA, kDcA1 and kDcAff apart.
Request R(std::uint8_t cid1, std::uint8_t cid2, std::vector<std::uint8_t> info = {}) {
    return Request{cid1, cid2, std::move(info)};
}

const Request kAcA = R(0x40, 0x42, {0x01}), kAcL = R(0x40, 0x44, {0x01});
const Request kRcA = R(0x41, 0x42), kRcS = R(0x41, 0x43), kRcL = R(0x41, 0x44);
// DC analog is asked in three forms. In the lists below INFO FF goes with rounds that also ask for
// the rectifier alarms; otherwise a ready master sends no INFO for version 0x20 and 01 for version
// 0x21.
const Request kDcAff = R(0x42, 0x42, {0xFF}), kDcA = R(0x42, 0x42), kDcA1 = R(0x42, 0x42, {0x01});
const Request kDcL = R(0x42, 0x44, {0xFF}), kAcP = R(0x40, 0x47), kDcP = R(0x42, 0x47);

// Drives one master through rounds. A test configures it, calls RefreshStatus to put the first
// request out, then feeds answers through `reply` or `runRound`, and reads the outcome from the
// calls the host recorded and from the children's fields.
class ZempRound : public ::testing::Test {
protected:
    // Members are destroyed in reverse order: the master goes first, then the scope, and the host
    // last, so the host outlives whatever refers to it. Keep this order when adding members.
    RecordingHost host;
    ScopedHostServices scope{host};
    std::shared_ptr<Master> m = std::make_shared<Master>();

    // Units get consecutive ids, AC from 11 and DC from 21. A count of 0 leaves the setting's key
    // out altogether rather than adding an empty list.
    void configure(int ac, int dc) {
        m->Init(host.controller(), 1, Json::Value(Json::objectValue));
        Json::Value cfg(Json::objectValue);
        for (int i = 0; i < ac; ++i) cfg["acSetting"][i]["data_id"] = 11 + i;
        for (int i = 0; i < dc; ++i) cfg["dcSetting"][i]["data_id"] = 21 + i;
        cfg["rcSetting"] = Json::Value(Json::objectValue);
        // A failed ASSERT returns from this helper only, and the calling test carries on with a
        // master that is not set up. The macro also requires the function to return void.
        ASSERT_TRUE(m->InitSetting(cfg));
    }
    // A new master with one AC and one DC unit, marked ready, its first request out.
    void startReadyRound(unsigned char version) {
        // Clearing first drops the previous case's calls, so `requests()` lists this round alone
        // when a table test loops over its cases.
        host.clear();
        m = std::make_shared<Master>();
        configure(1, 1);
        // Both fields are set before RefreshStatus, so the whole round runs with them. They decide
        // which optional requests are asked and in what form the DC analog request goes out.
        m->dataReady_ = true;
        m->protocolVersion_ = version;
        ASSERT_EQ(m->RefreshStatus(), 1);
    }
    int reply(std::uint8_t cid1, const std::string& info) { return rounds::answer(*m, cid1, hex_bytes(info)); }
    std::vector<Request> requests() const { return rounds::requests(host); }
    // The master's own log lines (the children's carry their own tags).
    std::vector<std::string> masterLogs() const {
        std::vector<std::string> out;
        // Searching from position 0 backwards makes this a prefix test. The colon matters:
        // children's lines such as "PMBusPowerAC:..." share the letters before it and would match
        // a shorter prefix.
        for (const std::string& t : host.logTexts())
            if (t.rfind("PMBusPower:", 0) == 0) out.push_back(t);
        return out;
    }
    // Which device each publication and alarm call came from, in order.
    std::vector<std::string> publicationsAndAlarms() const {
        std::vector<std::string> out;
        for (const HostCall& c : host.calls) {
            if (c.kind != HostCall::Kind::Publish && c.kind != HostCall::Kind::Alarm) continue;
            // Devices are told apart by address, so a call from a device that is not one of the
            // current master's children shows up as "?" and fails the comparison.
            const char* who = c.device == m->rcDevice_.get() ? "rc" : "?";
            for (const auto& a : m->acDevices_)
                if (c.device == a.get()) who = "ac";
            for (const auto& d : m->dcDevices_)
                if (c.device == d.get()) who = "dc";
            std::string s = std::string(c.kind == HostCall::Kind::Publish ? "publish " : "alarm ") + who;
            // Adjacent repeats are folded, because a child may report many alarms in a row:
            // publish, alarm, alarm from the AC unit gives "publish ac", "alarm ac". Repeats with
            // something else in between stay visible.
            if (out.empty() || out.back() != s) out.push_back(s);
        }
        return out;
    }
    // Answers whatever was asked with the plant's responses, `flags` giving the
    // AC, rectifier and DC DATAFLAGs, until the round ends or a response is refused.
    int runRound(const char* acFlag = "00", const char* rcFlag = "00", const char* dcFlag = "00") {
        int result = 1;
        // The longest round here takes nine requests, so 12 steps are enough, and a master that
        // keeps asking still ends the loop, with a result of 1 instead of 0.
        for (int step = 0; step < 12 && result == 1; ++step) {
            // The newest request is the one to answer. At least one must have been written since
            // the host was last cleared, since back() on an empty vector is undefined; hence
            // RefreshStatus comes first.
            const Request asked = requests().back();
            const std::string info = plant::response(asked.cid1, asked.cid2, acFlag, rcFlag, dcFlag);
            if (info == "?") {
                // ADD_FAILURE rather than a fatal assertion, which could not return the int this
                // function needs.
                ADD_FAILURE() << "unexpected request " << asked;
                return -1;
            }
            result = reply(asked.cid1, info);
        }
        return result;
    }
};

// All DATAFLAGs are 00, yet the four optional requests (AC alarms, rectifier switches, rectifier
// alarms, DC alarms) are made, because the master has not been marked ready.
TEST_F(ZempRound, NotReadyMakesNineRequestsAndCompletesEveryChild) {
    configure(1, 1);
    ASSERT_EQ(m->RefreshStatus(), 1);
    EXPECT_EQ(runRound(), 0);
    EXPECT_EQ(requests(), (std::vector<Request>{kAcA, kAcL, kRcA, kRcS, kRcL, kDcAff, kDcL, kAcP, kDcP}));
    EXPECT_TRUE(masterLogs().empty());

    const ZEMP_AC& ac = *m->acDevices_[0];
    // The expected values are the raw words of the plant's answers, scaled: 08 98 is 2200 tenths,
    // 220.0 V; 13 88 is 5000 hundredths, 50.00 Hz; 01 2C is 300 tenths, 30.0 A.
    EXPECT_EQ(float(ac.channels.at(0).voltage_a), 220.0f);
    EXPECT_EQ(float(ac.channels.at(0).frequency), 50.0f);
    EXPECT_EQ(float(ac.tele.current_c), 30.0f);
    EXPECT_EQ(int(ac.channels.at(0).voltage_a_state), 1);
    EXPECT_EQ(int(ac.tele.current_c_alert), 2);
    const ZEMP_DC& dc = *m->dcDevices_[0];
    // 02 1C is 540 tenths, 54.0 V, while the current 00 2A is taken in whole amperes, 42.
    EXPECT_EQ(float(dc.tele.dc_voltage), 54.0f);
    EXPECT_EQ(float(dc.tele.dc_current), 42.0f);
    EXPECT_EQ(int(dc.tele.dc_state), 1);
    const ZEMP_RC& rc = *m->rcDevice_;
    EXPECT_EQ(float(rc.tele.output_voltage), 53.5f);
    ASSERT_EQ(rc.channels.size(), 2u);
    // Index 1 is the second module: its current is 00 1A, 26 A, and its fault state is the 01 that
    // opens its group in the alarm answer.
    EXPECT_EQ(float(rc.channels[1].output_current), 26.0f);
    EXPECT_EQ(int(rc.channels[1].fault_state), 1);

    // Every child publishes, then reports its alarms: AC, DC, rectifier.
    const std::vector<HostCall> published = host.of(HostCall::Kind::Publish);
    ASSERT_EQ(published.size(), 3u);
    EXPECT_EQ(published[0].dataId, 5257);
    EXPECT_EQ(published[0].bytes.size(), 33u + 36u);
    EXPECT_EQ(published[1].dataId, 5258);
    EXPECT_EQ(published[1].bytes.size(), 61u);
    EXPECT_EQ(published[2].dataId, 5259);
    // The record grows with the module count: 61 bytes, then 19 for each of the two modules, 99 in
    // all.
    EXPECT_EQ(published[2].bytes.size(), 61u + 2 * 19u);
    EXPECT_EQ(publicationsAndAlarms(), (std::vector<std::string>{"publish ac", "alarm ac", "publish dc", "alarm dc",
                                                                 "publish rc", "alarm rc"}));
    EXPECT_EQ(host.of(HostCall::Kind::DeferWork).size(), 3u);
    EXPECT_EQ(host.of(HostCall::Kind::LineReset).size(), 1u);
    // The line reset must be the very last call, after all three children have published and
    // reported their alarms.
    EXPECT_EQ(host.calls.back().kind, HostCall::Kind::LineReset);
    EXPECT_TRUE(m->acDevices_[0]->dataReady_ && m->dcDevices_[0]->dataReady_ && m->rcDevice_->dataReady_);
}

// With no flag raised the optional requests drop out, leaving the analog and parameter ones. The
// protocol version changes only the INFO of the DC analog request.
TEST_F(ZempRound, ReadyWithoutFlagsMakesFiveRequests) {
    struct Case {
        unsigned char version;
        Request dcAnalog;
    } cases[] = {{0x20, kDcA}, {0x21, kDcA1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.version));
        startReadyRound(c.version);
        EXPECT_EQ(runRound(), 0);
        EXPECT_EQ(requests(), (std::vector<Request>{kAcA, kRcA, c.dcAnalog, kAcP, kDcP}));
        EXPECT_EQ(host.of(HostCall::Kind::Publish).size(), 3u);
    }
}

// Without AC units the round starts at the rectifier analog request, and the three AC requests
// disappear from the nine.
TEST_F(ZempRound, WithoutAcUnitsSixRequestsAndNoAcParameters) {
    configure(0, 1);
    ASSERT_EQ(m->RefreshStatus(), 1);
    EXPECT_EQ(runRound(), 0);
    EXPECT_EQ(requests(), (std::vector<Request>{kRcA, kRcS, kRcL, kDcAff, kDcL, kDcP}));
    EXPECT_EQ(publicationsAndAlarms(),
              (std::vector<std::string>{"publish dc", "alarm dc", "publish rc", "alarm rc"}));
    EXPECT_EQ(host.calls.back().kind, HostCall::Kind::LineReset);
}

// Either DC bit brings the DC alarm request, while the rectifier's bit 4 brings switches and its
// bit 0 alarms. Asking for the rectifier alarms also turns the DC analog request into its FF form,
// whatever the version, without adding the DC alarm request.
TEST_F(ZempRound, DataFlagsChooseTheOptionalRequestsWhenReady) {
    struct Case {
        const char* name;
        const char *ac, *rc, *dc;
        unsigned char version;
        std::vector<Request> want;
    } cases[] = {
        {"AC alarms", "01", "00", "00", 0x20, {kAcA, kAcL, kRcA, kDcA, kAcP, kDcP}},
        {"AC switch bit asks for nothing", "10", "00", "00", 0x20, {kAcA, kRcA, kDcA, kAcP, kDcP}},
        {"rectifier switches", "00", "10", "00", 0x20, {kAcA, kRcA, kRcS, kDcA, kAcP, kDcP}},
        {"rectifier switches, version 0x21", "00", "10", "00", 0x21, {kAcA, kRcA, kRcS, kDcA1, kAcP, kDcP}},
        {"rectifier alarms", "00", "01", "00", 0x20, {kAcA, kRcA, kRcL, kDcAff, kAcP, kDcP}},
        {"rectifier both", "00", "11", "00", 0x21, {kAcA, kRcA, kRcS, kRcL, kDcAff, kAcP, kDcP}},
        {"DC bit 0", "00", "00", "01", 0x20, {kAcA, kRcA, kDcA, kDcL, kAcP, kDcP}},
        {"DC bit 4", "00", "00", "10", 0x20, {kAcA, kRcA, kDcA, kDcL, kAcP, kDcP}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startReadyRound(c.version);
        EXPECT_EQ(runRound(c.ac, c.rc, c.dc), 0);
        EXPECT_EQ(requests(), c.want);
    }
}

// Set up by hand because `configure` insists that InitSetting succeeds. Here it returns false for
// want of a rectifier setting, but the AC unit already made stays among the children.
TEST_F(ZempRound, NoRectifierNoRound) {
    m->Init(host.controller(), 1, Json::Value(Json::objectValue));
    Json::Value cfg(Json::objectValue);
    cfg["acSetting"][0]["data_id"] = 11;
    EXPECT_FALSE(m->InitSetting(cfg));
    EXPECT_EQ(m->RefreshStatus(), 0);
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(m->GetAllChildVDevices().size(), 1u);
}

// Every response the cycle does not take, or that ends the round early. The round
// first runs once whole, so that the children know their counts.
TEST_F(ZempRound, ResponsesNotTaken) {
    // `state` is forced on the master before the answer, and `cid1` is the part the answer claims
    // to come from. A result of 1 with `stateAfter` equal to `state` means the answer was not
    // taken. Three rows do go forward: DC analog with bytes left, and both parameter answers whose
    // user count runs past the data. At AC_ANALOG a wrong part, a wrong count or a missing count
    // ends the round with 0, whereas an answer the unit refuses gives 1.
    struct Case {
        const char* name;
        int state;
        std::uint8_t cid1;
        std::string info;
        std::vector<std::string> logs;
        int result;
        int stateAfter;
    } cases[] = {
        {"AC analog, other part", AC_ANALOG, 0x41, flagged(kAcAnalog, "00"), {}, 0, AC_ANALOG},
        {"AC analog, AC count", AC_ANALOG, 0x40, "00 02 08 98",
         {"PMBusPower:ProcotolError 1 read ac_number is 2, configured ac_number is 1"}, 0, AC_ANALOG},
        {"AC analog, too short for the count", AC_ANALOG, 0x40, "00",
         {"PMBusPower:ProcotolError 1 parse 40_41 info length 1 too short"}, 0, AC_ANALOG},
        {"AC analog, empty", AC_ANALOG, 0x40, "",
         {"PMBusPower:ProcotolError 1 parse 40_41 info length 0 too short"}, 0, AC_ANALOG},
        {"AC analog, unit refuses", AC_ANALOG, 0x40, "00 01 08 98", {}, 1, AC_ANALOG},
        {"AC analog, a byte left", AC_ANALOG, 0x40, flagged(kAcAnalog, "00") + "00",
         {"PMBusPower:ProcotolError 1 parse 40_41 overflow memory boundary"}, 1, AC_ANALOG},
        {"AC alarms, other part", AC_ALARM, 0x42, kAcAlarms, {}, 1, AC_ALARM},
        {"AC alarms, unit refuses", AC_ALARM, 0x40, "00 01 01", {}, 1, AC_ALARM},
        {"AC alarms, a byte left", AC_ALARM, 0x40, std::string(kAcAlarms) + "00", {}, 1, AC_ALARM},
        {"rectifier analog, other part", RC_ANALOG, 0x40, flagged(kRcAnalog, "00"), {}, 1, RC_ANALOG},
        {"rectifier analog, empty", RC_ANALOG, 0x41, "",
         {"PMBusPower:ProcotolError 1 parse p41_41 info length 0 too short"}, 1, RC_ANALOG},
        {"rectifier analog, unit refuses", RC_ANALOG, 0x41, "00 02 17 03",
         {"PMBusPower:ProcotolError 1 parse p41_41 overflow memory boundary"}, 1, RC_ANALOG},
        {"rectifier analog, a byte left", RC_ANALOG, 0x41, flagged(kRcAnalog, "00") + "00",
         {"PMBusPower:ProcotolError 1 parse p41_41 overflow memory boundary"}, 1, RC_ANALOG},
        {"rectifier switches, a byte left", RC_SWITCH, 0x41, std::string(kRcSwitches) + "00",
         {"PMBusPower:ProcotolError 1 parse p41_43 overflow memory boundary"}, 1, RC_SWITCH},
        {"rectifier alarms, a byte left", RC_ALARM, 0x41, std::string(kRcAlarms) + "00",
         {"PMBusPower:ProcotolError 1 parse p41_44 overflow memory boundary"}, 1, RC_ALARM},
        {"rectifier alarms, other part", RC_ALARM, 0x42, kRcAlarms, {}, 1, RC_ALARM},
        {"DC analog, DC count", DC_ANALOG, 0x42, "00 02 02 1C 00 2A 00 00 00",
         {"PMBusPower:ProcotolError 1 read dc_number is 2, configured dc_number is 1"}, 1, DC_ANALOG},
        {"DC analog, too short for the count", DC_ANALOG, 0x42, "00",
         {"PMBusPower:ProcotolError 1 parse 42_41 info length 1 too short"}, 1, DC_ANALOG},
        {"DC analog, unit refuses", DC_ANALOG, 0x42, "00 01 02 1C", {}, 1, DC_ANALOG},
        {"DC analog, bytes left are accepted", DC_ANALOG, 0x42, flagged(kDcAnalog, "00") + "00 00", {}, 1, DC_ALARM},
        {"DC alarms, DC count", DC_ALARM, 0x42, "00 00 01 03 00 00 03 00",
         {"PMBusPower:ProcotolError 1 read dc_number is 0, configured dc_number is 1"}, 1, DC_ALARM},
        {"DC alarms, too short for the count", DC_ALARM, 0x42, "00",
         {"PMBusPower:ProcotolError 1 parse 42_44 info length 1 too short"}, 1, DC_ALARM},
        {"DC alarms, unit refuses", DC_ALARM, 0x42, "00 01 01 03 00", {}, 1, DC_ALARM},
        {"DC alarms, other part", DC_ALARM, 0x40, kDcAlarms, {}, 1, DC_ALARM},
        {"AC parameters, user values beyond L are logged, taken", AC_PARAM, 0x40, "08 FC 07 6C 01 F4 00 64 00 C8 03",
         {"PMBusPower:ProcotolError 1 parse 40_46 overflow memory boundary"}, 1, DC_PARAM},
        {"AC parameters, unit refuses", AC_PARAM, 0x40, "08 FC 07 6C 01 F4 00 64 00", {}, 1, AC_PARAM},
        {"AC parameters, other part", AC_PARAM, 0x42, kAcParams, {}, 1, AC_PARAM},
        {"DC parameters, unit refuses", DC_PARAM, 0x42, "02 3A 01 E0 08 01", {}, 1, DC_PARAM},
        {"DC parameters, other part", DC_PARAM, 0x41, kDcParams, {}, 1, DC_PARAM},
        {"DC parameters, user values beyond L end the round", DC_PARAM, 0x42, "02 3A 01 E0 05",
         {"PMBusPower:ProcotolError 1 parse 40_46 overflow memory boundary"}, 0, DC_PARAM},
        {"a state without a request", 12, 0x40, kAcParams, {}, 1, 12},
        // The states of the floating-point round's own requests are none of this round's.
        {"the AC switch state", AC_SWITCH, 0x40, "00 01 00 00 00", {}, 1, AC_SWITCH},
        {"the model check state", MODEL_CHECK, 0x40, "5A454D50" + std::string(32, '0'), {}, 1, MODEL_CHECK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new master for each case, so that no state or count left by one answer affects the
        // next.
        m = std::make_shared<Master>();
        configure(1, 1);
        ASSERT_EQ(m->RefreshStatus(), 1);
        ASSERT_EQ(runRound(), 0);
        ASSERT_EQ(m->RefreshStatus(), 1);  // a request outstanding, then the state under test
        // Setting the state directly saves replaying the round up to that point; the request
        // actually outstanding is still the first one, AC analog.
        m->cmdState_ = c.state;
        // Cleared only now, so the logs, line resets and publications checked below come from this
        // single answer and not from the full round before it.
        host.clear();
        EXPECT_EQ(reply(c.cid1, c.info), c.result);
        EXPECT_EQ(masterLogs(), c.logs);
        EXPECT_EQ(m->cmdState_, c.stateAfter);
        // A result of 0 resets the line once, whether the round broke off at AC analog or ran to
        // its end; a result of 1 leaves the line alone.
        EXPECT_EQ(host.of(HostCall::Kind::LineReset).size(), c.result == 0 ? 1u : 0u);
        // Only the round's end publishes.
        EXPECT_EQ(host.of(HostCall::Kind::Publish).size(), c.state == DC_PARAM && c.result == 0 ? 3u : 0u);
    }
}

TEST_F(ZempRound, StalledRoundIsRestartedFromTheFirstRequest) {
    configure(1, 1);
    ASSERT_EQ(m->RefreshStatus(), 1);
    EXPECT_EQ(reply(0x40, flagged(kAcAnalog, "00")), 1);
    EXPECT_EQ(reply(0x40, kAcAlarms), 1);
    EXPECT_EQ(reply(0x41, flagged(kRcAnalog, "00")), 1);
    // The refusal still returns 1, as a taken answer does, so the stall shows in IsStalled and not
    // in the result.
    EXPECT_EQ(reply(0x41, std::string(kRcSwitches) + "00"), 1);  // a byte left: not taken
    EXPECT_TRUE(m->IsStalled());
    host.clear();
    ASSERT_EQ(m->RefreshStatus(), 1);
    // The restart asks for AC analog again instead of resuming at the rectifier switches, so the
    // three answers already taken are requested anew.
    EXPECT_EQ(requests(), std::vector<Request>{kAcA});
    EXPECT_EQ(m->cmdState_, AC_ANALOG);
    // `runRound` answers the request that RefreshStatus has just put out and carries the restarted
    // round through to publication.
    EXPECT_EQ(runRound(), 0);
    EXPECT_EQ(host.of(HostCall::Kind::Publish).size(), 3u);
}

}  // namespace
// clang-format on
