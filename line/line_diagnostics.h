// Diagnostics that point to the fix: what the line did while an answer was
// awaited, and what a count the plant reports means for the configuration.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "frame/frame_codec.h"

// Watches the bytes that come after each request, so that a request that goes
// unanswered is told by what the line did: nothing came (cable, power, address,
// baud rate, and zemp-scan to find the last two),
// bytes that make no frame (baud rate, 8N1), good frames from another address,
// frames that fail their checksums (noise, baud rate). An echo of the request
// itself, as an RS-485 adapter that hears its own transmitter gives, is no answer
// and counts as nothing.
class LineWatch {
public:
    enum class Verdict { Silence, Noise, OtherAddress, BadChecksum };

    // `port` is the line's "port" as configured, which the advice to search it names.
    LineWatch(int address, int baud, std::string port = std::string())
        : address_(address), baud_(baud), port_(std::move(port)) {}

    // A request went out (its bytes, '\r' included): what comes now answers it.
    void requestWritten(const unsigned char* bytes, std::size_t length);
    void received(const unsigned char* bytes, std::size_t length);

    Verdict verdict() const;
    // "silence", "noise", "other_address", "bad_checksum".
    static const char* cause_name(Verdict v);
    // For a person: what the line did and what to check.
    std::string advice() const;
    // The first bytes that came (at most 16), as hex.
    std::string firstBytes() const;
    // The address good frames came from, when they came from another one; else -1.
    int otherAddress() const { return otherAddress_; }

private:
    int address_;
    int baud_;
    std::string port_;
    std::string request_;    // without its '\r'
    std::size_t bytes_ = 0;  // that came since the request, echoes not counted
    std::string first_;      // the first 16 of them
    int otherAddress_ = -1;
    unsigned badChecksums_ = 0;
    frame::Assembler assembler_;
};

// For a protocol line of the master that says a count the plant reports differs
// from the configuration ("read ac_number is 2, configured ac_number is 1"), what
// that means in the configuration's words: `the plant reports 2 AC distribution
// units; "acSetting" lists 1`. Empty for every other line.
std::string count_hint(const std::string& format, const std::string& text);
