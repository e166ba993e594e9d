// zemp-scan: finds the plant's monitoring unit on a line, and the baud rate
// and address it answers on (tools/scan.h tells how); it ends at the first unit,
// or searches on for every unit with --all, and gives the configuration's
// "port", "address" and "baud" for each unit found.
//
// Exit status: 0 when a unit was found, 1 when none was, 2 for a bad command
// line, 3 for a port it cannot open.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/program_cli.h"
#include "frame/frame_codec.h"
#include "kit/json_line.h"
#include "line/port_spec.h"
#include "line/serial_line.h"
#include "kit/stop_signal.h"
#include "tools/scan.h"

namespace {

// Command-line front end for the search that scan::Scanner carries out. main checks the option
// texts and turns them into a scan::Search, starts a Scanner on it, and prints each unit from the
// onUnit callback while run() is still going. The small functions above main turn a Unit, a
// RateReport or a Progress into text and keep no state of their own. Throughout them a baud of 0
// means that the rate belongs to the terminal server and is not known here. After run() returns
// come one line per rate, the total and, without --json, the configuration lines.
enum Exit { kFound = 0, kNothing = 1, kPort = 3 };

// Accepts digits alone, so a sign, a space or an empty text is refused. The limit of nine digits
// keeps the value within a 32-bit long, so strtol cannot overflow. The value is stored before the
// range is checked: "256" with bounds 0 to 255 returns false but leaves 256 in out, so callers
// must not use out after a false.
bool whole_number(const std::string& text, long lo, long hi, long& out) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    out = std::strtol(text.c_str(), nullptr, 10);
    return out >= lo && out <= hi;
}

std::string rates_text(const std::vector<int>& rates) {
    std::string s;
    for (int r : rates) s += (s.empty() ? "" : ", ") + std::to_string(r);
    return s;
}

std::string hex2(std::uint8_t b) { return frame::to_hex(&b, 1, true); }

// Keeps a rate of 0 from being printed as "0 baud".
std::string rate_name(int baud) { return baud ? std::to_string(baud) + " baud" : "the terminal server's rate"; }

// The cases are tried in order: a model text wins, then a nonzero RTN explains why there is none,
// and an RTN of 0 without identification is left as "no model text".
std::string unit_line(const scan::Unit& u) {
    std::string s =
        "address " + std::to_string(u.address) + " at " + rate_name(u.baud) + ": protocol version " + hex2(u.version);
    if (u.identified) return s + ", model \"" + scan::model_text(u.model) + "\"";
    if (u.rtn != 0) return s + ", no identification (RTN " + hex2(u.rtn) + ")";
    return s + ", no model text";
}

// The keys of zemp-host's configuration that poll the unit. A raw TCP port runs
// at the terminal server's own rate, which the configuration does not set.
std::string config_json(const scan::Unit& u, const std::string& port) {
    JsonObject o;
    o.str("port", port).num("address", u.address);
    // The key is left out rather than written as 0, since 0 stands for a rate that the
    // configuration does not set.
    if (u.baud) o.num("baud", u.baud);
    return o.text();
}

// The same as lines to paste into the configuration's object, after its "{".
std::string config_lines(const scan::Unit& u, const std::string& port) {
    std::string s = "  \"port\": " + json_quote(port) + ",\n  \"address\": " + std::to_string(u.address) + ",\n";
    if (u.baud) s += "  \"baud\": " + std::to_string(u.baud) + ",\n";
    return s;
}

std::string unit_json(const scan::Unit& u, const std::string& port) {
    JsonObject o;
    o.str("port", port).num("address", u.address);
    // A reader of the JSON finds "baud" and "model" in every object, with null for what is not
    // known; only the nested "config" drops the key.
    if (u.baud)
        o.num("baud", u.baud);
    else
        o.raw("baud", "null");
    o.str("version", hex2(u.version)).num("rtn", u.rtn);
    if (u.identified)
        o.str("model", scan::model_text(u.model)).str("model_hex", frame::to_hex(u.model.data(), u.model.size()));
    else
        o.raw("model", "null");
    // Goes in raw because config_json already returns JSON; str() is for text values, and this has
    // to stay an object.
    o.raw("config", config_json(u, port));
    return o.text();
}

