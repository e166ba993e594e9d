// The protocol engine's intake, process(), with arbitrary bytes in arbitrary chunks.
//
// The same bytes go to two engines: one takes them in a single call, the other in
// chunks whose sizes come from a generator seeded by the input. Both must take the
// same responses in the same order and count the same drops and skipped bytes.
// Every frame an engine takes must decode and re-encode to its own characters,
// and the response buffer it hands over must say the INFO length it holds.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "framework/pmbus_protocol.h"
#include "fuzz/fuzz_support.h"
#include "frame/frame_codec.h"
#include "host/host_services.h"

namespace {

[[noreturn]] void fail(const char* what) { fuzzing::fail("frame codec fuzz", what); }

// An engine that keeps every response it was handed. After a response whose CID1
// is even it writes the next request, so that later frames are awaited; after an
// odd one it does not, so that unsolicited frames are exercised too.
struct Engine : PMBusProtocol {
    std::vector<std::string> taken;

    int LoadFromCache(const unsigned char*, int) override { return 0; }

    int process_payload() override {
        keep('P');
        rearm();
        return 1;
    }
    void process_error() override {
        keep('E');
        rearm();
    }

    void keep(char kind) {
        std::uint16_t lenid;
        std::memcpy(&lenid, response_ + 4, sizeof lenid);
        if (lenid % 2 != 0 || lenid / 2 > kMaxInfoBytes) fail("response buffer with a bad LENID");
        std::string r(1, kind);
        r.append(reinterpret_cast<const char*>(response_), 6 + lenid / 2);
        taken.push_back(std::move(r));
    }
    void rearm() {
        if ((response_[2] & 1) == 0) write_pmbus_cmd(0x40, 0x42);
    }
};

// Checks each frame an engine takes and counts what each engine drops.
struct CheckingHost : HostServices {
    std::map<const PMBusProtocol*, std::vector<int>> drops;

    void frameReceived(PMBusProtocol&, const unsigned char* chars, unsigned int length) override {
        frame::Frame f;
        if (!frame::decode(reinterpret_cast<const char*>(chars), length, f)) fail("a taken frame does not decode");
        // The checksum sums the characters as sent, so a frame in lower-case digits
        // re-encodes to other checksum digits: compare the rest case-blind, and the
        // whole frame when it was sent in upper case.
        const std::string sent(reinterpret_cast<const char*>(chars), length);
        std::string upper = sent;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const std::string again = frame::encode(f);
        if (again.size() != length + 1 || again.compare(0, length - 4, upper, 0, length - 4) != 0)
            fail("a taken frame does not re-encode to its header and INFO");
        if (sent == upper && again != sent + '\r') fail("a taken frame does not re-encode to itself");
    }
    void frameDropped(PMBusProtocol& device, FrameDrop why) override {
        std::vector<int>& d = drops[&device];
        d.push_back(static_cast<int>(why));
    }
};

std::uint64_t fnv1a(const std::uint8_t* data, std::size_t size) {
    std::uint64_t h = 1469598103934665603ull;
    for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CheckingHost host;
    ScopedHostServices scope(host);

    // process() takes a writable buffer; give it a copy of exactly the input.
    std::vector<unsigned char> bytes(data, data + size);

    Engine whole;
    whole.write_pmbus_cmd(0x40, 0x42);
    whole.process(bytes.data(), static_cast<unsigned int>(bytes.size()));

    Engine chunked;
    chunked.write_pmbus_cmd(0x40, 0x42);
    std::uint64_t state = fnv1a(data, size) | 1;
    std::size_t at = 0;
    while (at < size) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // Mostly short chunks, now and then an empty or a long one.
        std::size_t n = (state >> 8) % 8 == 0 ? (state >> 16) % 300 : (state >> 16) % 9;
        if (n > size - at) n = size - at;
        std::vector<unsigned char> piece(bytes.begin() + static_cast<long>(at),
                                         bytes.begin() + static_cast<long>(at + n));
        chunked.process(piece.empty() ? nullptr : piece.data(), static_cast<unsigned int>(n));
        at += n;
    }

    if (whole.taken != chunked.taken) fail("the chunking changed the responses taken");
    if (host.drops[&whole] != host.drops[&chunked]) fail("the chunking changed the drops");
    const FrameCounters& a = whole.frameCounters();
    const FrameCounters& b = chunked.frameCounters();
    if (a.accepted != b.accepted || a.skippedBytes != b.skippedBytes ||
        std::memcmp(a.dropped, b.dropped, sizeof a.dropped) != 0)
        fail("the chunking changed the counters");
    if (a.accepted != whole.taken.size()) fail("accepted frames and responses handed over differ");
    return 0;
}
