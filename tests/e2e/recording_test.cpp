// A site's traffic recorded by zemp-host, played back at the desk: a run of the
// simulator with faults, recorded with --record, then replayed by the recorded
// unit on a pseudo-terminal and decoded offline with --replay. zemp-host must
// print the same events every time (times aside); a recording that runs out of
// answers leaves the host timing out, told once; bad recordings are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <json/writer.h>
#include <sys/resource.h>
#include <unistd.h>

#include "linerec/answers.h"
#include "linerec/recording.h"
#include "net/socket.h"
#include "run_program.h"
#include "sim/pty_server.h"
#include "sim/replay.h"
#include "sim/scenario.h"
#include "tests/support/build_kind.h"

namespace {

constexpr int kRounds = 8;

// Faults at fixed requests, a good round of 9 requests between two troubled
// ones of 3 (so that each failure is reported, not held back as a repeat):
// noise before an answer (round 1), a bad checksum (2), a cut answer (4), an
// answer naming another part (6), an error RTN (8). Every failed round but the
// stalled one ends in the unit's silence.
sim::Scenario troubled_plant() {
    sim::Scenario s = sim::default_scenario();
    s.faults.at = {{3, sim::FaultKind::Garbage},
                   {12, sim::FaultKind::BadChecksum},
                   {24, sim::FaultKind::CutFrame},
                   {36, sim::FaultKind::WrongCid1},
                   {48, sim::FaultKind::ErrorRtn}};
    return s;
}

std::string write_config(const sim::Scenario& s, const std::string& name) {
    Json::Value config = sim::host_config(s);
    config["baud"] = 38400;
    config["timeout_ms"] = 300;
    config["interval_s"] = 0;
    return e2e::temp_file(name, Json::writeString(Json::StreamWriterBuilder(), config));
}

// An event as both runs must print it: times and the blobs' stamps set aside.
std::string comparable(Json::Value e) {
    e.removeMember("ms");
    e.removeMember("time");
    e.removeMember("raised");  // an alarm change's times
    e.removeMember("cleared");
    if (e.isMember("fields")) {
        e["fields"].removeMember("update_time");
        e.removeMember("hex");  // the fields decode it whole, stamp aside
    }
    if (e["event"].asString() == "history") e.removeMember("hex");
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    return Json::writeString(w, e);
}

// The polling thread's events in order, then the worker's history events, which
// interleave with them as the threads run, sorted.
std::vector<std::string> comparable(const std::vector<Json::Value>& events) {
    std::vector<std::string> polled, stored;
    for (const Json::Value& e : events) (e["event"].asString() == "history" ? stored : polled).push_back(comparable(e));
    std::sort(stored.begin(), stored.end());
    polled.insert(polled.end(), stored.begin(), stored.end());
    return polled;
}

void expect_same_events(const e2e::Run& site, const e2e::Run& desk) {
    const std::vector<std::string> a = comparable(site.events), b = comparable(desk.events);
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        if (a[i] != b[i]) {
            ADD_FAILURE() << "event " << i << " differs:\nat the site: " << a[i] << "\nat the desk: " << b[i];
            return;
        }
    EXPECT_EQ(a.size(), b.size());
}

std::size_t count(const e2e::Run& run, const std::string& event, const std::string& key, const std::string& value) {
    std::size_t n = 0;
    for (const Json::Value& e : run.events)
        if (e["event"].asString() == event && e[key].asString() == value) ++n;
    return n;
}

class Recorded : public testing::Test {
protected:
    static void SetUpTestSuite() {
        const sim::Scenario s = troubled_plant();
        config_ = new std::string(write_config(s, "recorded-config.json"));
        recording_ = new std::string(e2e::temp_path("site.rec"));
        const std::string scenario = e2e::temp_file("recorded-scenario.json", sim::scenario_to_json(s));
        site_ = new e2e::Run(
            e2e::run_program(ZEMP_HOST, {"--config", *config_, "--simulate", scenario, "--json", "--plugin",
                                         ZEMP_PLUGIN, "--rounds", std::to_string(kRounds), "--record", *recording_}));
    }
    static void TearDownTestSuite() {
        delete site_;
        delete config_;
        delete recording_;
    }

