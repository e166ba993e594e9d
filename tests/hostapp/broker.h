// A real mosquitto broker for a test: Debian's /usr/sbin/mosquitto on a free
// loopback port, with a configuration the test generates (anonymous, or with a
// password file and a TLS listener), started and stopped by the test itself.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <string>

namespace nbtest {

// A port on loopback that was free a moment ago: TCP's, or with SOCK_DGRAM UDP's.
int free_port(int socketType = SOCK_STREAM);
// A folder of this test process for generated files.
std::string scratch_dir(const std::string& name);

class Process;

struct BrokerOptions {
    bool persistence = false;  // sessions and retained messages survive a restart
    std::string passwordFile;  // mosquitto_passwd file: no anonymous clients
    std::string caFile;        // with cert and key: a TLS listener
    std::string certFile;
    std::string keyFile;
    bool requireCertificate = false;
    // A configuration of the test's own instead (its listener on port()); the
    // user and the log lines are added.
    std::string configText;
};

class Broker {
public:
    Broker(std::string dir, BrokerOptions options = {});
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    // Starts it (again, on the same port after a stop); returns once it listens.
    bool start(std::string& error);
    // SIGTERM and wait: a clean stop, which saves its persistence.
    void stop();
    void signal(int sig);  // SIGSTOP freezes it, SIGCONT thaws it
    // SIGKILL and wait.
    void kill();
    bool running() const { return process_ != nullptr; }
    // Before start(): other options (a configuration naming port(), say).
    void setOptions(BrokerOptions options) { options_ = std::move(options); }
    int port() const { return port_; }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    BrokerOptions options_;
    int port_;
    void end(int sig);
    std::unique_ptr<Process> process_;  // the running broker
};

// Makes a CA and, signed by it, a server certificate for 127.0.0.1 and a client
// certificate, with openssl; false with the command's output on failure.
struct Certificates {
    std::string ca, serverCert, serverKey, clientCert, clientKey;
};
bool make_certificates(const std::string& dir, const std::string& name, Certificates& out, std::string& error);

// A password file for one user, with mosquitto_passwd.
bool make_password_file(const std::string& path, const std::string& user, const std::string& password,
                        std::string& error);

}  // namespace nbtest
