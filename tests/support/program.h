// The command that starts one of the project's programs from a test. A suite
// built for another processor runs under an emulator, and so must the programs
// it starts, which are built for that processor too: the build then names the
// emulator's command in ZEMP_TEST_EMULATOR (words separated by spaces, the first
// one an absolute path).
#pragma once

#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

namespace testprog {

inline std::vector<std::string> command_for(const std::string& program) {
    std::vector<std::string> command;
#ifdef ZEMP_TEST_EMULATOR
    std::istringstream words(ZEMP_TEST_EMULATOR);
    for (std::string w; words >> w;) command.push_back(w);
#endif
    command.push_back(program);
    return command;
}

// In a child after fork(): becomes `command` (its first word an absolute path),
// or ends with status 127 where that cannot be run.
[[noreturn]] inline void exec_command(std::vector<std::string>& command) {
    std::vector<char*> argv;
    for (std::string& a : command) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

}  // namespace testprog
