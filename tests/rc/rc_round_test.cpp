// The end of a round for the rectifier group: the blob, every module's alarm
// checks in sequence, and the deferred work that saves the round's own bytes.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "tests/support/threaded_host.h"
#include "tests/rc/rc_support.h"
#include "tests/support/aged.h"

using namespace rc_test;

namespace {

// One alarm call as "seq kind key id name text active".
std::string line(const AlarmReport& a) {
    // Flattening the seven fields into one string lets a test compare a whole call at once, and a
    // mismatch prints the complete call.
    return std::to_string(a.sequence) + " " + std::to_string(a.kind) + " " + a.key + " " + a.alarmId + " " + a.name +
           " " + a.text + " " + (a.active ? "1" : "0");
}

std::vector<std::string> lines(const RecordingHost& host) {
    std::vector<std::string> out;
    for (const AlarmReport& a : host.alarms()) out.push_back(line(a));
    return out;
}

// Inactive calls are dropped but the sequence number stays in the text, so a line still shows at
// which position of the round its check ran.
std::vector<std::string> active_lines(const RecordingHost& host) {
    std::vector<std::string> out;
    for (const AlarmReport& a : host.alarms())
        if (a.active) out.push_back(line(a));
    return out;
}

class RcRound : public testing::Test {
protected:
    // Members are built in this order and destroyed in reverse, so the device is made while the
    // host services are in place, and the host outlives both the scope and this pointer.
    RecordingHost host;
    ScopedHostServices scope{host};
    std::shared_ptr<ZEMP_RC> dev = make_device(host);

    // Two modules, all zero except user_alarm_count 3 in both.
    void two_modules() {
        // The count in the header and the length of channels are separate fields, so they are set
        // together to agree. assign replaces both records, which also wipes any state an earlier
        // case left in them.
        dev->tele.module_count = 2;
        dev->channels.assign(2, tele_c_zemp_rc_channel{});
        for (auto& ch : dev->channels) ch.user_alarm_count = 3;
    }
};

TEST_F(RcRound, TwoModulesPublishAndReportInOrder) {
    two_modules();
    dev->RoundDone();

    // Two modules give 2 fault checks plus 2 x 3 table checks, so 8 alarm calls between one
    // publish and one deferral. Inactive checks are reported too. Stopping here on a mismatch
    // keeps front() and back() off an empty list.
    ASSERT_EQ(host.calls.size(), 1u + 8u + 1u);
    EXPECT_EQ(host.calls.front().kind, HostCall::Kind::Publish);
    EXPECT_EQ(host.calls.front().dataId, 5259);
    EXPECT_EQ(host.calls.front().bytes.size(), 99u);
    EXPECT_EQ(host.calls.front().bytes, image(*dev));
    EXPECT_EQ(host.calls.back().kind, HostCall::Kind::DeferWork);
    // The fault check runs for both modules first, then the three table rows for module 1 and
    // after them those for module 2. The sequence runs on through both groups, and module numbers
    // in the texts start at 1, so channels[0] is module 1.
    EXPECT_EQ(lines(host), (std::vector<std::string>{
                               "1 2 RC_0 06024 整流模块故障告警 模块1整流模块故障告警 0",
                               "2 2 RC_0 06024 整流模块故障告警 模块2整流模块故障告警 0",
                               "3 3 DUZE_RC_0 06024 整流模块故障告警 第1整流模块紧急告警 0",
                               "4 4 DUZE_RC_1 06025 整流模块风扇告警 第1整流模块通讯故障告警 0",
                               "5 3 DUZE_RC_2 06027 整流模块温度过高告警 第1整流模块过压关闭告警 0",
                               "6 3 DUZE_RC_0 06024 整流模块故障告警 第2整流模块紧急告警 0",
                               "7 4 DUZE_RC_1 06025 整流模块风扇告警 第2整流模块通讯故障告警 0",
                               "8 3 DUZE_RC_2 06027 整流模块温度过高告警 第2整流模块过压关闭告警 0",
                           }));

    // The same checks, the same texts, every round; the sequence starts over.
    host.clear();
    dev->RoundDone();
    EXPECT_EQ(host.alarms().size(), 8u);
    EXPECT_EQ(host.alarms().front().sequence, 1);
    EXPECT_EQ(host.alarms().back().text, "第2整流模块过压关闭告警");
}

TEST_F(RcRound, WhichStatesRaiseWhichAlarm) {
    const struct {
        const char* name;
        std::function<void(ZEMP_RC&)> set;
        // The lines expected with active 1; checks is the number of all alarm calls in the round,
        // active or not.
        std::vector<std::string> active;
        std::size_t checks;
    } cases[] = {
        {"module 2 fault",
         [](ZEMP_RC& d) { d.channels[1].fault_state = 1; },
         {"2 2 RC_0 06024 整流模块故障告警 模块2整流模块故障告警 1"},
         8},
        {"module 1 communication",
         [](ZEMP_RC& d) { d.channels[0].user_alarm[1] = 1; },
         {"4 4 DUZE_RC_1 06025 整流模块风扇告警 第1整流模块通讯故障告警 1"},
         8},
        {"module 2 urgent and over-voltage",
         [](ZEMP_RC& d) {
             d.channels[1].user_alarm[0] = 1;
             d.channels[1].user_alarm[2] = 1;
         },
         {"6 3 DUZE_RC_0 06024 整流模块故障告警 第2整流模块紧急告警 1",
          "8 3 DUZE_RC_2 06027 整流模块温度过高告警 第2整流模块过压关闭告警 1"},
         8},
        {"other values are inactive",
         [](ZEMP_RC& d) {
             // Only the value 1 raises an alarm. These are nonzero values that a plain truth test
             // would wrongly take as active.
             d.channels[0].fault_state = 2;
             d.channels[1].fault_state = 255;
             d.channels[0].user_alarm[0] = 2;
             d.channels[0].user_alarm[1] = 255;
             d.channels[1].user_alarm[2] = 0x10;
         },
         {},
         8},
        {"module 1 with two alarm bytes has no table checks",
         [](ZEMP_RC& d) {
             // With a count of 2 instead of 3, module 1 skips its table rows altogether, even the
             // one whose byte is 1. That leaves 2 + 0 + 3 = 5 checks, and module 2's first table
             // row moves up from sequence 6 to 3.
             d.channels[0].user_alarm_count = 2;
             d.channels[0].user_alarm[0] = 1;
             d.channels[1].user_alarm[0] = 1;
         },
         {"3 3 DUZE_RC_0 06024 整流模块故障告警 第2整流模块紧急告警 1"},
         5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.clear();
        // The cases share one device, so the modules are rebuilt before the case's own change is
        // applied.
        two_modules();
        c.set(*dev);
        dev->RoundDone();
        EXPECT_EQ(active_lines(host), c.active);
        const std::vector<AlarmReport> all = host.alarms();
        ASSERT_EQ(all.size(), c.checks);
        // Numbers run from 1 without gaps, so inactive checks use up a number and skipped ones do
        // not.
        for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].sequence, i + 1);
    }
}

