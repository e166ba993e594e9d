// The template's own round (floating-point data sets, model check, AC switch states,
// resumption) with stand-in children that note where in INFO each decoder was
// pointed. Each response costs the round's 20 ms pause, so rounds here are short.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <json/value.h>

#include "master/pmbus_power.h"
#include "tests/master/fake_children.h"
#include "tests/master/round_support.h"

// The tables of cases below keep a case to a line, as a reader scans them, where
// the formatter would put each field on a line of its own.
// clang-format off

namespace {

using fakes::Call;
using rounds::Request;
using Master = rounds::Probe<PMBusPower<fakes::AC, fakes::DC, fakes::RC>>;
using namespace zemp;

// Without the third argument the expected request carries no INFO at all, which differs from one
// whose INFO is the single byte 0xFF.
Request R(std::uint8_t cid1, std::uint8_t cid2, std::vector<std::uint8_t> info = {}) {
    return Request{cid1, cid2, std::move(info)};
}

// Holds one recording host for the whole test, while make() may replace the master several times.
// The members' order matters: they are destroyed in reverse, so the master goes first, then the
// scope that refers to the host, then the host.
class DefaultRound : public ::testing::Test {
protected:
    RecordingHost host;
    ScopedHostServices scope{host};
    std::shared_ptr<Master> m;