    // The recorded unit on a pseudo-terminal, and zemp-host polling it.
    e2e::Run pollReplay(int rounds, std::vector<std::string>& notes) {
        linerec::Recording r;
        std::string error;
        EXPECT_TRUE(linerec::scan_recording(*recording_, r, error)) << error;
        auto replay = std::make_shared<sim::Replay>(r, 1.0);
        std::mutex m;
        replay->on_note = [&](const std::string& n) {
            std::lock_guard<std::mutex> lock(m);
            notes.push_back(n);
        };
        sim::PtyServer unit(sim::default_scenario());
        unit.replay = replay;
        EXPECT_TRUE(unit.start(error)) << error;
        e2e::Run run = e2e::run_program(ZEMP_HOST, {"--config", *config_, "--port", unit.path(), "--json", "--plugin",
                                                    ZEMP_PLUGIN, "--rounds", std::to_string(rounds)});
        unit.stop();
        return run;
    }

    static e2e::Run* site_;
    static std::string* config_;
    static std::string* recording_;
};
e2e::Run* Recorded::site_ = nullptr;
std::string* Recorded::config_ = nullptr;
std::string* Recorded::recording_ = nullptr;

TEST_F(Recorded, TheSiteRunMetEveryFault) {
    ASSERT_EQ(site_->status, 5) << site_->err;  // the faults cost rounds
    ASSERT_TRUE(site_->allJson) << site_->out;
    EXPECT_EQ(site_->of("round").size(), static_cast<std::size_t>(kRounds));
    for (const char* what : {"frame", "timeout", "stalled", "rtn"})
        EXPECT_GE(count(*site_, "error", "what", what), 1u) << what << "\n" << site_->out;
    // The noise and the cut answer are in the recording as they crossed: the
    // rectifier's analog answers of rounds 1 and 4.
    linerec::Recording r;
    std::string error;
    ASSERT_TRUE(linerec::read_recording(*recording_, r, error)) << error;
    EXPECT_TRUE(r.config.isMember("rcSetting"));
    linerec::AnswerBook book(r);
    const std::string rcAnalog = "~200141420000FDB2\r";
    linerec::RequestKey key;
    ASSERT_TRUE(linerec::request_key(rcAnalog.data(), rcAnalog.size(), key));
    std::vector<std::string> answers;
    for (auto a = book.next(key); a.answer; a = book.next(key)) {
        answers.emplace_back();
        for (const linerec::AnswerPart& p : a.answer->parts) answers.back().append(p.bytes.begin(), p.bytes.end());
    }
    ASSERT_GE(answers.size(), 4u);
    EXPECT_NE(answers[0].front(), '~');  // noise first
    EXPECT_EQ(answers[0].back(), '\r');
    EXPECT_EQ(answers[3].front(), '~');
    EXPECT_NE(answers[3].back(), '\r');  // cut
}

TEST_F(Recorded, TheRecordedUnitGivesTheSameEvents) {
    ASSERT_EQ(site_->status, 5) << site_->err;  // the faults cost rounds
    std::vector<std::string> notes;
    const e2e::Run desk = pollReplay(kRounds, notes);
    ASSERT_EQ(desk.status, 5) << desk.err;
    expect_same_events(*site_, desk);
    EXPECT_TRUE(notes.empty()) << notes.front();
}

TEST_F(Recorded, TheOfflineDecodeGivesTheSameEvents) {
    ASSERT_EQ(site_->status, 5) << site_->err;  // the faults cost rounds
    // No line, no configuration: both come from the recording; it ends when the
    // recording is played out, however many rounds are asked.
    const e2e::Run offline =
        e2e::run_program(ZEMP_HOST, {"--replay", *recording_, "--json", "--plugin", ZEMP_PLUGIN, "--rounds", "50"}, 30);
    ASSERT_EQ(offline.status, 5) << offline.err;
    EXPECT_TRUE(offline.allJson) << offline.out;
    expect_same_events(*site_, offline);
    EXPECT_EQ(offline.err.find("replay:"), std::string::npos) << offline.err;
}

TEST_F(Recorded, AUnitOutOfAnswersIsSilentAndSaysSoOnce) {
    ASSERT_EQ(site_->status, 5) << site_->err;  // the faults cost rounds
    std::vector<std::string> notes;
    const e2e::Run desk = pollReplay(kRounds + 2, notes);
    ASSERT_EQ(desk.status, 5) << desk.err;
    const auto rounds = desk.of("round");
    ASSERT_EQ(rounds.size(), static_cast<std::size_t>(kRounds + 2));
    for (int n = kRounds; n < kRounds + 2; ++n) {
        EXPECT_EQ(rounds[n]["result"].asString(), "timeout") << n + 1;
        EXPECT_EQ(rounds[n]["requests"].asInt(), 1) << n + 1;
    }
    // Both extra rounds asked for the AC analog values first: told once.
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("no more answers to 40/42 INFO 01 (" + std::to_string(kRounds) + " recorded)"),
              std::string::npos)
        << notes[0];
}