TEST_F(RcRound, MarksReadyAndStampsTheRecord) {
    EXPECT_FALSE(dev->dataReady_);
    // The clock has whole-second resolution. Readings on both sides of the round bracket its time
    // even if a second ticks over during it.
    const auto before = boost::posix_time::second_clock::local_time();
    dev->RoundDone();
    const auto after = boost::posix_time::second_clock::local_time();
    EXPECT_TRUE(dev->dataReady_);
    EXPECT_GE(dev->lastUpdate_, before);
    EXPECT_LE(dev->lastUpdate_, after);
    const std::vector<unsigned char> head = bytes(dev->tele);
    // The stamp takes seven consecutive bytes of the header, offsets 54 to 60. It must equal one
    // of the two readings, since the round may fall on either side of a tick.
    const ttime stamp{head[54], head[55], head[56], head[57], head[58], head[59], head[60]};
    EXPECT_TRUE(stamp == get_ttime(before) || stamp == get_ttime(after));

    // The limit is inclusive: age 60 does not yet give the timeout text, 61 does.
    EXPECT_EQ(aged::at_age(*dev, 60, [&] { return dev->Get_Value(0, "x"); }), "数据未就绪");
    EXPECT_EQ(aged::at_age(*dev, 61, [&] { return dev->Get_Value(0, "x"); }), "数据已超时");
}

TEST_F(RcRound, AGroupWithoutModulesStillPublishesAndHandsOverWork) {
    dev->RoundDone();
    ASSERT_EQ(host.calls.size(), 2u);
    EXPECT_EQ(host.calls[0].kind, HostCall::Kind::Publish);
    // With no module records the blob is the header alone, and no alarm call comes between the
    // publish and the deferral.
    EXPECT_EQ(host.calls[0].bytes, bytes(dev->tele));
    EXPECT_EQ(host.calls[1].kind, HostCall::Kind::DeferWork);

    // Modules appear with the first analog response that reports them.
    const std::vector<unsigned char> analog = hex_bytes("00 02 17 02 00 19 01 01 2C 00 1E 01 20 20");
    ASSERT_EQ(dev->parse41_41(analog.data(), 14), 14);
    host.clear();
    dev->RoundDone();
    // 99 bytes is the two-module size, so the parsed response has already sized the module list
    // that this round publishes.
    EXPECT_EQ(host.of(HostCall::Kind::Publish).at(0).bytes.size(), 99u);
    EXPECT_EQ(host.alarms().size(), 2u);  // the fault checks; no alarm bytes received yet
}

