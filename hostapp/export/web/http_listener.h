// A small HTTP server for what zemp-host serves (metrics, health, pages). One
// event loop per worker thread serves every connection: a client that sends
// slowly or nothing costs a connection slot, never a worker. A handler runs on a
// worker and must only take short locks.
//
// Each client is served within a bounded time whatever it sends: a request must
// arrive whole within requestTimeoutMs of the connection (or of the previous
// answer on a kept connection); no request body is ever read (every answer is
// queued when the headers are in, and a connection whose body is left unread is
// closed once its answer is sent); a connection idle for idleTimeoutS is cut; one
// peer address holds at most perPeerConnections connections, and all peers
// together maxConnections.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct MHD_Daemon;
struct MHD_Connection;

namespace hostapp {

class HttpListener {
public:
    struct Request {
        std::string method;
        std::string path;   // decoded
        std::string query;  // as sent, without the "?"
    };
    struct Response {
        int status = 200;
        std::string contentType = "text/plain; charset=utf-8";
        std::string body;
        // A large body in parts, instead of `body`: sent one after the other, each
        // let go of once sent.
        std::vector<std::string> parts;
        // A body made while it is sent, instead of both: each call gives the next
        // part, false once there is none. Its length is not known beforehand: it
        // goes chunked (or to the connection's end, to an HTTP/1.0 client).
        std::function<bool(std::string& part)> stream;
        std::vector<std::pair<std::string, std::string>> headers;  // more, after the usual ones
        // The body may go gzip-compressed to a client that says it takes that
        // (Accept-Encoding), when it is 1 KiB or more.
        bool compressible = false;
    };
    using Handler = std::function<Response(const Request&)>;

    struct Limits {
        int threads = 4;
        int requestTimeoutMs = 3000;  // to receive a whole request (headers and TLS handshake)
        int maxRequestBytes = 8192;   // request line and headers
        int idleTimeoutS = 5;         // a kept connection with nothing to do
        int maxConnections = 256;     // all peers together
        int perPeerConnections = 32;  // from one peer address
    };

    // Who may ask: user names and their bcrypt hashes ("$2b$", "$2y$", "$2a$").
    using Users = std::map<std::string, std::string>;

    HttpListener();
    explicit HttpListener(const Limits& limits);
    ~HttpListener();
    HttpListener(const HttpListener&) = delete;
    HttpListener& operator=(const HttpListener&) = delete;

    // Before start(): the handler of one path (exact match).
    void route(const std::string& path, Handler handler);
    // Before start(): HTTPS with this certificate (chain) and key, both PEM text.
    void setTls(std::string certPem, std::string keyPem);
    // Before start(): every request needs basic authentication by one of `users`.
    void setUsers(Users users);
    // Listens on "ADDRESS:PORT" (port 0: any free one); false with the reason.
    bool start(const std::string& listen, std::string& error);
    void stop();
    bool running() const { return daemon_ != nullptr; }
    // The port listened on, once started.
    int port() const { return port_; }
    // "http://ADDRESS:PORT" (https with TLS)
    std::string url() const;

    struct State;  // per connection and the reaper's, inside the listener

private:
    Limits limits_;
    std::map<std::string, Handler> routes_;
    std::string certPem_, keyPem_;
    std::unique_ptr<State> state_;
    MHD_Daemon* daemon_ = nullptr;
    std::string address_;
    int port_ = 0;
};

// Whether `password` matches the crypt(3) `hash` (bcrypt and the other methods
// the system's crypt library knows); false for a hash it cannot read.
bool password_matches(const std::string& password, const std::string& hash);

}  // namespace hostapp