// The host's own work on a round's last answer, which a recording does not hold:
// a few ms, several times that in a sanitizer's or an emulator's build.
#if defined(ZEMP_TEST_EMULATOR) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kHostWorkMs = 50.0;
#else
constexpr double kHostWorkMs = 10.0;
#endif

// Offline, a round's time is the recorded round's own: from its first request to
// its end, without the pause to the next round that the recording holds.
TEST(Recording, AReplayedRoundTakesTheTimeItTookAtTheSite) {
    const sim::Scenario s = sim::default_scenario();
    const std::string config = write_config(s, "paused-config.json");
    const std::string scenario = e2e::temp_file("paused-scenario.json", sim::scenario_to_json(s));
    const std::string recording = e2e::temp_path("paused.rec");
    const e2e::Run site = e2e::run_program(ZEMP_HOST,
                                           {"--config", config, "--simulate", scenario, "--json", "--plugin",
                                            ZEMP_PLUGIN, "--rounds", "3", "--interval", "3", "--record", recording},
                                           60);
    ASSERT_EQ(site.status, 0) << site.err;
    const e2e::Run desk = e2e::run_program(ZEMP_HOST, {"--replay", recording, "--json", "--plugin", ZEMP_PLUGIN}, 30);
    ASSERT_EQ(desk.status, 0) << desk.err;
    const auto live = site.of("round"), played = desk.of("round");
    ASSERT_EQ(live.size(), 3u) << site.out;
    ASSERT_EQ(played.size(), 3u) << desk.out;
    for (std::size_t i = 0; i < live.size(); ++i) {
        SCOPED_TRACE("round " + std::to_string(i + 1));
        EXPECT_EQ(played[i]["result"].asString(), "complete");
        EXPECT_LT(live[i]["ms"].asInt64(), 1000) << "the round itself is short";
        // Within a few ms: the host's own work on the last answer is not in the recording.
        EXPECT_NEAR(static_cast<double>(played[i]["ms"].asInt64()), static_cast<double>(live[i]["ms"].asInt64()),
                    kHostWorkMs);
    }
    std::remove(recording.c_str());
}

