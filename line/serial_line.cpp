#include "line/serial_line.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Errors after which the port is gone rather than busy: the adapter was unplugged,
// the other side of a pseudo-terminal closed, or the descriptor is no longer valid.
bool port_gone(int err) { return err == EIO || err == ENODEV || err == ENXIO || err == EBADF || err == EPIPE; }

// How long a write may wait for room in the port's buffer.
constexpr int kWriteTimeoutMs = 2000;

}  // namespace

namespace {

struct Rate {
    int baud;
    speed_t speed;
};
constexpr Rate kRates[] = {{1200, B1200},   {2400, B2400},   {4800, B4800},     {9600, B9600},    {19200, B19200},
                           {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400}};

}  // namespace

bool baud_to_speed(int baud, speed_t& speed) {
    for (const Rate& r : kRates)
        if (r.baud == baud) {
            speed = r.speed;
            return true;
        }
    return false;
}

std::vector<long long> baud_rates() {
    std::vector<long long> out;
    for (const Rate& r : kRates) out.push_back(r.baud);
    return out;
}

SerialLine::SerialLine(std::string path, int baud, int wakeFd) : path_(std::move(path)), baud_(baud), wakeFd_(wakeFd) {}

SerialLine::~SerialLine() { SerialLine::close(); }

bool SerialLine::open(std::string& error) {
    close();
    speed_t speed;
    if (!baud_to_speed(baud_, speed)) {
        error = "unsupported baud rate " + std::to_string(baud_);
        return false;
    }
    // The port is this program's alone: first the lock file other serial programs
    // look for, then the port's exclusive mode (a later open by anyone but root
    // fails with EBUSY) and an advisory lock on the device (which root respects).
    if (!lock_.acquire(path_, error)) return false;
    const int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = errno == EBUSY ? "port " + path_ + " is in use" : "cannot open " + path_ + ": " + std::strerror(errno);
        lock_.release();
        return false;
    }
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
        error = path_ + " is not a serial port: " + std::strerror(errno);
        ::close(fd);
        lock_.release();
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        error = errno == EWOULDBLOCK ? "port " + path_ + " is in use"
                                     : "cannot lock " + path_ + ": " + std::strerror(errno);
        ::close(fd);
        lock_.release();
        return false;
    }
    ::ioctl(fd, TIOCEXCL);
    // Raw 8N1: no echo, no line editing, no translation of CR or NL, no flow control.
    ::cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CSIZE | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
        error = "cannot set up " + path_ + ": " + std::strerror(errno);
        ::ioctl(fd, TIOCNXCL);
        ::close(fd);
        lock_.release();
        return false;
    }
    ::tcflush(fd, TCIOFLUSH);
    fd_ = fd;
    return true;
}

void SerialLine::close() {
    if (fd_ >= 0) {
        ::ioctl(fd_, TIOCNXCL);
        ::close(fd_);
    }
    fd_ = -1;
    lock_.release();
}

void SerialLine::discardInput() {
    if (fd_ < 0) return;
    ::tcflush(fd_, TCIFLUSH);
    // A pseudo-terminal may hold bytes that tcflush does not reach: read them off.
    unsigned char sink[256];
    while (::read(fd_, sink, sizeof sink) > 0) {}
}

void SerialLine::lose(const char* what, int err, std::string& error) {
    error = path_ + ": " + what + (err ? std::string(": ") + std::strerror(err) : std::string());
    close();
}

bool SerialLine::write(const unsigned char* bytes, std::size_t length, std::string& error) {
    if (fd_ < 0) {
        error = path_ + " is not open";
        return false;
    }
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(kWriteTimeoutMs);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(fd_, bytes + done, length - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            lose("write failed", errno, error);
            return false;
        }
        const long left =
            static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count());
        if (left <= 0) {
            error = path_ + ": the port takes no more bytes";
            return false;
        }
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(left)) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
            lose("the port went away", 0, error);
            return false;
        }
    }
    return true;
}

Line::Read SerialLine::read(unsigned char* buffer, std::size_t capacity, std::size_t& got, int timeoutMs,
                            std::string& error) {
    got = 0;
    if (fd_ < 0) {
        error = path_ + " is not open";
        return Read::Lost;
    }
    pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int r = ::poll(p, wakeFd_ >= 0 ? 2 : 1, timeoutMs < 0 ? 0 : timeoutMs);
    if (r < 0) {
        if (errno == EINTR) return Read::Interrupted;
        lose("poll failed", errno, error);
        return Read::Lost;
    }
    if (r == 0) return Read::Timeout;
    if (wakeFd_ >= 0 && (p[1].revents & POLLIN)) return Read::Interrupted;
    if (p[0].revents & POLLNVAL) {
        lose("the port went away", 0, error);
        return Read::Lost;
    }
    // Read before looking at a hang-up: bytes sent just before the other side
    // closed are still delivered.
    const ssize_t n = ::read(fd_, buffer, capacity);
    if (n > 0) {
        got = static_cast<std::size_t>(n);
        return Read::Data;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && !(p[0].revents & (POLLHUP | POLLERR)))
        return Read::Interrupted;
    if (n < 0 && !port_gone(errno) && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        lose("read failed", errno, error);
        return Read::Lost;
    }
    lose("the port went away", n < 0 ? errno : 0, error);
    return Read::Lost;
}
