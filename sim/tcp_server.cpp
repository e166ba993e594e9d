#include "sim/tcp_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "frame/frame_codec.h"
#include "net/telnet.h"

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

// Resets the descriptor to -1, so closing it again does nothing; stop() and the failure path of
// start() rely on this.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

char parity_letter(unsigned code) {
    switch (code) {
        case telnet::kParityNone: return 'N';
        case telnet::kParityOdd: return 'O';
        case telnet::kParityEven: return 'E';
        case telnet::kParityMark: return 'M';
        case telnet::kParitySpace: return 'S';
        default: return '?';
    }
}

// Inverse of parity_letter(), used to confirm the parity in effect. The default branch covers 'N',
// the value a fresh line starts with.
unsigned parity_code(char letter) {
    switch (letter) {
        case 'O': return telnet::kParityOdd;
        case 'E': return telnet::kParityEven;
        case 'M': return telnet::kParityMark;
        case 'S': return telnet::kParitySpace;
        default: return telnet::kParityNone;
    }
}

// What happened to an answer on its way out.
enum class Sent { Done, Stopped, Broken };

}  // namespace

// Gives for instance "9600 8N1", or "unset 8N1 RTS/CTS" before a rate is known. serve() compares
// two of these texts to decide whether a command changed anything, so a new setting must show up
// here or its change will not be stored.
std::string LineSettings::text() const {
    std::string s = (baud ? std::to_string(baud) : std::string("unset")) + " " + std::to_string(dataBits) + parity +
                    (stopBits == telnet::kStopOneAndHalf ? std::string("1.5") : std::to_string(stopBits));
    if (flowControl == 2) s += " XON/XOFF";
    if (flowControl == 3) s += " RTS/CTS";
    return s;
}

// Held through a unique_ptr because the mutex cannot be moved and the thread keeps a pointer to
// its Port, which must stay put while ports_ grows.
struct TcpServer::Port {
    explicit Port(const Scenario& s) : plant(s) {}
    Plant plant;
    net::HostPort at;
    int listen = -1;
    unsigned index = 0;
    // Copy of pace_baud taken by start(); later writes to pace_baud do not reach a running thread.
    unsigned pace = 0;
    std::thread thread;
    mutable std::mutex mutex;
    LineSettings settings;     // guarded by mutex
    unsigned connections = 0;  // guarded by mutex
};

