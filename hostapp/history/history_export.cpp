/*
 * Packs device records into compressed runs, reads them back merged with the records stored one to
 * a row, and turns times and records into text. RunEncoder writes each record relative to the one
 * before it and compresses the whole; decode_run undoes this in reverse, so the two must change
 * together. read opens the database read-only, selects the rows and runs of the period and hands
 * their records to a callback in id order, with unpacked records waiting on a heap. columns and
 * json_line each decode one record for output.
 */
#include "hostapp/history/history_export.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>

#include <sqlite3.h>
#include <sys/stat.h>
#include <zstd.h>

#include "records/blob_fields.h"
#include "kit/json_line.h"
#include "kit/time_text.h"

namespace hostapp {

namespace history_export {

namespace {

constexpr int kRunLevel = 9;                     // zstd's level: runs are made in idle time
constexpr std::size_t kMaxRunBytes = 64u << 20;  // what a run may unpack to at most

// Seven bits to a byte, the lowest first, with the high bit set while more follow: 300 is written
// as AC 02, and a number below 128 takes a single byte.
void put_varint(std::vector<unsigned char>& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<unsigned char>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<unsigned char>(v));
}

// Reads AC 02 back as 0x2C + (2 << 7) = 44 + 256 = 300. False when the bytes end inside a number
// or when a tenth byte still says that more follow. `p` has moved past what was read even then.
bool get_varint(const unsigned char*& p, const unsigned char* end, std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (p == end) return false;
        const unsigned char b = *p++;
        v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
        if (!(b & 0x80)) return true;
    }
    return false;
}

// A negative number's sign spread over every bit (all ones), 0 otherwise.
std::uint64_t sign_mask(std::int64_t v) { return v < 0 ? ~std::uint64_t{0} : std::uint64_t{0}; }
// Folds the sign into the lowest bit, so that a small step back stays as short as a small step
// forward: 0, -1, 1, -2 become 0, 1, 2, 3. Without it a negative step would fill ten varint bytes.
std::uint64_t zigzag(std::int64_t v) { return (static_cast<std::uint64_t>(v) << 1) ^ sign_mask(v); }
std::int64_t unzigzag(std::uint64_t v) { return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1); }

// A query that cannot be prepared counts as no table. SQLITE_STATIC makes no copy of `name`, which
// is enough because the statement is finalized before the return.
bool has_table(sqlite3* db, const char* name) {
    sqlite3_stmt* s = nullptr;
    bool found = false;
    if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", -1, &s, nullptr) ==
        SQLITE_OK) {
        sqlite3_bind_text(s, 1, name, -1, SQLITE_STATIC);
        found = sqlite3_step(s) == SQLITE_ROW;
    }
    sqlite3_finalize(s);
    return found;
}

}  // namespace

RunEncoder::RunEncoder() {
    ZSTD_CCtx* cx = ZSTD_createCCtx();
    if (cx) {
        // With the frame's checksum: a damaged run is refused, never read as
        // records. A record repeats the one before it, a few dozen to a few
        // hundred bytes back: a 4 KiB window finds it, in a context of about
        // 80 KB.
        ZSTD_CCtx_setParameter(cx, ZSTD_c_compressionLevel, kRunLevel);
        ZSTD_CCtx_setParameter(cx, ZSTD_c_checksumFlag, 1);
        ZSTD_CCtx_setParameter(cx, ZSTD_c_windowLog, 12);
        ZSTD_CCtx_setParameter(cx, ZSTD_c_hashLog, 12);
        ZSTD_CCtx_setParameter(cx, ZSTD_c_chainLog, 12);
    }
    // Stays null if zstd had no memory for a context; finish() then gives an empty result.
    context_ = cx;
    // The buffers and the context's own room, taken now and kept: a full run
    // of the largest records fits.
    plain_.assign(kRunBytes + 4096, 0);
    packed_.assign(ZSTD_compressBound(plain_.size()), 0);
    before_.reserve(4096);
    // A trial run over the zeros that fill plain_ makes zstd take its working memory at the full
    // size; the result is dropped, and begin() empties the buffers without giving up their room.
    finish();
    begin();
}

RunEncoder::~RunEncoder() { ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(context_)); }

