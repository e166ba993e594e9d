// Records packed into runs: a history of the format before runs, opened by the
// store and packed, gives back every record, its id, time and bytes, to the
// export, the period plot and the restore, as it did before.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "hostapp/history/history_export.h"
#include "hostapp/history/history_series.h"
#include "hostapp/history/history_store.h"
#include "records_fixture.h"

using namespace hostapp;

namespace {

using history_export::Record;
using page_fixture::Bytes;

// The layout of a history written before runs (format 1): rows only.
constexpr const char* kFormat1 =
    "CREATE TABLE history (id INTEGER PRIMARY KEY, device INTEGER NOT NULL, data_id INTEGER NOT NULL,"
    " time INTEGER NOT NULL, bytes BLOB NOT NULL, plant TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX history_device ON history(device, data_id, id);"
    "CREATE INDEX history_time ON history(device, data_id, time);"
    "CREATE INDEX history_plant ON history(plant, device, data_id, id);";

std::string sql_text(sqlite3* db, const char* sql) {
    sqlite3_stmt* s = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
        const unsigned char* t = sqlite3_column_text(s, 0);
        // The text belongs to the statement, so it is copied into out before the finalize below
        // ends its life.
        out = t ? reinterpret_cast<const char*>(t) : "";
    }
    sqlite3_finalize(s);
    return out;
}

// Asks through a read-only connection of its own, so it can be used while the store has the file
// open and sees what has been committed there.
std::string sql_text(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    std::string out = sql_text(db, sql);
    sqlite3_close(db);
    return out;
}

// A failed read is reported with EXPECT because ASSERT needs a function returning void; the caller
// then goes on with the records collected so far.
std::vector<Record> exported(const std::string& path, const history_export::Period& period = {}) {
    std::vector<Record> out;
    std::string error;
    EXPECT_TRUE(history_export::read(
        path, period, [&](const Record& r) { out.push_back(r); }, error))
        << error;
    return out;
}

void expect_same(const std::vector<Record>& got, const std::vector<Record>& want) {
    // Ends this helper when the lengths differ, since the loop would otherwise index past the end
    // of got. The calling test goes on.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        EXPECT_EQ(got[i].id, want[i].id);
        EXPECT_EQ(got[i].device, want[i].device);
        EXPECT_EQ(got[i].dataId, want[i].dataId);
        EXPECT_EQ(got[i].time, want[i].time);
        EXPECT_EQ(got[i].bytes, want[i].bytes);
    }
}

// Returns the plot as its JSON text, so comparing two results compares everything the renderer
// wrote, number formatting and order included.
std::string plotted(const std::string& path, const std::string& plant, std::uint32_t device, std::int64_t since,
                    std::int64_t until) {
    history_series::Query q;
    q.plant = plant;
    q.device = device;
    q.since = since;
    q.until = until;
    std::string json, error;
    EXPECT_EQ(history_series::render(path, q, history_series::Limits{}, json, error), history_series::Outcome::Ok)
        << error;
    return json;
}

// Each device's record of round `k` of a plant.
struct Plant {
    // Plain function pointers: the lambdas below capture nothing, and a record depends on k alone.
    // The test can therefore make the expected bytes of any round again instead of keeping them.
    const char* name;
    Bytes (*dc)(int k);
    Bytes (*rc)(int k);
};

const Plant kPlants[] = {
    {"steady", [](int) { return page_fixture::dc_record(21, 53.5f, 12.0f); },
     [](int) {
         return page_fixture::rc_record(1, 53.5f, {10.0f, 11.0f});
     }},
    {"changing every round",
     [](int k) {
         return page_fixture::dc_record(21, 53.5f + 0.01f * static_cast<float>(k), 12.0f + std::sin(k * 0.1f));
     },
     [](int k) {
         return page_fixture::rc_record(1, 53.0f + 0.02f * static_cast<float>(k), {10.0f + k, 11.0f});
     }},
    // Two states by turns, the rectifier's of another length each time (a
    // module that comes and goes) and the DC unit's with a fuse alarm.
    {"alternating", [](int k) { return page_fixture::dc_record(21, 53.5f, 12.0f, 0, k % 2 ? 3 : 0); },
     [](int k) {
         // Odd rounds carry one value and even rounds three, so neighbouring records within a run
         // differ in length as well as in content.
         return k % 2 ? page_fixture::rc_record(1, 53.5f, {10.0f})
                      : page_fixture::rc_record(1, 53.5f, {10.0f, 11.0f, 9.0f});
     }},
};

