// The metrics listener against clients that misbehave: requests at the edge of
// HTTP, clients that send slowly or nothing, one peer with many connections. The
// listener has the limits zemp-host runs it with. And what it compresses for a
// client that takes gzip.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <crypt.h>
#include <zlib.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "hostapp/export/web/http_listener.h"
#include "hostapp/export/metrics/metrics.h"
#include "http_client.h"
#include "plant_rig.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// /metrics and /healthz as zemp-host serves them.
struct Served {
    MetricsRegistry metrics{"north-1"};
    HttpListener listener;
    Served() {
        listener.route("/metrics", [this](const HttpListener::Request&) {
            HttpListener::Response r;
            r.contentType = "text/plain; version=0.0.4; charset=utf-8";
            r.parts = metrics.renderParts();
            return r;
        });
        listener.route("/healthz", [this](const HttpListener::Request&) {
            HttpListener::Response r;
            std::string why;
            r.status = metrics.healthy(why) ? 200 : 503;
            r.body = why + "\n";
            return r;
        });
        std::string error;
        EXPECT_TRUE(listener.start("127.0.0.1:0", error)) << error;
    }
};

TEST(ListenerEdges, EveryRequestGetsAStatusLineAndADefinedAnswer) {
    Served s;
    struct Case {
        const char* name;
        std::string request;
        int status;
        const char* inHeaders;  // a header the answer must carry, or ""
        bool closes;            // closed after the answer though the client asked to keep it
    };
    const std::string keep = " HTTP/1.1\r\nHost: x\r\n\r\n";
    const Case cases[] = {
        {"a plain scrape", "GET /metrics" + keep, 200, "", false},
        {"OPTIONS *", "OPTIONS *" + keep, 405, "Allow: GET, HEAD", true},
        {"GET *", "GET *" + keep, 400, "", true},
        {"absolute form", "GET http://x/metrics" + keep, 200, "version=0.0.4", false},
        {"absolute form, https", "GET HTTPS://x:9810/healthz" + keep, 503, "", false},
        {"absolute form, no path", "GET http://x" + keep, 404, "", false},
        {"a WebSocket upgrade",
         "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
         200, "version=0.0.4", false},
        {"TRACE", "TRACE /metrics" + keep, 405, "Allow: GET, HEAD", true},
        {"a made-up method", "BREW /metrics" + keep, 405, "Allow: GET, HEAD", true},
        {"POST with a body never sent", "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\n", 405,
         "", true},
        {"an encoded NUL", "GET /metrics%00.txt" + keep, 400, "", true},
        {"an encoded line end", "GET /metrics%0a" + keep, 400, "", true},
        {"an encoded DEL", "GET /%7F" + keep, 400, "", true},
        {"an encoded path that is a route", "GET /%6Detrics" + keep, 200, "version=0.0.4", false},
        {"a target that is no path", "GET metrics" + keep, 400, "", true},
        {"a request line without a version", "GET /metrics\r\n\r\n", 400, "", true},
        {"a version that is not HTTP/1", "GET /metrics HTTP/9.9\r\nHost: x\r\n\r\n", 505, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nbtest::HttpReply reply;
        std::string error;
        ASSERT_TRUE(nbtest::http_exchange(s.listener.port(), c.request, reply, error, 1500, true)) << error;
        EXPECT_EQ(reply.status, c.status) << reply.headers;
        EXPECT_NE(reply.headers.find(c.inHeaders), std::string::npos) << reply.headers;
        if (c.closes) {
            EXPECT_TRUE(reply.closed) << reply.headers;
        }
    }
}

// Health and metrics, each answered within a second, while `attack` runs.
void expect_answers_within_a_second(Served& s, const std::function<void(const std::atomic<bool>&)>& attack) {
    nbtest::PlantRig rig;
    AlarmTracker tracker;
    MetricsSink sink(s.metrics, "", 0, tracker);
    rig.poll(sink);
    s.metrics.round("", RoundReport{1, "complete", 9, 100, true}, 5);
    std::atomic<bool> over{false};
    std::thread attacker([&] { attack(over); });
    std::this_thread::sleep_for(300ms);  // every attacking connection is in
    // Past the listener's request time, so that cut attackers have come back.
    const auto end = Clock::now() + 5s;
    int rounds = 0;
    while (Clock::now() < end) {
        for (const char* path : {"/healthz", "/metrics"}) {
            nbtest::HttpReply reply;
            std::string error;
            const auto asked = Clock::now();
            EXPECT_TRUE(nbtest::http_request(s.listener.port(), "GET", path, reply, error, 1000))
                << path << ": " << error;
            EXPECT_LT(Clock::now() - asked, 1s) << path;
            EXPECT_EQ(reply.status, 200) << path << ": " << reply.body;
        }
        EXPECT_EQ(rig.round(), PollLoop::Result::Complete);
        ++rounds;
        std::this_thread::sleep_for(200ms);
    }
    over = true;
    attacker.join();
    EXPECT_GT(rounds, 10);
}

TEST(ListenerBounds, FourSlowPostsWithAHugeBodyHoldUpNoOtherClient) {
    Served s;
    std::atomic<int> refused{0};
    expect_answers_within_a_second(
        s, [&](const std::atomic<bool>& over) { nbtest::slow_posts(s.listener.port(), 4, over, refused); });
    // Each was refused at once and let go, not kept for its body.
    EXPECT_EQ(refused.load(), 4);
}

TEST(ListenerBounds, TwentySilentClientsThatReconnectHoldUpNoOtherClient) {
    Served s;
    std::atomic<int> cut{0};
    expect_answers_within_a_second(
        s, [&](const std::atomic<bool>& over) { nbtest::silent_clients(s.listener.port(), 20, over, cut); });
    // Silent connections do not stay: each was cut after the request time.
    EXPECT_GE(cut.load(), 20);
}

TEST(ListenerBounds, HeadersSentAByteAtATimeAreCutAfterTheRequestTime) {
    Served s;
    const int fd = nbtest::connect_loopback(s.listener.port());
    const std::string head = "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(200, 'a');
    const auto began = Clock::now();
    bool closed = false;
    for (char c : head) {
        if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) {
            closed = true;
            break;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 900) == 1) {
            char buf[256];
            if (::recv(fd, buf, sizeof buf, 0) <= 0) {
                closed = true;
                break;
            }
        }
    }
    ::close(fd);
    EXPECT_TRUE(closed);
    EXPECT_LT(Clock::now() - began, 5s);
}

