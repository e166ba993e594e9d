// The forms a plant's "port" takes: a serial device path ("/dev/ttyUSB0"), a raw
// TCP port of a terminal server ("tcp://HOST:PORT"), or a terminal server port
// spoken to in telnet with the COM port control option ("rfc2217://HOST:PORT").
#pragma once

#include <memory>
#include <string>

#include "line/line.h"
#include "net/socket.h"

struct PortSpec {
    enum class Kind { Serial, Tcp, Rfc2217 };
    Kind kind = Kind::Serial;
    std::string text;       // as configured
    std::string path;       // Serial
    net::HostPort address;  // Tcp, Rfc2217

    // What tells two plants on one port apart from two on two ports: the device
    // (a path resolved through its links, when it exists), or the host and port
    // number whichever way the port is spoken to.
    std::string identity() const;
};

// False with a one-line reason for a form it does not know or an address it cannot
// read; nothing is opened or looked up.
bool parse_port(const std::string& text, PortSpec& out, std::string& error);

// The line for a port; `wakeFd` (optional) ends its waits early.
std::unique_ptr<Line> make_line(const PortSpec& port, int baud, int wakeFd = -1);
