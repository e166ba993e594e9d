/*
 * Runs a real mosquitto as a child process for the tests and makes the port, directories,
 * certificates and password file it needs. start() writes a configuration, forks, and reads the
 * broker's log through a pipe until it reports that it runs. stop() and kill() both reap the
 * child, forget its pid and close that pipe, after which start() can bring the broker back on the
 * same port and directory. Certificate and password files must exist before a start() whose
 * options name them.
 */
#include "broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

namespace nbtest {

// Binding to port 0 lets the kernel choose a port, which getsockname then reads back. The result
// is 0 when either call fails.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

std::string scratch_dir(const std::string& name) {
    // The pid separates test processes and the counter separates calls within one, so the same
    // name can be used twice.
    static int serial = 0;
    const std::string dir =
        testing::TempDir() + "/zemp-nb-" + std::to_string(::getpid()) + "-" + std::to_string(++serial) + "-" + name;
    ::mkdir(dir.c_str(), 0700);
    return dir;
}

// The port is chosen once, here, so a restarted broker is found where its clients knew it.
Broker::Broker(std::string dir, BrokerOptions options)
    : dir_(std::move(dir)), options_(std::move(options)), port_(free_port()) {}

Broker::~Broker() {
    // A broker paused by a stop signal would not act on SIGTERM until continued, and the wait in
    // stop() would not end.
    if (pid_ > 0) {
        ::kill(pid_, SIGCONT);
        stop();
    }
}

bool Broker::start(std::string& error) {
    if (pid_ > 0) return true;
    const std::string conf = dir_ + "/mosquitto.conf";
    {
        // The inner scope closes the stream, so the file is complete before the child reads it.
        std::ofstream c(conf);
        // Run as the user running the test (as root it would switch to "mosquitto").
        const passwd* pw = ::getpwuid(::geteuid());
        c << "user " << (pw ? pw->pw_name : "root") << "\n";
        // The log has to go to stderr, because the wait for " running" below reads it there.
        c << "log_dest stderr\nlog_type error\nlog_type warning\nlog_type notice\nlog_type information\n";
        // A test's own text replaces the listener, persistence, login and TLS lines; only the user
        // and log lines above are kept.
        if (!options_.configText.empty()) {
            c << options_.configText << "\n";
        } else {
        c << "listener " << port_ << " 127.0.0.1\n";
        // Saved at every change, so that even a killed broker comes back with its sessions.
        if (options_.persistence)
            c << "persistence true\npersistence_location " << dir_ << "/\nautosave_interval 1\nautosave_on_changes true\n";
        else c << "persistence false\n";
        if (!options_.passwordFile.empty()) c << "allow_anonymous false\npassword_file " << options_.passwordFile << "\n";
        else c << "allow_anonymous true\n";
        if (!options_.certFile.empty()) {
            c << "cafile " << options_.caFile << "\ncertfile " << options_.certFile << "\nkeyfile " << options_.keyFile
              << "\n";
            if (options_.requireCertificate) c << "require_certificate true\n";
        }
        }
    }
    // Close-on-exec keeps the pipe's own descriptors out of the broker. The copy that dup2 puts on
    // stderr does not inherit the flag and stays open.
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) {
        error = "pipe";
        return false;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(err[1], STDERR_FILENO);
        ::close(err[0]);
        ::close(err[1]);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::execl("/usr/sbin/mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(err[1]);
    // Ready when it says it runs (it opened its listener before that line).
    std::string log;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    bool ready = false;
    while (!ready) {
        // Recomputed on each pass, so the 15 seconds bound the whole wait however many pieces the
        // log arrives in.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd p{err[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[1024];
        const ssize_t n = ::read(err[0], buf, sizeof buf);
        // With the parent's write end closed, a read of 0 means that the broker has gone, also
        // when exec failed, and there is no need to wait out the deadline.
        if (n <= 0) break;
        log.append(buf, static_cast<std::size_t>(n));
        // The search covers all the text so far, since the word may be split between two reads.
        ready = log.find(" running") != std::string::npos;
    }
    // The rest of its log stays in the pipe, made roomy enough for a test's
    // connections, until the broker stops.
    ::fcntl(err[0], F_SETPIPE_SZ, 1 << 20);
    // Stored before the failure branch, so that kill() closes it there too.
    log_ = err[0];
    if (!ready) {
        error = "mosquitto did not start: " + log;
        kill();
        return false;
    }
    return true;
}

// Only sends the signal: the child is not reaped and pid_ stays, which suits pausing and
// continuing. Use stop() or kill() to end the broker.
void Broker::signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
}

void Broker::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    // With pid_ reset, later calls cannot signal an unrelated process that got the same number.
    pid_ = -1;
    closeLog();
}

void Broker::closeLog() {
    if (log_ >= 0) ::close(log_);
    log_ = -1;
}

// SIGKILL leaves the broker no chance to save, so a later start() finds only what was already
// written to disk.
void Broker::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    closeLog();
}

namespace {

// The command's output is thrown away, so the error can only name the command.
bool run(const std::string& command, std::string& error) {
    const std::string full = command + " > /dev/null 2>&1";
    if (std::system(full.c_str()) != 0) {
        error = "failed: " + command;
        return false;
    }
    return true;
}

}  // namespace

bool make_certificates(const std::string& dir, const std::string& name, Certificates& out, std::string& error) {
    const std::string p = dir + "/" + name;
    out.ca = p + "-ca.crt";
    out.serverCert = p + "-server.crt";
    out.serverKey = p + "-server.key";
    out.clientCert = p + "-client.crt";
    out.clientKey = p + "-client.key";
    const std::string ext = p + "-server.ext";
    std::ofstream(ext) << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    // The order matters: the CA's key and certificate come first because they sign the other two,
    // and each request precedes its signing. The first failure ends the chain. -nodes leaves the
    // keys without a passphrase, so nothing prompts.
    return run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name + "-ca -keyout " + p +
                   "-ca.key -out " + out.ca,
               error) &&
           run("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + out.serverKey + " -out " + p +
                   "-server.csr",
               error) &&
           run("openssl x509 -req -days 2 -in " + p + "-server.csr -CA " + out.ca + " -CAkey " + p +
                   "-ca.key -CAcreateserial -extfile " + ext + " -out " + out.serverCert,
               error) &&
           run("openssl req -newkey rsa:2048 -nodes -subj /CN=zemp-host -keyout " + out.clientKey + " -out " + p +
                   "-client.csr",
               error) &&
           run("openssl x509 -req -days 2 -in " + p + "-client.csr -CA " + out.ca + " -CAkey " + p +
                   "-ca.key -CAcreateserial -out " + out.clientCert,
               error);
}

bool make_password_file(const std::string& path, const std::string& user, const std::string& password,
                        std::string& error) {
    // Removed first, so that no users from an earlier file remain.
    std::remove(path.c_str());
    return run("mosquitto_passwd -b -c " + path + " " + user + " " + password, error);
}

}  // namespace nbtest