TEST(ListenerBounds, OnePeerAddressHoldsAtMostItsShareAndOthersAreServed) {
    Served s;
    // One peer (127.0.0.2) opens more connections than it may hold.
    std::vector<int> fds;
    for (int i = 0; i < 40; ++i) fds.push_back(nbtest::connect_loopback(s.listener.port(), "127.0.0.2"));
    std::this_thread::sleep_for(300ms);
    int closed = 0;
    for (int fd : fds) {
        char c;
        if (fd < 0 || ::recv(fd, &c, 1, MSG_DONTWAIT) == 0) ++closed;
    }
    EXPECT_EQ(closed, 40 - HttpListener::Limits{}.perPeerConnections);
    // Another peer is served at once, and so is the first one once it lets go.
    nbtest::HttpReply reply;
    std::string error;
    EXPECT_TRUE(nbtest::http_request(s.listener.port(), "GET", "/healthz", reply, error, 1000)) << error;
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
    std::this_thread::sleep_for(200ms);
    const int again = nbtest::connect_loopback(s.listener.port(), "127.0.0.2");
    const std::string request = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_GE(again, 0);
    EXPECT_EQ(::send(again, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    pollfd p{again, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 1000), 1);
    char buf[16] = "";
    EXPECT_GT(::recv(again, buf, sizeof buf - 1, 0), 0);
    EXPECT_EQ(std::string(buf).substr(0, 9), "HTTP/1.1 ");
    ::close(again);
}

// With users, every request needs the login of one of them; the slow hash is
// not asked again for a password it took.
TEST(ListenerLogin, OnlyAKnownUserWithHerPasswordIsServed) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    ASSERT_NE(crypt_gensalt_rn("$2b$", 6, nullptr, 0, salt, sizeof salt), nullptr);
    crypt_data data{};
    const std::string hash = crypt_r("open sesame", salt, &data);
    HttpListener listener;
    listener.route("/metrics", [](const HttpListener::Request&) {
        HttpListener::Response r;
        r.body = "zemp_up 1\n";
        return r;
    });
    listener.setUsers({{"prom", hash}});
    std::string error;
    ASSERT_TRUE(listener.start("127.0.0.1:0", error)) << error;
    struct Case {
        const char* name;
        const char* authorization;  // the header's line, or ""
        int status;
    };
    const Case cases[] = {
        {"no login", "", 401},
        {"the right password", "Authorization: Basic cHJvbTpvcGVuIHNlc2FtZQ==\r\n", 200},  // prom:open sesame
        {"the right password again", "Authorization: Basic cHJvbTpvcGVuIHNlc2FtZQ==\r\n", 200},
        {"a wrong password", "Authorization: Basic cHJvbTpvcGVuIHNlc2FtRQ==\r\n", 401},  // prom:open sesamE
        {"an unknown user", "Authorization: Basic cHJvTTpvcGVuIHNlc2FtZQ==\r\n", 401},   // proM:open sesame
        {"no password", "Authorization: Basic cHJvbQ==\r\n", 401},                       // prom
        {"another scheme", "Authorization: Bearer cHJvbTpvcGVuIHNlc2FtZQ==\r\n", 401},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nbtest::HttpReply reply;
        ASSERT_TRUE(nbtest::http_exchange(
            listener.port(),
            std::string("GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n") + c.authorization + "\r\n", reply,
            error))
            << error;
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body == "zemp_up 1\n", c.status == 200) << reply.body;
        if (c.status == 401) {
            EXPECT_NE(reply.headers.find("WWW-Authenticate: Basic realm=\"zemp\""), std::string::npos) << reply.headers;
        }
    }
}

