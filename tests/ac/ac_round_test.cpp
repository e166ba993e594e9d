// The AC unit's end of a round: the published blob, every alarm check in order
// with its sequence, and the deferred threshold work.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "ac/zemp_ac.h"
#include "common/packed.h"
#include "testhost/recording_host.h"
#include "tests/ac/ac_test_support.h"
#include "tests/support/threaded_host.h"

namespace {

using Kind = HostCall::Kind;

// The alarm tables as the plant's documentation lists them.
struct Row {
    // Copied unchanged into AlarmReport::kind by add(), so a wrong number here shows up as a
    // mismatch in the compared text.
    int kind;
    const char* key;
    const char* id;
    const char* name;
    const char* text;  // after the channel label, or the whole text
};

// Checks expected once per channel, in this order; add() numbers them by position, so moving a row
// changes the expected sequence. The tests show how a state picks its row: frequency_state 1 turns
// on AC_3, voltage_c_state 2 turns on AC_6 and voltage_c_state 3 turns on AC_10.
const Row kChannelRows[] = {
    {3, "AC_0", "06015", "交流输入电压过低告警", "输入线/相电压AB/A"},
    {3, "AC_1", "06015", "交流输入电压过低告警", "输入线/相电压BC/B"},
    {3, "AC_2", "06015", "交流输入电压过低告警", "输入线/相电压CA/C"},
    {3, "AC_3", "06019", "交流输入频率过低告警", "频率"},
    {2, "AC_4", "06014", "交流输入电压过高告警", "输入线/相电压AB/A"},
    {2, "AC_5", "06014", "交流输入电压过高告警", "输入线/相电压BC/B"},
    {2, "AC_6", "06014", "交流输入电压过高告警", "输入线/相电压CA/C"},
    {2, "AC_7", "06018", "交流输入频率过高告警", "频率"},
    {2, "AC_8", "06017", "交流输入缺相告警", "输入线/相电压AB/A"},
    {2, "AC_9", "06017", "交流输入缺相告警", "输入线/相电压BC/B"},
    {2, "AC_10", "06017", "交流输入缺相告警", "输入线/相电压CA/C"},
};

// Checks expected once per round, after those of the channels, in three groups of phases A, B, C.
// An alert of 1 picks from the first group, 2 from the second and 3 from the third:
// current_b_alert 3 turns on AC_19, current_c_alert 2 turns on AC_17.
const Row kUnitRows[] = {
    {3, "AC_12", "06029", "A相输入电流低于下限", "其他告警"}, {3, "AC_13", "06029", "B相输入电流低于下限", "其他告警"},
    {3, "AC_14", "06029", "C相输入电流低于下限", "其他告警"}, {3, "AC_15", "06029", "A相输入电流高于上限", "其他告警"},
    {3, "AC_16", "06029", "B相输入电流高于上限", "其他告警"}, {3, "AC_17", "06029", "C相输入电流高于上限", "其他告警"},
    {3, "AC_18", "06029", "A相输入电流缺项", "其他告警"},     {3, "AC_19", "06029", "B相输入电流缺项", "其他告警"},
    {3, "AC_20", "06029", "C相输入电流缺项", "其他告警"},
};

// Checks on the first three user states of a channel, expected only for a channel whose count is
// 10. A non-zero state is active, be it 1, 2 or 255; the later states have no row, so the 7 at the
// end in OneChannel raises nothing.
const Row kUserRows[] = {
    {1, "p40_44_0", "06001", "模块告警", "交流电压故障"},
    {1, "p40_44_1", "06001", "模块告警", "环境温度"},
    {1, "p40_44_2", "06001", "模块告警", "避雷器"},
};

// One expected check; `active` holds the keys that are active for this unit.
void add(std::vector<AlarmReport>& out, const Row& r, const std::string& label, const std::set<std::string>& active) {
    // The active set is matched by key alone, and keys repeat from channel to channel, so callers
    // pass a separate set for each channel's rows.
    AlarmReport a;
    a.kind = r.kind;
    a.key = r.key;
    a.alarmId = r.id;
    a.name = r.name;
    a.text = label + r.text;
    a.active = active.count(r.key) != 0;
    // Numbers run from 1 and come from the list's length before the push: the first report gets 1,
    // the one after 22 others gets 23. The list must therefore hold one round only, in the order
    // of the calls.
    a.sequence = static_cast<std::uint16_t>(out.size() + 1);
    out.push_back(a);
}

// Joins the fields the tests compare into one line, so that a failed comparison prints readable
// text. A field left out here is not compared.
std::string describe(const AlarmReport& a) {
    return std::to_string(a.kind) + " " + a.key + " " + a.alarmId + " " + a.name + " " + a.text + " " +
           (a.active ? "on" : "off") + " #" + std::to_string(a.sequence);
}

// Compares whole lists, so a missing, extra or swapped check fails as well as a wrong field.
void expect_alarms(const std::vector<AlarmReport>& got, const std::vector<AlarmReport>& want) {
    std::vector<std::string> g, w;
    for (const auto& a : got) g.push_back(describe(a));
    for (const auto& a : want) w.push_back(describe(a));
    EXPECT_EQ(g, w);
}

using ac_test::record_bytes;

class AcRound : public ::testing::Test {
protected:
    void SetUp() override {
        dev = std::make_shared<ZEMP_AC>();
        // The 11 is the data id that OneChannel finds again in the first byte of the blob.
        dev->InitV(nullptr, 11, Json::Value());
    }
    // Sets the count and the list together, since the two have to agree; this stands in for an
    // analog response, so a test can start with all channel fields zero.
    void channels(std::size_t n) {
        dev->tele.channel_count = static_cast<std::uint8_t>(n);
        dev->channels.assign(n, tele_c_zemp_ac_channel{});
    }
    // Copies as many bytes as the list has, whatever the count says, so the list must fit in
    // alarm_user_state. The count alone decides whether the user checks are expected.
    static void user_states(tele_c_zemp_ac_channel& ch, std::uint8_t count, std::vector<std::uint8_t> states) {
        ch.alarm_user_count = count;
        std::memcpy(ch.alarm_user_state, states.data(), states.size());
    }

