/*
 * Reads one device's stored records for a period from an SQLite database and renders them as JSON:
 * plot series, thinned to a bounded number of points, and alarm changes. render() queries twice
 * with the same condition. The first pass finds the count and the longest record per data id, from
 * which a Group fixes how many records share a run; the second feeds it the rows in order.
 * Group::add() decodes a row, passes its values to Series by name and compares its alarms with the
 * previous decoded row's. Group::json() closes the last runs, so it comes after the rows.
 */
#include "hostapp/history_series.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include <sqlite3.h>

#include "hostapp/blob_fields.h"
#include "hostapp/json_line.h"
#include "hostapp/record_alarms.h"
#include "hostapp/time_text.h"

namespace history_series {

namespace {

// The values that are plotted: single floats with a unit.
bool plotted(const records::Field& f) { return f.type == records::Type::F32 && f.count == 1 && *f.unit; }

std::size_t plotted_in(const records::Record& r) {
    return static_cast<std::size_t>(std::count_if(r.begin(), r.end(), plotted));
}

struct Point {
    std::int64_t t;
    float v;
};

// One series, thinned as it fills: the values of a run of `run` consecutive
// records give its lowest and its highest point.
class Series {
public:
    Series(std::string name, std::string label, const char* unit, std::string group, std::size_t run)
        : name_(std::move(name)), label_(std::move(label)), unit_(unit), group_(std::move(group)), run_(run) {}

    void add(std::size_t row, std::int64_t t, float v) {
        // A NaN taken as the first value of a run would stay its lowest and highest, since
        // comparisons with NaN are false.
        if (std::isnan(v)) return;
        if (run_ <= 1) {
            points_.push_back({t, v});
            return;
        }
        // row also counts records that gave no value here, so runs cover the same records in the
        // series of one Group. With run_ 4, rows 0 to 3 are run 0, and the first value from row 4
        // on flushes it.
        const std::size_t run = row / run_;
        if (has_ && run != current_) flush();
        current_ = run;
        if (!has_ || v < low_.v) low_ = {t, v};
        if (!has_ || v > high_.v) high_ = {t, v};
        has_ = true;
    }

    // Gives the two extremes in time order. Values 5, 9, 2 at times 1, 2, 3 give 9 at 2, then 2 at
    // 3. When both fall at one time, as in a run of equal values, one point is enough. With
    // nothing gathered it does nothing.
    void flush() {
        if (!has_) return;
        has_ = false;
        if (low_.t == high_.t) {
            points_.push_back(low_);
            return;
        }
        const bool lowFirst = low_.t < high_.t;
        points_.push_back(lowFirst ? low_ : high_);
        points_.push_back(lowFirst ? high_ : low_);
    }