// Starting from id 0 and time 0 makes the first record carry its full id and time, so a run can be
// read without any other.
void RunEncoder::begin() {
    plain_.clear();
    before_.clear();
    id_ = time_ = 0;
    first_ = true;
}

// After a record of id 1000 and time 1700000000, one of id 1003 and time 1700000060 stores the
// steps 3 and 120, the zigzag of 60, in one byte each. Ids are meant to rise within a run: a step
// back wraps to a huge unsigned number of ten bytes, whereas time may go either way.
void RunEncoder::add(std::int64_t id, std::int64_t time, const unsigned char* bytes, std::size_t length) {
    put_varint(plain_, static_cast<std::uint64_t>(id - id_));
    put_varint(plain_, zigzag(time - time_));
    put_varint(plain_, length);
    // Records of equal length are stored as the XOR with the one before, so unchanged bytes become
    // zeros, which compress well: 12 34 followed by 12 36 stores 00 02. After a change of length
    // the bytes go in as they are, and decode_run makes the same choice from the lengths alone.
    if (!first_ && before_.size() == length)
        for (std::size_t i = 0; i < length; ++i) plain_.push_back(bytes[i] ^ before_[i]);
    else
        plain_.insert(plain_.end(), bytes, bytes + length);
    // Keeps the record's own bytes, not the XORed ones, for the next record to be compared with.
    before_.assign(bytes, bytes + length);
    id_ = id;
    time_ = time;
    first_ = false;
}

// An empty result means that compression failed, so callers must test for it before storing. The
// reference is to the encoder's own buffer, which the next finish() overwrites.
const std::vector<unsigned char>& RunEncoder::finish() {
    packed_.resize(ZSTD_compressBound(plain_.size()));
    const std::size_t n = context_ ? ZSTD_compress2(static_cast<ZSTD_CCtx*>(context_), packed_.data(), packed_.size(),
                                                    plain_.data(), plain_.size())
                                   : 0;
    packed_.resize(context_ && !ZSTD_isError(n) ? n : 0);
    return packed_;
}

// Sets up a whole encoder, buffers and context included, for a single run; a RunEncoder that is
// kept spares that for run after run.
std::vector<unsigned char> encode_run(const std::vector<Record>& records) {
    RunEncoder encoder;
    encoder.begin();
    for (const Record& r : records) encoder.add(r.id, r.time, r.bytes.data(), r.bytes.size());
    return encoder.finish();
}

bool decode_run(const unsigned char* data, std::size_t length, std::int64_t rounds, std::uint32_t device,
                std::uint32_t dataId, std::vector<Record>& out, std::string& error) {
    // Checks the packed size, the unpacking, each record's bounds and at last the count. On false,
    // `out` may hold the records read before the fault, so they must not be used.
    out.clear();
    // The frame's header states the unpacked size, which is held to kMaxRunBytes before memory is
    // taken for it. A null `data`, as SQLite gives for an empty blob, ends in the same error.
    const unsigned long long size = data ? ZSTD_getFrameContentSize(data, length) : ZSTD_CONTENTSIZE_ERROR;
    if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN || size > kMaxRunBytes) {
        error = "not a run of records";
        return false;
    }
    std::vector<unsigned char> plain(static_cast<std::size_t>(size));
    const std::size_t n = ZSTD_decompress(plain.data(), plain.size(), data, length);
    // A checksum that does not match shows up here too, as a zstd error.
    if (ZSTD_isError(n) || n != plain.size()) {
        error = "a run that does not unpack";
        return false;
    }
    const unsigned char* p = plain.data();
    const unsigned char* const end = p + plain.size();
    // A record takes at least three bytes, one for each varint, so a count above the number of
    // bytes cannot be true. Refusing it here keeps a wrong count from reserving a huge vector.
    if (rounds < 0 || static_cast<std::uint64_t>(rounds) > plain.size()) {
        error = "a run of another count of records";
        return false;
    }
    out.reserve(static_cast<std::size_t>(rounds));
    std::int64_t id = 0, time = 0;
    while (p != end) {
        std::uint64_t step, delta, len;
        // `len` is compared with the bytes left before it is used, so the copy below stays within
        // the buffer.
        if (!get_varint(p, end, step) || !get_varint(p, end, delta) || !get_varint(p, end, len) ||
            len > static_cast<std::uint64_t>(end - p)) {
            error = "a run cut short";
            return false;
        }
        id += static_cast<std::int64_t>(step);
        time += unzigzag(delta);
        Record r;
        r.id = id;
        r.device = device;
        r.dataId = dataId;
        r.time = time;
        r.bytes.assign(p, p + len);
        p += len;
        // The record before has already been restored in `out`, so a second XOR with it gives back
        // the original: 00 02 against 12 34 is 12 36.
        if (!out.empty() && out.back().bytes.size() == r.bytes.size())
            for (std::size_t i = 0; i < r.bytes.size(); ++i) r.bytes[i] ^= out.back().bytes[i];
        out.push_back(std::move(r));
    }
    if (static_cast<std::int64_t>(out.size()) != rounds) {
        error = "a run of another count of records";
        return false;
    }
    return true;
}

