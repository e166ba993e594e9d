// zemp-host with zemp.so loaded by dlopen, polling the simulator over a
// pseudo-terminal: what it publishes, reports, answers, stores and restores, and
// how it comes through every fault the line can suffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <json/writer.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "records/blob_fields.h"
#include "frame/frame_codec.h"
#include "line/port_lock.h"
#include "run_program.h"
#include "sim/pty_server.h"
#include "sim/scenario.h"

namespace {

// Runs zemp-host --json against the scenario; the line runs fast, the time-out is
// short, rounds follow each other at once.
e2e::Run poll(const sim::Scenario& s, const std::string& name, std::vector<std::string> extra, int rounds = 1,
              std::function<void(const std::string&, const std::function<void(int)>&)> onOutput = {}) {
    // host_config turns the scenario into the configuration zemp-host would have for that plant;
    // the lines below override only the pace. The same scenario also goes out as a file for
    // --simulate, so host and simulator describe one plant.
    Json::Value config = sim::host_config(s);
    config["baud"] = 115200;
    config["timeout_ms"] = 400;
    config["interval_s"] = 0;
    const std::string configPath =
        e2e::temp_file(name + ".json", Json::writeString(Json::StreamWriterBuilder(), config));
    const std::string scenarioPath = e2e::temp_file(name + ".scenario.json", sim::scenario_to_json(s));
    std::vector<std::string> args = {"--config", configPath, "--simulate", scenarioPath,
                                     "--json",   "--plugin", ZEMP_PLUGIN};
    if (rounds > 0) {
        // With rounds 0 the option is left out and the host polls until something stops it. A
        // caller that passes 0 must therefore end the run itself through onOutput, as the SIGTERM
        // test does.
        args.push_back("--rounds");
        args.push_back(std::to_string(rounds));
    }
    args.insert(args.end(), extra.begin(), extra.end());
    e2e::Run run = e2e::run_program(ZEMP_HOST, args, 120, std::move(onOutput));
    // Checked for every run that goes through here, so a stray diagnostic on standard output fails
    // whichever test provoked it, not one special test.
    EXPECT_TRUE(run.allJson) << "standard output must hold only events:\n" << run.out;
    return run;
}

// Turns the hex text of a publish event back into the record: hex to bytes, byte count against the
// event's "length", then a decode chosen by data_id. The checks are EXPECTs because ASSERT cannot
// be used in a function that returns a value; after a failure the caller goes on with whatever was
// decoded, so callers check d.units.size() before they index it.
blobs::Decoded decoded(const Json::Value& publish) {
    std::vector<std::uint8_t> bytes;
    EXPECT_TRUE(frame::from_hex(publish["hex"].asString(), bytes));
    EXPECT_EQ(bytes.size(), publish["length"].asUInt());
    blobs::Decoded d;
    std::string error;
    EXPECT_TRUE(blobs::decode(publish["data_id"].asInt(), bytes.data(), bytes.size(), d, error)) << error;
    return d;
}

// Returns element i of the first value whose definition has this name. A missing name adds a
// failure and gives -1, so the test carries on. An index past the end makes at() throw, which ends
// the test.
double field(const std::vector<blobs::Value>& values, const std::string& name, std::size_t i = 0) {
    for (const blobs::Value& v : values)
        if (name == v.def->name) return v.numbers.at(i);
    ADD_FAILURE() << "no field " << name;
    return -1;
}

// The value the plant sends with a fixed-point scale, as the record keeps it.
float scaled(double v, float scale) { return static_cast<float>(static_cast<unsigned>(v * scale + 0.5)) / scale; }

// Keeps the order of the run, which the callers rely on when they number alarms or compare a
// sequence of changes.
std::vector<Json::Value> events_of(const std::vector<Json::Value>& events, const std::string& kind, int device) {
    std::vector<Json::Value> out;
    for (const Json::Value& e : events)
        if (e["event"].asString() == kind && e["device"].asInt() == device) out.push_back(e);
    return out;
}

// The key must match whole, the text only in part, so a caller may give just the piece that tells
// one alarm from another, such as "模块2". An alarm that is reported but inactive does not count.
bool has_active(const std::vector<Json::Value>& alarms, const std::string& key, const std::string& text) {
    return std::any_of(alarms.begin(), alarms.end(), [&](const Json::Value& a) {
        return a["key"].asString() == key && a["active"].asBool() &&
               a["text"].asString().find(text) != std::string::npos;
    });
}

// Takes one round on a healthy line and follows each value from the scenario through the
// simulator's answer and the published blob back to a decoded field, so an error in scale, offset
// or order at any stage shows up here.
TEST(ZempHostSimulated, ACompleteRoundPublishesWhatThePlantReports) {
    const sim::Scenario s = sim::default_scenario();
    const e2e::Run run = poll(s, "complete", {});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto rounds = run.of("round");
    ASSERT_EQ(rounds.size(), 1u) << run.out;
    EXPECT_EQ(rounds[0]["result"].asString(), "complete");
    EXPECT_EQ(rounds[0]["requests"].asInt(), 9);
    // As many answers as requests: nothing was repeated and nothing went unanswered.
    EXPECT_EQ(run.of("tx").size(), 9u);
    EXPECT_EQ(run.of("rx").size(), 9u);

    const auto published = run.of("publish");
    // One record for each AC unit, one for each DC unit, and one for the rectifier system itself.
    // The ASSERT guards the indexing below, which relies on that same order.
    ASSERT_EQ(published.size(), s.ac.size() + s.dc.size() + 1);
    // AC units, in configuration order.
    for (std::size_t u = 0; u < s.ac.size(); ++u) {
        SCOPED_TRACE("AC unit " + std::to_string(u));
        const Json::Value& p = published[u];
        const sim::AcUnit& unit = s.ac[u];
        EXPECT_EQ(p["data_id"].asInt(), 5257);
        EXPECT_EQ(p["device"].asUInt(), unit.data_id);
        EXPECT_EQ(p["type"].asString(), "zemp-ac");
        // A fixed header and 36 bytes for each channel: a unit with two channels gives 33 + 72 =
        // 105.
        EXPECT_EQ(p["length"].asUInt(), 33 + 36 * unit.channels.size());
        const blobs::Decoded d = decoded(p);
        EXPECT_EQ(field(d.header, "data_id"), unit.data_id);
        // The line carries tenths, so the expected value goes through the same rounding: 10.5
        // becomes 105.5, is cut to 105 and comes back as 10.5. Comparing with the raw scenario
        // value would fail for anything finer than a tenth.
        EXPECT_FLOAT_EQ(field(d.header, "current_a"), scaled(unit.current_a, 10));
        EXPECT_FLOAT_EQ(field(d.header, "current_b"), scaled(unit.current_b, 10));
        // States are codes, not measurements, so they are compared exactly and without a scale.
        EXPECT_EQ(field(d.header, "current_b_alert"), unit.current_b_state);
        ASSERT_EQ(d.units.size(), unit.channels.size());
        for (std::size_t k = 0; k < unit.channels.size(); ++k) {
            EXPECT_FLOAT_EQ(field(d.units[k], "voltage_a"), scaled(unit.channels[k].voltage_a, 10));
            EXPECT_FLOAT_EQ(field(d.units[k], "voltage_c"), scaled(unit.channels[k].voltage_c, 10));
            // Frequency has two decimals on the line, hence 100 where the voltages use 10.
            EXPECT_FLOAT_EQ(field(d.units[k], "frequency"), scaled(unit.channels[k].frequency, 100));
            EXPECT_EQ(field(d.units[k], "voltage_a_state"), unit.channels[k].voltage_a_state);
        }
        // The "fields" of the event are the same record.
        EXPECT_EQ(p["fields"]["channels"].size(), unit.channels.size());
    }
    // The first DC record follows directly after the last AC one; the checks below compare it with
    // s.dc[0].
    const Json::Value& dcp = published[s.ac.size()];
    EXPECT_EQ(dcp["data_id"].asInt(), 5258);
    EXPECT_EQ(dcp["length"].asInt(), 61);
    const blobs::Decoded dc = decoded(dcp);
    EXPECT_FLOAT_EQ(field(dc.header, "dc_voltage"), scaled(s.dc[0].voltage, 10));
    // The current is compared without a fixed-point step, only narrowed to float, the precision
    // EXPECT_FLOAT_EQ works in.
    EXPECT_FLOAT_EQ(field(dc.header, "dc_current"), static_cast<float>(s.dc[0].current));
    // alert_m holds several numbers; index 1 is the second of them and must match the second fuse,
    // which would show an array shifted by one.
    EXPECT_EQ(field(dc.header, "alert_m", 1), s.dc[0].fuses[1]);

    const Json::Value& rcp = published.back();
    EXPECT_EQ(rcp["data_id"].asInt(), 5259);
    EXPECT_EQ(rcp["device"].asUInt(), s.data_id);
    // 61 bytes and 19 for each module: three modules give 61 + 57 = 118.
    EXPECT_EQ(rcp["length"].asUInt(), 61 + 19 * s.rectifier.modules.size());
    const blobs::Decoded rc = decoded(rcp);
    EXPECT_FLOAT_EQ(field(rc.header, "output_voltage"), scaled(s.rectifier.output_voltage, 10));
    // Elements 0 and 1 are picked from two different parameter lists, so a swap of the lists or a
    // shift within one is noticed.
    EXPECT_FLOAT_EQ(field(rc.header, "ac_param", 0), scaled(s.ac_params.values[0], 10));
    EXPECT_FLOAT_EQ(field(rc.header, "dc_param", 1), scaled(s.dc_params.values[1], 10));
    ASSERT_EQ(rc.units.size(), s.rectifier.modules.size());
    for (std::size_t k = 0; k < rc.units.size(); ++k) {
        EXPECT_FLOAT_EQ(field(rc.units[k], "output_current"), static_cast<float>(s.rectifier.modules[k].current));
        EXPECT_EQ(field(rc.units[k], "fault_state"), s.rectifier.modules[k].fault);
    }

    // Every alarm of every table, numbered from 1 per device, and the scenario's
    // active ones among them.
    for (const Json::Value& p : published) {
        const auto alarms = events_of(run.events, "alarm", p["device"].asInt());
        // Without this a device that reported no alarms at all would pass, as the loop below would
        // have nothing to check.
        ASSERT_FALSE(alarms.empty());
        for (std::size_t i = 0; i < alarms.size(); ++i) EXPECT_EQ(alarms[i]["seq"].asUInt(), i + 1);
    }
    // The devices are 11 for an AC unit, 21 for the DC unit and 1 for the rectifier system; each
    // kind has its own key prefix, AC_, DC_ or RC_.
    EXPECT_TRUE(has_active(events_of(run.events, "alarm", 11), "AC_0", "输入线/相电压AB/A"));
    EXPECT_TRUE(has_active(events_of(run.events, "alarm", 21), "DC_3", "直流2电池熔丝故障告警"));
    EXPECT_TRUE(has_active(events_of(run.events, "alarm", 1), "RC_0", "模块2整流模块故障告警"));
}

// From the second round on the unit's rectifier alarm answer covers module 1
// only: the rounds complete, and the alarms of the modules left out clear.
TEST(ZempHostSimulated, AlarmsOfModulesTheAlarmAnswerLeavesOutClear) {
    sim::Scenario s = sim::default_scenario();  // module 2 failed, module 3 out of touch
    s.dataflag.rc = 0x11;                       // the alarm states asked for every round
    s.rectifier.alarm_modules = {1, 10};        // the first round takes requests 1 to 9
    const e2e::Run run = poll(s, "fewer-alarm-modules", {}, 3);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto rounds = run.of("round");
    ASSERT_EQ(rounds.size(), 3u) << run.out;
    for (const Json::Value& r : rounds) EXPECT_EQ(r["result"].asString(), "complete") << r;

    // Only transitions are collected here. Comparing the whole list also proves that nothing is
    // raised twice and that the third round, equal to the second, adds no further change.
    const std::vector<Json::Value> changes = events_of(run.events, "alarm_change", 1);
    std::vector<std::string> seen;
    for (const Json::Value& c : changes) seen.push_back(c["change"].asString() + " " + c["text"].asString());
    // The extra parentheses keep the commas inside the braces from being read as separators
    // between macro arguments.
    EXPECT_EQ(seen, (std::vector<std::string>{"raised 模块2整流模块故障告警", "raised 第3整流模块通讯故障告警",
                                              "cleared 模块2整流模块故障告警", "cleared 第3整流模块通讯故障告警"}));
    // The last round reports them inactive, as every round reports each alarm.
    const std::vector<Json::Value> alarms = events_of(run.events, "alarm", 1);
    // Each of the three rounds reports the same number of alarms, so the last third of the list is
    // the last round. The divisor must follow the number of rounds given to poll above; the cast
    // gives the iterator a signed offset.
    EXPECT_FALSE(has_active(std::vector<Json::Value>(alarms.end() - static_cast<long>(alarms.size() / 3), alarms.end()),
                            "RC_0", "模块2"));
}

// Asks every child for all four keys, whether or not the key makes sense for it. A key that a
// child cannot answer must come back with an error text instead of being dropped.
TEST(ZempHostSimulated, QueriesAnswerEveryChildWithAValueOrTheErrorText) {
    const sim::Scenario s = sim::default_scenario();
    const e2e::Run run =
        poll(s, "query", {"--query", "ia", "--query", "channel_1_f", "--query", "channel_9_a", "--query", "v"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::map<std::string, Json::Value> got;  // "device/key" -> event
    for (const Json::Value& v : run.of("value")) got[v["device"].asString() + "/" + v["key"].asString()] = v;
    // Four keys for each child. Since the map holds one entry per device and key, reaching this
    // size means that no pair went unanswered.
    ASSERT_EQ(got.size(), 4u * (s.ac.size() + s.dc.size() + 1));
    EXPECT_FLOAT_EQ(got["11/ia"]["value"].asFloat(), scaled(s.ac[0].current_a, 10));
    // Channel numbers in keys count from 0: channel_1_f is channels[1], the second channel.
    EXPECT_FLOAT_EQ(got["12/channel_1_f"]["value"].asFloat(), scaled(s.ac[1].channels[1].frequency, 100));
    // The error texts differ by cause and by child: a channel number beyond the unit's channels, a
    // key an AC unit does not provide ("v"), and further down "ia" asked of a DC unit or the
    // rectifier system, which is answered as data not ready.
    EXPECT_EQ(got["11/channel_9_a"]["error"].asString(), "通道参数越界");
    EXPECT_EQ(got["11/v"]["error"].asString(), "数据未提供");
    EXPECT_FLOAT_EQ(got["21/v"]["value"].asFloat(), scaled(s.dc[0].voltage, 10));
    EXPECT_EQ(got["21/ia"]["error"].asString(), "数据未就绪");
    EXPECT_EQ(got["1/ia"]["error"].asString(), "数据未就绪");
}

TEST(ZempHostSimulated, ARestartRestoresEveryChildFromTheHistory) {
    const std::string db = e2e::temp_path("restart.db");
    // A database left by an earlier run would be restored from and would upset the counts, so the
    // test starts without one.
    std::remove(db.c_str());
    const sim::Scenario s = sim::default_scenario();
    const e2e::Run first = poll(s, "first", {"--history", db}, 2);
    ASSERT_EQ(first.status, 0) << first.err;
    const auto published = first.of("publish");
    const auto stored = first.of("history");
    // Every publication is stored, the last round's included.
    ASSERT_EQ(stored.size(), published.size());
    // Later events overwrite earlier ones, which leaves the blob of the second round for each
    // device, the one a restart is expected to bring back.
    std::map<int, std::string> last;  // device -> hex of its last stored blob
    for (const Json::Value& h : stored) last[h["device"].asInt()] = h["hex"].asString();
    for (const Json::Value& p : published) {
        // Searched by content and not by position, so the order in which the history is written is
        // free as long as every published blob turns up in it.
        const auto it = std::find_if(stored.begin(), stored.end(), [&](const Json::Value& h) {
            return h["hex"] == p["hex"] && h["data_id"] == p["data_id"];
        });
        EXPECT_NE(it, stored.end()) << p["device"];
    }

    const e2e::Run second = poll(s, "second", {"--history", db, "--query", "ia"}, 1);
    ASSERT_EQ(second.status, 0) << second.err;
    const auto restores = second.of("restore");
    ASSERT_EQ(restores.size(), s.ac.size() + s.dc.size() + 1);
    for (const Json::Value& r : restores) {
        SCOPED_TRACE(r["device"].asString());
        EXPECT_TRUE(r["ok"].asBool());
        // Two hex digits stand for one byte: a restored record of 105 bytes matches a stored text
        // of 210 characters.
        EXPECT_EQ(r["length"].asUInt() * 2, last[r["device"].asInt()].size());
    }
    // The restore comes before the first request.
    EXPECT_EQ(second.events.front()["event"].asString(), "restore");
    // The rectifier's restore lines went to standard error, not into the events.
    EXPECT_NE(second.err.find("rc data_len:"), std::string::npos);
    // A failed ASSERT above returns before this line, so the file can outlive a failed run; the
    // removal at the start covers that case.
    std::remove(db.c_str());
}

// A plant restarted with a module plugged in and a channel added to its second AC
// unit: the counts restored from the history give way to the plant's, and the
// first round completes with them.
TEST(ZempHostSimulated, ARestartAgainstAPlantWhoseCountsChangedPollsWithTheNewCounts) {
    const std::string db = e2e::temp_path("counts.db");
    std::remove(db.c_str());
    // The earlier plant is the default one cut down to two modules and a single channel on the
    // second AC unit, so the untouched default scenario can serve as the grown plant.
    sim::Scenario before = sim::default_scenario();
    before.rectifier.modules.resize(2);
    before.ac[1].channels.resize(1);
    const e2e::Run first = poll(before, "counts-before", {"--history", db}, 1);
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(first.of("round").at(0)["result"].asString(), "complete") << first.out;

    const sim::Scenario after = sim::default_scenario();
    const e2e::Run second = poll(after, "counts-after", {"--history", db}, 2);
    ASSERT_EQ(second.status, 0) << second.err;
    const auto restores = second.of("restore");
    ASSERT_EQ(restores.size(), after.ac.size() + after.dc.size() + 1);
    // The restore succeeds although the stored counts no longer fit the plant: the mismatch can
    // only appear once the plant answers, and it is then logged below.
    for (const Json::Value& r : restores) EXPECT_TRUE(r["ok"].asBool()) << r;
    const auto rounds = second.of("round");
    ASSERT_EQ(rounds.size(), 2u) << second.out;
    for (const Json::Value& r : rounds) EXPECT_EQ(r["result"].asString(), "complete") << second.out;

    std::map<int, std::vector<unsigned>> lengths;  // device -> the lengths it published
    for (const Json::Value& p : second.of("publish")) lengths[p["device"].asInt()].push_back(p["length"].asUInt());
    // Both rounds must publish the new size, 33 + 72 = 105, the first included. A host that kept
    // the restored count of one channel would publish 69 at first.
    EXPECT_EQ(lengths[12], (std::vector<unsigned>{33 + 36 * 2, 33 + 36 * 2}));
    EXPECT_EQ(lengths[static_cast<int>(after.data_id)], (std::vector<unsigned>{61 + 19 * 3, 61 + 19 * 3}));

    std::vector<std::string> lines;
    for (const Json::Value& l : second.of("log")) lines.push_back(l["text"].asString());
    // The log lines are compared character for character, and each is expected once although two
    // rounds are polled: after the first round has taken over the new counts, the second finds
    // nothing to report.
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "PMBusPowerAC:ProcotolError 12 read 40_41 restored channel_count 1 now 2",
                  "PMBusPowerRC<TeleRC,TeleRCChannel,RT_RC>:ProcotolError 1 read 41_41 restored module_count 2 now 3",
              }));
    std::remove(db.c_str());
}

