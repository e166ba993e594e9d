#include "hostapp/history/history_series.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <sqlite3.h>

#include "records/blob_fields.h"
#include "hostapp/history/history_export.h"
#include "kit/json_line.h"
#include "records/record_alarms.h"
#include "kit/time_text.h"

namespace hostapp {

namespace history_series {

namespace {

// The values that are plotted: single floats with a unit.
bool plotted(const records::Field& f) { return f.type == records::Type::F32 && f.count == 1 && *f.unit; }

// What one statement reads: an hour of the period, or, without the index on the
// time, a span of row ids; each a few milliseconds of work.
constexpr std::int64_t kTimeSpan = 3600;
constexpr std::int64_t kIdSpan = 5000;

struct Point {
    std::int64_t t;
    float v;
};

// One series, thinned as it fills: while it has more points than its bound,
// neighbouring runs of records are merged two by two, so that each run covers
// twice as many consecutive records and gives its lowest and its highest point.
class Series {
public:
    Series(std::string name, std::string label, const char* unit, std::string group)
        : name_(std::move(name)), label_(std::move(label)), unit_(unit), group_(std::move(group)) {}

    void add(std::int64_t t, float v, std::size_t maxPoints) {
        if (std::isnan(v)) return;
        if (runs_.empty() || inLast_ == run_) {
            runs_.push_back({{t, v}, {t, v}});
            inLast_ = 1;
        } else {
            Run& r = runs_.back();
            if (v < r.low.v) r.low = {t, v};
            if (v > r.high.v) r.high = {t, v};
            ++inLast_;
        }
        bound(maxPoints);
    }

    // At most `maxPoints` points: one per run of one record, else two per run.
    void bound(std::size_t maxPoints) {
        while (runs_.size() > (run_ == 1 ? maxPoints : maxPoints / 2) && runs_.size() > 1) merge();
    }

    std::size_t run() const { return run_; }

    std::string json() const {
        std::string points = "[";
        auto point = [&](const Point& p) {
            if (points.size() > 1) points += ',';
            points += '[';
            points += std::to_string(p.t);
            points += ',';
            points += json_float(p.v);
            points += ']';
        };
        for (const Run& r : runs_) {
            const bool lowFirst = r.low.t <= r.high.t;
            point(lowFirst ? r.low : r.high);
            if (r.low.t != r.high.t) point(lowFirst ? r.high : r.low);
        }
        points += ']';
        JsonObject o;
        o.str("name", name_).str("label", label_).str("unit", unit_).str("group", group_).raw("points", points);
        return o.text();
    }

private:
    struct Run {
        Point low, high;
    };

    void merge() {
        const bool pairedLast = runs_.size() % 2 == 0;
        std::vector<Run> merged;
        merged.reserve(runs_.size() / 2 + 1);
        for (std::size_t i = 0; i < runs_.size(); i += 2) {
            Run r = runs_[i];
            if (i + 1 < runs_.size()) {
                const Run& n = runs_[i + 1];
                if (n.low.v < r.low.v) r.low = n.low;
                if (n.high.v > r.high.v) r.high = n.high;
            }
            merged.push_back(r);
        }
        if (pairedLast) inLast_ += run_;
        run_ *= 2;
        runs_ = std::move(merged);
    }

    std::string name_, label_, unit_, group_;
    std::vector<Run> runs_;
    std::size_t run_ = 1;     // values per run
    std::size_t inLast_ = 0;  // values in the last run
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
    Group(const records::Blob& blob, const Limits& limits) : blob_(blob), limits_(limits) {}

