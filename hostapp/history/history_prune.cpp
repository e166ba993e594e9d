#include "hostapp/history/history_prune.h"

#include <vector>

#include <sqlite3.h>

namespace hostapp {

namespace {

struct Reset {
    sqlite3_stmt* s;
    ~Reset() {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
    }
};

bool pragma_int(sqlite3* db, const char* sql, std::int64_t& out) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) return false;
    const bool ok = sqlite3_step(s) == SQLITE_ROW;
    if (ok) out = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return ok;
}

std::string failure(sqlite3* db, const char* what) { return std::string(what) + ": " + sqlite3_errmsg(db); }

// Deletes the rows `ids` names through `remove` (which takes the id as ?1) in
// one transaction; none of them when any fails.
bool delete_ids(sqlite3* db, sqlite3_stmt* remove, const std::vector<std::int64_t>& ids, std::string& error) {
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        error = failure(db, "cannot prune the history");
        return false;
    }
    for (const std::int64_t id : ids) {
        Reset r{remove};
        sqlite3_bind_int64(remove, 1, id);
        if (sqlite3_step(remove) != SQLITE_DONE) {
            error = failure(db, "cannot prune the history");
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            return false;
        }
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        error = failure(db, "cannot prune the history");
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
    return true;
}

// What a stored row takes besides its blob: the row's header, the other
// columns and its entry in the device index, about.
constexpr std::int64_t kRowOverhead = 40;

// Runs deleted by age to a transaction.
constexpr int kRunBatch = 20;

}  // namespace

HistoryPruner::HistoryPruner(Retention limits, int batchRows, std::chrono::milliseconds budget)
    : limits_(limits), batchRows_(batchRows < 1 ? 1 : batchRows), budget_(budget) {}

HistoryPruner::~HistoryPruner() { finalize(); }

void HistoryPruner::finalize() {
    for (sqlite3_stmt** s : {&oldest_, &newer_, &remove_, &oldestRuns_, &removeRun_}) {
        sqlite3_finalize(*s);
        *s = nullptr;
    }
    db_ = nullptr;
}

bool HistoryPruner::prepare(sqlite3* db, std::string& error) {
    if (db == db_) return true;
    finalize();
    // The oldest records after a given one, in the order they were stored (the
    // row id); whether a plant's device has a newer record than one (its index);
    // one record away.
    if (sqlite3_prepare_v2(
            db,
            "SELECT id, device, data_id, time, length(bytes), plant FROM history WHERE id > ?1 ORDER BY id"
            " LIMIT ?2",
            -1, &oldest_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(
            db, "SELECT 1 FROM history WHERE plant = ?4 AND device = ?1 AND data_id = ?2 AND id > ?3 LIMIT 1", -1,
            &newer_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, "DELETE FROM history WHERE id = ?1", -1, &remove_, nullptr) != SQLITE_OK) {
        error = failure(db, "cannot prepare the pruning of the history");
        finalize();
        return false;
    }
    // The runs, oldest first (a history without them has none to prune).
    if (sqlite3_prepare_v2(db, "SELECT id, rounds, last_time FROM history_run ORDER BY first_id LIMIT ?1", -1,
                           &oldestRuns_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, "DELETE FROM history_run WHERE id = ?1", -1, &removeRun_, nullptr) != SQLITE_OK) {
        sqlite3_finalize(oldestRuns_);
        oldestRuns_ = nullptr;
    }
    db_ = db;
    return true;
}

bool HistoryPruner::deleteRuns(sqlite3* db, bool byAge, std::int64_t cutoff, int most, long& deleted, bool& any,
                               std::string& error) {
    // A run never holds the newest record of its device: those stay rows.
    any = false;
    if (!oldestRuns_) return true;
    std::vector<std::int64_t> ids;
    long rounds = 0;
    {
        Reset r{oldestRuns_};
        sqlite3_bind_int64(oldestRuns_, 1, most);
        int rc;
        while ((rc = sqlite3_step(oldestRuns_)) == SQLITE_ROW) {
            any = true;
            if (byAge && sqlite3_column_int64(oldestRuns_, 2) >= cutoff) break;
            ids.push_back(sqlite3_column_int64(oldestRuns_, 0));
            rounds += static_cast<long>(sqlite3_column_int64(oldestRuns_, 1));
        }
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            error = failure(db, "cannot read the history");
            return false;
        }
    }
    if (ids.empty()) return true;
    if (!delete_ids(db, removeRun_, ids, error)) return false;
    deleted += rounds;
    return true;
}

