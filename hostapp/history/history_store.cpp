#include "hostapp/history/history_store.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <vector>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hostapp/history/history_export.h"

namespace hostapp {

namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS history ("
    " id INTEGER PRIMARY KEY,"
    " device INTEGER NOT NULL,"
    " data_id INTEGER NOT NULL,"
    " time INTEGER NOT NULL,"
    " bytes BLOB NOT NULL,"
    " plant TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX IF NOT EXISTS history_device ON history(device, data_id, id);"
    // A period of one device is read without going through the device's older rows.
    "CREATE INDEX IF NOT EXISTS history_time ON history(device, data_id, time);"
    // The oldest records of a plant's device, packed by the run.
    "CREATE TABLE IF NOT EXISTS history_run ("
    " id INTEGER PRIMARY KEY,"
    " plant TEXT NOT NULL,"
    " device INTEGER NOT NULL,"
    " data_id INTEGER NOT NULL,"
    " first_id INTEGER NOT NULL,"
    " last_id INTEGER NOT NULL,"
    " first_time INTEGER NOT NULL,"
    " last_time INTEGER NOT NULL,"
    " rounds INTEGER NOT NULL,"
    " data BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS history_run_time ON history_run(device, data_id, last_time);";

// The file's format: 2 with runs (a file of format 1 has no user_version).
constexpr const char* kFormat = "PRAGMA user_version = 2;";

// A history of before the plants' names: the column, every row of the plant "".
constexpr const char* kAddPlant = "ALTER TABLE history ADD COLUMN plant TEXT NOT NULL DEFAULT '';";
constexpr const char* kPlantIndex = "CREATE INDEX IF NOT EXISTS history_plant ON history(plant, device, data_id, id);";

bool has_plant_column(sqlite3* db) {
    sqlite3_stmt* s = nullptr;
    bool found = false;
    if (sqlite3_prepare_v2(db, "SELECT 1 FROM pragma_table_info('history') WHERE name = 'plant'", -1, &s, nullptr) ==
        SQLITE_OK)
        found = sqlite3_step(s) == SQLITE_ROW;
    sqlite3_finalize(s);
    return found;
}

int format_of(sqlite3* db) {
    sqlite3_stmt* s = nullptr;
    int v = 0;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
        v = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
    return v;
}

// The first 16 bytes of every SQLite database file.
constexpr char kMagic[] = "SQLite format 3";
static_assert(sizeof kMagic == 16, "the header string with its NUL");

// Files beside a database that belong to it.
const char* const kCompanions[] = {"-journal", "-wal", "-shm"};

// Resets a statement and clears its bindings when the scope ends.
struct Reset {
    sqlite3_stmt* s;
    ~Reset() {
        if (!s) return;
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
    }
};

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Failures that pass: another program's lock, a disk without room, a file that
// cannot be written now.
bool passing(int rc) {
    const int primary = rc & 0xFF;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED || primary == SQLITE_FULL || primary == SQLITE_READONLY ||
           primary == SQLITE_IOERR;
}

bool damaged(int rc) {
    const int primary = rc & 0xFF;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// One line of what a check said, and not too long of it.
std::string one_line(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    if (text.size() > 160) text.replace(157, std::string::npos, "...");
    return text;
}

// A new database is made without rights for others, whatever the umask: it
// holds the plant's history. Its log and shared-memory files take its rights.
constexpr mode_t kNewFileMode = 0640;

void create_private(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNewFileMode);
    if (fd >= 0) ::close(fd);
}

// The write-ahead log beside a database, in bytes; 0 when there is none.
std::int64_t log_bytes(const std::string& path) {
    struct stat st {};
    return ::stat((path + "-wal").c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

// Steps a statement through all its rows, each column read (a blob's bytes
// too); SQLite's code of the end: SQLITE_DONE when every row was read.
int read_rows(sqlite3_stmt* s, int& rows) {
    int rc;
    rows = 0;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        ++rows;
        for (int i = 0; i < sqlite3_column_count(s); ++i) sqlite3_column_blob(s, i);
    }
    return rc;
}

int read_rows(sqlite3* db, const char* sql) {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
    int rows = 0;
    if (rc == SQLITE_OK) rc = read_rows(s, rows);
    sqlite3_finalize(s);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

bool has_object(sqlite3* db, const char* type, const char* name) {
    sqlite3_stmt* s = nullptr;
    bool found = false;
    if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type = ?1 AND name = ?2", -1, &s, nullptr) ==
        SQLITE_OK) {
        sqlite3_bind_text(s, 1, type, -1, SQLITE_STATIC);
        sqlite3_bind_text(s, 2, name, -1, SQLITE_STATIC);
        found = sqlite3_step(s) == SQLITE_ROW;
    }
    sqlite3_finalize(s);
    return found;
}

}  // namespace

// Reads the whole database a bounded piece at a time, so that a start never
// waits on the size of the history: every row of each table in the order of its
// id, then every entry of each index in the index's own order, each piece a
// short statement of its own resumed after the last entry read. SQLite finds a
// damaged page when it reads it. Pages on the free list hold nothing that is
// read, and are not looked at.
class HistoryCheck {
public:
    enum class Result { More, Done, Damaged, Failed };

    explicit HistoryCheck(sqlite3* db) : db_(db) {}
    ~HistoryCheck() { clear(); }
    HistoryCheck(const HistoryCheck&) = delete;
    HistoryCheck& operator=(const HistoryCheck&) = delete;

    // Reads for about `budget`; `what` is SQLite's word on damage or failure.
    Result step(std::chrono::milliseconds budget, std::string& what) {
        const auto until = std::chrono::steady_clock::now() + budget;
        while (stage_ < kStages) {
            int rc = stage_ < kTableStages ? tableStep(kTables[stage_]) : indexStep(kIndexes[stage_ - kTableStages]);
            if (rc == SQLITE_DONE) {
                clear();
                ++stage_;
            } else if (rc != SQLITE_OK) {
                what = sqlite3_errmsg(db_);
                clear();
                return damaged(rc) ? Result::Damaged : Result::Failed;
            }
            if (std::chrono::steady_clock::now() >= until) break;
        }
        return stage_ < kStages ? Result::More : Result::Done;
    }

private:
    // An index of the history: the columns an entry is grouped by, and those
    // that order the entries of a group (ending in the row id, so unique).
    struct Index {
        const char* name;
        const char* group;
        int groupColumns;
        const char* order;
        int orderColumns;
    };
    static constexpr Index kIndexes[] = {
        {"history_device", "device, data_id", 2, "id", 1},
        {"history_time", "device, data_id", 2, "time, id", 2},
        {"history_plant", "plant, device, data_id", 3, "id", 1},
        {"history_run_time", "device, data_id", 2, "last_time, id", 2},
    };
    // The tables, by their row ids.
    struct Table {
        const char* name;
        const char* columns;
    };
    static constexpr Table kTables[] = {
        {"history", "id, device, data_id, time, bytes, plant"},
        {"history_run", "id, plant, device, data_id, first_id, last_id, first_time, last_time, rounds, data"},
    };
    static constexpr int kTableStages = static_cast<int>(sizeof kTables / sizeof kTables[0]);
    static constexpr int kStages = kTableStages + static_cast<int>(sizeof kIndexes / sizeof kIndexes[0]);
    static constexpr int kPiece = 512;  // entries to a statement

    void clear() {
        for (sqlite3_stmt** s : {&rows_, &first_, &within_, &nextGroup_}) {
            sqlite3_finalize(*s);
            *s = nullptr;
        }
        for (sqlite3_value* v : key_) sqlite3_value_free(v);
        key_.clear();
        after_ = 0;
        started_ = false;
    }

    int prepare(sqlite3_stmt*& s, const std::string& sql) {
        if (s) return SQLITE_OK;
        return sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr);
    }

    // A piece of the table: SQLITE_OK with more to read, SQLITE_DONE at its end.
    int tableStep(const Table& t) {
        if (!has_object(db_, "table", t.name)) return SQLITE_DONE;
        int rc = prepare(rows_, std::string("SELECT ") + t.columns + " FROM " + t.name +
                                    " WHERE id > ?1 ORDER BY id"
                                    " LIMIT " +
                                    std::to_string(kPiece));
        if (rc != SQLITE_OK) return rc;
        sqlite3_bind_int64(rows_, 1, after_);
        int rows = 0;
        rc = SQLITE_DONE;
        while ((rc = sqlite3_step(rows_)) == SQLITE_ROW) {
            ++rows;
            after_ = sqlite3_column_int64(rows_, 0);
            for (int i = 1; i < sqlite3_column_count(rows_); ++i) sqlite3_column_blob(rows_, i);
        }
        sqlite3_reset(rows_);
        if (rc != SQLITE_DONE) return rc;
        return rows < kPiece ? SQLITE_DONE : SQLITE_OK;
    }

    // The last entry read, kept as the key to go on from.
    void keep(sqlite3_stmt* s) {
        for (sqlite3_value* v : key_) sqlite3_value_free(v);
        key_.clear();
        for (int i = 0; i < sqlite3_column_count(s); ++i) key_.push_back(sqlite3_value_dup(sqlite3_column_value(s, i)));
    }

    // Steps `s` through its rows, keeping the last; the rows it gave.
    int walk(sqlite3_stmt* s, int& rows) {
        int rc;
        rows = 0;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            ++rows;
            keep(s);
        }
        sqlite3_reset(s);
        return rc;
    }

