// Every decoder of the three children, fixed point and floating point, on one set
// of devices, called in the order the input gives.
//
// Input: a list of calls, each [decoder] [length] [share ...]. The decoder byte
// picks one of the decoders below (modulo their number). A length byte below 0xF0
// takes that many share bytes (fewer at the end of the input) and passes their
// number as len; 0xF0 .. 0xFE pass len -1 .. -15 and 0xFF the smallest int, with no
// bytes. The share sits in a heap block of exactly its size, so that any read
// outside it is reported.
//
// After each call: the result is -1 or what the layout of that decoder gives for
// those bytes and the device's state (walked here independently of the decoders);
// a channel count, once channels exist, equals the number of channels; an analog
// response refused for its count changed nothing (for the rectifier: nothing but
// the output voltage, which comes before the count). The count rule is modelled
// here too: a count other than the known one is refused until the third response
// in a row that reports it, and then taken.

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ac/zemp_ac.h"
#include "dc/zemp_dc.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/template_children.h"
#include "rc/zemp_rc.h"

namespace {

const char* const kTarget = "decoders fuzz";

using fuzzing::FloatAC;
using fuzzing::FloatDC;
using fuzzing::FloatRC;

// A walk over [0, len) of a layout: need(n) is false once n more bytes do not fit.
struct Walk {
    const unsigned char* p;
    long long len;
    long long pos = 0;
    bool need(long long n) { return pos + n <= len; }
    unsigned at(long long i) const { return p[i]; }
};

constexpr int kRefused = -1;

// The count rule of the analog responses, kept per device apart from the
// devices' own: how many units a response reporting `n` is walked with, or -1
// when it is refused. `known` is the number of units the device has.
struct CountModel {
    unsigned candidate = 0;
    int reports = 0;