TEST_F(RcRound, DeferredWorkEvaluatesTheRulesThenSavesTheBlob) {
    two_modules();
    dev->pendingRules_.resize(3);
    host.batchResult = true;
    dev->RoundDone();
    // The round itself empties the pending list and hands its rules to the work, yet the list
    // keeps its capacity for the next round. The hit flag cannot change until the work runs.
    EXPECT_TRUE(dev->pendingRules_.empty());
    EXPECT_GE(dev->pendingRules_.capacity(), 3u);
    EXPECT_FALSE(dev->thresholdHit_);

    // Copied out first because clear() drops the recorded calls; the queued work survives it.
    const std::vector<unsigned char> published = host.of(HostCall::Kind::Publish).at(0).bytes;
    host.clear();
    EXPECT_EQ(host.runWork(), 1u);
    ASSERT_EQ(host.calls.size(), 2u);
    EXPECT_EQ(host.calls[0].kind, HostCall::Kind::BatchCheck);
    EXPECT_EQ(host.calls[0].rules, 3u);
    EXPECT_EQ(host.calls[1].kind, HostCall::Kind::SaveHistory);
    EXPECT_EQ(host.calls[1].bytes, published);
    EXPECT_TRUE(dev->thresholdHit_);

    // A hit stays; a later miss does not clear it.
    host.batchResult = false;
    dev->RoundDone();
    host.runWork();
    EXPECT_TRUE(dev->thresholdHit_);
}

// A host that runs the work late still stores each round's own bytes.
TEST_F(RcRound, LateWorkSavesItsOwnRoundsBytes) {
    two_modules();
    std::vector<std::vector<unsigned char>> published;
    for (int round = 0; round < 3; ++round) {
        dev->channels[0].fault_state = static_cast<unsigned char>(round);
        dev->tele.output_voltage = 50.0f + static_cast<float>(round);
        // The record and the count are dropped together so that header and list still agree.
        if (round == 2) dev->channels.pop_back(), dev->tele.module_count = 1;  // a shorter blob as well
        dev->RoundDone();
        published.push_back(host.of(HostCall::Kind::Publish).back().bytes);
    }
    // Were the rounds alike, the comparison below would pass even if the work saved the wrong one.
    EXPECT_NE(published[0], published[1]);
    host.clear();
    EXPECT_EQ(host.runWork(), 3u);
    const std::vector<HostCall> saved = host.of(HostCall::Kind::SaveHistory);
    ASSERT_EQ(saved.size(), 3u);
    for (int round = 0; round < 3; ++round) EXPECT_EQ(saved[round].bytes, published[round]) << round;
}

TEST_F(RcRound, TheBlobBufferIsReusedOnceItsWorkHasRun) {
    two_modules();
    for (int round = 0; round < 4; ++round) {
        dev->RoundDone();
        host.runWork();
    }
    EXPECT_EQ(dev->blob.buffers(), 1u);
    EXPECT_EQ(dev->blob_length, 99);

    // Two rounds outstanding need two buffers; once done, no third appears.
    dev->RoundDone();
    // The first round's work still holds its buffer here, so this round has to take another.
    dev->RoundDone();
    host.runWork();
    dev->RoundDone();
    dev->RoundDone();
    host.runWork();
    EXPECT_EQ(dev->blob.buffers(), 2u);
}

TEST_F(RcRound, PendingWorkKeepsTheDeviceAlive) {
    two_modules();
    dev->RoundDone();
    const std::vector<unsigned char> published = host.of(HostCall::Kind::Publish).at(0).bytes;
    std::weak_ptr<ZEMP_RC> alive = dev;
    // The test gives up its own reference, leaving the queued work as the device's last owner.
    // Running the work releases it.
    dev.reset();
    EXPECT_FALSE(alive.expired());
    host.clear();
    host.runWork();
    EXPECT_TRUE(alive.expired());
    ASSERT_EQ(host.of(HostCall::Kind::SaveHistory).size(), 1u);
    EXPECT_EQ(host.of(HostCall::Kind::SaveHistory)[0].bytes, published);
}

TEST(RcRoundThreads, WorkOnAnotherThreadSavesItsOwnRoundsBytes) {
    ThreadedHost host;
    ScopedHostServices scope(host);
    auto dev = std::make_shared<ZEMP_RC>();
    dev->tele.module_count = 1;
    dev->channels.assign(1, tele_c_zemp_rc_channel{});
    dev->RoundDone();
    // The work is moved out before the thread starts, so later rounds can add to the host's list
    // without touching what the worker runs.
    std::thread worker(std::move(host.work.at(0)));  // the work (and its lease) ends with the thread
    for (int round = 1; round < 20; ++round) {
        // A changed voltage makes later blobs differ from the first, so reuse of a buffer still
        // being saved would show in the comparison.
        dev->tele.output_voltage = static_cast<float>(round);
        dev->RoundDone();
    }
    // The join must come before host.saved is read, as the worker writes it. Work from the later
    // rounds is never run, hence a single save.
    worker.join();
    ASSERT_EQ(host.saved.size(), 1u);
    EXPECT_EQ(host.saved[0], host.published[0]);
}

}  // namespace