    void add(std::int64_t t, const unsigned char* bytes, std::size_t length) {
        ++rows_;
        const long units = blobs::units_in(blob_, bytes, length);
        if (units < 0) {
            ++undecodable_;
            return;
        }
        if (first_ < 0) first_ = t;
        last_ = t;
        values(header_, headerSeries_, bytes, "", t);
        for (std::size_t k = 0; k < static_cast<std::size_t>(units); ++k) {
            if (unitSeries_.size() <= k) unitSeries_.emplace_back(unit_.size(), kNone);
            values(unit_, unitSeries_[k], bytes + blob_.header->size + k * blob_.unit->size,
                   std::string(blob_.unitLabel) + " " + std::to_string(k + 1), t);
        }
        std::vector<RecordAlarm> now;
        record_alarms(blob_.dataId, bytes, length, now);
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

    bool empty() const { return rows_ == 0; }

    std::string json() {
        std::string series = "[";
        std::size_t run = 1;
        for (std::size_t i = 0; i < series_.size(); ++i) {
            series_[i].bound(perSeries());
            run = std::max(run, series_[i].run());
            if (i) series += ',';
            series += series_[i].json();
        }
        series += ']';
        JsonObject alarms;
        alarms.raw("active_at_start", list(atStart_)).raw("changes", list(changes_)).num("changes_left_out", leftOut_);
        JsonObject o;
        o.str("type", blob_.deviceType).num("data_id", blob_.dataId).num("rows", static_cast<long long>(rows_));
        o.num("undecodable", static_cast<long long>(undecodable_));
        o.flag("thinned", run > 1).num("records_per_run", static_cast<long long>(run));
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
        if (changes_.size() < limits_.maxChanges)
            changes_.push_back(alarm_json(a, what, t));
        else
            ++leftOut_;
    }

    // The bound of each series: the same for all, so that together they keep
    // within the total.
    std::size_t perSeries() const {
        return std::max<std::size_t>(
            2, std::min(limits_.maxPoints, limits_.maxTotalPoints / std::max<std::size_t>(1, series_.size())));
    }

    // The plotted fields of a record at `rec`; `index` the series of each, made
    // when a field is first seen. `group` names the unit ("channel 2"), empty
    // for the header.
    void values(const std::vector<const records::Field*>& fields, std::vector<std::size_t>& index,
                const unsigned char* rec, const std::string& group, std::int64_t t) {
        for (std::size_t f = 0; f < fields.size(); ++f) {
            const records::Field& def = *fields[f];
            if (index[f] == kNone) {
                std::string name;
                std::string label;
                if (!group.empty()) {
                    name.append(group).append("_");
                    if (const std::size_t space = group.find(' '); space != std::string::npos) name[space] = '_';
                    label.append(group).append(" ");
                }
                name += def.name;
                label += def.label ? def.label : def.name;
                index[f] = series_.size();
                series_.emplace_back(name, label, def.unit, group);
            }
            series_[index[f]].add(t, blobs::f32_at(rec + def.offset), perSeries());
        }
    }

    static std::vector<const records::Field*> plotted_of(const records::Record* r) {
        std::vector<const records::Field*> out;
        if (r)
            for (const records::Field& f : *r)
                if (plotted(f)) out.push_back(&f);
        return out;
    }

    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    const records::Blob& blob_;
    const Limits& limits_;
    std::vector<const records::Field*> header_ = plotted_of(blob_.header), unit_ = plotted_of(blob_.unit);
    std::vector<std::size_t> headerSeries_ = std::vector<std::size_t>(header_.size(), kNone);
    std::vector<std::vector<std::size_t>> unitSeries_;  // per unit record
    std::size_t rows_ = 0;
    std::size_t undecodable_ = 0;
    std::int64_t first_ = -1, last_ = -1;
    std::vector<Series> series_;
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
    ~Statement() { sqlite3_finalize(s); }
};

// Says why the history cannot be read; false.
bool read_failed(sqlite3* db, std::string& error) {
    error = std::string("the history cannot be read: ") + sqlite3_errmsg(db);
    return false;
}

// Whether the count `sql` asks for (of a pragma's rows) is above 0, in `any`;
// false with the reason when it cannot be read.
bool count_above_zero(sqlite3* db, const char* sql, bool& any, std::string& error) {
    Statement s;
    if (sqlite3_prepare_v2(db, sql, -1, &s.s, nullptr) != SQLITE_OK || sqlite3_step(s.s) != SQLITE_ROW)
        return read_failed(db, error);
    any = sqlite3_column_int(s.s, 0) > 0;
    return true;
}

// How one device's records of the period are read from a history.
struct DeviceReader {
    sqlite3* db;
    const Query& query;
    bool plantColumn;  // the history has a plant column
    bool timeIndex;    // and the store's index on the time
    bool runs;         // and runs of packed records
    std::string plantClause;
    std::string where;

