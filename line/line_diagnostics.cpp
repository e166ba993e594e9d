/*
 * Judges an unanswered request by the bytes that followed it. requestWritten() starts a round and
 * clears what the last one left, received() takes the bytes in pieces of any size and sorts the
 * frames among them, and verdict() and advice() read the tallies without changing them, so they
 * can be asked at any point of the round. count_hint() stands apart: it takes the numbers back out
 * of a rendered log line and keeps no state.
 */
#include "line/line_diagnostics.h"

#include <cstdlib>
#include <vector>

#include "master/master_log_texts.h"

namespace {

// Caps first_ only; bytes_ goes on counting, and advice() adds " ..." once it is above this.
constexpr std::size_t kShownBytes = 16;

}  // namespace

void LineWatch::requestWritten(const unsigned char* bytes, std::size_t length) {
    request_.assign(reinterpret_cast<const char*>(bytes), length);
    // The '\r' is dropped because received() compares this text with assembled frames, whose size
    // does not include it.
    if (!request_.empty() && request_.back() == '\r') request_.pop_back();
    bytes_ = 0;
    first_.clear();
    otherAddress_ = -1;
    badChecksums_ = 0;
    // A frame cut off in the last round must not join the first bytes of this one.
    assembler_.clear();
}

void LineWatch::received(const unsigned char* bytes, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        ++bytes_;
        if (first_.size() < kShownBytes) first_ += static_cast<char>(bytes[i]);
        if (assembler_.feed(bytes[i]) != frame::Assembler::Event::Frame) continue;
        const std::size_t size = assembler_.size();
        if (size == request_.size() && request_.compare(0, size, assembler_.chars(), size) == 0) {
            // The request heard back: nothing the unit said. Its bytes do not count.
            const std::size_t echo = size + 1;
            // The 1 in the echo's length is the '\r'. After 3 stray bytes and the echo of a
            // request of 18 bytes (19 with its '\r'), bytes_ goes from 22 back to 3. first_ starts
            // over and shows what follows the echo.
            bytes_ = bytes_ > echo ? bytes_ - echo : 0;
            first_.clear();
            continue;
        }
        frame::Frame f;
        FrameDrop why = FrameDrop::Count;
        // A frame dropped for a reason other than a checksum leaves only its bytes in the count,
        // so on its own it reads as Noise.
        if (frame::decode(assembler_.chars(), size, f, &why)) {
            if (f.adr != address_) otherAddress_ = f.adr;
        } else if (why == FrameDrop::BadChecksum || why == FrameDrop::BadLengthChecksum) {
            ++badChecksums_;
        }
    }
}

LineWatch::Verdict LineWatch::verdict() const {
    // The most telling evidence goes first: with one frame from another address and two failed
    // checksums the verdict is OtherAddress. Noise is what remains when bytes came and neither was
    // seen.
    if (otherAddress_ >= 0) return Verdict::OtherAddress;
    if (badChecksums_ > 0) return Verdict::BadChecksum;
    return bytes_ == 0 ? Verdict::Silence : Verdict::Noise;
}

const char* LineWatch::cause_name(Verdict v) {
    switch (v) {
        case Verdict::Silence: return "silence";
        case Verdict::Noise: return "noise";
        case Verdict::OtherAddress: return "other_address";
        case Verdict::BadChecksum: return "bad_checksum";
    }
    return "?";
}

std::string LineWatch::firstBytes() const {
    return frame::to_hex(reinterpret_cast<const std::uint8_t*>(first_.data()), first_.size(), true);
}

std::string LineWatch::advice() const {
    const std::string address = "\"address\" " + std::to_string(address_);
    const std::string baud = "\"baud\" " + std::to_string(baud_);
    switch (verdict()) {
        case Verdict::Silence:
            // A unit set to another address or rate keeps quiet, as a dead cable does.
            return "nothing came back: check the cable and the unit's power, and that the unit is at " + address +
                   " and " + baud + " (zemp-scan " + (port_.empty() ? std::string("PORT") : port_) + " finds both)";
        case Verdict::Noise: {
            std::string shown;
            const std::string hex = firstBytes();
            for (std::size_t i = 0; i < hex.size(); i += 2) shown += (i ? " " : "") + hex.substr(i, 2);
            return std::to_string(bytes_) + " bytes came but no frame (" + shown +
                   (bytes_ > kShownBytes ? " ..." : "") + "): check " + baud + " and that the line is 8N1";
        }
        case Verdict::OtherAddress:
            return "the unit answers as address " + std::to_string(otherAddress_) + "; \"address\" is " +
                   std::to_string(address_);
        case Verdict::BadChecksum:
            return std::to_string(badChecksums_) +
                   (badChecksums_ == 1 ? " frame failed its checksum" : " frames failed their checksums") +
                   ": noise on the line or a wrong " + baud;
    }
    return std::string();
}

namespace {

// The arguments of a line rendered from `format` ("{}" marks each), or false when
// the line is not one of that format.
bool arguments(const std::string& format, const std::string& text, std::vector<std::string>& out) {
    out.clear();
    std::size_t f = 0, t = 0;
    for (;;) {
        const std::size_t mark = format.find("{}", f);
        const std::string literal = format.substr(f, mark == std::string::npos ? std::string::npos : mark - f);
        if (text.compare(t, literal.size(), literal) != 0) return false;
        t += literal.size();
        if (mark == std::string::npos) return t == text.size();
        f = mark + 2;
        // An argument is the longest run of digits and minus signs: "{} of {}" against "2 of 10"
        // gives "2" and "10". An empty run, as where a word stands, makes the line no match.
        const std::size_t end = text.find_first_not_of("0123456789-", t);
        out.push_back(text.substr(t, end == std::string::npos ? std::string::npos : end - t));
        if (out.back().empty()) return false;
        t = end == std::string::npos ? text.size() : end;
    }
}

std::string units(const std::string& n, const char* kind) { return n + " " + kind + (n == "1" ? " unit" : " units"); }

}  // namespace

std::string count_hint(const std::string& format, const std::string& text) {
    const struct {
        const char* format;
        const char* kind;
        const char* key;
    } counts[] = {
        {zemp::master::log::kAcNumber, "AC distribution", "acSetting"},
        {zemp::master::log::kDcNumber, "DC distribution", "dcSetting"},
    };
    std::vector<std::string> args;
    // The format is compared first, so lines of other formats are not parsed. Of the three
    // arguments, args[1] is the plant's count and args[2] the configured one; args[0] is not
    // shown.
    for (const auto& c : counts)
        if (format == c.format && arguments(format, text, args) && args.size() == 3)
            return "the plant reports " + units(args[1], c.kind) + "; \"" + c.key + "\" lists " + args[2];
    return std::string();
}
