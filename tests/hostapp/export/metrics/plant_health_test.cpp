// Each plant's health as every outlet reads it: the line's state through rounds
// that complete, fail and stop coming, with the failure's cause and since when;
// the alarms counted by their severities, a site's own included; the worst state
// in its order; the devices' freshness; and the metrics that tell it, every
// counter there from the first scrape.
#include <gtest/gtest.h>

#include <json/reader.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hostapp/events/plant_health.h"
#include "hostapp/export/metrics/metrics.h"

using namespace hostapp;

namespace {

// Checks the health that a HealthBoard derives from rounds, errors, alarms and published records,
// and how worst_state(), health_json() and the metrics tell it. Most tests use a Rig, which joins
// a board to a wall clock that is a plain field: they send reports, add to the clock, and take a
// new PlantHealth after each step, because the state also depends on the time of reading. The last
// test runs two plants through a board and a MetricsRegistry, gives both the same rounds and
// alarm, and links them with setHealth() so that the text can show the board's view.
constexpr std::int64_t kStart = 1798812000000;  // 2027-01-01T14:00:00Z

struct Rig {
    std::int64_t wall = kStart;
    // The clock callback holds this Rig's address, so a Rig must not be copied or moved. wall is
    // declared first and so has its value before the board is built.
    HealthBoard board{[this] { return wall; }};
    void complete(long n) { board.round("", RoundReport{n, "complete", 9, 700, true}); }
    // The error goes in before the round, so that the cause is known when the round ends as
    // failed. The two codes, 0x40 and 0x42, come back in the diagnosis as "40/42".
    void timeout(long n, const std::string& cause) {
        ErrorReport e = ErrorReport::timeout(0x40, 0x42, "check the line");
        e.cause = cause;
        board.error("", e);
        board.round("", RoundReport{n, "timeout", 3, 1000, true});
    }
    // Uses the board's answer without a check, so the plant must have been added or reported
    // before. The result is a copy taken at the current time and does not follow later reports.
    PlantHealth now() const { return *board.plant(""); }
};

// Kind, name and text are fixed, so the alarms in these tests differ by key, id and device only.
AlarmReport alarm(const std::string& key, const std::string& id, bool active) {
    AlarmReport a;
    a.kind = 3;
    a.key = key;
    a.alarmId = id;
    a.name = "告警";
    a.text = "告警";
    a.active = active;
    return a;
}

TEST(PlantHealthLine, ItsStateFollowsTheRoundsWithTheFailuresCauseAndSinceWhen) {
    struct Step {
        const char* what;
        std::function<void(Rig&)> act;
        LineState line;
        std::int64_t failingSince;  // offset from kStart, when failing
        std::string cause;
        long failedRounds;
        const char* healthz;
    };
    // One Rig goes through all steps, so their order matters. The clock stands at 5 s for the
    // dropped frame, at 10, 15 and 20 s for the three failed rounds, and at 25 s when the line
    // answers again; the last two steps let 61 and then 62 s pass after that.
    const std::vector<Step> steps = {
        {"before any round", [](Rig&) {}, LineState::Starting, 0, "", 0, "no round has ended yet"},
        {"a complete round", [](Rig& r) { r.complete(1); }, LineState::Answering, 0, "", 0, "rounds complete"},
        {"a dropped frame in a complete round",
         [](Rig& r) {
             // A frame error alone does not make the line fail; the round that ends after it does
             // the deciding, and it is complete.
             r.wall += 5000;
             r.board.error("", ErrorReport::of("frame", "bad checksum"));
             r.complete(2);
         },
         LineState::Answering, 0, "", 0, "rounds complete"},
        {"the line goes silent",
         [](Rig& r) {
             r.wall += 5000;
             r.timeout(3, "silence");
         },
         LineState::Failing, 10000, "silence", 1, "the last round ended: timeout"},
        {"it stays silent: since when stays",
         [](Rig& r) {
             r.wall += 5000;
             r.timeout(4, "silence");
         },
         LineState::Failing, 10000, "silence", 2, "the last round ended: timeout"},
        {"then only noise comes",
         [](Rig& r) {
             // The cause follows the newest failure, while the start of the failing stays at 10 s,
             // since no complete round came between.
             r.wall += 5000;
             r.timeout(5, "noise");
         },
         LineState::Failing, 10000, "noise", 3, "the last round ended: timeout"},
        {"the line answers again",
         [](Rig& r) {
             r.wall += 5000;
             r.complete(6);
         },
         LineState::Answering, 0, "", 0, "rounds complete"},
        {"no round for 61 s is still fresh", [](Rig& r) { r.wall += 61000; }, LineState::Answering, 0, "", 0,
         "rounds complete"},
        {"no round for 62 s is stale", [](Rig& r) { r.wall += 1000; }, LineState::Stale, 0, "", 0,
         "no complete round for 62 s"},
    };
    Rig rig;
    rig.board.addPlant("", 5);
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.act(rig);
        const PlantHealth h = rig.now();
        // Compared as text so that a failure prints readable states. One side is a std::string,
        // which makes the comparison one of contents and not of pointers.
        EXPECT_EQ(line_state_text(h.line), std::string(line_state_text(s.line)));
        EXPECT_EQ(h.cause, s.cause);
        EXPECT_EQ(h.failedRounds, s.failedRounds);
        // Start and diagnosis are checked only while the line fails. Cause and failed rounds are
        // checked in every state, so a complete round must reset them to nothing and 0.
        if (s.line == LineState::Failing) {
            EXPECT_EQ(h.failingSinceMs, kStart + s.failingSince);
            EXPECT_EQ(h.diagnosis, "no answer to 40/42: check the line");
        }
        EXPECT_EQ(worst_state(h) == "line_failing", h.lineDown());
        std::string why;
        // Only an answering line is healthy: starting, failing and stale are not. The reason is
        // filled in either way, with "rounds complete" for the good case.
        EXPECT_EQ(rig.board.healthy(why), s.line == LineState::Answering);
        EXPECT_EQ(why, s.healthz);
    }
}

