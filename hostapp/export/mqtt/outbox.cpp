/*
 * Stores alarm transitions in SQLite until they are delivered, together with a table of the active
 * alarms that append() updates in the same transaction. open() prepares the statements that the
 * other methods share, and close() undoes it, also after an open() that failed halfway. Rows are
 * read by rising id with next(), flagged by markSent() and deleted by remove(). size_ and lastId_
 * mirror the table in memory and change only after a commit.
 */
#include "hostapp/export/mqtt/outbox.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace hostapp {

namespace {

// AUTOINCREMENT keeps SQLite from giving the id of a deleted row to a new one, so ids keep rising
// and "id above the last one read" finds the newer rows. The key of alarm_active takes in every
// column that clear_ compares, so a clear removes one row at most.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS mqtt_outbox ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " topic TEXT NOT NULL,"
    " payload TEXT NOT NULL,"
    " sent INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS alarm_active ("
    " plant TEXT NOT NULL, type TEXT NOT NULL, device INTEGER NOT NULL, kind INTEGER NOT NULL,"
    " key TEXT NOT NULL, alarm_id TEXT NOT NULL, text TEXT NOT NULL, name TEXT NOT NULL,"
    " raised INTEGER NOT NULL,"
    " PRIMARY KEY (plant, type, device, kind, key, alarm_id, text));";

// Readies a shared statement for its next use on every way out of a scope. SQLite refuses to bind
// to a statement that has been stepped and not reset, and clearing the bindings keeps old values
// out of the next run.
struct Reset {
    sqlite3_stmt* s;
    ~Reset() {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
    }
};

void bind_text(sqlite3_stmt* s, int i, const std::string& v) {
    // The length is passed, so a zero byte does not cut the text. An empty string is bound as
    // empty text, not as NULL, which the NOT NULL columns would reject. SQLITE_TRANSIENT makes
    // SQLite take its own copy.
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

std::string column_text(sqlite3_stmt* s, int i) {
    // The text is fetched before its byte count, since fetching may convert the value and change
    // the count.
    const unsigned char* t = sqlite3_column_text(s, i);
    return t ? std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(s, i)))
             : std::string();
}

// A new outbox is made without rights for others, whatever the umask: it holds
// the alarms on their way. Its log and shared-memory files take its rights.
void create_private(const std::string& path) {
    if (path.empty() || path == ":memory:") return;
    struct stat st {};
    // An existing file keeps its rights, and lstat counts a symbolic link as existing even if its
    // target is gone. When the file cannot be made here, sqlite3_open_v2 still tries and reports
    // the error.
    if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd >= 0) ::close(fd);
}

}  // namespace

Outbox::~Outbox() { close(); }

std::string Outbox::fail(const char* what) {
    // A null handle after a failed open means that SQLite could not allocate one, so there is no
    // message to ask it for.
    return "outbox " + path_ + ": " + what + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
}

bool Outbox::exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

