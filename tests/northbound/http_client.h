// Plain HTTP/1.1 requests over a loopback socket, for the tests of the listener.
#pragma once

#include <string>

namespace nbtest {

struct HttpReply {
    int status = 0;
    std::string headers;
    std::string body;
};

// One request; false with the reason when no whole reply came within `timeoutMs`.
bool http_request(int port, const std::string& method, const std::string& path, HttpReply& reply, std::string& error,
                  int timeoutMs = 10000);

// A connected socket to the port (for clients that misbehave), or -1.
int connect_loopback(int port);

// Runs a program with `input` on its standard input; its exit status, and what it
// printed in `output`.
int run_with_input(const std::string& command, const std::string& input, std::string& output);

}  // namespace nbtest
