#include "line/port_spec.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>

#include "line/network_line.h"
#include "line/serial_line.h"

namespace {

constexpr const char kTcp[] = "tcp://";
constexpr const char kRfc2217[] = "rfc2217://";

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

std::string PortSpec::identity() const {
    if (kind != Kind::Serial) {
        std::string host = address.host;
        std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
        return "tcp " + host + " " + std::to_string(address.port);
    }
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved)) return std::string("serial ") + resolved;
    return "serial " + path;
}

bool parse_port(const std::string& text, PortSpec& out, std::string& error) {
    out = PortSpec{};
    out.text = text;
    if (text.empty()) {
        error = "the port is empty";
        return false;
    }
    const bool tcp = starts_with(text, kTcp);
    const bool rfc2217 = starts_with(text, kRfc2217);
    if (!tcp && !rfc2217) {
        if (text.find("://") != std::string::npos) {
            error = "\"" + text +
                    "\" is no port form zemp-host knows: give a device path, tcp://HOST:PORT or "
                    "rfc2217://HOST:PORT";
            return false;
        }
        out.kind = PortSpec::Kind::Serial;
        out.path = text;
        return true;
    }
    out.kind = tcp ? PortSpec::Kind::Tcp : PortSpec::Kind::Rfc2217;
    const std::string rest = text.substr(tcp ? sizeof kTcp - 1 : sizeof kRfc2217 - 1);
    std::string why;
    if (!net::parse_host_port(rest, out.address, why)) {
        error = "port " + text + ": " + why;
        return false;
    }
    return true;
}

std::unique_ptr<Line> make_line(const PortSpec& port, int baud, int wakeFd) {
    switch (port.kind) {
        case PortSpec::Kind::Serial: return std::make_unique<SerialLine>(port.path, baud, wakeFd);
        case PortSpec::Kind::Tcp:
            return std::make_unique<NetworkLine>(port.text, port.address, NetworkLine::Protocol::Raw, baud, wakeFd);
        case PortSpec::Kind::Rfc2217:
            return std::make_unique<NetworkLine>(port.text, port.address, NetworkLine::Protocol::Rfc2217, baud, wakeFd);
    }
    return nullptr;
}
