// The SNMP peers of a test, each Debian's own program started by the test on
// loopback with a configuration it generates: snmpd as the master agent (its
// UDP agent address on a free port, its AgentX socket in the test's folder),
// snmptrapd receiving the notifications, and snmpwalk, snmpget and snmptable as
// the manager.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace snmptest {

// The MIB search path with ZEMP-MIB and the base modules it imports.
std::string mib_path();

class Process;

class Snmpd {
public:
    // `access`: the lines that say who may read (communities, users); `trapPort`
    // (0: none) where the notifications go, with the community "public": as
    // traps, or as informs, which the receiver acknowledges and snmpd sends again
    // until it does (a burst larger than the receiver's socket buffer loses traps).
    Snmpd(std::string dir, std::string access, int trapPort = 0, bool informs = false);
    ~Snmpd();
    // Starts it (again, on the same port and socket after a stop); returns once
    // it answers.
    bool start(std::string& error);
    void stop();
    int port() const { return port_; }
    std::string address() const { return "udp:127.0.0.1:" + std::to_string(port_); }
    const std::string& socket() const { return socket_; }

private:
    std::string dir_, access_, socket_;
    int port_, trapPort_;
    bool informs_;
    std::unique_ptr<Process> process_;
};

struct Binding {
    std::string oid;   // numeric, with its leading dot
    std::string type;  // "INTEGER", "STRING", "Gauge32", ... ("" for an empty string)
    std::string value;
};

struct Trap {
    std::string oid;                // snmpTrapOID.0's value
    std::vector<Binding> bindings;  // after sysUpTime.0 and snmpTrapOID.0
    // The value bound to the OID that starts with `prefix` ("" none).
    std::string value(const std::string& prefix) const;
};

class TrapReceiver {
public:
    explicit TrapReceiver(std::string dir);
    ~TrapReceiver();
    bool start(std::string& error);
    int port() const { return port_; }
    // Every notification received so far, in order.
    std::vector<Trap> traps() const;
    bool waitFor(const std::function<bool(const std::vector<Trap>&)>& done, std::chrono::milliseconds timeout) const;

private:
    std::string dir_;
    int port_;
    std::unique_ptr<Process> process_;
};

// Runs an SNMP tool (snmpwalk, snmpget, snmptable, ...) with `args`: its exit
// status and what it printed on both outputs.
struct ToolRun {
    int status = -1;
    std::string out;
};
ToolRun tool(const std::string& program, const std::vector<std::string>& args);
// snmpwalk -On -Oe over `args` (the agent and the OID last); its bindings.
std::vector<Binding> walk(const std::vector<std::string>& args);
std::vector<Binding> parse_bindings(const std::string& text);

}  // namespace snmptest
