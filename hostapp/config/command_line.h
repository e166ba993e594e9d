// zemp-host's command line.
#pragma once

#include <optional>

#include "hostapp/config/host_config.h"

namespace hostapp {

// Reads the flags into `out`. Empty: go on. Otherwise the status to exit with:
// 0 after --help or --version, 2 after a command line it cannot take (an unknown
// argument, a missing or bad value, --port with --simulate), its line printed.
std::optional<int> read_command_line(int argc, char** argv, HostOptions& out);

}  // namespace hostapp
