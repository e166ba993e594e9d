#include "net/telnet.h"

namespace telnet {

void Decoder::afterIac(unsigned char b, unsigned char* bytes, std::size_t& out, std::vector<Command>& commands) {
    switch (b) {
        case IAC:
            bytes[out++] = IAC;
            state_ = State::Data;
            return;
        case WILL:
        case WONT:
        case DO:
        case DONT:
        case SB:
            // Starts from an empty command, so no payload or truncation mark of an earlier one
            // carries over.
            pending_ = Command{};
            pending_.verb = b;
            state_ = State::Option;
            return;
        case SE:
            // The end of a subnegotiation that never began: nothing to do.
            state_ = State::Data;
            return;
        default: {
            // NOP, DM, BRK, IP, AO, AYT, EC, EL, GA, or a code no telnet knows:
            // a command of two bytes that carries nothing for the data.
            Command c;
            c.verb = b;
            commands.push_back(std::move(c));
            state_ = State::Data;
            return;
        }
    }
}

std::size_t Decoder::decode(unsigned char* bytes, std::size_t length, std::vector<Command>& commands) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char b = bytes[i];
        switch (state_) {
            case State::Data:
                if (b == IAC)
                    state_ = State::Iac;
                else
                    bytes[out++] = b;
                break;
            case State::Iac: afterIac(b, bytes, out, commands); break;
            case State::Option:
                pending_.option = b;
                if (pending_.verb == SB) {
                    state_ = State::Sub;
                } else {
                    commands.push_back(std::move(pending_));
                    pending_ = Command{};
                    state_ = State::Data;
                }
                break;
            case State::Sub:
                if (b == IAC) {
                    state_ = State::SubIac;
                } else if (pending_.payload.size() < kMaxPayload) {
                    pending_.payload.push_back(b);
                } else {
                    pending_.truncated = true;
                }
                break;
            case State::SubIac:
                if (b == IAC) {
                    if (pending_.payload.size() < kMaxPayload)
                        pending_.payload.push_back(IAC);
                    else
                        pending_.truncated = true;
                    state_ = State::Sub;
                    break;
                }
                // IAC SE ends it; IAC and anything else ends it too (the peer
                // forgot the SE), and that byte is read as a command of its own.
                commands.push_back(std::move(pending_));
                pending_ = Command{};
                if (b == SE)
                    state_ = State::Data;
                else
                    afterIac(b, bytes, out, commands);
                break;
        }
    }
    return out;
}

Options::Options(std::initializer_list<std::uint8_t> local, std::initializer_list<std::uint8_t> remote) {
    for (std::uint8_t o : local) acceptLocal_.set(o);
    for (std::uint8_t o : remote) acceptRemote_.set(o);
}

std::string Options::offer(std::uint8_t option) {
    if (local_[option] || offered_[option]) return std::string();
    // Marks the request as open until DO or DONT arrives; until then a second offer returns an
    // empty string.
    offered_.set(option);
    refusedLocal_.reset(option);
    return negotiation(WILL, option);
}

std::string Options::ask(std::uint8_t option) {
    if (remote_[option] || asked_[option]) return std::string();
    asked_.set(option);
    refusedRemote_.reset(option);
    return negotiation(DO, option);
}

std::string Options::receive(std::uint8_t verb, std::uint8_t option) {
    switch (verb) {
        case DO:
            if (local_[option]) return std::string();
            // An option this side offered itself is accepted even when the constructor's list
            // lacks it.
            if (!acceptLocal_[option] && !offered_[option]) return negotiation(WONT, option);
            local_.set(option);
            // With an offer open, this DO is the peer's answer and needs no reply; otherwise it is
            // a new request, confirmed with WILL.
            if (offered_[option]) {
                offered_.reset(option);
                return std::string();
            }
            return negotiation(WILL, option);
        case DONT:
            // The option goes off and is confirmed once; a repeated DONT finds no bit set and gets
            // no reply.
            if (local_[option]) {
                local_.reset(option);
                return negotiation(WONT, option);
            }
            if (offered_[option]) {
                offered_.reset(option);
                refusedLocal_.set(option);
            }
            return std::string();
        // Mirrors DO and DONT for the peer's side, with asked_ in the place of offered_.
        case WILL:
            if (remote_[option]) return std::string();
            if (!acceptRemote_[option] && !asked_[option]) return negotiation(DONT, option);
            remote_.set(option);
            if (asked_[option]) {
                asked_.reset(option);
                return std::string();
            }
            return negotiation(DO, option);
        case WONT:
            if (remote_[option]) {
                remote_.reset(option);
                return negotiation(DONT, option);
            }
            if (asked_[option]) {
                asked_.reset(option);
                refusedRemote_.set(option);
            }
            return std::string();
        default: return std::string();
    }
}

void escape(const unsigned char* bytes, std::size_t length, std::string& out) {
    out.reserve(out.size() + length);
    for (std::size_t i = 0; i < length; ++i) {
        out += static_cast<char>(bytes[i]);
        if (bytes[i] == IAC) out += static_cast<char>(IAC);
    }
}

std::string negotiation(std::uint8_t verb, std::uint8_t option) {
    // The brace list keeps a zero option byte, so the string has three characters even for BINARY;
    // send it by its size.
    return std::string{static_cast<char>(IAC), static_cast<char>(verb), static_cast<char>(option)};
}

std::string subnegotiation(std::uint8_t option, const std::vector<std::uint8_t>& payload) {
    std::string s{static_cast<char>(IAC), static_cast<char>(SB), static_cast<char>(option)};
    // Only the payload is escaped, since the IAC bytes that frame it must stay single.
    escape(payload.data(), payload.size(), s);
    s += static_cast<char>(IAC);
    s += static_cast<char>(SE);
    return s;
}

std::string com_port(std::uint8_t command, std::uint32_t value) {
    std::vector<std::uint8_t> payload{command};
    // Server replies use the same width as their requests: 101 - 100 = 1, so a baud rate reply
    // also has four bytes. Setting 9600 gives the payload 01 00 00 25 80.
    const std::uint8_t base = command >= kServerOffset ? static_cast<std::uint8_t>(command - kServerOffset) : command;
    if (base == kSetBaudRate) {
        // Most significant byte first.
        for (int shift = 24; shift >= 0; shift -= 8) payload.push_back(static_cast<std::uint8_t>(value >> shift));
    } else {
        payload.push_back(static_cast<std::uint8_t>(value));
    }
    return subnegotiation(kComPort, payload);
}

bool com_port_value(const std::vector<std::uint8_t>& payload, std::uint32_t& value) {
    if (payload.empty()) return false;
    const std::uint8_t command = payload[0];
    const std::uint8_t base = command >= kServerOffset ? static_cast<std::uint8_t>(command - kServerOffset) : command;
    const std::size_t width = base == kSetBaudRate ? 4 : 1;
    // On a wrong length, value is left untouched.
    if (payload.size() != 1 + width) return false;
    value = 0;
    for (std::size_t i = 1; i <= width; ++i) value = value << 8 | payload[i];
    return true;
}

}  // namespace telnet