// A unit deaf at the recorded rate: offline, the advice is the site's word for
// word, the port it names included (the configuration a recording keeps has none).
TEST(Recording, AReplayedTimeOutGivesTheSitesAdvice) {
    sim::PtyServer unit(sim::default_scenario());
    unit.unit_baud = 19200;
    std::string error;
    ASSERT_TRUE(unit.start(error)) << error;
    const std::string config = write_config(sim::default_scenario(), "deaf-config.json");  // 38400 baud
    const std::string recording = e2e::temp_path("deaf.rec");
    const e2e::Run site = e2e::run_program(ZEMP_HOST, {"--config", config, "--port", unit.path(), "--json", "--plugin",
                                                       ZEMP_PLUGIN, "--rounds", "1", "--record", recording});
    unit.stop();
    const e2e::Run desk = e2e::run_program(ZEMP_HOST, {"--replay", recording, "--json", "--plugin", ZEMP_PLUGIN}, 30);
    for (const e2e::Run* run : {&site, &desk}) {
        const auto errors = run->of("error");
        ASSERT_EQ(errors.size(), 1u) << run->out;
        EXPECT_EQ(errors[0]["cause"].asString(), "silence");
        EXPECT_NE(errors[0]["text"].asString().find("\"baud\" 38400 (zemp-scan " + unit.path() + " finds both)"),
                  std::string::npos)
            << errors[0]["text"].asString();
    }
    std::remove(recording.c_str());
}

// The site's recording made `megabytes` long (its chunks again and again, each
// copy later than the one before), in the test's folder.
std::string megabytes_of(const std::string& recording, std::size_t megabytes) {
    std::ifstream in(recording, std::ios::binary);
    std::string head, body;
    double span = 0;
    for (std::string line; std::getline(in, line);) {
        if (line[0] != '>' && line[0] != '<') {
            if (body.empty()) head += line + "\n";
            continue;
        }
        body += line + "\n";
        span = std::strtod(line.c_str() + 2, nullptr);
    }
    const std::string path = e2e::temp_path("hundred-megabytes.rec");
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << head;
    std::size_t size = head.size();
    std::istringstream lines;
    char stamp[32];
    for (long copy = 0; size < (megabytes << 20); ++copy) {
        lines.clear();
        lines.str(body);
        for (std::string line; std::getline(lines, line);) {
            const std::size_t second = line.find(' ', 2);
            std::snprintf(stamp, sizeof stamp, "%.6f", std::strtod(line.c_str() + 2, nullptr) + copy * (span + 1));
            const std::string moved = line.substr(0, 2) + stamp + line.substr(second) + "\n";
            out << moved;
            size += moved.size();
        }
    }
    return path;
}

// A sanitizer's runtime keeps shadow memory and freed blocks of its own: what
// is resident then says nothing of the program's memory.
using build_kind::kSanitized;

long children_peak_kib() {
    if (kSanitized) return 0;
    rusage u{};
    ::getrusage(RUSAGE_CHILDREN, &u);
    return u.ru_maxrss;
}

// Before, a recording was read whole, and its answers copied again: 349 MB
// resident in zemp-host for a 100 MB recording, 346 MB in zemp-sim. Both now
// check it a line at a time and read its answers from the file as they are
// asked for.
TEST_F(Recorded, AHundredMegabyteRecordingIsPlayedInMemoryFlatInItsSize) {
    // Where memory is not measured, a tenth of it plays the same way.
    const std::string big = megabytes_of(*recording_, kSanitized ? 10 : 100);
    constexpr long kBoundKib = 64 * 1024;
    ASSERT_LT(children_peak_kib(), kBoundKib);  // nothing before this test came near

    const e2e::Run desk = e2e::run_program(
        ZEMP_HOST, {"--replay", big, "--json", "--plugin", ZEMP_PLUGIN, "--rounds", std::to_string(3 * kRounds)}, 120);
    EXPECT_EQ(desk.status, 5) << desk.err;  // the recorded faults cost rounds
    EXPECT_EQ(desk.of("round").size(), std::size_t(3 * kRounds));
    EXPECT_LT(children_peak_kib(), kBoundKib) << "zemp-host --replay";

    const e2e::Run unit = e2e::run_program(ZEMP_SIM, {"--pty", "--replay", big}, 120, {}, "/dev/null");
    EXPECT_EQ(unit.status, 0) << unit.err;
    EXPECT_NE(unit.err.find("answered from the recording's"), std::string::npos) << unit.err;
    EXPECT_LT(children_peak_kib(), kBoundKib) << "zemp-sim --replay";
    ::unlink(big.c_str());
}

