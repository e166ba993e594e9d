// Soak: zemp-host polls its built-in simulator round after round, with no pause
// between rounds and about one request in twenty troubled by a fault (every kind
// of fault the simulator knows, in equal parts), and keeps a history database.
//
// While it runs, the memory of the process is read from /proc after each round.
// Afterwards: the program ended normally; its memory stopped growing after the
// warm-up; every completed round was published once per child, in order, with the
// blob length the records imply; a round that did not complete published nothing;
// every publication was saved to the history once, in order, with the same bytes,
// and the database holds exactly those rows.
//
// ZEMP_SOAK_ROUNDS sets the number of rounds (default: a short run). The memory
// check needs a long run and a build without sanitizers (their allocators keep
// freed memory on purpose); it is left out otherwise.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "frame/frame_codec.h"
#include "hostapp/history/history_export.h"
#include "sim/plant.h"
#include "sim/scenario.h"
#include "tests/support/build_kind.h"
#include "tests/support/program.h"

namespace {

constexpr long kShortRun = 150;
// Rounds before memory is expected to hold still: the history database's page
// cache and the allocator's pools fill up during them.
constexpr double kWarmUpShare = 0.25;
// How much the resident memory may still rise over the last half of a long run.
constexpr long kGrowthSlackKb = 160;
// How long zemp-host may take: a start and a stop, and each round at most this
// long on average (a round takes about 60 ms on a CI machine).
constexpr auto kDeadlineBase = std::chrono::minutes(2);
constexpr auto kDeadlinePerRound = std::chrono::milliseconds(120);

using build_kind::kSanitized;

long rounds_asked() {
    const char* v = std::getenv("ZEMP_SOAK_ROUNDS");
    if (!v || !*v) return kShortRun;
    const long n = std::strtol(v, nullptr, 10);
    return n > 0 ? n : kShortRun;
}

// One field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 once it is gone.
long status_kb(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.compare(0, key.size(), key) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
    return -1;
}

struct Sample {
    long round;
    long rssKb;
    long hwmKb;
};

struct Publication {
    unsigned device;
    int dataId;
    std::vector<std::uint8_t> bytes;
};

struct Round {
    long n = 0;
    std::string result;
    std::vector<Publication> published;
};

// What the program reported, event by event.
struct HostRun {
    std::vector<Round> rounds;
    std::vector<Publication> pending;  // published since the last round event
    std::map<unsigned, std::vector<std::vector<std::uint8_t>>> history;
    std::vector<std::string> requests;  // request frames, in order
    std::vector<Sample> memory;
    std::vector<std::string> problems;  // lines that are not the events we know
    int status = -1;
};

std::vector<std::uint8_t> bytes_of(const Json::Value& e) {
    std::vector<std::uint8_t> out;
    if (!frame::from_hex(e["hex"].asString(), out)) out.clear();
    return out;
}

void take(HostRun& run, const Json::Value& e, pid_t pid) {
    const std::string kind = e["event"].asString();
    if (kind == "publish") {
        run.pending.push_back(Publication{e["device"].asUInt(), e["data_id"].asInt(), bytes_of(e)});
        if (run.pending.back().bytes.size() != e["length"].asUInt()) run.problems.push_back("publish length vs hex");
    } else if (kind == "history") {
        run.history[e["device"].asUInt()].push_back(bytes_of(e));
    } else if (kind == "tx") {
        run.requests.push_back(e["frame"].asString());
    } else if (kind == "round") {
        Round r;
        r.n = e["n"].asInt64();
        r.result = e["result"].asString();
        r.published.swap(run.pending);
        run.rounds.push_back(std::move(r));
        run.memory.push_back(Sample{run.rounds.back().n, status_kb(pid, "VmRSS"), status_kb(pid, "VmHWM")});
    }
}

// Runs zemp-host with `args`, reading its JSON lines as they come.
HostRun run_host(const std::vector<std::string>& args, const std::string& errPath, long rounds) {
    HostRun run;
    int fds[2];
    if (pipe(fds) != 0) {
        run.problems.push_back("pipe");
        return run;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0) dup2(err, 2);
        close(fds[0]);
        close(fds[1]);
        // In a cross build, under the emulator the test itself runs under.
        std::vector<std::string> command = testprog::command_for(args.at(0));
        command.insert(command.end(), args.begin() + 1, args.end());
        std::vector<char*> argv;
        for (std::string& a : command) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);

    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    const auto deadline = std::chrono::steady_clock::now() + kDeadlineBase + kDeadlinePerRound * rounds;
    std::string buffer;
    char chunk[65536];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            run.problems.push_back("zemp-host did not finish in time");
            kill(pid, SIGKILL);
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000))) <= 0) continue;
        const ssize_t n = read(fds[0], chunk, sizeof chunk);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
            Json::Value e;
            std::string why;
            const char* b = buffer.data() + start;
            if (!reader->parse(b, buffer.data() + nl, &e, &why) || !e.isObject()) {
                run.problems.push_back("not a JSON event: " +
                                       buffer.substr(start, std::min<std::size_t>(nl - start, 120)));
                continue;
            }
            take(run, e, pid);
        }
        buffer.erase(0, start);
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = status;
    return run;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The blob length a publication's own header implies.
