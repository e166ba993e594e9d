/*
 * Runs a real mosquitto process for tests and makes the files it needs. start() writes a
 * configuration from the options, launches the broker and waits until its log says it runs;
 * stop(), kill() and the destructor finish through end(), after which start() may be called again.
 * A set process_ stands for a running broker, and the port picked at construction stays the same
 * across restarts. The certificate and password helpers run external tools, and their files must
 * exist before a start() whose options name them.
 */
#include "broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "process.h"
#include "tests/support/temp_dir.h"

namespace nbtest {

// Binding to port 0 lets the kernel pick a free port, which getsockname() then reads back. The
// socket is closed again so that the broker can bind it; nothing reserves the port in between. The
// result is 0 if either call fails.
int free_port(int socketType) {
    const int fd = ::socket(AF_INET, socketType, 0);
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

// The counter keeps two calls with the same name apart: "tls" twice gives folders ending in 1-tls
// and 2-tls.
std::string scratch_dir(const std::string& name) {
    static int serial = 0;
    const std::string dir = testtmp::path("zemp-nb-" + std::to_string(++serial) + "-" + name);
    ::mkdir(dir.c_str(), 0700);
    return dir;
}

Broker::Broker(std::string dir, BrokerOptions options)
    : dir_(std::move(dir)), options_(std::move(options)), port_(free_port()) {}

// A broker frozen by SIGSTOP would not act on SIGTERM until continued, and the wait in end() would
// not return, so SIGCONT goes first.
Broker::~Broker() {
    if (process_) {
        process_->signal(SIGCONT);
        stop();
    }
}

bool Broker::start(std::string& error) {
    if (process_) return true;
    const std::string conf = dir_ + "/mosquitto.conf";
    {
        // The inner block closes the stream, so the whole configuration is on disk before
        // mosquitto reads it.
        std::ofstream c(conf);
        // Run as the user running the test (as root it would switch to "mosquitto").
        const passwd* pw = ::getpwuid(::geteuid());
        c << "user " << (pw ? pw->pw_name : "root") << "\n";
        c << "log_dest stderr\nlog_type error\nlog_type warning\nlog_type notice\nlog_type information\n";
        // A test's own text replaces everything in the other branch: listener, persistence, login
        // and TLS options are then ignored.
        if (!options_.configText.empty()) {
            c << options_.configText << "\n";
        } else {
            c << "listener " << port_ << " 127.0.0.1\n";
            // Saved at every change, so that even a killed broker comes back with its sessions.
            if (options_.persistence)
                c << "persistence true\npersistence_location " << dir_
                  << "/\nautosave_interval 1\nautosave_on_changes true\n";
            else
                c << "persistence false\n";
            if (!options_.passwordFile.empty())
                c << "allow_anonymous false\npassword_file " << options_.passwordFile << "\n";
            else
                c << "allow_anonymous true\n";
            // The server certificate alone decides on TLS; requireCertificate has no effect
            // without it.
            if (!options_.certFile.empty()) {
                c << "cafile " << options_.caFile << "\ncertfile " << options_.certFile << "\nkeyfile "
                  << options_.keyFile << "\n";
                if (options_.requireCertificate) c << "require_certificate true\n";
            }
        }
    }
    process_ = std::make_unique<Process>();
    if (!process_->start({"/usr/sbin/mosquitto", "-c", conf}, false, error)) {
        // running() and the next start() go by this pointer, so a failed launch must not leave it
        // set.
        process_.reset();
        return false;
    }
    // Ready when it says it runs: it opened its listener before that line.
    if (!process_->waitForText(" running", std::chrono::seconds(15))) {
        // The output is copied before kill(), which destroys the process object holding it.
        error = "mosquitto did not start: " + process_->output();
        kill();
        return false;
    }
    return true;
}

void Broker::signal(int sig) {
    if (process_) process_->signal(sig);
}

void Broker::stop() { end(SIGTERM); }

void Broker::kill() { end(SIGKILL); }

// Waiting before the reset means the old process has ended, and released its port, when a restart
// follows. Without a process this does nothing, so stopping twice is fine.
void Broker::end(int sig) {
    if (!process_) return;
    process_->signal(sig);
    process_->wait();
    process_.reset();
}

namespace {

// The command's own output is discarded; on failure the error holds only the command line.
bool run(const std::string& command, std::string& error) {
    const std::string full = command + " > /dev/null 2>&1";
    if (std::system(full.c_str()) != 0) {
        error = "failed: " + command;
        return false;
    }
    return true;
}

}  // namespace

// The paths in out are filled in before anything runs. The steps depend on each other: the CA
// comes first, then each request is made and signed with the CA key. The chain of && ends at the
// first failure and keeps its error.
bool make_certificates(const std::string& dir, const std::string& name, Certificates& out, std::string& error) {
    const std::string p = dir + "/" + name;
    out.ca = p + "-ca.crt";
    out.serverCert = p + "-server.crt";
    out.serverKey = p + "-server.key";
    out.clientCert = p + "-client.crt";
    out.clientKey = p + "-client.key";
    const std::string ext = p + "-server.ext";
    std::ofstream(ext) << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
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
    // Starting without a file leaves this user as the only one in it.
    std::remove(path.c_str());
    return run("mosquitto_passwd -b -c " + path + " " + user + " " + password, error);
}

}  // namespace nbtest
