// Restoring each child from a stored blob: all or nothing.
//
// Input: [device] [state] [length] [blob ...]. The device byte picks the AC unit,
// the DC unit or the rectifier group; the state byte picks what the device held
// before (nothing, a decoded response, an earlier restore of a sample blob); the
// length byte passes the blob's size (0), that size less 1..127 (the blob is cut
// to it), -1..-15 (0xF0..0xFE) or a missing pointer (0xFF).
//
// A refused blob (0) must leave everything a host can observe as it was: record,
// channel list, readiness, time of the last update. A taken blob (1) must be the
// device's record byte for byte, with the length its header implies, the device
// ready; the next round then publishes and saves the same bytes but for the new
// time stamp. The text form of LoadFromCache must answer as the byte form does.
// The count a taken blob brings in (AC channels, rectifier modules) holds only
// until the plant's first analog response: a sample response of two units is then
// taken, whatever the blob held, and the units that remain keep what that
// response does not write.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "ac/zemp_ac.h"
#include "dc/zemp_dc.h"
#include "fuzz/fuzz_support.h"
#include "testhost/recording_host.h"
#include "rc/zemp_rc.h"

namespace {

const char* const kTarget = "restore fuzz";

// Everything of a device that a host can observe after a restore.
template <typename Device>
struct Observed {
    std::vector<unsigned char> record;
    bool ready = false;
    boost::posix_time::ptime lastUpdate;
    bool operator==(const Observed& o) const {
        return record == o.record && ready == o.ready && lastUpdate == o.lastUpdate;
    }
};

template <typename Device>
std::vector<unsigned char> record_of(const Device& d) {
    if constexpr (std::is_same_v<Device, ZEMP_DC>) {
        std::vector<unsigned char> out(zemp::bytes_of(d.tele), zemp::bytes_of(d.tele) + sizeof d.tele);
        return out;
    } else {
        return fuzzing::image(d.tele, d.channels);
    }
}

template <typename Device>
Observed<Device> observe(const Device& d) {
    return Observed<Device>{record_of(d), d.dataReady_, d.lastUpdate_};
}

template <typename Device>
std::size_t implied_length(const unsigned char* blob, int len);

template <>
std::size_t implied_length<ZEMP_AC>(const unsigned char* blob, int len) {
    return len > 16 ? 33 + 36u * blob[16] : 0;
}
template <>
std::size_t implied_length<ZEMP_DC>(const unsigned char*, int) {
    return 61;
}
template <>
std::size_t implied_length<ZEMP_RC>(const unsigned char* blob, int len) {
    return len > 53 ? 61 + 19u * blob[53] : 0;
}

// The byte range of the time stamp in each header.
template <typename Device>
constexpr std::size_t stamp_at() {
    return offsetof(decltype(Device::tele), update_time);
}

// A device in one of a few states a host may restore into.
template <typename Device>
std::shared_ptr<Device> prepared(unsigned state);

const std::vector<std::uint8_t> kAcAnalog = {0x02, 0x08, 0x98, 0x08, 0x98, 0x08, 0x98, 0x13, 0x88,
                                             0x00, 0x08, 0xFC, 0x08, 0xFC, 0x08, 0xFC, 0x13, 0x88,
                                             0x00, 0x00, 0x64, 0x00, 0xC8, 0x01, 0x2C};
const std::vector<std::uint8_t> kDcAnalog = {0x02, 0x1C, 0x00, 0x2A, 0x00, 0x00, 0x00};
const std::vector<std::uint8_t> kRcAnalog = {0x00, 0x02, 0x17, 0x02, 0x00, 0x19, 0x01,
                                             0x01, 0x2C, 0x00, 0x1E, 0x01, 0x20, 0x20};

// Decodes the device's sample analog response; true when it was taken whole.
template <typename Device>
bool decode_sample(Device& d);
template <>
bool decode_sample(ZEMP_AC& d) {
    return d.parse40_41(kAcAnalog.data(), static_cast<int>(kAcAnalog.size())) == static_cast<int>(kAcAnalog.size());
}
template <>
bool decode_sample(ZEMP_DC& d) {
    return d.parse42_41(kDcAnalog.data(), static_cast<int>(kDcAnalog.size())) == static_cast<int>(kDcAnalog.size());
}
template <>
bool decode_sample(ZEMP_RC& d) {
    return d.parse41_41(kRcAnalog.data(), static_cast<int>(kRcAnalog.size())) == static_cast<int>(kRcAnalog.size());
}

// Where the bytes of a unit record start that the analog response does not write.
template <typename Device>
constexpr std::size_t unwritten_from();
template <>
constexpr std::size_t unwritten_from<ZEMP_AC>() {
    return offsetof(tele_c_zemp_ac_channel, voltage_a_state);
}
template <>
constexpr std::size_t unwritten_from<ZEMP_RC>() {
    return offsetof(tele_c_zemp_rc_channel, switch_state);
}

template <typename Device>
std::shared_ptr<Device> prepared(unsigned state) {
    auto d = std::make_shared<Device>();
    d->InitV(nullptr, 77, Json::Value());
    switch (state % 3) {
        case 0: break;
        case 1: decode_sample(*d); break;
        case 2: {
            decode_sample(*d);
            // A restore of the record it holds: ready, with the channels it has.
            const std::vector<unsigned char> own = record_of(*d);
            if (d->LoadFromCache(own.data(), static_cast<int>(own.size())) != 1)
                fuzzing::fail(kTarget, "a device refused its own record");
            // Far from now, so that a refused blob that touched the time shows.
            d->lastUpdate_ = boost::posix_time::ptime(boost::gregorian::date(2001, 2, 3));
            break;
        }
    }
    return d;
}

template <typename Device>
void run(unsigned state, unsigned lengthByte, const unsigned char* data, std::size_t size) {
    RecordingHost host;
    ScopedHostServices scope(host);
    const std::shared_ptr<Device> d = prepared<Device>(state);
    const std::shared_ptr<Device> twin = prepared<Device>(state);
    twin->lastUpdate_ = d->lastUpdate_;

    int len = static_cast<int>(size);
    const unsigned char* source = data;
    if (lengthByte >= 1 && lengthByte <= 0x7F) {
        len = size > lengthByte ? static_cast<int>(size - lengthByte) : 0;
    } else if (lengthByte >= 0xF0 && lengthByte <= 0xFE) {
        len = -static_cast<int>(lengthByte - 0xEF);
    } else if (lengthByte == 0xFF) {
        source = nullptr;
    }
    const std::size_t copied = source && len > 0 ? static_cast<std::size_t>(len) : 0;
    const std::unique_ptr<unsigned char[]> blob = fuzzing::exact_copy(data, copied);
    const unsigned char* given = source ? blob.get() : nullptr;

    const Observed<Device> before = observe(*d);
    const int took = d->LoadFromCache(given, len);
    if (took != 0 && took != 1) fuzzing::fail(kTarget, "LoadFromCache answered " + std::to_string(took));

    if (given && len >= 0) {
        const std::string text(reinterpret_cast<const char*>(given), copied);
        if (twin->LoadFromCache(text) != took) fuzzing::fail(kTarget, "the text form answered otherwise");
    }

    if (took == 0) {
        if (!(observe(*d) == before)) fuzzing::fail(kTarget, "a refused blob changed the device");
        return;
    }
    if (!given || len <= 0 || implied_length<Device>(given, len) != static_cast<std::size_t>(len))
        fuzzing::fail(kTarget, "a blob was taken whose length its header does not imply");
    const std::vector<unsigned char> record = record_of(*d);
    if (record != std::vector<unsigned char>(given, given + len))
        fuzzing::fail(kTarget, "the record is not the blob that was taken");
    if (!d->dataReady_) fuzzing::fail(kTarget, "a taken blob left the device not ready");

    // The next round publishes and saves the restored bytes under a new time stamp.
    host.runWorkAtOnce = true;
    d->RoundDone();
    const std::vector<HostCall> published = host.of(HostCall::Kind::Publish);
    const std::vector<HostCall> saved = host.of(HostCall::Kind::SaveHistory);
    if (published.size() != 1 || saved.size() != 1) fuzzing::fail(kTarget, "a round did not publish and save once");
    std::vector<unsigned char> expected(given, given + len);
    std::memcpy(expected.data() + stamp_at<Device>(), published[0].bytes.data() + stamp_at<Device>(), 7);
    if (published[0].bytes != expected) fuzzing::fail(kTarget, "the round after a restore published other bytes");
    if (saved[0].bytes != published[0].bytes) fuzzing::fail(kTarget, "the history saved is not what was published");

    if constexpr (!std::is_same_v<Device, ZEMP_DC>) {
        using Unit = typename decltype(d->channels)::value_type;
        const std::vector<Unit> restored = d->channels;
        if (!decode_sample(*d)) fuzzing::fail(kTarget, "the first analog response after a restore was refused");
        if (d->channels.size() != 2)
            fuzzing::fail(kTarget, "the first analog response after a restore kept another count");
        for (std::size_t k = 0; k < restored.size() && k < 2; ++k) {
            const std::size_t from = unwritten_from<Device>();
            if (std::memcmp(zemp::bytes_of(restored[k]) + from, zemp::bytes_of(d->channels[k]) + from,
                            sizeof(Unit) - from) != 0)
                fuzzing::fail(kTarget, "a unit that remained lost its restored record");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const unsigned state = data[1];
    const unsigned lengthByte = data[2];
    switch (data[0] % 3) {
        case 0: run<ZEMP_AC>(state, lengthByte, data + 3, size - 3); break;
        case 1: run<ZEMP_DC>(state, lengthByte, data + 3, size - 3); break;
        case 2: run<ZEMP_RC>(state, lengthByte, data + 3, size - 3); break;
    }
    return 0;
}
