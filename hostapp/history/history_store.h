// History of published blobs in a SQLite database.
//
// One row per saved blob: the plant's name ("" for a configuration of one plant
// without a name), the device's data id, the data id the blob is published
// under, the time (seconds since the epoch) and the bytes. A history written
// before plants had names gets the column, every old row the plant "". Rows are
// only appended, a batch in one transaction; at start-up each child is restored
// from its plant's newest row. Every statement is prepared once with bound
// parameters.
//
// Opening checks the file first. A file that is not a database (another file
// given by mistake, a log, one byte) is refused and never written to. A database
// that fails its quick check is set aside under a name with the time in it and a
// new one is started: nothing is appended to a damaged file. A database locked by
// another program, or one that cannot be created for want of space, is opened
// later, at the first write that finds it usable. A new database is made
// without rights for others.
//
// Before each write the path is looked at again: a file put in the history's
// place, or the history removed, is told once and the path opened anew with the
// checks of the start, so that nothing is written into a file no longer there.
// After each write, and after a failed one, the write-ahead log is put back into
// the database, and cut when it has grown past a bound; the log counts toward
// the size limit.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hostapp/history/history_prune.h"
#include "hostapp/history/history_writer.h"

struct sqlite3;
struct sqlite3_stmt;

namespace hostapp {

class HistoryStore : public BlobStore {
public:
    HistoryStore() = default;
    ~HistoryStore() override;
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    enum class Open {
        Ready,    // open; `message` may tell of a damaged file set aside
        Later,    // not usable now (locked, no room): opened at a later write
        Refused,  // not a database, or no such place: never written to
    };
    // Opens or creates the database. `message` is one line for every result but a
    // plain Ready.
    Open open(const std::string& path, std::string& message);
    bool isOpen() const { return db_ != nullptr; }
    void close();

    // BlobStore: all the blobs in one transaction.
    bool write(const std::vector<StoredBlob>& blobs, Clock::time_point deadline, std::string& error) override;
    std::string name() const override { return "history " + path_; }
    std::string takeReport() override;
    // Deletes the oldest records beyond the retention limits, a bounded step.
    bool tidy(std::string& error) override;
    // The limits the history keeps itself within (none until set).
    void setRetention(const Retention& limits);

    // One blob of a plant on its own (a transaction of one).
    bool append(const std::string& plant, std::uint32_t device, std::uint32_t dataId, std::int64_t time,
                const unsigned char* bytes, std::size_t length, std::string& error);
    // The same for the plant "".
    bool append(std::uint32_t device, std::uint32_t dataId, std::int64_t time, const unsigned char* bytes,
                std::size_t length, std::string& error) {
        return append(std::string(), device, dataId, time, bytes, length, error);
    }

    struct Row {
        std::uint32_t dataId = 0;
        std::int64_t time = 0;
        std::vector<unsigned char> bytes;
    };
    // The newest row of a plant's device, restricted to one publication data id
    // unless it is 0; nothing when there is none. A read failure is reported in
    // `error`.
    std::optional<Row> newest(const std::string& plant, std::uint32_t device, std::uint32_t dataId, std::string& error);
    std::optional<Row> newest(std::uint32_t device, std::uint32_t dataId, std::string& error) {
        return newest(std::string(), device, dataId, error);
    }

    // How long a write waits at most for another program's lock (ms).
    void setBusyWait(int ms) { busyWaitMs_ = ms; }

private:
    // Opens path_, waiting up to `waitMs` for another program's lock.
    Open reopen(std::string& message, int waitMs);
    // Opens the file as it is; `rc` is SQLite's code of what failed.
    bool openFile(std::string& error, int& rc, int waitMs);
    // Moves a damaged database (and its journal) aside; the name it now has.
    bool setAside(std::string& asideName, std::string& error);
    std::string fail(const char* what) const;
    // Whether the path still names the file in hand; what is to be told if not.
    bool sameFile(std::string& told) const;
    // The file in hand, no longer at the path, is let go: its log put back into
    // it where it can be, and the names of its log and shared memory freed for
    // the file now at the path.
    void leaveFile(Clock::time_point deadline);
    // Which files the log and the shared memory beside the path are now.
    void noteCompanions();
    // The log back into the database, within the deadline.
    void checkpoint(Clock::time_point deadline);
    // How large the log may grow before a checkpoint cuts it back.
    std::int64_t logBound() const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* newestOfId_ = nullptr;
    sqlite3_stmt* newestAny_ = nullptr;
    std::string path_;
    bool openLater_ = false;  // open() said Later: write() opens it
    bool keepTrying_ = false;  // the history was replaced: what is there now is tried at every write
    std::string report_;      // what a later open had to tell
    std::unique_ptr<HistoryPruner> pruner_;
    int busyWaitMs_ = 1000;
    std::int64_t maxBytes_ = 0;  // the size limit of the retention, 0: none
    dev_t dev_ = 0;              // the file in hand
    ino_t ino_ = 0;
    using FileId = std::pair<dev_t, ino_t>;
    FileId logId_{}, shmId_{};   // its log and shared memory, as last seen
};

}  // namespace hostapp
