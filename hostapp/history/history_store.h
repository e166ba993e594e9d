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
// given by mistake, a log, one byte) is refused and never written to. At opening
// only what a start reads is checked: the header, the schema and the newest rows;
// a database damaged there is set aside under a name with the time in it and a
// new one is started: nothing is appended to a damaged file. The rest of the file
// (every row and every index entry) is read afterwards, a bounded step at each
// tidy(), in the writer's idle time; damage found then sets the file aside the
// same way, and the next write starts a new one. A database locked by another
// program, or one that cannot be created for want of space, is opened later, at
// the first write that finds it usable.
//
// Rows are appended to "history". Once a plant's device has twice `runRounds`
// rows of a data id there, tidy() packs the oldest `runRounds` of them (fewer
// when they pass 64 KB) into one row of "history_run" (see history_export.h),
// so that a history of months fits in a few times the room of its changes; the
// newest rows stay as they are, and the children are restored from them. The
// file's format is 2 (PRAGMA user_version); a file of format 1, rows only, is
// read as it is and packed from its first opening on, a bounded step at a time.
// A new database is made without rights for others.
//
// Before each write the path is looked at again: a file put in the history's
// place, or the history removed, is told once and the path opened anew with the
// checks of the start, so that nothing is written into a file no longer there.
// After each write, and after a failed one, the write-ahead log is put back into
// the database, and cut when it has grown past a bound; the log counts toward
// the size limit.
#pragma once

#include <sys/types.h>

#include <chrono>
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

class HistoryCheck;
namespace history_export {
class RunEncoder;
}

class HistoryStore : public BlobStore {
public:
    HistoryStore();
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
    // A bounded step of the check of the whole file while one is left, then of
    // deleting the oldest records beyond the retention limits.
    bool tidy(std::string& error) override;
    // Whether the whole file has been read since it was opened.
    bool checked() const;
    // How long one step of that check, or of packing runs, works at most.
    void setCheckStep(std::chrono::milliseconds budget) { checkBudget_ = budget; }
    // The records of a run (720: an hour at 5 s).
    void setRunRounds(int rounds) { runRounds_ = rounds < 1 ? 1 : rounds; }
    // Whether the last pass over the plants' devices found nothing to pack.
    bool packed() const { return packedAll_; }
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
    // What a start reads, read once at opening: the schema and the newest rows.
    // SQLite's code of what failed, and what it said.
    int checkStart(std::string& verdict);
    // A bounded step of the check of the rest; damage found sets the file aside.
    bool checkStep(std::string& error);
    // Damage found after opening: the file is closed and set aside, the next
    // write starts a new one. `found` says where; the result is the one line told.
    std::string setAsideOpen(const std::string& found);
    // A bounded step of packing the oldest rows of each device into runs.
    bool packStep(std::string& error);
    // Packs one run of the group at the cursor when it has rows enough; `made`
    // says whether it did. SQLite's code of what failed.
    int packRun(bool& made);

    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* newestOfId_ = nullptr;
    sqlite3_stmt* newestAny_ = nullptr;
    std::string path_;
    bool openLater_ = false;   // open() said Later: write() opens it
    bool keepTrying_ = false;  // the history was replaced: what is there now is tried at every write
    std::string report_;       // what a later open had to tell
    std::unique_ptr<HistoryPruner> pruner_;
    std::unique_ptr<HistoryCheck> check_;  // the rest of the file, read bit by bit
    std::chrono::milliseconds checkBudget_{50};
    int runRounds_ = 720;
    std::unique_ptr<history_export::RunEncoder> encoder_;  // made at the first run
    // Packing: the plant, device and data id of the group at the cursor.
    bool inGroup_ = false, haveGroup_ = false, madeInPass_ = false, packedAll_ = false;
    std::string groupPlant_;
    std::int64_t groupDevice_ = 0, groupDataId_ = 0;
    int busyWaitMs_ = 1000;
    std::int64_t maxBytes_ = 0;  // the size limit of the retention, 0: none
    dev_t dev_ = 0;              // the file in hand
    ino_t ino_ = 0;
    using FileId = std::pair<dev_t, ino_t>;
    FileId logId_{}, shmId_{};  // its log and shared memory, as last seen
};

}  // namespace hostapp
