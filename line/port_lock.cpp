#include "line/port_lock.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string default_folder() {
    const char* env = std::getenv("ZEMP_LOCK_DIR");
    return env && *env ? env : "/var/lock";
}

bool alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// The program's name of a process, as the system keeps it.
std::string process_name(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// Writes our lock file's content into a file of its own beside the lock file.
bool write_temp(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    char text[16];
    const int n = std::snprintf(text, sizeof text, "%10ld\n", static_cast<long>(::getpid()));
    const bool ok = ::write(fd, text, static_cast<std::size_t>(n)) == n;
    ::close(fd);
    if (!ok) ::unlink(path.c_str());
    return ok;
}

}  // namespace

PortLock::PortLock(std::string folder) : folder_(folder.empty() ? default_folder() : std::move(folder)) {}

PortLock::~PortLock() { release(); }

std::string PortLock::file_name(const std::string& path) {
    std::string real = path;
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved)) real = resolved;
    std::string name;
    if (real.rfind("/dev/", 0) == 0) {
        name = real.substr(5);
        for (char& c : name)
            if (c == '/') c = '_';
    } else {
        const std::size_t slash = real.rfind('/');
        name = slash == std::string::npos ? real : real.substr(slash + 1);
    }
    return "LCK.." + name;
}

pid_t PortLock::holder(const std::string& lockFile) {
    const int fd = ::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return 0;
    // A text pid in a field of any width, with its newline.
    char text[128] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return 0;
    bool printable = true;
    for (ssize_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        printable = printable && ((c >= 0x20 && c < 0x7f) || c == '\n' || c == '\r' || c == '\t');
    }
    // Old programs wrote the process id as a 4-byte binary number: a file of
    // exactly 4 bytes that is not text ("100\n" is the text pid 100).
    if (n == 4 && !printable) {
        int binary = 0;
        std::memcpy(&binary, text, 4);
        return binary > 0 ? binary : 0;
    }
    if (!printable) return 0;
    errno = 0;
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    return errno == 0 && end != text && pid > 0 && pid <= INT_MAX ? static_cast<pid_t>(pid) : 0;
}

bool PortLock::acquire(const std::string& path, std::string& error) {
    const std::string lock = folder_ + "/" + file_name(path);
    if (held_ == lock) return true;
    release();
    struct stat st {};
    if (::stat(folder_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ::access(folder_.c_str(), W_OK) != 0)
        return true;  // no lock files kept on this system
    const std::string temp = folder_ + "/LTMP." + std::to_string(::getpid());
    if (!write_temp(temp)) return true;
    // The lock file appears whole or not at all: a hard link of the written file.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (::link(temp.c_str(), lock.c_str()) == 0) {
            ::unlink(temp.c_str());
            held_ = lock;
            return true;
        }
        if (errno != EEXIST) break;
        const pid_t pid = holder(lock);
        if (pid == ::getpid()) {
            // Another line of this process holds it, and keeps it: the port's own
            // locks decide whether this one may have the port too.
            ::unlink(temp.c_str());
            return true;
        }
        if (alive(pid)) {
            ::unlink(temp.c_str());
            const std::string name = process_name(pid);
            error = "port " + path + " is in use by process " + std::to_string(pid);
            if (!name.empty()) error += " (" + name + ")";
            error += "; its lock file is " + lock;
            return false;
        }
        ::unlink(lock.c_str());  // stale: its process is gone
    }
    ::unlink(temp.c_str());
    return true;
}

void PortLock::release() {
    if (held_.empty()) return;
    if (holder(held_) == ::getpid()) ::unlink(held_.c_str());
    held_.clear();
}
