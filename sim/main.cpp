// zemp-sim: the plant simulator on a pseudo-terminal or behind TCP ports.
//
//   zemp-sim --pty [--scenario FILE] [--baud N]
//   zemp-sim --tcp HOST:PORT [--plants N] [--scenario FILE] [--baud N]
//   zemp-sim --pty|--tcp HOST:PORT --replay FILE [--speed F]
//
// prints the path of the pseudo-terminal's slave side, or the address of each
// plant's port, one per line, then serves until SIGINT or SIGTERM arrives or
// standard input closes.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/program_cli.h"
#include "linerec/recording.h"
#include "net/socket.h"
#include "sim/pty_server.h"
#include "sim/tcp_server.h"

namespace {

// A whole number from 1 to 4000000.
bool parse_positive(const std::string& text, unsigned& out) {
    // Only digits get through, because strtoul alone would also take leading spaces, a sign or
    // trailing text ("-1", "96x"). Seven characters are enough for 4000000 and keep the conversion
    // far from overflow; leading zeros count towards the limit, so "00009600" is refused.
    if (text.empty() || text.size() > 7 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
    // "9999999" passes the length test and is stopped here, as is "0". `out` is written only on
    // success, so a refused text leaves the caller's value alone.
    if (v < 1 || v > 4000000) return false;
    out = static_cast<unsigned>(v);
    return true;
}

}  // namespace

// Runs in a fixed order: options are checked against each other before any file is read, the
// recording or scenario is loaded next, the stop signals are blocked before a server starts, and
// the totals are read only after the servers have stopped. Exactly one of the two servers exists
// while serving.
int main(int argc, char** argv) {
    cli::Program program("zemp-sim",
                         "zemp-sim --pty [--scenario FILE] [--baud N]\n"
                         "       zemp-sim --tcp HOST:PORT [--plants N] [--scenario FILE] [--baud N]\n"
                         "       zemp-sim --pty | --tcp HOST:PORT --replay FILE [--speed F]\n"
                         "       zemp-sim --print-scenario [--scenario FILE]",
                         "Plays a power plant's monitoring unit on a pseudo-terminal, or N plants behind\n"
                         "the TCP ports of a terminal server; or plays back the unit of a line recording\n"
                         "that zemp-host made at a site.",
                         "It serves until SIGINT or SIGTERM, or until standard input closes, then\n"
                         "prints the number of requests and of injected faults on standard error.");
    CLI::App& app = program.app();
    bool pty = false, print = false;
    // Numbers arrive as text so that a refusal can quote what was typed and the range checks stay
    // in this function.
    std::string scenarioPath, baudText, tcp, plantsText;
    app.add_flag("--pty", pty,
                 "serve on a new pseudo-terminal pair; the first line on\n"
                 "standard output is the path to open as the serial port");
    app.add_option("--tcp", tcp,
                   "serve each plant on its own TCP port, from PORT on (0: any\n"
                   "free ports); one line per plant on standard output gives its\n"
                   "HOST:PORT. A connection is raw, or telnet with the COM port\n"
                   "control option (RFC 2217) when the client asks: the line\n"
                   "settings it gives are confirmed and reported on standard\n"
                   "error, and its baud rate paces the answers")
        ->option_text("HOST:PORT");
    // The option pointers are kept for count(), which tells an option that was not given from one
    // given an empty text.
    CLI::Option* plantsFlag =
        app.add_option("--plants", plantsText, "with --tcp: how many plants, 1 to 1024 (default 1)")->option_text("N");
    app.add_option("--scenario", scenarioPath, "the plant to play (JSON); default: the built-in plant")
        ->option_text("FILE");
    CLI::Option* baudFlag = app.add_option("--baud", baudText,
                                           "send answers at the pace of an N-baud 8N1 line\n"
                                           "(default: as fast as the line takes them)")
                                ->option_text("N");
    std::string unitBaudText;
    CLI::Option* unitBaudFlag = app.add_option("--unit-baud", unitBaudText,
                                               "the unit's own rate: a request sent while the line is set\n"
                                               "to another rate is not understood and gets no answer (as\n"
                                               "a unit hears a wrong rate); answers go at its pace")
                                    ->option_text("N");
    app.add_flag("--print-scenario", print, "print the scenario as JSON and exit");
    std::string replayPath, speedText;
    CLI::Option* replayFlag = app.add_option("--replay", replayPath,
                                             "answer each request with what followed the same request\n"
                                             "(CID1, CID2, INFO) in this recording, in recorded order,\n"
                                             "with its recorded timing; a request left without answers\n"
                                             "gets none, and that is said once")
                                  ->option_text("FILE");
    CLI::Option* speedFlag =
        app.add_option("--speed", speedText, "with --replay: play the recorded timing F times faster\n(default 1)")
            ->option_text("F");
    if (const std::optional<int> done = program.parse(argc, argv)) return *done;

    // 0 means that no pace was asked for; parse_positive never yields it, so it cannot be confused
    // with a given rate.
    unsigned baud = 0, plants = 1;
    if (baudFlag->count() && !parse_positive(baudText, baud))
        return program.refuse("--baud needs a whole number from 1 to 4000000, not '" + baudText + "'");
    // --replay alone is not enough, since it needs a line to serve on. Past the --print-scenario
    // exit below, either --pty or --tcp is therefore set, and the server branch relies on that.
    if (!pty && !print && tcp.empty())
        return program.refuse("nothing to do: give --pty, --tcp or --print-scenario (see --help)");
    if (pty && !tcp.empty()) return program.refuse("--pty and --tcp exclude each other");
    if (plantsFlag->count() && tcp.empty()) return program.refuse("--plants needs --tcp");
    if (plantsFlag->count() && (!parse_positive(plantsText, plants) || plants > 1024))
        return program.refuse("--plants needs a whole number from 1 to 1024, not '" + plantsText + "'");
    unsigned unitBaud = 0;
    if (unitBaudFlag->count()) {
        if (!parse_positive(unitBaudText, unitBaud))
            return program.refuse("--unit-baud needs a whole number from 1 to 4000000, not '" + unitBaudText + "'");
        // A --baud that repeats the same rate is accepted: 9600 with 9600 passes, 19200 with 9600
        // is refused.
        if (baudFlag->count() && baud != unitBaud)
            return program.refuse("--unit-baud " + unitBaudText + " paces the answers: it takes no other --baud");
        // From here one rate serves as both the pace of the answers and the unit's own rate.
        baud = unitBaud;
    }
    double speed = 1.0;
    const bool replaying = replayFlag->count() > 0;
    if (replaying) {
        if (replayPath.empty()) return program.refuse("--replay needs a file");
        if (!scenarioPath.empty() || print) return program.refuse("--replay plays a recording: it takes no scenario");
        if (baudFlag->count()) return program.refuse("--replay keeps the recorded timing: it takes no --baud");
        // Tests the value and not the presence of the option, so an explicit --plants 1 is
        // accepted with --replay.
        if (plants > 1) return program.refuse("--replay plays one unit: it takes no --plants");
    }
    if (speedFlag->count()) {
        char* end = nullptr;
        speed = std::strtod(speedText.c_str(), &end);
        if (!replaying) return program.refuse("--speed needs --replay");
        // strtod stops at the first character it cannot use, so `end` must have reached the
        // terminator: "2x" is refused. NaN needs the isfinite test because it compares false with
        // both bounds.
        if (speedText.empty() || *end != '\0' || !std::isfinite(speed) || speed < 0.01 || speed > 1000)
            return program.refuse("--speed needs a number from 0.01 to 1000, not '" + speedText + "'");
    }
    net::HostPort first;
    if (!tcp.empty()) {
        std::string why;
        if (!net::parse_host_port(tcp, first, why, 0)) return program.refuse("--tcp: " + why);
    }
    auto fail = [&program](const std::string& line) { return program.fail(1, line); };

    // Stays null when a scenario is played, which the code below tests to tell the two modes
    // apart. Ownership is shared with the server, so the counters can still be read here after it
    // has stopped.
    std::shared_ptr<sim::Replay> replay;
    if (replaying) {
        linerec::Recording recording;
        std::string error;
        if (!linerec::scan_recording(replayPath, recording, error)) return fail(error);
        replay = std::make_shared<sim::Replay>(recording, speed);
        replay->on_note = [](const std::string& text) {
            const std::string line = "zemp-sim: replay: " + text + "\n";
            [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
        };
    }
    // With --replay this remains the built-in plant, as --scenario was refused above; the servers
    // are still constructed with it.
    sim::Scenario scenario = sim::default_scenario();
    if (!scenarioPath.empty()) {
        std::string error;
        if (!sim::load_scenario(scenarioPath, scenario, error)) {
            // One line per fault of the scenario.
            std::istringstream lines(error);
            for (std::string line; std::getline(lines, line);) fail(line);
            return 1;
        }
    }
    // Comes after loading, so a faulty scenario file ends with status 1 and prints no JSON. Given
    // together with --pty or --tcp, printing wins and nothing is served.
    if (print) {
        std::cout << sim::scenario_to_json(scenario);
        return 0;
    }
    // Warnings go to standard error, which leaves standard output to the path or addresses that a
    // calling program reads.
    if (!replay)
        for (const std::string& w : sim::scenario_warnings(scenario)) std::cerr << "zemp-sim: warning: " << w << "\n";

    // The signals are taken through a descriptor; every thread started after this
    // inherits the mask and leaves them alone.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // signalfd delivers only signals that are blocked; unblocked, SIGINT would take its default
    // action and end the process before the totals are printed.
    if (pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0) return fail("cannot block signals");
    const int sfd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (sfd < 0) return fail(std::string("signalfd: ") + std::strerror(errno));
    ::signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<sim::PtyServer> ptyServer;
    std::unique_ptr<sim::TcpServer> tcpServer;
    std::string error;
    if (pty) {
        ptyServer = std::make_unique<sim::PtyServer>(scenario);
        // The settings are assigned before start(), so that they are in place for the first
        // request.
        ptyServer->pace_baud = baud;
        ptyServer->replay = replay;
        ptyServer->unit_baud = unitBaud;
        if (!ptyServer->start(error)) return fail(error);
        // endl flushes: on a pipe, standard output is block buffered, and a program waiting for
        // the path would otherwise not see it.
        std::cout << ptyServer->path() << std::endl;
    } else {
        tcpServer = std::make_unique<sim::TcpServer>(scenario, first, plants);
        tcpServer->pace_baud = baud;
        tcpServer->replay = replay;
        tcpServer->unit_baud = unitBaud;
        // The callback is stored in the server it points to, so a plain pointer is enough; the
        // unique_ptr stays the sole owner until main returns.
        sim::TcpServer* server = tcpServer.get();
        tcpServer->on_settings = [server](unsigned plant, const sim::LineSettings& line) {
            // One write per line, so that lines of several plants never mix.
            const std::string text = "zemp-sim: " + server->address(plant) + ": line set to " + line.text() + "\n";
            [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        };
        if (!tcpServer->start(error)) return fail(error);
        // Addresses are printed only after start(), because with port 0 the real ports are not
        // known earlier.
        for (unsigned i = 0; i < tcpServer->plants(); ++i) std::cout << tcpServer->address(i) << "\n";
        std::cout << std::flush;
    }

    char buf[256];
    for (bool serving = true; serving;) {
        pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {sfd, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            // Other signals may interrupt the wait; SIGINT and SIGTERM are blocked and show up on
            // the descriptor instead.
            if (errno == EINTR) continue;
            break;
        }
        // The signal is left unread and stays blocked, so a second Ctrl-C does not cut short the
        // shutdown or the totals.
        if (p[1].revents) break;
        // A closed pipe can report POLLHUP without POLLIN. Testing POLLIN alone would make this
        // loop spin, as poll would return at once each time.
        if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) break;
        if (p[0].revents & POLLIN) {
            const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            // Input is read only to notice its end, and the bytes are dropped. A read of 0 ends
            // serving, so standard input from /dev/null stops the program right away; an
            // interrupted or empty read does not.
            serving = n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN));
        }
    }
    if (ptyServer) ptyServer->stop();
    if (tcpServer) tcpServer->stop();
    ::close(sfd);

