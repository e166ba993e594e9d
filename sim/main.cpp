// zemp-sim: the plant simulator on a pseudo-terminal.
//
//   zemp-sim --pty [--scenario FILE] [--baud N]
//
// prints the path of the pseudo-terminal's slave side on one line, then serves
// until SIGINT or SIGTERM arrives or standard input closes.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "sim/pty_server.h"

namespace {

const char kUsage[] =
    "usage: zemp-sim --pty [--scenario FILE] [--baud N]\n"
    "       zemp-sim --print-scenario [--scenario FILE]\n"
    "\n"
    "Plays a power plant's monitoring unit on a pseudo-terminal.\n"
    "\n"
    "  --pty              serve on a new pseudo-terminal pair; the first line on\n"
    "                     standard output is the path to open as the serial port\n"
    "  --scenario FILE    the plant to play (JSON); default: the built-in plant\n"
    "  --baud N           send answers at the pace of an N-baud 8N1 line\n"
    "                     (default: as fast as the pseudo-terminal takes them)\n"
    "  --print-scenario   print the scenario as JSON and exit\n"
    "  --help             this text\n"
    "\n"
    "It serves until SIGINT or SIGTERM, or until standard input closes, then\n"
    "prints the number of requests and of injected faults on standard error.\n";

int fail(const std::string& line, int status = 2) {
    std::cerr << "zemp-sim: " << line << "\n";
    return status;
}

bool parse_baud(const std::string& text, unsigned& out) {
    if (text.empty() || text.size() > 7 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
    if (v < 1 || v > 4000000) return false;
    out = static_cast<unsigned>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bool pty = false, print = false;
    std::string scenarioPath;
    unsigned baud = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (a == "--pty") {
            pty = true;
        } else if (a == "--print-scenario") {
            print = true;
        } else if (a == "--scenario" || a == "--baud") {
            if (i + 1 >= argc) return fail(a + " needs a value (see --help)");
            const std::string v = argv[++i];
            if (a == "--scenario") {
                scenarioPath = v;
            } else if (!parse_baud(v, baud)) {
                return fail("--baud needs a whole number from 1 to 4000000, not '" + v + "'");
            }
        } else {
            return fail("unknown argument '" + a + "' (see --help)");
        }
    }
    if (!pty && !print) return fail("nothing to do: give --pty or --print-scenario (see --help)");

    sim::Scenario scenario = sim::default_scenario();
    if (!scenarioPath.empty()) {
        std::string error;
        if (!sim::load_scenario(scenarioPath, scenario, error)) return fail(error, 1);
    }
    if (print) {
        std::cout << sim::scenario_to_json(scenario);
        return 0;
    }
    for (const std::string& w : sim::scenario_warnings(scenario)) std::cerr << "zemp-sim: warning: " << w << "\n";

    // The signals are taken through a descriptor; every thread started after this
    // inherits the mask and leaves them alone.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0) return fail("cannot block signals", 1);
    const int sfd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (sfd < 0) return fail(std::string("signalfd: ") + std::strerror(errno), 1);
    ::signal(SIGPIPE, SIG_IGN);

    sim::PtyServer server(scenario);
    server.pace_baud = baud;
    std::string error;
    if (!server.start(error)) return fail(error, 1);
    std::cout << server.path() << std::endl;

    char buf[256];
    for (bool serving = true; serving;) {
        pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {sfd, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[1].revents) break;
        if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) break;
        if (p[0].revents & POLLIN) {
            const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            serving = n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN));
        }
    }
    server.stop();
    ::close(sfd);

    std::cerr << "zemp-sim: " << server.plant().requests() << " requests";
    const auto injected = server.plant().injected();
    if (!injected.empty()) {
        std::cerr << "; faults injected:";
        for (const auto& kv : injected) std::cerr << " " << kv.first << " " << kv.second;
    }
    std::cerr << "\n";
    return 0;
}
