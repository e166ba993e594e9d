// The history writer: one transaction a round, or a batch when behind; a queue
// that holds its bound by dropping the oldest blob of a device first; failures
// told once and storing taken up again; a stop within its time. Against a store
// the test holds in its hand, then against the database with another process
// holding its lock and on a disk that is full.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_plant.h"
#include "hostapp/history/history_store.h"
#include "hostapp/history/history_writer.h"
#include "hostapp/export/mqtt/outbox.h"

using namespace hostapp;

namespace {

using namespace std::chrono_literals;

StoredBlob blob(std::uint32_t device, int round, std::size_t size = 60) {
    StoredBlob b;
    b.device = device;
    b.dataId = device == 1 ? 5259 : 5257;
    b.time = round;
    b.bytes.assign(size, static_cast<unsigned char>(round));
    return b;
}

// A store whose writes the test lets through, holds up or fails.
class HandStore : public BlobStore {
public:
    bool write(const std::vector<StoredBlob>& blobs, Clock::time_point deadline, std::string& error) override {
        std::unique_lock<std::mutex> lock(mutex_);
        ++entered_;
        moved_.notify_all();
        // Held: waits for the test, or gives up at the deadline as a lock would.
        if (!moved_.wait_until(lock, deadline, [this] { return !held_; })) {
            error = "history hand: cannot store: database is locked";
            return false;
        }
        if (failures_ > 0) {
            --failures_;
            error = "history hand: cannot store: database or disk is full";
            return false;
        }
        batches.push_back(blobs.size());
        for (const StoredBlob& b : blobs) stored.push_back(b);
        return true;
    }
    std::string name() const override { return "history hand"; }

    void hold() {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = true;
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = false;
        moved_.notify_all();
    }
    void failNext(int n) {
        std::lock_guard<std::mutex> lock(mutex_);
        failures_ = n;
    }
    // Waits until the writer is in its `n`th write.
    void awaitWrite(int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        ASSERT_TRUE(moved_.wait_for(lock, 10s, [&] { return entered_ >= n; }));
    }

