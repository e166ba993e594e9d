// The command line as zemp-host, zemp-sim and zemp-blob take it (CLI11).
//
// Every program answers -h/--help with the same layout (its usage lines, what it
// does, its options, a closing note) and --version with "NAME VERSION", both on
// standard output with status 0. A command line it cannot take (an argument it
// does not know, an option without its value) is one line on standard error,
// "NAME: reason", and status kBadCommandLine. Each program adds its own options
// to app() and checks their values itself, reporting through fail().
#pragma once

#include <optional>
#include <string>

#include <CLI/CLI.hpp>

namespace cli {

// The exit status of a bad command line, the same in every program.
constexpr int kBadCommandLine = 2;

// "NAME VERSION", what --version prints.
std::string version_text(const std::string& program);

class Program {
public:
    // `usage`: one or more lines after "usage: " (continuation lines indented by
    // the caller); `about`: what the program does; `footer`: printed after the
    // options (may be empty).
    Program(std::string name, std::string usage, std::string about, std::string footer = std::string());

    CLI::App& app() { return app_; }
    const std::string& name() const { return name_; }

    // Parses the command line. An empty result: go on with the options read.
    // Otherwise the status to exit with: 0 after --help or --version (printed),
    // kBadCommandLine after a command line it cannot take (its line printed).
    std::optional<int> parse(int argc, char** argv);

    // "NAME: line" on standard error; returns `status`.
    int fail(int status, const std::string& line) const;
    // A command line whose values the program refuses: fail(kBadCommandLine, line).
    int refuse(const std::string& line) const { return fail(kBadCommandLine, line); }

private:
    std::string name_;
    CLI::App app_;
};

}  // namespace cli