bool Outbox::open(const std::string& path, std::string& error) {
    close();
    path_ = path;
    create_private(path);
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        error = fail("cannot open");
        // SQLite usually returns a handle even when opening fails, and it has to be closed. The
        // error text is read first, because it comes from that handle.
        close();
        return false;
    }
    // Another connection's lock is waited for up to two seconds before a statement fails as busy.
    sqlite3_busy_timeout(db_, 2000);
    // Opening does not read the file yet. This first query does, and so finds a file that is no
    // database.
    if (!exec("SELECT count(*) FROM sqlite_master;")) {
        error = fail("not a usable database");
        close();
        return false;
    }
    // A commit survives the process being killed; the journal is synced less often.
    exec("PRAGMA synchronous=NORMAL;");
    if (!exec(kSchema)) {
        error = fail("cannot create the outbox tables");
        close();
        return false;
    }
    const struct {
        sqlite3_stmt** s;
        const char* sql;
    } statements[] = {
        {&insert_, "INSERT INTO mqtt_outbox(topic, payload) VALUES (?1, ?2)"},
        {&dropOldest_, "DELETE FROM mqtt_outbox WHERE id IN (SELECT id FROM mqtt_outbox ORDER BY id LIMIT ?1)"},
        {&next_, "SELECT id, topic, payload, sent FROM mqtt_outbox WHERE id > ?1 ORDER BY id LIMIT ?2"},
        {&markSent_, "UPDATE mqtt_outbox SET sent = 1 WHERE id = ?1"},
        {&remove_, "DELETE FROM mqtt_outbox WHERE id = ?1"},
        {&raise_,
         "INSERT OR REPLACE INTO alarm_active(plant, type, device, kind, key, alarm_id, text, name, raised)"
         " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"},
        {&clear_,
         "DELETE FROM alarm_active WHERE plant = ?1 AND type = ?2 AND device = ?3 AND kind = ?4 AND key = ?5"
         " AND alarm_id = ?6 AND text = ?7"},
        {&active_,
         "SELECT type, device, kind, key, alarm_id, text, name, raised FROM alarm_active WHERE plant = ?1"
         " ORDER BY raised"},
    };
    // The schema leaves an existing table as it is, so one that lacks a column named here is
    // noticed when its statement is prepared.
    for (const auto& st : statements) {
        if (sqlite3_prepare_v2(db_, st.sql, -1, st.s, nullptr) != SQLITE_OK) {
            error = fail("unexpected table layout");
            close();
            return false;
        }
    }
    sqlite3_stmt* count = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT count(*), coalesce(max(id), 0) FROM mqtt_outbox", -1, &count, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(count) == SQLITE_ROW) {
        size_ = static_cast<std::size_t>(sqlite3_column_int64(count, 0));
        lastId_ = sqlite3_column_int64(count, 1);
    }
    sqlite3_finalize(count);
    return true;
}

void Outbox::close() {
    // The statements go first, because sqlite3_close refuses a connection that still has some.
    // Finalizing null does nothing, so close() can run twice or after only some were prepared.
    for (sqlite3_stmt** s : {&insert_, &dropOldest_, &next_, &markSent_, &remove_, &raise_, &clear_, &active_}) {
        sqlite3_finalize(*s);
        *s = nullptr;
    }
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
    size_ = 0;
    lastId_ = 0;
}

bool Outbox::append(const std::vector<Item>& items, std::size_t max, std::size_t& dropped, std::string& error) {
    dropped = 0;
    if (!db_) {
        error = "outbox is not open";
        return false;
    }
    // Takes the write lock at once, so a busy database shows here and not halfway through the
    // items.
    if (!exec("BEGIN IMMEDIATE")) {
        error = fail("cannot store transitions");
        return false;
    }
    bool ok = true;
    std::int64_t lastId = lastId_;
    for (const Item& item : items) {
        {
            Reset r{insert_};
            bind_text(insert_, 1, item.topic);
            bind_text(insert_, 2, item.payload);
            ok = sqlite3_step(insert_) == SQLITE_DONE;
        }
        if (!ok) break;
        // Read before the next statement: raising an alarm also inserts a row, into alarm_active,
        // and would replace this value.
        lastId = sqlite3_last_insert_rowid(db_);
        const AlarmChange& c = item.change;
        // Both statements number their first seven parameters alike, so the binding is shared;
        // only raise_ has the eighth and ninth.
        sqlite3_stmt* s = c.raised ? raise_ : clear_;
        Reset r{s};
        bind_text(s, 1, c.plant);
        bind_text(s, 2, c.deviceType);
        sqlite3_bind_int64(s, 3, c.device);
        sqlite3_bind_int(s, 4, c.kind);
        bind_text(s, 5, c.key);
        bind_text(s, 6, c.alarmId);
        bind_text(s, 7, c.text);
        if (c.raised) {
            bind_text(s, 8, c.name);
            sqlite3_bind_int64(s, 9, c.raisedMs);
        }
        ok = sqlite3_step(s) == SQLITE_DONE;
        if (!ok) break;
    }
    std::size_t over = 0;
    // With 98 stored, 5 new and max 100, over is 3: the three lowest ids go and 100 remain. If the
    // new items alone exceed max, the oldest of them go too. alarm_active is not trimmed, so a
    // dropped event still counts for the active alarms.
    if (ok && size_ + items.size() > max) {
        over = size_ + items.size() - max;
        Reset r{dropOldest_};
        sqlite3_bind_int64(dropOldest_, 1, static_cast<sqlite3_int64>(over));
        ok = sqlite3_step(dropOldest_) == SQLITE_DONE;
        if (ok) over = static_cast<std::size_t>(sqlite3_changes(db_));
    }
    if (!ok || !exec("COMMIT")) {
        // The message is taken before the rollback, which would replace it. A failed COMMIT can
        // leave the transaction open, so it needs the rollback as well.
        error = fail("cannot store transitions");
        exec("ROLLBACK");
        return false;
    }
    size_ = size_ + items.size() - over;
    lastId_ = lastId;
    dropped = over;
    return true;
}