    if (replay) {
        // Answered is the difference of two counters: 12 requests with 3 unanswered print as 9
        // answered.
        std::cerr << "zemp-sim: " << replay->requests() << " requests; " << replay->requests() - replay->unanswered()
                  << " answered from the recording's " << replay->recorded() << ", " << replay->unanswered()
                  << " without an answer\n";
        return 0;
    }
    // The pointers lead into the servers, which are stopped but not destroyed until main returns.
    std::vector<const sim::Plant*> served;
    if (ptyServer) served.push_back(&ptyServer->plant());
    if (tcpServer)
        for (unsigned i = 0; i < tcpServer->plants(); ++i) served.push_back(&tcpServer->plant(i));
    for (std::size_t i = 0; i < served.size(); ++i) {
        std::cerr << "zemp-sim: ";
        // More than one entry is possible only with --tcp, so tcpServer is not null here, and the
        // position in `served` is the plant's number.
        if (served.size() > 1) std::cerr << tcpServer->address(static_cast<unsigned>(i)) << ": ";
        std::cerr << served[i]->requests() << " requests";
        const auto injected = served[i]->injected();
        // The map holds a count for each fault name, in name order; a plant that injected none
        // gets only its request count.
        if (!injected.empty()) {
            std::cerr << "; faults injected:";
            for (const auto& kv : injected) std::cerr << " " << kv.first << " " << kv.second;
        }
        std::cerr << "\n";
    }
    return 0;
}