    std::string json() const {
        std::string points = "[";
        for (std::size_t i = 0; i < points_.size(); ++i) {
            if (i) points += ',';
            points += '[';
            points += std::to_string(points_[i].t);
            points += ',';
            points += json_float(points_[i].v);
            points += ']';
        }
        points += ']';
        JsonObject o;
        o.str("name", name_).str("label", label_).str("unit", unit_).str("group", group_).raw("points", points);
        return o.text();
    }

private:
    std::string name_, label_, unit_, group_;
    std::size_t run_;
    std::vector<Point> points_;
    bool has_ = false;
    std::size_t current_ = 0;
    Point low_{0, 0}, high_{0, 0};
};

std::string alarm_json(const RecordAlarm& a, const char* change, std::int64_t t) {
    JsonObject o;
    if (change) o.str("time", utc_seconds_text(t)).num("time_s", t).str("change", change);
    o.num("kind", a.kind).str("key", a.key).str("alarm_id", a.alarmId).str("name", a.name).str("text", a.text);
    return o.text();
}

// The records of one publication data id of the device in the period.
class Group {
public:
    Group(const records::Blob& blob, std::size_t rows, std::size_t longest, const Limits& limits)
        : blob_(blob), rows_(rows), limits_(limits) {
        const std::size_t headerSize = blob.header->size;
        const std::size_t unitSize = blob.unit ? blob.unit->size : 0;
        // The units that fit into the longest record: 50 bytes with a header of 20 and units of 10
        // give 3. A blob without units gives 0 and is not divided by.
        maxUnits_ = unitSize && longest > headerSize ? (longest - headerSize) / unitSize : 0;
        const std::size_t series =
            std::max<std::size_t>(1, plotted_in(*blob.header) + maxUnits_ * (blob.unit ? plotted_in(*blob.unit) : 0));
        // Shares maxTotalPoints among this data id's series, with maxPoints as the cap. A run
        // gives up to two points, so the share is made even and at least 2: 10000 points over 40
        // series give 250 each if maxPoints allows, and a share of 5 becomes 4.
        perSeries_ = std::max<std::size_t>(2, std::min(limits.maxPoints, limits.maxTotalPoints / series)) & ~std::size_t(1);
        // There are half as many runs as points, and the division rounds up so that they hold all
        // counted rows: 1000 rows at 100 points make runs of (1000 + 49) / 50 = 20 records, and
        // 101 rows make runs of 3.
        run_ = rows_ <= perSeries_ ? 1 : (rows_ + perSeries_ / 2 - 1) / (perSeries_ / 2);
    }

    void add(std::size_t row, std::int64_t t, const unsigned char* bytes, std::size_t length) {
        blobs::Decoded d;
        std::string error;
        // A record with more units than the points were shared out for counts as undecodable too.
        // It leaves series and alarms as they were.
        if (!blobs::decode(blob_.dataId, bytes, length, d, error) || d.units.size() > maxUnits_) {
            ++undecodable_;
            return;
        }
        if (first_ < 0) first_ = t;
        last_ = t;
        values(d.header, "", "", row, t);
        for (std::size_t k = 0; k < d.units.size(); ++k) {
            // Units are numbered from 1: with a unitLabel of "pump" and a field "flow", the second
            // unit gives the series "pump_2_flow" in the group "pump 2".
            const std::string n = std::to_string(k + 1);
            values(d.units[k], std::string(blob_.unitLabel) + "_" + n + "_", std::string(blob_.unitLabel) + " " + n,
                   row, t);
        }
        std::vector<RecordAlarm> now;
        record_alarms(blob_.dataId, bytes, length, now);
        // The first decoded record has nothing to be compared with, so its alarms are the starting
        // state and not changes. After that, A B followed by B C gives A cleared, then C raised,
        // both at the later record's time.
        if (!seenAlarms_) {
            seenAlarms_ = true;
            for (const RecordAlarm& a : now) atStart_.push_back(alarm_json(a, nullptr, t));
        } else {
            for (const RecordAlarm& a : before_)
                if (std::find(now.begin(), now.end(), a) == now.end()) change(a, "cleared", t);
            for (const RecordAlarm& a : now)
                if (std::find(before_.begin(), before_.end(), a) == before_.end()) change(a, "raised", t);
        }
        before_ = std::move(now);
    }

    std::string json() {
        std::string series = "[";
        for (std::size_t i = 0; i < series_.size(); ++i) {
            series_[i].flush();
            if (i) series += ',';
            series += series_[i].json();
        }
        series += ']';
        JsonObject alarms;
        alarms.raw("active_at_start", list(atStart_)).raw("changes", list(changes_)).num("changes_left_out", leftOut_);
        JsonObject o;
        o.str("type", blob_.deviceType).num("data_id", blob_.dataId).num("rows", static_cast<long long>(rows_));
        o.num("undecodable", static_cast<long long>(undecodable_));
        o.flag("thinned", run_ > 1).num("records_per_run", static_cast<long long>(run_));
        if (first_ >= 0) o.num("first_s", first_).num("last_s", last_);
        o.raw("series", series).raw("alarms", alarms.text());
        return o.text();
    }

private:
    static std::string list(const std::vector<std::string>& items) {
        std::string s = "[";
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i) s += ',';
            s += items[i];
        }
        return s + "]";
    }

