#include "hostapp/export/web/http_listener.h"

#include <arpa/inet.h>
#include <civetweb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <vector>

#include "hostapp/export/northbound_config.h"

namespace hostapp {

namespace {

std::once_flag g_libraryInit;

const char* reason_of(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

// Civetweb's own error lines stay out of the output: zemp-host reports what matters.
int quiet_log(const mg_connection*, const char*) { return 1; }

// A connection to the listening port, to wake the server's accepting thread,
// which otherwise sees a stop only at the end of its two-second wait.
void poke(const std::string& address, int port) {
    std::string host = address;
    sockaddr_storage a{};
    socklen_t len = 0;
    if (!host.empty() && host.front() == '[') {
        host = host.substr(1, host.size() - 2);
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(static_cast<std::uint16_t>(port));
        if (inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) != 1 || IN6_IS_ADDR_UNSPECIFIED(&a6->sin6_addr))
            a6->sin6_addr = in6addr_loopback;
        len = sizeof(sockaddr_in6);
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(static_cast<std::uint16_t>(port));
        if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1 || a4->sin_addr.s_addr == htonl(INADDR_ANY))
            a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof(sockaddr_in);
    }
    const int fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) { /* already gone */ }
    ::close(fd);
}

}  // namespace

HttpListener::~HttpListener() { stop(); }

void HttpListener::route(const std::string& path, Handler handler) { routes_[path] = std::move(handler); }

bool HttpListener::start(const std::string& listen, std::string& error) {
    stop();
    int port = 0;
    if (!parse_listen_address(listen, address_, port, error)) return false;
    std::call_once(g_libraryInit, [] { mg_init_library(0); });

    const std::string ports = address_ + ":" + std::to_string(port);
    const std::string threads = std::to_string(limits_.threads);
    const std::string timeout = std::to_string(limits_.requestTimeoutMs);
    const std::string size = std::to_string(limits_.maxRequestBytes);
    const char* options[] = {"listening_ports", ports.c_str(),   "num_threads",      threads.c_str(),
                             "request_timeout_ms", timeout.c_str(), "max_request_size", size.c_str(),
                             "enable_keep_alive", "no",           nullptr};
    mg_callbacks callbacks{};
    callbacks.log_message = &quiet_log;
    mg_init_data init{};
    init.callbacks = &callbacks;
    init.user_data = this;
    init.configuration_options = options;
    char text[256] = "";
    unsigned code = 0;
    mg_error_data failure{};
    failure.code = &code;
    failure.text = text;
    failure.text_buffer_size = sizeof text;
    ctx_ = mg_start2(&init, &failure);
    if (!ctx_) {
        error = "cannot listen on " + listen + (text[0] ? std::string(": ") + text : std::string());
        return false;
    }
    mg_server_port bound[4];
    const int n = mg_get_server_ports(ctx_, 4, bound);
    port_ = n > 0 ? bound[0].port : port;
    for (const auto& r : routes_) mg_set_request_handler(ctx_, r.first.c_str(), &HttpListener::dispatch, this);
    // Every other path: 404 from the same dispatcher.
    mg_set_request_handler(ctx_, "/", &HttpListener::dispatch, this);
    return true;
}

void HttpListener::stop() {
    if (!ctx_) return;
    mg_context* ctx = ctx_;
    ctx_ = nullptr;
    std::future<void> stopped = std::async(std::launch::async, [ctx] { mg_stop(ctx); });
    while (stopped.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) poke(address_, port_);
}

std::string HttpListener::url() const { return "http://" + address_ + ":" + std::to_string(port_); }

int HttpListener::dispatch(mg_connection* conn, void* self) {
    auto* listener = static_cast<HttpListener*>(self);
    const mg_request_info* info = mg_get_request_info(conn);
    Request request;
    request.method = info->request_method ? info->request_method : "";
    request.path = info->local_uri ? info->local_uri : "";
    request.query = info->query_string ? info->query_string : "";

    Response response;
    const auto route = listener->routes_.find(request.path);
    if (route == listener->routes_.end()) {
        response.status = 404;
        response.body = "not found\n";
    } else if (request.method != "GET" && request.method != "HEAD") {
        response.status = 405;
        response.body = "only GET\n";
    } else {
        response = route->second(request);
    }
    std::string headers;
    for (const auto& h : response.headers) headers += h.first + ": " + h.second + "\r\n";
    mg_printf(conn,
              "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nCache-Control: no-store\r\n"
              "%sConnection: close\r\n\r\n",
              response.status, reason_of(response.status), response.contentType.c_str(), response.body.size(),
              headers.c_str());
    if (request.method != "HEAD") mg_write(conn, response.body.data(), response.body.size());
    return response.status;
}

}  // namespace hostapp
