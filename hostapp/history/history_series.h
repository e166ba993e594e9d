// A period of one device's stored records as series to plot: every value with a
// unit (volts, amperes, hertz) of the header and of each unit record, and where
// the record's alarms were raised and cleared from one stored record to the
// next. This is the JSON of the status page's /api/history.
//
// Memory is bounded whatever the period holds: a series carries at most
// `maxPoints` points, fewer when a record has so many units that its series
// together would pass `maxTotalPoints`. When a period holds more records, they
// are taken in runs of consecutive records and each run gives its lowest and
// highest value, so a short dip or peak still shows. At most `maxChanges` alarm
// changes are listed; the count of the rest is given. The database is read in
// short statements, so that the history's writer is never held up for long.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace hostapp {

namespace history_series {

struct Query {
    std::string plant;         // the plant's name; "" the unnamed plant of a one-plant configuration
    std::uint32_t device = 0;  // the device's data id
    std::string type;          // "zemp-ac", "zemp-dc", "zemp-rc"; empty: every type the device has
    std::int64_t since = 0;    // seconds since the epoch, inclusive
    std::int64_t until = 0;    // exclusive
};

struct Limits {
    std::size_t maxPoints = 2000;
    std::size_t maxTotalPoints = 100000;
    std::size_t maxChanges = 2000;
};

enum class Outcome {
    Ok,
    NoDatabase,  // no history configured, or its file cannot be opened
    Failed,      // a read failed (the database is damaged or not a history)
};

// The JSON of the period in `json`; otherwise the reason in `error`. The
// database is opened read-only and never created.
Outcome render(const std::string& path, const Query& query, const Limits& limits, std::string& json,
               std::string& error);

}  // namespace history_series

}  // namespace hostapp
