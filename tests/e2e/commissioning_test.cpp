// A commissioning run by hand: zemp-host --rounds N against a unit on a
// pseudo-terminal (the simulator's), as a field engineer or a script starts it.
// A unit deaf off its rate is told with the rate and the search that finds it;
// the run ends with one summary line and a status that says whether every round
// completed; --baud and --address try a rate and an address over the file's.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include <json/writer.h>

#include "run_program.h"
#include "sim/pty_server.h"
#include "sim/scenario.h"

namespace {

// The configuration of a unit on `port`, at 9600 baud and address 1 unless the
// test says otherwise.
std::string config_for(const std::string& name, const std::string& port, Json::Value extra = Json::Value()) {
    Json::Value c = sim::host_config(sim::default_scenario());
    c["port"] = port;
    c["baud"] = 9600;
    c["address"] = 1;
    c["timeout_ms"] = 300;
    c["interval_s"] = 0;
    for (const std::string& k : extra.getMemberNames()) c[k] = extra[k];
    return e2e::temp_file(name + ".json", Json::writeString(Json::StreamWriterBuilder(), c));
}

std::vector<std::string> args_for(const std::string& config, std::vector<std::string> more) {
    std::vector<std::string> args = {"--config", config, "--plugin", ZEMP_PLUGIN};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// The lines of standard error that sum a run up.
std::vector<std::string> summaries(const e2e::Run& run) {
    std::vector<std::string> out;
    for (const std::string& l : run.errLines())
        if (l.find(" rounds: ") != std::string::npos || l.find(" round: ") != std::string::npos) out.push_back(l);
    return out;
}

TEST(Commissioning, AUnitDeafOffItsRateIsToldWithTheRateAndTheSearchThatFindsIt) {
    sim::PtyServer unit(sim::default_scenario());
    unit.unit_baud = 19200;  // hears nothing at 9600
    std::string error;
    ASSERT_TRUE(unit.start(error)) << error;
    const std::string config = config_for("deaf", unit.path());
    const std::string advice =
        "nothing came back: check the cable and the unit's power, and that the unit is at "
        "\"address\" 1 and \"baud\" 9600 (zemp-scan " +
        unit.path() + " finds both)";

    // The events: the "text" names the rate and the search, the "cause" is silence.
    const e2e::Run json = e2e::run_program(ZEMP_HOST, args_for(config, {"--json", "--rounds", "1"}), 60);
    std::vector<Json::Value> timeouts;
    for (const Json::Value& e : json.of("error"))
        if (e["what"] == "timeout") timeouts.push_back(e);
    ASSERT_EQ(timeouts.size(), 1u) << json.out << json.err;
    EXPECT_EQ(timeouts[0]["text"].asString(), advice);
    EXPECT_EQ(timeouts[0]["cause"].asString(), "silence");

    // The table and the journal: the same words, priority "error".
    const e2e::Run journal =
        e2e::run_program(ZEMP_HOST, args_for(config, {"--rounds", "1"}), 60, {}, "", {"JOURNAL_STREAM="});
    const std::vector<std::string> lines = journal.errLines();
    ASSERT_FALSE(lines.empty()) << journal.err;
    EXPECT_EQ(lines[0], "<3>zemp-host: no answer to 40/42 (AC distribution, analog values, fixed point): " + advice);
}

TEST(Commissioning, ARunOfNRoundsEndsWithItsSummaryAndAStatusThatTellsAFailedRound) {
    struct Case {
        const char* unit;
        unsigned unitBaud;
        std::vector<sim::FaultAt> faults;
        int status;
        std::string summary;  // the start of the last line on standard error
    };
    // A round of the built-in plant is nine requests: request 10 is round 2's first.
    const Case cases[] = {
        {"a unit that answers", 0, {}, 0, "zemp-host: 3 rounds: 3 complete"},
        {"a silent unit",
         19200,
         {},
         5,
         "zemp-host: 3 rounds: 0 complete, 3 timeout; last failure: round 3, timeout: no answer to 40/42: nothing "
         "came back: "},
        {"one round of three failing",
         0,
         {{10, sim::FaultKind::Silence}},
         5,
         "zemp-host: 3 rounds: 2 complete, 1 timeout; last failure: round 2, timeout: no answer to 40/42: nothing "
         "came back: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unit);
        sim::Scenario s = sim::default_scenario();
        s.faults.at = c.faults;
        for (const bool json : {false, true}) {
            // A unit of its own for each run: its faults come at its own requests.
            sim::PtyServer unit(s);
            unit.unit_baud = c.unitBaud;
            std::string error;
            ASSERT_TRUE(unit.start(error)) << error;
            const std::string config = config_for("summary", unit.path());
            std::vector<std::string> more = {"--rounds", "3"};
            if (json) more.push_back("--json");
            const e2e::Run run = e2e::run_program(ZEMP_HOST, args_for(config, more), 60);
            EXPECT_EQ(run.status, c.status) << run.err;
            const std::vector<std::string> lines = run.errLines();
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back().rfind(c.summary, 0), 0u) << lines.back();
            if (c.status == 0) {
                EXPECT_EQ(lines.back(), c.summary);
            }
            EXPECT_EQ(summaries(run).size(), 1u) << run.err;  // one line, the last
            if (json) {
                EXPECT_TRUE(run.allJson) << run.out;  // standard output keeps only events
            }
        }
    }
}

// The service (no --rounds) goes on as before: a stop is no failure and has no summary.
TEST(Commissioning, WithoutRoundsAStoppedRunHasNoSummaryAndStatus0) {
    sim::PtyServer unit(sim::default_scenario());
    unit.unit_baud = 19200;
    std::string error;
    ASSERT_TRUE(unit.start(error)) << error;
    const std::string config = config_for("service", unit.path());
    e2e::EventStream events;
    bool stopped = false;
    const e2e::Run run = e2e::run_program(ZEMP_HOST, args_for(config, {"--json"}), 60,
                                          [&](const std::string& out, const std::function<void(int)>& signal) {
                                              std::size_t rounds = 0;
                                              for (const Json::Value& e : events.update(out))
                                                  rounds += e["event"].asString() == "round";
                                              if (rounds >= 2 && !stopped) {
                                                  signal(SIGINT);  // once: a second would end it at once
                                                  stopped = true;
                                              }
                                          });
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_GE(run.of("round").size(), 2u) << run.out;
    EXPECT_TRUE(summaries(run).empty()) << run.err;
}

TEST(Commissioning, BaudAndAddressOnTheCommandLineStandOverTheFileAndAreCheckedAsItsKeys) {
    sim::Scenario s = sim::default_scenario();
    s.address = 7;
    sim::PtyServer unit(s);
    unit.unit_baud = 19200;
    std::string error;
    ASSERT_TRUE(unit.start(error)) << error;
    const std::string config = config_for("flags", unit.path());  // "address" 1, "baud" 9600

    const e2e::Run asFile = e2e::run_program(ZEMP_HOST, args_for(config, {"--rounds", "1", "--json"}), 60);
    EXPECT_EQ(asFile.status, 5) << asFile.err;
    const e2e::Run flags = e2e::run_program(
        ZEMP_HOST, args_for(config, {"--rounds", "2", "--json", "--baud", "19200", "--address", "7"}), 60);
    EXPECT_EQ(flags.status, 0) << flags.err;
    const auto rounds = flags.of("round");
    ASSERT_EQ(rounds.size(), 2u) << flags.out;
    for (const Json::Value& r : rounds) EXPECT_EQ(r["result"].asString(), "complete");
    EXPECT_EQ(flags.errLines().back(), "zemp-host: 2 rounds: 2 complete");

    // What would be polled says so too.
    const e2e::Run check =
        e2e::run_program(ZEMP_HOST, args_for(config, {"--check", "--baud", "19200", "--address", "7"}), 30);
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_NE(check.out.find("19200 baud, 8N1"), std::string::npos) << check.out;
    EXPECT_NE(check.out.find("  address           7\n"), std::string::npos) << check.out;

    struct Refused {
        const char* what;
        std::vector<std::string> args;
        std::string config;
        int status;
        std::string line;
    };
    const std::string plants = e2e::temp_file(
        "flags-plants.json",
        R"({"plants": [{"name": "a", "port": "/dev/null", "rcSetting": {}}, {"name": "b", "port": "/dev/zero", "rcSetting": {}}]})");
    const Refused refused[] = {
        {"a rate no line takes", {"--baud", "9601"}, config, 2, "zemp-host: --baud (\"baud\"): must be one of"},
        {"a rate that is no number",
         {"--baud", "fast"},
         config,
         2,
         "zemp-host: --baud needs a whole number, not \"fast\""},
        {"an address beyond 255", {"--address", "256"}, config, 2, "zemp-host: --address (\"address\"): must be"},
        {"a negative address", {"--address", "-1"}, config, 2, "zemp-host: --address (\"address\"): must be"},
        {"many plants", {"--baud", "19200"}, plants, 1, "zemp-host: --baud sets the line of one plant"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.what);
        std::vector<std::string> more = r.args;
        more.push_back("--check");
        const e2e::Run run = e2e::run_program(ZEMP_HOST, args_for(r.config, more), 30);
        EXPECT_EQ(run.status, r.status) << run.err;
        ASSERT_EQ(run.errLines().size(), 1u) << run.err;
        EXPECT_EQ(run.errLines()[0].rfind(r.line, 0), 0u) << run.err;
    }
}

}  // namespace
