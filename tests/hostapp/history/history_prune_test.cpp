// The history keeps itself within its limits: records past the age limit go,
// the oldest go while the records take more room than the size limit, a step
// does a bounded amount of work, and the newest record of every device stays,
// whatever its age, so that a restore finds it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "fake_plant.h"
#include "hostapp/history/history_prune.h"
#include "hostapp/history/history_store.h"

using namespace hostapp;

namespace {

constexpr std::int64_t kNow = 1766059200;  // 2025-12-18T12:00:00Z
constexpr std::int64_t kDay = 86400;

struct Row {
    std::uint32_t device, dataId;
    std::int64_t time;
    std::size_t size;
    std::string plant = "";  // "" for a process of one plant
};

// A history holding `rows` in that order; each blob's first byte is its row's
// place in the list, so that a restore can tell which one it got.
class History {
public:
    History(const std::string& name, const std::vector<Row>& rows) : path_(fake::temp_path(name + ".db")) {
        std::remove(path_.c_str());
        HistoryStore store;  // the history's own schema
        open(store);
        store.close();
        EXPECT_EQ(sqlite3_open(path_.c_str(), &db_), SQLITE_OK);
        // In one transaction, in the order given: as the store appends them.
        sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db_, "INSERT INTO history(device, data_id, time, bytes, plant) VALUES (?1, ?2, ?3, ?4, ?5)",
                           -1, &s, nullptr);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const std::vector<unsigned char> bytes(rows[i].size, static_cast<unsigned char>(i));
            sqlite3_bind_int64(s, 1, rows[i].device);
            sqlite3_bind_int64(s, 2, rows[i].dataId);
            sqlite3_bind_int64(s, 3, rows[i].time);
            sqlite3_bind_blob(s, 4, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(s, 5, rows[i].plant.c_str(), -1, SQLITE_TRANSIENT);
            EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
            sqlite3_reset(s);
        }
        sqlite3_finalize(s);
        EXPECT_EQ(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    ~History() {
        sqlite3_close(db_);
        std::remove(path_.c_str());
    }
    sqlite3* db() { return db_; }

    // The times left, per device and data id.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::int64_t>> left() {
        std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::int64_t>> out;
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db_, "SELECT device, data_id, time FROM history ORDER BY id", -1, &s, nullptr);
        while (sqlite3_step(s) == SQLITE_ROW)
            out[{static_cast<std::uint32_t>(sqlite3_column_int64(s, 0)),
                 static_cast<std::uint32_t>(sqlite3_column_int64(s, 1))}]
                .push_back(sqlite3_column_int64(s, 2));
        sqlite3_finalize(s);
        return out;
    }

    // What a restart restores the device from: its newest row's first byte.
    int restoredFrom(std::uint32_t device, std::uint32_t dataId, const std::string& plant = "") {
        HistoryStore store;
        open(store);
        std::string error;
        const auto row = store.newest(plant, device, dataId, error);
        EXPECT_TRUE(error.empty()) << error;
        return row && !row->bytes.empty() ? row->bytes[0] : -1;
    }

private:
    void open(HistoryStore& store) {
        std::string message;
        EXPECT_EQ(store.open(path_, message), HistoryStore::Open::Ready) << message;
    }
    std::string path_;
    sqlite3* db_ = nullptr;
};

TEST(HistoryRetention, OldRecordsGoButTheNewestOfEveryDeviceStays) {
    // 0..3: an AC unit still reporting; 4, 5: a DC unit silent for 150 days; 6: an
    // AC unit gone from the plant for 300 days.
    History h("prune-age", {{11, 5257, kNow - 200 * kDay, 40},
                            {21, 5258, kNow - 200 * kDay, 40},
                            {12, 5257, kNow - 300 * kDay, 40},
                            {11, 5257, kNow - 100 * kDay, 40},
                            {21, 5258, kNow - 150 * kDay, 40},
                            {11, 5257, kNow - 2 * kDay, 40},
                            {11, 5257, kNow - kDay / 2, 40}});
    HistoryPruner pruner(Retention{1, 0});
    HistoryPruner::Step step;
    std::string error;
    ASSERT_TRUE(pruner.step(h.db(), kNow, step, error)) << error;
    EXPECT_EQ(step.deleted, 4);
    EXPECT_TRUE(step.withinLimits);
    const auto left = h.left();
    EXPECT_EQ(left.at({11, 5257}), (std::vector<std::int64_t>{kNow - kDay / 2}));
    EXPECT_EQ(left.at({21, 5258}), (std::vector<std::int64_t>{kNow - 150 * kDay}));
    EXPECT_EQ(left.at({12, 5257}), (std::vector<std::int64_t>{kNow - 300 * kDay}));
    EXPECT_EQ(h.restoredFrom(11, 5257), 6);
    EXPECT_EQ(h.restoredFrom(21, 5258), 4);
    EXPECT_EQ(h.restoredFrom(12, 5257), 2);
    // Nothing more to do: a second step deletes nothing.
    ASSERT_TRUE(pruner.step(h.db(), kNow, step, error)) << error;
    EXPECT_EQ(step.deleted, 0);
}