    // A piece of an index: the rest of a group's entries after the key, or the
    // first entry of the next group once a group is read.
    int indexStep(const Index& x) {
        if (!has_object(db_, "index", x.name)) return SQLITE_DONE;
        const std::string columns = std::string(x.group) + ", " + x.order;
        const std::string table = std::strncmp(x.name, "history_run", 11) == 0 ? "history_run" : "history";
        const std::string from = " FROM " + table + " INDEXED BY " + x.name;
        const std::string sorted = " ORDER BY " + columns;
        std::string groupEq, groupKey, orderKey;
        for (int i = 0; i < x.groupColumns; ++i) groupKey += (i ? ", ?" : "?") + std::to_string(i + 1);
        for (int i = 0; i < x.orderColumns; ++i) orderKey += (i ? ", ?" : "?") + std::to_string(x.groupColumns + i + 1);
        {
            std::string names = x.group;
            int i = 0;
            for (std::size_t at = 0; at != std::string::npos; ++i) {
                const std::size_t comma = names.find(',', at);
                std::string name = names.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
                if (name.front() == ' ') name.erase(0, 1);
                groupEq += name + " = ?" + std::to_string(i + 1) + " AND ";
                at = comma == std::string::npos ? comma : comma + 1;
            }
        }
        int rc, rows = 0;
        if (!started_) {
            rc = prepare(first_, "SELECT " + columns + from + sorted + " LIMIT 1");
            if (rc != SQLITE_OK) return rc;
            rc = walk(first_, rows);
            if (rc != SQLITE_DONE) return rc;
            if (rows == 0) return SQLITE_DONE;
            started_ = true;
            return SQLITE_OK;
        }
        rc = prepare(within_, "SELECT " + columns + from + " WHERE " + groupEq + "(" + x.order + ") > (" + orderKey +
                                  ")" + sorted + " LIMIT " + std::to_string(kPiece));
        if (rc != SQLITE_OK) return rc;
        for (int i = 0; i < static_cast<int>(key_.size()); ++i) sqlite3_bind_value(within_, i + 1, key_[i]);
        rc = walk(within_, rows);
        if (rc != SQLITE_DONE) return rc;
        if (rows == kPiece) return SQLITE_OK;
        rc = prepare(nextGroup_, "SELECT " + columns + from + " WHERE (" + x.group + ") > (" + groupKey + ")" + sorted +
                                     " LIMIT 1");
        if (rc != SQLITE_OK) return rc;
        for (int i = 0; i < x.groupColumns; ++i) sqlite3_bind_value(nextGroup_, i + 1, key_[i]);
        rc = walk(nextGroup_, rows);
        if (rc != SQLITE_DONE) return rc;
        return rows == 0 ? SQLITE_DONE : SQLITE_OK;
    }