bool HistoryPruner::used_bytes(sqlite3* db, std::int64_t& out, std::string& error) {
    std::int64_t pages = 0, free = 0, size = 0;
    if (!pragma_int(db, "PRAGMA page_count", pages) || !pragma_int(db, "PRAGMA freelist_count", free) ||
        !pragma_int(db, "PRAGMA page_size", size)) {
        error = failure(db, "cannot read the size of the history");
        return false;
    }
    out = (pages - free) * size;
    return true;
}

bool HistoryPruner::deleteBatch(sqlite3* db, bool byAge, std::int64_t cutoff, std::int64_t bytes, long& deleted,
                                std::string& error) {
    // Rows are stored in time order, so the old ones are at the front: the walk
    // stops at the first record that is young enough, at the batch, or (by size)
    // once the records taken free `bytes`; it passes over the few that are the
    // newest of their plant's device.
    std::vector<std::int64_t> ids;
    std::int64_t after = 0, freed = 0;
    bool more = true;
    while (more && static_cast<int>(ids.size()) < batchRows_ && (byAge || freed < bytes)) {
        Reset r{oldest_};
        sqlite3_bind_int64(oldest_, 1, after);
        sqlite3_bind_int64(oldest_, 2, batchRows_);
        int rc, seen = 0;
        while ((rc = sqlite3_step(oldest_)) == SQLITE_ROW && static_cast<int>(ids.size()) < batchRows_) {
            ++seen;
            const std::int64_t id = sqlite3_column_int64(oldest_, 0);
            after = id;
            if (byAge && sqlite3_column_int64(oldest_, 3) >= cutoff) {
                more = false;
                break;
            }
            Reset n{newer_};
            sqlite3_bind_int64(newer_, 1, sqlite3_column_int64(oldest_, 1));
            sqlite3_bind_int64(newer_, 2, sqlite3_column_int64(oldest_, 2));
            sqlite3_bind_int64(newer_, 3, id);
            const unsigned char* plant = sqlite3_column_text(oldest_, 5);
            sqlite3_bind_text(newer_, 4, plant ? reinterpret_cast<const char*>(plant) : "",
                              sqlite3_column_bytes(oldest_, 5), SQLITE_TRANSIENT);
            const int hasNewer = sqlite3_step(newer_);
            if (hasNewer == SQLITE_ROW) {
                ids.push_back(id);
                // The record's bytes and about what its row and index entry take.
                freed += sqlite3_column_int64(oldest_, 4) + kRowOverhead;
                if (!byAge && freed >= bytes) break;
            } else if (hasNewer != SQLITE_DONE) {
                error = failure(db, "cannot read the history");
                return false;
            }
        }
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            error = failure(db, "cannot read the history");
            return false;
        }
        if (rc == SQLITE_DONE && seen < batchRows_) more = false;  // the end of the table
    }
    if (ids.empty()) return true;
    if (!delete_ids(db, remove_, ids, error)) return false;
    deleted += static_cast<long>(ids.size());
    return true;
}

bool HistoryPruner::step(sqlite3* db, std::int64_t now, Step& out, std::string& error, std::int64_t besides) {
    out = Step{};
    if (!db || (limits_.keepDays <= 0 && limits_.maxBytes <= 0)) return true;
    if (!prepare(db, error)) return false;
    const Clock::time_point until = Clock::now() + budget_;
    if (limits_.keepDays > 0) {
        const std::int64_t cutoff = now - static_cast<std::int64_t>(limits_.keepDays) * 86400;
        // The runs of records all older than the cutoff, then the rows.
        for (;;) {
            const long before = out.deleted;
            bool any = false;
            if (!deleteRuns(db, true, cutoff, kRunBatch, out.deleted, any, error)) return false;
            if (out.deleted == before) break;
            if (Clock::now() >= until) {
                out.withinLimits = false;
                return true;
            }
        }
        for (;;) {
            const long before = out.deleted;
            if (!deleteBatch(db, true, cutoff, 0, out.deleted, error)) return false;
            if (out.deleted - before < batchRows_) break;  // nothing older left to take
            if (Clock::now() >= until) {
                out.withinLimits = false;
                return true;
            }
        }
    }
    if (limits_.maxBytes > 0) {
        for (;;) {
            std::int64_t used = 0;
            if (!used_bytes(db, used, error)) return false;
            used += besides;
            if (used <= limits_.maxBytes) break;
            const long before = out.deleted;
            // The oldest records are those of the runs: a run at a time while
            // there are any, then the rows.
            bool runs = false;
            if (!deleteRuns(db, false, 0, 1, out.deleted, runs, error)) return false;
            if (!runs && !deleteBatch(db, false, 0, used - limits_.maxBytes, out.deleted, error)) return false;
            if (out.deleted == before) break;  // only the newest of each device is left
            if (Clock::now() >= until) {
                out.withinLimits = false;
                return true;
            }
        }
    }
    return true;
}

}  // namespace hostapp