std::string rate_line(const scan::RateReport& r) {
    std::string s = rate_name(r.baud) + ": ";
    // A line that is not open has two meanings, told apart by the probes: with none sent it never
    // opened and there is nothing more to report, while with some sent it was lost midway, so the
    // counts are still given and the loss is added at the end.
    if (!r.opened && r.probes == 0) return s + "cannot open the line: " + r.openError;
    if (r.units)
        s += std::to_string(r.units) + (r.units == 1 ? " unit" : " units");
    else if (r.bytes == 0)
        s += "silent";
    else
        s += "no unit";
    if (r.noise) s += "; " + std::to_string(r.noise) + " bytes of noise";
    if (r.badFrames)
        s += "; " + std::to_string(r.badFrames) + (r.badFrames == 1 ? " frame" : " frames") + " failed their checks";
    if (r.echoes) s += "; " + std::to_string(r.echoes) + " requests heard back (an adapter that hears its own line)";
    // Bytes without a unit hint at a wrong rate. With no unit, 40 bytes, all of them noise, and no
    // bad frame, the line reads "9600 baud: no unit; 40 bytes of noise: a unit at another rate, or
    // a disturbed line".
    if (!r.units && (r.noise || r.badFrames)) s += ": a unit at another rate, or a disturbed line";
    if (!r.opened) s += "; the line was lost: " + r.openError;
    return s;
}

// The bar on standard error: the rate, how far, and the time left if nothing answers.
void show_progress(const scan::Progress& p) {
    const int width = 24;
    // Multiplying before dividing keeps the fraction: 127 of 254 gives 127 * 24 / 254 = 12 marks
    // and 12 dots. A total of 0 shows a full bar and avoids a division by zero. done must not
    // exceed total, or width - filled turns negative and its cast to size_t asks for an enormous
    // string.
    const int filled = p.total ? static_cast<int>(p.done * width / p.total) : width;
    // The return to column one redraws the bar in place, and the closing escape erases what a
    // longer earlier text left behind. No newline is written, so other output has to call
    // clear_progress() first.
    std::string bar = "\r" + rate_name(p.baud) + " [" + std::string(static_cast<std::size_t>(filled), '#') +
                      std::string(static_cast<std::size_t>(width - filled), '.') + "] address " +
                      std::to_string(p.address) + ", " + scan::duration_text(p.left) + " left\x1b[K";
    std::fputs(bar.c_str(), stderr);
    std::fflush(stderr);
}

