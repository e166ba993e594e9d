/*
 * Wraps CLI11 so that several programs share one help layout, one version line and one way of
 * refusing bad input. The constructor sets up the parser, the program adds its own options through
 * app(), and parse() then either lets the program go on or yields an exit status after printing.
 * Errors pass through refuse() and fail(), which put the program name in front.
 */
#include "cli/program_cli.h"

#include <cstdio>
#include <memory>
#include <sstream>
#include <utility>

#ifndef ZEMP_VERSION
#define ZEMP_VERSION "0"
#endif

namespace cli {

namespace {

// The help of every program: its usage lines first, then what it does, its
// options and the closing note.
class Layout : public CLI::Formatter {
public:
    explicit Layout(std::string usage) : usage_(std::move(usage)) {
        column_width(26);
        label("Positionals", "Arguments");
    }

    std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode mode) const override {
        std::ostringstream out;
        out << "usage: " << usage_ << "\n";
        if (!app->get_description().empty()) out << "\n" << app->get_description() << "\n";
        out << make_positionals(app) << make_groups(app, mode);
        const std::string footer = app->get_footer();
        if (!footer.empty()) out << "\n" << footer << "\n";
        return out.str();
    }

private:
    std::string usage_;
};

std::string one_line(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// CLI11 names the option first ("--baud: 1 required TEXT missing").
std::string reason(const CLI::ParseError& e) {
    // "--baud: 1 required TEXT missing" becomes "--baud needs a value (see --help)". A message
    // that does not start with an option keeps its own wording.
    const std::string what = one_line(e.what());
    if (e.get_name() == "ArgumentMismatch") {
        const std::size_t colon = what.find(':');
        if (colon != std::string::npos && what.compare(0, 1, "-") == 0)
            return what.substr(0, colon) + " needs a value (see --help)";
    }
    return what + " (see --help)";
}

}  // namespace

std::string version_text(const std::string& program) { return program + " " + ZEMP_VERSION; }

// name_ is declared before app_ and so is initialised first; app_ can therefore read it after the
// move.
Program::Program(std::string name, std::string usage, std::string about, std::string footer)
    : name_(std::move(name)), app_(std::move(about), name_) {
    app_.formatter(std::make_shared<Layout>(std::move(usage)));
    app_.set_help_flag("-h,--help", "this text");
    app_.set_version_flag("--version", version_text(name_), "the program's version");
    app_.footer(std::move(footer));
    // An option given twice: the last one counts.
    app_.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // Unknown arguments are collected and refused in our own words.
    app_.allow_extras();
}

// Options must be added before this call. Help and version requests arrive as exceptions derived
// from ParseError, so their handlers have to come first, or they would be refused as errors.
std::optional<int> Program::parse(int argc, char** argv) {
    try {
        app_.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app_.help().c_str(), stdout);
        return 0;
    } catch (const CLI::CallForVersion& e) {
        std::printf("%s\n", e.what());
        return 0;
    } catch (const CLI::ParseError& e) {
        return refuse(reason(e));
    }
    // allow_extras() keeps unknown arguments from throwing, so they have to be looked for here;
    // just the first one is reported.
    const std::vector<std::string> unknown = app_.remaining();
    if (!unknown.empty()) return refuse("unknown argument \"" + unknown.front() + "\" (see --help)");
    return std::nullopt;
}

// Hands the status back so that a caller can print and return in one statement.
int Program::fail(int status, const std::string& line) const {
    std::fprintf(stderr, "%s: %s\n", name_.c_str(), line.c_str());
    return status;
}

}  // namespace cli
