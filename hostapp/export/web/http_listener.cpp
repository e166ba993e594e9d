#include "hostapp/export/web/http_listener.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <malloc.h>
#include <gnutls/crypto.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "hostapp/export/northbound_config.h"

namespace hostapp {

namespace {

using Clock = std::chrono::steady_clock;
using Digest = std::array<unsigned char, 32>;

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Whether an Accept-Encoding header takes gzip: it names it (in any case), and
// not with a weight of 0 ("gzip;q=0").
bool accepts_gzip(const char* header) {
    if (!header) return false;
    std::string_view rest(header);
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const std::size_t semi = item.find(';');
        const std::string_view name = trimmed(item.substr(0, semi));
        if (name.size() != 4 || strncasecmp(name.data(), "gzip", 4) != 0) continue;
        if (semi == std::string_view::npos) return true;
        const std::string_view param = trimmed(item.substr(semi + 1));
        if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') return true;
        const std::string_view weight = trimmed(param.substr(2));
        return weight.find_first_not_of("0.") != std::string_view::npos;
    }
    return false;
}

// `in` as one gzip member, at the fastest level: the page's JSON shrinks about
// tenfold at a few milliseconds per megabyte. False when zlib fails.
bool gzip(const std::string& in, std::string& out) {
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    out.resize(deflateBound(&z, static_cast<uLong>(in.size())));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    const int done = deflate(&z, Z_FINISH);
    const uLong n = z.total_out;
    deflateEnd(&z);
    if (done != Z_STREAM_END) return false;
    out.resize(n);
    return true;
}

// A compressible answer as the client takes it.
void encode(MHD_Connection* conn, HttpListener::Response& response) {
    if (!response.compressible) return;
    response.headers.emplace_back("Vary", "Accept-Encoding");
    std::string packed;
    if (response.body.size() < 1024 ||
        !accepts_gzip(MHD_lookup_connection_value(conn, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT_ENCODING)) ||
        !gzip(response.body, packed))
        return;
    response.body = std::move(packed);
    response.headers.emplace_back("Content-Encoding", "gzip");
}

// What the listener knows of one request, from its raw target on.
struct RequestContext {
    std::string target;  // as sent
};

bool sha256(const std::string& text, Digest& out) {
    return gnutls_hash_fast(GNUTLS_DIG_SHA256, text.data(), text.size(), out.data()) == 0;
}

int from_hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The path and query of a request target: origin form ("/metrics?x") or
// absolute form ("http://host/metrics?x"); false for anything else, and for a
// path that holds (or encodes) a control byte.
bool split_target(const std::string& target, std::string& path, std::string& query) {
    std::string rest = target;
    for (const char* scheme : {"http://", "https://"}) {
        const std::size_t n = std::strlen(scheme);
        if (rest.size() >= n && strncasecmp(rest.c_str(), scheme, n) == 0) {
            const std::size_t slash = rest.find_first_of("/?", n);
            rest = slash == std::string::npos ? "/"
                   : rest[slash] == '?'       ? "/" + rest.substr(slash)
                                              : rest.substr(slash);
            break;
        }
    }
    if (rest.empty() || rest.front() != '/') return false;
    for (char c : rest)
        if (is_control(static_cast<unsigned char>(c))) return false;
    const std::size_t mark = rest.find('?');
    const std::string raw = rest.substr(0, mark);
    query = mark == std::string::npos ? std::string() : rest.substr(mark + 1);
    path.clear();
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const int hi = raw[i] == '%' && i + 2 < raw.size() ? from_hex(raw[i + 1]) : -1;
        const int lo = hi >= 0 ? from_hex(raw[i + 2]) : -1;
        if (lo < 0) {
            path += raw[i];
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(hi * 16 + lo);
        if (is_control(c)) return false;
        path += static_cast<char>(c);
        i += 2;
    }
    return true;
}

const char* kAllow = "GET, HEAD";

// A page at least this large returns the memory it was built from once answered.
constexpr std::size_t kTrimAfterBytes = std::size_t{1} << 20;

}  // namespace

bool password_matches(const std::string& password, const std::string& hash) {
    if (hash.empty() || password.find('\0') != std::string::npos) return false;
    auto data = std::make_unique<crypt_data>();
    const char* out = crypt_r(password.c_str(), hash.c_str(), data.get());
    // A hash crypt cannot read gives "*" and its kin, never the hash itself.
    if (!out || out[0] == '*') return false;
    const std::size_t n = std::strlen(out);
    if (n != hash.size()) return false;
    unsigned char differ = 0;
    for (std::size_t i = 0; i < n; ++i) differ |= static_cast<unsigned char>(out[i] ^ hash[i]);
    return differ == 0;
}