// 120 rounds are fifteen times the run length of 8 set below. The times go from kStart to kStart +
// 595 in steps of 5.
constexpr int kRounds = 120;
constexpr std::int64_t kStart = 1766000000;

TEST(HistoryRuns, AnOlderHistoryPackedIntoRunsGivesBackEveryRecordAsBefore) {
    for (const Plant& p : kPlants) {
        SCOPED_TRACE(p.name);
        const std::string path = page_fixture::temp_path("runs.db");
        std::remove(path.c_str());
        {
            // Two plants, each device's record every 5 s.
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(db, kFormat1, nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_stmt* s = nullptr;
            sqlite3_prepare_v2(db,
                               "INSERT INTO history(device, data_id, time, bytes, plant) VALUES (?1, ?2, ?3, ?4, ?5)",
                               -1, &s, nullptr);
            sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
            // The round is the outer loop, so the four series take ids by turns: plant "" device
            // 21 gets 1, 5, 9 and so on. A run of eight rounds thus covers ids with gaps, such as
            // 1 to 29 in steps of 4, and has to keep each one.
            for (int k = 0; k < kRounds; ++k)
                for (const char* plant : {"", "north"})
                    for (const auto& [device, dataId, bytes] :
                         {std::make_tuple(21, 5258, p.dc(k)), std::make_tuple(1, 5259, p.rc(k))}) {
                        sqlite3_bind_int64(s, 1, device);
                        sqlite3_bind_int64(s, 2, dataId);
                        sqlite3_bind_int64(s, 3, kStart + 5 * k);
                        sqlite3_bind_blob(s, 4, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
                        // The plant names are string literals that outlive the statement, so
                        // SQLite may read them in place.
                        sqlite3_bind_text(s, 5, plant, -1, SQLITE_STATIC);
                        ASSERT_EQ(sqlite3_step(s), SQLITE_DONE);
                        sqlite3_reset(s);
                    }
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            sqlite3_finalize(s);
            sqlite3_close(db);
        }
        // One step past the last record, which lies at end - 5.
        const std::int64_t end = kStart + 5 * kRounds;
        history_export::Period middle;
        middle.plant = "north";
        // Rounds 17 and 93 both fall inside runs of eight (16 to 23 and 88 to 95), so the period
        // has to cut through a run at either end.
        middle.since = kStart + 5 * 17;
        middle.until = kStart + 5 * 93;
        // These results are the reference and must be taken before the store opens the file, while
        // it still has the old layout.
        const std::vector<Record> all = exported(path), part = exported(path, middle);
        const std::string dc = plotted(path, "north", 21, kStart, end), rc = plotted(path, "", 1, kStart, end);
        const std::string dcPart = plotted(path, "", 21, kStart + 5 * 30, kStart + 5 * 71);
        ASSERT_EQ(all.size(), 4u * kRounds);

        HistoryStore store;
        store.setRunRounds(8);
        store.setCheckStep(std::chrono::milliseconds(0));
        std::string message, error;
        ASSERT_EQ(store.open(path, message), HistoryStore::Open::Ready) << message;
        EXPECT_EQ(sql_text(path, "PRAGMA user_version"), "2");
        // Packing is spread over many tidy calls. The step limit turns a store that never finishes
        // into a failed assertion below instead of an endless loop.
        for (int step = 0; step < 10000 && !store.packed(); ++step) ASSERT_TRUE(store.tidy(error)) << error;
        ASSERT_TRUE(store.packed());
        // Runs of 8, at least 8 rows of each device left as they are.
        EXPECT_EQ(sql_text(path, "SELECT count(*) FROM history_run"), std::to_string(4 * 14));
        // Per series, 14 runs of 8 hold 112 rounds and 8 rows stay, 120 in all. A fifteenth run
        // would leave no rows.
        EXPECT_EQ(sql_text(path, "SELECT count(*) FROM history"), std::to_string(4 * 8));

        expect_same(exported(path), all);
        expect_same(exported(path, middle), part);
        EXPECT_EQ(plotted(path, "north", 21, kStart, end), dc);
        EXPECT_EQ(plotted(path, "", 1, kStart, end), rc);
        EXPECT_EQ(plotted(path, "", 21, kStart + 5 * 30, kStart + 5 * 71), dcPart);
        // The children are restored from the newest rows, which stay rows.
        const auto newest = store.newest("north", 1, 5259, error);
        ASSERT_TRUE(newest.has_value()) << error;
        // The last round is 119, an odd one, so in the alternating plant its record has another
        // length than that of round 118.
        EXPECT_EQ(newest->bytes, p.rc(kRounds - 1));
        EXPECT_EQ(newest->time, end - 5);

        // Rounds stored after the change are packed the same way.
        std::vector<StoredBlob> more;
        for (int k = kRounds; k < kRounds + 20; ++k)
            more.push_back(StoredBlob{21, 5258, kStart + 5 * k, p.dc(k), "north"});
        ASSERT_TRUE(store.write(more, BlobStore::Clock::now() + std::chrono::seconds(1), error)) << error;
        // packed() was already true before the write, so the step == 0 clause makes sure tidy runs
        // at least once on the new rows.
        for (int step = 0; step < 10000 && (step == 0 || !store.packed()); ++step)
            ASSERT_TRUE(store.tidy(error)) << error;
        history_export::Period north21;
        north21.plant = "north";
        north21.device = 21;
        const std::vector<Record> got = exported(path, north21);
        ASSERT_EQ(got.size(), static_cast<std::size_t>(kRounds + 20));
        // The index is the round: one device of one plant, in time order across packed rounds and
        // plain rows.
        for (int k = 0; k < kRounds + 20; ++k) {
            EXPECT_EQ(got[k].time, kStart + 5 * k);
            EXPECT_EQ(got[k].bytes, p.dc(k)) << k;
        }
        // The whole file reads clean, the runs included.
        for (int step = 0; step < 100000 && !store.checked() && store.isOpen(); ++step) ASSERT_TRUE(store.tidy(error));
        // The loop also ends when the store closes or the steps run out; this tells a finished
        // check from those.
        EXPECT_TRUE(store.checked());
        EXPECT_EQ(store.takeReport(), "");
        store.close();
        std::remove(path.c_str());
        // The next plant uses the same path, and SQLite's side files must not outlive the database
        // they belong to.
        std::remove((path + "-wal").c_str());
        std::remove((path + "-shm").c_str());
    }
}

TEST(HistoryRuns, BytesThatAreNotAWholeRunAreRefused) {
    std::vector<Record> records(3);
    for (int i = 0; i < 3; ++i)
        records[i] = Record{10 + i, "", 21, 5258, kStart + i, Bytes(40, static_cast<unsigned char>(i))};
    const Bytes run = history_export::encode_run(records);
    ASSERT_FALSE(run.empty());
    std::vector<Record> out;
    std::string error;
    // The count, device and data id come from the caller. This good decode shows that the refusals
    // below are due to what each case changes.
    ASSERT_TRUE(history_export::decode_run(run.data(), run.size(), 3, 21, 5258, out, error)) << error;
    expect_same(out, records);

    struct Case {
        const char* name;
        Bytes bytes;
        // The number of rounds the caller claims, which need not agree with the bytes.
        std::int64_t rounds;
    };
    Bytes flipped = run;
    // XOR with a nonzero value is certain to change the byte, while the length stays the same.
    flipped[flipped.size() / 2] ^= 0x5A;
    const Case cases[] = {
        {"nothing", {}, 0},
        {"not a frame", Bytes(32, 0x41), 3},
        {"cut short", Bytes(run.begin(), run.end() - 3), 3},
        {"another count", run, 4},
        {"a negative count", run, -1},
        {"a byte changed", flipped, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared each time, so that a message left by the case before cannot satisfy the check
        // below.
        error.clear();
        // The empty case passes a null pointer, length 0 and count 0: even though these agree with
        // each other, they are no run.
        EXPECT_FALSE(history_export::decode_run(c.bytes.empty() ? nullptr : c.bytes.data(), c.bytes.size(), c.rounds,
                                                21, 5258, out, error));
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