    sqlite3* db_;
    int stage_ = 0;  // each table, then each index
    sqlite3_stmt* rows_ = nullptr;
    sqlite3_stmt* first_ = nullptr;
    sqlite3_stmt* within_ = nullptr;
    sqlite3_stmt* nextGroup_ = nullptr;
    std::int64_t after_ = 0;           // the table: the last id read
    std::vector<sqlite3_value*> key_;  // an index: the last entry read
    bool started_ = false;
};

HistoryStore::HistoryStore() = default;
HistoryStore::~HistoryStore() { close(); }

std::int64_t HistoryStore::logBound() const {
    // A sixteenth of the size limit, so that the log's share of it stays small,
    // within 64 KiB and 4 MiB.
    constexpr std::int64_t kLeast = 64 << 10, kMost = 4 << 20;
    if (maxBytes_ <= 0) return kMost;
    return std::max(kLeast, std::min(kMost, maxBytes_ / 16));
}

void HistoryStore::checkpoint(Clock::time_point deadline) {
    if (!db_) return;
    const long long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    sqlite3_busy_timeout(db_, static_cast<int>(left < 0 ? 0 : left < busyWaitMs_ ? left : busyWaitMs_));
    // Back into the database, so that the log starts again from its beginning at
    // the next write; cut to nothing once it has grown past its bound (a batch
    // written while the disk was full, a reader that held it long).
    const int mode = log_bytes(path_) > logBound() ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE;
    sqlite3_wal_checkpoint_v2(db_, nullptr, mode, nullptr, nullptr);
}

