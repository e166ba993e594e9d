// The end of a polling round for a DC unit: publication, alarm reports and the
// deferred threshold work.
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "common/packed.h"
#include "dc/zemp_dc.h"
#include "testhost/recording_host.h"

namespace {

using Kind = HostCall::Kind;

// Returns a copy, so bytes taken before a later decode can still be compared after it.
std::vector<unsigned char> record_bytes(const tele_c_zemp_dc& rec) {
    const unsigned char* b = zemp::bytes_of(rec);
    return std::vector<unsigned char>(b, b + sizeof rec);
}

// The parts of an alarm report that stay the same from round to round; whether it is active and
// its sequence number depend on the round and are checked apart.
struct Alarm {
    int kind;
    const char* key;
    const char* id;
    const char* name;
    const char* text;
};
const Alarm kLow = {3, "DC_0", "06008", "输出电压过低告警", "输出电压过低告警"};
const Alarm kHigh = {3, "DC_1", "06009", "输出电压过高告警", "输出电压过高告警"};
// Both fuse alarms share kind, key, id and name, and only the text tells fuse 1 from fuse 2.
const Alarm kFuse1 = {1, "DC_3", "06001", "电池熔丝故障告警", "直流1电池熔丝故障告警"};
const Alarm kFuse2 = {1, "DC_3", "06001", "电池熔丝故障告警", "直流2电池熔丝故障告警"};

class DcRound : public ::testing::Test {
protected:
    void SetUp() override { dev->InitV(nullptr, 21, Json::Value()); }

    // Each share must be consumed to its last byte, so a mistyped sample fails here and not later
    // as a puzzling alarm. A failed ASSERT leaves only this helper, and the calling test goes on.
    void feed(const char* analog, const char* alarm) {
        const auto a = hex_bytes(analog);
        const auto b = hex_bytes(alarm);
        ASSERT_EQ(dev->parse42_41(a.data(), static_cast<int>(a.size())), static_cast<int>(a.size()));
        ASSERT_EQ(dev->parse42_44(b.data(), static_cast<int>(b.size())), static_cast<int>(b.size()));
    }