// A history that cannot be opened costs only the history: one error event that names the file, no
// restore, and a round that completes with status 0.
TEST(ZempHostSimulated, AHistoryThatIsNotADatabaseIsReportedAndPollingGoesOn) {
    const std::string text = "a log file, not a database\n";
    const std::string db = e2e::temp_file("corrupt.db", text);
    const e2e::Run run = poll(sim::default_scenario(), "corrupt", {"--history", db}, 1);
    EXPECT_EQ(run.status, 0) << run.err;
    const auto errors = run.of("error");
    ASSERT_EQ(errors.size(), 1u) << run.out;
    EXPECT_EQ(errors[0]["what"].asString(), "history");
    EXPECT_NE(errors[0]["text"].asString().find(db), std::string::npos);
    EXPECT_EQ(errors.front(), run.events.front());  // before the first round
    // No restore event at all, not even a failed one, as there is no history to restore from.
    EXPECT_TRUE(run.of("restore").empty());
    ASSERT_EQ(run.of("round").size(), 1u);
    EXPECT_EQ(run.of("round")[0]["result"].asString(), "complete");
    // The file is left as it was.
    std::ifstream in(db, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
    std::remove(db.c_str());
}

// Each case spoils one request of the first of two rounds and checks three things: how the
// troubled round is reported, that the next one completes with all its requests, and that this
// next round publishes every child again.
TEST(ZempHostSimulated, EveryFaultIsSurvivedAndTheNextRoundIsClean) {
    struct Case {
        const char* fault;
        unsigned request;
        const char* result;  // of the troubled round
    };
    // The same fault can end a round differently depending on where it strikes: wrong_cid1 and
    // count_change abort the round at request 1 but stall it at a later request. Garbage at
    // request 2 does no harm, and the round still completes.
    const Case cases[] = {
        {"bad_checksum", 3, "timeout"}, {"cut_frame", 5, "timeout"},    {"garbage", 2, "complete"},
        {"silence", 9, "timeout"},      {"wrong_cid1", 1, "aborted"},   {"wrong_cid1", 4, "stalled"},
        {"rtn", 6, "stalled"},          {"count_change", 1, "aborted"}, {"count_change", 7, "stalled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + " at request " + std::to_string(c.request));
        sim::Scenario s = sim::default_scenario();
        // Has no value until fault_from_name sets it, hence the ASSERT, which also catches a
        // misspelled name in the table.
        sim::FaultKind kind;
        ASSERT_TRUE(sim::fault_from_name(c.fault, kind));
        // Requests are counted through the whole run and do not start again with each round, so
        // the fault strikes once and leaves the second round alone.
        s.faults.at = {{c.request, kind}};
        const e2e::Run run = poll(s, std::string("fault-") + c.fault, {}, 2);
        // A run whose first round did not complete says so in its status.
        EXPECT_EQ(run.status, std::string(c.result) == "complete" ? 0 : 5) << run.err;
        const auto rounds = run.of("round");
        ASSERT_EQ(rounds.size(), 2u) << run.out;
        EXPECT_EQ(rounds[0]["result"].asString(), c.result);
        EXPECT_EQ(rounds[1]["result"].asString(), "complete");
        EXPECT_EQ(rounds[1]["requests"].asInt(), 9);
        // The clean round publishes every child.
        std::size_t afterFirst = 0;
        // Finds the end of the troubled round. That round may have published some children before
        // it failed; counting from its round event keeps those out of the total.
        for (std::size_t i = 0; i < run.events.size(); ++i)
            if (run.events[i]["event"].asString() == "round") {
                afterFirst = i;
                break;
            }
        std::size_t publishedLater = 0;
        for (std::size_t i = afterFirst; i < run.events.size(); ++i)
            if (run.events[i]["event"].asString() == "publish") ++publishedLater;
        EXPECT_EQ(publishedLater, s.ac.size() + s.dc.size() + 1);
    }
}

// Polls without a limit and sends SIGTERM once the first round event is seen. The stop must be an
// orderly one: status 0, and a history event for every publish event.
TEST(ZempHostSimulated, SigtermStopsAfterSavingTheWorkOfFinishedRounds) {
    const std::string db = e2e::temp_path("sigterm.db");
    std::remove(db.c_str());
    bool sent = false;
    const e2e::Run run = poll(sim::default_scenario(), "sigterm", {"--history", db}, 0,
                              [&sent](const std::string& out, const std::function<void(int)>& signal) {
                                  // The callback can run many times during the poll, so the flag
                                  // limits it to one signal. The search text has no blanks because
                                  // the events are written as compact JSON.
                                  if (!sent && out.find("\"event\":\"round\"") != std::string::npos) {
                                      signal(SIGTERM);
                                      sent = true;
                                  }
                              });
    EXPECT_TRUE(sent);
    EXPECT_EQ(run.status, 0) << run.err;
    // More than one round may finish between the first event and the moment the host acts on the
    // signal, so only the lower bound is fixed.
    EXPECT_GE(run.of("round").size(), 1u);
    EXPECT_EQ(run.of("history").size(), run.of("publish").size());
    std::remove(db.c_str());
}

// A fresh folder `name` for the ports' lock files, the one zemp-host takes them in
// from now on.
std::string lock_dir(const std::string& name) {
    // The variable is set in the test process itself, where the programs it starts inherit it, and
    // it outlasts the test that called this. Callers must unset it and remove the folder when they
    // are done.
    const std::string locks = e2e::temp_path(name);
    ::mkdir(locks.c_str(), 0755);
    ::setenv("ZEMP_LOCK_DIR", locks.c_str(), 1);
    return locks;
}

// zemp-host's configuration for the built-in plant behind the pseudo-terminal
// `port`, at the line's fastest rate and a short time-out.
Json::Value pty_config(const std::string& port) {
    // The plant served on `port` must be the default scenario too, or addresses and counts would
    // not match. The interval is left as host_config gives it; a test that needs several quick
    // rounds sets its own.
    Json::Value config = sim::host_config(sim::default_scenario());
    config["port"] = port;
    config["baud"] = 115200;
    config["timeout_ms"] = 400;
    return config;
}

TEST(ZempHostSimulated, TheDefaultOutputIsATableForAPerson) {
    Json::Value config = sim::host_config(sim::default_scenario());
    config["baud"] = 115200;
    const std::string configPath = e2e::temp_file("human.json", Json::writeString(Json::StreamWriterBuilder(), config));
    // --simulate stands here without a file name, which selects the built-in plant, and --json is
    // missing, which selects the table.
    const e2e::Run run =
        e2e::run_program(ZEMP_HOST, {"--config", configPath, "--simulate", "--rounds", "1", "--plugin", ZEMP_PLUGIN});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("round 1: complete, 9 requests"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("zemp-ac 11  Ia 10.5 A"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("zemp-dc 21  U 45.2 V  I 120.0 A"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("alarm  major     整流模块故障告警: 模块2整流模块故障告警"), std::string::npos) << run.out;
}

// A second zemp-host on the port of a running one, as when a service runs and a
// technician starts another by hand: it is refused before it writes anything,
// naming the first, and the first polls on undisturbed.
TEST(ZempHostSimulated, ASecondZempHostOnThePortIsRefusedWhileTheFirstPollsOn) {
    const std::string locks = lock_dir("locks");
    sim::PtyServer plant(sim::default_scenario());
    std::string error;
    ASSERT_TRUE(plant.start(error)) << error;
    Json::Value config = pty_config(plant.path());
    // A short pause between rounds keeps the first host busy for six rounds while the second
    // starts, tries the port and gives up.
    config["interval_s"] = 0.05;
    const std::string path = e2e::temp_file("shared-port.json", Json::writeString(Json::StreamWriterBuilder(), config));

    e2e::Run second;
    bool started = false;
    const e2e::Run first = e2e::run_program(
        ZEMP_HOST, {"--config", path, "--json", "--rounds", "6", "--plugin", ZEMP_PLUGIN}, 60,
        [&](const std::string& out, const std::function<void(int)>&) {
            // A finished round proves that the first host has the port. The flag is set before the
            // second host starts, so later output cannot start a third.
            if (started || out.find("\"event\":\"round\"") == std::string::npos) return;
            started = true;
            // Blocks this callback until the second host has ended, while the first is a process
            // of its own and polls on meanwhile.
            second = e2e::run_program(ZEMP_HOST, {"--config", path, "--rounds", "1", "--plugin", ZEMP_PLUGIN}, 20);
        });
    ASSERT_TRUE(started) << first.out;
    EXPECT_EQ(second.status, 3) << second.err;
    ASSERT_EQ(second.errLines().size(), 1u) << second.err;
    // rfind with position 0 tests for a prefix only. The number of the process that follows is not
    // known here, so the text is compared just up to it.
    EXPECT_EQ(second.errLines()[0].rfind("zemp-host: port " + plant.path() + " is in use by process ", 0), 0u)
        << second.err;
    EXPECT_EQ(second.out, "");

    EXPECT_EQ(first.status, 0) << first.err;
    const auto rounds = first.of("round");
    ASSERT_EQ(rounds.size(), 6u) << first.out;
    for (const Json::Value& r : rounds) EXPECT_EQ(r["result"].asString(), "complete") << r;
    EXPECT_TRUE(first.of("error").empty()) << first.out;
    ::unsetenv("ZEMP_LOCK_DIR");
    ::rmdir(locks.c_str());  // empty again: each zemp-host took its lock file away
    // rmdir succeeds only on an empty folder, so the folder being gone shows that neither host
    // left a lock file behind.
    EXPECT_NE(::access(locks.c_str(), F_OK), 0);
}

// A lock file written by another program, in the widths programs write: while
// the process it names lives, zemp-host leaves the port alone (status 3) and
// the file as it was.
TEST(ZempHostSimulated, ALockFileOfALiveProcessInAnyTextWidthKeepsZempHostOffThePort) {
    const std::string locks = lock_dir("text-locks");
    sim::PtyServer plant(sim::default_scenario());
    std::string error;
    ASSERT_TRUE(plant.start(error)) << error;
    Json::Value config = pty_config(plant.path());
    const std::string path = e2e::temp_file("text-lock.json", Json::writeString(Json::StreamWriterBuilder(), config));
    // PortLock itself supplies the name, so the file written here lies exactly where zemp-host
    // will look for this port.
    const std::string lock = locks + "/" + PortLock::file_name(plant.path());

    // The child does nothing but wait for a signal. It supplies the number of a process that is
    // alive and is not a zemp-host.
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    // The child must never return into the test, or the remaining tests would run twice; _exit
    // also skips the exit handlers it shares with the parent.
    if (holder == 0) {
        ::pause();
        ::_exit(0);
    }
    const std::string pid = std::to_string(holder);
    struct Case {
        const char* what;
        std::string content;
        std::string named;  // the process the refusal names
    };
    // The field of twenty is filled with blanks from the left: a pid of five digits gets fifteen.
    // Pid 1 needs no process of its own, since it lives as long as the system does.
    const Case cases[] = {
        {"the live pid without padding", pid + "\n", pid},
        {"the live pid in a field of twenty", std::string(20 - pid.size(), ' ') + pid + "\n", pid},
        // Four bytes of text, as "100\n" is: a text pid, not an old binary one.
        {"pid 1 in four bytes of text", "  1\n", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The stream is a temporary, closed and flushed at the end of this statement, so the
        // content is on disk before zemp-host starts. Opening it also empties the file of the case
        // before.
        std::ofstream(lock, std::ios::binary) << c.content;
        const e2e::Run run =
            e2e::run_program(ZEMP_HOST, {"--config", path, "--rounds", "1", "--plugin", ZEMP_PLUGIN}, 20);
        EXPECT_EQ(run.status, 3) << run.err;
        EXPECT_NE(run.err.find("zemp-host: port " + plant.path() + " is in use by process " + c.named),
                  std::string::npos)
            << run.err;
        std::ifstream in(lock, std::ios::binary);
        // Byte for byte, blanks and newline included: a refused host must neither rewrite the lock
        // file nor tidy it up.
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.content);
    }
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ::unlink(lock.c_str());
    ::unsetenv("ZEMP_LOCK_DIR");
    ::rmdir(locks.c_str());
}

}  // namespace

namespace {

// dlopen looks up a name without a slash in the library search path, not in the current folder.
// The host has to add the folder itself, which the "./" in the message below makes visible.
TEST(ZempHostPlugin, APlugInNamedWithoutAFolderIsTakenFromTheCurrentFolder) {
    const std::string plugin = ZEMP_PLUGIN;
    // Splits at the last slash, so ZEMP_PLUGIN has to be a path with a folder. The folder becomes
    // the working directory of the program, the last argument of run_program, and only the bare
    // name is passed to --plugin.
    const std::string dir = plugin.substr(0, plugin.rfind('/'));
    const std::string name = plugin.substr(plugin.rfind('/') + 1);
    const e2e::Run run = e2e::run_program(
        ZEMP_HOST, {"--simulate", "--rounds", "1", "--interval", "0", "--json", "--plugin", name}, 60, {}, {}, {}, dir);
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(run.of("round").size(), 1u) << run.err;
    EXPECT_EQ(run.of("round")[0]["result"].asString(), "complete");

    // One that is not there is looked for there too, and said so.
    const e2e::Run missing =
        e2e::run_program(ZEMP_HOST, {"--simulate", "--rounds", "1", "--plugin", "absent-zemp.so"}, 60, {}, {}, {}, dir);
    // A plug-in that cannot be loaded has a status of its own, apart from 3 for a port in use and
    // 5 for a run with an incomplete round.
    EXPECT_EQ(missing.status, 4);
    ASSERT_EQ(missing.errLines().size(), 1u) << missing.err;
    EXPECT_NE(missing.err.find("./absent-zemp.so"), std::string::npos) << missing.err;
}

}  // namespace
