#include "sim/plant.h"

#include <cstdio>

#include "frame/frame_codec.h"

namespace sim {

namespace {

constexpr std::uint8_t kAc = 0x40, kRc = 0x41, kDc = 0x42;

constexpr std::uint8_t kRtnChecksum = 0x02;
constexpr std::uint8_t kRtnLength = 0x03;
constexpr std::uint8_t kRtnCid2 = 0x04;
constexpr std::uint8_t kRtnFormat = 0x05;
constexpr std::uint8_t kRtnInvalidData = 0x06;

// Noise the line picks up before a response: no '~', so the frame after it stands.
const char kGarbage[] = "\x00\xff\x55\xaa?\r\n";

// The byte of two hex digits at chars[at], when there are two digits there.
bool header_byte(const std::string& chars, std::size_t count, std::size_t at, std::uint8_t& out) {
    std::vector<std::uint8_t> b;
    if (at + 2 > count || !frame::from_hex(chars.substr(at, 2), b)) return false;
    out = b[0];
    return true;
}

// The RTN for a request frame that did not decode.
std::uint8_t refusal(const std::string& chars, std::size_t count, FrameDrop why) {
    if (why == FrameDrop::BadChecksum) return kRtnChecksum;
    std::uint8_t hi = 0, lo = 0;
    if (header_byte(chars, count, 9, hi) && header_byte(chars, count, 11, lo)) {
        const unsigned length = static_cast<unsigned>(hi) << 8 | lo;
        if (frame::length_field(length & 0x0FFF) != length) return kRtnLength;
    }
    return kRtnFormat;
}

// The part a wrong answer names instead of the one asked.
std::uint8_t other_part(std::uint8_t cid1) {
    switch (cid1) {
        case kAc: return kRc;
        case kRc: return kDc;
        case kDc: return kAc;
        default: return static_cast<std::uint8_t>(cid1 ^ 0x01);
    }
}

// The scenario with one more channel in the first AC unit, one more rectifier
// module and one more DC unit, each a copy of the last one there.
Scenario with_more(const Scenario& s) {
    Scenario m = s;
    if (!m.ac.empty()) {
        auto& ch = m.ac[0].channels;
        ch.push_back(ch.empty() ? AcChannel{} : ch.back());
    }
    auto& mods = m.rectifier.modules;
    mods.push_back(mods.empty() ? RcModule{} : mods.back());
    m.dc.push_back(m.dc.empty() ? DcUnit{} : m.dc.back());
    return m;
}

// The scenario with only the first `count` rectifier modules.
Scenario with_alarm_modules(const Scenario& s, unsigned count) {
    Scenario m = s;
    m.rectifier.modules.resize(count);
    return m;
}

}  // namespace

Plant::Plant(Scenario scenario) : scenario_(std::move(scenario)), rng_(scenario_.faults.seed) {}

unsigned Plant::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::map<std::string, unsigned> Plant::injected() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return injected_;
}

bool Plant::responseInfo(const Scenario& s, std::uint8_t cid1, std::uint8_t cid2, const Bytes& requestInfo,
                         Bytes& out) {
    // Asked for every unit (0xFF), the AC responses name the number of units.
    const bool everyUnit = requestInfo.size() == 1 && requestInfo[0] == 0xFF;
    switch (cid1 << 8 | cid2) {
        case kAc << 8 | 0x42: out = ac_analog_info(s, Encoding::Fixed, everyUnit); return true;
        case kAc << 8 | 0x41: out = ac_analog_info(s, Encoding::Float, everyUnit); return true;
        case kAc << 8 | 0x43: out = ac_switch_info(s, everyUnit); return true;
        case kAc << 8 | 0x44: out = ac_alarm_info(s, everyUnit); return true;
        case kAc << 8 | 0x47: out = ac_param_info(s, Encoding::Fixed); return true;
        case kAc << 8 | 0x46: out = ac_param_info(s, Encoding::Float); return true;
        case kAc << 8 | 0x51: out = identification_info(s); return true;
        case kRc << 8 | 0x42: out = rc_analog_info(s, Encoding::Fixed); return true;
        case kRc << 8 | 0x41: out = rc_analog_info(s, Encoding::Float); return true;
        case kRc << 8 | 0x43: out = rc_switch_info(s); return true;
        case kRc << 8 | 0x44: out = rc_alarm_info(s); return true;
        case kDc << 8 | 0x42: out = dc_analog_info(s, Encoding::Fixed); return true;
        case kDc << 8 | 0x41: out = dc_analog_info(s, Encoding::Float); return true;
        case kDc << 8 | 0x44: out = dc_alarm_info(s); return true;
        case kDc << 8 | 0x47: out = dc_param_info(s, Encoding::Fixed); return true;
        case kDc << 8 | 0x46: out = dc_param_info(s, Encoding::Float); return true;
        default: return false;
    }
}