namespace {

// What a read holds open, let go however it ends.
struct Reading {
    sqlite3* db = nullptr;
    sqlite3_stmt* rows = nullptr;
    sqlite3_stmt* runs = nullptr;
    // The statements go before the connection, because sqlite3_close refuses to close while one is
    // left. Each call takes a null, so a read that ended early needs no tests here.
    ~Reading() {
        sqlite3_finalize(rows);
        sqlite3_finalize(runs);
        sqlite3_close(db);
    }
};

// Whether `sql` finds a row.
bool finds_a_row(sqlite3* db, const char* sql) {
    // SQL that cannot be prepared counts as no row; callers can't tell an error from an empty
    // answer.
    sqlite3_stmt* q = nullptr;
    bool found = false;
    if (sqlite3_prepare_v2(db, sql, -1, &q, nullptr) == SQLITE_OK) found = sqlite3_step(q) == SQLITE_ROW;
    sqlite3_finalize(q);
    return found;
}

// The text is fetched before its size is asked for, since fetching may convert the value and
// change the byte count. A NULL gives an empty string.
std::string text_column(sqlite3_stmt* q, int column) {
    const auto* text = sqlite3_column_text(q, column);
    return std::string(text ? reinterpret_cast<const char*>(text) : "",
                       static_cast<std::size_t>(sqlite3_column_bytes(q, column)));
}

// A row of "SELECT id, device, data_id, time, bytes, plant".
void take_row(sqlite3_stmt* q, Record& row) {
    row.id = sqlite3_column_int64(q, 0);
    row.device = static_cast<std::uint32_t>(sqlite3_column_int64(q, 1));
    row.dataId = static_cast<std::uint32_t>(sqlite3_column_int64(q, 2));
    row.time = sqlite3_column_int64(q, 3);
    // SQLite's pointer holds until the statement is stepped again, so the bytes are copied into
    // the row.
    const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(q, 4));
    const int n = sqlite3_column_bytes(q, 4);
    if (blob && n > 0)
        row.bytes.assign(blob, blob + n);
    else
        row.bytes.clear();
    row.plant = text_column(q, 5);
}

// The standard heap keeps its greatest element in front; comparing the wrong way round puts the
// lowest id there.
bool later(const Record& a, const Record& b) { return a.id > b.id; }

// The records of the run at `runs` ("SELECT first_id, device, data_id, rounds,
// data, plant") that fall in the period, onto the heap `pending`; false with the
// reason for a damaged run.
bool unpack_run(sqlite3_stmt* runs, const Period& period, std::vector<Record>& pending, std::string& why) {
    std::vector<Record> records;
    const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(runs, 4));
    if (!decode_run(data, static_cast<std::size_t>(sqlite3_column_bytes(runs, 4)), sqlite3_column_int64(runs, 3),
                    static_cast<std::uint32_t>(sqlite3_column_int64(runs, 1)),
                    static_cast<std::uint32_t>(sqlite3_column_int64(runs, 2)), records, why))
        return false;
    const std::string plant = text_column(runs, 5);
    for (Record& r : records) {
        // The query picks whole runs that overlap the period, so single records are still sorted
        // out here. From a run of times 100 to 400, a period from 200 until 300 keeps 200 to 299.
        // Plant and device were settled by the query for the run as a whole.
        if ((period.since && r.time < *period.since) || (period.until && r.time >= *period.until)) continue;
        r.plant = plant;
        pending.push_back(std::move(r));
        std::push_heap(pending.begin(), pending.end(), later);
    }
    return true;
}