TEST(PlantHealthLine, ALongIntervalWidensTheWindowAndALostPortIsItsOwnCause) {
    Rig rig;
    // Three intervals of 30 s give a window of 90 s, so 89 s is inside and 91 s is not. With an
    // interval of 5 s the test above still accepts 61 s, so short intervals do not shrink the
    // window to 15 s.
    rig.board.addPlant("", 30);
    rig.complete(1);
    rig.wall += 89000;
    EXPECT_EQ(rig.now().line, LineState::Answering);  // three intervals of 30 s
    rig.wall += 2000;
    EXPECT_EQ(rig.now().line, LineState::Stale);

    // The round is reported as a plain timeout, yet the cause becomes "port" and the diagnosis is
    // the error's own text, because both come from the error sent before it.
    rig.board.error("", ErrorReport::port("/dev/ttyUSB0: device disconnected"));
    rig.board.round("", RoundReport{2, "timeout", 0, 0, true});
    const PlantHealth h = rig.now();
    EXPECT_EQ(h.line, LineState::Failing);
    EXPECT_EQ(h.cause, "port");
    EXPECT_EQ(h.diagnosis, "/dev/ttyUSB0: device disconnected");
}

TEST(PlantHealthAlarms, ActiveAlarmsCountByTheirSeverityAndTheWorstStateKeepsItsOrder) {
    struct Case {
        const char* what;
        std::vector<std::pair<AlarmReport, std::string>> reports;  // with the device type
        const char* siteSeverities;                                // "alarm_severity", or ""
        bool lineFailing;
        // In the order critical, major, minor, warning: {1, 1, 0, 0} is one critical alarm, 06008,
        // and one major, 06001.
        std::array<unsigned, 4> counts;
        const char* worst;
    };
    const std::vector<Case> cases = {
        {"none active", {{alarm("DC_0", "06008", false), "zemp-dc"}}, "", false, {0, 0, 0, 0}, "ok"},
        {"DC output voltage low is critical",
         {{alarm("DC_0", "06008", true), "zemp-dc"}, {alarm("DC_3", "06001", true), "zemp-dc"}},
         "",
         false,
         {1, 1, 0, 0},
         "critical"},
        {"a fan alarm alone is minor",
         {{alarm("DUZE_RC_1", "06025", true), "zemp-rc"}},
         "",
         false,
         {0, 0, 1, 0},
         "minor"},
        {"an alarm no device table lists counts as major",
         {{alarm("X_9", "09999", true), "zemp-dc"}},
         "",
         false,
         {0, 1, 0, 0},
         "major"},
        {"the site's own severity counts",
         {{alarm("DC_0", "06008", true), "zemp-dc"}},
         R"({"06008": "warning"})",
         false,
         {0, 0, 0, 1},
         "warning"},
        {"a failing line is worse than a critical alarm",
         {{alarm("DC_0", "06008", true), "zemp-dc"}},
         "",
         true,
         {1, 0, 0, 0},
         "line_failing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        if (*c.siteSeverities) {
            Json::Value v;
            std::string why;
            const std::string text = c.siteSeverities;
            Json::CharReaderBuilder b;
            std::unique_ptr<Json::CharReader> r(b.newCharReader());
            ASSERT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &why));
            // Entries that cannot be used are reported here. The check for none keeps the case
            // from running on with the built-in severity.
            std::vector<settings::Fault> faults;
            rig.board.setSeverities(records::AlarmSeverities::read(v, "alarm_severity", faults));
            ASSERT_TRUE(faults.empty());
        }
        for (const auto& [report, type] : c.reports) rig.board.alarm("", type, 21, report);
        // A complete round comes first, so that the line is answering and the alarms decide the
        // worst state.
        rig.complete(1);
        // The failed round leaves the alarm counts as they were; only the worst state changes,
        // from critical to line_failing.
        if (c.lineFailing) rig.timeout(2, "silence");
        const PlantHealth h = rig.now();
        EXPECT_EQ(h.alarms, c.counts);
        EXPECT_EQ(worst_state(h), c.worst);
    }
}