// A listener that cannot start says why.
TEST(ListenerLogin, AStartThatFailsNamesItsReason) {
    const std::string dir = testtmp::process_dir();
    std::string out;
    for (const char* n : {"1", "2"})
        ASSERT_EQ(nbtest::run_with_input("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                                         "-days 2 -subj /CN=x -keyout " +
                                             dir + "/zemp-key" + n + ".pem -out " + dir + "/zemp-cert" + n + ".pem",
                                         "", out),
                  0)
            << out;
    auto read = [](const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    HttpListener mismatched;
    mismatched.setTls(read(dir + "/zemp-cert1.pem"), read(dir + "/zemp-key2.pem"));
    std::string error;
    EXPECT_FALSE(mismatched.start("127.0.0.1:0", error));
    EXPECT_NE(error.find("do not match"), std::string::npos) << error;

    HttpListener first, second;
    ASSERT_TRUE(first.start("127.0.0.1:0", error)) << error;
    const std::string taken = "127.0.0.1:" + std::to_string(first.port());
    EXPECT_FALSE(second.start(taken, error));
    EXPECT_EQ(error.rfind("cannot listen on " + taken + ": ", 0), 0u) << error;
    EXPECT_NE(error.find("Address already in use"), std::string::npos) << error;
}

// A gzip body unpacked; "" when it is not one.
std::string gunzip(const std::string& in) {
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) return "";
    std::string out(1 << 20, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    const int done = inflate(&z, Z_FINISH);
    out.resize(z.total_out);
    inflateEnd(&z);
    return done == Z_STREAM_END ? out : "";
}

TEST(ListenerEncoding, ACompressibleAnswerGoesGzippedOnlyToAClientThatTakesIt) {
    // A JSON answer of the page's kind, one too small to gain, and one that is
    // not compressible (the metrics' text is served as it is).
    std::string big = "[";
    for (int i = 0; i < 2000; ++i) big += (i ? "," : "") + std::to_string(i * 7919 % 1000);
    big += "]\n";
    HttpListener listener;
    const auto route = [&](const char* path, std::string body, bool compressible) {
        listener.route(path, [body, compressible](const HttpListener::Request&) {
            HttpListener::Response r;
            r.contentType = "application/json";
            r.body = body;
            r.compressible = compressible;
            return r;
        });
    };
    route("/big", big, true);
    route("/small", "[1,2,3]\n", true);
    route("/plain", big, false);
    std::string error;
    ASSERT_TRUE(listener.start("127.0.0.1:0", error)) << error;
    struct Case {
        const char* path;
        const char* acceptEncoding;  // nullptr: none sent
        bool gzipped;
    };
    const Case cases[] = {
        {"/big", "gzip, deflate", true}, {"/big", "br;q=1.0, GZip;q=0.5", true},
        {"/big", "gzip;q=0", false},     {"/big", "gzip; q=0.000, deflate", false},
        {"/big", "deflate, br", false},  {"/big", "x-gzipped", false},
        {"/big", nullptr, false},        {"/small", "gzip", false},
        {"/plain", "gzip", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + (c.acceptEncoding ? c.acceptEncoding : "(none)"));
        std::string request = std::string("GET ") + c.path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
        if (c.acceptEncoding) request += std::string("Accept-Encoding: ") + c.acceptEncoding + "\r\n";
        nbtest::HttpReply reply;
        ASSERT_TRUE(nbtest::http_exchange(listener.port(), request + "\r\n", reply, error)) << error;
        EXPECT_EQ(reply.status, 200);
        const bool gzipped = reply.headers.find("Content-Encoding: gzip") != std::string::npos;
        EXPECT_EQ(gzipped, c.gzipped) << reply.headers;
        const std::string body = gzipped ? gunzip(reply.body) : reply.body;
        EXPECT_EQ(body, std::string(c.path) == "/small" ? "[1,2,3]\n" : big);
        if (gzipped) {
            EXPECT_LT(reply.body.size(), big.size() / 2);
        }
        // A cache in between keeps the encodings apart.
        EXPECT_EQ(reply.headers.find("Vary: Accept-Encoding") != std::string::npos, std::string(c.path) != "/plain")
            << reply.headers;
    }
    listener.stop();
}

// A body handed over in parts, or made while it is sent, arrives as one,
// whatever the parts' sizes against the blocks the library sends in. In parts
// it has its length (HEAD the same, and no body); made while sent it goes
// chunked to an HTTP/1.1 client and to the connection's end to an HTTP/1.0
// one (HEAD gets no body).
TEST(ListenerParts, ABodyInPartsOrMadeWhileItIsSentArrivesWhole) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"# HELP a\n", "a 1\n"},
        {std::string(65536, 'x'), "", std::string(1, 'y'), std::string(200000, 'z')},
        {"", std::string(65535, 'p'), std::string(2, 'q'), "", std::string(65537, 'r')},
    };
    struct Ask {
        const char* path;
        const char* method;
        const char* version;
        bool chunked;  // else with its length, or (HTTP/1.0) to the end
    };
    const Ask asks[] = {
        {"/parts", "GET", "1.1", false}, {"/parts", "HEAD", "1.1", false}, {"/made", "GET", "1.1", true},
        {"/made", "HEAD", "1.1", true},  {"/made", "GET", "1.0", false},
    };
    for (const std::vector<std::string>& parts : cases) {
        std::string whole;
        for (const std::string& p : parts) whole += p;
        HttpListener listener;
        listener.route("/parts", [&parts](const HttpListener::Request&) {
            HttpListener::Response r;
            r.parts = parts;
            if (parts.empty()) r.parts = {""};
            return r;
        });
        listener.route("/made", [&parts](const HttpListener::Request&) {
            HttpListener::Response r;
            auto next = std::make_shared<std::size_t>(0);
            r.stream = [&parts, next](std::string& part) {
                if (*next == parts.size()) return false;
                part = parts[(*next)++];
                return true;
            };
            return r;
        });
        std::string error;
        ASSERT_TRUE(listener.start("127.0.0.1:0", error)) << error;
        for (const Ask& a : asks) {
            nbtest::HttpReply reply;
            ASSERT_TRUE(nbtest::http_exchange(listener.port(),
                                              std::string(a.method) + " " + a.path + " HTTP/" + a.version +
                                                  "\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                                              reply, error, 5000))
                << error;
            const std::string says = std::string(a.method) + " " + a.path + " HTTP/" + a.version + ", " +
                                     std::to_string(whole.size()) + " bytes: " + reply.headers;
            EXPECT_EQ(reply.status, 200) << says;
            EXPECT_EQ(reply.headers.find("Transfer-Encoding: chunked") != std::string::npos, a.chunked) << says;
            if (std::string(a.path) == "/parts") {
                EXPECT_NE((reply.headers + "\r\n").find("\r\nContent-Length: " + std::to_string(whole.size()) + "\r\n"),
                          std::string::npos)
                    << says;
            }
            EXPECT_TRUE(reply.body == (std::string(a.method) == "GET" ? whole : std::string()))
                << says << "; " << reply.body.size() << " came";
        }
    }
}

}  // namespace
