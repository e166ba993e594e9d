// Value queries by key on an AC unit with three channels, a DC unit and the
// rectifier group.
//
// Input: one flag byte (bit 0: the data is an hour old; bit 1: no round yet), then
// the key. Every answer must be the value the key names or one of the four query
// errors, as a small model of the keys says. For keys short enough for it, the AC
// unit's channel-key scanner is checked against the pattern it stands for,
// "channel_(\d+)_(.+?)" searched with std::regex.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <regex>
#include <stdexcept>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "ac/channel_key.h"
#include "ac/zemp_ac.h"
#include "common/freshness.h"
#include "dc/zemp_dc.h"
#include "fuzz/fuzz_support.h"
#include "rc/zemp_rc.h"

namespace {

const char* const kTarget = "value keys fuzz";

// std::regex backtracks recursively; longer keys could exhaust the stack.
constexpr std::size_t kRegexKeyMax = 96;
constexpr std::size_t kChannels = 3;

// What a query answers: a value, or the text of the error it throws.
struct Outcome {
    bool threw = false;
    float value = 0.0f;
    std::string error;
    bool operator==(const Outcome& o) const {
        return threw == o.threw && (threw ? error == o.error : std::memcmp(&value, &o.value, sizeof value) == 0);
    }
    std::string str() const { return threw ? "throws " + error : "= " + std::to_string(value); }
};

Outcome value(float v) { return Outcome{false, v, {}}; }
Outcome error(const char* text) { return Outcome{true, 0.0f, text}; }

Outcome ask(const QORVDevice& d, const std::string& key) {
    try {
        return value(d.Get_Value(d.dataId_, key));
    } catch (const std::out_of_range& e) {
        return error(e.what());
    }
}

// Channel k's voltages are 100k + 1, 2, 3 and its frequency 100k + 4; the phase
// currents 0.5, 1.5, 2.5 and their states 1, 2, 3.
float field_value(std::size_t k, char field) {
    const float base = 100.0f * static_cast<float>(k);
    switch (field) {
        case 'a': return base + 1;
        case 'b': return base + 2;
        case 'c': return base + 3;
        default: return base + 4;
    }
}

struct Devices {
    std::shared_ptr<ZEMP_AC> ac = std::make_shared<ZEMP_AC>();
    std::shared_ptr<ZEMP_DC> dc = std::make_shared<ZEMP_DC>();
    std::shared_ptr<ZEMP_RC> rc = std::make_shared<ZEMP_RC>();

    Devices() {
        ac->tele.current_a = 0.5f;
        ac->tele.current_b = 1.5f;
        ac->tele.current_c = 2.5f;
        ac->tele.current_a_alert = 1;
        ac->tele.current_b_alert = 2;
        ac->tele.current_c_alert = 3;
        ac->tele.channel_count = kChannels;
        ac->channels.resize(kChannels);
        for (std::size_t k = 0; k < kChannels; ++k) {
            ac->channels[k].voltage_a = field_value(k, 'a');
            ac->channels[k].voltage_b = field_value(k, 'b');
            ac->channels[k].voltage_c = field_value(k, 'c');
            ac->channels[k].frequency = field_value(k, 'f');
        }
        dc->tele.dc_voltage = 53.5f;
        dc->tele.dc_current = 42.0f;
    }
};

// The channel number of a key's digits, or kChannels when it is not below that.
std::size_t channel_index(const std::string& digits) {
    std::size_t i = 0;
    while (i < digits.size() && digits[i] == '0') ++i;
    const std::string significant = digits.substr(i);
    if (significant.size() > 3) return kChannels;
    const std::size_t n = significant.empty() ? 0 : std::stoul(significant);
    return n < kChannels ? n : kChannels;
}

Outcome ac_model(const std::string& key, bool found, const std::string& digits, char field) {
    if (key == "ia") return value(0.5f);
    if (key == "ib") return value(1.5f);
    if (key == "ic") return value(2.5f);
    if (key == "ia_alert") return value(1.0f);
    if (key == "ib_alert") return value(2.0f);
    if (key == "ic_alert") return value(3.0f);
    if (!found) return error(zemp::kNotProvided);
    const std::size_t k = channel_index(digits);
    if (k >= kChannels) return error(zemp::kOutOfRange);
    if (field != 'a' && field != 'b' && field != 'c' && field != 'f') return error(zemp::kNotProvided);
    return value(field_value(k, field));
}

void expect(const char* device, const std::string& key, const Outcome& got, const Outcome& want) {
    if (got == want) return;
    fuzzing::fail(kTarget, std::string(device) + " key of " + std::to_string(key.size()) + " bytes answered " +
                               got.str() + ", expected " + want.str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static Devices d;
    const bool old = (data[0] & 1) != 0;
    const bool unready = (data[0] & 2) != 0;
    const std::string key(reinterpret_cast<const char*>(data + 1), size - 1);

    // The scanner against the pattern it stands for.
    zemp::ac::ChannelKey scanned;
    const bool found = zemp::ac::find_channel_key(key, scanned);
    if (key.size() <= kRegexKeyMax) {
        static const std::regex pattern("channel_(\\d+)_(.+?)");
        std::smatch m;
        const bool matched = std::regex_search(key, m, pattern);
        if (matched != found)
            fuzzing::fail(kTarget, matched ? "the scanner missed a channel key"
                                           : "the scanner found a channel key the pattern does not");
        if (matched && (m[1].str() != scanned.digits || m[2].str() != std::string(1, scanned.field)))
            fuzzing::fail(kTarget, "the scanner and the pattern disagree on the channel number or field");
    }

    const boost::posix_time::ptime now = boost::posix_time::second_clock::local_time();
    for (QORVDevice* dev : std::initializer_list<QORVDevice*>{d.ac.get(), d.dc.get(), d.rc.get()}) {
        dev->dataReady_ = !unready;
        // An hour keeps the age far from the 61-second edge whatever the clock does meanwhile.
        dev->lastUpdate_ = old ? now - boost::posix_time::hours(1) : now;
    }

    const char* gate = unready ? zemp::kNotReady : old ? zemp::kTimedOut : nullptr;
    const std::string digits(scanned.digits);
    expect("AC", key, ask(*d.ac, key), gate ? error(gate) : ac_model(key, found, digits, scanned.field));
    expect("DC", key, ask(*d.dc, key),
           gate         ? error(gate)
           : key == "v" ? value(53.5f)
           : key == "i" ? value(42.0f)
                        : error(zemp::kNotReady));
    expect("rectifier", key, ask(*d.rc, key), error(gate ? gate : zemp::kNotReady));
    return 0;
}