TEST(PlantHealthAlarms, AClearedAlarmLeavesTheCountAndAReloadForgetsTheDevicesAlarms) {
    Rig rig;
    rig.board.alarm("", "zemp-dc", 21, alarm("DC_0", "06008", true));
    // Same key and id on another device is a second alarm, so the clear on device 21 below leaves
    // one counted.
    rig.board.alarm("", "zemp-dc", 22, alarm("DC_0", "06008", true));
    EXPECT_EQ(rig.now().alarmsOf(records::Severity::Critical), 2u);
    rig.board.alarm("", "zemp-dc", 21, alarm("DC_0", "06008", false));
    EXPECT_EQ(rig.now().alarmsOf(records::Severity::Critical), 1u);
    // Device 22's alarm is still active and no clear was reported for it, so only the reload can
    // have removed it.
    rig.board.reconfigured("");
    EXPECT_EQ(worst_state(rig.now()), "ok");
}

TEST(PlantHealthDevices, ARecordIsFreshUntilItIs61SecondsOldAndTheJsonTellsIt) {
    Rig rig;
    rig.board.published("", "zemp-dc", 21);
    rig.complete(1);
    // At 60999 ms the record is fresh, and one millisecond more makes it 61 s old and no longer
    // fresh, the same limit as for the served metrics.
    rig.wall += 60999;
    ASSERT_EQ(rig.now().devices.size(), 1u);
    EXPECT_TRUE(rig.now().devices[0].fresh);
    rig.wall += 1;
    EXPECT_FALSE(rig.now().devices[0].fresh);

    rig.timeout(2, "silence");
    const Json::Value j = health_json(rig.now());
    EXPECT_EQ(j["worst"].asString(), "line_failing");
    EXPECT_EQ(j["line"].asString(), "failing");
    // The timeout came 61 s after the start, which gives 14:01:01, while the last complete round
    // and the device's update keep the start time.
    EXPECT_EQ(j["failing_since"].asString(), "2027-01-01T14:01:01.000Z");
    EXPECT_EQ(j["cause"].asString(), "silence");
    EXPECT_EQ(j["last_complete_round"].asString(), "2027-01-01T14:00:00.000Z");
    EXPECT_EQ(j["alarms"]["critical"].asUInt(), 0u);
    EXPECT_EQ(j["devices"][0]["type"].asString(), "zemp-dc");
    EXPECT_EQ(j["devices"][0]["updated"].asString(), "2027-01-01T14:00:00.000Z");
    EXPECT_FALSE(j["devices"][0]["fresh"].asBool());
}

// The lines of `family` in the text.
std::vector<std::string> lines_of(const std::string& text, const std::string& family) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t nl = text.find('\n', at);
        // A last line without a line end is still read.
        if (nl == std::string::npos) nl = text.size();
        const std::string line = text.substr(at, nl - at);
        // The character after the name must be a brace or a space, so a longer name that begins
        // with the family's name is not taken. HELP and TYPE lines start with '#' and never match.
        if (line.compare(0, family.size() + 1, family + "{") == 0 ||
            line.compare(0, family.size() + 1, family + " ") == 0)
            out.push_back(line);
        at = nl + 1;
    }
    return out;
}