void HistoryStore::noteCompanions() {
    struct stat st {};
    logId_ = ::stat((path_ + "-wal").c_str(), &st) == 0 ? std::make_pair(st.st_dev, st.st_ino) : FileId{};
    shmId_ = ::stat((path_ + "-shm").c_str(), &st) == 0 ? std::make_pair(st.st_dev, st.st_ino) : FileId{};
}

void HistoryStore::leaveFile(Clock::time_point deadline) {
    const long long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    sqlite3_busy_timeout(db_, static_cast<int>(left < 0 ? 0 : left < busyWaitMs_ ? left : busyWaitMs_));
    // What the log holds goes into the file in hand, where it can (a reader may
    // hold it).
    sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    // The log and shared memory beside the path are still that file's: left there
    // they would be played into the file now at the path, and shared with it by
    // every connection that has the old one open (the outbox's). Their names go;
    // the connections that have them keep them.
    struct stat st {};
    if (logId_ != FileId{} && ::stat((path_ + "-wal").c_str(), &st) == 0 &&
        std::make_pair(st.st_dev, st.st_ino) == logId_)
        ::unlink((path_ + "-wal").c_str());
    if (shmId_ != FileId{} && ::stat((path_ + "-shm").c_str(), &st) == 0 &&
        std::make_pair(st.st_dev, st.st_ino) == shmId_)
        ::unlink((path_ + "-shm").c_str());
}

bool HistoryStore::sameFile(std::string& told) const {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) return true;  // cannot tell: the file in hand is kept
        told = "history " + path_ + " was removed while open; a new one is started there";
        return false;
    }
    if (st.st_dev == dev_ && st.st_ino == ino_) return true;
    told = "history " + path_ + " was replaced by another file while open; storing goes on in the file now there";
    return false;
}

bool HistoryStore::checked() const { return db_ != nullptr && !check_; }

int HistoryStore::checkStart(std::string& verdict) {
    // The schema, then the newest rows, those the children are restored from.
    int rc = read_rows(db_, "SELECT type, name, tbl_name, rootpage, sql FROM sqlite_master");
    if (rc == SQLITE_OK && has_object(db_, "table", "history"))
        rc = read_rows(db_, "SELECT id, device, data_id, time, bytes FROM history ORDER BY id DESC LIMIT 32");
    if (rc != SQLITE_OK) verdict = sqlite3_errmsg(db_);
    return rc;
}

std::string HistoryStore::setAsideOpen(const std::string& found) {
    std::string text = "history " + path_ + " failed its check (" + one_line(found) + ")";
    close();
    std::string aside, why;
    if (setAside(aside, why)) {
        openLater_ = true;
        text += "; it is kept as " + aside + " and a new one is started";
    } else {
        openLater_ = false;
        text += "; it cannot be set aside (" + why + "), nothing more is written to it";
    }
    return text;
}

