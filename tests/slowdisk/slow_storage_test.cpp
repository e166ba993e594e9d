// zemp-host on storage that is slow to make its writes durable: a shim loaded
// with LD_PRELOAD holds every fsync() and fdatasync() for 20 ms. Rounds follow
// each other at once. History must keep up by writing many blobs a transaction,
// memory must hold still, a kill may lose no more than the writer's queue holds,
// and a stop must not wait on a backlog.
//
// ZEMP_SLOW_FSYNC_RUN_S sets how long each run polls from its first round (default
// 5 s; docs/ has the
// figures of 60 s runs). A build for another processor (run under an emulator,
// where LD_PRELOAD would reach the emulator) and sanitizer builds (whose runtime
// must come first) skip it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "frame/frame_codec.h"
#include "hostapp/history/history_writer.h"

#include "sim/scenario.h"

using namespace hostapp;

namespace {

using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

double run_seconds() {
    const char* v = std::getenv("ZEMP_SLOW_FSYNC_RUN_S");
    const double s = v && *v ? std::strtod(v, nullptr) : 5.0;
    return s > 0 ? s : 5.0;
}

long rss_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

struct Outcome {
    int status = -1;
    double stopSeconds = 0;  // from the signal to the exit
    long rounds = 0;
    std::vector<std::string> published;  // hex, in order
    std::vector<long> rssKb;             // after each round
    std::vector<std::string> errors, notices;
};

// zemp-host with the shim, for `seconds`, then `sig`.
Outcome run_slow(const std::vector<std::string>& args, double seconds, int sig) {
    Outcome o;
    int out[2];
    if (pipe(out) != 0) return o;
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("LD_PRELOAD", ZEMP_SLOW_FSYNC, 1);
        setenv("ZEMP_FSYNC_DELAY_MS", "20", 1);
        dup2(out[1], 1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        close(out[0]);
        close(out[1]);
        std::vector<std::string> a = args;
        std::vector<char*> argv;
        for (std::string& s : a) argv.push_back(&s[0]);
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    // The time runs from the first round: a loaded machine may take long to start.
    const auto startedAt = Clock::now();
    auto stopAt = Clock::time_point::max();
    Clock::time_point signalled{};
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string buffer;
    char chunk[65536];
    for (;;) {
        if (signalled == Clock::time_point{} && stopAt == Clock::time_point::max() &&
            Clock::now() - startedAt > std::chrono::seconds(60))
            stopAt = Clock::now();  // no round at all: give up
        if (signalled == Clock::time_point{} && Clock::now() >= stopAt) {
            kill(pid, sig);
            signalled = Clock::now();
        }
        // A guard against a stop that hangs.
        if (signalled != Clock::time_point{} && Clock::now() - signalled > std::chrono::seconds(60)) kill(pid, SIGKILL);
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = read(out[0], chunk, sizeof chunk);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
            Json::Value e;
            if (!reader->parse(buffer.data() + start, buffer.data() + nl, &e, nullptr)) continue;
            const std::string kind = e["event"].asString();
            if (kind == "publish") o.published.push_back(e["hex"].asString());
            if (kind == "round") {
                if (o.rounds == 0) stopAt = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
                ++o.rounds;
                o.rssKb.push_back(rss_kb(pid));
            }
            if (kind == "error") o.errors.push_back(e["text"].asString());
            if (kind == "notice") o.notices.push_back(e["text"].asString());
        }
        buffer.erase(0, start);
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    o.stopSeconds = std::chrono::duration<double>(Clock::now() - signalled).count();
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return o;
}

std::vector<std::string> stored(const std::string& db, std::string& integrity) {
    std::vector<std::string> rows;
    sqlite3* h = nullptr;
    // Read-write: a kill in a transaction leaves a journal to be played back.
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_exec(
            h, "PRAGMA integrity_check;",
            [](void* v, int, char** values, char**) {
                *static_cast<std::string*>(v) += values[0] ? values[0] : "";
                return 0;
            },
            &integrity, nullptr);
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(h, "SELECT bytes FROM history ORDER BY id", -1, &s, nullptr);
        while (sqlite3_step(s) == SQLITE_ROW)
            rows.push_back(frame::to_hex(static_cast<const std::uint8_t*>(sqlite3_column_blob(s, 0)),
                                         static_cast<std::size_t>(sqlite3_column_bytes(s, 0)), false));
        sqlite3_finalize(s);
    }
    sqlite3_close(h);
    return rows;
}

class SlowStorage : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef ZEMP_TEST_EMULATOR
        GTEST_SKIP() << "LD_PRELOAD would reach the emulator, not zemp-host";
#endif
        if (kSanitized) GTEST_SKIP() << "a sanitizer's runtime must be the first library loaded";
        char tmpl[] = "/var/tmp/zemp-slow-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        sim::Scenario s = sim::default_scenario();
        Json::Value config = sim::host_config(s);
        config["baud"] = 230400;
        config["timeout_ms"] = 100;
        std::ofstream(dir_ + "/config.json") << config;
        std::ofstream(dir_ + "/scenario.json") << sim::scenario_to_json(s);
        db_ = dir_ + "/history.db";
        // The database's page cache grows with the database up to its limit (2 MB
        // by default), which would hide growth of the program's own: a small
        // cache, kept in the file.
        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open(db_.c_str(), &h), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(h, "PRAGMA default_cache_size = 32;", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(h);
    }
    void TearDown() override {
        if (dir_.empty()) return;
        for (const char* f : {"/config.json", "/scenario.json", "/history.db", "/history.db-journal"})
            std::remove((dir_ + f).c_str());
        rmdir(dir_.c_str());
    }
    std::vector<std::string> args() const {
        return {ZEMP_HOST,  "--config",  dir_ + "/config.json", "--simulate", dir_ + "/scenario.json",
                "--plugin", ZEMP_PLUGIN, "--history",           db_,          "--interval",
                "0",        "--json"};
    }
    std::string dir_, db_;
};

