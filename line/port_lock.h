// The lock file by which programs on Linux that use a serial port tell each other
// that it is taken: LCK..<name> in the lock folder (/var/lock), holding the
// holder's process id as ten ASCII digits and a newline. <name> is the device's
// path under /dev with '/' turned into '_' ("ttyUSB0", "pts_3"), taken after
// symbolic links are followed, so that /dev/serial/by-id/... and /dev/ttyUSB0
// lock the same file. A lock file whose process is gone is stale and taken over.
//
// The folder is $ZEMP_LOCK_DIR when set, else /var/lock. Where it does not exist
// or cannot be written no lock file is taken; the port's own exclusive mode and
// advisory lock (SerialLine) still keep a second zemp-host off it.
#pragma once

#include <string>

#include <sys/types.h>

class PortLock {
public:
    // `folder`: where lock files live; empty: $ZEMP_LOCK_DIR, else /var/lock.
    explicit PortLock(std::string folder = std::string());
    ~PortLock();
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;

    // Takes the lock of the device at `path`; true when this process holds it (or
    // no lock file can be kept). False with "port PATH is in use by process 1234
    // (minicom)" when a live process holds it.
    bool acquire(const std::string& path, std::string& error);
    // Removes the lock file, if it is still this process's.
    void release();
    // The lock file held, or empty.
    const std::string& file() const { return held_; }

    // "LCK..ttyUSB0" for the device at `path`.
    static std::string file_name(const std::string& path);
    // The process a lock file names, or 0 when it names none.
    static pid_t holder(const std::string& lockFile);

private:
    std::string folder_;
    std::string held_;
};
