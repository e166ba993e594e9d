// zemp-host with "notify": the site's program is run for every alarm the
// simulated plant raises and clears, with the event in its variables and on its
// input; killed with events still waiting, zemp-host delivers them after its
// restart, each once.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <json/reader.h>
#include <json/writer.h>

#include "sim/scenario.h"
#include "sim/tcp_server.h"
#include "tests/e2e/run_program.h"
#include "tests/support/table_rows.h"

namespace {

// Runs the real zemp-host against a simulated plant and judges it by the files that a small shell
// script leaves behind. recorder() writes that script, notify_of() and write_config() name it in
// the host's configuration, and told() reads the recorded runs back, grouped by seq. The callbacks
// given to run_program poll these files, the host's output or the outbox table, and send a signal
// once enough has happened. Flags such as moved and stopped keep each signal to one sending, and
// show afterwards that the stage was reached.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Removes what an earlier run left under the same name before making the directory again, since
// old run files or an old outbox would be counted as this test's. The name stands between single
// quotes in the shell command and so must hold none itself.
std::string scratch(const std::string& name) {
    const std::string dir = e2e::temp_path(name);
    EXPECT_EQ(std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str()), 0);
    return dir;
}

// Records each run under its seq and the run's own pid: a seq run twice leaves
// two files. Fails while `gate` is absent.
std::string recorder(const std::string& dir, const std::string& gate) {
    const std::string path = dir + "/record.sh";
    // The stream is a temporary, so the file is complete and closed at the end of this statement,
    // before it is made executable and handed to the host. The gate is checked first in the
    // script: a refused run exits with 1 and leaves no file.
    std::ofstream(path) << "#!/bin/sh\n"
                        << "D='" << dir << "'\n"
                        << (gate.empty() ? "" : "[ -e '" + gate + "' ] || { echo not yet; exit 1; }\n")
                        << "env -0 > \"$D/run-$ZEMP_SEQ-$$.env\"\n"
                        << "cat > \"$D/run-$ZEMP_SEQ-$$.in\"\n"
                        << "echo \"told $ZEMP_EVENT $ZEMP_KEY\"\n";
    ::chmod(path.c_str(), 0755);
    return path;
}

// Entries are split at NUL because a value may hold line breaks, and each at its first '=' only,
// so A=b=c gives A the value b=c. A last entry without a closing NUL is still taken.
std::map<std::string, std::string> environment_of(const std::string& text) {
    std::map<std::string, std::string> env;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\0', at);
        if (end == std::string::npos) end = text.size();
        const std::string entry = text.substr(at, end - at);
        const std::size_t eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
        at = end + 1;
    }
    return env;
}

struct Told {
    std::map<std::string, std::string> env;
    Json::Value in;
};

// Every run recorded, by seq (a seq run twice has two entries).
std::map<long, std::vector<Told>> told(const std::string& dir) {
    std::map<long, std::vector<Told>> out;
    const std::string list = dir + "/list";
    // The list is written into the directory it lists and therefore names itself; the test for the
    // run- prefix below drops it along with the script and the databases.
    if (std::system(("ls '" + dir + "' > '" + list + "'").c_str()) != 0) return out;
    std::istringstream names(read_file(list));
    for (std::string name; std::getline(names, name);) {
        if (name.rfind("run-", 0) != 0 || name.size() < 4 || name.compare(name.size() - 4, 4, ".env") != 0) continue;
        const std::string base = dir + "/" + name.substr(0, name.size() - 4);
        Told t;
        t.env = environment_of(read_file(base + ".env"));
        std::istringstream in(read_file(base + ".in"));
        // The result of the parse is not looked at, because told() is also called while the host
        // is running, when a run's .env file may exist before its .in file.
        Json::parseFromStream(Json::CharReaderBuilder(), in, &t.in, nullptr);
        // stol stops at the first character that is no digit, so run-12-345.env, cut to
        // 12-345.env, is filed under seq 12 and the pid is ignored.
        out[std::stol(name.substr(4))].push_back(std::move(t));
    }
    return out;
}

std::size_t runs(const std::map<long, std::vector<Told>>& t) {
    std::size_t n = 0;
    for (const auto& [seq, all] : t) n += all.size();
    return n;
}

long outbox_rows(const std::string& path) { return testsql::table_rows(path, "notify_outbox"); }