// The records of the runs and the rows, merged in the order of their ids: a run
// is unpacked once the merge reaches its first record. False with the reason.
bool merge(Reading& r, const Period& period, const std::function<void(const Record&)>& each, std::string& why) {
    std::vector<Record> pending;  // a heap, the lowest id on top
    bool runsLeft = r.runs != nullptr, rowsLeft = true, haveRun = false, haveRow = false;
    std::int64_t runFirst = 0;
    Record row;
    for (;;) {
        // The statement stays on this run, unstepped, until the run is unpacked, because
        // unpack_run reads its columns from there.
        if (runsLeft && !haveRun) {
            const int rc = sqlite3_step(r.runs);
            // `why` is left empty, which tells read() to report SQLite's own message.
            if (rc != SQLITE_ROW && rc != SQLITE_DONE) return false;
            haveRun = rc == SQLITE_ROW;
            runsLeft = haveRun;
            if (haveRun) runFirst = sqlite3_column_int64(r.runs, 0);
        }
        if (rowsLeft && !haveRow) {
            const int rc = sqlite3_step(r.rows);
            if (rc != SQLITE_ROW && rc != SQLITE_DONE) return false;
            haveRow = rc == SQLITE_ROW;
            rowsLeft = haveRow;
            if (haveRow) take_row(r.rows, row);
        }
        // INT64_MAX stands for nothing waiting, so that an exhausted side loses the comparisons
        // below.
        const std::int64_t nextPending = pending.empty() ? INT64_MAX : pending.front().id;
        const std::int64_t nextRow = haveRow ? row.id : INT64_MAX;
        // A run is opened before a later id is handed out, since runs of different devices can
        // interleave. With run A of ids 1, 3, 5, run B of 2, 4, 6 and a row 7, A is unpacked and 1
        // goes out; B's first id 2 is then below the waiting 3, so B is unpacked, and 2 to 7
        // follow in order.
        if (haveRun && runFirst <= nextPending && runFirst <= nextRow) {
            if (!unpack_run(r.runs, period, pending, why)) {
                std::string told = "the run of records from row ";
                told += std::to_string(runFirst) + " is damaged: " + why;
                why = told;
                return false;
            }
            haveRun = false;
        } else if (!pending.empty() && nextPending < nextRow) {
            // pop_heap moves the lowest record to the back, from where it is handed out and
            // dropped. The callback's reference ends with its call, so a caller who keeps a record
            // must copy it.
            std::pop_heap(pending.begin(), pending.end(), later);
            each(pending.back());
            pending.pop_back();
        } else if (haveRow) {
            each(row);
            haveRow = false;
        } else if (!runsLeft && !rowsLeft && !haveRun) {
            return true;
        }
    }
}

}  // namespace

