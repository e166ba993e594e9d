/*
 * Answers the status page's requests: the built-in page files, the charting library from disk, the
 * board's JSON and the stored history. addRoutes binds each path to a handler, and a handler turns
 * its request into a Response. A history request goes furthest: its query is decoded and checked
 * against the board's plants, a reader slot is taken, the database path is copied, and
 * history_series renders the answer. The handlers share that path, kept under historyMutex_, and
 * the count of running readers, an atomic.
 */
#include "hostapp/export/web/status_pages.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "hostapp/export/web/embedded_files.h"
#include "hostapp/history/history_export.h"
#include "kit/json_line.h"
#include "hostapp/export/web/status_board.h"

#include "records/plant_records.h"

namespace hostapp {

namespace {

// The pages load nothing but their own files and the library beside them.
const char* const kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// For the built-in files and the charting library; JSON answers get nosniff alone, from
// json_response.
void page_headers(HttpListener::Response& r) {
    r.headers.emplace_back("Content-Security-Policy", kPagePolicy);
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
}

// The API's good answers and its errors both pass through here, so a change of headers or of the
// closing newline reaches both.
HttpListener::Response json_response(int status, std::string body) {
    HttpListener::Response r;
    r.status = status;
    r.contentType = "application/json";
    r.body = std::move(body);
    r.body += '\n';
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    // /api/now of hundreds of plants is megabytes, read again every few seconds.
    r.compressible = true;
    return r;
}

HttpListener::Response problem(int status, const std::string& text) {
    JsonObject o;
    o.str("error", text);
    return json_response(status, o.text());
}

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "a=1&b=x%20y" as pairs, percent-escapes and '+' decoded; false for a broken
// escape.
bool split_query(const std::string& query, std::vector<std::pair<std::string, std::string>>& out) {
    // Cuts at each '&' and decodes name and value in one pass, `which` telling which of the two is
    // being filled. Empty parts, as in "a=1&&b=2", are skipped, and a part without '=' becomes a
    // name with an empty value.
    out.clear();
    std::size_t at = 0;
    while (at <= query.size()) {
        std::size_t end = query.find('&', at);
        if (end == std::string::npos) end = query.size();
        const std::string part = query.substr(at, end - at);
        at = end + 1;
        if (part.empty()) continue;
        std::string decoded[2];
        int which = 0;
        for (std::size_t i = 0; i < part.size(); ++i) {
            const char c = part[i];
            // Just the first '=' separates: "type=a=b" has the value "a=b".
            if (c == '=' && which == 0) {
                which = 1;
            } else if (c == '%') {
                // Both digits must lie inside this part: "%2" is refused because 0 + 2 >= 2, while
                // "%20" passes and gives 2 * 16 + 0 = 32, a space.
                if (i + 2 >= part.size()) return false;
                const int h = hex(part[i + 1]);
                const int l = hex(part[i + 2]);
                if (h < 0 || l < 0) return false;
                decoded[which] += static_cast<char>(h * 16 + l);
                i += 2;
            } else {
                // A time with a zone east of UTC must therefore send its '+' as %2B: a bare one
                // arrives as a space, which parse_time refuses as a zone.
                decoded[which] += c == '+' ? ' ' : c;
            }
        }
        out.emplace_back(decoded[0], decoded[1]);
    }
    return true;
}

// Digits alone, so a sign, a space or trailing text, which strtoull would let through, is refused
// first. The largest 64-bit number has twenty digits; a larger one of that length sets errno,
// which is why errno is cleared before the call.
bool whole_number(const std::string& text, unsigned long long max, unsigned long long& out) {
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    out = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0 && out <= max;
}

// The latest time a period may name: the end of the year 9999.
constexpr std::int64_t kLastTime = 253402300799;

// Digits alone are seconds, and other text goes to parse_time. A number above kLastTime also falls
// through to parse_time, which refuses it for want of a '-' after the year.
bool a_time(const std::string& name, const std::string& text, std::int64_t& out, std::string& error) {
    unsigned long long n = 0;
    if (whole_number(text, kLastTime, n)) {
        out = static_cast<std::int64_t>(n);
        return true;
    }
    if (history_export::parse_time(text, out) && out >= 0 && out <= kLastTime) return true;
    error = "\"" + name + "\" must be seconds since 1970 or a time such as 2026-12-18T13:04:35Z, not \"" +
            text.substr(0, 40) + "\"";
    return false;
}

std::string quoted_list(const std::vector<std::string>& names) {
    std::string s;
    for (std::size_t i = 0; i < names.size(); ++i) s += (i ? ", \"" : "\"") + names[i] + "\"";
    return s;
}

}  // namespace

// Stops at the first fault. `out` may then be untouched or half filled, so it is to be used on
// true alone.
bool parse_history_query(const std::string& query, std::int64_t nowS, const std::vector<std::string>& plants,
                         const StatusPageSettings& settings, history_series::Query& out, std::string& error) {
    std::vector<std::pair<std::string, std::string>> pairs;
    if (!split_query(query, pairs)) {
        error = "the query has a broken %-escape";
        return false;
    }
    static const char* const kNames[] = {"plant", "device", "type", "since", "until"};
    std::map<std::string, std::string> given;
    for (const auto& p : pairs) {
        if (std::none_of(std::begin(kNames), std::end(kNames), [&](const char* n) { return p.first == n; })) {
            error = "unknown parameter \"" + p.first.substr(0, 40) +
                    "\"; the parameters are plant, device, type, since and until";
            return false;
        }
        // emplace keeps the first value and reports the second, so a repeated name is an error and
        // not a silent choice between the two.
        if (!given.emplace(p.first, p.second).second) {
            error = "\"" + p.first + "\" is given twice";
            return false;
        }
    }
    out = history_series::Query{};
    const auto plant = given.find("plant");
    if (plant != given.end()) {
        if (std::find(plants.begin(), plants.end(), plant->second) == plants.end()) {
            error = "no plant is named \"" + plant->second.substr(0, 80) + "\"; the plants are " + quoted_list(plants);
            return false;
        }
        out.plant = plant->second;
    } else if (plants.size() == 1) {
        out.plant = plants.front();
    } else {
        // Also reached when there are no plants at all; the list in the message is then empty.
        error = "name the plant with plant=: the plants are " + quoted_list(plants);
        return false;
    }
    unsigned long long device = 0;
    const auto d = given.find("device");
    if (d == given.end()) {
        error = "name the device with device=, its data id";
        return false;
    }
    if (!whole_number(d->second, 4294967295ULL, device)) {
        error = "\"device\" must be a data id, a whole number from 0 to 4294967295, not \"" + d->second.substr(0, 40) +
                "\"";
        return false;
    }
    out.device = static_cast<std::uint32_t>(device);
    const auto type = given.find("type");
    // An empty "type=" counts as not given and leaves out.type as the fresh Query has it.
    if (type != given.end() && !type->second.empty()) {
        if (!records::blob_of_type(type->second.c_str())) {
            error = "\"type\" must be zemp-ac, zemp-dc or zemp-rc, not \"" + type->second.substr(0, 40) + "\"";
            return false;
        }
        out.type = type->second;
    }
    const auto since = given.find("since");
    const auto until = given.find("until");
    // With nowS 1000000 and the default settings, `until` becomes 1000001 and `since` 1000001 -
    // 86400 = 913601.
    out.until = nowS + 1;
    if (until != given.end() && !a_time("until", until->second, out.until, error)) return false;
    // Counted back from `until`, not from now, so that `until` given alone moves the whole period:
    // 200000 gives a `since` of 113600.
    out.since = out.until - settings.defaultPeriodS;
    if (since != given.end() && !a_time("since", since->second, out.since, error)) return false;
    if (out.since >= out.until) {
        error = "\"since\" must come before \"until\"";
        return false;
    }
    // A period of exactly maxPeriodS passes. The default limit of 2678400 seconds is told as
    // 2678400 / 86400 = 31 days.
    if (out.until - out.since > settings.maxPeriodS) {
        error = "the period is longer than " + std::to_string(settings.maxPeriodS / 86400) + " days";
        return false;
    }
    return true;
}

StatusPages::StatusPages(StatusBoard& board, StatusPageSettings settings, WallClock wall)
    : board_(board), settings_(std::move(settings)), wall_(std::move(wall)) {}

void StatusPages::setHistory(const std::string& path) {
    std::lock_guard<std::mutex> lock(historyMutex_);
    historyPath_ = path;
}

void StatusPages::addRoutes(HttpListener& listener) {
    struct File {
        const char* path;
        const char* name;
        const char* type;
    };
    static const File kFiles[] = {
        {"/", "now.html", "text/html; charset=utf-8"},
        {"/history", "history.html", "text/html; charset=utf-8"},
        {"/page.css", "page.css", "text/css; charset=utf-8"},
        {"/page.js", "page.js", "text/javascript; charset=utf-8"},
        {"/now.js", "now.js", "text/javascript; charset=utf-8"},
        {"/history.js", "history.js", "text/javascript; charset=utf-8"},
    };
    for (const File& f : kFiles) {
        const std::string name = f.name;
        const char* type = f.type;
        // The handler owns a copy of the name; `type` points to a string literal, which lives as
        // long as the program.
        listener.route(f.path, [name, type](const HttpListener::Request&) { return file(name, type); });
    }
    // This handler and the two below keep `this`, so the pages must outlive the listener's use of
    // the routes.
    listener.route("/javascript/chart.js/chart.min.js", [this](const HttpListener::Request&) { return chartJs(); });
    listener.route("/api/now", [this](const HttpListener::Request&) { return now(); });
    listener.route("/api/history", [this](const HttpListener::Request& r) { return history(r); });
}

HttpListener::Response StatusPages::file(const std::string& name, const char* contentType) {
    for (std::size_t i = 0; i < kEmbeddedFileCount; ++i) {
        if (name != kEmbeddedFiles[i].name) continue;
        HttpListener::Response r;
        r.contentType = contentType;
        // Copied by size, so a zero byte within a file does not end it.
        r.body.assign(reinterpret_cast<const char*>(kEmbeddedFiles[i].bytes), kEmbeddedFiles[i].size);
        page_headers(r);
        return r;
    }
    HttpListener::Response r;
    r.status = 404;
    r.body = "not found\n";
    return r;
}

// Reads the library anew for each request, so one installed later is served without a restart.
HttpListener::Response StatusPages::chartJs() const {
    std::ifstream in(settings_.chartJs, std::ios::binary);
    std::ostringstream body;
    if (in) body << in.rdbuf();
    HttpListener::Response r;
    // An empty file opens without an error on `in`; the test for an empty body is what turns it
    // into a 404.
    if (!in || body.str().empty()) {
        r.status = 404;
        r.body = "the charting library is not installed at " + settings_.chartJs + " (Debian's libjs-chart.js)\n";
        return r;
    }
    r.contentType = "text/javascript; charset=utf-8";
    r.body = body.str();
    page_headers(r);
    return r;
}

HttpListener::Response StatusPages::now() const { return json_response(200, board_.json()); }

HttpListener::Response StatusPages::history(const HttpListener::Request& request) {
    history_series::Query q;
    std::string error;
    // Comes before the reader slot, so a faulty query gets its 400 even while the readers are
    // busy. The clock gives milliseconds and the query works in seconds.
    if (!parse_history_query(request.query, wall_() / 1000, board_.plants(), settings_, q, error))
        return problem(400, error);
    // A few periods at a time: each holds a listener thread while it reads.
    struct Reader {
        std::atomic<int>& n;
        ~Reader() { --n; }
    } reader{readers_};
    // `reader` exists before the count goes up, so its destructor takes the step back on each way
    // out, this 429 included. With a limit of 2, a third request raises the count to 3, is refused
    // and brings it back to 2.
    if (++readers_ > settings_.historyReaders) return problem(429, "busy reading other periods; ask again shortly");
    std::string path;
    {
        // Held for the copy alone, so setHistory need not wait for a render, and a render under
        // way keeps the path it began with.
        std::lock_guard<std::mutex> lock(historyMutex_);
        path = historyPath_;
    }
    std::string json;
    switch (history_series::render(path, q, settings_.limits, json, error)) {
        case history_series::Outcome::Ok: return json_response(200, json);
        case history_series::Outcome::NoDatabase: return problem(404, error);
        case history_series::Outcome::Failed: break;
    }
    return problem(500, error);
}

}  // namespace hostapp
