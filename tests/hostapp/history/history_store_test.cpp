// The history database: rows appended, the newest per device, and files that are
// not a usable database.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include "fake_plant.h"
#include "hostapp/history/history_store.h"
#include "tests/support/temp_dir.h"

using namespace hostapp;

namespace {

std::vector<unsigned char> blob(std::size_t n, unsigned char fill) { return std::vector<unsigned char>(n, fill); }

TEST(HistoryStore, NewestRowPerDeviceAndDataIdSurvivesReopening) {
    const std::string path = fake::temp_path("history.db");
    std::remove(path.c_str());
    std::string error;
    {
        HistoryStore store;
        ASSERT_EQ(store.open(path, error), HistoryStore::Open::Ready) << error;
        struct Row {
            std::uint32_t device, dataId;
            std::int64_t time;
            std::vector<unsigned char> bytes;
        };
        // The rectifier group carries the master's id, which an AC unit may share.
        const Row rows[] = {
            {11, 5257, 100, blob(69, 1)}, {1, 5259, 100, blob(118, 2)}, {1, 5257, 100, blob(69, 3)},
            {11, 5257, 50, blob(69, 4)},  // stored later, with an older clock: still the newest
            {21, 5258, 100, blob(61, 5)}, {1, 5259, 101, blob(118, 6)},
        };
        for (const Row& r : rows)
            ASSERT_TRUE(store.append(r.device, r.dataId, r.time, r.bytes.data(), r.bytes.size(), error)) << error;
    }
    HistoryStore store;
    ASSERT_EQ(store.open(path, error), HistoryStore::Open::Ready) << error;
    struct Query {
        std::uint32_t device, dataId;
        std::size_t length;
        unsigned char fill;
    };
    const Query queries[] = {{11, 5257, 69, 4}, {1, 5259, 118, 6}, {1, 5257, 69, 3}, {21, 5258, 61, 5}, {21, 0, 61, 5}};
    for (const Query& q : queries) {
        SCOPED_TRACE(std::to_string(q.device) + "/" + std::to_string(q.dataId));
        const auto row = store.newest(q.device, q.dataId, error);
        ASSERT_TRUE(row.has_value()) << error;
        EXPECT_EQ(row->bytes, blob(q.length, q.fill));
    }
    EXPECT_FALSE(store.newest(99, 5257, error).has_value());
    EXPECT_TRUE(error.empty());
    std::remove(path.c_str());
}

// Plants of one zemp-host may give their units the same data ids: each plant is
// restored from its own rows. A history of before the plants' names keeps its
// rows, as the plant "".
TEST(HistoryStore, EachPlantHasItsOwnNewestRowAndOldRowsBelongToTheUnnamedOne) {
    const std::string path = fake::temp_path("plants.db");
    std::remove(path.c_str());
    {
        // The table as it was before plants had names.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE history (id INTEGER PRIMARY KEY, device INTEGER NOT NULL,"
                               " data_id INTEGER NOT NULL, time INTEGER NOT NULL, bytes BLOB NOT NULL);"
                               "INSERT INTO history(device, data_id, time, bytes) VALUES (11, 5257, 1, x'0707');",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    std::string error;
    {
        HistoryStore store;
        ASSERT_EQ(store.open(path, error), HistoryStore::Open::Ready) << error;
        const std::vector<unsigned char> north = blob(4, 1), south = blob(4, 2), later = blob(4, 3);
        ASSERT_TRUE(store.append("north", 11, 5257, 2, north.data(), north.size(), error)) << error;
        ASSERT_TRUE(store.append("south", 11, 5257, 2, south.data(), south.size(), error)) << error;
        ASSERT_TRUE(store.append("north", 11, 5257, 3, later.data(), later.size(), error)) << error;
    }
    HistoryStore store;
    ASSERT_EQ(store.open(path, error), HistoryStore::Open::Ready) << error;
    EXPECT_EQ(store.newest("north", 11, 5257, error)->bytes, blob(4, 3));
    EXPECT_EQ(store.newest("south", 11, 0, error)->bytes, blob(4, 2));
    EXPECT_EQ(store.newest(11, 5257, error)->bytes, blob(2, 7));
    EXPECT_FALSE(store.newest("east", 11, 5257, error).has_value());
    EXPECT_TRUE(error.empty()) << error;
    std::remove(path.c_str());
}

TEST(HistoryStore, BlobsKeepEveryByteIncludingZeros) {
    const std::string path = fake::temp_path("zeros.db");
    std::remove(path.c_str());
    HistoryStore store;
    std::string error;
    ASSERT_EQ(store.open(path, error), HistoryStore::Open::Ready) << error;
    const std::vector<unsigned char> bytes = {0x0b, 0x00, 0x00, 0x00, 0xcd, 0xcc, 0x00, 0x41, 0x00};
    ASSERT_TRUE(store.append(11, 5257, 1, bytes.data(), bytes.size(), error));
    EXPECT_EQ(store.newest(11, 5257, error)->bytes, bytes);
    std::remove(path.c_str());
}

std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(HistoryStore, WhatIsNotADatabaseIsRefusedInOneLineAndNeverWrittenTo) {
    std::string log;
    for (int i = 0; i < 200; ++i) log += "this is not a database, it is a log file\n";
    const std::string garbage = fake::temp_path("garbage.db");
    std::ofstream(garbage, std::ios::binary) << log;
    // One byte: SQLite itself would take it for an empty database and write over it.
    const std::string oneByte = fake::temp_path("one-byte.db");
    std::ofstream(oneByte, std::ios::binary) << "x";
    const std::string fifo = fake::temp_path("fifo.db");
    std::remove(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string dir = testtmp::process_dir();
    const std::string missingDir = fake::temp_path("no-such-dir") + "/history.db";
    struct Case {
        std::string path;
        const char* says;
        std::string content;  // a file that must stay as it is
    };
    const Case cases[] = {
        {garbage, "not a database; the file is left as it is", log},
        {oneByte, "not a database; the file is left as it is", "x"},
        {fifo, "not a regular file", ""},  // opening it to look would wait for a writer
        {dir, "not a regular file", ""},
        {missingDir, "cannot open", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        HistoryStore store;
        std::string error;
        EXPECT_EQ(store.open(c.path, error), HistoryStore::Open::Refused);
        EXPECT_FALSE(store.isOpen());
        EXPECT_NE(error.find(c.path), std::string::npos) << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos);
        std::string e2;
        const std::vector<unsigned char> b(3, 1);
        EXPECT_FALSE(store.append(1, 5259, 0, b.data(), b.size(), e2));
        if (!c.content.empty()) {
            EXPECT_EQ(file_bytes(c.path), c.content);
        }
    }
    for (const std::string& p : {garbage, oneByte, fifo}) std::remove(p.c_str());
}

// Steps the check of the whole file until it ends or sets the file aside; what
// it told.
std::string check_to_end(HistoryStore& store) {
    std::string error, told;
    for (int step = 0; step < 100000 && store.isOpen() && !store.checked() && told.empty(); ++step) {
        EXPECT_TRUE(store.tidy(error)) << error;
        told = store.takeReport();
    }
    return told;
}

TEST(HistoryStore, ADamagedDatabaseIsSetAsideUnderATimeStampAndANewOneIsStarted) {
    // Damage where a start reads (the schema) is found at opening; damage in the
    // middle of the rows, which a start does not read, by the check of the whole
    // file that opening leaves to the writer's idle time.
    struct Case {
        const char* name;
        std::size_t from, to;  // the bytes overwritten
        bool atOpening;
    };
    const Case cases[] = {
        {"the schema page, past the file's header", 100, 4096, true},
        {"a page of rows in the middle", 8 * 4096, 9 * 4096, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = fake::temp_path("damaged.db");
        std::remove(path.c_str());
        std::string error;
        {
            HistoryStore store;
            ASSERT_EQ(store.open(path, error), HistoryStore::Open::Ready) << error;
            std::vector<StoredBlob> rows(200);
            for (std::size_t i = 0; i < rows.size(); ++i)
                rows[i] = StoredBlob{11, 5257, static_cast<std::int64_t>(i), std::vector<unsigned char>(300, 7), {}};
            ASSERT_TRUE(store.write(rows, BlobStore::Clock::now() + std::chrono::seconds(1), error)) << error;
        }
        // The header stays whole, so SQLite opens the file and only reading finds
        // the damage.
        std::string damaged = file_bytes(path);
        ASSERT_GT(damaged.size(), 16u * 4096u);
        for (std::size_t i = c.from; i < c.to; ++i) damaged[i] = static_cast<char>(i * 37 + 11);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << damaged;

        HistoryStore store;
        store.setCheckStep(std::chrono::milliseconds(0));  // a piece at a time
        std::string message;
        ASSERT_EQ(store.open(path, message), HistoryStore::Open::Ready) << message;
        if (!c.atOpening) {
            EXPECT_EQ(message, "");
            EXPECT_FALSE(store.checked());
            // The newest row is whole: the children are restored from it.
            const auto newest = store.newest(11, 5257, error);
            ASSERT_TRUE(newest.has_value()) << error;
            EXPECT_EQ(newest->time, 199);
            message = check_to_end(store);
            EXPECT_FALSE(store.isOpen());
        }
        EXPECT_EQ(message.find('\n'), std::string::npos);
        EXPECT_NE(message.find("history " + path + " failed its check"), std::string::npos) << message;
        const std::string::size_type kept = message.find("it is kept as ");
        ASSERT_NE(kept, std::string::npos) << message;
        const std::string aside = message.substr(kept + 14, message.find(' ', kept + 14) - kept - 14);
        EXPECT_EQ(aside.rfind(path + ".corrupt-", 0), 0u) << aside;
        EXPECT_EQ(aside.size(), path.size() + 9 + 15) << aside;  // .corrupt-YYYYMMDD-HHMMSS

        // The next write starts a new database, which takes rows; the damaged file
        // keeps its bytes.
        const std::vector<unsigned char> b(61, 5);
        ASSERT_TRUE(store.append(21, 5258, 1, b.data(), b.size(), error)) << error;
        EXPECT_FALSE(store.newest(11, 5257, error).has_value());
        EXPECT_EQ(store.newest(21, 5258, error)->bytes, b);
        EXPECT_EQ(file_bytes(aside), damaged);
        store.close();
        std::remove(path.c_str());
        std::remove(aside.c_str());
        std::remove((aside + "-wal").c_str());
        std::remove((aside + "-shm").c_str());
    }
}

TEST(HistoryStore, ASoundDatabaseIsReadToItsEndInStepsAndKeptAsItIs) {
    // Several plants and devices, more rows than a piece of the check, so that it
    // goes on from group to group of every index.
    const std::string path = fake::temp_path("sound.db");
    std::remove(path.c_str());
    std::string error;
    {
        HistoryStore store;
        ASSERT_EQ(store.open(path, error), HistoryStore::Open::Ready) << error;
        std::vector<StoredBlob> rows;
        for (int i = 0; i < 3000; ++i)
            rows.push_back(StoredBlob{static_cast<std::uint32_t>(i % 3 + 1), static_cast<std::uint32_t>(5257 + i % 2),
                                      i / 7, blob(70, static_cast<unsigned char>(i)), i % 5 ? "north" : ""});
        ASSERT_TRUE(store.write(rows, BlobStore::Clock::now() + std::chrono::seconds(5), error)) << error;
    }
    HistoryStore store;
    store.setCheckStep(std::chrono::milliseconds(0));
    std::string message;
    ASSERT_EQ(store.open(path, message), HistoryStore::Open::Ready) << message;
    EXPECT_EQ(check_to_end(store), "");
    EXPECT_TRUE(store.checked());
    EXPECT_EQ(store.newest("north", 3, 5258, error)->time, 2999 / 7);
    store.close();
    std::remove(path.c_str());
}

}  // namespace