    std::vector<std::size_t> batches;  // blobs per successful write
    std::vector<StoredBlob> stored;

private:
    std::mutex mutex_;
    std::condition_variable moved_;
    bool held_ = false;
    int failures_ = 0;
    int entered_ = 0;
};

HistoryWriter::Limits limits(std::size_t maxBlobs, std::size_t maxBytes = 1u << 30) {
    HistoryWriter::Limits l;
    l.maxBlobs = maxBlobs;
    l.maxBytes = maxBytes;
    l.retryPause = 0ms;
    return l;
}

TEST(HistoryWriter, EachRoundIsOneTransactionAndABacklogIsOneBatch) {
    HandStore store;
    fake::EventLog log;
    HistoryWriter writer(store, log.sink, limits(1000));
    writer.start();
    store.hold();
    for (std::uint32_t d : {11u, 12u, 21u, 1u}) writer.add(blob(d, 1));
    writer.commit();
    store.awaitWrite(1);
    // Storage is slow: nine more rounds come while the first is written.
    for (int round = 2; round <= 10; ++round) {
        for (std::uint32_t d : {11u, 12u, 21u, 1u}) writer.add(blob(d, round));
        writer.commit();
    }
    store.release();
    writer.finish(10s);
    EXPECT_EQ(store.batches, (std::vector<std::size_t>{4, 36}));
    ASSERT_EQ(store.stored.size(), 40u);
    for (std::size_t i = 0; i < store.stored.size(); ++i) EXPECT_EQ(store.stored[i].time, static_cast<int>(i / 4 + 1));
    EXPECT_TRUE(log.of("error").empty());
    EXPECT_TRUE(log.of("notice").empty());
}

TEST(HistoryWriter, WhenStorageCannotKeepUpTheOldestBlobOfADeviceGoesFirst) {
    struct Case {
        const char* name;
        HistoryWriter::Limits limits;
        std::size_t waiting;  // once every round is in
    };
    const Case cases[] = {
        {"bound in blobs", limits(10), 10},
        {"bound in bytes", limits(1000, 10 * 60), 10},
        // Fewer places than devices: the newest of every device still waits.
        {"fewer places than devices", limits(2), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandStore store;
        fake::EventLog log;
        HistoryWriter writer(store, log.sink, c.limits);
        writer.start();
        store.hold();
        writer.add(blob(99, 0));
        writer.commit();
        store.awaitWrite(1);  // round 0 is being written and stays so
        // Eight rounds of three devices while storage is stuck.
        for (int round = 1; round <= 8; ++round) {
            for (std::uint32_t d : {11u, 21u, 1u}) writer.add(blob(d, round));
            writer.commit();
            EXPECT_LE(writer.waiting(), c.waiting);
        }
        EXPECT_EQ(writer.waiting(), c.waiting);
        EXPECT_EQ(writer.dropped(), 24 - c.waiting);
        store.release();
        const HistoryWriter::Finish done = writer.finish(10s);
        EXPECT_EQ(done.left, 0u);
        // What was kept of each device is its newest rounds, in order.
        std::map<std::uint32_t, std::vector<std::int64_t>> kept;
        for (const StoredBlob& b : store.stored) kept[b.device].push_back(b.time);
        EXPECT_EQ(kept[99], (std::vector<std::int64_t>{0}));
        for (std::uint32_t d : {11u, 21u, 1u}) {
            ASSERT_FALSE(kept[d].empty()) << d;
            EXPECT_EQ(kept[d].back(), 8) << d;
            for (std::size_t i = 1; i < kept[d].size(); ++i) EXPECT_EQ(kept[d][i], kept[d][i - 1] + 1) << d;
        }
        // Told once, with the count.
        const auto notices = log.of("notice");
        ASSERT_EQ(notices.size(), 1u) << log.text();
        EXPECT_EQ(notices[0]["text"].asString(),
                  "history hand: storage could not keep up: " + std::to_string(24 - c.waiting) +
                      " blobs dropped while waiting, the oldest of each device first");
        EXPECT_TRUE(log.of("error").empty()) << log.text();
    }
}

TEST(HistoryWriter, AFailedWriteIsToldOnceAndStoringResumesWithNothingLost) {
    HandStore store;
    fake::EventLog log;
    HistoryWriter writer(store, log.sink, limits(1000));  // not started: commit() writes
    store.failNext(5);
    for (int round = 1; round <= 6; ++round) {
        for (std::uint32_t d : {11u, 1u}) writer.add(blob(d, round));
        writer.commit();  // rounds 1-5 fail, the sixth stores all
    }
    EXPECT_EQ(store.batches, (std::vector<std::size_t>{12}));
    const auto errors = log.of("error");
    ASSERT_EQ(errors.size(), 1u) << log.text();
    EXPECT_EQ(errors[0]["what"].asString(), "history");
    EXPECT_EQ(errors[0]["text"].asString(),
              "history hand: cannot store: database or disk is full; blobs wait (the newest of every device is kept) "
              "and storing is tried again");
    const auto notices = log.of("notice");
    ASSERT_EQ(notices.size(), 1u) << log.text();
    EXPECT_EQ(notices[0]["text"].asString(), "history hand: storing again");
    EXPECT_EQ(writer.finish(1s).left, 0u);
}

TEST(HistoryWriter, AStopEndsWithinItsTimeAndSaysWhatWasNotStored) {
    HandStore store;
    fake::EventLog log;
    HistoryWriter writer(store, log.sink, limits(1000));
    writer.start();
    store.hold();  // a lock that never goes
    for (int round = 1; round <= 3; ++round) {
        for (std::uint32_t d : {11u, 1u}) writer.add(blob(d, round));
        writer.commit();
    }
    const auto start = std::chrono::steady_clock::now();
    const HistoryWriter::Finish done = writer.finish(200ms);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 2s);
    EXPECT_EQ(done.stored, 0u);
    EXPECT_EQ(done.left, 6u);
    const auto errors = log.of("error");
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back()["text"].asString(),
              "history hand: 6 blobs not stored at stop (history hand: cannot store: database is locked)");
    store.release();
}

// ---- the database ----

std::vector<std::int64_t> stored_times(const std::string& path) {
    std::vector<std::int64_t> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT time FROM history ORDER BY id", -1, &s, nullptr) == SQLITE_OK)
            while (sqlite3_step(s) == SQLITE_ROW) out.push_back(sqlite3_column_int64(s, 0));
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return out;
}