    // Members are destroyed in reverse order, so the fixture lets go of the unit first, then ends
    // the scope, and the host goes last. Keep this order, as the other two refer to the host.
    RecordingHost host;
    ScopedHostServices scope{host};
    std::shared_ptr<ZEMP_DC> dev = std::make_shared<ZEMP_DC>("ZEMP");
};

TEST_F(DcRound, PublishesTheRecordThenReportsEveryAlarmInSequence) {
    // The alarm share reads as state 1 (low voltage), two fuses with states 00 and 03, and no user
    // states; hence low and fuse 2 are active below.
    feed("02 1C 00 2A 00 00 00", "01 02 00 03 00");
    dev->RoundDone();

    // One publication, four alarm reports and one piece of deferred work.
    ASSERT_EQ(host.calls.size(), 6u);
    const HostCall& pub = host.calls[0];
    ASSERT_EQ(pub.kind, Kind::Publish);
    EXPECT_EQ(pub.dataId, 5258);
    EXPECT_EQ(pub.bytes, record_bytes(dev->tele));
    ASSERT_EQ(pub.bytes.size(), 61u);
    EXPECT_EQ(dev->tele.data_id, 21u);
    const ttime stamp = get_ttime(dev->lastUpdate_);
    // The round's time fills the last seven bytes, offsets 54 to 60, and must be in the record
    // before it is published.
    EXPECT_EQ(std::vector<unsigned char>(pub.bytes.begin() + 54, pub.bytes.end()),
              std::vector<unsigned char>(stamp.begin(), stamp.end()));
    EXPECT_TRUE(dev->dataReady_);

    struct Expected {
        Alarm alarm;
        bool active;
    };
    // Inactive alarms are reported too, with active false, so a round always sends both voltage
    // alarms whatever the state.
    const Expected expected[] = {{kLow, true}, {kHigh, false}, {kFuse1, false}, {kFuse2, true}};
    const auto alarms = host.alarms();
    ASSERT_EQ(alarms.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        const Alarm& a = expected[i].alarm;
        EXPECT_EQ(host.calls[i + 1].kind, Kind::Alarm) << i;
        EXPECT_EQ(alarms[i].kind, a.kind) << i;
        EXPECT_EQ(alarms[i].key, a.key) << i;
        EXPECT_EQ(alarms[i].alarmId, a.id) << i;
        EXPECT_EQ(alarms[i].name, a.name) << i;
        EXPECT_EQ(alarms[i].text, a.text) << i;
        EXPECT_EQ(alarms[i].active, expected[i].active) << i;
        EXPECT_EQ(alarms[i].sequence, i + 1) << i;
    }
    EXPECT_EQ(host.calls[5].kind, Kind::DeferWork);
    // Numbering starts at 1, so after four reports the counter stands at the next free number.
    EXPECT_EQ(dev->alarmSeq_, 5);
}

TEST_F(DcRound, VoltageStatesAndFuseCounts) {
    struct Case {
        const char* alarm;  // the alarm share of the round
        bool low, high;
        std::vector<bool> fuses;  // fuse alarms reported, in order
    };
    // States are compared as whole values, not as bits: 1 is low, 2 is high, and 3 raises neither
    // although both low bits are set. Fuse alarms appear only with a count of two; counts of 0, 1
    // and 3 give none.
    const Case cases[] = {
        {"00 02 03 03 00", false, false, {true, true}},
        {"02 02 00 00 00", false, true, {false, false}},
        {"03 02 03 00 00", false, false, {true, false}},
        {"FF 02 00 03 00", false, false, {false, true}},
        {"01 01 03 00", true, false, {}},         // one fuse state: no fuse alarm
        {"00 03 03 03 03 00", false, false, {}},  // three fuse states: none either
        {"00 00 00", false, false, {}},
    };
    for (const Case& c : cases) {
        host.clear();
        feed("02 1C 00 2A 00 00 00", c.alarm);
        dev->RoundDone();
        const auto alarms = host.alarms();
        ASSERT_EQ(alarms.size(), 2 + c.fuses.size()) << c.alarm;
        EXPECT_EQ(alarms[0].key, "DC_0");
        EXPECT_EQ(alarms[0].active, c.low) << c.alarm;
        EXPECT_EQ(alarms[1].key, "DC_1");
        EXPECT_EQ(alarms[1].active, c.high) << c.alarm;
        for (std::size_t i = 0; i < c.fuses.size(); ++i) {
            EXPECT_EQ(alarms[2 + i].text, i == 0 ? kFuse1.text : kFuse2.text) << c.alarm;
            EXPECT_EQ(alarms[2 + i].active, c.fuses[i]) << c.alarm << " fuse " << i + 1;
        }
        // The same unit serves all rows, so this also shows that the sequence starts again at 1
        // with each round.
        for (std::size_t i = 0; i < alarms.size(); ++i) EXPECT_EQ(alarms[i].sequence, i + 1) << c.alarm;
    }
}

TEST_F(DcRound, DeferredWorkSavesThisRoundsBytesEvenAfterTheNextRoundDecoded) {
    dev->pendingRules_.resize(3);
    host.batchResult = true;
    feed("02 1C 00 2A 00 00 00", "01 02 00 03 00");
    dev->RoundDone();
    EXPECT_TRUE(dev->pendingRules_.empty());
    // The rules go to the deferred work, while the list keeps its room for the next round.
    EXPECT_GE(dev->pendingRules_.capacity(), 3u);
    const std::vector<unsigned char> first = host.of(Kind::Publish).at(0).bytes;

    // The next round decodes into the record before the host gets to the work.
    feed("01 E0 00 10 00 00 00", "02 02 03 00 00");
    // Guards the test itself: with equal bytes, saving the wrong round's record would go
    // unnoticed. The voltage alone differs, 54.0 against 48.0.
    ASSERT_NE(record_bytes(dev->tele), first);
    host.batchResult = false;
    dev->RoundDone();
    const std::vector<unsigned char> second = host.of(Kind::Publish).at(1).bytes;

    // The device may be gone from the master by then: the work keeps it alive.
    std::weak_ptr<ZEMP_DC> weak = dev;
    dev.reset();
    // The test's own pointer is gone, so only the two queued pieces of work still hold the unit.
    ASSERT_FALSE(weak.expired());
    host.clear();
    std::thread worker([&] { host.runWork(); });
    // Joined before anything is checked, so the recorded calls are not read while the worker adds
    // to them.
    worker.join();
    EXPECT_TRUE(weak.expired());

    ASSERT_EQ(host.calls.size(), 4u);
    EXPECT_EQ(host.calls[0].kind, Kind::BatchCheck);
    // The first round took all three rules with it, so the second, with none added in between,
    // checks an empty list.
    EXPECT_EQ(host.calls[0].rules, 3u);
    EXPECT_EQ(host.calls[1].kind, Kind::SaveHistory);
    EXPECT_EQ(host.calls[1].bytes, first);
    EXPECT_EQ(host.calls[2].kind, Kind::BatchCheck);
    EXPECT_EQ(host.calls[2].rules, 0u);
    EXPECT_EQ(host.calls[3].kind, Kind::SaveHistory);
    EXPECT_EQ(host.calls[3].bytes, second);
}

TEST_F(DcRound, ThresholdHitsAccumulate) {
    host.runWorkAtOnce = true;
    // The last result is a miss on purpose: a later miss must not clear an earlier hit.
    for (bool hit : {false, true, false}) {
        host.batchResult = hit;
        // No shares are fed, since the hit comes from the host's batch result and not from decoded
        // values.
        dev->RoundDone();
    }
    EXPECT_TRUE(dev->thresholdHit_);
}

}  // namespace