// The file is replaced whole, so a second call with the same path and another port moves a running
// host to another line at its next reload.
std::string write_config(const std::string& path, std::uint16_t port, const Json::Value& notify) {
    Json::Value c = sim::host_config(sim::default_scenario());
    c["site"] = "north-1";
    c["port"] = "tcp://127.0.0.1:" + std::to_string(port);
    c["timeout_ms"] = 400;
    c["interval_s"] = 0.2;
    c["notify"] = notify;
    std::ofstream(path) << Json::writeString(Json::StreamWriterBuilder(), c);
    return path;
}

Json::Value notify_of(const std::string& program, const std::string& outbox) {
    Json::Value n;
    n["command"].append(program);
    n["outbox_file"] = outbox;
    // Both waits are one second, so a program that failed is tried again soon enough for a test to
    // wait for it.
    n["retry_s"] = 1;
    n["retry_max_s"] = 1;
    return n;
}

// Works on its own copy, so the caller's scenario keeps its alarm; at(0) throws if the scenario
// has no DC unit.
sim::Scenario cleared(sim::Scenario s) {
    s.dc.at(0).state = 0;
    return s;
}

TEST(ZempHostNotify, EveryRaiseAndClearReachesTheProgramWithItsVariables) {
    const std::string dir = scratch("host-notify");
    const sim::Scenario plant = sim::default_scenario();
    // Port 0 lets the system choose a free port. The number is known only once the server has
    // started, which is why the configuration is written after both starts.
    sim::TcpServer before(plant, net::HostPort{"127.0.0.1", 0}, 1);
    sim::TcpServer after(cleared(plant), net::HostPort{"127.0.0.1", 0}, 1);
    std::string error;
    ASSERT_TRUE(before.start(error)) << error;
    ASSERT_TRUE(after.start(error)) << error;
    const Json::Value notify = notify_of(recorder(dir, ""), dir + "/outbox.db");
    const std::string config = write_config(dir + "/site.json", before.port(0), notify);

    // The first rounds raise the plant's alarms; the plant's line then moves to
    // one where the DC unit is back to normal, which clears its alarm.
    bool moved = false, stopped = false;
    e2e::Run run = e2e::run_program(ZEMP_HOST, {"--config", config, "--json", "--plugin", ZEMP_PLUGIN}, 60,
                                    [&](const std::string& out, const std::function<void(int)>& signal) {
                                        const std::size_t changes = [&] {
                                            std::size_t n = 0;
                                            for (std::size_t at = out.find("\"alarm_change\""); at != std::string::npos;
                                                 at = out.find("\"alarm_change\"", at + 1))
                                                ++n;
                                            return n;
                                        }();
                                        // Both counts must reach seven before the line moves: the
                                        // printed changes show that the alarms were raised, the
                                        // recorded runs that the program was told of them. The new
                                        // configuration must be on disk before SIGHUP makes the
                                        // host read it.
                                        if (!moved && changes >= 7 && runs(told(dir)) >= 7) {
                                            write_config(config, after.port(0), notify);
                                            signal(SIGHUP);
                                            moved = true;
                                        } else if (moved && !stopped && runs(told(dir)) >= 8) {
                                            signal(SIGTERM);
                                            stopped = true;
                                        }
                                    });
    ASSERT_TRUE(stopped) << run.err;
    EXPECT_EQ(run.status, 0) << run.err;

    const auto all = told(dir);
    const std::vector<Json::Value> changes = run.of("alarm_change");
    ASSERT_EQ(changes.size(), 8u) << run.out;
    ASSERT_EQ(all.size(), 8u);
    long seq = 0;
    // A std::map is walked in rising order of seq, so counting along finds a gap: seqs 1, 2, 4
    // would fail at the third step, where 4 meets 3. The change printed n-th is then the partner
    // of seq n, at index n - 1.
    for (const auto& [n, runsOf] : all) {
        ++seq;
        ASSERT_EQ(runsOf.size(), 1u) << "seq " << n << " run twice";
        EXPECT_EQ(n, seq) << "seqs follow each other from 1";
        const Json::Value& c = changes[static_cast<std::size_t>(n - 1)];
        const auto& env = runsOf[0].env;
        SCOPED_TRACE(c["key"].asString());
        EXPECT_EQ(env.at("ZEMP_SEQ"), std::to_string(n));
        EXPECT_EQ(env.at("ZEMP_SITE"), "north-1");
        EXPECT_EQ(env.at("ZEMP_EVENT"), c["change"].asString() == "raised" ? "alarm-raised" : "alarm-cleared");
        EXPECT_EQ(env.at("ZEMP_KEY"), c["key"].asString());
        EXPECT_EQ(env.at("ZEMP_ALARM_ID"), c["alarm_id"].asString());
        EXPECT_EQ(env.at("ZEMP_NAME"), c["name"].asString());
        EXPECT_EQ(env.at("ZEMP_TEXT"), c["text"].asString());
        EXPECT_EQ(env.at("ZEMP_DEVICE_TYPE"), c["type"].asString());
        EXPECT_EQ(env.at("ZEMP_DEVICE_ID"), std::to_string(c["device"].asUInt()));
        EXPECT_NE(env.at("ZEMP_SEVERITY"), "");
        EXPECT_NE(env.at("ZEMP_ENGLISH_NAME"), "");
        EXPECT_NE(env.at("ZEMP_RAISED_AT"), "");
        // Holds in both directions: a raised alarm must have an empty clearing time and a cleared
        // one must have it filled in.
        EXPECT_EQ(env.at("ZEMP_CLEARED_AT").empty(), env.at("ZEMP_EVENT") == "alarm-raised");
        // The input holds the same event.
        EXPECT_EQ(runsOf[0].in["key"].asString(), env.at("ZEMP_KEY"));
        EXPECT_EQ(runsOf[0].in["seq"].asInt64(), n);
    }
    EXPECT_EQ(all.rbegin()->second[0].env.at("ZEMP_KEY"), "DC_0");
    EXPECT_EQ(all.rbegin()->second[0].env.at("ZEMP_EVENT"), "alarm-cleared");
    // Its output lines are in zemp-host's log with their seq.
    EXPECT_NE(run.err.find("notify: seq 8: told alarm-cleared DC_0"), std::string::npos) << run.err;
}