// The callback runs while the database is being read, so it may have had records before this
// returns false. A caller needing all or nothing must hold them back until true.
bool read(const std::string& path, const Period& period, const std::function<void(const Record&)>& each,
          std::string& error, bool* severalPlants) {
    Reading r;
    auto fail = [&](const std::string& what) {
        error = "history " + path + ": " + what + (r.db ? std::string(": ") + sqlite3_errmsg(r.db) : std::string());
        return false;
    };
    struct stat st {};
    // A path that does not exist passes this test and is reported by the open below, which does
    // not create files.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return fail(S_ISDIR(st.st_mode) ? "is a folder, not a database" : "is not a regular file");
    if (sqlite3_open_v2(path.c_str(), &r.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return fail("cannot open");
    // Waits up to five seconds for another connection's lock before the read fails as busy.
    sqlite3_busy_timeout(r.db, 5000);
    // A history written before plants had names holds only the unnamed plant's rows.
    const bool plants = finds_a_row(r.db, "SELECT 1 FROM pragma_table_info('history') WHERE name = 'plant'");
    if (severalPlants)
        *severalPlants = plants && finds_a_row(r.db,
                                               "SELECT 1 FROM history WHERE plant <> "
                                               "(SELECT plant FROM history ORDER BY id LIMIT 1) LIMIT 1");
    // Holds the conditions that rows and runs share; the time conditions are added separately, as
    // a run has a first and a last time. The parameters are numbered, so leaving one out does not
    // shift the others and bind() serves both statements.
    std::string where;
    if (period.plant && plants) where += " AND plant = ?4";
    // Without a plant column the rows belong to the unnamed plant: asking for "" finds them all,
    // and asking for a name must find none.
    if (period.plant && !plants && !period.plant->empty()) where += " AND 0";
    if (period.device) where += " AND device = ?1";
    // An empty literal stands in for the missing column, so take_row and unpack_run find the plant
    // at the same position either way.
    const std::string plant = plants ? "plant" : "''";
    std::string sql = "SELECT id, device, data_id, time, bytes, " + plant + " FROM history WHERE 1" + where;
    if (period.since) sql += " AND time >= ?2";
    if (period.until) sql += " AND time < ?3";
    // merge relies on this order, and on that of the runs by first_id.
    sql += " ORDER BY id";
    auto bind = [&](sqlite3_stmt* q) {
        if (period.device) sqlite3_bind_int64(q, 1, *period.device);
        if (period.since) sqlite3_bind_int64(q, 2, *period.since);
        if (period.until) sqlite3_bind_int64(q, 3, *period.until);
        if (period.plant && plants)
            sqlite3_bind_text(q, 4, period.plant->data(), static_cast<int>(period.plant->size()), SQLITE_TRANSIENT);
    };
    if (sqlite3_prepare_v2(r.db, sql.c_str(), -1, &r.rows, nullptr) != SQLITE_OK) return fail("not a history database");
    bind(r.rows);
    // The runs that hold records of the period, by their first record.
    if (has_table(r.db, "history_run")) {
        std::string rsql =
            "SELECT first_id, device, data_id, rounds, data, " + plant + " FROM history_run WHERE 1" + where;
        // Picks the runs that overlap the period: for 300 until 500, one of times 100 to 400 is
        // taken, as 400 >= 300 and 100 < 500, and unpack_run drops its records before 300.
        if (period.since) rsql += " AND last_time >= ?2";
        if (period.until) rsql += " AND first_time < ?3";
        rsql += " ORDER BY first_id";
        if (sqlite3_prepare_v2(r.db, rsql.c_str(), -1, &r.runs, nullptr) != SQLITE_OK)
            return fail("not a history database");
        bind(r.runs);
    }
    std::string why;
    if (merge(r, period, each, why)) return true;
    if (why.empty()) return fail("cannot read");
    error = "history " + path;
    error += ": " + why;
    return false;
}

namespace {

// 9999-12-31T23:59:59Z.
constexpr std::int64_t kLastTime = 253402300799;

// Reads exactly `n` digits at `at`. Text that is too short gives false, which lets parse_time
// probe ahead without checking the length itself.
bool digits(const std::string& t, std::size_t at, std::size_t n, int& out) {
    if (at + n > t.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(t[i]))) return false;
        out = out * 10 + (t[i] - '0');
    }
    return true;
}

std::string number(double v, bool isFloat) {
    if (isFloat) return json_float(static_cast<float>(v));
    char b[32];
    std::snprintf(b, sizeof b, "%lld", static_cast<long long>(v));
    return b;
}

// A field with several numbers becomes one column for each, counted from 1: with the prefix
// "unit_2_", a field "v" of three numbers gives unit_2_v_1 to unit_2_v_3.
void add_values(const std::string& prefix, const std::vector<blobs::Value>& values, Columns& out) {
    for (const blobs::Value& v : values) {
        const std::string name = prefix + v.def->name;
        if (v.def->type == records::Type::Stamp) {
            out.emplace_back(name, v.text);
            continue;
        }
        const bool isFloat = v.def->type == records::Type::F32;
        if (v.def->count == 1) {
            out.emplace_back(name, number(v.numbers.at(0), isFloat));
            continue;
        }
        for (std::size_t k = 0; k < v.numbers.size(); ++k)
            out.emplace_back(name + "_" + std::to_string(k + 1), number(v.numbers[k], isFloat));
    }
}

}  // namespace

bool time_in_range(std::int64_t seconds) { return seconds >= 0 && seconds <= kLastTime; }

std::string time_text(std::int64_t seconds) {
    return time_in_range(seconds) ? utc_seconds_text(seconds) : std::to_string(seconds);
}

