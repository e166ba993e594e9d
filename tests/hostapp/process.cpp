/*
 * Runs a program as a child process, with its standard output and error joined in one pipe. A
 * reader thread appends what arrives to a buffer under the mutex and wakes waiting callers, and
 * the text checks look only at that buffer. Waiting reaps the child, then joins the reader, then
 * closes the pipe.
 */
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/program.h"

namespace nbtest {

Process::~Process() {
    if (pid_ > 0) {
        signal(SIGKILL);
        wait();
    }
}

bool Process::start(std::vector<std::string> command, bool emulated, std::string& error) {
    if (emulated) {
        std::vector<std::string> full = testprog::command_for(command.at(0));
        full.insert(full.end(), command.begin() + 1, command.end());
        command = full;
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        error = "pipe";
        return false;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(out[1], STDERR_FILENO);
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, STDIN_FILENO);
        testprog::exec_command(command);
    }
    ::close(out[1]);
    fd_ = out[0];
    reader_ = std::thread([this] { read(); });
    return true;
}

void Process::read() {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        // Locked only after the blocking read returns, so callers can look at the output while the
        // program is quiet.
        std::lock_guard<std::mutex> lock(mutex_);
        if (n <= 0) {
            ended_ = true;
            grew_.notify_all();
            return;
        }
        output_.append(buf, static_cast<std::size_t>(n));
        grew_.notify_all();
    }
}

bool Process::waitForText(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    grew_.wait_for(lock, timeout, [&] { return ended_ || output_.find(text) != std::string::npos; });
    // Searched again because the wait also ends when the output does.
    return output_.find(text) != std::string::npos;
}

std::string Process::output() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return output_;
}

void Process::signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
}

int Process::wait() {
    if (pid_ > 0) {
        int st = 0;
        ::waitpid(pid_, &st, 0);
        // A child killed by SIGKILL, signal 9, gives 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        // Keeps later calls from signalling or reaping a process id that may have been reused.
        pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return status_;
}

}  // namespace nbtest
