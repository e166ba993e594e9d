// The control socket: a Unix stream socket on its own thread, answering one
// request per connection (ctl/ctl_protocol.h) through a provider.
//
// The socket is made readable and writable by its owner and one group only
// (mode 0660, the group given by name). Every read is bounded: a request longer
// than kCtlMaxRequest is refused, a client that sends nothing or reads nothing
// is dropped at its time-out, and beyond `maxClients` connections a new one is
// closed at once; none of that touches the threads that poll the plants.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "ctl/ctl_protocol.h"

struct CtlServerOptions {
    std::string path;
    std::string group;  // empty: the owner's own group
    std::chrono::milliseconds clientTimeout{5000};
    std::size_t maxClients = 16;
};

class CtlServer {
public:
    CtlServer() = default;
    ~CtlServer();
    CtlServer(const CtlServer&) = delete;
    CtlServer& operator=(const CtlServer&) = delete;

    // Binds the socket (replacing a stale one that nobody answers on) and starts
    // answering. Fails when another program answers on the path, when the path
    // is something else than a socket, or when the group is unknown.
    bool start(const CtlServerOptions& options, CtlProvider& provider, std::string& error);
    // Stops answering and removes the socket.
    void stop();

private:
    void serve();

    CtlServerOptions options_;
    CtlProvider* provider_ = nullptr;
    int listen_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};