double Plant::draw() {
    // splitmix64: the same numbers from the same seed on every platform.
    std::uint64_t z = (rng_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) / 9007199254740992.0;  // [0, 1)
}

bool Plant::pickFault(FaultKind& kind) {
    const Faults& f = scenario_.faults;
    bool drawn = false;
    if (!f.rates.empty()) {
        // One draw per request, whatever else happens, so that naming a fault for
        // one request leaves the drawn faults of the others where they were.
        const double u = draw();
        double edge = 0;
        for (const auto& kv : f.rates) {
            edge += kv.second;
            if (u < edge) {
                kind = kv.first;
                drawn = true;
                break;
            }
        }
    }
    for (const FaultAt& a : f.at)
        if (a.request == requests_) {
            kind = a.kind;
            return true;
        }
    return drawn;
}

std::string Plant::answer(const std::string& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t count = request.size();
    if (count > 0 && request[count - 1] == '\r') --count;
    std::uint8_t ver = 0, adr = 0;
    if (count == 0 || request[0] != '~' || !header_byte(request, count, 1, ver) || !header_byte(request, count, 3, adr))
        return "";
    if (adr != scenario_.address) return "";

    ++requests_;
    FaultKind fault = FaultKind::Silence;
    bool faulty = pickFault(fault);

    std::uint8_t cid1 = 0;
    std::uint8_t rtn = 0;
    Bytes info;
    frame::Frame req;
    FrameDrop why = FrameDrop::Count;
    if (frame::decode(request.data(), count, req, &why)) {
        cid1 = req.cid1;
        if (!responseInfo(scenario_, req.cid1, req.cid2, req.info, info)) {
            rtn = kRtnCid2;
        } else if (info.size() > frame::kMaxInfo) {
            // A floating-point answer of a large plant: more than one frame holds.
            rtn = kRtnInvalidData;
            info.clear();
        }
    } else {
        header_byte(request, count, 5, cid1);
        rtn = refusal(request, count, why);
    }
    const AlarmModules& fewer = scenario_.rectifier.alarm_modules;
    if (rtn == 0 && req.cid1 == kRc && req.cid2 == 0x44 && fewer.from_request != 0 && requests_ >= fewer.from_request &&
        fewer.count < scenario_.rectifier.modules.size())
        info = rc_alarm_info(with_alarm_modules(scenario_, fewer.count));
    if (faulty && fault == FaultKind::CountChange) {
        // Only a normal response that carries a count can change it.
        Bytes more;
        faulty = rtn == 0 && responseInfo(with_more(scenario_), req.cid1, req.cid2, req.info, more) && more != info &&
                 more.size() <= frame::kMaxInfo;
        if (faulty) info = std::move(more);
    }

    if (faulty) {
        ++injected_[fault_name(fault)];
        if (fault == FaultKind::Silence) return "";
        if (fault == FaultKind::WrongCid1) cid1 = other_part(cid1);
        if (fault == FaultKind::ErrorRtn) {
            rtn = scenario_.faults.rtn;
            info.clear();
        }
    }
    std::string out = frame::encode(scenario_.version, scenario_.address, cid1, rtn, info.data(), info.size());
    if (!faulty) return out;
    switch (fault) {
        case FaultKind::BadChecksum: {
            // The four checksum digits stand before the '\r'.
            const std::size_t at = out.size() - 5;
            const unsigned got = static_cast<unsigned>(std::stoul(out.substr(at, 4), nullptr, 16));
            char digits[5];
            std::snprintf(digits, sizeof digits, "%04X", (got + 1) & 0xFFFF);
            out.replace(at, 4, digits, 4);
            break;
        }
        case FaultKind::CutFrame: out.resize(out.size() / 2); break;
        case FaultKind::Garbage: out.insert(0, kGarbage, sizeof kGarbage - 1); break;
        default: break;
    }
    return out;
}

}  // namespace sim