    RecordingHost host;
    // Declared after host, so it is destroyed first and never outlives the host it refers to.
    ScopedHostServices scope{host};
    std::shared_ptr<ZEMP_AC> dev;
};

TEST_F(AcRound, OneChannel) {
    channels(1);
    auto& ch = dev->channels[0];
    ch.voltage_a = 220.0f;
    ch.voltage_c_state = 2;
    ch.voltage_b_state = 4;  // not a state code: no alarm
    user_states(ch, 10, {0, 1, 0, 0, 0, 0, 0, 0, 0, 7});
    dev->tele.current_b_alert = 3;

    // The clock has whole seconds and the round may cross into the next one, so the stamp is
    // compared with the time on both sides of the call.
    const auto before = boost::posix_time::second_clock::local_time();
    dev->RoundDone();
    const auto after = boost::posix_time::second_clock::local_time();

    // The calls come in this order: publish, the checks, the deferred work.
    ASSERT_EQ(host.calls.size(), 1u + 23u + 1u);
    EXPECT_EQ(host.calls.front().kind, Kind::Publish);
    EXPECT_EQ(host.calls.back().kind, Kind::DeferWork);

    const HostCall& pub = host.calls.front();
    EXPECT_EQ(pub.dataId, 5257);
    // The record is 33 bytes plus 36 for each channel: 33 with none, 69 with one, 105 with two.
    ASSERT_EQ(pub.bytes.size(), 69u);
    EXPECT_EQ(pub.bytes, record_bytes(*dev));
    EXPECT_EQ(pub.bytes[0], 11);  // the data id, little-endian
    EXPECT_EQ(dev->blob_length, 69);
    // Stamped with this round's local time.
    const ttime t1 = get_ttime(before), t2 = get_ttime(after);
    // The stamp takes bytes 26 to 32, the last seven of the 33 that precede the channel data.
    const std::vector<unsigned char> stamp(pub.bytes.begin() + 26, pub.bytes.begin() + 33);
    EXPECT_TRUE(stamp == std::vector<unsigned char>(t1.begin(), t1.end()) ||
                stamp == std::vector<unsigned char>(t2.begin(), t2.end()));
    EXPECT_TRUE(dev->dataReady_);
    EXPECT_GE(dev->lastUpdate_, before);

    // 11 channel checks, 9 unit checks and 3 user checks make the 23 counted above; inactive
    // checks are reported too.
    std::vector<AlarmReport> want;
    for (const auto& r : kChannelRows) add(want, r, "交流屏1", {"AC_6"});
    for (const auto& r : kUnitRows) add(want, r, "", {"AC_19"});
    for (const auto& r : kUserRows) add(want, r, "第1路交流输入", {"p40_44_1"});
    expect_alarms(host.alarms(), want);
    // Holds the next number to give out, one past the 23 used.
    EXPECT_EQ(dev->alarmSeq_, 24);
}

TEST_F(AcRound, TwoChannels) {
    channels(2);
    dev->channels[0].frequency_state = 1;
    dev->channels[0].voltage_c_state = 3;
    user_states(dev->channels[0], 8, {1, 1, 1, 1, 1, 1, 1, 1});  // not all ten: skipped
    dev->channels[1].voltage_a_state = 2;
    user_states(dev->channels[1], 10, {255, 0, 2, 0, 0, 0, 0, 0, 0, 0});
    dev->tele.current_a_alert = 1;
    dev->tele.current_c_alert = 2;

    dev->RoundDone();

    EXPECT_EQ(host.of(Kind::Publish).at(0).bytes.size(), 105u);
    EXPECT_EQ(host.of(Kind::Publish).at(0).bytes, record_bytes(*dev));
    std::vector<AlarmReport> want;
    for (const auto& r : kChannelRows) add(want, r, "交流屏1", {"AC_3", "AC_10"});
    for (const auto& r : kChannelRows) add(want, r, "交流屏2", {"AC_4"});
    for (const auto& r : kUnitRows) add(want, r, "", {"AC_12", "AC_17"});
    // User checks come after the unit checks, not beside their channel's other checks. Channel 1
    // adds none here, and the label still carries the channel's own number, 2.
    for (const auto& r : kUserRows) add(want, r, "第2路交流输入", {"p40_44_0", "p40_44_2"});
    expect_alarms(host.alarms(), want);
    EXPECT_EQ(want[22].sequence, 23);  // "AC_12" follows the 22 channel checks
}

TEST_F(AcRound, NoChannelsThenTwo) {
    // Without channels the nine unit checks remain, and they start at sequence 1.
    dev->RoundDone();
    ASSERT_EQ(host.of(Kind::Publish).at(0).bytes.size(), 33u);
    std::vector<AlarmReport> want;
    for (const auto& r : kUnitRows) add(want, r, "", {});
    expect_alarms(host.alarms(), want);

    // The plant reports two channels: the blob and the checks follow, with the
    // texts of the new count.
    host.clear();
    const std::vector<std::uint8_t> analog =
        hex_bytes("02 | 08 98 08 98 08 98 13 88 00 | 08 98 08 98 08 98 13 88 00 | 00 64 00 C8 01 2C");
    // 1 count byte, two channels of 8 value bytes and a user count, and 6 bytes of currents: 1 + 2
    // * 9 + 6 = 25.
    ASSERT_EQ(dev->parse40_41(analog.data(), static_cast<int>(analog.size())), 25);
    // The analog response brings no alarm states, so the count of 10 that the user checks need is
    // set by hand.
    user_states(dev->channels[0], 10, {0, 0, 1, 0, 0, 0, 0, 0, 0, 0});
    user_states(dev->channels[1], 10, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    dev->RoundDone();
    EXPECT_EQ(host.of(Kind::Publish).at(0).bytes.size(), 105u);
    // Emptied because add() numbers from the list's length, and the sequence starts again at 1 in
    // each round.
    want.clear();
    for (const auto& r : kChannelRows) add(want, r, "交流屏1", {});
    for (const auto& r : kChannelRows) add(want, r, "交流屏2", {});
    for (const auto& r : kUnitRows) add(want, r, "", {});
    for (const auto& r : kUserRows) add(want, r, "第1路交流输入", {"p40_44_2"});
    for (const auto& r : kUserRows) add(want, r, "第2路交流输入", {});
    expect_alarms(host.alarms(), want);
}

TEST_F(AcRound, DeferredWorkCarriesTheRoundsRulesAndBlob) {
    channels(1);
    dev->pendingRules_.resize(3);
    dev->pendingRules_[0].text_a = "rule";
    host.batchResult = true;

    dev->RoundDone();

    // The rules moved into the work; the room for them stays.
    EXPECT_TRUE(dev->pendingRules_.empty());
    EXPECT_GE(dev->pendingRules_.capacity(), 3u);
    ASSERT_EQ(host.of(Kind::DeferWork).size(), 1u);
    EXPECT_TRUE(host.of(Kind::BatchCheck).empty());
    EXPECT_FALSE(dev->thresholdHit_);

    EXPECT_EQ(host.runWork(), 1u);
    ASSERT_EQ(host.of(Kind::BatchCheck).size(), 1u);
    EXPECT_EQ(host.of(Kind::BatchCheck)[0].rules, 3u);
    ASSERT_EQ(host.of(Kind::SaveHistory).size(), 1u);
    EXPECT_EQ(host.of(Kind::SaveHistory)[0].bytes, host.of(Kind::Publish)[0].bytes);
    EXPECT_TRUE(dev->thresholdHit_);
    // Work before SaveHistory: the rules are checked first.
    std::vector<Kind> order;
    for (const auto& c : host.calls) order.push_back(c.kind);
    EXPECT_EQ(std::vector<Kind>(order.end() - 2, order.end()),
              (std::vector<Kind>{Kind::BatchCheck, Kind::SaveHistory}));

    // A later round with nothing hit keeps the earlier hit.
    host.batchResult = false;
    dev->RoundDone();
    host.runWork();
    EXPECT_TRUE(dev->thresholdHit_);
    EXPECT_EQ(host.of(Kind::BatchCheck)[1].rules, 0u);
}

TEST_F(AcRound, LateWorkSavesItsOwnRoundsBytes) {
    channels(1);
    dev->channels[0].voltage_a = 220.0f;
    dev->RoundDone();
    dev->channels[0].voltage_a = 230.0f;
    dev->tele.current_a = 5.0f;
    // The first round's work is still queued and needs its bytes, so this round has to write to a
    // different buffer.
    dev->RoundDone();  // before the first round's work has run

    const auto published = host.of(Kind::Publish);
    ASSERT_EQ(published.size(), 2u);
    EXPECT_NE(published[0].bytes, published[1].bytes);
    EXPECT_EQ(host.runWork(), 2u);
    const auto saved = host.of(Kind::SaveHistory);
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0].bytes, published[0].bytes);
    EXPECT_EQ(saved[1].bytes, published[1].bytes);

