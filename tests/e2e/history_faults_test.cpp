// zemp-host's history when things go wrong around it: killed at any moment,
// another program holding the database's lock, a stop while storage is stuck.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <json/writer.h>

#include "frame/frame_codec.h"
#include "hostapp/history/history_writer.h"

#include "run_program.h"
#include "sim/scenario.h"

using namespace hostapp;

namespace {

using Clock = std::chrono::steady_clock;

struct Row {
    long long id;
    unsigned device;
    int dataId;
    std::string hex;  // lower case, as the events give it
};

class Database {
public:
    explicit Database(const std::string& path) { sqlite3_open(path.c_str(), &db_); }
    ~Database() { sqlite3_close(db_); }
    bool exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
    std::string integrity() {
        std::string verdict;
        sqlite3_exec(
            db_, "PRAGMA integrity_check;",
            [](void* out, int, char** values, char**) {
                *static_cast<std::string*>(out) += values[0] ? values[0] : "";
                return 0;
            },
            &verdict, nullptr);
        return verdict;
    }
    std::vector<Row> rows(long long after = 0) {
        std::vector<Row> out;
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db_, "SELECT id, device, data_id, bytes FROM history WHERE id > ?1 ORDER BY id", -1, &s,
                           nullptr);
        sqlite3_bind_int64(s, 1, after);
        while (sqlite3_step(s) == SQLITE_ROW) {
            const auto* b = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, 3));
            out.push_back(Row{sqlite3_column_int64(s, 0), static_cast<unsigned>(sqlite3_column_int64(s, 1)),
                              sqlite3_column_int(s, 2),
                              frame::to_hex(b, static_cast<std::size_t>(sqlite3_column_bytes(s, 3)), false)});
        }
        sqlite3_finalize(s);
        return out;
    }

private:
    sqlite3* db_ = nullptr;
};

// zemp-host --json polling the simulator with history in `db`.
struct Host {
    std::string config;
    std::string scenario;
    std::string db;
    Host(const std::string& name, Json::Value extra = Json::Value(Json::objectValue)) {
        const sim::Scenario s = sim::default_scenario();
        Json::Value c = sim::host_config(s);
        c["baud"] = 115200;
        c["timeout_ms"] = 400;
        for (const std::string& k : extra.getMemberNames()) c[k] = extra[k];
        config = e2e::temp_file(name + ".json", Json::writeString(Json::StreamWriterBuilder(), c));
        scenario = e2e::temp_file(name + ".scenario.json", sim::scenario_to_json(s));
        db = e2e::temp_path(name + ".db");
        for (const char* f : {"", "-journal", "-wal", "-shm"}) std::remove((db + f).c_str());
    }
    e2e::Run run(const std::string& interval, long rounds,
                 std::function<void(const std::string&, const std::function<void(int)>&)> onOutput = {}) const {
        std::vector<std::string> args = {"--config",  config,      "--simulate", scenario,     "--json", "--plugin",
                                         ZEMP_PLUGIN, "--history", db,           "--interval", interval};
        if (rounds > 0) {
            args.push_back("--rounds");
            args.push_back(std::to_string(rounds));
        }
        return e2e::run_program(ZEMP_HOST, args, 120, std::move(onOutput));
    }
};

