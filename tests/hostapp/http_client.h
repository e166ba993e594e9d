// Plain HTTP/1.1 requests over a loopback socket, for the tests of the listener.
#pragma once

#include <atomic>
#include <string>

namespace nbtest {

struct HttpReply {
    int status = 0;
    std::string headers;
    std::string body;
    bool closed = false;  // the listener closed the connection after it
};

// One request; false with the reason when no whole reply came within `timeoutMs`.
bool http_request(int port, const std::string& method, const std::string& path, HttpReply& reply, std::string& error,
                  int timeoutMs = 10000);

// Sends `request` as it is and reads the reply: until it is whole, or with
// `waitForClose` until the listener closes the connection or `timeoutMs` ends
// (`closed` tells which). False when no whole HTTP reply came in time.
bool http_exchange(int port, const std::string& request, HttpReply& reply, std::string& error, int timeoutMs = 10000,
                   bool waitForClose = false);

// A connected socket to the port (for clients that misbehave), or -1; `from`
// is the loopback address it comes from (a peer of its own).
int connect_loopback(int port);
int connect_loopback(int port, const std::string& from);

// Clients that attack a listener until `over`, on the calling thread.
// `n` connections that send `POST /metrics` with `Content-Length: 1000000000`,
// then a byte of the body every 0.9 s; `refused` counts those answered 405 and
// closed (never reopened).
void slow_posts(int port, int n, const std::atomic<bool>& over, std::atomic<int>& refused);
// `n` connections that send nothing, each opened again as soon as it is cut;
// `cut` counts the cuts.
void silent_clients(int port, int n, const std::atomic<bool>& over, std::atomic<int>& cut);

// Runs a program with `input` on its standard input; its exit status, and what it
// printed in `output`.
int run_with_input(const std::string& command, const std::string& input, std::string& output);

}  // namespace nbtest
