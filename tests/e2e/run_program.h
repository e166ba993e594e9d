// Runs zemp-host as a child process and collects what it printed.
#pragma once

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include <json/value.h>

namespace e2e {

struct Run {
    int status = -1;                  // exit status, or 128 + signal
    std::string out;                  // standard output
    std::string err;                  // standard error
    std::vector<Json::Value> events;  // standard output, one JSON object per line
    bool allJson = true;              // every line of standard output was a JSON object

    std::vector<Json::Value> of(const std::string& kind) const;
    std::vector<std::string> errLines() const;
};

// Runs `program args...`; `onOutput` (optional) sees standard output as it grows
// and may send the child a signal through `signal`. The child is killed if it is
// still running after `limitSeconds` (a guard against a hang, reported as such).
// With `stdinPath`, the child's standard input is that file. `env` holds
// NAME=VALUE settings added to the child's environment; "JOURNAL_STREAM=" with no
// value names the child's standard error, as journald does for a service. With
// `workDir`, the child starts in that folder.
Run run_program(const std::string& program, const std::vector<std::string>& args, int limitSeconds = 60,
                std::function<void(const std::string& out, const std::function<void(int)>& signal)> onOutput = {},
                const std::string& stdinPath = std::string(), const std::vector<std::string>& env = {},
                const std::string& workDir = std::string());

// The JSON events of a program's standard output while it grows (as an onOutput
// callback sees it), each line parsed once.
class EventStream {
public:
    const std::vector<Json::Value>& update(const std::string& out);

private:
    std::size_t taken_ = 0;
    std::vector<Json::Value> events_;
};

std::string temp_file(const std::string& name, const std::string& content);
std::string temp_path(const std::string& name);

}  // namespace e2e