    void change(const RecordAlarm& a, const char* what, std::int64_t t) {
        if (changes_.size() < limits_.maxChanges) changes_.push_back(alarm_json(a, what, t));
        else ++leftOut_;
    }

    void values(const std::vector<blobs::Value>& values, const std::string& prefix, const std::string& group,
                std::size_t row, std::int64_t t) {
        for (const blobs::Value& v : values) {
            if (!plotted(*v.def)) continue;
            const std::string name = prefix + v.def->name;
            auto at = index_.find(name);
            if (at == index_.end()) {
                const std::string label = v.def->label ? v.def->label : v.def->name;
                // Taken before the series is appended, the size is the new one's index. An index
                // stays right when series_ grows and moves its elements; a pointer would not.
                at = index_.emplace(name, series_.size()).first;
                series_.emplace_back(name, group.empty() ? label : group + " " + label, v.def->unit, group, run_);
            }
            series_[at->second].add(row, t, static_cast<float>(v.numbers.at(0)));
        }
    }

    const records::Blob& blob_;
    std::size_t rows_;
    const Limits& limits_;
    std::size_t maxUnits_ = 0;
    std::size_t perSeries_ = 2;
    std::size_t run_ = 1;
    std::size_t undecodable_ = 0;
    std::int64_t first_ = -1, last_ = -1;
    std::vector<Series> series_;
    std::map<std::string, std::size_t> index_;
    bool seenAlarms_ = false;
    std::vector<RecordAlarm> before_;
    std::vector<std::string> atStart_, changes_;
    long long leftOut_ = 0;
};

// A read-only connection, closed when it goes.
struct Db {
    sqlite3* db = nullptr;
    ~Db() { sqlite3_close(db); }
};
struct Statement {
    sqlite3_stmt* s = nullptr;
    // render() keeps its statements in inner blocks, so they are finalized before Db closes the
    // connection; sqlite3_close() refuses while a statement is open.
    ~Statement() { sqlite3_finalize(s); }
};

}  // namespace