namespace {

// One client's connection to a plant's port.
struct Session {
    int fd = -1;
    bool telnet = false;
    telnet::Decoder decoder;
    telnet::Options options{{telnet::kBinary, telnet::kSuppressGoAhead},
                            {telnet::kBinary, telnet::kSuppressGoAhead, telnet::kComPort}};
    std::vector<telnet::Command> commands;
    Clock::time_point wireFree{};  // when the last request byte has crossed the modelled wire
};

// Waits until `due` or until the wake descriptor is readable; true when woken.
bool sleep_until(Clock::time_point due, int wakeFd) {
    // ppoll serves as an interruptible sleep. A signal or an early timeout goes round again with
    // the remaining time recomputed, so the total wait does not stretch.
    for (;;) {
        const auto now = Clock::now();
        if (due <= now) return false;
        const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(due - now).count();
        timespec t{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        pollfd p{wakeFd, POLLIN, 0};
        const int r = ::ppoll(&p, 1, &t, nullptr);
        if (r > 0) return true;
        // A poll failure other than a signal counts as woken, so the caller gives up instead of
        // spinning here.
        if (r < 0 && errno != EINTR) return true;
    }
}

Sent send_bytes(Session& s, const std::string& data, int wakeFd) {
    std::string out;
    // Only a telnet session needs 0xFF doubled; a raw client must get the bytes exactly as the
    // plant made them.
    if (s.telnet) telnet::escape(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
    const std::string& bytes = s.telnet ? out : data;
    std::string why;
    switch (net::send_all(s.fd, bytes.data(), bytes.size(), 5000, wakeFd, why)) {
        case net::Wait::Ready: return Sent::Done;
        case net::Wait::Woken: return Sent::Stopped;
        default: return Sent::Broken;
    }
}

// The answer, its bytes leaving no earlier than a line at `baud` from `start`
// would send them (at once when `baud` is 0).
Sent send_paced(Session& s, const std::string& answer, Clock::time_point start, unsigned baud, int wakeFd) {
    if (baud == 0) return send_bytes(s, answer, wakeFd);
    // Ten bit times in nanoseconds. At 9600 baud a byte takes 1041666 ns and a group is 9 bytes,
    // so a 20-byte answer leaves as 9, 9 and 2 bytes, due 9, 18 and 20 byte times after the start.
    // The lower bound of 1 matters below 1000 baud, where a group of 0 would never advance the
    // loop.
    const auto byteTime = std::chrono::nanoseconds(10000000000LL / baud);
    // About 10 ms of the line per group: what a terminal server forwards at a time
    // from a UART whose FIFO raises an interrupt every 8 bytes, or from a USB
    // adapter polled every 16 ms.
    const std::size_t group = std::max<std::size_t>(1, baud / 1000);
    for (std::size_t j = 0; j < answer.size(); j += group) {
        const std::size_t k = std::min(group, answer.size() - j);
        // Each group's time is counted from the start, not from the previous send, so a late
        // wake-up does not push back the groups after it.
        if (sleep_until(start + byteTime * static_cast<long>(j + k), wakeFd)) return Sent::Stopped;
        const Sent r = send_bytes(s, answer.substr(j, k), wakeFd);
        if (r != Sent::Done) return r;
    }
    return Sent::Done;
}

// A COM port control command from the client: the settings it changes and the
// confirmation it gets (the value in effect). False for one that has no answer.
bool com_port_command(const std::vector<std::uint8_t>& payload, LineSettings& line, std::string& reply) {
    if (payload.empty()) return false;
    const std::uint8_t command = payload[0];
    if (command == telnet::kSignature) {
        if (payload.size() != 1) return false;  // the client's own signature
        const std::string signature =
            std::string(1, static_cast<char>(telnet::kServerOffset + telnet::kSignature)) + "zemp-sim";
        reply +=
            telnet::subnegotiation(telnet::kComPort, std::vector<std::uint8_t>(signature.begin(), signature.end()));
        return true;
    }
    std::uint32_t v = 0;
    if (!telnet::com_port_value(payload, v)) return false;
    switch (command) {
        case telnet::kSetBaudRate:
            if (v != 0) line.baud = v;
            v = line.baud;
            break;
        case telnet::kSetDataSize:
            if (v >= 5 && v <= 8) line.dataBits = v;
            v = line.dataBits;
            break;
        case telnet::kSetParity:
            if (v >= telnet::kParityNone && v <= telnet::kParitySpace) line.parity = parity_letter(v);
            v = parity_code(line.parity);
            break;
        case telnet::kSetStopSize:
            if (v >= telnet::kStopOne && v <= telnet::kStopOneAndHalf) line.stopBits = v;
            v = line.stopBits;
            break;
        case telnet::kSetControl:
            // 0 asks for the flow control in effect; 1-3 set it; the other values
            // (break, DTR, RTS, inbound flow) are confirmed as given.
            if (v >= 1 && v <= 3) line.flowControl = v;
            if (v == 0) v = line.flowControl;
            break;
        case telnet::kSetLineStateMask:
        case telnet::kSetModemStateMask:
        case telnet::kPurgeData: break;
        default: return false;  // notices and flow control are the server's to send
    }
    reply += telnet::com_port(static_cast<std::uint8_t>(telnet::kServerOffset + command), v);
    return true;
}

}  // namespace

TcpServer::TcpServer(const Scenario& scenario, net::HostPort first, unsigned plants) : first_(std::move(first)) {
    // At least one port is made, even for a count of 0. Each gets its own Plant built from the
    // same scenario, so the plants do not share one object.
    for (unsigned i = 0; i < std::max(1u, plants); ++i) {
        ports_.push_back(std::make_unique<Port>(scenario));
        ports_.back()->index = i;
    }
}

TcpServer::~TcpServer() { stop(); }

bool TcpServer::start(std::string& error) {
    if (started_) {
        error = "tcp server: already started";
        return false;
    }
    // Checks the last port of the run: 6 plants from 65530 end at 65535 and pass, 7 do not. Port 0
    // is exempt because each listener then asks for a free port of its own.
    if (first_.port != 0 && first_.port + ports_.size() - 1 > 65535) {
        error = "tcp server: " + std::to_string(ports_.size()) + " ports from " + std::to_string(first_.port) +
                " go beyond 65535";
        return false;
    }
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
        error = std::string("tcp server: pipe: ") + std::strerror(errno);
        return false;
    }
    for (std::size_t i = 0; i < ports_.size(); ++i) {
        Port& p = *ports_[i];
        net::HostPort at = first_;
        if (first_.port != 0) at.port = static_cast<std::uint16_t>(first_.port + i);
        std::uint16_t bound = 0;
        // No thread exists yet, so a failure here only has to close the listeners opened so far
        // and the pipe. Starting threads inside this loop would require joining them first.
        if (!net::listen_tcp(at, p.listen, bound, error)) {
            for (auto& q : ports_) close_fd(q->listen);
            close_fd(wake_[0]);
            close_fd(wake_[1]);
            return false;
        }
        p.at = at;
        // With port 0 the number is known only after binding; address() and port() report this
        // one.
        p.at.port = bound;
        p.pace = pace_baud;
    }
    for (auto& p : ports_) {
        Port* port = p.get();
        port->thread = std::thread([this, port] { serve(*port); });
    }
    started_ = true;
    return true;
}

void TcpServer::stop() {
    if (wake_[1] >= 0) {
        const char b = 1;
        while (::write(wake_[1], &b, 1) < 0 && errno == EINTR) {}
    }
    for (auto& p : ports_) {
        if (p->thread.joinable()) p->thread.join();
        close_fd(p->listen);
    }
    close_fd(wake_[0]);
    close_fd(wake_[1]);
    started_ = false;
}

// Like the other per-plant accessors, throws std::out_of_range for an index not below plants().
std::string TcpServer::address(unsigned plant) const { return ports_.at(plant)->at.text(); }

std::uint16_t TcpServer::port(unsigned plant) const { return ports_.at(plant)->at.port; }

Plant& TcpServer::plant(unsigned plant) { return ports_.at(plant)->plant; }

LineSettings TcpServer::settings(unsigned plant) const {
    const Port& p = *ports_.at(plant);
    std::lock_guard<std::mutex> lock(p.mutex);
    return p.settings;
}

unsigned TcpServer::connections(unsigned plant) const {
    const Port& p = *ports_.at(plant);
    std::lock_guard<std::mutex> lock(p.mutex);
    return p.connections;
}

void TcpServer::serve(Port& port) {
    Session s;
    auto assembler = std::make_unique<frame::Assembler>();
    unsigned char buf[512];
    const int wake = wake_[0];
    // A replay's chunks wait here for their time while requests go on coming.
    SendQueue waiting;
    auto drop = [&] {
        close_fd(s.fd);
        s = Session{};
        assembler->clear();
        waiting.clear();
    };
    for (;;) {
        std::string due;
        bool lost = false;
        while (s.fd >= 0 && !lost && waiting.takeDue(Clock::now(), due)) {
            const Sent r = send_bytes(s, due, wake);
            if (r == Sent::Stopped) {
                close_fd(s.fd);
                return;
            }
            lost = r == Sent::Broken;
        }
        if (lost) drop();
        const long long ns = waiting.waitNs(Clock::now());
        const timespec t{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        pollfd p[3] = {{wake, POLLIN, 0}, {port.listen, POLLIN, 0}, {s.fd, POLLIN, 0}};
        const int ready = ::ppoll(p, s.fd >= 0 ? 3 : 2, ns < 0 ? nullptr : &t, nullptr);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) continue;  // a chunk is due
        if (p[0].revents) break;
        if (p[1].revents & POLLIN) {
            const int c = ::accept4(port.listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c >= 0) {
                // The newest client takes the port over.
                drop();
                s.fd = c;
                const int one = 1;
                ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                std::lock_guard<std::mutex> lock(port.mutex);
                ++port.connections;
            }
            continue;
        }
        if (s.fd < 0 || !p[2].revents) continue;
        const ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) {
            drop();
            continue;
        }
        std::size_t length = static_cast<std::size_t>(n);
        if (!s.telnet && std::memchr(buf, telnet::IAC, length)) s.telnet = true;
        LineSettings line;
        {
            std::lock_guard<std::mutex> lock(port.mutex);
            line = port.settings;
        }
        if (s.telnet) {
            length = s.decoder.decode(buf, length, s.commands);
            std::string reply;
            bool changed = false;
            for (const telnet::Command& c : s.commands) {
                if (c.verb == telnet::SB && c.option == telnet::kComPort && !c.truncated) {
                    const LineSettings before = line;
                    com_port_command(c.payload, line, reply);
                    changed = changed || before.text() != line.text();
                } else if (c.verb >= telnet::WILL && c.verb <= telnet::DONT) {
                    reply += s.options.receive(c.verb, c.option);
                }
            }
            s.commands.clear();
            if (changed) {
                {
                    std::lock_guard<std::mutex> lock(port.mutex);
                    port.settings = line;
                }
                if (on_settings) on_settings(port.index, line);
            }
            std::string why;
            if (!reply.empty() &&
                net::send_all(s.fd, reply.data(), reply.size(), 1000, wake, why) != net::Wait::Ready) {
                drop();
                continue;
            }
        }
        const unsigned baud = line.baud ? line.baud : port.pace;
        const auto byteTime = std::chrono::nanoseconds(baud ? 10000000000LL / baud : 0);
        const Clock::time_point received = Clock::now();
        bool stopped = false, broken = false;
        for (std::size_t i = 0; i < length && !stopped && !broken; ++i) {
            // The byte crosses the modelled wire after the one before it.
            s.wireFree = std::max(s.wireFree, received) + byteTime;
            if (assembler->feed(buf[i]) != frame::Assembler::Event::Frame) continue;
            if (unit_baud && line.baud && line.baud != unit_baud) continue;
            std::string request(assembler->chars(), assembler->size());
            request += '\r';
            if (replay) {
                for (Replay::Part& part : replay->answer(request))
                    waiting.add(received + part.after, std::move(part.bytes));
                continue;
            }
            const std::string answer = port.plant.answer(request);
            if (answer.empty()) continue;
            const Sent r = send_paced(s, answer, s.wireFree, baud, wake);
            stopped = r == Sent::Stopped;
            broken = r == Sent::Broken;
        }
        if (stopped) break;
        if (broken) drop();
    }
    close_fd(s.fd);
}

}  // namespace sim