TEST(ZempHostNotify, KilledWithEventsWaitingItDeliversThemAfterItsRestartEachOnce) {
    const std::string dir = scratch("host-notify-killed");
    const std::string gate = dir + "/gate";
    const std::string outbox = dir + "/outbox.db";
    sim::TcpServer plant(sim::default_scenario(), net::HostPort{"127.0.0.1", 0}, 1);
    std::string error;
    ASSERT_TRUE(plant.start(error)) << error;
    const std::string config = write_config(dir + "/site.json", plant.port(0), notify_of(recorder(dir, gate), outbox));

    // The program fails until the gate is there: the first run's events wait in
    // the outbox when zemp-host is killed.
    bool killed = false;
    e2e::Run first = e2e::run_program(ZEMP_HOST, {"--config", config, "--json", "--plugin", ZEMP_PLUGIN}, 60,
                                      [&](const std::string&, const std::function<void(int)>& signal) {
                                          // SIGKILL cannot be caught, so the host gets no chance
                                          // to save anything on its way out; what the second run
                                          // delivers has to be in the outbox already.
                                          if (!killed && outbox_rows(outbox) >= 7) {
                                              signal(SIGKILL);
                                              killed = true;
                                          }
                                      });
    ASSERT_TRUE(killed) << first.err;
    EXPECT_EQ(runs(told(dir)), 0u);
    EXPECT_NE(first.err.find("not yet"), std::string::npos) << "the failing program's output is told";

    // The gate opens only between the two runs, so no event of the first run can have been
    // delivered before the kill.
    std::ofstream(gate) << "open\n";
    bool stopped = false;
    e2e::Run second = e2e::run_program(ZEMP_HOST, {"--config", config, "--json", "--plugin", ZEMP_PLUGIN}, 60,
                                       [&](const std::string&, const std::function<void(int)>& signal) {
                                           // Fourteen is the seven events left over plus seven
                                           // that the second host raises for itself. The outbox
                                           // must be empty as well, so that no delivered event is
                                           // still waiting to be marked as done when the host is
                                           // stopped.
                                           if (!stopped && runs(told(dir)) >= 14 && outbox_rows(outbox) == 0) {
                                               signal(SIGTERM);
                                               stopped = true;
                                           }
                                       });
    ASSERT_TRUE(stopped) << second.err;
    const auto all = told(dir);
    // The first run's seven seqs, then the second run's own (its tracker starts
    // afresh), each run once.
    std::set<long> seqs;
    for (const auto& [n, runsOf] : all) {
        EXPECT_EQ(runsOf.size(), 1u) << "seq " << n << " run twice";
        seqs.insert(n);
    }
    // The loop above finds a seq that ran twice, this one a seq that never ran; an event delivered
    // once passes both.
    for (long n = 1; n <= 14; ++n) EXPECT_EQ(seqs.count(n), 1u) << "seq " << n << " lost";
}

}  // namespace