std::size_t implied_length(const Publication& p) {
    const std::vector<std::uint8_t>& b = p.bytes;
    switch (p.dataId) {
        case 5257: return b.size() > 16 ? 33 + 36u * b[16] : 0;
        case 5258: return 61;
        case 5259: return b.size() > 53 ? 61 + 19u * b[53] : 0;
    }
    return 0;
}

struct Row {
    unsigned device;
    int dataId;
    std::vector<std::uint8_t> bytes;
};

// Every stored record in the order stored, those packed into runs among them.
std::vector<Row> database_rows(const std::string& path) {
    std::vector<Row> rows;
    std::string error;
    const bool read = hostapp::history_export::read(
        path, hostapp::history_export::Period{},
        [&](const hostapp::history_export::Record& r) {
            rows.push_back(Row{r.device, static_cast<int>(r.dataId), r.bytes});
        },
        error);
    EXPECT_TRUE(read) << error;
    return rows;
}

class Soak : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zemp-soak-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        for (const char* f : {"/scenario.json", "/config.json", "/history.db", "/history.db-journal", "/stderr.txt"})
            std::remove((dir_ + f).c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_;
};

TEST_F(Soak, RoundsWithFaultsPublishSaveAndHoldTheirMemory) {
    const long rounds = rounds_asked();

    sim::Scenario scenario = sim::default_scenario();
    scenario.faults.seed = 20261218;
    for (int k = 0; k < sim::kFaultKinds; ++k)
        scenario.faults.rates[static_cast<sim::FaultKind>(k)] = 0.05 / sim::kFaultKinds;
    { std::ofstream(dir_ + "/scenario.json") << sim::scenario_to_json(scenario); }
    Json::Value config = sim::host_config(scenario);
    // The line's pace would make thousands of rounds take an hour; a short
    // time-out keeps the silences from dominating the run.
    config["baud"] = 230400;
    config["timeout_ms"] = 100;
    { std::ofstream(dir_ + "/config.json") << config; }

    const std::string db = dir_ + "/history.db";
    // The database's page cache grows with the database up to its limit (2 MB by
    // default), which would hide a leak of the same size: a small cache, kept in
    // the file, fills during the warm-up.
    {
        sqlite3* handle = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(handle, "PRAGMA default_cache_size = 32;", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(handle);
    }
    const HostRun run = run_host(
        {ZEMP_HOST_PROGRAM, "--config", dir_ + "/config.json", "--simulate", dir_ + "/scenario.json", "--plugin",
         ZEMP_PLUGIN_FILE, "--rounds", std::to_string(rounds), "--interval", "0", "--json", "--trace", "--history", db},
        dir_ + "/stderr.txt", rounds);
    const std::string stderrText = read_file(dir_ + "/stderr.txt");

    // No crash, nothing the event stream did not expect; the rounds the faults
    // cost give the status of a run whose rounds did not all complete.
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 5) << "status " << run.status << "\n"
                                                                       << stderrText.substr(0, 4000);
    EXPECT_TRUE(run.problems.empty()) << (run.problems.empty() ? std::string() : run.problems.front());
    ASSERT_EQ(run.rounds.size(), static_cast<std::size_t>(rounds));
    EXPECT_TRUE(run.pending.empty()) << "publications after the last round";

    // Publication: once per child and completed round, in the children's order.
    std::vector<std::pair<unsigned, int>> children;
    for (const sim::AcUnit& u : scenario.ac) children.emplace_back(u.data_id, 5257);
    for (const sim::DcUnit& u : scenario.dc) children.emplace_back(u.data_id, 5258);
    children.emplace_back(scenario.data_id, 5259);

    std::map<std::string, long> results;
    std::map<unsigned, std::vector<std::vector<std::uint8_t>>> published;
    for (std::size_t i = 0; i < run.rounds.size(); ++i) {
        const Round& r = run.rounds[i];
        ++results[r.result];
        ASSERT_EQ(r.n, static_cast<long>(i + 1)) << "rounds out of order";
        if (r.result != "complete") {
            ASSERT_TRUE(r.published.empty()) << "round " << r.n << " (" << r.result << ") published";
            continue;
        }
        ASSERT_EQ(r.published.size(), children.size()) << "round " << r.n;
        for (std::size_t c = 0; c < children.size(); ++c) {
            const Publication& p = r.published[c];
            ASSERT_EQ(p.device, children[c].first) << "round " << r.n << ", publication " << c;
            ASSERT_EQ(p.dataId, children[c].second) << "round " << r.n << ", publication " << c;
            ASSERT_EQ(p.bytes.size(), implied_length(p)) << "round " << r.n << ", device " << p.device;
            published[p.device].push_back(p.bytes);
        }
    }
    ASSERT_GT(results["complete"], rounds / 4) << "too few rounds completed to say anything";

    // History: every publication saved once, in order, with its bytes; the
    // database holds the same rows.
    for (const auto& [device, blobs] : published) {
        const auto saved = run.history.find(device);
        ASSERT_NE(saved, run.history.end()) << "device " << device << " saved nothing";
        ASSERT_EQ(saved->second.size(), blobs.size()) << "device " << device;
        for (std::size_t k = 0; k < blobs.size(); ++k)
            ASSERT_EQ(saved->second[k], blobs[k]) << "device " << device << ", history entry " << k;
    }
    EXPECT_EQ(run.history.size(), published.size()) << "history of a device that published nothing";

    std::map<unsigned, std::vector<std::vector<std::uint8_t>>> stored;
    std::map<unsigned, int> storedId;
    for (const Row& row : database_rows(db)) {
        stored[row.device].push_back(row.bytes);
        storedId[row.device] = row.dataId;
    }
    EXPECT_EQ(stored, published) << "the database is not the publications";
    for (const auto& [device, dataId] : children) EXPECT_EQ(storedId[device], dataId) << "device " << device;

    // The faults the simulator drew for the requests it was sent: the same plant,
    // fed the same requests, draws the same faults.
    sim::Plant replay(scenario);
    for (const std::string& request : run.requests) replay.answer(request);
    const std::map<std::string, unsigned> faults = replay.injected();
    unsigned faultTotal = 0;
    std::ostringstream kinds;
    for (int k = 0; k < sim::kFaultKinds; ++k) {
        const char* name = sim::fault_name(static_cast<sim::FaultKind>(k));
        const auto f = faults.find(name);
        const unsigned n = f == faults.end() ? 0 : f->second;
        faultTotal += n;
        kinds << " " << name << "=" << n;
        if (rounds >= 1000) {
            EXPECT_GT(n, 0u) << "no " << name << " fault in a long run";
        }
    }

    // Memory: after the warm-up, the last half of the run may not keep growing.
    ASSERT_FALSE(run.memory.empty());
    const std::size_t warm = static_cast<std::size_t>(static_cast<double>(run.memory.size()) * kWarmUpShare);
    const std::size_t half = run.memory.size() / 2;
    long midRss = 0;
    long endRss = 0;
    for (std::size_t i = warm; i < half; ++i) midRss = std::max(midRss, run.memory[i].rssKb);
    for (std::size_t i = half; i < run.memory.size(); ++i) endRss = std::max(endRss, run.memory[i].rssKb);
    const Sample& first = run.memory.front();
    const Sample& last = run.memory.back();

    std::printf("soak: %ld rounds (", rounds);
    for (const auto& [result, n] : results) std::printf(" %s=%ld", result.c_str(), n);
    std::printf(" ), %zu requests, %u faults:%s\n", run.requests.size(), faultTotal, kinds.str().c_str());
    std::printf(
        "soak: VmRSS %ld KiB after round 1, %ld KiB peak of rounds %zu..%zu, %ld KiB peak of the last half, "
        "%ld KiB at the end; VmHWM %ld KiB\n",
        first.rssKb, midRss, warm + 1, half, endRss, last.rssKb, last.hwmKb);

    if (rounds >= 1000 && !kSanitized) {
        EXPECT_LE(endRss - midRss, kGrowthSlackKb) << "memory still grows after the warm-up";
    }
}

}  // namespace
