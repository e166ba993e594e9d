// The site's alarm severities as every outlet reads them: one immutable table,
// replaced whole when a reload brings other severities. The plants' threads, the
// listener's and the exports' read it at once; a reader takes the table in use
// and keeps it for as long as it reads, so that a reload never changes a table
// under it.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "records/alarm_severity.h"

namespace hostapp {

class SeverityTable {
public:
    using Table = std::shared_ptr<const records::AlarmSeverities>;

    SeverityTable() : table_(std::make_shared<const records::AlarmSeverities>()) {}
    SeverityTable(const SeverityTable&) = delete;
    SeverityTable& operator=(const SeverityTable&) = delete;

    // The table in use now; any thread.
    Table now() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return table_;
    }
    // Another table in use from now on; any thread. The one it replaces goes
    // once its last reader lets it go.
    void set(records::AlarmSeverities s) {
        Table next = std::make_shared<const records::AlarmSeverities>(std::move(s));
        std::lock_guard<std::mutex> lock(mutex_);
        table_.swap(next);
    }

private:
    mutable std::mutex mutex_;
    Table table_;
};

}  // namespace hostapp