// A crafted recording whose header would have zemp-host listen, publish to a
// broker and create an outbox: refused with its line, and nothing of it opened.
TEST(Recording, AHeaderThatConfiguresTheHostIsRefusedAndOpensNothing) {
    // A port free a moment ago, and no one listening on it.
    int fd = -1;
    std::uint16_t port = 0;
    std::string error;
    ASSERT_TRUE(net::listen_tcp(net::HostPort{"127.0.0.1", 0}, fd, port, error)) << error;
    ::close(fd);
    const std::string outbox = e2e::temp_path("crafted-outbox.db");
    ::unlink(outbox.c_str());
    Json::Value config;
    config["baud"] = 9600;
    config["metrics_listen"] = "127.0.0.1:" + std::to_string(port);
    config["mqtt"]["host"] = "127.0.0.1";
    config["mqtt"]["port"] = 1;
    config["mqtt"]["outbox_file"] = outbox;
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    const std::string rec =
        e2e::temp_file("crafted.rec", std::string(linerec::kMagic) +
                                          "\n# port /dev/ttyUSB0\n# baud 9600\n# started 2026-05-04T08:15:02.317Z\n" +
                                          "# config " + Json::writeString(w, config) + "\n> 0.000100 7e0d\n");
    const e2e::Run run = e2e::run_program(ZEMP_HOST, {"--replay", rec, "--json", "--plugin", ZEMP_PLUGIN}, 30);
    EXPECT_EQ(run.status, 1) << run.err;
    ASSERT_EQ(run.errLines().size(), 1u) << run.err;
    EXPECT_EQ(run.errLines()[0].rfind("zemp-host: " + rec + ":5: the configuration holds \"metrics_listen\"", 0), 0u)
        << run.err;
    EXPECT_TRUE(run.out.empty());
    EXPECT_NE(::access(outbox.c_str(), F_OK), 0);
    int probe = -1;
    std::string why;
    EXPECT_NE(net::connect_tcp(net::HostPort{"127.0.0.1", port}, 500, -1, probe, why), net::Wait::Ready);
    if (probe >= 0) ::close(probe);
}

TEST(Recording, BadRecordingsAndRecordFilesAreRefusedInOneLine) {
    const std::string cut = e2e::temp_file("cut.rec", std::string(linerec::kMagic) + "\n> 0.000100 7e32");
    const std::string config = e2e::temp_file("not-a-recording.rec", "{\"rcSetting\": {}}\n");
    const std::string headerOnly = e2e::temp_file("no-config.rec", std::string(linerec::kMagic) + "\n");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string line;
    };
    const Case cases[] = {
        {"a cut recording", {"--replay", cut}, 1, "zemp-host: " + cut + ":2: cut short"},
        {"a configuration given as a recording",
         {"--replay", config},
         1,
         "zemp-host: " + config + ":1: not a line recording"},
        {"a recording without configuration", {"--replay", headerOnly}, 1, "give --config FILE"},
        {"a recording that cannot be written",
         {"--simulate", "--rounds", "1", "--record", "/nonexistent/dir/site.rec"},
         1,
         "zemp-host: cannot write the recording /nonexistent/dir/site.rec"},
        {"a replay with a port", {"--replay", cut, "--port", "/dev/null"}, 2, "--replay plays a recording"},
        {"a replay recorded again", {"--replay", cut, "--record", cut}, 2, "--replay and --record exclude each other"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--json", "--plugin", ZEMP_PLUGIN});
        const e2e::Run run = e2e::run_program(ZEMP_HOST, args, 30);
        EXPECT_EQ(run.status, c.status) << c.what << ": " << run.err;
        ASSERT_EQ(run.errLines().size(), 1u) << c.what << ": " << run.err;
        EXPECT_NE(run.errLines()[0].find(c.line), std::string::npos) << c.what << ": " << run.err;
        EXPECT_TRUE(run.out.empty()) << c.what;
    }
}

}  // namespace