TEST(HistoryRetention, TheNewestRecordOfEachPlantsDeviceStays) {
    // Two plants of one zemp-host, each with an AC unit of data id 11: "north"
    // reported last 200 days ago; "south" reports still.
    History h("prune-plants", {{11, 5257, kNow - 200 * kDay, 40, "north"},
                               {11, 5257, kNow - 100 * kDay, 40, "south"},
                               {11, 5257, kNow - kDay / 2, 40, "south"}});
    HistoryPruner pruner(Retention{1, 0});
    HistoryPruner::Step step;
    std::string error;
    ASSERT_TRUE(pruner.step(h.db(), kNow, step, error)) << error;
    EXPECT_EQ(step.deleted, 1);
    EXPECT_EQ(h.restoredFrom(11, 5257, "north"), 0);
    EXPECT_EQ(h.restoredFrom(11, 5257, "south"), 2);
}

// Two devices taking turns, 1 KiB a record, about 2 MiB in all.
std::vector<Row> two_devices(int n) {
    std::vector<Row> rows;
    for (int i = 0; i < n; ++i) rows.push_back({i % 2 ? 21u : 11u, i % 2 ? 5258u : 5257u, kNow - (n - i) * 60, 1024});
    return rows;
}

TEST(HistoryRetention, TheOldestRecordsGoWhileTheHistoryIsOverItsSize) {
    History h("prune-size", two_devices(2000));
    const std::int64_t limit = 512 * 1024;
    HistoryPruner pruner(Retention{0, limit});
    HistoryPruner::Step step;
    std::string error;
    long deleted = 0;
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(pruner.step(h.db(), kNow, step, error)) << error;
        deleted += step.deleted;
        if (step.withinLimits) break;
    }
    ASSERT_TRUE(step.withinLimits);
    std::int64_t used = 0;
    ASSERT_TRUE(HistoryPruner::used_bytes(h.db(), used, error)) << error;
    EXPECT_LE(used, limit);
    // What is left is the newest stretch of both devices, and takes most of the room.
    const auto left = h.left();
    const std::size_t kept = left.at({11, 5257}).size() + left.at({21, 5258}).size();
    EXPECT_EQ(kept + static_cast<std::size_t>(deleted), 2000u);
    EXPECT_GT(kept, 300u);
    std::vector<std::int64_t> all = left.at({11, 5257});
    all.insert(all.end(), left.at({21, 5258}).begin(), left.at({21, 5258}).end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all.front(), kNow - static_cast<std::int64_t>(kept) * 60);
    EXPECT_EQ(all.back(), kNow - 60);
    EXPECT_EQ(h.restoredFrom(21, 5258), 1999 % 256);
}

TEST(HistoryRetention, AStepDoesABoundedShareAndTheNextOnesFinish) {
    // With no time to spare, a step deletes one batch and says there is more;
    // steps after it end where one long step would.
    History h("prune-bounded", two_devices(600));
    HistoryPruner pruner(Retention{1, 0}, 50, std::chrono::milliseconds(0));
    HistoryPruner::Step step;
    std::string error;
    ASSERT_TRUE(pruner.step(h.db(), kNow + 2 * kDay, step, error)) << error;
    EXPECT_EQ(step.deleted, 50);
    EXPECT_FALSE(step.withinLimits);
    int steps = 1;
    while (!step.withinLimits && steps < 100) {
        ASSERT_TRUE(pruner.step(h.db(), kNow + 2 * kDay, step, error)) << error;
        ++steps;
    }
    EXPECT_TRUE(step.withinLimits);
    const auto left = h.left();
    EXPECT_EQ(left.at({11, 5257}).size(), 1u);
    EXPECT_EQ(left.at({21, 5258}).size(), 1u);
    EXPECT_GE(steps, 12);  // 598 records, 50 a step
}

}  // namespace