    // Parameters a statement does not name are left unbound.
    void bind(sqlite3_stmt* s) const {
        sqlite3_bind_int64(s, 1, query.device);
        if (sqlite3_bind_parameter_index(s, "?2")) sqlite3_bind_int64(s, 2, query.since);
        if (sqlite3_bind_parameter_index(s, "?3")) sqlite3_bind_int64(s, 3, query.until);
        if (plantColumn) sqlite3_bind_text(s, 5, query.plant.c_str(), -1, SQLITE_TRANSIENT);
    }

    // The packed records of `blob`'s kind in the period into `group`; false with
    // the reason when the history cannot be read.
    bool readRuns(const records::Blob& blob, Group& group, std::string& error) const {
        Statement r;
        const std::string sql = "SELECT rounds, data FROM history_run WHERE device = ?1 AND data_id = ?4" +
                                plantClause + " AND last_time >= ?2 AND first_time < ?3 ORDER BY first_time";
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &r.s, nullptr) != SQLITE_OK) return read_failed(db, error);
        bind(r.s);
        sqlite3_bind_int64(r.s, 4, blob.dataId);
        std::vector<history_export::Record> records;
        int rc;
        while ((rc = sqlite3_step(r.s)) == SQLITE_ROW) {
            std::string why;
            if (!history_export::decode_run(static_cast<const unsigned char*>(sqlite3_column_blob(r.s, 1)),
                                            static_cast<std::size_t>(sqlite3_column_bytes(r.s, 1)),
                                            sqlite3_column_int64(r.s, 0), query.device, blob.dataId, records, why)) {
                error = "the history cannot be read: a damaged run of records: " + why;
                return false;
            }
            for (const auto& rec : records)
                if (rec.time >= query.since && rec.time < query.until)
                    group.add(rec.time, rec.bytes.data(), rec.bytes.size());
        }
        return rc == SQLITE_DONE || read_failed(db, error);
    }

    // The records of `blob`'s kind into `group` (left empty for none); false with
    // the reason when the history cannot be read.
    bool read(const records::Blob& blob, Group& group, std::string& error) const {
        // The spans to read: [from, to) of the time, or of the row ids.
        std::int64_t first = query.since, last = query.until - 1, span = kTimeSpan;
        if (!timeIndex) {
            Statement s;
            const std::string sql =
                "SELECT min(id), max(id) FROM history WHERE device = ?1 AND data_id = ?4" + plantClause;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s.s, nullptr) != SQLITE_OK) return read_failed(db, error);
            sqlite3_bind_int64(s.s, 1, query.device);
            sqlite3_bind_int64(s.s, 4, blob.dataId);
            if (plantColumn) sqlite3_bind_text(s.s, 5, query.plant.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(s.s) != SQLITE_ROW) return read_failed(db, error);
            if (sqlite3_column_type(s.s, 0) == SQLITE_NULL) return true;
            first = sqlite3_column_int64(s.s, 0);
            last = sqlite3_column_int64(s.s, 1);
            span = kIdSpan;
        }
        // The oldest records are packed in runs: those of the period first.
        if (runs && !readRuns(blob, group, error)) return false;
        Statement s;
        // The time index is named: the planner would rather take the period's
        // bounds than the statement's and read the whole period each time.
        const std::string sql =
            timeIndex ? "SELECT time, bytes FROM history INDEXED BY history_time WHERE device = ?1 AND data_id = ?4" +
                            plantClause + " AND time >= ?6 AND time < ?7 ORDER BY time"
                      : "SELECT time, bytes" + where + " AND data_id = ?4 AND id >= ?6 AND id < ?7 ORDER BY id";
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s.s, nullptr) != SQLITE_OK) return read_failed(db, error);
        for (std::int64_t from = first; from <= last; from += span) {
            bind(s.s);
            sqlite3_bind_int64(s.s, 4, blob.dataId);
            sqlite3_bind_int64(s.s, 6, from);
            sqlite3_bind_int64(s.s, 7, std::min(last + 1, from + span));
            int rc;
            while ((rc = sqlite3_step(s.s)) == SQLITE_ROW) {
                const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(s.s, 1));
                const int n = sqlite3_column_bytes(s.s, 1);
                group.add(sqlite3_column_int64(s.s, 0), bytes, bytes ? static_cast<std::size_t>(n) : 0);
            }
            if (rc != SQLITE_DONE) return read_failed(db, error);
            sqlite3_reset(s.s);
        }
        return true;
    }
};

}  // namespace