// A closed outbox gives no rows and counts as success, as it does in forIds() and activeAlarms().
// To go on reading, the caller passes the last id it got as `after`.
bool Outbox::next(std::int64_t after, std::size_t limit, std::vector<Row>& out, std::string& error) {
    out.clear();
    if (!db_) return true;
    Reset r{next_};
    sqlite3_bind_int64(next_, 1, after);
    sqlite3_bind_int64(next_, 2, static_cast<sqlite3_int64>(limit));
    int rc;
    while ((rc = sqlite3_step(next_)) == SQLITE_ROW)
        out.push_back(Row{sqlite3_column_int64(next_, 0), column_text(next_, 1), column_text(next_, 2),
                          sqlite3_column_int(next_, 3) != 0});
    if (rc != SQLITE_DONE) {
        error = fail("cannot read transitions");
        return false;
    }
    return true;
}

bool Outbox::forIds(sqlite3_stmt* s, const std::vector<std::int64_t>& ids, const char* what, std::string& error) {
    if (!db_ || ids.empty()) return true;
    if (!exec("BEGIN IMMEDIATE")) {
        error = fail(what);
        return false;
    }
    std::size_t changed = 0;
    for (std::int64_t id : ids) {
        Reset r{s};
        sqlite3_bind_int64(s, 1, id);
        if (sqlite3_step(s) != SQLITE_DONE) {
            error = fail(what);
            exec("ROLLBACK");
            return false;
        }
        // Counts the rows really touched: with ids 4 and 5, where append() has already dropped 4,
        // this adds up to 1.
        changed += static_cast<std::size_t>(sqlite3_changes(db_));
    }
    if (!exec("COMMIT")) {
        error = fail(what);
        exec("ROLLBACK");
        return false;
    }
    // Only deleting changes the number of rows. The min keeps the unsigned size from wrapping
    // below zero.
    if (s == remove_) size_ -= std::min(size_, changed);
    return true;
}

bool Outbox::markSent(const std::vector<std::int64_t>& ids, std::string& error) {
    return forIds(markSent_, ids, "cannot note a sent transition", error);
}

bool Outbox::remove(const std::vector<std::int64_t>& ids, std::string& error) {
    return forIds(remove_, ids, "cannot remove a delivered transition", error);
}

bool Outbox::activeAlarms(const std::string& plant, std::vector<AlarmTracker::Active>& out, std::string& error) {
    out.clear();
    if (!db_) return true;
    Reset r{active_};
    bind_text(active_, 1, plant);
    int rc;
    while ((rc = sqlite3_step(active_)) == SQLITE_ROW) {
        AlarmTracker::Active a;
        a.deviceType = column_text(active_, 0);
        a.device = static_cast<unsigned>(sqlite3_column_int64(active_, 1));
        a.kind = sqlite3_column_int(active_, 2);
        a.key = column_text(active_, 3);
        a.alarmId = column_text(active_, 4);
        a.text = column_text(active_, 5);
        a.name = column_text(active_, 6);
        a.raisedMs = sqlite3_column_int64(active_, 7);
        out.push_back(std::move(a));
    }
    if (rc != SQLITE_DONE) {
        error = fail("cannot read the active alarms");
        return false;
    }
    return true;
}

}  // namespace hostapp