TEST(PlantHealthMetrics, EveryCounterIsThereAtZeroFromTheFirstScrapeAndPlantUpFollowsTheLine) {
    std::int64_t wall = kStart;
    HealthBoard board([&] { return wall; });
    MetricsRegistry m(
        "north-1", [] { return MetricsRegistry::Clock::time_point{}; }, [&] { return wall; });
    // The registry gets a pointer, so the board must live longer. Being declared first, it is
    // destroyed last.
    m.setHealth(&board);
    for (const char* plant : {"a", "b"}) {
        // Both sides learn the plants before any round, which is what lets the first scrape list
        // every counter for them.
        board.addPlant(plant, 5);
        m.addPlant(plant, 5);
    }

    const std::string first = m.render();
    for (const char* plant : {"a", "b"}) {
        SCOPED_TRACE(plant);
        // The labels are compared as plain text, so their order, site before plant, is part of
        // what is checked.
        const std::string l = std::string("site=\"north-1\",plant=\"") + plant + "\"";
        for (const char* reason :
             {"bad_hex_digit", "bad_length", "bad_checksum", "cut_frame", "overrun", "wrong_address",
              "unsolicited_frame", "bad_LCHKSUM", "odd_LENID", "echo_of_the_request"})
            EXPECT_NE(first.find("zemp_frames_dropped_total{" + l + ",reason=\"" + reason + "\"} 0\n"),
                      std::string::npos)
                << reason;
        for (const char* result : {"complete", "aborted", "timeout", "stalled"})
            EXPECT_NE(first.find("zemp_rounds_total{" + l + ",result=\"" + result + "\"} 0\n"), std::string::npos);
        EXPECT_NE(first.find("zemp_requests_total{" + l + "} 0\n"), std::string::npos);
        // A plant that has not yet answered counts as down.
        EXPECT_NE(first.find("zemp_plant_up{" + l + "} 0\n"), std::string::npos);
        for (const char* s : {"critical", "major", "minor", "warning"})
            EXPECT_NE(first.find("zemp_alarms_active{" + l + ",severity=\"" + s + "\"} 0\n"), std::string::npos);
    }
    const auto build = lines_of(first, "zemp_build_info");
    ASSERT_EQ(build.size(), 1u) << first;
    EXPECT_EQ(build[0].rfind("zemp_build_info{site=\"north-1\",version=\"", 0), 0u) << build[0];
    // Only the labels' start and the constant value 1 are checked, so the test holds for any
    // version.
    EXPECT_EQ(build[0].substr(build[0].size() - 2), " 1");
    EXPECT_NE(first.find("# TYPE zemp_frames_dropped_total counter\n"), std::string::npos);

    // Plant a answers with a critical alarm; plant b's line fails.
    AlarmReport low = alarm("DC_0", "06008", true);
    board.alarm("a", "zemp-dc", 21, low);
    m.alarm("a", "zemp-dc", 21, low);
    // Both plants complete a round first, so the later difference between them comes only from
    // plant b's timeout.
    for (const char* plant : {"a", "b"}) {
        board.round(plant, RoundReport{1, "complete", 9, 700, true});
        m.round(plant, RoundReport{1, "complete", 9, 700, true}, 5);
    }
    board.round("b", RoundReport{2, "timeout", 3, 1000, true});
    m.round("b", RoundReport{2, "timeout", 3, 1000, true}, 5);
    const std::string then = m.render();
    EXPECT_NE(then.find("zemp_plant_up{site=\"north-1\",plant=\"a\"} 1\n"), std::string::npos);
    EXPECT_NE(then.find("zemp_plant_up{site=\"north-1\",plant=\"b\"} 0\n"), std::string::npos);
    EXPECT_NE(then.find("zemp_alarms_active{site=\"north-1\",plant=\"a\",severity=\"critical\"} 1\n"),
              std::string::npos);
    const auto active = lines_of(then, "zemp_alarm_active");
    ASSERT_EQ(active.size(), 1u);
    EXPECT_NE(active[0].find(",severity=\"critical\"} 1"), std::string::npos) << active[0];
    std::string why;
    // One failing plant is enough to make the whole process unhealthy, and the reason names that
    // plant.
    EXPECT_FALSE(m.healthy(why));
    EXPECT_EQ(why, "plant b: the last round ended: timeout");
}

}  // namespace
