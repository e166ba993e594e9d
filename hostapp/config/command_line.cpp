/*
 * Reads the program's arguments into HostOptions, or yields the exit status to end with.
 * read_command_line() declares the flags, lets the parser run, and passes what it collected to
 * settle_flags(). Some options are written straight into the result, while those that need a check
 * of their own go through text in Flags first. Numbers that stand for a configuration key are held
 * to that key's own schema, so file and command line accept the same values. The parser has to run
 * before settle_flags(), which relies on its option counts.
 */
#include "hostapp/config/command_line.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>

#include "cli/program_cli.h"
#include "hostapp/config/config_schema.h"

namespace hostapp {

namespace {

// The whole text must be a number: "12x" fails at the 'x'. On failure `out` keeps its value.
bool to_long(const std::string& s, long& out) {
    // Needed because strtol() consumes nothing of an empty text and leaves `end` on the
    // terminator, which would pass below as a valid 0.
    if (s.empty()) return false;
    char* end = nullptr;
    // strtol() sets errno on overflow but never clears it, so an older error would make a good
    // number fail.
    errno = 0;
    const long v = std::strtol(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    out = v;
    return true;
}

bool to_double(const std::string& s, double& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(s.c_str(), &end);
    // strtod() also accepts "inf" and "nan" without an error. The finite test rejects them, and
    // the range check on the interval could not: a NaN compares false with both limits.
    if (errno != 0 || *end != '\0' || !std::isfinite(v)) return false;
    out = v;
    return true;
}

// A flag that stands for a key of the file ("address", "baud"): a whole number
// that key's own check takes; empty, or what is wrong with it.
std::string key_flag(const std::string& flag, const std::string& key, const std::string& text,
                     std::optional<int>& out) {
    long v = 0;
    // The range test comes before the casts below, because long may be wider than int: 3000000000
    // can pass to_long() and still not fit.
    if (!to_long(text, v) || v < INT_MIN || v > INT_MAX) return flag + " needs a whole number, not \"" + text + "\"";
    // Looks up the key by name and runs its schema on the number as if it had stood in the file. A
    // name with no entry in host_keys() gets no check beyond the int range.
    for (const HostKey& k : host_keys()) {
        if (k.name != key) continue;
        std::vector<settings::Fault> faults;
        k.schema->check(Json::Value(static_cast<Json::Int>(v)), "", faults);
        if (faults.empty()) continue;
        // Only the first fault is told, behind the flag and its key, as in: --baud ("baud"):
        // followed by the schema's text.
        std::string why = flag;
        why += " (\"" + key + "\"): " + faults[0].text;
        return why;
    }
    out = static_cast<int>(v);
    return std::string();
}

// The flags whose values are checked once the command line is read.
struct Flags {
    // Kept as text so that bad numbers are refused with the wording of this file. The parser
    // writes into these strings through references, so the struct must stay in place until parsing
    // is over. The option pointers belong to the parser and tell whether a flag was given at all,
    // which an empty string could not.
    std::string port, address, baud, rounds, interval, history;
    CLI::Option* portFlag = nullptr;
    CLI::Option* addressFlag = nullptr;
    CLI::Option* baudFlag = nullptr;
    CLI::Option* simulate = nullptr;
    CLI::Option* roundsFlag = nullptr;
    CLI::Option* intervalFlag = nullptr;
    CLI::Option* historyFlag = nullptr;
    CLI::Option* recordFlag = nullptr;
    CLI::Option* replayFlag = nullptr;
};

// The values of the flags into `out`, and the flags that exclude each other.
std::optional<int> settle_flags(const cli::Program& program, const Flags& f, HostOptions& out) {
    // The count is used because --simulate may come without a file: an empty scenario path does
    // not mean that the flag is absent.
    out.simulate = f.simulate->count() > 0;
    // Set only when the flag was given, so that an absent flag stays distinguishable from an empty
    // one.
    if (f.portFlag->count()) out.port = f.port;
    if (f.historyFlag->count()) out.history = f.history;
    if (f.addressFlag->count()) {
        const std::string why = key_flag("--address", "address", f.address, out.address);
        if (!why.empty()) return program.refuse(why);
    }
    if (f.baudFlag->count()) {
        const std::string why = key_flag("--baud", "baud", f.baud, out.baud);
        if (!why.empty()) return program.refuse(why);
    }
    // The order matters: to_long() stores the number first, and the comparison then looks at the
    // stored value. "0" parses and is refused by the second half.
    if (f.roundsFlag->count() && (!to_long(f.rounds, out.rounds) || out.rounds < 1))
        return program.refuse("--rounds needs a whole number of at least 1, not \"" + f.rounds + "\"");
    if (f.intervalFlag->count()) {
        double s;
        // `s` has no value until to_double() succeeds, and the short circuit keeps the comparisons
        // from reading it before that. Both ends are allowed, 0 included.
        if (!to_double(f.interval, s) || s < 0 || s > kMaxIntervalS)
            return program.refuse("--interval needs a number of seconds from 0 to 86400, not \"" + f.interval + "\"");
        out.interval = s;
    }
    if (out.simulate && out.port) return program.refuse("--port and --simulate exclude each other");
    // Catches a flag given with an empty text, as in --replay "". Without this the empty path
    // would look later as if no replay had been asked for.
    if (f.replayFlag->count() && out.replayPath.empty()) return program.refuse("--replay needs a file");
    if (f.recordFlag->count() && out.recordPath.empty()) return program.refuse("--record needs a file");
    // A replay takes the place of the line, so it goes with neither source of one. Recording a
    // simulated run is not refused.
    if (f.replayFlag->count()) {
        if (out.port || out.simulate)
            return program.refuse("--replay plays a recording: it takes no --port or --simulate");
        if (!out.recordPath.empty()) return program.refuse("--replay and --record exclude each other");
    }
    // No value means that the run goes on; a value is the exit status.
    return std::nullopt;
}

}  // namespace

// An empty result means that `out` is filled and the program may start. Otherwise the caller
// should exit with the returned status, and `out` may be only partly filled. It is reset first, so
// nothing survives from an earlier call.
std::optional<int> read_command_line(int argc, char** argv, HostOptions& out) {
    out = HostOptions{};
    cli::Program program(
        "zemp-host",
        "zemp-host [--config FILE] [--port PORT | --simulate [SCENARIO]] [--address A]\n"
        "                 [--baud N] [--rounds N] [--interval S] [--plugin PATH]\n"
        "                 [--history FILE] [--default-history FILE]\n"
        "                 [--default-control-socket PATH] [--json] [--query KEY]...\n"
        "                 [--trace] [--check] [--record FILE] [--help] [--version]\n"
        "       zemp-host --replay FILE [--config FILE] [--history FILE] [--json] [--trace] [--rounds N]",
        "Polls the power plant's monitoring unit through zemp.so and prints what it reports.",
        "Exit status: 0 after the asked rounds or a stop by SIGINT/SIGTERM, 1 for a\n"
        "configuration it cannot use (or a recording it cannot read or write), 2 for a\n"
        "bad command line, 3 for a port it cannot open, 4 for a plug-in it cannot use,\n"
        "5 when a round of --rounds N did not complete (the last line on standard\n"
        "error sums the rounds up). SIGHUP reads the configuration again. With\n"
        "--check: 0 for a configuration without faults, 1 otherwise.");
    CLI::App& app = program.app();
    // Declared in this function because the options below keep references to its strings, which
    // parse() fills.
    Flags flags;
    app.add_option("--config", out.configPath,
                   "configuration: the master's \"acSetting\", \"dcSetting\", \"rcSetting\"\n"
                   "and \"site\", \"data_id\", \"port\", \"address\", \"baud\",\n"
                   "\"timeout_ms\", \"interval_s\", \"history\"")
        ->option_text("FILE");
    app.add_flag("--check", out.check,
                 "check the configuration, print what would be polled and exit;\n"
                 "opens nothing");
    flags.portFlag = app.add_option("--port", flags.port,
                                    "the monitoring unit's line: a serial device, or a terminal\n"
                                    "server's port as tcp://HOST:PORT or rfc2217://HOST:PORT")
                         ->option_text("PORT");
    flags.addressFlag =
        app.add_option("--address", flags.address, "the unit's address, over the configuration's \"address\"")
            ->option_text("A");
    flags.baudFlag = app.add_option("--baud", flags.baud, "the line's baud rate, over the configuration's \"baud\"")
                         ->option_text("N");
    // Takes zero or one value, so a bare --simulate is valid and leaves the scenario path empty.
    flags.simulate = app.add_option("--simulate", out.scenarioPath,
                                    "poll the built-in plant simulator on a pseudo-terminal,\n"
                                    "with the scenario of that file or the built-in one")
                         ->expected(0, 1)
                         ->option_text("[SCENARIO]");
    flags.roundsFlag = app.add_option("--rounds", flags.rounds,
                                      "stop after N rounds and sum them up in one line (status 5\n"
                                      "when one did not complete); default: run until interrupted")
                           ->option_text("N");
    flags.intervalFlag =
        app.add_option("--interval", flags.interval, "seconds from one round's start to the next")->option_text("S");
    app.add_option("--plugin", out.pluginPath,
                   "the plug-in to load (default: zemp.so beside zemp-host,\n"
                   "else ../lib/zemp/plugins/zemp.so from it)")
        ->option_text("PATH");
    flags.historyFlag =
        app.add_option("--history", flags.history, "SQLite database of stored blobs; children are restored\nfrom it")
            ->option_text("FILE");
    // Kept apart from --history: this one only fills in when the configuration names no database,
    // so the two must not share a field.
    app.add_option("--default-history", out.defaultHistory, "the history database when the configuration\nnames none")
        ->option_text("FILE");
    app.add_option("--default-control-socket", out.defaultControlSocket,
                   "the control socket zemp-ctl asks when the configuration\nnames none")
        ->option_text("PATH");
    app.add_flag("--json", out.json, "one JSON object per line on standard output");
    // Each --query takes exactly one key. Without the ban on extra arguments a list option would
    // also swallow the plain words after it. TakeAll keeps the keys of repeated flags, in order.
    app.add_option("--query", out.queries, "after each round, ask every child device for KEY\n(repeatable)")
        ->option_text("KEY")
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_flag("--trace", out.trace, "show every frame with its fields");
    flags.recordFlag = app.add_option("--record", out.recordPath,
                                      "write every byte that crosses the line, both ways, with\n"
                                      "its time, to FILE (a line recording; see README)")
                           ->option_text("FILE");
    flags.replayFlag = app.add_option("--replay", out.replayPath,
                                      "decode a line recording without a line: the master gets\n"
                                      "the recorded answers and the events are printed as at the\n"
                                      "site; the configuration is the recording's unless --config")
                           ->option_text("FILE");

    // A value here means that parsing already settled the outcome, so the flags are not looked at
    // any further.
    if (const std::optional<int> done = program.parse(argc, argv)) return done;
    return settle_flags(program, flags, out);
}

}  // namespace hostapp
