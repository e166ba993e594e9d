// A plant on a pseudo-terminal pair: the serial code opens the slave side like a
// serial port, and a thread on the master side cuts the bytes it reads into
// request frames and writes the plant's answers back.
//
// The server keeps the slave open itself (in raw mode, so that '\r' reaches the
// line untranslated), so that a client may close and reopen the port without the
// master side seeing a hang-up.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "sim/plant.h"
#include "sim/replay.h"

namespace sim {

class PtyServer {
public:
    explicit PtyServer(Scenario scenario);
    ~PtyServer();
    PtyServer(const PtyServer&) = delete;
    PtyServer& operator=(const PtyServer&) = delete;

    // 0: answers go out as fast as the pty takes them. Otherwise one byte per ten
    // bit times at this baud rate, as on a real 8N1 line. Read by start().
    unsigned pace_baud = 0;
    // A recorded unit to play in place of the scenario's plant: its answers go
    // out with their recorded timing, unpaced. Read by start().
    std::shared_ptr<Replay> replay;
    // 0: the unit understands requests at whatever rate the pseudo-terminal is
    // set to. Otherwise its own rate: a request that comes while the line is set
    // to another rate is heard as noise and gets no answer. Read by start().
    unsigned unit_baud = 0;

    // Opens the pair and starts serving; returns once the serving thread runs.
    // False, with a one-line reason, when the pair cannot be had.
    bool start(std::string& error);
    // The slave's path, for the serial code to open (empty before start()).
    const std::string& path() const { return path_; }
    // Stops the thread, joins it and closes the pair; the slave's users then see
    // the line gone. Safe to call more than once.
    void stop();

    // The baud rate set on the pseudo-terminal by whoever opened the slave side
    // (a serial program, or a terminal server in front of it), read from its
    // termios; 0 before start() or for a rate the table does not know.
    unsigned lineBaud() const;

    Plant& plant() { return plant_; }
    const Plant& plant() const { return plant_; }

private:
    void serve();
    // Writes all of `bytes` to the master side; false when stopped meanwhile.
    bool send(const std::string& bytes);
    // Waits until the wake pipe is readable or `ns` nanoseconds have passed;
    // true when woken (stop requested).
    bool waitWake(long long ns);
    void closeAll();

    Plant plant_;
    std::string path_;
    int master_ = -1;
    int slave_ = -1;
    int wake_[2] = {-1, -1};
    unsigned baud_ = 0;
    unsigned unitBaud_ = 0;
    std::shared_ptr<Replay> replay_;
    std::thread thread_;
};

}  // namespace sim