int HistoryStore::packRun(bool& made) {
    made = false;
    const std::string group = " FROM history WHERE plant = ?1 AND device = ?2 AND data_id = ?3";
    auto bindGroup = [&](sqlite3_stmt* s) {
        sqlite3_bind_text(s, 1, groupPlant_.data(), static_cast<int>(groupPlant_.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 2, groupDevice_);
        sqlite3_bind_int64(s, 3, groupDataId_);
    };
    sqlite3_stmt* s = nullptr;
    // Twice a run's rows or more: the oldest run goes, a run or more stays.
    int rc = sqlite3_prepare_v2(db_, ("SELECT id" + group + " ORDER BY id LIMIT 1 OFFSET ?4").c_str(), -1, &s, nullptr);
    if (rc != SQLITE_OK) return rc;
    bindGroup(s);
    sqlite3_bind_int64(s, 4, 2LL * runRounds_ - 1);
    rc = sqlite3_step(s);
    sqlite3_finalize(s);
    if (rc == SQLITE_DONE) return SQLITE_OK;
    if (rc != SQLITE_ROW) return rc;

    // The oldest records, packed as they are read.
    if (!encoder_) encoder_ = std::make_unique<history_export::RunEncoder>();
    history_export::RunEncoder& run = *encoder_;
    run.begin();
    std::int64_t firstId = 0, lastId = 0, firstTime = 0, lastTime = 0, rounds = 0;
    rc = sqlite3_prepare_v2(db_, ("SELECT id, time, bytes" + group + " ORDER BY id LIMIT ?4").c_str(), -1, &s, nullptr);
    if (rc != SQLITE_OK) return rc;
    bindGroup(s);
    sqlite3_bind_int64(s, 4, runRounds_);
    while (!run.full() && (rc = sqlite3_step(s)) == SQLITE_ROW) {
        const std::int64_t id = sqlite3_column_int64(s, 0), time = sqlite3_column_int64(s, 1);
        const auto* b = static_cast<const unsigned char*>(sqlite3_column_blob(s, 2));
        run.add(id, time, b, b ? static_cast<std::size_t>(sqlite3_column_bytes(s, 2)) : 0);
        if (rounds++ == 0) {
            firstId = id;
            firstTime = lastTime = time;
        }
        lastId = id;
        firstTime = std::min(firstTime, time);
        lastTime = std::max(lastTime, time);
    }
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return rc;
    if (rounds == 0) return SQLITE_OK;
    const std::vector<unsigned char>& data = run.finish();
    if (data.empty()) return SQLITE_NOMEM;

    rc = sqlite3_exec(db_, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
    rc = sqlite3_prepare_v2(db_,
                            "INSERT INTO history_run(plant, device, data_id, first_id, last_id, first_time, last_time,"
                            " rounds, data) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                            -1, &s, nullptr);
    if (rc == SQLITE_OK) {
        bindGroup(s);
        sqlite3_bind_int64(s, 4, firstId);
        sqlite3_bind_int64(s, 5, lastId);
        sqlite3_bind_int64(s, 6, firstTime);
        sqlite3_bind_int64(s, 7, lastTime);
        sqlite3_bind_int64(s, 8, rounds);
        sqlite3_bind_blob64(s, 9, data.data(), data.size(), SQLITE_STATIC);
        rc = sqlite3_step(s);
        sqlite3_finalize(s);
        s = nullptr;
        if (rc == SQLITE_DONE)
            rc = sqlite3_prepare_v2(db_, ("DELETE" + group + " AND id <= ?4").c_str(), -1, &s, nullptr);
    }
    if (rc == SQLITE_OK) {
        bindGroup(s);
        sqlite3_bind_int64(s, 4, lastId);
        rc = sqlite3_step(s);
        sqlite3_finalize(s);
        if (rc == SQLITE_DONE) rc = sqlite3_exec(db_, "COMMIT;", nullptr, nullptr, nullptr);
    }
    if (rc != SQLITE_OK && rc != SQLITE_DONE) {
        if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
        return rc;
    }
    made = true;
    return SQLITE_OK;
}

bool HistoryStore::packStep(std::string& error) {
    const auto until = std::chrono::steady_clock::now() + checkBudget_;
    int rc = SQLITE_OK;
    for (;;) {
        if (!inGroup_) {
            // The next plant's device and data id, in the order of the plant index.
            sqlite3_stmt* s = nullptr;
            rc = sqlite3_prepare_v2(db_,
                                    haveGroup_ ? "SELECT plant, device, data_id FROM history INDEXED BY history_plant"
                                                 " WHERE (plant, device, data_id) > (?1, ?2, ?3)"
                                                 " ORDER BY plant, device, data_id LIMIT 1"
                                               : "SELECT plant, device, data_id FROM history INDEXED BY history_plant"
                                                 " ORDER BY plant, device, data_id LIMIT 1",
                                    -1, &s, nullptr);
            if (rc != SQLITE_OK) break;
            if (haveGroup_) {
                sqlite3_bind_text(s, 1, groupPlant_.data(), static_cast<int>(groupPlant_.size()), SQLITE_TRANSIENT);
                sqlite3_bind_int64(s, 2, groupDevice_);
                sqlite3_bind_int64(s, 3, groupDataId_);
            }
            rc = sqlite3_step(s);
            if (rc == SQLITE_ROW) {
                const auto* plant = sqlite3_column_text(s, 0);
                groupPlant_.assign(plant ? reinterpret_cast<const char*>(plant) : "",
                                   static_cast<std::size_t>(sqlite3_column_bytes(s, 0)));
                groupDevice_ = sqlite3_column_int64(s, 1);
                groupDataId_ = sqlite3_column_int64(s, 2);
                haveGroup_ = inGroup_ = true;
                rc = SQLITE_OK;
            }
            sqlite3_finalize(s);
            if (rc == SQLITE_DONE) {
                // A pass over every group is done; the next step begins another.
                packedAll_ = !madeInPass_;
                madeInPass_ = haveGroup_ = false;
                return true;
            }
            if (rc != SQLITE_OK) break;
        }
        bool made = false;
        rc = packRun(made);
        if (rc != SQLITE_OK) break;
        if (made)
            madeInPass_ = true;
        else
            inGroup_ = false;
        if (std::chrono::steady_clock::now() >= until) return true;
    }
    if (damaged(rc)) {
        report_ = setAsideOpen(sqlite3_errmsg(db_));
        return true;
    }
    error = "history " + path_ + ": cannot pack old records: " + sqlite3_errmsg(db_);
    return false;
}

bool HistoryStore::checkStep(std::string& error) {
    std::string what;
    switch (check_->step(checkBudget_, what)) {
        case HistoryCheck::Result::More: return true;
        case HistoryCheck::Result::Done: check_.reset(); return true;
        case HistoryCheck::Result::Damaged: report_ = setAsideOpen(what); return true;
        case HistoryCheck::Result::Failed: break;
    }
    // Checked again from the start at the next step.
    check_ = std::make_unique<HistoryCheck>(db_);
    error = "history " + path_ + ": cannot be checked: " + what;
    return false;
}

std::string HistoryStore::fail(const char* what) const {
    return "history " + path_ + ": " + what + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
}

void HistoryStore::close() {
    if (pruner_) pruner_->forget();
    check_.reset();
    for (sqlite3_stmt** s : {&insert_, &newestOfId_, &newestAny_}) {
        sqlite3_finalize(*s);
        *s = nullptr;
    }
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
}

bool HistoryStore::openFile(std::string& error, int& rc, int waitMs) {
    close();
    rc = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                         nullptr);
    if (rc != SQLITE_OK) {
        error = fail("cannot open");
        close();
        return false;
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, waitMs);
    // Damage in what a start reads shows here, before anything is written to
    // it; the rest of the file is read afterwards, bit by bit (tidy()).
    std::string verdict;
    rc = checkStart(verdict);
    if (damaged(rc)) {
        error = "history " + path_ + " failed its check (" + one_line(verdict) + ")";
        close();
        return false;
    }
    if (rc != SQLITE_OK) {
        error = fail("cannot be checked");
        close();
        return false;
    }
    // Written ahead: a reader (zemp-blob --db, a backup) never holds the writer
    // up, nor the writer a reader. A file system that cannot share memory keeps
    // the rollback journal, which works as well, only slower for readers.
    sqlite3_exec(db_, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
    rc = sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK && !has_plant_column(db_)) rc = sqlite3_exec(db_, kAddPlant, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db_, kPlantIndex, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK && format_of(db_) < 2) rc = sqlite3_exec(db_, kFormat, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        error = fail("cannot create the history table");
        close();
        return false;
    }
    if (sqlite3_prepare_v2(db_, "INSERT INTO history(device, data_id, time, bytes, plant) VALUES (?1, ?2, ?3, ?4, ?5)",
                           -1, &insert_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_,
                           "SELECT data_id, time, bytes FROM history WHERE plant = ?3 AND device = ?1 AND data_id = ?2"
                           " ORDER BY id DESC LIMIT 1",
                           -1, &newestOfId_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_,
                           "SELECT data_id, time, bytes FROM history WHERE plant = ?3 AND device = ?1"
                           " ORDER BY id DESC LIMIT 1",
                           -1, &newestAny_, nullptr) != SQLITE_OK) {
        rc = SQLITE_ERROR;
        error = fail("unexpected table layout");
        close();
        return false;
    }
    // What the path names now: a file put in its place, or none, is noticed
    // before the next write.
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) {
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }
    noteCompanions();
    // A log cut back to its bound after each checkpoint that empties it.
    const std::string limit = "PRAGMA journal_size_limit=" + std::to_string(logBound()) + ";";
    sqlite3_exec(db_, limit.c_str(), nullptr, nullptr, nullptr);
    check_ = std::make_unique<HistoryCheck>(db_);
    inGroup_ = haveGroup_ = madeInPass_ = packedAll_ = false;
    if (!encoder_) encoder_ = std::make_unique<history_export::RunEncoder>();
    return true;
}

bool HistoryStore::setAside(std::string& asideName, std::string& error) {
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    asideName = path_ + ".corrupt-" + stamp;
    for (int n = 1; exists(asideName); ++n) asideName = path_ + ".corrupt-" + stamp + "-" + std::to_string(n);
    if (std::rename(path_.c_str(), asideName.c_str()) != 0) {
        error = std::strerror(errno);
        return false;
    }
    // A journal left beside the new file would be played back into it.
    for (const char* suffix : kCompanions)
        if (exists(path_ + suffix)) std::rename((path_ + suffix).c_str(), (asideName + suffix).c_str());
    return true;
}

HistoryStore::Open HistoryStore::open(const std::string& path, std::string& message) {
    path_ = path;
    return reopen(message, busyWaitMs_);
}

HistoryStore::Open HistoryStore::reopen(std::string& message, int waitMs) {
    close();
    const std::string& path = path_;
    openLater_ = false;
    message.clear();
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            message = "history " + path + ": not a regular file";
            return Open::Refused;
        }
        if (st.st_size > 0) {
            // A file of other content is never taken for an empty database and
            // written over.
            char head[sizeof kMagic] = {};
            std::ifstream in(path, std::ios::binary);
            in.read(head, sizeof head);
            if (in.gcount() != static_cast<std::streamsize>(sizeof head) ||
                std::memcmp(head, kMagic, sizeof head) != 0) {
                message = "history " + path + ": not a database; the file is left as it is";
                return Open::Refused;
            }
        }
    } else if (errno == ENOENT) {
        create_private(path);
    }
    std::string error;
    int rc = SQLITE_OK;
    if (openFile(error, rc, waitMs)) return Open::Ready;
    if (damaged(rc)) {
        std::string aside, why;
        if (!setAside(aside, why)) {
            message = error + "; it cannot be set aside (" + why + "), nothing is written to it";
            return Open::Refused;
        }
        const std::string told = error + "; it is kept as " + aside + " and a new one is started";
        if (openFile(error, rc, waitMs)) {
            message = told;
            return Open::Ready;
        }
        message = told + ", but " + error;
    } else {
        message = error;
    }
    if (passing(rc)) {
        openLater_ = true;
        return Open::Later;
    }
    return Open::Refused;
}

