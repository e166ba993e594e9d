// The command that starts one of the project's programs from a test. A suite
// built for another processor runs under an emulator, and so must the programs
// it starts, which are built for that processor too: the build then names the
// emulator's command in ZEMP_TEST_EMULATOR (words separated by spaces, the first
// one an absolute path).
#pragma once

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

}  // namespace testprog