    // Once no work holds a buffer it serves the next round again: a host that runs
    // the work each round needs no further buffer.
    const std::size_t buffers = dev->blob.buffers();
    // One buffer was held by the waiting work and one was filled by the second round.
    EXPECT_EQ(buffers, 2u);
    for (int i = 0; i < 5; ++i) {
        dev->RoundDone();
        host.runWork();
    }
    EXPECT_EQ(dev->blob.buffers(), buffers);
    EXPECT_EQ(host.of(Kind::SaveHistory).back().bytes, host.of(Kind::Publish).back().bytes);
}

TEST_F(AcRound, SteadyStateUsesOneBuffer) {
    // The work ends inside RoundDone(), so its buffer is free again before the next round and a
    // single one is enough.
    host.runWorkAtOnce = true;
    channels(2);
    for (int i = 0; i < 4; ++i) dev->RoundDone();
    EXPECT_EQ(dev->blob.buffers(), 1u);
    EXPECT_EQ(host.of(Kind::SaveHistory).size(), 4u);
}

TEST_F(AcRound, PublishedBlobRestoresTheRecord) {
    const std::vector<std::uint8_t> analog = hex_bytes("01 | 08 98 08 98 08 98 13 88 01 00 07 | 00 64 00 C8 01 2C");
    ASSERT_EQ(dev->parse40_41(analog.data(), static_cast<int>(analog.size())), 18);
    dev->RoundDone();
    const auto blob = host.of(Kind::Publish).at(0).bytes;

    // Gets no InitV() and no channel list: the data id and the channel count have to come out of
    // the blob itself.
    ZEMP_AC restored;
    EXPECT_EQ(restored.LoadFromCache(blob.data(), static_cast<int>(blob.size())), 1);
    EXPECT_EQ(record_bytes(restored), blob);
    // 13 88 is 5000, in hundredths: 50.0.
    EXPECT_EQ(restored.Get_Value(0, "channel_0_f"), 50.0f);
}

TEST(AcRoundThreads, WorkOnOtherThreadsSavesEachRoundsOwnBytes) {
    ThreadedHost host;
    ScopedHostServices scope(host);
    auto dev = std::make_shared<ZEMP_AC>();
    dev->tele.channel_count = 2;
    dev->channels.assign(2, tele_c_zemp_ac_channel{});
    std::thread worker;
    for (int round = 0; round < 12; ++round) {
        dev->channels[1].voltage_c = static_cast<float>(round);
        dev->RoundDone();
        // Every third round's work starts at once and runs beside the next rounds
        // (one worker at a time: the works of one device share thresholdHit_).
        if (round % 3 == 0) {
            if (worker.joinable()) worker.join();
            worker = std::thread(std::move(host.work.at(static_cast<std::size_t>(round))));
        }
    }
    worker.join();
    ASSERT_EQ(host.saved.size(), 4u);
    // Each saved blob is the one its own round published.
    EXPECT_EQ(host.saved, (std::vector<std::vector<unsigned char>>{host.published[0], host.published[3],
                                                                   host.published[6], host.published[9]}));
}

}  // namespace