void HistoryStore::setRetention(const Retention& limits) {
    pruner_ = std::make_unique<HistoryPruner>(limits);
    maxBytes_ = limits.maxBytes;
    if (db_) {
        const std::string limit = "PRAGMA journal_size_limit=" + std::to_string(logBound()) + ";";
        sqlite3_exec(db_, limit.c_str(), nullptr, nullptr, nullptr);
    }
}

bool HistoryStore::tidy(std::string& error) {
    if (db_ && check_ && !checkStep(error)) return false;
    if (db_ && !packStep(error)) return false;
    if (!db_ || !pruner_) return true;
    sqlite3_busy_timeout(db_, busyWaitMs_);
    HistoryPruner::Step step;
    // The log takes room on the disk as the records do.
    if (pruner_->step(db_, static_cast<std::int64_t>(std::time(nullptr)), step, error, log_bytes(path_))) return true;
    error = "history " + path_ + ": " + error;
    return false;
}

std::string HistoryStore::takeReport() {
    std::string n;
    n.swap(report_);
    return n;
}

bool HistoryStore::write(const std::vector<StoredBlob>& blobs, Clock::time_point deadline, std::string& error) {
    std::string replaced;
    if (db_ && !sameFile(replaced)) {
        // The file in hand is let go with its log; the path is then opened as at
        // start, with the same checks of what is there.
        leaveFile(deadline);
        close();
        openLater_ = true;
        keepTrying_ = true;
        report_ = replaced;
    }
    if (!db_) {
        if (!openLater_) {
            error = "history " + path_ + " is not open";
            return false;
        }
        std::string message;
        const long long wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const Open r = reopen(message, static_cast<int>(wait < 0 ? 0 : wait < busyWaitMs_ ? wait : busyWaitMs_));
        if (r != Open::Ready) {
            // A file put in place of the history that cannot be used is looked
            // at again at the next try, as one that is locked: the person who put
            // it there may mend it.
            if (keepTrying_) openLater_ = true;
            error = message;
            return false;
        }
        keepTrying_ = false;
        if (!message.empty()) report_ = report_.empty() ? message : report_ + "; " + message;
    }
    const long long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    sqlite3_busy_timeout(db_, static_cast<int>(left < 0 ? 0 : left < busyWaitMs_ ? left : busyWaitMs_));
    // IMMEDIATE: another program's write lock shows at once, not half-way.
    int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) {
        for (const StoredBlob& b : blobs) {
            Reset r{insert_};
            sqlite3_bind_int64(insert_, 1, b.device);
            sqlite3_bind_int64(insert_, 2, b.dataId);
            sqlite3_bind_int64(insert_, 3, b.time);
            sqlite3_bind_blob64(insert_, 4,
                                b.bytes.empty() ? reinterpret_cast<const unsigned char*>("") : b.bytes.data(),
                                b.bytes.size(), SQLITE_TRANSIENT);
            sqlite3_bind_text(insert_, 5, b.plant.data(), static_cast<int>(b.plant.size()), SQLITE_TRANSIENT);
            rc = sqlite3_step(insert_);
            if (rc != SQLITE_DONE) break;
            rc = SQLITE_OK;
        }
    }
    if (rc == SQLITE_OK) rc = sqlite3_exec(db_, "COMMIT;", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) {
        checkpoint(deadline);
        noteCompanions();
        return true;
    }
    error = fail("cannot store");
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
    if (!damaged(rc)) checkpoint(deadline);
    if (damaged(rc)) {
        // Damage found while writing: the file is set aside, the next write goes
        // to a new one.
        close();
        openLater_ = true;
        std::string aside, why;
        if (setAside(aside, why)) {
            error += "; it is kept as " + aside + " and a new one is started";
        } else {
            openLater_ = false;
            error += "; it cannot be set aside (" + why + "), nothing more is written to it";
        }
    }
    return false;
}

