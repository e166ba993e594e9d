// The serial line to the plant's monitoring unit: a POSIX serial port, or a
// pseudo-terminal, which behaves the same.
//
// The port is this program's alone while it is open (PortLock's lock file, the
// port's exclusive mode and an advisory lock on it: a second zemp-host, or a
// terminal program, is refused with "port PATH is in use"). It is opened without
// becoming the controlling terminal and without blocking, set to raw 8N1 at the
// configured baud rate, and read with poll() under a time-out. A port that fails (a USB adapter pulled out gives EIO or ENODEV, a
// pseudo-terminal whose other side closed gives a hang-up) is reported as Lost and
// closed; the caller reopens it by its path later.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <termios.h>

#include "line/line.h"
#include "line/port_lock.h"

// The termios speed for a baud rate; false when the rate is not one the port knows.
bool baud_to_speed(int baud, speed_t& speed);
// The rates the port knows, lowest first.
std::vector<long long> baud_rates();

class SerialLine : public Line {
public:
    // `wakeFd` (optional) ends a wait early when it becomes readable.
    SerialLine(std::string path, int baud, int wakeFd = -1);
    ~SerialLine() override;
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;

    const std::string& path() const override { return path_; }
    bool isOpen() const override { return fd_ >= 0; }
    bool open(std::string& error) override;
    void close() override;
    void discardInput() override;
    bool write(const unsigned char* bytes, std::size_t length, std::string& error) override;
    Read read(unsigned char* buffer, std::size_t capacity, std::size_t& got, int timeoutMs,
              std::string& error) override;

    int fd() const { return fd_; }

private:
    // Closes the port after a failure and describes it.
    void lose(const char* what, int err, std::string& error);

    std::string path_;
    int baud_;
    int wakeFd_;
    int fd_ = -1;
    PortLock lock_;
};
