// The serial line on a pseudo-terminal: set-up, reads under a time-out, the
// other side going away, and the port kept for this program alone.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "line/serial_line.h"
#include "kit/stop_signal.h"
#include "tests/support/temp_dir.h"

namespace {

// The plant's side of a pseudo-terminal pair; the line opens the other side.
struct PtyPeer {
    int fd = -1;
    std::string path;
    PtyPeer() {
        fd = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (fd >= 0 && ::grantpt(fd) == 0 && ::unlockpt(fd) == 0) path = ::ptsname(fd);
    }
    ~PtyPeer() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    void send(const std::string& s) const {
        ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
    std::string receive(std::size_t n) const {
        std::string out;
        char buf[64];
        while (out.size() < n) {
            const ssize_t r = ::read(fd, buf, sizeof buf);
            if (r <= 0) break;
            out.append(buf, static_cast<std::size_t>(r));
        }
        return out;
    }
};

// Reads until `n` bytes came or the line stops delivering.
std::string read_all(SerialLine& line, std::size_t n, Line::Read& last) {
    std::string out;
    unsigned char buf[16];
    std::string error;
    while (out.size() < n) {
        std::size_t got = 0;
        last = line.read(buf, sizeof buf, got, 1000, error);
        if (last != Line::Read::Data) break;
        out.append(reinterpret_cast<char*>(buf), got);
    }
    return out;
}

TEST(SerialLine, OpensRaw8N1AndCarriesBytesBothWaysUnchanged) {
    PtyPeer peer;
    ASSERT_FALSE(peer.path.empty());
    SerialLine line(peer.path, 9600);
    std::string error;
    ASSERT_TRUE(line.open(error)) << error;

    termios tio{};
    ASSERT_EQ(::tcgetattr(line.fd(), &tio), 0);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B9600));
    EXPECT_NE(::fcntl(line.fd(), F_GETFL) & O_NONBLOCK, 0);

    // A carriage return and a newline pass as they are (no translation).
    const std::string frame = "~20014042E00201FD3B\r\n";
    ASSERT_TRUE(line.write(reinterpret_cast<const unsigned char*>(frame.data()), frame.size(), error)) << error;
    EXPECT_EQ(peer.receive(frame.size()), frame);
    peer.send(frame);
    Line::Read last;
    EXPECT_EQ(read_all(line, frame.size(), last), frame);
}

TEST(SerialLine, ReadWaitsForTheTimeOutAndNoLonger) {
    PtyPeer peer;
    SerialLine line(peer.path, 9600);
    std::string error;
    ASSERT_TRUE(line.open(error)) << error;
    unsigned char buf[8];
    std::size_t got = 99;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(line.read(buf, sizeof buf, got, 50, error), Line::Read::Timeout);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(got, 0u);
    EXPECT_GE(took, std::chrono::milliseconds(45));
    EXPECT_LT(took, std::chrono::milliseconds(1000));
    EXPECT_TRUE(line.isOpen());
}

TEST(SerialLine, AStopEndsAWaitAtOnce) {
    PtyPeer peer;
    StopSignal stop;
    SerialLine line(peer.path, 9600, stop.fd());
    std::string error;
    ASSERT_TRUE(line.open(error)) << error;
    stop.request();
    unsigned char buf[8];
    std::size_t got = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(line.read(buf, sizeof buf, got, 5000, error), Line::Read::Interrupted);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
}

TEST(SerialLine, ThePeerClosingLosesTheLineAtOnce) {
    PtyPeer peer;
    SerialLine line(peer.path, 9600);
    std::string error;
    ASSERT_TRUE(line.open(error)) << error;
    peer.send("~2001");
    Line::Read last;
    EXPECT_EQ(read_all(line, 5, last), "~2001");
    peer.close();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_all(line, 1, last), "");
    EXPECT_EQ(last, Line::Read::Lost);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_FALSE(line.isOpen());
    // Reads on a lost line report it again instead of spinning.
    unsigned char buf[4];
    std::size_t n = 0;
    EXPECT_EQ(line.read(buf, sizeof buf, n, 10, error), Line::Read::Lost);
    // Reopening is not tried here: with tests running side by side, another test's
    // new pseudo-terminal may take the freed number at once.
}

TEST(SerialLine, PortsThatCannotBeUsedAreRefusedWithTheReason) {
    struct Case {
        const char* path;
        int baud;
        const char* says;
    };
    PtyPeer peer;
    const Case cases[] = {
        {"/nonexistent/ttyUSB9", 9600, "No such file or directory"},
        {"/dev/null", 9600, "not a serial port"},
        {peer.path.c_str(), 9601, "unsupported baud rate 9601"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        SerialLine line(c.path, c.baud);
        std::string error;
        EXPECT_FALSE(line.open(error));
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_FALSE(line.isOpen());
    }
}

TEST(SerialLine, DiscardDropsALateAnswerOfAnEarlierRound) {
    PtyPeer peer;
    SerialLine line(peer.path, 9600);
    std::string error;
    ASSERT_TRUE(line.open(error)) << error;
    peer.send("~late\r");
    pollfd p{line.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 1000), 1);  // the bytes are there
    line.discardInput();
    unsigned char buf[16];
    std::size_t got = 0;
    EXPECT_EQ(line.read(buf, sizeof buf, got, 20, error), Line::Read::Timeout);
}