// A store that also keeps itself within limits, counting when it is asked to.
class TidyStore : public HandStore {
public:
    bool tidy(std::string& error) override {
        tidiedAfter.push_back(stored.size());
        if (tidyFailures > 0) {
            --tidyFailures;
            error = "history hand: cannot prune the history: disk I/O error";
            return false;
        }
        return true;
    }
    int tidyFailures = 0;
    std::vector<std::size_t> tidiedAfter;  // blobs stored by then
};

TEST(HistoryWriter, TheStoreIsTidiedOnlyWhenNothingWaitsAndAFailureIsToldOnce) {
    TidyStore store;
    fake::EventLog log;
    HistoryWriter::Limits l = limits(1000);
    l.batchBlobs = 2;
    HistoryWriter writer(store, log.sink, l);
    store.tidyFailures = 2;
    for (int round = 1; round <= 3; ++round) {
        for (std::uint32_t d : {11u, 1u}) writer.add(blob(d, round));
        writer.commit();
    }
    // Behind by two batches and a half: tidied once, after the last of them.
    for (int i = 0; i < 5; ++i) writer.add(blob(11, 4 + i));
    writer.commit();
    EXPECT_EQ(store.tidiedAfter, (std::vector<std::size_t>{2, 4, 6, 11}));
    const auto errors = log.of("error");
    ASSERT_EQ(errors.size(), 1u) << log.text();
    EXPECT_EQ(errors[0]["text"].asString(),
              "history hand: cannot prune the history: disk I/O error; it is tried again after the next round");
    // A stop writes what waits and leaves tidying to the next start.
    writer.add(blob(11, 9));
    EXPECT_EQ(writer.finish(1s).left, 0u);
    EXPECT_EQ(store.tidiedAfter.size(), 4u);
}

