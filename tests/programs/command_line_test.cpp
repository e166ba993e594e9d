// zemp-host, zemp-sim and zemp-blob answer --help and --version alike, and refuse
// a command line they cannot take in one line with status 2.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/run_program.h"

namespace {

// Runs the three programs as child processes and compares exit status, standard output and
// standard error with fixed expectations. One table row describes a program, and both tests loop
// over the table, so a new program is covered by adding a row. Help and version must succeed with
// nothing on standard error; a refused command line must leave standard output empty.
struct Prog {
    const char* name;
    const char* path;
    const char* flag;    // a flag of its own
    const char* valued;  // an option that needs a value; nullptr: it has none
};

const Prog kPrograms[] = {
    {"zemp-host", ZEMP_HOST, "--json", "--config"},
    {"zemp-sim", ZEMP_SIM_PROGRAM, "--pty", "--baud"},
    {"zemp-blob", ZEMP_BLOB, "--json", nullptr},
};

TEST(ProgramCommandLine, HelpAndVersionOnStandardOutput) {
    for (const Prog& p : kPrograms) {
        SCOPED_TRACE(p.name);
        const e2e::Run help = e2e::run_program(p.path, {"--help"});
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.err, "");
        // Searching from position 0 backwards makes this a prefix test, and the space after the
        // name stops a longer name from matching.
        EXPECT_EQ(help.out.rfind(std::string("usage: ") + p.name + " ", 0), 0u) << help.out;
        for (const char* line : {"\n  -h,--help ", "\n  --version "})
            EXPECT_NE(help.out.find(line), std::string::npos) << line << "\n" << help.out;

        const e2e::Run shortHelp = e2e::run_program(p.path, {"-h"});
        EXPECT_EQ(shortHelp.status, 0);
        EXPECT_EQ(shortHelp.out, help.out);

        const e2e::Run version = e2e::run_program(p.path, {"--version"});
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.err, "");
        EXPECT_EQ(version.out, std::string(p.name) + " " + ZEMP_VERSION + "\n");
    }
}

TEST(ProgramCommandLine, ABadCommandLineIsOneLineAndStatusTwo) {
    struct Case {
        std::vector<std::string> args;
        std::string says;  // after "NAME: "
    };
    for (const Prog& p : kPrograms) {
        // The second case puts the unknown argument between two valid flags: the valid one before
        // it must not start the program's work, and the error is still a single line.
        std::vector<Case> cases = {
            {{"--frobnicate"}, "unknown argument \"--frobnicate\" (see --help)"},
            {{p.flag, "--frobnicate", p.flag}, "unknown argument \"--frobnicate\" (see --help)"},
        };
        // The option stands last with nothing after it; a program without such an option skips
        // this case.
        if (p.valued) cases.push_back({{p.valued}, std::string(p.valued) + " needs a value (see --help)"});
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(p.name) + " " + c.args.front() + (c.args.size() > 1 ? " ..." : ""));
            const e2e::Run run = e2e::run_program(p.path, c.args);
            EXPECT_EQ(run.status, 2);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, std::string(p.name) + ": " + c.says + "\n");
        }
    }
}

}  // namespace
