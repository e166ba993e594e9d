// Raised and cleared alarms from the every-round reports: what changes an alarm's
// state, what does not, what identifies an alarm, and how the changes reach the
// JSON stream after the reports.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "hostapp/events/alarm_tracker.h"
#include "hostapp/events/event_fanout.h"
#include "hostapp/events/event_sinks.h"
#include "plant_rig.h"

using namespace hostapp;

namespace {

// Checks how alarm reports, repeated every round, become single raise and clear changes, first on
// AlarmTracker alone and then through AlarmTransitionSink into the JSON and table sinks. The
// tracker tests call observe() with reports from one helper, whose fixed id and name and default
// kind leave key, text and state to vary. The sink tests run polling rounds on a PlantRig whose
// child has one alarm active in a single round, so the raise falls in that round and the clear in
// the next. Their output goes to a stream in memory and is searched as text.
AlarmReport report(const std::string& key, const std::string& text, bool active, int kind = 3) {
    AlarmReport r;
    r.kind = kind;
    r.key = key;
    r.alarmId = "06015";
    r.name = "交流输入电压过低告警";
    r.text = text;
    r.active = active;
    return r;
}

TEST(AlarmTransitions, EachRoundsReportsGiveRaiseStayAndClear) {
    // One alarm through the rounds; "-" is a round whose table is skipped (no report).
    struct Case {
        const char* name;
        std::string states;   // per round: '1' active, '0' inactive, '-' not reported
        std::string changes;  // per round: 'R' raised, 'C' cleared, '.' nothing
    };
    // Traced for "1--0-1": round 1 raises, rounds 2 and 3 make no call at all, round 4 brings the
    // first inactive report and clears, round 5 is skipped, and round 6 raises the alarm anew.
    const Case cases[] = {
        {"first seen inactive: only remembered", "000", "..."},
        {"raised once, stays raised", "0111", ".R.."},
        {"first seen active counts as raised", "1", "R"},
        {"raised then cleared", "0110", ".R.C"},
        {"a skipped table neither raises nor clears", "1--0-1", "R..C.R"},
        {"skipped while inactive stays inactive", "0-0", "..."},
    };
    for (const Case& c : cases) {
        // Each case needs its own tracker: all of them report the same alarm, so a shared one
        // would carry the last state of one case into the next.
        AlarmTracker t;
        std::string got;
        // No round has the time -1, so a clear that came before any raise would fail the
        // comparison below.
        std::int64_t raisedAt = -1;
        for (std::size_t i = 0; i < c.states.size(); ++i) {
            if (c.states[i] == '-') {
                // A skipped round still adds a dot, which keeps one character per round and lets
                // got be compared with changes place by place.
                got += '.';
                continue;
            }
            // Round i is reported at 1000 * (i + 1). In "0110" the raise comes at 2000 and the
            // clear at 4000, and that clear must still carry 2000 as its raise time.
            const auto change = t.observe("zemp-ac", 11, report("AC_0", "交流屏1输入线/相电压AB/A", c.states[i] == '1'),
                                          1000 * static_cast<std::int64_t>(i + 1));
            if (!change) {
                got += '.';
                continue;
            }
            got += change->raised ? 'R' : 'C';
            if (change->raised)
                raisedAt = change->raisedMs;
            else
                EXPECT_EQ(change->raisedMs, raisedAt) << c.name << ": a clear carries the raise time";
            EXPECT_EQ(change->timeMs, 1000 * static_cast<std::int64_t>(i + 1)) << c.name;
        }
        EXPECT_EQ(got, c.changes) << c.name;
    }
}

TEST(AlarmTransitions, AnAlarmIsItsDeviceKindKeyIdAndText) {
    AlarmTracker t;
    // The channels share their keys; the texts tell them apart.
    EXPECT_TRUE(t.observe("zemp-ac", 11, report("AC_0", "交流屏1输入线/相电压AB/A", true), 1));
    EXPECT_TRUE(t.observe("zemp-ac", 11, report("AC_0", "交流屏2输入线/相电压AB/A", true), 2));
    // Another device, another kind: other alarms.
    EXPECT_TRUE(t.observe("zemp-ac", 12, report("AC_0", "交流屏1输入线/相电压AB/A", true), 3));
    EXPECT_TRUE(t.observe("zemp-ac", 11, report("AC_0", "交流屏1输入线/相电压AB/A", true, 2), 4));
    // The first again: still active, no change.
    EXPECT_FALSE(t.observe("zemp-ac", 11, report("AC_0", "交流屏1输入线/相电压AB/A", true), 5));

    // Four alarms are active by now, but the one on device 12 is not in this answer. The three
    // left come in the order they were raised.
    const auto active = t.active("zemp-ac", 11);
    ASSERT_EQ(active.size(), 3u);
    EXPECT_EQ(active[0].text, "交流屏1输入线/相电压AB/A");
    // The repeated report at time 5 must not move the raise time, which stays at 1.
    EXPECT_EQ(active[0].raisedMs, 1);
    EXPECT_EQ(active[1].text, "交流屏2输入线/相电压AB/A");
    EXPECT_EQ(active[2].kind, 2);
    EXPECT_EQ(t.active("zemp-ac", 12).size(), 1u);
    // The device number alone does not select alarms: 11 under another type has none.
    EXPECT_TRUE(t.active("zemp-dc", 11).empty());
}

TEST(AlarmTransitions, AlarmsRestoredFromAnEarlierRunKeepTheirRaiseTime) {
    AlarmTracker t;
    AlarmTracker::Active a;
    a.deviceType = "zemp-ac";
    a.device = 11;
    // The kind has to equal the helper's default of 3, and the key, id and text those of the
    // reports below. With any of them different, the first observe() would find an unknown alarm
    // and report a raise.
    a.kind = 3;
    a.key = "AC_0";
    a.alarmId = "06015";
    a.name = "交流输入电压过低告警";
    a.text = "交流屏1输入线/相电压AB/A";
    // Earlier than both reports below, so a raise time taken from this run could not be mistaken
    // for the stored one.
    a.raisedMs = 500;
    t.restore({a});
    // Still active: nothing new. Then cleared, with the stored raise time.
    EXPECT_FALSE(t.observe("zemp-ac", 11, report("AC_0", a.text, true), 9000));
    const auto cleared = t.observe("zemp-ac", 11, report("AC_0", a.text, false), 9500);
    ASSERT_TRUE(cleared);
    EXPECT_FALSE(cleared->raised);
    EXPECT_EQ(cleared->raisedMs, 500);
}

TEST(AlarmTransitions, TheJsonStreamGetsEachChangeRightAfterItsReport) {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    JsonSink json(out, "north-1");
    AlarmTracker tracker;
    std::int64_t now = 1766053449512;  // 2025-12-18T10:24:09.512Z
    // The JSON sink and the transition sink read the same variable by reference, so both see each
    // step of the clock made between rounds.
    json.setClock([&] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(now)); });
    AlarmTransitionSink sink(tracker, [&] { return now; });
    sink.add(json);

    nbtest::PlantRig rig;
    // Round 1 only makes the alarm known as inactive, round 2 raises it and round 3 clears it. The
    // child counts from 0: i == 1 comes out as key T_1 with the text of the second line.
    rig.master.child->active = [](int round, int i) { return i == 1 && round == 2; };
    rig.poll(sink);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(rig.round(), PollLoop::Result::Complete);
        // The clock moves after the round, so rounds 1, 2 and 3 run at 09.512, 10.512 and 11.512
        // seconds.
        now += 1000;
    }
    // open_memstream brings buffer and size up to date only on a flush or a close, so the text is
    // copied after this call. The buffer belongs to the caller and may be freed only once the
    // stream is closed.
    std::fflush(out);
    const std::string text(buffer, size);
    std::fclose(out);
    std::free(buffer);

    std::vector<std::string> lines;
    for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    std::vector<std::string> changes;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find("\"alarm_change\"") == std::string::npos) continue;
        changes.push_back(lines[i]);
        // The report that changed it comes just before, with the same text.
        ASSERT_GT(i, 0u);
        EXPECT_NE(lines[i - 1].find("\"event\":\"alarm\""), std::string::npos);
        EXPECT_NE(lines[i - 1].find("\"text\":\"第2路\""), std::string::npos);
    }
    // Must stop the test on failure, as the checks below index both entries.
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0],
              "{\"event\":\"alarm_change\",\"site\":\"north-1\",\"time\":\"2025-12-18T10:24:10.512Z\","
              "\"change\":\"raised\",\"type\":\"zemp-dc\",\"device\":21,\"kind\":1,"
              "\"key\":\"T_1\",\"alarm_id\":\"06001\",\"name\":\"告警1\",\"text\":\"第2路\","
              "\"raised\":\"2025-12-18T10:24:10.512Z\"}");
    // A clear carries both times: raised from round 2 and cleared from round 3, 1000 ms apart.
    EXPECT_EQ(changes[1],
              "{\"event\":\"alarm_change\",\"site\":\"north-1\",\"time\":\"2025-12-18T10:24:11.512Z\","
              "\"change\":\"cleared\",\"type\":\"zemp-dc\",\"device\":21,\"kind\":1,"
              "\"key\":\"T_1\",\"alarm_id\":\"06001\",\"name\":\"告警1\",\"text\":\"第2路\","
              "\"raised\":\"2025-12-18T10:24:10.512Z\",\"cleared\":\"2025-12-18T10:24:11.512Z\"}");
}

}  // namespace

