// The history database: rows appended, the newest per device, and files that are
// not a usable database.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "fake_plant.h"
#include "hostapp/history_store.h"

namespace {

// Each stored row below gets its own fill byte, so comparing a result with blob(length, fill)
// shows exactly which append it came from.
std::vector<unsigned char> blob(std::size_t n, unsigned char fill) { return std::vector<unsigned char>(n, fill); }

TEST(HistoryStore, NewestRowPerDeviceAndDataIdSurvivesReopening) {
    const std::string path = fake::temp_path("history.db");
    // A database left by an earlier run would add its rows to the ones appended here.
    std::remove(path.c_str());
    std::string error;
    {
        // This store lives only in the inner block, so its destructor has run before the file is
        // opened again and the queries below must be answered from disk.
        HistoryStore store;
        ASSERT_TRUE(store.open(path, error)) << error;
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
        // The order of this loop is what newest() is held to: for 11/5257 the row with time 100
        // and fill 1 goes in first, the one with time 50 and fill 4 later, and fill 4 is expected
        // back.
        for (const Row& r : rows)
            ASSERT_TRUE(store.append(r.device, r.dataId, r.time, r.bytes.data(), r.bytes.size(), error)) << error;
    }
    HistoryStore store;
    ASSERT_TRUE(store.open(path, error)) << error;
    struct Query {
        std::uint32_t device, dataId;
        std::size_t length;
        unsigned char fill;
    };
    // The data id keeps rows of one device apart: 1/5257 gives fill 3 although 1/5259 was appended
    // after it. Data id 0 stands for no particular id, so 21/0 finds the row stored under 5258.
    const Query queries[] = {{11, 5257, 69, 4}, {1, 5259, 118, 6}, {1, 5257, 69, 3}, {21, 5258, 61, 5}, {21, 0, 61, 5}};
    for (const Query& q : queries) {
        SCOPED_TRACE(std::to_string(q.device) + "/" + std::to_string(q.dataId));
        const auto row = store.newest(q.device, q.dataId, error);
        ASSERT_TRUE(row.has_value()) << error;
        EXPECT_EQ(row->bytes, blob(q.length, q.fill));
    }
    // A device without rows is not a failure: the result is empty and so is the error, which is
    // how a caller tells it from a failed query.
    EXPECT_FALSE(store.newest(99, 5257, error).has_value());
    EXPECT_TRUE(error.empty());
    std::remove(path.c_str());
}

TEST(HistoryStore, BlobsKeepEveryByteIncludingZeros) {
    const std::string path = fake::temp_path("zeros.db");
    std::remove(path.c_str());
    HistoryStore store;
    std::string error;
    ASSERT_TRUE(store.open(path, error)) << error;
    // Zeros stand in the middle and at the end. Handling the blob as C text would cut it after
    // 0x0b and return one byte of nine.
    const std::vector<unsigned char> bytes = {0x0b, 0x00, 0x00, 0x00, 0xcd, 0xcc, 0x00, 0x41, 0x00};
    ASSERT_TRUE(store.append(11, 5257, 1, bytes.data(), bytes.size(), error));
    EXPECT_EQ(store.newest(11, 5257, error)->bytes, bytes);
    std::remove(path.c_str());
}

TEST(HistoryStore, AFileThatIsNotAUsableDatabaseIsRefusedAndLeftAsItWas) {
    const std::string garbage = fake::temp_path("garbage.db");
    {
        std::ofstream out(garbage, std::ios::binary);
        for (int i = 0; i < 200; ++i) out << "this is not a database, it is a log file\n";
    }
    const std::string dir = testing::TempDir();
    // The parent folder is never made, so there is no place where open() could create a new
    // database.
    const std::string missingDir = fake::temp_path("no-such-dir") + "/history.db";
    struct Case {
        std::string path;
        const char* says;
    };
    // The empty text for the directory is found in every string, so that case only requires a
    // refusal whose message names the path.
    const Case cases[] = {{garbage, "not a usable database"}, {missingDir, "cannot open"}, {dir, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        HistoryStore store;
        std::string error;
        EXPECT_FALSE(store.open(c.path, error));
        EXPECT_FALSE(store.isOpen());
        EXPECT_NE(error.find(c.path), std::string::npos) << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos);
        std::string e2;
        const std::vector<unsigned char> b(3, 1);
        // After a failed open() the store has to stay harmless to use: append() reports false.
        EXPECT_FALSE(store.append(1, 5259, 0, b.data(), b.size(), e2));
    }
    // Read back after all three attempts, to show that the refused open did not replace the
    // contents with a new database.
    std::ifstream in(garbage, std::ios::binary);
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, "this is not a database, it is a log file");
    std::remove(garbage.c_str());
}

}  // namespace