// A lock folder of the test's own, so that the lock files it writes and finds
// are its own; removed with what is in it.
struct LockFolder {
    std::string path = testtmp::path("locks");
    LockFolder() {
        ::mkdir(path.c_str(), 0755);
        ::setenv("ZEMP_LOCK_DIR", path.c_str(), 1);
    }
    ~LockFolder() {
        ::unsetenv("ZEMP_LOCK_DIR");
        if (DIR* d = ::opendir(path.c_str())) {
            while (dirent* e = ::readdir(d))
                if (e->d_name[0] != '.') ::unlink((path + "/" + e->d_name).c_str());
            ::closedir(d);
        }
        ::rmdir(path.c_str());
    }
    void write(const std::string& name, const std::string& content) const {
        std::ofstream(path + "/" + name, std::ios::binary) << content;
    }
    std::string read(const std::string& name) const {
        std::ifstream in(path + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool has(const std::string& name) const { return ::access((path + "/" + name).c_str(), F_OK) == 0; }
};

std::string pid_text(long pid) {
    char b[16];
    std::snprintf(b, sizeof b, "%10ld\n", pid);
    return b;
}

// A process id that no process has: a child that has ended and been reaped.
pid_t gone_pid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

TEST(SerialLine, ThePortIsThisProgramsAloneWhileItIsOpen) {
    const LockFolder locks;
    PtyPeer peer;
    ASSERT_FALSE(peer.path.empty());
    const std::string lock = PortLock::file_name(peer.path);
    EXPECT_EQ(lock.rfind("LCK..pts_", 0), 0u) << lock;
    {
        SerialLine line(peer.path, 9600);
        std::string error;
        ASSERT_TRUE(line.open(error)) << error;
        // The lock file other serial programs look for, with this process's id.
        EXPECT_EQ(locks.read(lock), pid_text(::getpid()));
        // The port's exclusive mode: a later open by anyone but root fails. (An
        // emulator running the suite for another processor passes on the ioctls it
        // knows, and the one that reads the mode back is not among them.)
#ifndef ZEMP_TEST_EMULATOR
        int exclusive = 0;
        ASSERT_EQ(::ioctl(line.fd(), TIOCGEXCL, &exclusive), 0);
        EXPECT_NE(exclusive, 0);
#endif
        // The advisory lock on the device, which root respects too.
        const int other = ::open(peer.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (other >= 0) {
            EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
            ::close(other);
        }
        // A second line on the port is refused, and leaves the first one's lock.
        SerialLine second(peer.path, 9600);
        EXPECT_FALSE(second.open(error));
        EXPECT_EQ(error, "port " + peer.path + " is in use");
        EXPECT_EQ(locks.read(lock), pid_text(::getpid()));
        line.close();
        EXPECT_FALSE(locks.has(lock));
        ASSERT_TRUE(line.open(error)) << error;  // reopened after a loss: locked again
        EXPECT_TRUE(locks.has(lock));
    }
    EXPECT_FALSE(locks.has(lock));
}

TEST(SerialLine, ALockFileOfAnotherProcessKeepsItOffThePort) {
    PtyPeer peer;
    ASSERT_FALSE(peer.path.empty());
    const std::string lock = PortLock::file_name(peer.path);
    const int init = 1;  // a process that is always there
    std::string binary(4, '\0');
    std::memcpy(&binary[0], &init, 4);
    struct Case {
        const char* what;
        std::string content;  // "" for no lock file
        bool opens;
    };
    const Case cases[] = {
        {"no lock file", "", true},
        {"held by a live process", pid_text(1), false},
        {"held by a live process, written in binary by an old program", binary, false},
        {"left by a process that has gone", pid_text(gone_pid()), true},
        {"naming no process", "garbage\n", true},
        // Text pids of other widths: "  1\n" is 4 bytes, like an old binary pid,
        // and is still the text pid 1.
        {"held by pid 1 in a field of three", "  1\n", false},
        {"held by pid 1 without padding", "1\n", false},
        {"held by pid 1 without a newline", "1", false},
        {"held by pid 1 in a field of twenty", std::string(19, ' ') + "1\n", false},
        {"4 bytes of text naming no process", "abc\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const LockFolder locks;
        if (!c.content.empty()) locks.write(lock, c.content);
        SerialLine line(peer.path, 9600);
        std::string error;
        EXPECT_EQ(line.open(error), c.opens) << error;
        if (c.opens) {
            EXPECT_EQ(locks.read(lock), pid_text(::getpid()));  // taken over
        } else {
            EXPECT_EQ(error.rfind("port " + peer.path + " is in use by process 1", 0), 0u) << error;
            EXPECT_NE(error.find(locks.path + "/" + lock), std::string::npos) << error;
            EXPECT_EQ(locks.read(lock), c.content);  // left as it was
        }
    }
}

TEST(SerialLine, EveryNameOfThePortLocksTheSameFile) {
    PtyPeer peer;
    ASSERT_FALSE(peer.path.empty());
    const std::string link = testtmp::path("by-id");
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink(peer.path.c_str(), link.c_str()), 0);
    EXPECT_EQ(PortLock::file_name(link), PortLock::file_name(peer.path));
    EXPECT_EQ(PortLock::file_name("/dev/ttyUSB0"), "LCK..ttyUSB0");
    ::unlink(link.c_str());

    // Where no lock folder can be written, the port is still taken, by its own locks.
    ::setenv("ZEMP_LOCK_DIR", "/nonexistent/locks", 1);
    SerialLine line(peer.path, 9600);
    std::string error;
    EXPECT_TRUE(line.open(error)) << error;
    SerialLine second(peer.path, 9600);
    EXPECT_FALSE(second.open(error));
    EXPECT_EQ(error, "port " + peer.path + " is in use");
    ::unsetenv("ZEMP_LOCK_DIR");
}

}  // namespace