// Takes "@" and seconds, or a date with an optional time of day, optional seconds and an optional
// zone. `out` is written on success alone.
bool parse_time(const std::string& text, std::int64_t& out) {
    if (text.size() > 1 && text[0] == '@') {
        char* end = nullptr;
        errno = 0;
        const long long v = std::strtoll(text.c_str() + 1, &end, 10);
        // strtoll would accept a leading space or sign, so the character after '@' must be a
        // digit: "@-5" and "@ 5" are refused.
        if (*end != '\0' || !std::isdigit(static_cast<unsigned char>(text[1])) || errno != 0 || !time_in_range(v))
            return false;
        out = v;
        return true;
    }
    int y, mo, d, h = 0, mi = 0, s = 0;
    // The length is tested before the characters at 4 and 7 are looked at.
    if (!digits(text, 0, 4, y) || text.size() < 10 || text[4] != '-' || !digits(text, 5, 2, mo) || text[7] != '-' ||
        !digits(text, 8, 2, d))
        return false;
    std::size_t at = 10;
    if (at < text.size() && (text[at] == 'T' || text[at] == ' ')) {
        if (!digits(text, at + 1, 2, h) || at + 3 >= text.size() || text[at + 3] != ':' || !digits(text, at + 4, 2, mi))
            return false;
        // Past 'T', two digits, ':' and two digits: in "2026-12-18T13:04:35Z" `at` goes from 10 to
        // 16, then past ":35" to 19, where the zone begins.
        at += 6;
        if (at < text.size() && text[at] == ':') {
            if (!digits(text, at + 1, 2, s)) return false;
            at += 3;
        }
    }
    // Second 60 is let through for leap seconds; with a zone given, 23:59:60 counts as the
    // following midnight.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return false;
    const std::string zone = text.substr(at);
    if (zone.empty()) {
        // Local time, as the machine's clock and TZ have it.
        std::tm tm{};
        std::time_t t = 0;
        if (!local_time_of(y, mo, d, h, mi, s, tm, t) || !time_in_range(t)) return false;
        out = static_cast<std::int64_t>(t);
        return true;
    }
    int offset = 0;
    if (zone != "Z") {
        int zh, zm;
        if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digits(zone, 1, 2, zh) || zone[3] != ':' ||
            !digits(zone, 4, 2, zm) || zh > 23 || zm > 59)
            return false;
        // Seconds ahead of UTC, subtracted below: "+01:00" gives 3600, so 13:04:35+01:00 is
        // 12:04:35Z.
        offset = (zh * 60 + zm) * 60 * (zone[0] == '-' ? -1 : 1);
    }
    const std::int64_t t = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - offset;
    if (!time_in_range(t)) return false;
    out = t;
    return true;
}

// `out` is emptied first and filled after the decoding, so a record that cannot be decoded leaves
// no columns.
bool columns(const Record& r, Columns& out, std::string& error) {
    out.clear();
    blobs::Decoded d;
    if (!blobs::decode(static_cast<int>(r.dataId), r.bytes.data(), r.bytes.size(), d, error)) return false;
    add_values("", d.header, out);
    // Bytes 0-3 of every record are the device's data id: the "device" column.
    out.erase(std::remove_if(out.begin(), out.end(), [](const auto& c) { return c.first == "data_id"; }), out.end());
    for (std::size_t k = 0; k < d.units.size(); ++k)
        add_values(std::string(d.record->unitLabel) + "_" + std::to_string(k + 1) + "_", d.units[k], out);
    return true;
}

// An empty string means that the record could not be decoded.
std::string json_line(const Record& r, std::string& error, bool withPlant) {
    blobs::Decoded d;
    if (!blobs::decode(static_cast<int>(r.dataId), r.bytes.data(), r.bytes.size(), d, error)) return std::string();
    JsonObject o;
    // A time outside the years that can be written as text is kept as a bare number, so the record
    // still gets its line.
    if (time_in_range(r.time))
        o.str("time", utc_seconds_text(r.time));
    else
        o.num("time", r.time);
    if (withPlant) o.str("plant", r.plant);
    o.num("device", r.device).num("data_id", r.dataId).raw("fields", blobs::to_json(d));
    return o.text();
}

}  // namespace history_export

}  // namespace hostapp
