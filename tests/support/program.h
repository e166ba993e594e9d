// The command that starts one of the project's programs from a test. A suite
// built for another processor runs under an emulator, and so must the programs
// it starts, which are built for that processor too: the build then names the
// emulator's command in ZEMP_TEST_EMULATOR (words separated by spaces, the first
// one an absolute path).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace testprog {

// Whether `program` is built for another machine than this one's: an ELF file
// whose machine is not the one this test was built for runs under the emulator;
// a program of this machine (/usr/bin/setpriv, a shell) runs as it is.
inline bool built_for_the_target(const std::string& program) {
#if defined(__arm__) || defined(__aarch64__)
    unsigned char head[20] = {};
    std::FILE* f = std::fopen(program.c_str(), "rb");
    if (!f) return true;
    const std::size_t n = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    if (n < sizeof head || head[0] != 0x7f || head[1] != 'E' || head[2] != 'L' || head[3] != 'F') return true;
    const unsigned machine = head[5] == 2 ? (head[18] << 8 | head[19]) : (head[18] | head[19] << 8);
#if defined(__arm__)
    return machine == 40;  // EM_ARM
#else
    return machine == 183;  // EM_AARCH64
#endif
#else
    (void)program;
    return true;
#endif
}

inline std::vector<std::string> command_for(const std::string& program) {
    std::vector<std::string> command;
#ifdef ZEMP_TEST_EMULATOR
    if (built_for_the_target(program)) {
        std::istringstream words(ZEMP_TEST_EMULATOR);
        for (std::string w; words >> w;) command.push_back(w);
    }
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