// The highest of a stretch of samples.
long peak(const std::vector<long>& v, std::size_t from, std::size_t to) {
    long m = 0;
    for (std::size_t i = from; i < to && i < v.size(); ++i) m = std::max(m, v[i]);
    return m;
}

TEST_F(SlowStorage, AKillLosesNoMoreThanTheQueueHoldsAndMemoryHoldsStill) {
    const double seconds = run_seconds();
    const Outcome o = run_slow(args(), seconds, SIGKILL);
    ASSERT_EQ(o.status, 128 + SIGKILL);
    ASSERT_GT(o.rounds, 10);
    std::string integrity;
    const std::vector<std::string> rows = stored(db_, integrity);
    EXPECT_EQ(integrity, "ok");
    ASSERT_LE(rows.size(), o.published.size());
    for (std::size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(rows[i], o.published[i]) << "row " << i + 1;
    const std::size_t lost = o.published.size() - rows.size();
    const HistoryWriter::Limits bound;
    EXPECT_LE(lost, bound.maxBlobs + bound.batchBlobs);
    const std::size_t third = o.rssKb.size() / 3;
    const long mid = peak(o.rssKb, third, 2 * third), end = peak(o.rssKb, 2 * third, o.rssKb.size());
    std::printf(
        "slow fsync, killed after %.0f s: %ld rounds, %zu blobs published, %zu stored, %zu lost; "
        "VmRSS %ld KiB after round 1, peak %ld KiB in the second third, %ld KiB in the last\n",
        seconds, o.rounds, o.published.size(), rows.size(), lost, o.rssKb.front(), mid, end);
    EXPECT_LE(end - mid, 512) << "memory still grows";
}

TEST_F(SlowStorage, AStopWritesWhatWaitsWithoutAWaitForABacklog) {
    const double seconds = run_seconds();
    const Outcome o = run_slow(args(), seconds, SIGTERM);
    ASSERT_EQ(o.status, 0);
    std::string integrity;
    const std::vector<std::string> rows = stored(db_, integrity);
    EXPECT_EQ(integrity, "ok");
    std::printf(
        "slow fsync, stopped after %.0f s: %ld rounds, %zu blobs published, %zu stored, exit %.2f s "
        "after SIGTERM\n",
        seconds, o.rounds, o.published.size(), rows.size(), o.stopSeconds);
    EXPECT_LT(o.stopSeconds, 10.0);
    // Nothing was dropped, or it was told.
    if (rows.size() < o.published.size()) {
        EXPECT_FALSE(o.notices.empty() && o.errors.empty());
    }
    EXPECT_EQ(rows, o.published);
}

}  // namespace
