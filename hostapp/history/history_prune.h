// Keeping the history within its limits: records older than "history_keep_days"
// and, while the records take more room than "history_max_mb", the oldest ones
// are deleted, a small batch to a transaction, so that a writer or a reader of
// the database never waits long for it. The newest record of every device (and
// data id) of every plant is never deleted, whatever its age, so that a restart always finds
// one to restore from.
//
// Records packed into runs (history_store.h) go a run at a time, the oldest
// first: by age once every record of the run is older than the limit.
//
// Deleted records leave their pages free inside the file for the records that
// come after them: the file grows to about the size limit and stays there.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace hostapp {

struct Retention {
    int keepDays = 90;                    // 0: no age limit
    std::int64_t maxBytes = 256LL << 20;  // 0: no size limit
};

class HistoryPruner {
public:
    using Clock = std::chrono::steady_clock;

    explicit HistoryPruner(Retention limits, int batchRows = 200,
                           std::chrono::milliseconds budget = std::chrono::milliseconds(100));
    ~HistoryPruner();
    HistoryPruner(const HistoryPruner&) = delete;
    HistoryPruner& operator=(const HistoryPruner&) = delete;

    struct Step {
        long deleted = 0;          // records deleted by this step
        bool withinLimits = true;  // false: more to delete at the next step
    };
    // Deletes batches of the oldest records beyond the limits, `now` being the
    // time in seconds since the epoch, until the history is within them or the
    // step's time budget is spent. False, with the reason, when the database
    // fails (what was deleted before stays deleted).
    // `besides` is room the history takes outside its pages (its write-ahead
    // log), counted toward the size limit.
    bool step(sqlite3* db, std::int64_t now, Step& out, std::string& error, std::int64_t besides = 0);
    // Lets go of the database's statements (before it is closed).
    void forget() { finalize(); }

    // The bytes the records take: the file's pages less the free ones.
    static bool used_bytes(sqlite3* db, std::int64_t& out, std::string& error);

private:
    bool prepare(sqlite3* db, std::string& error);
    void finalize();
    // One batch: the oldest records that may go, by age those older than
    // `cutoff`, by size enough of them to free about `bytes`; false on a
    // database failure.
    bool deleteBatch(sqlite3* db, bool byAge, std::int64_t cutoff, std::int64_t bytes, long& deleted,
                     std::string& error);
    // The oldest runs of records, at most `most`, by age only those whose every
    // record is older than `cutoff`; `any` says whether there are runs at all.
    bool deleteRuns(sqlite3* db, bool byAge, std::int64_t cutoff, int most, long& deleted, bool& any,
                    std::string& error);

    Retention limits_;
    int batchRows_;
    std::chrono::milliseconds budget_;
    sqlite3* db_ = nullptr;  // the statements' database
    sqlite3_stmt* oldest_ = nullptr;
    sqlite3_stmt* newer_ = nullptr;
    sqlite3_stmt* remove_ = nullptr;
    sqlite3_stmt* oldestRuns_ = nullptr;
    sqlite3_stmt* removeRun_ = nullptr;
};

}  // namespace hostapp
