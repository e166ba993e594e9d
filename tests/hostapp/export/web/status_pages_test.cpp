// The status page's requests: /api/history's query checked whole (a clear 400
// for each fault), the built-in pages with their policy, the charting library
// or a clear 404, a bound on periods read at once, and zemp-host serving every
// page while it polls the simulator, with bad requests that leave polling as it
// was.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <memory>

#include <json/writer.h>

#include "hostapp/export/web/status_board.h"
#include "hostapp/export/web/status_pages.h"
#include "records_fixture.h"

#ifdef ZEMP_HOST
#include "http_client.h"
#include "broker.h"
#include "process.h"
#include "sim/scenario.h"
#include "tests/e2e/run_program.h"

using namespace hostapp;
#endif

namespace {

using namespace page_fixture;

// The fixed "now" in seconds, so that default periods can be checked to the second. The board's
// and the pages' clocks count in milliseconds and return it times 1000.
constexpr std::int64_t kNow = 1797595200;  // 2026-12-18T12:00:00Z

// Each row runs parse_history_query alone, with no board or database, against a list of one plant
// or of two. The list decides whether plant= may be left out: with one plant it is implied, with
// two the query is refused and the reason names both.
TEST(HistoryQuery, TakesAPeriodOfOneDeviceAndRefusesEveryFaultWithItsReason) {
    const std::vector<std::string> one = {""}, two = {"north", "south"};
    struct Case {
        const char* query;
        const std::vector<std::string>* plants;
        const char* plant;  // nullptr: refused, with `fault` in the reason
        std::uint32_t device;
        const char* type;
        // The expected period in seconds since 1970. Refused rows hold zeros here, which are not
        // compared.
        std::int64_t since, until;
        const char* fault;
    };
    // Without since and until the period is the day that ends one second after now: since is kNow
    // + 1 - 86400. With until alone, since is a day before it, so until=@1000 gives -85400, a
    // negative start that is accepted. The limit of 31 days is 2678400 s, so since=0 with
    // until=2678401 is one second too long, and since=0 alone runs up to now and is refused too.
    // Device ids end at 4294967295, the largest 32-bit value; one more is refused. Escapes are
    // decoded: %3A is a colon and + a space.
    const Case cases[] = {
        {"device=21", &one, "", 21, "", kNow + 1 - 86400, kNow + 1, nullptr},
        {"device=21&since=100&until=200", &one, "", 21, "", 100, 200, nullptr},
        {"device=1&type=zemp-rc&since=2026-12-18T11:00:00Z&until=2026-12-18T11%3A30%3A00Z", &one, "", 1, "zemp-rc",
         kNow - 3600, kNow - 1800, nullptr},
        {"until=@1000&device=4294967295", &one, "", 4294967295u, "", 1000 - 86400, 1000, nullptr},
        {"plant=south&device=21&type=", &two, "south", 21, "", kNow + 1 - 86400, kNow + 1, nullptr},
        {"plant=north+hall&device=21", &two, nullptr, 0, "", 0, 0, "no plant is named \"north hall\""},
        {"device=21", &two, nullptr, 0, "", 0, 0, "name the plant with plant=: the plants are \"north\", \"south\""},
        {"", &one, nullptr, 0, "", 0, 0, "name the device with device="},
        {"device=-1", &one, nullptr, 0, "", 0, 0, "\"device\" must be a data id"},
        {"device=4294967296", &one, nullptr, 0, "", 0, 0, "\"device\" must be a data id"},
        {"device=21&device=22", &one, nullptr, 0, "", 0, 0, "\"device\" is given twice"},
        {"device=21&limit=5", &one, nullptr, 0, "", 0, 0, "unknown parameter \"limit\""},
        {"device=21&type=zemp-xx", &one, nullptr, 0, "", 0, 0, "\"type\" must be zemp-ac, zemp-dc or zemp-rc"},
        {"device=21&since=200&until=100", &one, nullptr, 0, "", 0, 0, "\"since\" must come before \"until\""},
        {"device=21&since=0&until=2678401", &one, nullptr, 0, "", 0, 0, "the period is longer than 31 days"},
        {"device=21&since=0", &one, nullptr, 0, "", 0, 0, "the period is longer than 31 days"},
        {"device=21&until=99999999999999", &one, nullptr, 0, "", 0, 0, "\"until\" must be seconds since 1970"},
        {"device=21&since=yesterday", &one, nullptr, 0, "", 0, 0, "\"since\" must be seconds since 1970"},
        {"device=21&since=%zz", &one, nullptr, 0, "", 0, 0, "broken %-escape"},
        {"device=21&since=1%", &one, nullptr, 0, "", 0, 0, "broken %-escape"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        // A new query for each row, so that a value left by one row cannot satisfy the next.
        history_series::Query q;
        std::string error;
        const bool ok = parse_history_query(c.query, kNow, *c.plants, StatusPageSettings{}, q, error);
        // This has to stop the test on a mismatch: the lines below would otherwise use a null
        // fault or a null plant as a string.
        ASSERT_EQ(ok, c.plant != nullptr) << error;
        if (!ok) {
            EXPECT_NE(error.find(c.fault), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(q.plant, c.plant);
        EXPECT_EQ(q.device, c.device);
        EXPECT_EQ(q.type, c.type);
        EXPECT_EQ(q.since, c.since);
        EXPECT_EQ(q.until, c.until);
    }
}

// Status pages over a board with one plant, without a listener or a socket. The order of the
// members matters: the tracker is handed to board.plant() while sink is initialised, so it must
// stand before sink, and pages, which is built on the board, comes last and is destroyed first.
struct Pages {
    StatusBoard board{"north-1", [] { return kNow * 1000; }};
    AlarmTracker tracker;
    EventSink& sink = board.plant("", 5, tracker);
    StatusPageSettings settings;
    std::unique_ptr<StatusPages> pages;
    explicit Pages(StatusPageSettings s = StatusPageSettings{}) : settings(s) {
        pages = std::make_unique<StatusPages>(board, settings, [] { return kNow * 1000; });
    }
    // Calls the history handler directly with a request filled in by hand. The query goes in
    // without its question mark and still escaped, as the parser does the decoding.
    HttpListener::Response history(const std::string& query) {
        HttpListener::Request r;
        r.method = "GET";
        r.path = "/api/history";
        r.query = query;
        return pages->history(r);
    }
};

// The value of the first header with exactly this name, case included. A missing header gives an
// empty string, so a search in it fails the expectation instead of throwing.
std::string header(const HttpListener::Response& r, const std::string& name) {
    for (const auto& h : r.headers)
        if (h.first == name) return h.second;
    return "";
}

TEST(StatusPages, HistoryAnswersAreJsonWithAClearStatusForEachOutcome) {
    History h("pages.db");
    // Ten seconds before now, so the record lies within the default day that the query device=21
    // asks for.
    h.add(21, 5258, kNow - 10, dc_record(21, 53.5f, 1.0f));
    Pages p;
    struct Case {
        std::string history;
        const char* query;
        int status;
        const char* text;
    };
    // The rows tell apart a query that is refused (400) from a history that is not there (404),
    // and the two 404 rows from each other: no path set at all, and a path that cannot be opened.
    const Case cases[] = {
        {h.path(), "device=21", 200, "\"dc_voltage\""},
        {h.path(), "device=21&since=9", 400, "the period is longer than 31 days"},
        {"", "device=21", 404, "no history is kept"},
        {temp_path("none.db"), "device=21", 404, "the history cannot be opened"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        // The same pages object is used for all rows, so this also shows that a later path
        // replaces the earlier one.
        p.pages->setHistory(c.history);
        const HttpListener::Response r = p.history(c.query);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.contentType, "application/json");
        EXPECT_NE(r.body.find(c.text), std::string::npos) << r.body;
        // The result is not needed; the call puts every body, those of the error answers included,
        // through the JSON parser.
        parse(r.body);
    }

    StatusPageSettings none;
    none.historyReaders = 0;  // every reader is one too many
    Pages busy(none);
    // The same history and query as in the row answered with 200 above, so the limit on readers is
    // the only thing that can turn the answer into 429.
    busy.pages->setHistory(h.path());
    const HttpListener::Response r = busy.history("device=21");
    EXPECT_EQ(r.status, 429);
    EXPECT_NE(r.body.find("busy"), std::string::npos);
}

TEST(StatusPages, PagesAreBuiltInWithTheirPolicyAndTheLibraryComesFromItsInstalledPath) {
    const HttpListener::Response page = StatusPages::file("now.html", "text/html; charset=utf-8");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<script src=\"/now.js\"></script>"), std::string::npos);
    EXPECT_NE(header(page, "Content-Security-Policy").find("default-src 'none'"), std::string::npos);
    // A name that is not among the built-in pages gives 404.
    EXPECT_EQ(StatusPages::file("secret.txt", "text/plain").status, 404);

    const std::string lib = temp_path("chart.min.js");
    {
        std::FILE* f = std::fopen(lib.c_str(), "w");
        std::fputs("window.Chart = {};", f);
        // Closing writes out the buffered text, which must be on disk before chartJs() reads the
        // file.
        std::fclose(f);
    }
    StatusPageSettings s;
    s.chartJs = lib;
    Pages installed(s);
    EXPECT_EQ(installed.pages->chartJs().status, 200);
    EXPECT_EQ(installed.pages->chartJs().body, "window.Chart = {};");
    // The library is deleted after it was served twice. The 404 that follows shows that the file
    // is looked up again for each request and not kept from an earlier answer.
    std::remove(lib.c_str());
    const HttpListener::Response missing = installed.pages->chartJs();
    EXPECT_EQ(missing.status, 404);
    EXPECT_NE(missing.body.find("libjs-chart.js"), std::string::npos);
}

#ifdef ZEMP_HOST
using namespace std::chrono_literals;

// A raw request, as sent; the status line that came back, or "" for none.
std::string raw_status(int port, const std::string& request) {
    const int fd = nbtest::connect_loopback(port);
    if (fd < 0) return "";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // Reads until the other end closes the connection or recv fails, so the whole reply is
    // gathered before the status line is cut off. A reply without a line end is returned whole.
    std::string reply;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return reply.substr(0, reply.find("\r\n"));
}

// Runs the real program as a child process against its simulator and talks to it over loopback.
// The order counts: wait for rounds to complete, send the good and the bad requests, then check
// that further rounds complete and that the program ends cleanly.
TEST(ZempHostStatusPages, ServesEveryPageWhilePollingAndBadRequestsLeavePollingAsItWas) {
    const int port = nbtest::free_port();
    Json::Value config = sim::host_config(sim::default_scenario());
    config["baud"] = 115200;
    config["timeout_ms"] = 400;
    config["interval_s"] = 0.5;
    config["site"] = "north-1";
    config["metrics_listen"] = std::to_string(port);  // a port alone: on loopback
    config["history"] = temp_path("served.db");
    // A database left by an earlier run would otherwise supply records that this run did not
    // write.
    std::remove(config["history"].asString().c_str());
    const std::string path = e2e::temp_file("pages.json", Json::writeString(Json::StreamWriterBuilder(), config));
    nbtest::Process host;
    std::string error;
    ASSERT_TRUE(host.start({ZEMP_HOST, "--config", path, "--simulate", "--plugin", ZEMP_PLUGIN}, true, error)) << error;
    // Requests start only after two rounds, as the rows below expect polled values in the history.
    ASSERT_TRUE(host.waitForText("round 2: complete", 60s)) << host.output();
    EXPECT_NE(host.output().find("status page on http://127.0.0.1:" + std::to_string(port) + "/"), std::string::npos)
        << host.output();

    struct Case {
        const char* method;
        const char* target;
        int status;
        const char* type;  // part of the content type
        const char* text;  // part of the body
    };
    // An empty type or text matches anything, since a search for an empty string succeeds at 0.
    // The HEAD row needs that because a reply to HEAD carries no body, and the last row because
    // only its status matters.
    const Case cases[] = {
        {"GET", "/", 200, "text/html", "/now.js"},
        {"GET", "/history", 200, "text/html", "/javascript/chart.js/chart.min.js"},
        {"GET", "/page.js", 200, "text/javascript", "function el("},
        {"GET", "/now.js", 200, "text/javascript", "/api/now"},
        {"GET", "/history.js", 200, "text/javascript", "/api/history?"},
        {"GET", "/page.css", 200, "text/css", "body"},
        {"GET", "/api/now", 200, "application/json", "\"site\":\"north-1\""},
        {"GET", "/api/history?device=21", 200, "application/json", "\"dc_voltage\""},
        // The page asks for one type of record at a time, as a rectifier group
        // shares the master's data id.
        {"GET", "/api/history?device=21&type=zemp-dc", 200, "application/json", "\"dc_voltage\""},
        {"HEAD", "/api/now", 200, "application/json", ""},
        {"GET", "/api/history?device=21&since=0", 400, "application/json", "longer than 31 days"},
        {"GET", "/api/history?device=twenty-one", 400, "application/json", "must be a data id"},
        {"GET", "/api/history", 400, "application/json", "name the device"},
        {"POST", "/api/now", 405, "text/plain", "only GET"},
        {"DELETE", "/api/history?device=21", 405, "text/plain", "only GET"},
        {"GET", "/api/nothing", 404, "text/plain", "not found"},
        {"GET", "/now.html", 404, "text/plain", "not found"},
        {"GET", "/javascript/chart.js/../../../etc/passwd", 404, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        nbtest::HttpReply reply;
        ASSERT_TRUE(nbtest::http_request(port, c.method, c.target, reply, error)) << error;
        EXPECT_EQ(reply.status, c.status);
        EXPECT_NE(reply.headers.find(c.type), std::string::npos) << reply.headers;
        EXPECT_NE(reply.body.find(c.text), std::string::npos) << reply.body.substr(0, 300);
        // Checked on every reply, but meant for the path with "..": "root:" is how a password file
        // usually begins, so finding it would mean a file outside the pages was served.
        EXPECT_EQ(reply.body.find("root:"), std::string::npos);
    }
    // Requests that are not HTTP: the listener's own 4xx, or the line closed.
    for (const char* request : {"HELLO\r\n\r\n", "GET /\r\n\r\n", "GET /api/now HTTP/1.1\r\nHost\r\n\r\n",
                                "GET /api/now HTTP/1.1\r\nContent-Length: -5\r\n\r\n"}) {
        const std::string status = raw_status(port, request);
        // The blank before the 4 finds the status code in a line such as "HTTP/1.1 400 Bad
        // Request".
        EXPECT_TRUE(status.empty() || status.find(" 4") != std::string::npos) << request << " -> " << status;
    }
    // Polling went on meanwhile, and goes on.
    const std::string out = host.output();
    const std::size_t last = out.rfind("round ");
    ASSERT_NE(last, std::string::npos);
    // The 6 skips "round ", and stol stops at the first character that is not a digit. If the last
    // line is "round 7: complete", n is 7 and the test waits for "round 9: complete", which has to
    // come after the output was taken.
    const long n = std::stol(out.substr(last + 6));
    ASSERT_TRUE(host.waitForText("round " + std::to_string(n + 2) + ": complete", 30s)) << host.output();
    nbtest::HttpReply reply;
    ASSERT_TRUE(nbtest::http_request(port, "GET", "/api/now", reply, error)) << error;
    EXPECT_NE(reply.body.find("\"state\":\"ok\""), std::string::npos) << reply.body.substr(0, 600);
    // Looks through all output since the start, so a bad request that made the program print an
    // error would fail here even though polling went on.
    EXPECT_EQ(host.output().find("error"), std::string::npos) << host.output();
    host.signal(SIGTERM);
    // The exit status must be 0, so SIGTERM has to lead to an orderly end. Waiting here also means
    // the database is removed only after the process that writes it has gone.
    EXPECT_EQ(host.wait(), 0);
    std::remove(config["history"].asString().c_str());
}
#endif

}  // namespace
