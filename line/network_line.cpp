/*
 * Carries the poll loop's bytes over a TCP connection and, for telnet, keeps the option and COM
 * port talk out of its sight. open() comes first: it connects, clears what an earlier connection
 * left and runs negotiate(). Input is taken through receive(), which strips telnet commands and
 * passes them to handle(), which answers through send(). Since send() and discardInput() cannot
 * return an error, they park a break in pendingLoss_, and the next write() or read() reports it
 * and closes the socket.
 */
#include "line/network_line.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// How long a write may wait for room in the socket (as for a serial port), and an
// answer to the server's negotiation.
constexpr int kWriteTimeoutMs = 2000;
constexpr int kAnswerTimeoutMs = 500;

std::string seconds(int ms) {
    char b[32];
    std::snprintf(b, sizeof b, "%g s", ms / 1000.0);
    return b;
}

// Rounds down and stops at 0, so a passed deadline never becomes a negative timeout, which poll(2)
// takes as no limit.
int ms_left(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

const char* parity_text(std::uint32_t v) {
    switch (v) {
        case telnet::kParityNone: return "none";
        case telnet::kParityOdd: return "odd";
        case telnet::kParityEven: return "even";
        case telnet::kParityMark: return "mark";
        case telnet::kParitySpace: return "space";
        default: return "unknown";
    }
}

std::string value_text(std::uint8_t command, std::uint32_t v) {
    switch (command) {
        case telnet::kSetBaudRate: return std::to_string(v) + " baud";
        case telnet::kSetDataSize: return std::to_string(v) + " data bits";
        case telnet::kSetParity: return std::string("parity ") + parity_text(v);
        case telnet::kSetStopSize:
            return v == telnet::kStopOneAndHalf ? std::string("1.5 stop bits") : std::to_string(v) + " stop bits";
        case telnet::kSetControl:
            return v == telnet::kNoFlowControl ? "no flow control" : "flow control " + std::to_string(v);
        default: return std::to_string(v);
    }
}

}  // namespace

NetworkLine::NetworkLine(std::string text, net::HostPort address, Protocol protocol, int baud, int wakeFd)
    : text_(std::move(text)), address_(std::move(address)), protocol_(protocol), baud_(baud), wakeFd_(wakeFd) {}

NetworkLine::~NetworkLine() { NetworkLine::close(); }

// The order is also the one in which negotiate() checks the answers, so the first setting here
// that differs is the one an error names.
std::vector<NetworkLine::Setting> NetworkLine::settings() const {
    return {
        {telnet::kSetBaudRate, static_cast<std::uint32_t>(baud_), "baud rate"},
        {telnet::kSetDataSize, 8, "data size"},
        {telnet::kSetParity, telnet::kParityNone, "parity"},
        {telnet::kSetStopSize, telnet::kStopOne, "stop size"},
        {telnet::kSetControl, telnet::kNoFlowControl, "flow control"},
    };
}

bool NetworkLine::open(std::string& error) {
    close();
    if (baud_ <= 0) {
        error = text_ + ": unsupported baud rate " + std::to_string(baud_);
        return false;
    }
    int fd = -1;
    std::string why;
    if (net::connect_tcp(address_, connectMs_, wakeFd_, fd, why) != net::Wait::Ready) {
        error = "cannot connect to " + text_ + ": " + why;
        return false;
    }
    // A request the far end never acknowledges breaks the connection after this
    // long, as a cable pulled out of a serial port would, instead of being
    // retransmitted for many minutes.
    const unsigned userTimeoutMs = 10000;
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs);
    fd_ = fd;
    // Half a telnet command or a confirmation from the last connection must not count for this
    // one: an old confirmed_ would end the wait in negotiate() early, and an old pendingLoss_
    // would keep send() silent.
    decoder_.reset();
    commands_.clear();
    pendingLoss_.clear();
    ignored_ = 0;
    for (bool& c : confirmed_) c = false;
    if (protocol_ == Protocol::Raw) return true;
    // COM port control stands only in the first list, as this side offers it and never asks the
    // server to.
    options_ = telnet::Options({telnet::kBinary, telnet::kSuppressGoAhead, telnet::kComPort},
                               {telnet::kBinary, telnet::kSuppressGoAhead});
    if (!negotiate(error)) {
        close();
        return false;
    }
    return true;
}

// Repeating it does nothing, since fd_ becomes -1. pendingLoss_ stays, so a break found before the
// close is still reported.
void NetworkLine::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void NetworkLine::lose(const std::string& what, std::string& error) {
    error = text_ + ": " + what;
    close();
}