namespace {

TEST(AlarmTransitions, ThePersonsTableShowsAClearOnceUnderItsDevice) {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    std::FILE* err = std::tmpfile();
    HumanSink table(out, err, false);
    AlarmTracker tracker;
    // The clock stands still, so raise and clear get the same time. Only the layout of the table
    // is checked here.
    AlarmTransitionSink sink(tracker, [] { return std::int64_t{1766053449512}; });
    sink.add(table);

    nbtest::PlantRig rig;
    rig.master.child->active = [](int round, int i) { return i == 1 && round == 1; };
    rig.poll(sink);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.round(), PollLoop::Result::Complete);
    std::fflush(out);
    const std::string text(buffer, size);
    std::fclose(out);
    std::fclose(err);
    std::free(buffer);

    // The round headings cut the text into three parts, so each check below sees the output of one
    // round only.
    const std::size_t r1 = text.find("round 1:"), r2 = text.find("round 2:"), r3 = text.find("round 3:");
    ASSERT_TRUE(r1 != std::string::npos && r2 != std::string::npos && r3 != std::string::npos) << text;
    const std::string first = text.substr(r1, r2 - r1), second = text.substr(r2, r3 - r2), third = text.substr(r3);
    EXPECT_NE(first.find("    alarm  major     告警1: 第2路"), std::string::npos) << first;
    EXPECT_EQ(second.find("    alarm  major     告警1"), std::string::npos) << second;
    EXPECT_NE(second.find("  zemp-dc 21"), std::string::npos) << second;
    // The leading line break pins the indent to exactly four spaces, the same depth as the alarm
    // line of round 1.
    EXPECT_NE(second.find("\n    cleared  告警1: 第2路"), std::string::npos) << second;
    // The alarm is still inactive in round 3, but the change was already told in round 2 and must
    // not be shown again.
    EXPECT_EQ(third.find("cleared"), std::string::npos) << third;
}

}  // namespace