    // A master with AC children 11, 12, ... and DC children 21, 22, ... and the rectifier.
    void make(int ac, int dc, std::vector<std::string> models = {"ZEMP"}) {
        // Only the master is new here. What the host recorded for an earlier one stays, so tests
        // that call make() in a loop also clear the host.
        m = std::make_shared<Master>(std::move(models));
        m->dataId_ = 1;
        m->controller_ = host.controller();
        Json::Value cfg(Json::objectValue);
        for (int i = 0; i < ac; ++i) cfg["acSetting"][i]["data_id"] = 11 + i;
        for (int i = 0; i < dc; ++i) cfg["dcSetting"][i]["data_id"] = 21 + i;
        cfg["rcSetting"] = Json::Value(Json::objectValue);
        // A failed ASSERT in a helper returns from the helper only; the calling test would go on
        // with a journal that was not reset.
        ASSERT_TRUE(m->InitSetting(cfg));
        // The journal is shared by all the fakes and outlives a master, so it is emptied here,
        // after the children exist. Its response pointer leads into this very master and has to be
        // set anew for each one; the offsets in the recorded calls depend on it.
        fakes::journal() = fakes::Journal{};
        fakes::journal().response = &m->response_;
    }
    // As if the model check was done and a round had stopped in `state`.
    void stoppedIn(int state) {
        // With the check still pending, RefreshStatus would ask for the model (40/51) instead of
        // resuming in `state`.
        m->modelCheckPending_ = false;
        m->cmdState_ = state;
    }
    // Plays one response, given as hex text in which spaces may stand between bytes. The result is
    // 0 when the response ended the round and 1 otherwise, which includes responses that were
    // refused while the round stays where it is.
    int reply(std::uint8_t cid1, const std::string& info) { return rounds::answer(*m, cid1, hex_bytes(info)); }
    std::vector<Request> requests() const { return rounds::requests(host); }
    std::vector<Call> calls() const { return fakes::journal().calls; }
    // Counts the line resets the host saw. The tests use them as the mark of a round's end: one
    // for a round that ended, none for one still waiting.
    std::size_t resets() const { return host.of(HostCall::Kind::LineReset).size(); }
};

// Walks through the longest round. The first request comes from RefreshStatus and each reply but
// the last brings the next one, so eleven replies match eleven requests.
TEST_F(DefaultRound, NotReadyMakesEveryRequestAndEndsWithEveryChild) {
    make(1, 1, {"ABCDEFGHIJKLMNOPQRST"});
    ASSERT_EQ(m->RefreshStatus(), 1);
    EXPECT_EQ(reply(0x40, "4142434445464748494A4B4C4D4E4F5051525354 0102"), 1);  // identification
    EXPECT_EQ(reply(0x40, "00 01 AAAA"), 1);   // AC analog: flag, count, one share
    EXPECT_EQ(reply(0x40, "00 01 BB"), 1);     // AC switches
    EXPECT_EQ(reply(0x40, "00 01 CC"), 1);     // AC alarms
    EXPECT_EQ(reply(0x41, "00 11 22"), 1);     // rectifier analog
    EXPECT_EQ(reply(0x41, "00 33"), 1);        // rectifier switches
    EXPECT_EQ(reply(0x41, "00 44"), 1);        // rectifier alarms
    EXPECT_EQ(reply(0x42, "00 01 55 66"), 1);  // DC analog
    EXPECT_EQ(reply(0x42, "00 01 77"), 1);     // DC alarms
    EXPECT_EQ(reply(0x40, "88 99"), 1);        // AC parameters
    EXPECT_EQ(reply(0x42, "AA"), 0);           // DC parameters: the round's end

    const std::vector<Request> want{
        R(0x40, 0x51),       R(0x40, 0x41, {0xFF}), R(0x40, 0x43, {0xFF}), R(0x40, 0x44, {0xFF}),
        R(0x41, 0x41),       R(0x41, 0x43),         R(0x41, 0x44),         R(0x42, 0x41),
        R(0x42, 0x44),       R(0x40, 0x46),         R(0x42, 0x46)};
    EXPECT_EQ(requests(), want);
    // The numbers are the offset in INFO and the bytes left from there. For AC analog, 00 01 AA AA
    // has flag and count before the share, giving 2 and 2. The rectifier has no count byte and
    // gets the whole INFO, flag included: 00 11 22 gives 0 and 3. Both parameter responses go to
    // the rectifier's decoders, and RoundDone comes after all decoding.
    const std::vector<Call> decoded{
        {"ac11.parse40_41", 2, 2}, {"ac11.parse40_43", 2, 1}, {"ac11.parse40_44", 2, 1},
        {"rc.parse41_41", 0, 3},   {"rc.parse41_43", 0, 2},   {"rc.parse41_44", 0, 2},
        {"dc21.parse42_41", 2, 2}, {"dc21.parse42_44", 2, 1}, {"rc.parse40_46", 0, 2},
        {"rc.parse42_46", 0, 1},   {"ac11.RoundDone", 0, 0},  {"dc21.RoundDone", 0, 0},
        {"rc.RoundDone", 0, 0}};
    EXPECT_EQ(calls(), decoded);
    EXPECT_TRUE(host.alarms().empty());
    EXPECT_EQ(resets(), 1u);
    // The reset must be the last thing the host sees, after the final response has been decoded.
    EXPECT_EQ(host.calls.back().kind, HostCall::Kind::LineReset);
    EXPECT_EQ(m->cmdState_, AC_ANALOG);

    // The next round starts afresh, without a second model check.
    host.clear();
    ASSERT_EQ(m->RefreshStatus(), 1);
    EXPECT_EQ(requests(), (std::vector<Request>{R(0x40, 0x41, {0xFF})}));
}

// Answers whatever was asked with a small response carrying the given DATAFLAGs and
// the configured counts, until the round ends; returns the requests made.
struct FlagCase {
    const char* name;
    int ac, dc;
    // Set as dataReady_. While it is false, the switch and alarm requests are made whatever the
    // flags say; once true, a flag has to ask for them.
    bool ready;
    unsigned char version;
    // DATAFLAGs sent in the analog responses. For AC and rectifier, 0x10 asks for the switches and
    // 0x01 for the alarms, so 0x11 brings both. For DC either bit brings the alarm request.
    unsigned char acFlag, rcFlag, dcFlag;
    std::vector<Request> want;
};

// The parameter requests depend on the children, not on the flags: without DC units the round
// stops after the rectifier and asks for neither kind, and without AC units only the DC parameters
// are asked for.
TEST_F(DefaultRound, OptionalRequestsFollowReadyAndDataFlags) {
    const Request acA = R(0x40, 0x41, {0xFF}), acS = R(0x40, 0x43, {0xFF}), acL = R(0x40, 0x44, {0xFF});
    const Request rcA = R(0x41, 0x41), rcS = R(0x41, 0x43), rcL = R(0x41, 0x44);
    const Request dcA = R(0x42, 0x41), dcL = R(0x42, 0x44), acP = R(0x40, 0x46), dcP = R(0x42, 0x46);
    const FlagCase cases[] = {
        {"ready, no flags", 1, 1, true, 0x20, 0, 0, 0, {acA, rcA, dcA, acP, dcP}},
        {"AC switches", 1, 1, true, 0x20, 0x10, 0, 0, {acA, acS, rcA, dcA, acP, dcP}},
        {"AC switches and alarms", 1, 1, true, 0x20, 0x11, 0, 0, {acA, acS, acL, rcA, dcA, acP, dcP}},
        {"AC alarms", 1, 1, true, 0x20, 0x01, 0, 0, {acA, acL, rcA, dcA, acP, dcP}},
        {"rectifier switches", 1, 1, true, 0x20, 0, 0x10, 0, {acA, rcA, rcS, dcA, acP, dcP}},
        {"rectifier alarms", 1, 1, true, 0x20, 0, 0x01, 0, {acA, rcA, rcL, dcA, acP, dcP}},
        {"rectifier both", 1, 1, true, 0x20, 0, 0x11, 0, {acA, rcA, rcS, rcL, dcA, acP, dcP}},
        {"DC bit 0", 1, 1, true, 0x20, 0, 0, 0x01, {acA, rcA, dcA, dcL, acP, dcP}},
        {"DC bit 4", 1, 1, true, 0x20, 0, 0, 0x10, {acA, rcA, dcA, dcL, acP, dcP}},
        {"version 0x21 groups the DC requests", 0, 1, false, 0x21, 0, 0, 0,
         {rcA, rcS, rcL, R(0x42, 0x41, {0xFF}), R(0x42, 0x44, {0xFF}), dcP}},
        {"no DC: ends after the rectifier alarms", 1, 0, false, 0x20, 0, 0, 0, {acA, acS, acL, rcA, rcS, rcL}},
        {"no DC, ready: ends after the rectifier analog", 1, 0, true, 0x20, 0, 0, 0, {acA, rcA}},
        {"no DC, ready, switches only", 1, 0, true, 0x20, 0, 0x10, 0, {acA, rcA, rcS}},
        {"no AC: no AC parameters", 0, 1, true, 0x20, 0, 0, 0, {rcA, dcA, dcP}},
    };
    for (const FlagCase& c : cases) {
        SCOPED_TRACE(c.name);
        make(c.ac, c.dc);
        // The host is shared by the cases, so requests of the case before would otherwise show up
        // in this one's list.
        host.clear();
        m->dataReady_ = c.ready;
        m->protocolVersion_ = c.version;
        stoppedIn(AC_ANALOG);
        ASSERT_EQ(m->RefreshStatus(), 1);
        int result = 1;
        // The longest list here has seven requests. The limit of twelve turns a round that never
        // ends into a failure, since result then stays 1.
        for (int step = 0; step < 12 && result == 1; ++step) {
            // The response is built from the last request written, so a wrong turn in the round is
            // followed and shows up in the comparison of the whole list.
            const Request asked = requests().back();
            std::vector<std::uint8_t> info;
            if (asked.cid2 == 0x41 || asked.cid2 == 0x43 || asked.cid2 == 0x44) {
                // Only the analog responses carry the case's flags; switch and alarm responses
                // send 0. The decision about the optional requests therefore rests on the analog
                // response alone.
                const unsigned char flag = asked.cid2 != 0x41 ? 0
                                           : asked.cid1 == 0x40 ? c.acFlag
                                           : asked.cid1 == 0x41 ? c.rcFlag
                                                                : c.dcFlag;
                // AC and DC responses have a count after the flag, the rectifier's has none. With
                // one AC unit and flag 0x11 the AC analog response is 11 01 00, while the
                // rectifier's with flag 0 is 00 00.
                info = {flag};
                if (asked.cid1 == 0x40) info.push_back(static_cast<std::uint8_t>(c.ac));
                if (asked.cid1 == 0x42) info.push_back(static_cast<std::uint8_t>(c.dc));
                info.push_back(0x00);  // one byte of share
            } else {
                info = {0x00};
            }
            result = rounds::answer(*m, asked.cid1, info);
        }
        EXPECT_EQ(result, 0);
        EXPECT_EQ(requests(), c.want);
        EXPECT_EQ(calls().back().what, "rc.RoundDone");
    }
}

TEST_F(DefaultRound, ModelCheckRunsOnceAndRaisesTheAlarmOnAMismatch) {
    struct Case {
        const char* name;
        std::vector<std::string> models;
        std::string reply;
        bool alarm;
    } cases[] = {
        {"padded name is not the name", {"ZEMP"}, "5A454D50" + std::string(32, '0'), true},
        {"whole 20 bytes equal", {"X", "ABCDEFGHIJKLMNOPQRST"}, "4142434445464748494A4B4C4D4E4F5051525354", false},
        {"bytes after the model are not part of it", {"ABCDEFGHIJKLMNOPQRST"},
         "4142434445464748494A4B4C4D4E4F5051525354 FFFF", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make(0, 1, c.models);
        m->deviceType_ = "zemp";
        m->lastUpdate_ = boost::posix_time::second_clock::local_time();  // no interval before the check
        host.clear();
        ASSERT_EQ(m->RefreshStatus(), 1);
        EXPECT_EQ(reply(0x40, c.reply), 1);
        EXPECT_FALSE(m->modelCheckPending_);
        // With no AC child the round goes straight on to the rectifier. A mismatch does not hold
        // it up: the state and the requests are the same with and without the alarm.
        EXPECT_EQ(m->cmdState_, RC_ANALOG);
        EXPECT_EQ(requests(), (std::vector<Request>{R(0x40, 0x51), R(0x41, 0x41)}));
        const std::vector<AlarmReport> alarms = host.alarms();
        ASSERT_EQ(alarms.size(), c.alarm ? 1u : 0u);
        if (c.alarm) {
            const AlarmReport& a = alarms[0];
            EXPECT_EQ(a.kind, 3);
            EXPECT_EQ(a.key, "device_model");
            EXPECT_EQ(a.alarmId, "70319");
            EXPECT_EQ(a.name, "设备配置检测");
            // The text keeps the 16 zero bytes of the reply. They are appended as a counted string
            // because a plain literal would end at the first zero.
            EXPECT_EQ(a.text, std::string("本驱动类型:zemp 检测型号:ZEMP") + std::string(16, '\0'));
            EXPECT_TRUE(a.active);
            EXPECT_EQ(a.sequence, 0);
        }
    }
}

TEST_F(DefaultRound, ModelCheckRepeatsUntilItsResponseIsTaken) {
    make(1, 1);
    ASSERT_EQ(m->RefreshStatus(), 1);
    EXPECT_EQ(reply(0x41, "5A454D50" + std::string(32, '0')), 1);  // wrong part: not taken
    ASSERT_EQ(m->RefreshStatus(), 1);
    EXPECT_EQ(reply(0x40, "5A454D50" + std::string(30, '0')), 1);  // 19 bytes: not taken
    // Just one entry for two refused replies: the one from the wrong part is passed over silently,
    // the short one is logged. Its length is 4 bytes of name and 15 of zeros, 19 in all.
    EXPECT_EQ(host.logTexts(), (std::vector<std::string>{"PMBusPower:ProcotolError 1 parse 40_51 info length 19 too short"}));
    EXPECT_TRUE(m->modelCheckPending_);
    EXPECT_EQ(m->cmdState_, MODEL_CHECK);
    EXPECT_TRUE(host.alarms().empty());
    ASSERT_EQ(m->RefreshStatus(), 1);
    EXPECT_EQ(requests(), (std::vector<Request>(3, R(0x40, 0x51))));
}

TEST_F(DefaultRound, NoRoundWithinTwoSecondsOfTheLastUpdate) {
    make(1, 1);
    stoppedIn(AC_ANALOG);
    m->lineState_ = 7;
    m->lastUpdate_ = boost::posix_time::second_clock::local_time();
    EXPECT_EQ(m->RefreshStatus(), 0);
    // The line state is cleared even though no request is made, so the 7 set above must not
    // survive a skipped round.
    EXPECT_EQ(m->lineState_, 0);
    EXPECT_TRUE(requests().empty());

    // Two seconds are already enough; the wait covers only less than that.
    m->lastUpdate_ = boost::posix_time::second_clock::local_time() - boost::posix_time::seconds(2);
    EXPECT_EQ(m->RefreshStatus(), 1);
    EXPECT_EQ(requests(), (std::vector<Request>{R(0x40, 0x41, {0xFF})}));
}

TEST_F(DefaultRound, NoRectifierNoRequest) {
    // Built by hand, because make() always configures a rectifier and insists that InitSetting
    // succeeds.
    m = std::make_shared<Master>(std::vector<std::string>{"ZEMP"});
    Json::Value cfg(Json::objectValue);
    cfg["acSetting"][0]["data_id"] = 11;
    EXPECT_FALSE(m->InitSetting(cfg));
    EXPECT_EQ(m->RefreshStatus(), 0);
    // The first call was made with the model check pending; this one tries the data requests as
    // well. Neither may write anything without a rectifier.
    stoppedIn(AC_ANALOG);
    EXPECT_EQ(m->RefreshStatus(), 0);
    EXPECT_TRUE(requests().empty());
}

TEST_F(DefaultRound, StoppedRoundIsResumedWithTheAwaitedRequest) {
    struct Case {
        int state;
        Request again;
    } cases[] = {
        {AC_SWITCH, R(0x40, 0x43, {0xFF})}, {AC_ALARM, R(0x40, 0x44, {0xFF})}, {RC_ANALOG, R(0x41, 0x41)},
        {RC_SWITCH, R(0x41, 0x43)},         {RC_ALARM, R(0x41, 0x44)},         {DC_ANALOG, R(0x42, 0x41)},
        {DC_ALARM, R(0x42, 0x44)},          {AC_PARAM, R(0x40, 0x46)},         {DC_PARAM, R(0x42, 0x46)},
        {AC_ANALOG, R(0x40, 0x41, {0xFF})}, {12, R(0x40, 0x41, {0xFF})},
    };
    make(1, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        host.clear();
        // One master serves all the cases. The request of the case before was never answered, and
        // setting the state anew is enough to leave it behind.
        stoppedIn(c.state);
        ASSERT_EQ(m->RefreshStatus(), 1);
        EXPECT_EQ(requests(), std::vector<Request>{c.again});
        // 12 is a state the round does not resume, so it falls back to its first request and the
        // state is corrected along with it.
        EXPECT_EQ(m->cmdState_, c.state == 12 ? AC_ANALOG : c.state);
    }
}

TEST_F(DefaultRound, RoundStoppedInRectifierAlarmsGoesOnFromThere) {
    make(1, 1);
    stoppedIn(RC_ALARM);
    ASSERT_EQ(m->RefreshStatus(), 1);
    // A decoder result of -1 refuses the response: it is logged, the state stays at RC_ALARM and
    // no next request goes out. The next RefreshStatus then asks for 41/44 again.
    m->rcDevice_->results["parse41_44"] = -1;
    EXPECT_EQ(reply(0x41, "00 44"), 1);
    EXPECT_EQ(host.logTexts(), (std::vector<std::string>{"PMBusPower:ProcotolError 1 parse p41_44 overflow memory boundary"}));
    EXPECT_EQ(m->cmdState_, RC_ALARM);

    m->rcDevice_->results.clear();
    ASSERT_EQ(m->RefreshStatus(), 1);
    EXPECT_EQ(reply(0x41, "00 44"), 1);
    EXPECT_EQ(requests(), (std::vector<Request>{R(0x41, 0x44), R(0x41, 0x44), R(0x42, 0x41)}));
    EXPECT_EQ(m->cmdState_, DC_ANALOG);
}

TEST_F(DefaultRound, ParameterRequestStuckIsWrittenAgain) {
    make(1, 1);
    stoppedIn(AC_PARAM);
    ASSERT_EQ(m->RefreshStatus(), 1);
    // The AC parameters are decoded by the rectifier's child, so the refusal is set there and not
    // on the AC child.
    m->rcDevice_->results["parse40_46"] = -1;
    EXPECT_EQ(reply(0x40, "00"), 1);
    // The refusal leaves the master stalled in AC_PARAM. RefreshStatus writes the same request a
    // second time and lifts the stall.
    EXPECT_TRUE(m->IsStalled());
    ASSERT_EQ(m->RefreshStatus(), 1);
    EXPECT_FALSE(m->IsStalled());
    EXPECT_EQ(requests(), (std::vector<Request>{R(0x40, 0x46), R(0x40, 0x46)}));
}

TEST_F(DefaultRound, DcSharesStartAtTheCountByteForMoreThanThreeUnits) {
    struct Case {
        int units;
        long firstOffset;
    } cases[] = {{3, 2}, {4, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.units);
        make(0, c.units);
        stoppedIn(DC_ANALOG);
        ASSERT_EQ(m->RefreshStatus(), 1);
        // Each decoder reports 4 bytes used, the size of one share in the INFO below, which moves
        // the next unit's offset on by 4.
        for (auto& dc : m->dcDevices_) dc->results["parse42_41"] = 4;
        std::string info = "00 0" + std::to_string(c.units);
        for (int i = 0; i < c.units; ++i) info += " 01020304";
        // Flag and count, then four bytes a unit. Three units give L = 14, offsets 2, 6, 10 and
        // lengths 12, 8, 4. Four units give L = 18, offsets 1, 5, 9, 13 and lengths 17, 13, 9, 5.
        const int L = 2 + 4 * c.units;
        EXPECT_EQ(reply(0x42, info), 1);
        ASSERT_EQ(calls().size(), static_cast<std::size_t>(c.units));
        for (int i = 0; i < c.units; ++i) {
            EXPECT_EQ(calls()[i].offset, c.firstOffset + 4 * i);
            EXPECT_EQ(calls()[i].len, L - c.firstOffset - 4 * i);
        }
        EXPECT_EQ(m->cmdState_, DC_ALARM);  // not ready
    }
}

TEST_F(DefaultRound, AcSwitchResponseWithoutSharesIsTakenUndecoded) {
    // An INFO of up to two bytes holds no share. The round still moves on to the alarms without
    // calling a decoder; the third byte is the first that gets decoded.
    struct Case {
        const char* info;
        bool decoded;
    } cases[] = {{"", false}, {"00", false}, {"00 01", false}, {"00 01 05", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.info);
        make(1, 1);
        stoppedIn(AC_SWITCH);
        ASSERT_EQ(m->RefreshStatus(), 1);
        EXPECT_EQ(reply(0x40, c.info), 1);
        EXPECT_EQ(calls().size(), c.decoded ? 1u : 0u);
        EXPECT_EQ(m->cmdState_, AC_ALARM);
    }
}

// Responses that are not taken, or that end the round, in the default round.
TEST_F(DefaultRound, RefusedResponses) {
    struct Case {
        const char* name;
        int state;
        std::uint8_t cid1;
        const char* info;
        // A bare name makes that decoder return -1; a name with a colon and a number makes it
        // return that number, so parse40_43:1 reports one byte used.
        const char* refusing;  // a decoder that answers -1, or ""
        std::vector<std::string> logs;
        // Of these cases, only the AC analog ones refused before decoding end the round with 0.
        // The others return 1, and the state stays put except for DC alarms past the end, which
        // logs and still moves on to AC_PARAM.
        int result;
        int stateAfter;
    } cases[] = {
        {"AC analog, other part", AC_ANALOG, 0x41, "00 01 00", "", {}, 0, AC_ANALOG},
        {"AC analog, too short", AC_ANALOG, 0x40, "00", "",
         {"PMBusPower:ProcotolError 1 parse 40_41 info length 1 too short"}, 0, AC_ANALOG},
        {"AC analog, count", AC_ANALOG, 0x40, "00 02 00", "",
         {"PMBusPower:ProcotolError 1 read ac_number is 2, configured ac_number is 1"}, 0, AC_ANALOG},
        {"AC analog, decoder refuses", AC_ANALOG, 0x40, "00 01 00", "parse40_41", {}, 1, AC_ANALOG},
        {"AC switches, bytes left", AC_SWITCH, 0x40, "00 01 00 00", "parse40_43:1",
         {"PMBusPower:ProcotolError 1 parse 40_43 overflow memory boundary"}, 1, AC_SWITCH},
        {"AC alarms, bytes left", AC_ALARM, 0x40, "00 01 00 00", "parse40_44:1", {}, 1, AC_ALARM},
        {"rectifier analog, empty", RC_ANALOG, 0x41, "", "",
         {"PMBusPower:ProcotolError 1 parse p41_41 info length 0 too short"}, 1, RC_ANALOG},
        {"rectifier switches, short result", RC_SWITCH, 0x41, "00 00", "parse41_43:1",
         {"PMBusPower:ProcotolError 1 parse p41_43 overflow memory boundary"}, 1, RC_SWITCH},
        {"DC analog, too short", DC_ANALOG, 0x42, "00", "",
         {"PMBusPower:ProcotolError 1 parse 42_41 info length 1 too short"}, 1, DC_ANALOG},
        {"DC analog, count", DC_ANALOG, 0x42, "00 02 00", "",
         {"PMBusPower:ProcotolError 1 read dc_number is 2, configured dc_number is 1"}, 1, DC_ANALOG},
        {"DC alarms, too short", DC_ALARM, 0x42, "00", "",
         {"PMBusPower:ProcotolError 1 parse 42_44 info length 1 too short"}, 1, DC_ALARM},
        {"DC alarms, past the end", DC_ALARM, 0x42, "00 01 00", "parse42_44:5",
         {"PMBusPower:ProcotolError 1 parse 42_44 overflow memory boundary"}, 1, AC_PARAM},
        {"DC parameters, other part", DC_PARAM, 0x40, "00", "", {}, 1, DC_PARAM},
        {"state without a request", 11, 0x40, "00", "", {}, 1, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make(1, 1);
        // State 11 has no request of its own, so the round is started in AC_ANALOG and the state
        // is put in place after the request is out.
        stoppedIn(c.state == 11 ? AC_ANALOG : c.state);
        ASSERT_EQ(m->RefreshStatus(), 1);
        m->cmdState_ = c.state;
        const std::string refusing = c.refusing;
        if (!refusing.empty()) {
            const std::size_t colon = refusing.find(':');
            const std::string decoder = refusing.substr(0, colon);
            const int result = colon == std::string::npos ? -1 : std::stoi(refusing.substr(colon + 1));
            // Set on all children alike, since a case names just the decoder. Children that are
            // not asked for it are unaffected.
            for (auto& a : m->acDevices_) a->results[decoder] = result;
            for (auto& d : m->dcDevices_) d->results[decoder] = result;
            m->rcDevice_->results[decoder] = result;
        }
        // Drops the request written by RefreshStatus, so that the logs and resets checked below
        // come from the reply alone.
        host.clear();
        EXPECT_EQ(reply(c.cid1, c.info), c.result);
        EXPECT_EQ(host.logTexts(), c.logs);
        EXPECT_EQ(m->cmdState_, c.stateAfter);
        EXPECT_EQ(resets(), c.result == 0 ? 1u : 0u);
        // Even where the result is 0, the children must not be told that the round is done: a
        // round cut off by a bad response is not a completed one.
        for (const Call& call : calls()) EXPECT_EQ(call.what.find("RoundDone"), std::string::npos);
    }
}

}  // namespace
// clang-format on
