// Plants behind a terminal server: each plant on its own TCP port (consecutive
// ports from the first one given, or each a free one for port 0), served by a
// thread of its own, one client at a time (a new connection takes the port over,
// as a terminal server does for a client that reconnects).
//
// A connection is raw until the client sends a telnet command; from then on it is
// telnet with the COM port control option: the server agrees to the options a
// serial port's client uses, refuses the others, confirms each line setting it is
// given (baud rate, data size, parity, stop size, flow control) and reports it,
// and doubles 0xFF in the data it sends.
//
// Pacing: with a baud rate (the configured one, or the one a client set), the
// line is modelled as a serial line at that rate, 10 bit times per byte: a
// request is taken when its last byte would have arrived over the wire, and the
// answer's bytes leave no earlier than they would have been sent, in groups of
// about 10 ms of the line each, as a terminal server forwards what its serial
// port gathered (each group when its last byte would have arrived).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/socket.h"
#include "sim/plant.h"
#include "sim/replay.h"

namespace sim {

// A serial line's settings as a client gave them through the COM port control option.
struct LineSettings {
    unsigned baud = 0;  // 0: none given, the configured pace
    unsigned dataBits = 8;
    char parity = 'N';         // N, O, E, M, S
    unsigned stopBits = 1;     // 1, 2, or 3 for one and a half
    unsigned flowControl = 1;  // 1 none, 2 XON/XOFF, 3 hardware
    // "19200 8N1", and " (no flow control)" style notes where they matter.
    std::string text() const;
};

class TcpServer {
public:
    // `first`: the host to listen on and the first plant's port; `plants` >= 1.
    TcpServer(const Scenario& scenario, net::HostPort first, unsigned plants);
    ~TcpServer();
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    // 0: answers go out at once until a client sets a baud rate. Read by start().
    unsigned pace_baud = 0;
    // A recorded unit to play in place of the scenario's plant on every port: its
    // answers go out with their recorded timing, unpaced. Set before start().
    std::shared_ptr<Replay> replay;
    // 0: requests are understood at any rate. Otherwise the units' own rate: a
    // request that comes while a client has set the line to another rate gets no
    // answer (a raw connection is taken to be at the right rate). Set before start().
    unsigned unit_baud = 0;
    // Told, on a plant's thread, each time a client changed that plant's line
    // settings (once per batch of commands). Set before start().
    std::function<void(unsigned plant, const LineSettings&)> on_settings;

    // Listens on every port, then starts the threads; false (nothing started) with
    // a one-line reason when a port cannot be had.
    bool start(std::string& error);
    // Stops every thread and closes every socket. Safe to call more than once.
    void stop();

    unsigned plants() const { return static_cast<unsigned>(ports_.size()); }
    // The address a client connects to, "HOST:PORT" (valid after start()).
    std::string address(unsigned plant) const;
    std::uint16_t port(unsigned plant) const;
    Plant& plant(unsigned plant);
    // The line's settings as last given (from any thread).
    LineSettings settings(unsigned plant) const;
    // Connections accepted so far (from any thread).
    unsigned connections(unsigned plant) const;

private:
    struct Port;
    void serve(Port& port);

    net::HostPort first_;
    std::vector<std::unique_ptr<Port>> ports_;
    int wake_[2] = {-1, -1};
    bool started_ = false;
};

}  // namespace sim
