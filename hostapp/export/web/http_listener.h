// A small HTTP server for what zemp-host serves (metrics, health, pages), on
// worker threads of its own: a handler runs there and must only take short
// locks. Requests are bounded in size and in the time a client may take to send
// one, so a client that sends nothing or too much ties up one worker for a
// moment, and never the polling.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct mg_context;
struct mg_connection;

namespace hostapp {

class HttpListener {
public:
    struct Request {
        std::string method;
        std::string path;
        std::string query;
    };
    struct Response {
        int status = 200;
        std::string contentType = "text/plain; charset=utf-8";
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;  // more, after the usual ones
    };
    using Handler = std::function<Response(const Request&)>;

    struct Limits {
        int threads = 4;
        int requestTimeoutMs = 3000;  // to receive a whole request
        int maxRequestBytes = 8192;   // request line and headers
    };

    HttpListener() = default;
    explicit HttpListener(Limits limits) : limits_(limits) {}
    ~HttpListener();
    HttpListener(const HttpListener&) = delete;
    HttpListener& operator=(const HttpListener&) = delete;

    // Before start(): the handler of one path (exact match).
    void route(const std::string& path, Handler handler);
    // Listens on "ADDRESS:PORT" (port 0: any free one); false with the reason.
    bool start(const std::string& listen, std::string& error);
    void stop();
    bool running() const { return ctx_ != nullptr; }
    // The port listened on, once started.
    int port() const { return port_; }
    // "http://ADDRESS:PORT"
    std::string url() const;

private:
    static int dispatch(mg_connection* conn, void* self);

    Limits limits_;
    std::map<std::string, Handler> routes_;
    mg_context* ctx_ = nullptr;
    std::string address_;
    int port_ = 0;
};

}  // namespace hostapp