// Written ahead, the period is read in one snapshot, which holds no writer up:
// records that the writer packs into a run meanwhile are read once, from the rows
// or from the run.
static void read_in_one_snapshot(sqlite3* db) {
    Statement s;
    if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &s.s, nullptr) != SQLITE_OK ||
        sqlite3_step(s.s) != SQLITE_ROW)
        return;
    const unsigned char* mode = sqlite3_column_text(s.s, 0);
    if (mode && std::string(reinterpret_cast<const char*>(mode)) == "wal")
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
}

// The period's groups as the records' JSON array.
static std::string records_json(std::vector<Group>& groups) {
    std::string records = "[";
    for (std::size_t i = 0; i < groups.size(); ++i) {
        if (i) records += ',';
        records += groups[i].json();
    }
    records += ']';
    return records;
}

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
    sqlite3_busy_timeout(db.db, 5000);

    // A history written by one plant has no plant column: its rows are the
    // unnamed plant's.
    bool plantColumn = false;
    if (!count_above_zero(db.db, "SELECT count(*) FROM pragma_table_info('history') WHERE name = 'plant'", plantColumn,
                          error))
        return Outcome::Failed;
    const records::Blob* only = query.type.empty() ? nullptr : records::blob_of_type(query.type.c_str());
    if (!query.type.empty() && !only) {
        error = "unknown device type";
        return Outcome::Failed;
    }
    const bool noRows = !plantColumn && !query.plant.empty();
    const std::string plantClause = std::string(plantColumn ? " AND plant = ?5" : "") + (noRows ? " AND 0" : "");

    // Each kind of record the device has, read in short statements, so that no
    // read holds the database for long: with a rollback journal the history's
    // writer waits for a reader only between two statements (written ahead, it
    // never waits for one). With the store's index on the time, a
    // statement reads an hour of the period, in the order of the time; in a
    // database without it, a span of row ids, in the order the rows were stored.
    bool timeIndex = false;
    if (!count_above_zero(db.db, "SELECT count(*) FROM pragma_index_list('history') WHERE name = 'history_time'",
                          timeIndex, error))
        return Outcome::Failed;
    read_in_one_snapshot(db.db);
    bool runs = false;
    if (!count_above_zero(db.db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'history_run'",
                          runs, error))
        return Outcome::Failed;
    const DeviceReader reader{db.db,
                              query,
                              plantColumn,
                              timeIndex,
                              runs,
                              plantClause,
                              " FROM history WHERE device = ?1 AND time >= ?2 AND time < ?3" + plantClause};
    std::vector<Group> groups;
    for (const records::Blob& blob : records::kBlobs) {
        if (only && only->dataId != blob.dataId) continue;  // by value: each file has its own copy of the table
        Group group(blob, limits);
        if (!reader.read(blob, group, error)) return Outcome::Failed;
        if (!group.empty()) groups.push_back(std::move(group));
    }

    const std::string records = records_json(groups);
    JsonObject o;
    o.str("plant", query.plant)
        .num("device", query.device)
        .str("since", utc_seconds_text(query.since))
        .str("until", utc_seconds_text(query.until));
    o.num("since_s", query.since)
        .num("until_s", query.until)
        .num("max_points", static_cast<long long>(limits.maxPoints));
    // The site's offsets from UTC over the period, [from_s, offset_s] each, for
    // the page to show its times as the site's.
    std::string offsets = "[";
    for (const auto& [from, offset] : utc_offsets(query.since, query.until)) {
        if (offsets.size() > 1) offsets += ',';
        offsets += "[" + std::to_string(from) + "," + std::to_string(offset) + "]";
    }
    o.raw("utc_offsets", offsets + "]");
    o.raw("records", records);
    json = o.text();
    return Outcome::Ok;
}

}  // namespace history_series

}  // namespace hostapp
