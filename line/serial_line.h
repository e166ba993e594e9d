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

#include "line/port_lock.h"

// What the poll loop needs of a line: the real port, or a scripted one in tests.
class Line {
public:
    enum class Read { Data, Timeout, Lost, Interrupted };

    virtual ~Line() = default;
    virtual const std::string& path() const = 0;
    virtual bool isOpen() const = 0;
    // Opens (or reopens) the line; false with the reason in `error`.
    virtual bool open(std::string& error) = 0;
    virtual void close() = 0;
    // Drops whatever arrived and was not read yet (a late answer to an earlier round).
    virtual void discardInput() = 0;
    // Writes every byte; false with the reason when the line failed (it is then closed).
    virtual bool write(const unsigned char* bytes, std::size_t length, std::string& error) = 0;
    // Waits up to `timeoutMs` for bytes. Data: `got` bytes are in `buffer`. Lost: the
    // line failed and was closed (reason in `error`). Interrupted: the stop signal's
    // descriptor became readable or a signal arrived.
    virtual Read read(unsigned char* buffer, std::size_t capacity, std::size_t& got, int timeoutMs,
                      std::string& error) = 0;
    // True for a line that has nothing more to give (a recording played to its
    // end): no further round is started on it.
    virtual bool finished() const { return false; }
};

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
