/*
 * Stores blobs as rows of one SQLite table and reads back the newest row of a device. open()
 * connects, probes the file, creates the table and prepares three statements; append() and
 * newest() then bind, step and reset those same statements. A non-null db_ marks the store as
 * open, and a failed open() ends in close(), so no half-open state remains.
 */
#include "hostapp/history_store.h"

#include <sqlite3.h>

namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS history ("
    " id INTEGER PRIMARY KEY,"
    " device INTEGER NOT NULL,"
    " data_id INTEGER NOT NULL,"
    " time INTEGER NOT NULL,"
    " bytes BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS history_device ON history(device, data_id, id);";

// Resets a statement and clears its bindings when the scope ends.
struct Reset {
    sqlite3_stmt* s;
    ~Reset() {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
    }
};

}  // namespace

HistoryStore::~HistoryStore() { close(); }

// Reads the connection's last error, so it has to run before close() or another SQLite call
// replaces that error. A null db_ after an attempt to open means SQLite could not even allocate
// the handle.
std::string HistoryStore::fail(const char* what) {
    return "history " + path_ + ": " + what + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
}

bool HistoryStore::open(const std::string& path, std::string& error) {
    close();
    path_ = path;
    const int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                   nullptr);
    // SQLite normally hands back a handle even when opening fails, so close() is still needed here
    // to release it.
    if (rc != SQLITE_OK) {
        error = fail("cannot open");
        close();
        return false;
    }
    sqlite3_busy_timeout(db_, 2000);
    // A file that is not a database (or whose schema is damaged) fails here, before
    // anything is written to it. Damage further in shows when a row is read or added.
    char* message = nullptr;
    if (sqlite3_exec(db_, "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, &message) != SQLITE_OK) {
        error = fail("not a usable database");
        sqlite3_free(message);
        close();
        return false;
    }
    if (sqlite3_exec(db_, kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
        error = fail("cannot create the history table");
        sqlite3_free(message);
        close();
        return false;
    }
    // IF NOT EXISTS accepts a history table that is already there, whatever its columns. Preparing
    // the statements catches a mismatch: a table without a time column, say, is refused here
    // rather than at the first append.
    if (sqlite3_prepare_v2(db_, "INSERT INTO history(device, data_id, time, bytes) VALUES (?1, ?2, ?3, ?4)", -1,
                           &insert_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_,
                           "SELECT data_id, time, bytes FROM history WHERE device = ?1 AND data_id = ?2"
                           " ORDER BY id DESC LIMIT 1",
                           -1, &newestOfId_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_, "SELECT data_id, time, bytes FROM history WHERE device = ?1 ORDER BY id DESC LIMIT 1",
                           -1, &newestAny_, nullptr) != SQLITE_OK) {
        error = fail("unexpected table layout");
        close();
        return false;
    }
    return true;
}

void HistoryStore::close() {
    // Statements go before the connection: sqlite3_close refuses to close while one is still
    // unfinalized. Finalizing null does nothing, so this also works after a partly failed open()
    // and when called twice.
    for (sqlite3_stmt** s : {&insert_, &newestOfId_, &newestAny_}) {
        sqlite3_finalize(*s);
        *s = nullptr;
    }
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
}

bool HistoryStore::append(std::uint32_t device, std::uint32_t dataId, std::int64_t time, const unsigned char* bytes,
                          std::size_t length, std::string& error) {
    if (!db_) {
        error = "history is not open";
        return false;
    }
    // Resets on both returns, but only after fail() has built its text from the error of the step.
    Reset r{insert_};
    sqlite3_bind_int64(insert_, 1, device);
    sqlite3_bind_int64(insert_, 2, dataId);
    sqlite3_bind_int64(insert_, 3, time);
    // A null pointer would be bound as SQL NULL, which the NOT NULL column rejects, so an empty
    // blob gets a non-null pointer with length 0.
    sqlite3_bind_blob64(insert_, 4, length ? bytes : reinterpret_cast<const unsigned char*>(""), length,
                        SQLITE_TRANSIENT);
    if (sqlite3_step(insert_) != SQLITE_DONE) {
        error = fail("cannot store a blob");
        return false;
    }
    return true;
}

// Newest means the highest id, so the last row inserted, whatever its time says. A closed store
// and a missing row both return nothing and leave error untouched; a caller that must tell a read
// failure apart passes error in empty.
std::optional<HistoryStore::Row> HistoryStore::newest(std::uint32_t device, std::uint32_t dataId, std::string& error) {
    if (!db_) return std::nullopt;
    sqlite3_stmt* s = dataId ? newestOfId_ : newestAny_;
    Reset r{s};
    sqlite3_bind_int64(s, 1, device);
    if (dataId) sqlite3_bind_int64(s, 2, dataId);
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) {
        error = fail("cannot read the history");
        return std::nullopt;
    }
    Row row;
    row.dataId = static_cast<std::uint32_t>(sqlite3_column_int64(s, 0));
    row.time = sqlite3_column_int64(s, 1);
    // SQLite owns this memory and may release it at the next step or reset, so the bytes are
    // copied before r goes out of scope. A zero-length blob comes back as a null pointer and
    // leaves row.bytes empty.
    const void* blob = sqlite3_column_blob(s, 2);
    const int n = sqlite3_column_bytes(s, 2);
    if (blob && n > 0) {
        const auto* p = static_cast<const unsigned char*>(blob);
        row.bytes.assign(p, p + n);
    }
    return row;
}
