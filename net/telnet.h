// Telnet as terminal servers speak it on a serial port's TCP socket, with the COM
// port control option that sets the far port's baud rate and framing.
//
// On the socket, 0xFF (IAC) starts a command; a data byte 0xFF is sent twice.
// Commands: IAC WILL/WONT/DO/DONT <option> negotiates an option; IAC SB <option>
// ... IAC SE carries a subnegotiation (0xFF inside it doubled too); IAC and one
// other byte (NOP, GA, a data mark, ...) stands alone.
//
// The COM port control option (44): the client sends SB 44 <command> <value>, the
// server confirms with SB 44 <command + 100> <value in effect>. Commands used
// here: SET-BAUDRATE (4 bytes, most significant first), SET-DATASIZE, SET-PARITY,
// SET-STOPSIZE, SET-CONTROL (1 byte each); a value of 0 asks for the current one.
//
// Everything here is plain bytes in and out: the sockets are the callers'.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace telnet {

enum : std::uint8_t {
    SE = 240,
    NOP = 241,
    DM = 242,
    BRK = 243,
    IP = 244,
    AO = 245,
    AYT = 246,
    EC = 247,
    EL = 248,
    GA = 249,
    SB = 250,
    WILL = 251,
    WONT = 252,
    DO = 253,
    DONT = 254,
    IAC = 255,
};

// Options.
enum : std::uint8_t { kBinary = 0, kEcho = 1, kSuppressGoAhead = 3, kComPort = 44 };

// COM port control commands, client to server; the server answers with + 100.
enum : std::uint8_t {
    kSignature = 0,
    kSetBaudRate = 1,
    kSetDataSize = 2,
    kSetParity = 3,
    kSetStopSize = 4,
    kSetControl = 5,
    kNotifyLineState = 6,
    kNotifyModemState = 7,
    kFlowControlSuspend = 8,
    kFlowControlResume = 9,
    kSetLineStateMask = 10,
    kSetModemStateMask = 11,
    kPurgeData = 12,
    kServerOffset = 100,
};

// Values of SET-PARITY, SET-STOPSIZE and SET-CONTROL.
enum : std::uint8_t { kParityNone = 1, kParityOdd = 2, kParityEven = 3, kParityMark = 4, kParitySpace = 5 };
enum : std::uint8_t { kStopOne = 1, kStopTwo = 2, kStopOneAndHalf = 3 };
enum : std::uint8_t { kNoFlowControl = 1 };

// A command taken from the stream: a negotiation (verb WILL/WONT/DO/DONT and the
// option), a subnegotiation (verb SB, the option and its payload, un-doubled), or
// a lone command (verb NOP, GA, ..., option 0).
struct Command {
    std::uint8_t verb = 0;
    std::uint8_t option = 0;
    std::vector<std::uint8_t> payload;
    bool truncated = false;  // a subnegotiation longer than kMaxPayload: its tail is lost
};

// The longest subnegotiation payload kept; COM port commands need 5 bytes.
constexpr std::size_t kMaxPayload = 64;

// Splits a received stream into data and commands, across any chunking.
class Decoder {
public:
    // Decodes `length` bytes at `bytes` in place: the data bytes move to the front
    // and their count is returned; commands are appended to `commands`.
    std::size_t decode(unsigned char* bytes, std::size_t length, std::vector<Command>& commands);
    // Nothing half-read (between commands).
    bool idle() const { return state_ == State::Data; }
    void reset() { *this = Decoder{}; }

private:
    enum class State { Data, Iac, Option, Sub, SubIac };
    // The byte after IAC: a command, or (IAC IAC) a data 0xFF.
    void afterIac(unsigned char b, unsigned char* bytes, std::size_t& out, std::vector<Command>& commands);

    State state_ = State::Data;
    Command pending_;
};

// Which options each side uses, and the answers a negotiation needs. A request
// for the state already in effect is not answered, so two sides never loop; a
// request for an option this side does not take is refused each time it comes.
class Options {
public:
    // `local`: options this side agrees to use itself (DO is answered WILL);
    // `remote`: options it lets the peer use (WILL is answered DO).
    Options(std::initializer_list<std::uint8_t> local, std::initializer_list<std::uint8_t> remote);

    // Asks to use an option (WILL) or that the peer use it (DO); "" when already so.
    std::string offer(std::uint8_t option);
    std::string ask(std::uint8_t option);
    // A negotiation received: the answer to send, maybe "".
    std::string receive(std::uint8_t verb, std::uint8_t option);

    bool local(std::uint8_t option) const { return local_[option]; }
    bool remote(std::uint8_t option) const { return remote_[option]; }
    // Our WILL was answered DONT / our DO was answered WONT.
    bool refusedLocal(std::uint8_t option) const { return refusedLocal_[option]; }
    bool refusedRemote(std::uint8_t option) const { return refusedRemote_[option]; }

private:
    std::bitset<256> acceptLocal_, acceptRemote_;
    std::bitset<256> local_, remote_, offered_, asked_, refusedLocal_, refusedRemote_;
};

// `length` bytes of data as they go on the socket: every 0xFF doubled, appended to `out`.
void escape(const unsigned char* bytes, std::size_t length, std::string& out);

// IAC <verb> <option>.
std::string negotiation(std::uint8_t verb, std::uint8_t option);
// IAC SB <option> <payload, 0xFF doubled> IAC SE.
std::string subnegotiation(std::uint8_t option, const std::vector<std::uint8_t>& payload);
// IAC SB 44 <command> <value> IAC SE, the value one byte or (baud rate) four.
std::string com_port(std::uint8_t command, std::uint32_t value);

// The value of a COM port subnegotiation payload (<command> <value>): one byte, or
// four for the baud rate; false when the payload is of another length.
bool com_port_value(const std::vector<std::uint8_t>& payload, std::uint32_t& value);

}  // namespace telnet