struct HttpListener::State {
    HttpListener* owner = nullptr;
    Users users;

    // A password that matched once is known by its digest: the hash is slow on
    // purpose, and a scraper asks every few seconds.
    std::mutex authMutex;
    std::map<std::string, Digest> admitted;

    // Connections that owe a whole request by a time: cut then.
    std::mutex mutex;
    std::condition_variable wake;
    struct Held {
        int fd = -1;
        std::optional<Clock::time_point> due;
    };
    std::map<MHD_Connection*, Held> held;
    bool stopping = false;
    std::thread reaper;

    // What the library said while starting; later it says nothing here.
    std::atomic<bool> starting{false};
    std::mutex errorMutex;
    std::string startError;

    void reap() {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping) {
            // Asleep until the first time a connection owes its request by,
            // or until a time is set: nothing wakes an idle listener.
            std::optional<Clock::time_point> first;
            const Clock::time_point now = Clock::now();
            for (auto& [conn, h] : held) {
                if (!h.due) continue;
                if (*h.due <= now) {
                    // The connection's loop sees the end and closes it; the
                    // descriptor stays the library's until it says closed.
                    ::shutdown(h.fd, SHUT_RDWR);
                    h.due.reset();
                } else if (!first || *h.due < *first) {
                    first = h.due;
                }
            }
            if (first)
                wake.wait_until(lock, *first);
            else
                wake.wait(lock);
        }
    }

    void due(MHD_Connection* conn, std::optional<Clock::time_point> when) {
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = held.find(conn);
        if (it == held.end()) return;
        it->second.due = when;
        if (when) wake.notify_one();
    }

    bool authorized(MHD_Connection* conn) {
        if (users.empty()) return true;
        char* password = nullptr;
        char* name = MHD_basic_auth_get_username_password(conn, &password);
        const std::string user = name ? name : "", given = password ? password : "";
        if (name) MHD_free(name);
        if (password) {
            std::memset(password, 0, std::strlen(password));
            MHD_free(password);
        }
        const auto u = users.find(user);
        if (!name || u == users.end()) return false;
        Digest d{};
        if (!sha256(user + '\0' + given, d)) return false;
        {
            std::lock_guard<std::mutex> lock(authMutex);
            const auto a = admitted.find(user);
            if (a != admitted.end() && a->second == d) return true;
        }
        if (!password_matches(given, u->second)) return false;
        std::lock_guard<std::mutex> lock(authMutex);
        admitted[user] = d;
        return true;
    }

    static void log(void* cls, const char* format, va_list ap) {
        auto* s = static_cast<State*>(cls);
        if (!s->starting) return;
        std::lock_guard<std::mutex> lock(s->errorMutex);
        if (!s->startError.empty()) return;  // the first says why
        char text[256];
        std::vsnprintf(text, sizeof text, format, ap);
        s->startError = text;
        while (!s->startError.empty() && (s->startError.back() == '\n' || s->startError.back() == '.'))
            s->startError.pop_back();
    }

    static void notify(void* cls, MHD_Connection* conn, void**, MHD_ConnectionNotificationCode code) {
        auto* s = static_cast<State*>(cls);
        std::lock_guard<std::mutex> lock(s->mutex);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD);
            s->held[conn] = Held{info ? info->connect_fd : -1,
                                 Clock::now() + std::chrono::milliseconds(s->owner->limits_.requestTimeoutMs)};
            s->wake.notify_one();
        } else {
            s->held.erase(conn);
        }
    }

    static void* started(void*, const char* uri, MHD_Connection*) { return new RequestContext{uri ? uri : ""}; }

    static void completed(void* cls, MHD_Connection* conn, void** context, MHD_RequestTerminationCode) {
        delete static_cast<RequestContext*>(*context);
        *context = nullptr;
        auto* s = static_cast<State*>(cls);
        // A kept connection owes its next request within the same time.
        s->due(conn, Clock::now() + std::chrono::milliseconds(s->owner->limits_.requestTimeoutMs));
    }

    static MHD_Result answer(void* cls, MHD_Connection* conn, const char*, const char* method, const char*, const char*,
                             size_t* uploadSize, void** context) {
        auto* s = static_cast<State*>(cls);
        auto* request = static_cast<RequestContext*>(*context);
        if (!request) {  // the library gave no target: nothing to answer from
            *uploadSize = 0;
            return MHD_NO;
        }
        s->due(conn, std::nullopt);
        return s->respond(conn, method ? method : "", request->target);
    }

    // The library sends the body from the handler's own string and lets go of it
    // with the response: a large page is not copied once more.
    static MHD_Response* body_response(std::string text, std::size_t& size) {
        auto* body = new std::string(std::move(text));
        size = body->size();
        MHD_Response* r = MHD_create_response_from_buffer_with_free_callback_cls(
            body->size(), body->data(),
            [](void* cls) {
                auto* sent = static_cast<std::string*>(cls);
                const bool large = sent->size() >= kTrimAfterBytes;
                delete sent;
                if (large) malloc_trim(0);  // the page is sent: give its heap back
            },
            body);
        if (!r) delete body;
        return r;
    }

    // A body in parts, read out one after the other.
    struct Parts {
        std::vector<std::string> parts;
        std::size_t part = 0;     // the one being sent
        std::uint64_t start = 0;  // where it starts in the body
        std::size_t size = 0;     // of the whole body
        static ssize_t read(void* cls, std::uint64_t pos, char* buf, std::size_t max) {
            auto* p = static_cast<Parts*>(cls);
            if (pos < p->start) return MHD_CONTENT_READER_END_WITH_ERROR;  // the library reads forward only
            while (p->part < p->parts.size() && pos >= p->start + p->parts[p->part].size()) {
                p->start += p->parts[p->part].size();
                std::string().swap(p->parts[p->part]);  // sent: let go of it
                ++p->part;
            }
            if (p->part == p->parts.size()) return MHD_CONTENT_READER_END_OF_STREAM;
            const std::string& s = p->parts[p->part];
            const std::size_t from = static_cast<std::size_t>(pos - p->start);
            const std::size_t n = std::min(max, s.size() - from);
            std::copy_n(s.data() + from, n, buf);
            return static_cast<ssize_t>(n);
        }
    };
    static MHD_Response* parts_response(std::vector<std::string> parts, std::size_t& size) {
        auto* body = new Parts{std::move(parts)};
        size = 0;
        for (const std::string& s : body->parts) size += s.size();
        body->size = size;
        MHD_Response* r = MHD_create_response_from_callback(size, 64 * 1024, &Parts::read, body, [](void* cls) {
            auto* sent = static_cast<Parts*>(cls);
            const bool large = sent->size >= kTrimAfterBytes;
            delete sent;
            if (large) malloc_trim(0);  // the page is sent: give its heap back
        });
        if (!r) delete body;
        return r;
    }

    // A body made while it is sent.
    struct Stream {
        std::function<bool(std::string&)> next;
        std::string part;      // the one being sent
        std::size_t from = 0;  // what of it is sent
        std::size_t size = 0;  // sent so far
        // As much as the library takes: each answer of this goes out as a chunk.
        static ssize_t read(void* cls, std::uint64_t, char* buf, std::size_t max) {
            auto* s = static_cast<Stream*>(cls);
            std::size_t n = 0;
            while (n < max) {
                if (s->from == s->part.size()) {
                    s->part.clear();
                    s->from = 0;
                    if (!s->next(s->part)) break;
                    continue;
                }
                const std::size_t k = std::min(max - n, s->part.size() - s->from);
                std::copy_n(s->part.data() + s->from, k, buf + n);
                s->from += k;
                n += k;
            }
            s->size += n;
            return n == 0 ? MHD_CONTENT_READER_END_OF_STREAM : static_cast<ssize_t>(n);
        }
    };
    static MHD_Response* stream_response(std::function<bool(std::string&)> next) {
        auto* body = new Stream;
        body->next = std::move(next);
        MHD_Response* r =
            MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 64 * 1024, &Stream::read, body, [](void* cls) {
                auto* sent = static_cast<Stream*>(cls);
                const bool large = sent->size >= kTrimAfterBytes;
                delete sent;
                if (large) malloc_trim(0);
            });
        if (!r) delete body;
        return r;
    }

    MHD_Result respond(MHD_Connection* conn, const std::string& method, const std::string& target) {
        Request request;
        request.method = method;
        Response response;
        bool close = true;
        if (target != "*" && !split_target(target, request.path, request.query)) {
            response.status = 400;
            response.body = "bad request target\n";
        } else if (!authorized(conn)) {
            response.status = 401;
            response.body = "login needed\n";
            response.headers.emplace_back("WWW-Authenticate", "Basic realm=\"zemp\", charset=\"UTF-8\"");
        } else if (method != "GET" && method != "HEAD") {
            response.status = 405;
            response.body = "only GET\n";
            response.headers.emplace_back("Allow", kAllow);
        } else if (target == "*") {
            response.status = 400;
            response.body = "\"*\" names no page\n";
        } else {
            const auto route = owner->routes_.find(request.path);
            if (route == owner->routes_.end()) {
                response.status = 404;
                response.body = "not found\n";
            } else {
                response = route->second(request);
                encode(conn, response);
            }
            close = false;
        }
        std::size_t size = 0;
        MHD_Response* r = response.stream          ? stream_response(std::move(response.stream))
                          : response.parts.empty() ? body_response(std::move(response.body), size)
                                                   : parts_response(std::move(response.parts), size);
        if (!r) return MHD_NO;
        MHD_add_response_header(r, "Content-Type", response.contentType.c_str());
        MHD_add_response_header(r, "Cache-Control", "no-store");
        for (const auto& h : response.headers) MHD_add_response_header(r, h.first.c_str(), h.second.c_str());
        if (close) MHD_add_response_header(r, "Connection", "close");
        const MHD_Result queued = MHD_queue_response(conn, static_cast<unsigned>(response.status), r);
        MHD_destroy_response(r);
        // What a large page was built from is free now: give it back rather
        // than keep it in this thread's heap until the next scrape.
        if (size >= kTrimAfterBytes) malloc_trim(0);
        return queued;
    }
};

