// A line to the plant through a terminal server: a TCP connection to the port
// that the server relays to the serial line, raw ("tcp://HOST:PORT") or telnet
// with the COM port control option ("rfc2217://HOST:PORT").
//
// Raw: the bytes on the socket are the line's bytes; the far port's settings are
// the terminal server's own. Telnet: at each connection the line asks the server
// to set the far port to the configured baud rate, 8 data bits, no parity, one
// stop bit and no flow control, and waits until the server confirms each; a data
// byte 0xFF is sent twice and received twice; options and commands the line does
// not use are refused or passed over.
//
// A connection that cannot be made, that the far end closes or that breaks is
// reported like a serial port that went away: open() fails, or read() and
// write() give Lost, with the reason; the caller reconnects later by open().
// Every wait is bounded and ends early when the wake descriptor becomes readable.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "line/line.h"
#include "net/socket.h"
#include "net/telnet.h"

class NetworkLine : public Line {
public:
    enum class Protocol { Raw, Rfc2217 };

    // How long a connection may take to be made, and the far port to be set up.
    static constexpr int kConnectTimeoutMs = 3000;
    static constexpr int kNegotiateTimeoutMs = 3000;
    // The longest time input is dropped before a round or a request.
    static constexpr int kDiscardMs = 100;

    // `text` is the port as configured ("rfc2217://10.0.0.7:4001"), for messages.
    NetworkLine(std::string text, net::HostPort address, Protocol protocol, int baud, int wakeFd = -1);
    ~NetworkLine() override;
    NetworkLine(const NetworkLine&) = delete;
    NetworkLine& operator=(const NetworkLine&) = delete;

    const std::string& path() const override { return text_; }
    bool isOpen() const override { return fd_ >= 0; }
    bool open(std::string& error) override;
    void close() override;
    void discardInput() override;
    bool write(const unsigned char* bytes, std::size_t length, std::string& error) override;
    Read read(unsigned char* buffer, std::size_t capacity, std::size_t& got, int timeoutMs,
              std::string& error) override;

    // Other bounds than the defaults above (tests).
    void setTimeouts(int connectMs, int negotiateMs) {
        connectMs_ = connectMs;
        negotiateMs_ = negotiateMs;
    }

    // Telnet commands received that the line passes over (lone commands, other
    // options' subnegotiations), since the line was made.
    unsigned ignoredCommands() const { return ignored_; }

private:
    // The COM port settings the line asks for, in the order they are sent.
    struct Setting {
        std::uint8_t command;
        std::uint32_t value;
        const char* what;
    };
    std::vector<Setting> settings() const;

    bool negotiate(std::string& error);
    // Takes the commands the decoder found; answers go out at once.
    void handle(std::vector<telnet::Command>& commands);
    void send(const std::string& bytes);
    // Reads what is there without waiting: data bytes into `buffer`, telnet taken
    // out and answered. Commands: only telnet came; Lost: the reason in `why`
    // (the connection is left to the caller to close).
    enum class Got { Data, Commands, Nothing, Lost };
    Got receive(unsigned char* buffer, std::size_t capacity, std::size_t& got, std::string& why);
    void lose(const std::string& what, std::string& error);

    std::string text_;
    net::HostPort address_;
    Protocol protocol_;
    int baud_;
    int wakeFd_;
    int fd_ = -1;
    int connectMs_ = kConnectTimeoutMs;
    int negotiateMs_ = kNegotiateTimeoutMs;
    std::string pendingLoss_;  // the connection broke while input was dropped

    telnet::Decoder decoder_;
    telnet::Options options_{{}, {}};
    std::vector<telnet::Command> commands_;
    bool confirmed_[telnet::kSetControl + 1] = {};
    std::uint32_t confirmedValue_[telnet::kSetControl + 1] = {};
    unsigned ignored_ = 0;
};
