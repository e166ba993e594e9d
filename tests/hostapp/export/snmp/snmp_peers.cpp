#include "snmp_peers.h"

#include "broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "process.h"
#include "tests/e2e/run_program.h"

namespace snmptest {

class Process : public nbtest::Process {};

// The base modules are fetched once per build folder (the MIB's own test fetches
// them too); a test that cannot have them fails with the fetch's reason.
std::string mib_path() {
    static const bool fetched = [] {
        if (::access((std::string(ZEMP_SNMP_BASE_MIBS) + "/SNMPv2-TC").c_str(), R_OK) == 0) return true;
        const e2e::Run r = e2e::run_program(
            std::string(ZEMP_SOURCE_DIR) + "/tests/hostapp/export/snmp/fetch_base_mibs.sh", {ZEMP_SNMP_BASE_MIBS}, 180);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.status == 0;
    }();
    (void)fetched;
    return std::string(ZEMP_SNMP_BASE_MIBS) + ":" + ZEMP_SOURCE_DIR + "/mibs";
}

Snmpd::Snmpd(std::string dir, std::string access, int trapPort, bool informs)
    : dir_(std::move(dir)),
      access_(std::move(access)),
      socket_(dir_ + "/agentx"),
      port_(nbtest::free_port(SOCK_DGRAM)),
      trapPort_(trapPort),
      informs_(informs) {}

Snmpd::~Snmpd() { stop(); }

bool Snmpd::start(std::string& error) {
    if (process_) return true;
    const std::string conf = dir_ + "/snmpd.conf";
    {
        std::ofstream f(conf);
        f << "[snmp] persistentDir " << dir_ << "/snmpd-state\n"
          << "agentaddress " << address() << "\n"
          << "master agentx\n"
          << "agentXSocket " << socket_ << "\n"
          << "agentXPerms 0660 0770\n"
          << access_ << "\n";
        if (trapPort_) f << (informs_ ? "informsink" : "trap2sink") << " 127.0.0.1:" << trapPort_ << " public\n";
    }
    process_ = std::make_unique<Process>();
    if (!process_->start(
            {ZEMP_SNMPD, "-f", "-Lo", "-C", "-c", conf, "-M", "/nonexistent", "-m", "", "-p", dir_ + "/snmpd.pid"},
            false, error))
        return false;
    // It answers once its UDP port and its AgentX socket are open.
    for (int i = 0; i < 100; ++i) {
        if (::access(socket_.c_str(), F_OK) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error = "snmpd did not open " + socket_ + ":\n" + process_->output();
    return false;
}

void Snmpd::stop() {
    if (!process_) return;
    process_->signal(SIGTERM);
    process_->wait();
    process_.reset();
}

std::string Trap::value(const std::string& prefix) const {
    for (const Binding& b : bindings)
        if (b.oid.compare(0, prefix.size(), prefix) == 0) return b.value;
    return std::string();
}

TrapReceiver::TrapReceiver(std::string dir) : dir_(std::move(dir)), port_(nbtest::free_port(SOCK_DGRAM)) {}

TrapReceiver::~TrapReceiver() {
    if (!process_) return;
    process_->signal(SIGTERM);
    process_->wait();
}

bool TrapReceiver::start(std::string& error) {
    const std::string conf = dir_ + "/snmptrapd.conf";
    std::ofstream(conf) << "[snmp] persistentDir " << dir_ << "/snmptrapd-state\n"
                        << "authCommunity log public\n";
    process_ = std::make_unique<Process>();
    if (!process_->start({ZEMP_SNMPTRAPD, "-f", "-Lo", "-n", "-C", "-c", conf, "-M", mib_path(), "-m", "ZEMP-MIB",
                          "-On", "-Oe", "-F", "trap %v\n", "udp:127.0.0.1:" + std::to_string(port_)},
                         false, error))
        return false;
    // It listens once it has said which version it is.
    if (process_->waitForText("version", std::chrono::seconds(10))) return true;
    error = "snmptrapd did not start:\n" + process_->output();
    return false;
}

std::vector<Trap> TrapReceiver::traps() const {
    std::vector<Trap> out;
    std::istringstream lines(process_ ? process_->output() : std::string());
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, 5, "trap ") != 0) continue;
        std::string text = line.substr(5);
        for (char& c : text)
            if (c == '\t') c = '\n';
        Trap t;
        for (Binding& b : parse_bindings(text)) {
            if (b.oid == ".1.3.6.1.6.3.1.1.4.1.0")
                t.oid = b.value;
            else if (b.oid != ".1.3.6.1.2.1.1.3.0")
                t.bindings.push_back(std::move(b));
        }
        out.push_back(std::move(t));
    }
    return out;
}

bool TrapReceiver::waitFor(const std::function<bool(const std::vector<Trap>&)>& done,
                           std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (done(traps())) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done(traps());
}

ToolRun tool(const std::string& program, const std::vector<std::string>& args) {
    const e2e::Run r = e2e::run_program(program, args, 30);
    return ToolRun{r.status, r.out + r.err};
}

std::vector<Binding> parse_bindings(const std::string& text) {
    std::vector<Binding> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t eq = line.find(" = ");
        if (line.empty() || line[0] != '.' || eq == std::string::npos) continue;
        Binding b;
        b.oid = line.substr(0, eq);
        std::string rest = line.substr(eq + 3);
        const std::size_t colon = rest.find(": ");
        if (colon != std::string::npos && rest.compare(0, 1, "\"") != 0) {
            b.type = rest.substr(0, colon);
            b.value = rest.substr(colon + 2);
        } else if (!rest.empty() && rest.back() == ':') {
            b.type = rest.substr(0, rest.size() - 1);
        } else {
            b.value = rest;
        }
        while (!b.value.empty() && b.value.back() == ' ') b.value.pop_back();
        if (b.value.size() >= 2 && b.value.front() == '"' && b.value.back() == '"')
            b.value = b.value.substr(1, b.value.size() - 2);
        out.push_back(std::move(b));
    }
    return out;
}

std::vector<Binding> walk(const std::vector<std::string>& args) {
    std::vector<std::string> full{"-On", "-Oe", "-M", mib_path(), "-m", "ZEMP-MIB"};
    full.insert(full.end(), args.begin(), args.end());
    return parse_bindings(tool(ZEMP_SNMPWALK, full).out);
}

}  // namespace snmptest