void NetworkLine::send(const std::string& bytes) {
    // After the first break nothing more is sent, so its reason is kept.
    if (bytes.empty() || fd_ < 0 || !pendingLoss_.empty()) return;
    // Answers to the server's negotiation are a few bytes: the socket has room.
    std::string why;
    // The -1 leaves out the wake descriptor: a stop request does not cut an answer short. A result
    // other than Ready, a timeout included, counts as a break.
    const net::Wait w = net::send_all(fd_, bytes.data(), bytes.size(), kAnswerTimeoutMs, -1, why);
    if (w != net::Wait::Ready) pendingLoss_ = "the connection broke: " + why;
}

void NetworkLine::handle(std::vector<telnet::Command>& commands) {
    for (const telnet::Command& c : commands) {
        switch (c.verb) {
            case telnet::WILL:
            case telnet::WONT:
            case telnet::DO:
            case telnet::DONT: send(options_.receive(c.verb, c.option)); break;
            case telnet::SB: {
                std::uint32_t value = 0;
                // The server's answers carry the command number plus kServerOffset. The two bounds
                // keep the index below within 1 to kSetControl, the last entry of confirmed_ and
                // confirmedValue_; a truncated or empty payload never gets that far.
                const bool answer = c.option == telnet::kComPort && !c.truncated && c.payload.size() >= 1 &&
                                    c.payload[0] > telnet::kServerOffset &&
                                    c.payload[0] <= telnet::kServerOffset + telnet::kSetControl;
                if (answer && telnet::com_port_value(c.payload, value)) {
                    const unsigned command = c.payload[0] - telnet::kServerOffset;
                    confirmed_[command] = true;
                    confirmedValue_[command] = value;
                } else {
                    // Line and modem state notices, flow control, signatures,
                    // other options: nothing the poll loop acts on.
                    ++ignored_;
                }
                break;
            }
            default: ++ignored_; break;
        }
    }
    commands.clear();
}

NetworkLine::Got NetworkLine::receive(unsigned char* buffer, std::size_t capacity, std::size_t& got, std::string& why) {
    got = 0;
    const ssize_t n = ::recv(fd_, buffer, capacity, MSG_DONTWAIT);
    // On a stream socket 0 means the far end closed. A zero capacity would give 0 too, so callers
    // must pass room for at least one byte.
    if (n == 0) {
        why = "the connection was closed by the far end";
        return Got::Lost;
    }
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Got::Nothing;
        why = std::string("the connection broke: ") + std::strerror(errno);
        return Got::Lost;
    }
    if (protocol_ == Protocol::Raw) {
        got = static_cast<std::size_t>(n);
        return Got::Data;
    }
    // Decodes in place, so got is at most n: the three bytes 41 FF FF leave the two data bytes 41
    // FF. A read of commands alone leaves 0 and is told apart as Commands.
    got = decoder_.decode(buffer, static_cast<std::size_t>(n), commands_);
    handle(commands_);
    // An answer that could not be sent is a break as well; data read along with it is given up.
    if (!pendingLoss_.empty()) {
        why = pendingLoss_;
        got = 0;
        return Got::Lost;
    }
    return got > 0 ? Got::Data : Got::Commands;
}

// Offers and requests for the options go out at once; the settings follow only when the server has
// agreed to COM port control. The loop then waits for an answer to each, whatever its value, under
// one deadline for the whole exchange.
bool NetworkLine::negotiate(std::string& error) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(negotiateMs_);
    send(options_.offer(telnet::kBinary) + options_.ask(telnet::kBinary) + options_.offer(telnet::kSuppressGoAhead) +
         options_.ask(telnet::kSuppressGoAhead) + options_.offer(telnet::kComPort));
    const std::vector<Setting> wanted = settings();
    bool sent = false;
    unsigned char sink[512];
    for (;;) {
        // send() reports nothing itself, so its failures are picked up here on each pass.
        if (!pendingLoss_.empty()) {
            error = text_ + ": " + pendingLoss_;
            return false;
        }
        if (options_.refusedLocal(telnet::kComPort)) {
            error = text_ +
                    ": the terminal server refuses the COM port control option (RFC 2217); use tcp:// for a "
                    "raw port";
            return false;
        }
        if (options_.local(telnet::kComPort) && !sent) {
            std::string request;
            for (const Setting& s : wanted) request += telnet::com_port(s.command, s.value);
            send(request);
            sent = true;
            continue;
        }
        if (sent) {
            bool all = true;
            for (const Setting& s : wanted) all = all && confirmed_[s.command];
            if (all) break;
        }
        const int left = ms_left(deadline);
        // With no time left the socket is not looked at again, so a server that keeps sending
        // cannot hold the loop past the deadline.
        const net::Wait w = left > 0 ? net::wait_readable(fd_, left, wakeFd_) : net::Wait::Timeout;
        if (w == net::Wait::Woken) {
            error = text_ + ": stopped while setting up the far port";
            return false;
        }
        if (w == net::Wait::Timeout || w == net::Wait::Failed) {
            if (!sent) {
                error = text_ + ": no answer to the COM port control negotiation within " + seconds(negotiateMs_);
            } else {
                std::string missing;
                for (const Setting& s : wanted)
                    if (!confirmed_[s.command]) missing += std::string(missing.empty() ? "" : ", ") + s.what;
                error = text_ + ": the terminal server did not confirm the far port's " + missing + " within " +
                        seconds(negotiateMs_);
            }
            return false;
        }
        // Bytes from the far port before it is set up are noise at an old rate:
        // dropped, as input is before every round.
        std::size_t got = 0;
        std::string why;
        if (receive(sink, sizeof sink, got, why) == Got::Lost) {
            error = text_ + ": " + why + " while the far port was set up";
            return false;
        }
    }
    // Values are compared only after all answers are in, so a server that picks another rate is
    // named at once rather than timed out: asked for 9600 and told 4800, the error says "4800
    // baud, not 9600 baud".
    for (const Setting& s : wanted) {
        if (confirmedValue_[s.command] == s.value) continue;
        error = text_ + ": the far port was set to " + value_text(s.command, confirmedValue_[s.command]) + ", not " +
                value_text(s.command, s.value);
        return false;
    }
    return true;
}

