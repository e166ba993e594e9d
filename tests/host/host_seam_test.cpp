// Every host operation a device calls ends in the installed host services, in the
// order of the calls and with their data.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testhost/recording_host.h"
#include "tests/host/alloc_counter.h"

namespace {

class PlainDevice : public QORSPDevice {
public:
    int LoadFromCache(const unsigned char*, int) override { return 0; }
};

TEST(HostSeam, OperationsReachTheServicesInOrder) {
    RecordingHost host;
    ScopedHostServices scope(host);
    // The answer the recorder gives to the batch check, which is how thresholdHit_ becomes true
    // below.
    host.batchResult = true;
    PlainDevice dev;
    dev.dataId_ = 5258;

    const unsigned char blob[] = {0x8A, 0x14, 0x00, 0x00, 0x00};
    dev.SendSP(5258, blob, sizeof blob, false);
    dev.CheckThresholdBool(2, "DC_0", "06008", "直流电压过高", "直流屏1直流电压过高", true, 1);
    std::vector<rule_value> rules(3);
    bool ran = false;
    // The rules are captured by value, and mutable lets the batch check take them as a non-const
    // argument. The device and the flag are captured by reference, so both must still be alive
    // when the work runs.
    dev.CheckThresholdWork([&dev, &ran, rules]() mutable {
        // The check is skipped once thresholdHit_ is true, so the BatchCheck call expected below
        // depends on the flag starting out false.
        dev.thresholdHit_ = dev.thresholdHit_ || dev.DoBatchCheckThreshold(rules);
        dev.SaveDeviceHistory(reinterpret_cast<const unsigned char*>("\x8a\x14"), 2);
        ran = true;
    });
    EXPECT_FALSE(ran);  // the recorder queues work until told to run it
    const unsigned char bytes[] = {'~', '2', '0'};
    EXPECT_EQ(dev.SendData(bytes, 3), 3);
    EXPECT_EQ(dev.SendParityData(bytes, 2, PARITY_EVEN), 2);
    dev.Reset();
    EXPECT_EQ(host.runWork(), 1u);
    EXPECT_TRUE(ran);
    EXPECT_TRUE(dev.thresholdHit_);

    using K = HostCall::Kind;
    std::vector<K> kinds;
    for (const HostCall& c : host.calls) kinds.push_back(c.kind);
    // DeferWork stands where the work was queued, but what the work itself calls comes last, after
    // LineReset, because it runs only in runWork().
    EXPECT_EQ(kinds, (std::vector<K>{K::Publish, K::Alarm, K::DeferWork, K::Write, K::Write, K::LineReset,
                                     K::BatchCheck, K::SaveHistory}));
    for (const HostCall& c : host.calls) EXPECT_EQ(c.device, &dev);
    EXPECT_EQ(host.calls[0].dataId, 5258);
    EXPECT_EQ(host.calls[0].bytes, std::vector<unsigned char>(blob, blob + sizeof blob));
    const AlarmReport& a = host.calls[1].alarm;
    EXPECT_EQ(a.kind, 2);
    EXPECT_EQ(a.key, "DC_0");
    EXPECT_EQ(a.alarmId, "06008");
    EXPECT_EQ(a.name, "直流电压过高");
    EXPECT_EQ(a.text, "直流屏1直流电压过高");
    EXPECT_TRUE(a.active);
    EXPECT_EQ(a.sequence, 1);
    EXPECT_EQ(host.calls[3].text, "~20");
    EXPECT_EQ(host.calls[4].text, "~2");
    // Three is the number of rules handed over.
    EXPECT_EQ(host.calls[6].rules, 3u);
    EXPECT_EQ(host.calls[7].bytes, (std::vector<unsigned char>{0x8A, 0x14}));

    host.ready = false;
    EXPECT_EQ(dev.RefreshStatus(), 0);
    host.ready = true;
    EXPECT_EQ(dev.RefreshStatus(), 1);
}

// No services are installed here, so this pins down the defaults: work is run within the call
// instead of being queued, and a batch check finds nothing.
TEST(HostSeam, WithoutServicesWorkRunsAtOnceAndTheLineIsReady) {
    PlainDevice dev;
    bool ran = false;
    dev.CheckThresholdWork([&ran] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_EQ(dev.RefreshStatus(), 1);
    std::vector<rule_value> rules(1);
    EXPECT_FALSE(dev.DoBatchCheckThreshold(rules));
}

TEST(HostSeam, ScopesPutBackWhatWasInstalled) {
    RecordingHost outer, inner;
    PlainDevice dev;
    const unsigned char b = 1;
    {
        ScopedHostServices a(outer);
        {
            ScopedHostServices c(inner);
            dev.SendSP(1, &b, 1, false);
        }
        dev.SendSP(2, &b, 1, false);
    }
    // Both scopes have ended, so neither recorder may see this call; the two size checks below
    // would fail if one were still installed.
    dev.SendSP(3, &b, 1, false);  // the quiet default
    ASSERT_EQ(inner.calls.size(), 1u);
    EXPECT_EQ(inner.calls[0].dataId, 1);
    ASSERT_EQ(outer.calls.size(), 1u);
    EXPECT_EQ(outer.calls[0].dataId, 2);
}

TEST(HostSeam, ChildrenInitialisedThroughTheirParentLogThroughItsController) {
    RecordingHost host;
    PlainDevice master, child;
    // Only the master is given the controller. The child gets just its parent, so its log text can
    // reach the recorder only by way of the master.
    ASSERT_TRUE(master.Init(host.controller(), 20, Json::Value()));
    ASSERT_TRUE(child.InitV(&master, 5257, Json::Value()));
    EXPECT_EQ(master.dataId_, 20u);
    EXPECT_EQ(child.dataId_, 5257u);
    child.InfoLog("PMBusPowerAC:ProcotolError {} read 40_44 m is {}", child.dataId_, 2);
    EXPECT_EQ(host.logTexts(), std::vector<std::string>{"PMBusPowerAC:ProcotolError 5257 read 40_44 m is 2"});
}

// The texts of a few alarms of a round, long ones included, built once as the
// devices' alarm tables build them.
struct RoundTexts {
    std::string key, alarmId, name, text;
};
// Built on the first call and kept. Building the strings anew in each round would itself allocate
// and spoil the count.
const std::vector<RoundTexts>& round_texts() {
    static const std::vector<RoundTexts> texts = {
        {"AC_0", "06015", "交流输入电压过低告警", "交流屏1输入线/相电压AB/A"},
        {"AC_12", "06029", "A相输入电流低于下限", "其他告警"},
        {"p40_44_0", "06001", "模块告警", "第12路交流输入交流电压故障"},
    };
    return texts;
}

void report_round(QORVDevice& dev) {
    std::uint16_t seq = 1;
    for (const RoundTexts& t : round_texts()) dev.CheckThresholdBool(3, t.key, t.alarmId, t.name, t.text, false, seq++);
}

TEST(HostSeam, AlarmReportsAllocateNothingOnceTheirTextsHaveBeenSeen) {
    PlainDevice dev;  // the quiet default services
    // The first round is left uncounted because texts seen for the first time may allocate.
    report_round(dev);
    std::size_t allocations = 0;
    {
        alloc_counter::Counting counting;
        for (int round = 0; round < 10; ++round) report_round(dev);
        allocations = counting.count();
    }
    EXPECT_EQ(allocations, 0u);
}

TEST(HostSeam, AnAlarmReportedFromInsideTheServicesLeavesTheOuterReportWhole) {
    // Services that raise a second alarm while they handle one, then look again at
    // the first.
    struct Nesting : RecordingHost {
        PlainDevice* other = nullptr;
        AlarmReport seenAfter;
        void alarm(QORVDevice& device, const AlarmReport& report) override {
            // Without this condition the nested report would come back here and raise another one
            // without end.
            if (&device != other) {
                other->CheckThresholdBool(1, "DC_3", "06001", "电池熔丝故障告警", "直流2电池熔丝故障告警", true, 9);
                // Copied after the nested alarm, so a report whose contents were overwritten by it
                // would show the inner texts here.
                seenAfter = report;
            }
            // Recording comes last, so the inner alarm is listed before the outer one that
            // triggered it.
            RecordingHost::alarm(device, report);
        }
    } host;
    ScopedHostServices scope(host);
    PlainDevice dev, other;
    host.other = &other;
    dev.CheckThresholdBool(3, "AC_0", "06015", "交流输入电压过低告警", "交流屏1输入线/相电压AB/A", false, 4);
    EXPECT_EQ(host.seenAfter.key, "AC_0");
    EXPECT_EQ(host.seenAfter.text, "交流屏1输入线/相电压AB/A");
    EXPECT_EQ(host.seenAfter.sequence, 4);
    const std::vector<AlarmReport> seen = host.alarms();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].key, "DC_3");
    EXPECT_EQ(seen[1].name, "交流输入电压过低告警");
}

}  // namespace
