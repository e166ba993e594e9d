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
#include <optional>
#include <string>

#include "cli/program_cli.h"
#include "sim/pty_server.h"

namespace {

bool parse_baud(const std::string& text, unsigned& out) {
    if (text.empty() || text.size() > 7 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
    if (v < 1 || v > 4000000) return false;
    out = static_cast<unsigned>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    cli::Program program("zemp-sim",
                         "zemp-sim --pty [--scenario FILE] [--baud N]\n"
                         "       zemp-sim --print-scenario [--scenario FILE]",
                         "Plays a power plant's monitoring unit on a pseudo-terminal.",
                         "It serves until SIGINT or SIGTERM, or until standard input closes, then\n"
                         "prints the number of requests and of injected faults on standard error.");
    CLI::App& app = program.app();
    bool pty = false, print = false;
    std::string scenarioPath, baudText;
    app.add_flag("--pty", pty,
                 "serve on a new pseudo-terminal pair; the first line on\n"
                 "standard output is the path to open as the serial port");
    app.add_option("--scenario", scenarioPath, "the plant to play (JSON); default: the built-in plant")
        ->option_text("FILE");
    CLI::Option* baudFlag = app.add_option("--baud", baudText,
                                           "send answers at the pace of an N-baud 8N1 line\n"
                                           "(default: as fast as the pseudo-terminal takes them)")
                                ->option_text("N");
    app.add_flag("--print-scenario", print, "print the scenario as JSON and exit");
    if (const std::optional<int> done = program.parse(argc, argv)) return *done;

    unsigned baud = 0;
    if (baudFlag->count() && !parse_baud(baudText, baud))
        return program.refuse("--baud needs a whole number from 1 to 4000000, not '" + baudText + "'");
    if (!pty && !print) return program.refuse("nothing to do: give --pty or --print-scenario (see --help)");
    auto fail = [&program](const std::string& line) { return program.fail(1, line); };

    sim::Scenario scenario = sim::default_scenario();
    if (!scenarioPath.empty()) {
        std::string error;
        if (!sim::load_scenario(scenarioPath, scenario, error)) return fail(error);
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
    if (pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0) return fail("cannot block signals");
    const int sfd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (sfd < 0) return fail(std::string("signalfd: ") + std::strerror(errno));
    ::signal(SIGPIPE, SIG_IGN);

    sim::PtyServer server(scenario);
    server.pace_baud = baud;
    std::string error;
    if (!server.start(error)) return fail(error);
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
