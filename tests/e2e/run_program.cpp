/*
 * Starts a program in a child process with its output on two pipes, drains both in one poll loop
 * until they close, then reaps the child and parses its standard output into JSON events. The
 * pipes are read together because a child blocked on a full one could not go on writing to the
 * other. A callback can watch the output grow and send signals meanwhile, and EventStream turns
 * that same growing text into events.
 */
#include "run_program.h"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "tests/support/program.h"
#include "tests/support/temp_dir.h"

namespace e2e {

std::vector<Json::Value> Run::of(const std::string& kind) const {
    std::vector<Json::Value> out;
    // A missing "event" key reads as null, whose text is empty, so such an object matches no
    // non-empty kind.
    for (const Json::Value& e : events)
        if (e.isObject() && e["event"].asString() == kind) out.push_back(e);
    return out;
}

std::vector<std::string> Run::errLines() const {
    std::vector<std::string> lines;
    // "a\nb" and "a\nb\n" both give two lines: a final newline adds no empty one.
    std::istringstream in(err);
    std::string l;
    while (std::getline(in, l)) lines.push_back(l);
    return lines;
}

Run run_program(const std::string& program, const std::vector<std::string>& args, int limitSeconds,
                std::function<void(const std::string&, const std::function<void(int)>&)> onOutput,
                const std::string& stdinPath, const std::vector<std::string>& env, const std::string& workDir) {
    Run run;
    int outPipe[2], errPipe[2];
    if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0) return run;
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!stdinPath.empty()) {
            // Opened before the chdir below, so a relative path counts from the parent's folder.
            const int in = ::open(stdinPath.c_str(), O_RDONLY);
            if (in < 0) ::_exit(126);
            ::dup2(in, STDIN_FILENO);
            ::close(in);
        }
        if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) ::_exit(126);
        ::dup2(outPipe[1], STDOUT_FILENO);
        ::dup2(errPipe[1], STDERR_FILENO);
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        ::close(outPipe[1]);
        ::close(errPipe[1]);
        for (const std::string& setting : env) {
            const std::size_t eq = setting.find('=');
            if (eq == std::string::npos) ::_exit(126);
            std::string value = setting.substr(eq + 1);
            struct stat st {};
            // Standard error must already be the pipe here: its device 14 and inode 9001 would
            // give "14:9001".
            if (setting == "JOURNAL_STREAM=" && ::fstat(STDERR_FILENO, &st) == 0)
                value = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
            ::setenv(setting.substr(0, eq).c_str(), value.c_str(), 1);
        }
        std::vector<std::string> command = testprog::command_for(program);
        command.insert(command.end(), args.begin(), args.end());
        testprog::exec_command(command);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
    // The child is reaped only after the loop, so pid still names it during a callback, even if it
    // has exited.
    const std::function<void(int)> signal = [pid](int sig) { ::kill(pid, sig); };
    bool outOpen = true, errOpen = true, killed = false;
    while (outOpen || errOpen) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 && !killed) {
            ::kill(pid, SIGKILL);
            killed = true;
            ADD_FAILURE() << "zemp-host still ran after " << limitSeconds << " s";
        }
        // poll skips a negative descriptor and leaves its revents 0, so a finished pipe is not
        // read again.
        pollfd p[2] = {{outOpen ? outPipe[0] : -1, POLLIN, 0}, {errOpen ? errPipe[0] : -1, POLLIN, 0}};
        // Once the deadline has passed, left can be negative, which poll takes as no time limit;
        // hence the fixed second after the kill.
        if (::poll(p, 2, killed ? 1000 : static_cast<int>(std::max<long long>(1, left.count()))) < 0 && errno != EINTR)
            break;
        char buf[4096];
        if (p[0].revents) {
            const ssize_t n = ::read(outPipe[0], buf, sizeof buf);
            if (n > 0) {
                run.out.append(buf, static_cast<std::size_t>(n));
                // Gets all output so far, which may end in the middle of a line.
                if (onOutput) onOutput(run.out, signal);
            } else {
                outOpen = false;
            }
        }
        if (p[1].revents) {
            const ssize_t n = ::read(errPipe[0], buf, sizeof buf);
            if (n > 0)
                run.err.append(buf, static_cast<std::size_t>(n));
            else
                errOpen = false;
        }
    }
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    // Exit status 5 stays 5; death by SIGKILL (9) gives 137.
    run.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);

    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    std::istringstream in(run.out);
    std::string line;
    while (std::getline(in, line)) {
        Json::Value v;
        std::string why;
        // An empty line or a bare number also clears allJson and adds no event.
        if (!reader->parse(line.data(), line.data() + line.size(), &v, &why) || !v.isObject()) {
            run.allJson = false;
            continue;
        }
        run.events.push_back(v);
    }
    return run;
}

const std::vector<Json::Value>& EventStream::update(const std::string& out) {
    std::size_t end;
    // With "{}\n{" only the first line is taken and taken_ becomes 3; the rest waits for its
    // newline. Each call must pass the same text, only longer.
    while ((end = out.find('\n', taken_)) != std::string::npos) {
        Json::Value v;
        std::istringstream(out.substr(taken_, end - taken_)) >> v;
        events_.push_back(v);
        taken_ = end + 1;
    }
    return events_;
}

std::string temp_path(const std::string& name) { return testtmp::path("zemp-e2e-" + name); }

std::string temp_file(const std::string& name, const std::string& content) {
    const std::string path = temp_path(name);
    // The unnamed stream is destroyed at the end of this statement, so the content is flushed
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

}  // namespace e2e