HttpListener::HttpListener() : HttpListener(Limits{}) {}
HttpListener::HttpListener(const Limits& limits) : limits_(limits), state_(std::make_unique<State>()) {
    state_->owner = this;
}

HttpListener::~HttpListener() { stop(); }

void HttpListener::route(const std::string& path, Handler handler) { routes_[path] = std::move(handler); }

void HttpListener::setTls(std::string certPem, std::string keyPem) {
    certPem_ = std::move(certPem);
    keyPem_ = std::move(keyPem);
}

void HttpListener::setUsers(Users users) { state_->users = std::move(users); }

bool HttpListener::start(const std::string& listen, std::string& error) {
    stop();
    int port = 0;
    if (!parse_listen_address(listen, address_, port, error)) return false;

    sockaddr_storage a{};
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ERROR_LOG;
    if (address_.front() == '[') {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET6, address_.substr(1, address_.size() - 2).c_str(), &a6->sin6_addr);
        flags |= MHD_USE_IPv6;
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET, address_.c_str(), &a4->sin_addr);
    }
    const bool tls = !certPem_.empty();
    if (tls) flags |= MHD_USE_TLS;

    std::vector<MHD_OptionItem> options = {
        // First, so that the library's every word comes here.
        {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&State::log), state_.get()},
        {MHD_OPTION_SOCK_ADDR, 0, &a},
        {MHD_OPTION_THREAD_POOL_SIZE, limits_.threads, nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, limits_.idleTimeoutS, nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, limits_.maxConnections, nullptr},
        {MHD_OPTION_PER_IP_CONNECTION_LIMIT, limits_.perPeerConnections, nullptr},
        // The request line and headers, and room for the answer's headers.
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits_.maxRequestBytes + 8192, nullptr},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&State::notify), state_.get()},
        {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&State::started), state_.get()},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&State::completed), state_.get()},
    };
    if (tls) {
        options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(certPem_.c_str())});
        options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(keyPem_.c_str())});
    }
    options.push_back({MHD_OPTION_END, 0, nullptr});

    state_->startError.clear();
    state_->starting = true;
    state_->stopping = false;
    state_->reaper = std::thread([s = state_.get()] { s->reap(); });
    // The port is in the address; given here too, the library names it when it cannot bind.
    daemon_ = MHD_start_daemon(flags, static_cast<std::uint16_t>(port), nullptr, nullptr, &State::answer, state_.get(),
                               MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);
    state_->starting = false;
    if (!daemon_) {
        error = "cannot listen on " + listen + (state_->startError.empty() ? std::string() : ": " + state_->startError);
        stop();
        return false;
    }
    const MHD_DaemonInfo* bound = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    port_ = bound && bound->port ? bound->port : port;
    return true;
}

void HttpListener::stop() {
    if (daemon_) {
        MHD_stop_daemon(daemon_);
        daemon_ = nullptr;
    }
    if (state_->reaper.joinable()) {
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->stopping = true;
        }
        state_->wake.notify_all();
        state_->reaper.join();
    }
}

std::string HttpListener::url() const {
    return std::string(certPem_.empty() ? "http://" : "https://") + address_ + ":" + std::to_string(port_);
}

}  // namespace hostapp