    long long walked(unsigned n, std::size_t known) {
        if (known == 0 || n == known) {
            reports = 0;
            return n;
        }
        if (reports == 0 || candidate != n) {
            candidate = n;
            reports = 0;
        }
        if (++reports < 3) return -1;
        reports = 0;
        return n;
    }
};

// The analog layout of an AC unit: N, per channel 4 fields, p, p values; then 3
// currents. W is the field width.
int ac_analog(const unsigned char* p, int len, int W, std::size_t channels, CountModel& counts) {
    Walk w{p, len};
    if (!w.need(1)) return kRefused;
    const unsigned n = w.at(0);
    w.pos = 1;
    const long long walked = counts.walked(n, channels);
    if (walked < 0) return kRefused;
    for (long long k = 0; k < walked; ++k) {
        if (!w.need(4LL * W + 1)) return kRefused;
        w.pos += 4LL * W;
        const unsigned users = w.at(w.pos++);
        const long long share = users == 1 ? W : static_cast<long long>(W) * users;
        if (!w.need(share)) return kRefused;
        w.pos += share;
    }
    if (!w.need(3LL * W)) return kRefused;
    return static_cast<int>(w.pos + 3LL * W);
}

int ac_switches(const unsigned char* p, int len) {
    Walk w{p, len};
    if (!w.need(1)) return kRefused;
    const unsigned m = w.at(0);
    if (m > 1) return kRefused;
    w.pos = 1;
    if (!w.need(m + 1LL)) return kRefused;
    w.pos += m;
    const unsigned users = w.at(w.pos++);
    if (!w.need(users)) return kRefused;
    return static_cast<int>(w.pos + users);
}

int ac_alarms(const unsigned char* p, int len, std::size_t channels) {
    Walk w{p, len};
    if (!w.need(1)) return kRefused;
    w.pos = 1;
    for (std::size_t k = 0; k < channels; ++k) {
        if (!w.need(5)) return kRefused;
        const unsigned more = w.at(w.pos + 4);
        w.pos += 5;
        if (!w.need(more + 1LL)) return kRefused;
        w.pos += more;
        const unsigned users = w.at(w.pos++);
        if (!w.need(users)) return kRefused;
        w.pos += users;
    }
    if (!w.need(3)) return kRefused;
    return static_cast<int>(w.pos + 3);
}

int dc_analog(const unsigned char* p, int len, int W) {
    Walk w{p, len};
    if (!w.need(2LL * W + 1)) return kRefused;
    w.pos = 2LL * W;
    for (int group = 0; group < 2; ++group) {
        const unsigned count = w.at(w.pos++);
        if (!w.need(static_cast<long long>(W) * count + 1)) return kRefused;
        w.pos += static_cast<long long>(W) * count;
    }
    const unsigned users = w.at(w.pos++);
    if (users > 6) {  // stepped over within len, else the rest counts as consumed
        const long long end = w.pos + static_cast<long long>(W) * users;
        return end <= len ? static_cast<int>(end) : len;
    }
    if (!w.need(static_cast<long long>(W) * users)) return kRefused;
    return static_cast<int>(w.pos + static_cast<long long>(W) * users);
}

int dc_alarms(const unsigned char* p, int len) {
    Walk w{p, len};
    if (!w.need(2)) return kRefused;
    const unsigned m = w.at(1);
    w.pos = 2;
    if (!w.need(m + 1LL)) return kRefused;
    w.pos += m;
    const unsigned users = w.at(w.pos++);
    if (!w.need(users)) return kRefused;
    return static_cast<int>(w.pos + users);
}

int rc_analog(const unsigned char* p, int len, int W, std::size_t modules, CountModel& counts) {
    Walk w{p, len};
    w.pos = 1;  // data flag
    if (!w.need(W + 1LL)) return kRefused;
    w.pos += W;
    const unsigned n = w.at(w.pos++);
    const long long walked = counts.walked(n, modules);
    if (walked < 0) return kRefused;
    for (long long k = 0; k < walked; ++k) {
        if (!w.need(W + 1LL)) return kRefused;
        w.pos += W;
        const unsigned users = w.at(w.pos++);
        if (users != 1) {
            w.pos += static_cast<long long>(W) * users;
            continue;
        }
        if (!w.need(W)) return kRefused;
        w.pos += W;
    }
    return w.pos <= w.len ? static_cast<int>(w.pos) : kRefused;
}

// The rectifier switch (block 3 + count + states) and alarm (1 + count + states)
// responses; an alarm response for more modules than known answers 0.
int rc_states(const unsigned char* p, int len, std::size_t modules, bool alarms) {
    Walk w{p, len};
    w.pos = 1;
    if (!w.need(1)) return kRefused;
    const unsigned n = w.at(w.pos++);
    if (n > modules) return alarms ? 0 : kRefused;
    const long long head = alarms ? 1 : 3;
    const unsigned expected = alarms ? 3 : 1;
    for (unsigned k = 0; k < n; ++k) {
        if (!w.need(head + 1)) return kRefused;
        w.pos += head;
        const unsigned users = w.at(w.pos++);
        if (users != expected) {
            w.pos += users;
            continue;
        }
        if (!w.need(users)) return kRefused;
        w.pos += users;
    }
    return w.pos <= w.len ? static_cast<int>(w.pos) : kRefused;
}

// AC parameters: 5 values and a count whose values are not read; the result counts
// them all, whatever len is.
int rc_ac_params(const unsigned char* p, int len, int W) {
    Walk w{p, len};
    if (!w.need(5LL * W + 1)) return kRefused;
    const unsigned users = w.at(5LL * W);
    return static_cast<int>(5LL * W + 1 + static_cast<long long>(W) * users);
}

// DC parameters: 2 values and a count; only the expected count of 8 is read (in
// fixed point all 16 bytes, which must fit; in floating point the 16 bytes kept,
// or as many as there are); any other count is counted without being read.
int rc_dc_params(const unsigned char* p, int len, int W) {
    Walk w{p, len};
    if (!w.need(2LL * W + 1)) return kRefused;
    const unsigned users = w.at(2LL * W);
    const long long end = 2LL * W + 1 + static_cast<long long>(W) * users;
    if (users == 8 && W == 4) return static_cast<int>(std::min<long long>(end - 16, len));
    if (users == 8 && end > len) return kRefused;
    return static_cast<int>(end);
}

struct Devices {
    ZEMP_AC ac;
    FloatAC acFloat;
    ZEMP_DC dc;
    FloatDC dcFloat;
    ZEMP_RC rc;
    FloatRC rcFloat;
    CountModel acCounts, acFloatCounts, rcCounts, rcFloatCounts;

