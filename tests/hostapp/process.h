// A program a test runs beside it (zemp-host, Prometheus): standard output and
// standard error are read as they come, so the program never blocks on them,
// and the test waits for a line it expects.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace nbtest {

class Process {
public:
    Process() = default;
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // `command` is the program and its arguments; `emulated` runs a program of
    // this build under the build's emulator in a cross build.
    bool start(std::vector<std::string> command, bool emulated, std::string& error);
    // Until the output so far contains `text`; false at the time-out or when the
    // program ended first.
    bool waitForText(const std::string& text, std::chrono::milliseconds timeout);
    std::string output() const;
    void signal(int sig);
    // Waits for the end; the exit status, or 128 + signal.
    int wait();

private:
    void read();

    pid_t pid_ = -1;
    int fd_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable grew_;
    std::string output_;
    bool ended_ = false;
    int status_ = -1;
};

}  // namespace nbtest