std::size_t count_of(const std::string& out, const char* what) {
    std::size_t n = 0;
    for (std::size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
    return n;
}

TEST(ZempHostHistory, AKillAtAnyMomentLosesAtMostTheRoundInHandAndLeavesAWholeDatabase) {
    // Rounds twice a second, as a plant with a short interval is polled (the
    // default is one every 5 s); each run is killed after a drawn number of
    // events, so that the kills fall in every part of a round and of its storing.
    const Host host("kill");
    std::mt19937 draw(20261218);
    std::uniform_int_distribution<int> eventsBeforeKill(5, 220);
    const sim::Scenario s = sim::default_scenario();
    const long blobsPerRound = static_cast<long>(s.ac.size() + s.dc.size() + 1);
    std::set<std::string> published;  // every blob any run published
    long long lastId = 0;
    std::vector<long> lost;
    for (int kill = 0; kill < 20; ++kill) {
        SCOPED_TRACE("run " + std::to_string(kill + 1));
        const int killAfter = eventsBeforeKill(draw);
        bool killed = false;
        const e2e::Run run = host.run("0.5", 0, [&](const std::string& out, const std::function<void(int)>& signal) {
            if (!killed && count_of(out, "\n") >= static_cast<std::size_t>(killAfter)) {
                signal(SIGKILL);
                killed = true;
            }
        });
        ASSERT_TRUE(killed);
        EXPECT_EQ(run.status, 128 + SIGKILL) << run.err;
        std::vector<std::string> order;  // this run's publications
        for (const Json::Value& p : run.of("publish")) {
            published.insert(p["hex"].asString());
            order.push_back(p["hex"].asString());
        }

        Database db(host.db);
        EXPECT_EQ(db.integrity(), "ok");
        const std::vector<Row> rows = db.rows(lastId);
        if (!rows.empty()) lastId = rows.back().id;
        // Each row a whole blob that was published, this run's in the order
        // published: what is missing is at the end.
        ASSERT_LE(rows.size(), order.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_TRUE(published.count(rows[i].hex)) << "row " << rows[i].id << " was never published";
            EXPECT_EQ(rows[i].hex, order[i]) << "row " << rows[i].id;
        }
        lost.push_back(static_cast<long>(order.size() - rows.size()));
    }
    std::string figures;
    for (long n : lost) figures += " " + std::to_string(n);
    std::printf("blobs lost per kill:%s\n", figures.c_str());
    // At normal speed a round's write is done before the next round ends: a kill
    // loses the round in hand at most. A loaded machine may hold a write up now
    // and then; never beyond what the writer's queue holds.
    std::vector<long> sorted = lost;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_LE(sorted[sorted.size() / 2], blobsPerRound) << figures;
    const HistoryWriter::Limits bound;
    EXPECT_LE(sorted.back(), static_cast<long>(bound.maxBlobs + bound.batchBlobs)) << figures;
}

TEST(ZempHostHistory, AnotherProgramOnTheDatabaseHoldsStoringUpOnlyWhileItWritesAndNothingIsLost) {
    struct Case {
        const char* what;
        const char* sql;  // held from before zemp-host starts until its 15th round
        bool holds;
    };
    const Case cases[] = {
        // The history is written ahead: a plain read transaction, longer than a
        // write waits for a lock, holds nothing up.
        {"a read transaction", "BEGIN; SELECT count(*) FROM history;", false},
        {"a write transaction", "BEGIN IMMEDIATE;", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Host host("reader");
        ASSERT_EQ(host.run("0", 1).status, 0);  // the database exists, with a round in it
        Database other(host.db);
        ASSERT_TRUE(other.exec(c.sql));
        bool released = false;
        const e2e::Run run = host.run("0.1", 20, [&](const std::string& out, const std::function<void(int)>&) {
            if (!released && count_of(out, "\"event\":\"round\"") >= 15) {
                other.exec("COMMIT;");
                released = true;
            }
        });
        ASSERT_EQ(run.status, 0) << run.err;
        ASSERT_TRUE(released);
        const auto errors = run.of("error");
        const auto notices = run.of("notice");
        if (c.holds) {
            ASSERT_EQ(errors.size(), 1u) << run.out;
            EXPECT_EQ(errors[0]["what"].asString(), "history");
            EXPECT_NE(errors[0]["text"].asString().find("database is locked"), std::string::npos) << errors[0]["text"];
            ASSERT_EQ(notices.size(), 1u) << run.out;
            EXPECT_EQ(notices[0]["text"].asString(), "history " + host.db + ": storing again");
        } else {
            EXPECT_TRUE(errors.empty()) << run.out;
            EXPECT_TRUE(notices.empty()) << run.out;
        }
        // Every blob of the run stored, in order, after the first run's.
        std::vector<std::string> published;
        for (const Json::Value& p : run.of("publish")) published.push_back(p["hex"].asString());
        ASSERT_EQ(published.size(), 20u * 4u);
        const std::vector<Row> rows = other.rows();
        ASSERT_EQ(rows.size(), 4u + published.size());
        for (std::size_t i = 0; i < published.size(); ++i) EXPECT_EQ(rows[4 + i].hex, published[i]) << i;
    }
}

TEST(ZempHostHistory, AStopWhileTheDatabaseStaysLockedEndsWithinItsBoundAndSaysWhatIsLost) {
    Json::Value extra(Json::objectValue);
    extra["stop_timeout_s"] = 1;
    const Host host("stuck", extra);
    ASSERT_EQ(host.run("0", 1).status, 0);
    Database other(host.db);
    // A lock on the whole file (a written-ahead history lets readers past an
    // ordinary write lock), held for the whole run.
    ASSERT_TRUE(other.exec("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;"));
    Clock::time_point signalled{};
    const e2e::Run run = host.run("0.05", 0, [&](const std::string& out, const std::function<void(int)>& signal) {
        if (signalled == Clock::time_point{} && count_of(out, "\"event\":\"round\"") >= 3) {
            signal(SIGTERM);
            signalled = Clock::now();
        }
    });
    const auto took = Clock::now() - signalled;
    ASSERT_NE(signalled, Clock::time_point{});
    EXPECT_EQ(run.status, 0) << run.err;
    // The bound, a write's wait for the lock at most, and the exit.
    EXPECT_LT(took, std::chrono::seconds(6));
    const auto errors = run.of("error");
    ASSERT_GE(errors.size(), 2u) << run.out;
    // At start: locked, so no restore, storing later.
    EXPECT_NE(errors.front()["text"].asString().find("the children are not restored, storing starts once it can"),
              std::string::npos)
        << errors.front()["text"];
    const std::string last = errors.back()["text"].asString();
    const std::size_t handed = run.of("history").size();
    EXPECT_EQ(last.rfind("history " + host.db + ": " + std::to_string(handed) + " blobs not stored at stop (", 0), 0u)
        << last;
    other.exec("ROLLBACK;");
    EXPECT_EQ(other.rows().size(), 4u);
}

}  // namespace