void clear_progress() {
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
    // The help takes its numbers from a default Search, the same values the search below starts
    // from, so the two agree. The address range in the help of --address is written out by hand
    // and has to be changed along with the defaults.
    scan::Search defaults;
    const std::string bounds =
        "The default search (" + std::to_string(defaults.rates.size()) + " rates, addresses " +
        std::to_string(defaults.first) + "-" + std::to_string(defaults.last) + ", " +
        std::to_string(defaults.timeoutMs) + " ms each) takes at most " +
        scan::duration_text(scan::search_time(defaults, true)) + "\nwhere nothing answers, and never more than " +
        scan::duration_text(scan::search_time(defaults, false)) +
        " (on a line that sends\nwithout end). Every search states its own bound on standard error as it\nstarts.\n\n"
        "Exit status: 0 when a unit was found, 1 when none was, 2 for a bad command\nline, 3 for a port it cannot "
        "open.";
    cli::Program program("zemp-scan",
                         "zemp-scan [--baud N[,N...]] [--address A[-B]] [--timeout-ms MS] [--all] [--json] PORT",
                         "Finds the plant's monitoring unit on a line: at each baud rate, each address\n"
                         "is sent one identification request (CID1 40, CID2 51, a read), and every\n"
                         "well-formed answer is a unit, reported with its address, baud rate, protocol\n"
                         "version and model text, and the \"port\", \"address\" and \"baud\" lines of\n"
                         "zemp-host's configuration that poll it. The search ends at the first unit\n"
                         "unless --all. Per rate it tells the bytes that were no frame (noise),\n"
                         "which tell a unit at another rate from a silent line. PORT is a serial device,\n"
                         "tcp://HOST:PORT (one pass at the terminal server's own rate) or\n"
                         "rfc2217://HOST:PORT (the far port set to each rate).",
                         bounds);
    CLI::App& app = program.app();
    // Numbers are taken as text so that whole_number() sets the limits and the refusals can quote
    // what was typed.
    std::string portText, addressText, timeoutText;
    std::vector<std::string> rateTexts;
    bool json = false;
    bool all = false;
    app.add_option("PORT", portText, "the line: a serial device, tcp://HOST:PORT or\nrfc2217://HOST:PORT")
        ->option_text(" ");
    // Without allow_extra_args(false) the option would go on taking words, and in "--baud 9600
    // PORT" it would swallow the port. Repeats and commas add up: "--baud 9600,4800 --baud 2400"
    // gives three texts.
    app.add_option("--baud", rateTexts,
                   "the rates to try, in order (repeatable, or separated by\n"
                   "commas); default " +
                       rates_text(defaults.rates))
        ->option_text("N[,N...]")
        ->delimiter(',')
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--address", addressText, "the addresses to try, 0 to 255; default 1-254")->option_text("A[-B]");
    app.add_option("--timeout-ms", timeoutText,
                   "how long each request waits for its answer to begin,\n"
                   "after the request has crossed the line; default " +
                       std::to_string(defaults.timeoutMs))
        ->option_text("MS");
    app.add_flag("--all", all,
                 "search every address at every rate, for every unit on the\n"
                 "line, rather than end at the first unit");
    app.add_flag("--json", json,
                 "one JSON object per unit found on standard output, its\n"
                 "configuration keys in \"config\"; the rates' lines go to\n"
                 "standard error");
    // A value here is the exit status to end with at once; an empty one means to carry on.
    if (const std::optional<int> done = program.parse(argc, argv)) return *done;

    scan::Search search;
    if (portText.empty()) return program.refuse("give the PORT to search (see --help)");
    std::string error;
    if (!parse_port(portText, search.port, error)) return program.refuse(error);
    if (!rateTexts.empty()) {
        // Rates from the command line replace the defaults rather than add to them.
        search.rates.clear();
        // Drops repeats but keeps the order given: 9600,4800,9600 is searched as 9600, then 4800.
        std::set<long> seen;
        for (const std::string& t : rateTexts) {
            long v = 0;
            speed_t speed;
            // The range check comes first, so the cast to int is sound. baud_to_speed() is called
            // only to learn whether the rate exists; the speed it yields is not used here.
            if (!whole_number(t, 1, 4000000, v) || !baud_to_speed(static_cast<int>(v), speed))
                return program.refuse("--baud: \"" + t + "\" is not a rate a serial port knows");
            if (seen.insert(v).second) search.rates.push_back(static_cast<int>(v));
        }
    }
    if (!addressText.empty()) {
        const std::size_t dash = addressText.find('-');
        long a = 0, b = 0;
        // A single address becomes a range of one through the comma expression, so "7" gives 7 to
        // 7. Splitting at the first dash makes "-5" and "5-" fail on an empty half and "1-2-3" on
        // the dash left in "2-3"; "20-10" fails on a <= b.
        const bool ok = dash == std::string::npos ? whole_number(addressText, 0, 255, a) && (b = a, true)
                                                  : whole_number(addressText.substr(0, dash), 0, 255, a) &&
                                                        whole_number(addressText.substr(dash + 1), 0, 255, b) && a <= b;
        if (!ok)
            return program.refuse("--address needs A or A-B, 0 to 255 and A not above B, not \"" + addressText + "\"");
        search.first = static_cast<int>(a);
        search.last = static_cast<int>(b);
    }
    if (!timeoutText.empty()) {
        long v = 0;
        if (!whole_number(timeoutText, 1, 60000, v))
            return program.refuse("--timeout-ms needs a whole number from 1 to 60000, not \"" + timeoutText + "\"");
        search.timeoutMs = static_cast<int>(v);
    }

    search.firstUnit = !all;
    // Declared before the scanner, which is handed its descriptor, so that it outlives the
    // scanner.
    StopSignal stop;
    stop.installHandlers();
    scan::Scanner scanner(search, stop.fd());
    if (!scanner.start(error)) return program.fail(kPort, error);

    // An empty list stands for a single pass at the terminal server's rate; rates given with
    // --baud are then not shown as searched.
    const std::vector<int> searched = search.oneRate() ? std::vector<int>{} : search.rates;
    // The c_str() pointers come from temporaries, which live until this whole call ends; moving
    // one into a variable first would leave it dangling.
    std::fprintf(
        stderr,
        "zemp-scan: %s: %s, addresses %d-%d, %d ms each: at most %s (%s on a line that sends "
        "without end)\n",
        portText.c_str(), searched.empty() ? "the terminal server's rate" : (rates_text(searched) + " baud").c_str(),
        search.first, search.last, search.timeoutMs, scan::duration_text(scan::search_time(search, true)).c_str(),
        scan::duration_text(scan::search_time(search, false)).c_str());
    // Carriage returns and escapes belong on a terminal only, so a redirected standard error gets
    // no bar.
    const bool bar = ::isatty(STDERR_FILENO) == 1;
    // The bar is wiped first so that the unit's line does not land on top of it. The flush lets a
    // program reading through a pipe see the unit while the search goes on.
    scanner.onUnit = [&](const scan::Unit& u) {
        if (bar) clear_progress();
        std::puts(json ? unit_json(u, portText).c_str() : unit_line(u).c_str());
        std::fflush(stdout);
    };
    if (bar) scanner.onProgress = show_progress;

    // The steady clock keeps the time taken right even if the system's clock is set during a long
    // search.
    const auto started = std::chrono::steady_clock::now();
    const std::vector<scan::RateReport> reports = scanner.run();
    const auto took = std::chrono::duration_cast<scan::Ms>(std::chrono::steady_clock::now() - started);
    if (bar) clear_progress();

    // With --json, standard output carries the unit objects alone, one to a line, and the summary
    // moves to standard error.
    std::FILE* summary = json ? stderr : stdout;
    for (const scan::RateReport& r : reports) std::fprintf(summary, "%s\n", rate_line(r).c_str());
    const std::size_t found = scanner.units().size();
    std::string end =
        found == 0 ? "no unit found" : std::to_string(found) + (found == 1 ? " unit found" : " units found");
    end += " in " + scan::duration_text(took);
    if (scanner.stopped()) end += " (stopped before the end)";
    if (scanner.endedAtUnit()) end += "; the search ended at it (--all searches the rest)";
    std::fprintf(summary, "%s\n", end.c_str());
    // Left until after the summary so that the lines to paste stand together at the end; with
    // --json each object already holds them in "config".
    if (!json)
        for (const scan::Unit& u : scanner.units())
            std::printf("zemp-host's configuration for address %d at %s, to put after its \"{\":\n%s", u.address,
                        rate_name(u.baud).c_str(), config_lines(u, portText).c_str());
    // A search stopped early still counts as a success if it had found a unit. A line that failed
    // during run() shows in its rate's report, not in the status, which is kPort only when start()
    // fails.
    return found ? kFound : kNothing;
}
