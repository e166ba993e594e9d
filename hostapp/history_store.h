// History of published blobs in a SQLite database.
//
// One row per saved blob: the device's data id, the data id the blob is published
// under, the time (seconds since the epoch) and the bytes. Rows are only appended;
// at start-up each child is restored from its newest row. Every statement is
// prepared once with bound parameters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

class HistoryStore {
public:
    HistoryStore() = default;
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    // Opens or creates the database; false with the reason for a file that cannot
    // be opened or is not a usable database (nothing is changed in such a file).
    bool open(const std::string& path, std::string& error);
    bool isOpen() const { return db_ != nullptr; }
    void close();

    bool append(std::uint32_t device, std::uint32_t dataId, std::int64_t time, const unsigned char* bytes,
                std::size_t length, std::string& error);

    struct Row {
        std::uint32_t dataId = 0;
        std::int64_t time = 0;
        std::vector<unsigned char> bytes;
    };
    // The newest row of a device, restricted to one publication data id unless it
    // is 0; nothing when there is none. A read failure is reported in `error`.
    std::optional<Row> newest(std::uint32_t device, std::uint32_t dataId, std::string& error);

private:
    std::string fail(const char* what);

    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* newestOfId_ = nullptr;
    sqlite3_stmt* newestAny_ = nullptr;
    std::string path_;
};