// json is set only with Outcome::Ok, and error with the other outcomes. A period without matching
// rows is Ok with an empty list of records.
Outcome render(const std::string& path, const Query& query, const Limits& limits, std::string& json,
               std::string& error) {
    if (path.empty()) {
        error = "no history is kept";
        return Outcome::NoDatabase;
    }
    Db db;
    if (sqlite3_open_v2(path.c_str(), &db.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        error = "the history cannot be opened";
        return Outcome::NoDatabase;
    }
    sqlite3_busy_timeout(db.db, 1000);
    // Reads the connection's latest error, so it has to run before another SQLite call on it. In a
    // return statement it runs before the local Statement is finalized.
    auto failed = [&] {
        error = std::string("the history cannot be read: ") + sqlite3_errmsg(db.db);
        return Outcome::Failed;
    };

    // A history written by one plant has no plant column: its rows are the
    // unnamed plant's.
    bool plantColumn = false;
    {
        Statement s;
        if (sqlite3_prepare_v2(db.db, "SELECT count(*) FROM pragma_table_info('history') WHERE name = 'plant'", -1,
                               &s.s, nullptr) != SQLITE_OK ||
            sqlite3_step(s.s) != SQLITE_ROW)
            return failed();
        plantColumn = sqlite3_column_int(s.s, 0) > 0;
    }
    const records::Blob* only = query.type.empty() ? nullptr : records::blob_of_type(query.type.c_str());
    if (!query.type.empty() && !only) {
        error = "unknown device type";
        return Outcome::Failed;
    }
    // A table without the column cannot hold a named plant's rows, so the added condition makes
    // the answer empty instead of an error.
    const bool noRows = !plantColumn && !query.plant.empty();
    // since is included and until is not: 100 to 200 takes time 199 but not 200, so adjoining
    // periods share no record. The numbered parameters keep the plant at 5 even when ?4 is absent,
    // and bind() tests the same conditions.
    std::string where = " FROM history WHERE device = ?1 AND time >= ?2 AND time < ?3";
    if (only) where += " AND data_id = ?4";
    if (plantColumn) where += " AND plant = ?5";
    if (noRows) where += " AND 0";
    auto bind = [&](sqlite3_stmt* s) {
        sqlite3_bind_int64(s, 1, query.device);
        sqlite3_bind_int64(s, 2, query.since);
        sqlite3_bind_int64(s, 3, query.until);
        if (only) sqlite3_bind_int64(s, 4, only->dataId);
        if (plantColumn) sqlite3_bind_text(s, 5, query.plant.c_str(), -1, SQLITE_TRANSIENT);
    };

    // How many records of each data id, and the longest, decide the thinning.
    std::vector<Group> groups;
    std::map<int, std::size_t> groupOf;
    {
        Statement s;
        const std::string sql = "SELECT data_id, count(*), max(length(bytes))" + where + " GROUP BY data_id ORDER BY data_id";
        if (sqlite3_prepare_v2(db.db, sql.c_str(), -1, &s.s, nullptr) != SQLITE_OK) return failed();
        bind(s.s);
        int rc;
        while ((rc = sqlite3_step(s.s)) == SQLITE_ROW) {
            const records::Blob* blob = records::blob_for(sqlite3_column_int(s.s, 0));
            if (!blob) continue;  // not a record the programs know
            groupOf[blob->dataId] = groups.size();
            groups.emplace_back(*blob, static_cast<std::size_t>(sqlite3_column_int64(s.s, 1)),
                                static_cast<std::size_t>(sqlite3_column_int64(s.s, 2)), limits);
        }
        // The loop also ends on an error, such as a lock that outlasts the timeout, which must not
        // pass for the end of the rows.
        if (rc != SQLITE_DONE) return failed();
    }
    {
        Statement s;
        // Sorting by data_id keeps the rows of one data id together, so row can restart at 0 when
        // it changes. Within it, runs and alarm changes follow the order of id.
        const std::string sql = "SELECT data_id, time, bytes" + where + " ORDER BY data_id, id";
        if (sqlite3_prepare_v2(db.db, sql.c_str(), -1, &s.s, nullptr) != SQLITE_OK) return failed();
        bind(s.s);
        int rc;
        int current = -1;
        std::size_t row = 0;
        while ((rc = sqlite3_step(s.s)) == SQLITE_ROW) {
            const int dataId = sqlite3_column_int(s.s, 0);
            const auto g = groupOf.find(dataId);
            if (g == groupOf.end()) continue;
            if (dataId != current) current = dataId, row = 0;
            // SQLite gives a null pointer for a zero-length blob, which is passed on with length
            // 0. The pointer is good only until the next step, so nothing may keep it.
            const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(s.s, 2));
            const int n = sqlite3_column_bytes(s.s, 2);
            groups[g->second].add(row++, sqlite3_column_int64(s.s, 1), bytes, bytes ? static_cast<std::size_t>(n) : 0);
        }
        if (rc != SQLITE_DONE) return failed();
    }

    std::string records = "[";
    for (std::size_t i = 0; i < groups.size(); ++i) {
        if (i) records += ',';
        records += groups[i].json();
    }
    records += ']';
    JsonObject o;
    o.str("plant", query.plant).num("device", query.device).str("since", utc_seconds_text(query.since)).str("until", utc_seconds_text(query.until));
    o.num("since_s", query.since).num("until_s", query.until).num("max_points", static_cast<long long>(limits.maxPoints));
    o.raw("records", records);
    json = o.text();
    return Outcome::Ok;
}

}  // namespace history_series
