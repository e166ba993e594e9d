#include "hostapp/history/history_export.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <sqlite3.h>
#include <sys/stat.h>

#include "records/blob_fields.h"
#include "kit/json_line.h"
#include "kit/time_text.h"

namespace hostapp {

namespace history_export {

bool read(const std::string& path, const Period& period, const std::function<void(const Record&)>& each,
          std::string& error, bool* severalPlants) {
    sqlite3* db = nullptr;
    auto fail = [&](const std::string& what) {
        error = "history " + path + ": " + what + (db ? std::string(": ") + sqlite3_errmsg(db) : std::string());
        sqlite3_close(db);
        return false;
    };
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return fail(S_ISDIR(st.st_mode) ? "is a folder, not a database" : "is not a regular file");
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return fail("cannot open");
    sqlite3_busy_timeout(db, 5000);
    // A history written before plants had names holds only the unnamed plant's rows.
    bool plants = false;
    sqlite3_stmt* column = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT 1 FROM pragma_table_info('history') WHERE name = 'plant'", -1, &column,
                           nullptr) == SQLITE_OK)
        plants = sqlite3_step(column) == SQLITE_ROW;
    sqlite3_finalize(column);
    if (severalPlants) {
        *severalPlants = false;
        sqlite3_stmt* other = nullptr;
        if (plants && sqlite3_prepare_v2(db,
                                         "SELECT 1 FROM history WHERE plant <> "
                                         "(SELECT plant FROM history ORDER BY id LIMIT 1) LIMIT 1",
                                         -1, &other, nullptr) == SQLITE_OK)
            *severalPlants = sqlite3_step(other) == SQLITE_ROW;
        sqlite3_finalize(other);
    }
    std::string sql = std::string("SELECT id, device, data_id, time, bytes, ") + (plants ? "plant" : "''") +
                      " FROM history WHERE 1";
    if (period.plant && plants) sql += " AND plant = ?4";
    if (period.plant && !plants && !period.plant->empty()) sql += " AND 0";
    if (period.device) sql += " AND device = ?1";
    if (period.since) sql += " AND time >= ?2";
    if (period.until) sql += " AND time < ?3";
    sql += " ORDER BY id";
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) return fail("not a history database");
    if (period.device) sqlite3_bind_int64(s, 1, *period.device);
    if (period.since) sqlite3_bind_int64(s, 2, *period.since);
    if (period.until) sqlite3_bind_int64(s, 3, *period.until);
    if (period.plant && plants)
        sqlite3_bind_text(s, 4, period.plant->data(), static_cast<int>(period.plant->size()), SQLITE_TRANSIENT);
    int rc;
    Record r;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        r.id = sqlite3_column_int64(s, 0);
        r.device = static_cast<std::uint32_t>(sqlite3_column_int64(s, 1));
        r.dataId = static_cast<std::uint32_t>(sqlite3_column_int64(s, 2));
        r.time = sqlite3_column_int64(s, 3);
        const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(s, 4));
        const int n = sqlite3_column_bytes(s, 4);
        if (blob && n > 0) r.bytes.assign(blob, blob + n);
        else r.bytes.clear();
        const auto* plant = sqlite3_column_text(s, 5);
        r.plant.assign(plant ? reinterpret_cast<const char*>(plant) : "",
                       static_cast<std::size_t>(sqlite3_column_bytes(s, 5)));
        each(r);
    }
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) return fail("cannot read");
    sqlite3_close(db);
    return true;
}

namespace {

// 9999-12-31T23:59:59Z.
constexpr std::int64_t kLastTime = 253402300799;

bool digits(const std::string& t, std::size_t at, std::size_t n, int& out) {
    if (at + n > t.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(t[i]))) return false;
        out = out * 10 + (t[i] - '0');
    }
    return true;
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(int y, int m, int d) {
    y -= m <= 2;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

std::string number(double v, bool isFloat) {
    if (isFloat) return json_float(static_cast<float>(v));
    char b[32];
    std::snprintf(b, sizeof b, "%lld", static_cast<long long>(v));
    return b;
}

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

bool parse_time(const std::string& text, std::int64_t& out) {
    if (text.size() > 1 && text[0] == '@') {
        char* end = nullptr;
        errno = 0;
        const long long v = std::strtoll(text.c_str() + 1, &end, 10);
        if (*end != '\0' || !std::isdigit(static_cast<unsigned char>(text[1])) || errno != 0 || !time_in_range(v))
            return false;
        out = v;
        return true;
    }
    int y, mo, d, h = 0, mi = 0, s = 0;
    if (!digits(text, 0, 4, y) || text.size() < 10 || text[4] != '-' || !digits(text, 5, 2, mo) || text[7] != '-' ||
        !digits(text, 8, 2, d))
        return false;
    std::size_t at = 10;
    if (at < text.size() && (text[at] == 'T' || text[at] == ' ')) {
        if (!digits(text, at + 1, 2, h) || at + 3 >= text.size() || text[at + 3] != ':' || !digits(text, at + 4, 2, mi))
            return false;
        at += 6;
        if (at < text.size() && text[at] == ':') {
            if (!digits(text, at + 1, 2, s)) return false;
            at += 3;
        }
    }
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return false;
    const std::string zone = text.substr(at);
    if (zone.empty()) {
        // Local time, as the machine's clock and TZ have it.
        std::tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = s;
        tm.tm_isdst = -1;
        const std::time_t t = std::mktime(&tm);
        if (t == static_cast<std::time_t>(-1) || tm.tm_mday != d || !time_in_range(t)) return false;
        out = static_cast<std::int64_t>(t);
        return true;
    }
    int offset = 0;
    if (zone != "Z") {
        int zh, zm;
        if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digits(zone, 1, 2, zh) || zone[3] != ':' ||
            !digits(zone, 4, 2, zm) || zh > 23 || zm > 59)
            return false;
        offset = (zh * 60 + zm) * 60 * (zone[0] == '-' ? -1 : 1);
    }
    const std::int64_t t = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - offset;
    if (!time_in_range(t)) return false;
    out = t;
    return true;
}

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

std::string json_line(const Record& r, std::string& error, bool withPlant) {
    blobs::Decoded d;
    if (!blobs::decode(static_cast<int>(r.dataId), r.bytes.data(), r.bytes.size(), d, error)) return std::string();
    JsonObject o;
    if (time_in_range(r.time)) o.str("time", utc_seconds_text(r.time));
    else o.num("time", r.time);
    if (withPlant) o.str("plant", r.plant);
    o.num("device", r.device).num("data_id", r.dataId).raw("fields", blobs::to_json(d));
    return o.text();
}

}  // namespace history_export

}  // namespace hostapp
