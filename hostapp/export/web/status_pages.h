// The status page on the metrics listener: `/` the plant now, `/history` plots
// of the stored records, `/api/now` and `/api/history` the JSON they read, and
// the charting library from where Debian installs it. Everything is read-only:
// no request changes the plant, the configuration or the history.
//
// A history request reads the database on its own read-only connection, on the
// listener's thread, never the polling's; at most `historyReaders` run at once,
// and a period may be at most `maxPeriodS` long.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "hostapp/history/history_series.h"
#include "hostapp/export/web/http_listener.h"
#include "kit/time_text.h"

namespace hostapp {

class StatusBoard;

// Where Debian's libjs-chart.js puts the library.
constexpr const char* kChartJsPath = "/usr/share/javascript/chart.js/chart.min.js";

struct StatusPageSettings {
    std::string chartJs = kChartJsPath;
    history_series::Limits limits;
    int historyReaders = 2;
    std::int64_t maxPeriodS = 31 * 86400;
    std::int64_t defaultPeriodS = 86400;
};

// The query of /api/history: plant (needed when there are several), device (a
// data id, needed), type (zemp-ac, zemp-dc, zemp-rc; default every type the
// device has), since and until (seconds since the epoch, or a time as zemp-blob
// takes it: "2026-12-18T13:04:35Z"; default the last day). False with what is
// wrong, for a 400.
bool parse_history_query(const std::string& query, std::int64_t nowS, const std::vector<std::string>& plants,
                         const StatusPageSettings& settings, history_series::Query& out, std::string& error);

class StatusPages {
public:
    StatusPages(StatusBoard& board, StatusPageSettings settings = StatusPageSettings{}, WallClock wall = wall_ms_now);

    // The history database the pages read ("" none); any thread.
    void setHistory(const std::string& path);
    // Before the listener starts.
    void addRoutes(HttpListener& listener);

    HttpListener::Response now() const;
    HttpListener::Response history(const HttpListener::Request& request);
    HttpListener::Response chartJs() const;
    // One of the built-in files; 404 for a name there is none of.
    static HttpListener::Response file(const std::string& name, const char* contentType);

private:
    StatusBoard& board_;
    StatusPageSettings settings_;
    WallClock wall_;
    mutable std::mutex historyMutex_;
    std::string historyPath_;
    std::atomic<int> readers_{0};
};

}  // namespace hostapp
