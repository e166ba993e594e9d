// The alarm transitions waiting for the broker, and the alarms known to be
// active, in a SQLite database: a table of the history database, or a file of
// its own. Transitions are delivered in the order of their id and removed when
// the broker has acknowledged them; the oldest go first when the outbox is full.
// Only the MQTT thread uses it once polling runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hostapp/events/alarm_tracker.h"

struct sqlite3;
struct sqlite3_stmt;

namespace hostapp {

class Outbox {
public:
    Outbox() = default;
    ~Outbox();
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    // Opens or creates the tables; ":memory:" keeps them in memory.
    bool open(const std::string& path, std::string& error);
    bool isOpen() const { return db_ != nullptr; }
    void close();

    struct Item {
        std::string topic;
        std::string payload;
        AlarmChange change;  // applied to the active alarms in the same transaction
    };
    // Appends the items, then drops the oldest transitions beyond `max`; how many
    // were dropped goes to `dropped`. All or nothing.
    bool append(const std::vector<Item>& items, std::size_t max, std::size_t& dropped, std::string& error);

    struct Row {
        std::int64_t id = 0;
        std::string topic;
        std::string payload;
        bool sent = false;  // handed to a broker before, maybe received
    };
    // Up to `limit` transitions with an id above `after`, oldest first.
    bool next(std::int64_t after, std::size_t limit, std::vector<Row>& out, std::string& error);
    bool markSent(const std::vector<std::int64_t>& ids, std::string& error);
    bool remove(const std::vector<std::int64_t>& ids, std::string& error);
    std::size_t size() const { return size_; }
    // The id of the newest transition ever stored (0: none).
    std::int64_t lastId() const { return lastId_; }

    // The alarms of a plant known to be active when the last run ended.
    bool activeAlarms(const std::string& plant, std::vector<AlarmTracker::Active>& out, std::string& error);

private:
    std::string fail(const char* what);
    bool exec(const char* sql);
    bool forIds(sqlite3_stmt* s, const std::vector<std::int64_t>& ids, const char* what, std::string& error);

    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* dropOldest_ = nullptr;
    sqlite3_stmt* next_ = nullptr;
    sqlite3_stmt* markSent_ = nullptr;
    sqlite3_stmt* remove_ = nullptr;
    sqlite3_stmt* raise_ = nullptr;
    sqlite3_stmt* clear_ = nullptr;
    sqlite3_stmt* active_ = nullptr;
    std::size_t size_ = 0;
    std::int64_t lastId_ = 0;
    std::string path_;
};

}  // namespace hostapp