void NetworkLine::discardInput() {
    if (fd_ < 0 || !pendingLoss_.empty()) return;
    // A far end may send without end, data or telnet commands alike: the
    // dropping stops after a bound, or at once on a stop request, and what is
    // left comes as noise ahead of the answer.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kDiscardMs);
    unsigned char sink[512];
    for (;;) {
        // A timeout of 0 takes only what is already there; nothing waiting, a stop request or a
        // failed wait ends the dropping.
        if (net::wait_readable(fd_, 0, wakeFd_) != net::Wait::Ready) return;
        std::size_t got = 0;
        std::string why;
        // Goes through receive() so that telnet commands among the dropped bytes are still
        // answered and the decoder keeps its place in the stream.
        const Got g = receive(sink, sizeof sink, got, why);
        if (g == Got::Nothing) return;
        if (g == Got::Lost) {
            // Reported at the next write or read, where the poll loop looks for it.
            pendingLoss_ = why;
            return;
        }
        if (Clock::now() >= deadline) return;
    }
}

bool NetworkLine::write(const unsigned char* bytes, std::size_t length, std::string& error) {
    if (fd_ < 0 && pendingLoss_.empty()) {
        error = text_ + " is not open";
        return false;
    }
    if (!pendingLoss_.empty()) {
        const std::string why = pendingLoss_;
        pendingLoss_.clear();
        lose(why, error);
        return false;
    }
    // Declared out here because `out` points into it until send_all() returns. `n` becomes the
    // escaped length: a request with one 0xFF goes out one byte longer.
    std::string escaped;
    const void* out = bytes;
    std::size_t n = length;
    if (protocol_ == Protocol::Rfc2217) {
        telnet::escape(bytes, length, escaped);
        out = escaped.data();
        n = escaped.size();
    }
    std::string why;
    const net::Wait w = net::send_all(fd_, out, n, kWriteTimeoutMs, wakeFd_, why);
    if (w == net::Wait::Ready) return true;
    if (w == net::Wait::Failed) {
        lose("the connection broke: " + why, error);
    } else if (w == net::Wait::Woken) {
        error = text_ + ": stopped while writing";
    } else {
        error = text_ + ": " + why;
    }
    return false;
}

Line::Read NetworkLine::read(unsigned char* buffer, std::size_t capacity, std::size_t& got, int timeoutMs,
                             std::string& error) {
    got = 0;
    if (!pendingLoss_.empty()) {
        const std::string why = pendingLoss_;
        pendingLoss_.clear();
        lose(why, error);
        return Read::Lost;
    }
    if (fd_ < 0) {
        error = text_ + " is not open";
        return Read::Lost;
    }
    // Fixed once for the whole call, so telnet commands that keep coming do not stretch the wait.
    // A negative timeout counts as 0, which still takes bytes already there.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        const net::Wait w = net::wait_readable(fd_, ms_left(deadline), wakeFd_);
        if (w == net::Wait::Woken) return Read::Interrupted;
        if (w == net::Wait::Timeout) return Read::Timeout;
        if (w == net::Wait::Failed) {
            lose(std::string("poll failed: ") + std::strerror(errno), error);
            return Read::Lost;
        }
        std::string why;
        const Got g = receive(buffer, capacity, got, why);
        if (g == Got::Data) return Read::Data;
        if (g == Got::Lost) {
            lose(why, error);
            return Read::Lost;
        }
        // Only telnet commands came, or nothing after all: wait on for data
        // within the same time.
        if (ms_left(deadline) == 0) return Read::Timeout;
    }
}