// Another program that opens the database, takes a lock and holds it until told.
class LockHolder {
public:
    LockHolder(const std::string& path, const char* sql) {
        int ready[2], go[2];
        if (::pipe(ready) != 0 || ::pipe(go) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            sqlite3* db = nullptr;
            char ok = 0;
            if (sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK)
                ok = 1;
            [[maybe_unused]] ssize_t n = ::write(ready[1], &ok, 1);
            char b;
            n = ::read(go[0], &b, 1);
            sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
            sqlite3_close(db);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(go[0]);
        go_ = go[1];
        char ok = 0;
        locked_ = ::read(ready[0], &ok, 1) == 1 && ok == 1;
        ::close(ready[0]);
    }
    ~LockHolder() { release(); }
    bool locked() const { return locked_; }
    void release() {
        if (go_ < 0) return;
        const char b = 1;
        [[maybe_unused]] ssize_t n = ::write(go_, &b, 1);
        ::close(go_);
        go_ = -1;
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

private:
    pid_t pid_ = -1;
    int go_ = -1;
    bool locked_ = false;
};

TEST(HistoryWriterDatabase, ALockHeldByAnotherProgramHoldsStoringUpOnlyWhileItLasts) {
    struct Case {
        const char* name;
        const char* sql;
        HistoryStore::Open opened;
        bool holds;  // storing waits for the other program
    };
    const Case cases[] = {
        // A reader: the history is written ahead, so the rows go in beside it.
        {"a read transaction", "BEGIN; SELECT count(*) FROM history;", HistoryStore::Open::Ready, false},
        // Another writer: reading and the check go on, the rows wait for it.
        {"a write transaction", "BEGIN IMMEDIATE;", HistoryStore::Open::Ready, true},
        // A lock on the whole file at start-up: even the check cannot read; the
        // file is opened later.
        {"an exclusive lock", "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;", HistoryStore::Open::Later, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = fake::temp_path("locked.db");
        std::remove(path.c_str());
        std::string message;
        {
            HistoryStore fresh;
            ASSERT_EQ(fresh.open(path, message), HistoryStore::Open::Ready) << message;
        }
        LockHolder other(path, c.sql);
        ASSERT_TRUE(other.locked());

        HistoryStore store;
        store.setBusyWait(50);
        EXPECT_EQ(store.open(path, message), c.opened) << message;
        fake::EventLog log;
        HistoryWriter writer(store, log.sink, limits(1000));
        for (int round = 1; round <= 3; ++round) {
            for (std::uint32_t d : {11u, 1u}) writer.add(blob(d, round));
            writer.commit();
        }
        EXPECT_EQ(writer.stored(), c.holds ? 0u : 6u);
        other.release();
        writer.add(blob(11, 4));
        writer.commit();
        EXPECT_EQ(writer.finish(1s).left, 0u);
        EXPECT_EQ(stored_times(path), (std::vector<std::int64_t>{1, 1, 2, 2, 3, 3, 4}));
        const auto errors = log.of("error");
        ASSERT_EQ(errors.size(), c.holds ? 1u : 0u) << log.text();
        if (c.holds) {
            EXPECT_NE(errors[0]["text"].asString().find("locked"), std::string::npos) << errors[0]["text"].asString();
        }
        ASSERT_EQ(log.of("notice").size(), c.holds ? 1u : 0u) << log.text();
        store.close();
        for (const char* f : {"", "-wal", "-shm"}) std::remove((path + f).c_str());
    }
}

// A small disk: a tmpfs of its own where the process may mount one, otherwise a
// limit on the size of the files the process writes (RLIMIT_FSIZE).
class SmallDisk {
public:
    explicit SmallDisk(const std::string& size = "256k") {
        char tmpl[] = "/tmp/zemp-small-disk-XXXXXX";
        if (!::mkdtemp(tmpl)) return;
        dir_ = tmpl;
        mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size).c_str()) == 0;
        std::printf("small disk: %s\n",
                    mounted_ ? ("a " + size + " tmpfs").c_str() : "a file size limit (RLIMIT_FSIZE)");
    }
    ~SmallDisk() {
        room();
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
        if (!dir_.empty()) ::rmdir(dir_.c_str());
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    bool mounted() const { return mounted_; }
    // No more room for the database to grow.
    void fill(const std::string& db) {
        if (mounted_) {
            std::ofstream filler(path("filler"), std::ios::binary);
            const std::string chunk(4096, 'f');
            while (filler.write(chunk.data(), chunk.size())) {}
        } else {
            struct stat st {};
            ::stat(db.c_str(), &st);
            ::signal(SIGXFSZ, SIG_IGN);
            ::getrlimit(RLIMIT_FSIZE, &saved_);
            rlimit small = saved_;
            small.rlim_cur = static_cast<rlim_t>(st.st_size);
            ::setrlimit(RLIMIT_FSIZE, &small);
            limited_ = true;
        }
    }
    // Room again.
    void room() {
        if (mounted_) std::remove(path("filler").c_str());
        if (limited_) ::setrlimit(RLIMIT_FSIZE, &saved_);
        limited_ = false;
    }

private:
    std::string dir_;
    bool mounted_ = false;
    bool limited_ = false;
    rlimit saved_{};
};

TEST(HistoryWriterDatabase, AFullDiskIsToldOnceAndStoringResumesWhenThereIsRoomAgain) {
    SmallDisk disk;
    const std::string path = disk.path("history.db");
    HistoryStore store;
    std::string message;
    ASSERT_EQ(store.open(path, message), HistoryStore::Open::Ready) << message;
    fake::EventLog log;
    HistoryWriter writer(store, log.sink, limits(1000));
    writer.add(blob(11, 0, 600));
    writer.commit();
    ASSERT_EQ(writer.stored(), 1u) << log.text();

    disk.fill(path);
    for (int round = 1; round <= 20; ++round) {
        for (std::uint32_t d : {11u, 1u}) writer.add(blob(d, round, 600));
        writer.commit();
    }
    // The room the log already has is used first; then storing stops.
    EXPECT_LT(writer.stored(), 41u);
    disk.room();
    writer.commit();
    EXPECT_EQ(writer.finish(1s).left, 0u);
    EXPECT_EQ(writer.stored(), 41u);
    const auto errors = log.of("error");
    ASSERT_EQ(errors.size(), 1u) << log.text();
    EXPECT_NE(errors[0]["text"].asString().find("history " + path + ": cannot store: "), std::string::npos)
        << errors[0]["text"].asString();
    ASSERT_EQ(log.of("notice").size(), 1u) << log.text();
    store.close();
    const std::vector<std::int64_t> times = stored_times(path);
    ASSERT_EQ(times.size(), 41u);
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_EQ(times[i], static_cast<std::int64_t>((i + 1) / 2)) << i;
    for (const char* f : {"", "-journal", "-wal", "-shm"}) std::remove((path + f).c_str());
}

std::int64_t file_size(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

// The disk fills while the log holds what was written since the start; once the
// filler goes, storing resumes and stays resumed, a disk's worth of blobs
// later: the log goes back into the database after each batch and counts toward
// the size limit, so the history keeps to the room it has.
TEST(HistoryWriterDatabase, AfterAFullDiskTheLogIsPutBackAndStoringStaysResumed) {
    SmallDisk disk("2m");
    if (!disk.mounted()) GTEST_SKIP() << "needs a tmpfs of its own to fill";
    const std::string path = disk.path("history.db");
    HistoryStore store;
    Retention keep;
    keep.keepDays = 0;
    keep.maxBytes = 1 << 20;
    store.setRetention(keep);
    std::string message;
    ASSERT_EQ(store.open(path, message), HistoryStore::Open::Ready) << message;
    fake::EventLog log;
    HistoryWriter writer(store, log.sink, limits(100000, 1u << 30));
    int round = 0;
    const auto rounds = [&](int n) {
        for (int i = 0; i < n; ++i, ++round) {
            for (std::uint32_t d : {11u, 12u, 21u, 1u}) writer.add(blob(d, round, 1000));
            writer.commit();
        }
    };
    rounds(100);  // some 400 KiB
    disk.fill(path);
    rounds(20);
    EXPECT_EQ(log.of("error").size(), 1u) << log.text();
    disk.room();
    rounds(800);  // some 3 MiB: more than the disk holds
    EXPECT_EQ(writer.finish(1s).left, 0u);
    const auto errors = log.of("error");
    ASSERT_EQ(errors.size(), 1u) << log.text();
    EXPECT_NE(errors[0]["text"].asString().find("database or disk is full"), std::string::npos) << log.text();
    const auto notices = log.of("notice");
    ASSERT_EQ(notices.size(), 1u) << log.text();
    EXPECT_EQ(notices[0]["text"].asString(), "history " + path + ": storing again");
    std::printf("history %lld bytes, its log %lld bytes, %zu blobs stored\n", static_cast<long long>(file_size(path)),
                static_cast<long long>(file_size(path + "-wal")), writer.stored());
    EXPECT_LE(file_size(path) + file_size(path + "-wal"), (1 << 20) + (256 << 10))
        << file_size(path) << " + " << file_size(path + "-wal");
    store.close();
    const std::vector<std::int64_t> times = stored_times(path);
    ASSERT_FALSE(times.empty());
    EXPECT_EQ(times.back(), round - 1);
}

// A file moved into the history's place, or the history removed, while the
// writer has it open: told once, and the rows after it are in the file at the
// path, not in the one no longer there.
TEST(HistoryWriterDatabase, AHistoryReplacedOrRemovedUnderTheWriterIsToldOnceAndTheNewFileTakesTheRows) {
    enum class Change { Replaced, Removed, ReplacedByText };
    const struct {
        const char* name;
        Change change;
        const char* told;
        bool shared = false;  // another connection (the outbox's) has the old file open and writes on
    } cases[] = {
        {"another database moved in", Change::Replaced,
         " was replaced by another file while open; storing goes on in the file now there"},
        {"another database moved in, the outbox writing on", Change::Replaced,
         " was replaced by another file while open; storing goes on in the file now there", true},
        {"removed", Change::Removed, " was removed while open; a new one is started there"},
        {"a text file moved in", Change::ReplacedByText,
         " was replaced by another file while open; storing goes on in the file now there"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = fake::temp_path("replaced.db"), other = fake::temp_path("other.db");
        for (const std::string& p : {path, other})
            for (const char* f : {"", "-wal", "-shm"}) std::remove((p + f).c_str());
        HistoryStore store;
        std::string message;
        ASSERT_EQ(store.open(path, message), HistoryStore::Open::Ready) << message;
        fake::EventLog log;
        Outbox outbox;
        std::size_t dropped = 0;
        Outbox::Item item;
        item.topic = "zemp/site/events";
        item.payload = "{}";
        if (c.shared) {
            ASSERT_TRUE(outbox.open(path, message) && outbox.append({item}, 100, dropped, message)) << message;
        }
        HistoryWriter writer(store, log.sink, limits(1000));
        writer.start();
        for (int round = 1; round <= 3; ++round) {
            writer.add(blob(11, round));
            writer.commit();
        }
        while (writer.stored() < 3) std::this_thread::sleep_for(1ms);
        if (c.change == Change::Replaced) {
            HistoryStore made;
            ASSERT_EQ(made.open(other, message), HistoryStore::Open::Ready) << message;
            ASSERT_TRUE(made.append(11, 5257, 100, reinterpret_cast<const unsigned char*>("x"), 1, message)) << message;
            made.close();
            ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
        } else if (c.change == Change::Removed) {
            ASSERT_EQ(std::remove(path.c_str()), 0);
        } else {
            std::ofstream(other) << "a note someone left\n";
            ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
        }
        for (int round = 4; round <= 6; ++round) {
            writer.add(blob(11, round));
            writer.commit();
            while (c.shared && writer.stored() < static_cast<std::size_t>(round)) std::this_thread::sleep_for(1ms);
            // The other connection goes on in the file it has.
            if (c.shared) {
                ASSERT_TRUE(outbox.append({item}, 100, dropped, message)) << message;
            }
        }
        writer.finish(c.change == Change::ReplacedByText ? 200ms : 5s);
        store.close();
        outbox.close();
        if (c.change != Change::ReplacedByText) {
            // The file now at the path is whole, and only the history's rows are in it.
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
            char* verdict = nullptr;
            std::string checked;
            sqlite3_exec(
                db, "PRAGMA quick_check; SELECT count(*) FROM sqlite_master WHERE name = 'mqtt_outbox';",
                [](void* out, int, char** values, char**) {
                    *static_cast<std::string*>(out) += std::string(values[0] ? values[0] : "") + ";";
                    return 0;
                },
                &checked, &verdict);
            sqlite3_free(verdict);
            sqlite3_close(db);
            EXPECT_EQ(checked, "ok;0;");
        }
        const auto errors = log.of("error");
        ASSERT_EQ(errors.size(), c.change == Change::ReplacedByText ? 3u : 1u) << log.text();
        EXPECT_EQ(errors[0]["text"].asString(), "history " + path + c.told) << log.text();
        if (c.change == Change::Replaced) {
            EXPECT_EQ(stored_times(path), (std::vector<std::int64_t>{100, 4, 5, 6})) << log.text();
        } else if (c.change == Change::Removed) {
            EXPECT_EQ(stored_times(path), (std::vector<std::int64_t>{4, 5, 6}));
        } else {
            // Left as it is, and the rows wait rather than go to the old file.
            EXPECT_NE(errors[1]["text"].asString().find(path + ": not a database; the file is left as it is"),
                      std::string::npos)
                << log.text();
            std::ifstream in(path);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "a note someone left\n");
            EXPECT_EQ(writer.stored(), 3u);
            // Taken away again: the rows that waited are stored in a new history.
            std::remove(path.c_str());
            HistoryWriter again(store, log.sink, limits(1000));
            again.add(blob(11, 7));
            again.commit();
            EXPECT_EQ(again.stored(), 1u) << log.text();
            store.close();
            EXPECT_EQ(stored_times(path), (std::vector<std::int64_t>{7}));
        }
        for (const std::string& p : {path, other})
            for (const char* f : {"", "-wal", "-shm"}) std::remove((p + f).c_str());
    }
}

// Whatever the umask, a new history or outbox and their logs hold nothing for
// others: they keep the plant's history and its alarms on their way.
TEST(HistoryWriterDatabase, ANewHistoryOrOutboxHasNoRightsForOthers) {
    const struct {
        const char* name;
        bool (*make)(const std::string& path, std::string& error);
    } cases[] = {
        {"history",
         [](const std::string& path, std::string& error) {
             HistoryStore store;
             return store.open(path, error) == HistoryStore::Open::Ready &&
                    store.append(11, 5257, 1, reinterpret_cast<const unsigned char*>("x"), 1, error);
         }},
        {"outbox",
         [](const std::string& path, std::string& error) {
             Outbox box;
             std::size_t dropped = 0;
             Outbox::Item item;
             item.topic = "zemp/site/alarm";
             item.payload = "{}";
             return box.open(path, error) && box.append({item}, 10, dropped, error);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = fake::temp_path(std::string("private-") + c.name + ".db");
        for (const char* f : {"", "-wal", "-shm"}) std::remove((path + f).c_str());
        const mode_t saved = ::umask(0);
        std::string error;
        const bool made = c.make(path, error);
        ::umask(saved);
        ASSERT_TRUE(made) << error;
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0007, 0u) << std::oct << (st.st_mode & 0777);
        for (const char* f : {"", "-wal", "-shm"}) std::remove((path + f).c_str());
    }
}

}  // namespace