    Devices() {
        const std::shared_ptr<QORController> c = fuzzing::rendering_controller();
        for (QORVDevice* d : std::initializer_list<QORVDevice*>{&ac, &acFloat, &dc, &dcFloat, &rc, &rcFloat})
            d->controller_ = c;
        ac.dataId_ = 11;
        acFloat.dataId_ = 12;
        dc.dataId_ = 21;
        dcFloat.dataId_ = 22;
        rc.dataId_ = 1;
        rcFloat.dataId_ = 2;
    }
};

template <typename Device>
void check_counts(const Device& d, std::size_t count, const char* what) {
    if (!d.channels.empty() && d.channels.size() != count)
        fuzzing::fail(kTarget, std::string(what) + ": channel count and channel list disagree");
}

void expect(int got, int want, int selector, int len) {
    if (got == want) return;
    fuzzing::fail(kTarget, "decoder " + std::to_string(selector) + " with len " + std::to_string(len) + " returned " +
                               std::to_string(got) + ", its layout gives " + std::to_string(want));
}

// An AC analog decoder: the result and, when the count was refused, no change.
template <typename Device>
void ac_analog_call(Device& d, CountModel& counts, int W, const unsigned char* p, int len, int selector) {
    const std::size_t channels = d.channels.size();
    const std::vector<unsigned char> before = fuzzing::image(d.tele, d.channels);
    const int want = ac_analog(p, len, W, channels, counts);
    expect(d.parse40_41(p, len), want, selector, len);
    const bool refusedForCount = channels != 0 && len > 0 && p[0] != channels && d.channels.size() == channels;
    if (refusedForCount && fuzzing::image(d.tele, d.channels) != before)
        fuzzing::fail(kTarget, "an AC analog response refused for its count changed the device");
    check_counts(d, d.tele.channel_count, "AC");
}

template <typename Device>
void rc_analog_call(Device& d, CountModel& counts, int W, const unsigned char* p, int len, int selector) {
    const std::size_t modules = d.channels.size();
    const int want = rc_analog(p, len, W, modules, counts);
    Device copy;
    copy.tele = d.tele;
    copy.channels = d.channels;
    expect(d.parse41_41(p, len), want, selector, len);
    if (modules != 0 && len >= 2 + W && p[1 + W] != modules && d.channels.size() == modules) {
        // Everything but the output voltage, which is decoded before the count.
        std::memcpy(zemp::bytes_of(copy.tele) + offsetof(tele_c_zemp_rc, output_voltage),
                    zemp::bytes_of(d.tele) + offsetof(tele_c_zemp_rc, output_voltage), 4);
        if (fuzzing::image(d.tele, d.channels) != fuzzing::image(copy.tele, copy.channels))
            fuzzing::fail(kTarget, "a rectifier analog response refused for its count changed the group");
    }
    check_counts(d, d.tele.module_count, "rectifier");
}

void call(Devices& d, int selector, const unsigned char* p, int len) {
    switch (selector) {
        case 0: ac_analog_call(d.ac, d.acCounts, 2, p, len, selector); break;
        case 1: ac_analog_call(d.acFloat, d.acFloatCounts, 4, p, len, selector); break;
        case 2: expect(d.ac.parse40_43(p, len), ac_switches(p, len), selector, len); break;
        case 3: expect(d.ac.parse40_44(p, len), ac_alarms(p, len, d.ac.channels.size()), selector, len); break;
        case 4:
            expect(d.acFloat.parse40_44(p, len), ac_alarms(p, len, d.acFloat.channels.size()), selector, len);
            break;
        case 5: expect(d.dc.parse42_41(p, len), dc_analog(p, len, 2), selector, len); break;
        case 6: expect(d.dcFloat.parse42_41(p, len), dc_analog(p, len, 4), selector, len); break;
        case 7: expect(d.dc.parse42_44(p, len), dc_alarms(p, len), selector, len); break;
        case 8: rc_analog_call(d.rc, d.rcCounts, 2, p, len, selector); break;
        case 9: rc_analog_call(d.rcFloat, d.rcFloatCounts, 4, p, len, selector); break;
        case 10: expect(d.rc.parse41_43(p, len), rc_states(p, len, d.rc.channels.size(), false), selector, len); break;
        case 11: expect(d.rc.parse41_44(p, len), rc_states(p, len, d.rc.channels.size(), true), selector, len); break;
        case 12: expect(d.rc.parse40_46(p, len), rc_ac_params(p, len, 2), selector, len); break;
        case 13: expect(d.rcFloat.parse40_46(p, len), rc_ac_params(p, len, 4), selector, len); break;
        case 14: expect(d.rc.parse42_46(p, len), rc_dc_params(p, len, 2), selector, len); break;
        case 15: expect(d.rcFloat.parse42_46(p, len), rc_dc_params(p, len, 4), selector, len); break;
        case 16:
            expect(d.rcFloat.parse41_43(p, len), rc_states(p, len, d.rcFloat.channels.size(), false), selector, len);
            break;
        case 17:
            expect(d.rcFloat.parse41_44(p, len), rc_states(p, len, d.rcFloat.channels.size(), true), selector, len);
            break;
    }
}

constexpr int kDecoders = 18;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Devices d;
    std::size_t at = 0;
    while (at + 2 <= size) {
        const int selector = data[at] % kDecoders;
        const unsigned lengthByte = data[at + 1];
        at += 2;
        int len = 0;
        std::size_t n = 0;
        if (lengthByte < 0xF0) {
            n = lengthByte < size - at ? lengthByte : size - at;
            len = static_cast<int>(n);
        } else if (lengthByte == 0xFF) {
            len = INT_MIN;
        } else {
            len = -static_cast<int>(lengthByte - 0xEF);
        }
        const std::unique_ptr<unsigned char[]> share = fuzzing::exact_copy(data + at, n);
        at += n;
        call(d, selector, share.get(), len);
    }
    return 0;
}