bool HistoryStore::append(const std::string& plant, std::uint32_t device, std::uint32_t dataId, std::int64_t time,
                          const unsigned char* bytes, std::size_t length, std::string& error) {
    std::vector<StoredBlob> one(1);
    one[0].plant = plant;
    one[0].device = device;
    one[0].dataId = dataId;
    one[0].time = time;
    if (length) one[0].bytes.assign(bytes, bytes + length);
    return write(one, Clock::now() + std::chrono::milliseconds(busyWaitMs_), error);
}

std::optional<HistoryStore::Row> HistoryStore::newest(const std::string& plant, std::uint32_t device,
                                                      std::uint32_t dataId, std::string& error) {
    if (!db_) return std::nullopt;
    sqlite3_stmt* s = dataId ? newestOfId_ : newestAny_;
    Reset r{s};
    sqlite3_bind_int64(s, 1, device);
    if (dataId) sqlite3_bind_int64(s, 2, dataId);
    sqlite3_bind_text(s, 3, plant.data(), static_cast<int>(plant.size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) {
        if (damaged(rc)) {
            // Damage under the newest rows: the file goes aside like one that
            // failed its check, and no child is restored from it.
            const std::string what = sqlite3_errmsg(db_);
            r.s = nullptr;
            error = setAsideOpen(what);
        } else {
            error = fail("cannot read the history");
        }
        return std::nullopt;
    }
    Row row;
    row.dataId = static_cast<std::uint32_t>(sqlite3_column_int64(s, 0));
    row.time = sqlite3_column_int64(s, 1);
    const void* blob = sqlite3_column_blob(s, 2);
    const int n = sqlite3_column_bytes(s, 2);
    if (blob && n > 0) {
        const auto* p = static_cast<const unsigned char*>(blob);
        row.bytes.assign(p, p + n);
    }
    return row;
}

}  // namespace hostapp
