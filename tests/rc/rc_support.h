// Shared pieces of the rectifier tests: a device under a recording host, and
// decoders run on a buffer of exactly the bytes they are given, so that the
// sanitizer build catches any read past them.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "common/packed.h"
#include "testhost/recording_host.h"
#include "rc/zemp_rc.h"

namespace rc_test {

using Template = PMBusPowerRC<tele_c_zemp_rc, tele_c_zemp_rc_channel, 5259>;

constexpr unsigned kMasterId = 7;

// A device of type D, configured by a master with data id kMasterId, logging to the host.
template <typename D = ZEMP_RC>
std::shared_ptr<D> make_device(RecordingHost& host) {
    auto dev = std::make_shared<D>();
    dev->InitV(nullptr, kMasterId, Json::Value());
    dev->controller_ = host.controller();
    return dev;
}

// The record's bytes, for comparisons byte for byte.
template <typename Record>
std::vector<unsigned char> bytes(const Record& rec) {
    const unsigned char* b = zemp::bytes_of(rec);
    return std::vector<unsigned char>(b, b + sizeof(Record));
}

// The header followed by every module record: what a round publishes.
template <typename D>
std::vector<unsigned char> image(const D& dev) {
    std::vector<unsigned char> out = bytes(dev.tele);
    for (const auto& ch : dev.channels) {
        const std::vector<unsigned char> b = bytes(ch);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// Runs `parse` on the first `len` bytes of `data`, copied into a heap block of
// exactly that size (none at all for len <= 0).
template <typename Parse>
int run_exact(Parse&& parse, const std::vector<unsigned char>& data, int len) {
    const std::size_t n = len > 0 ? static_cast<std::size_t>(len) : 0;
    std::unique_ptr<unsigned char[]> block(new unsigned char[n]);
    if (n) std::memcpy(block.get(), data.data(), n);
    return parse(block.get(), len);
}

inline float f32_at(const unsigned char* b) {
    float v;
    std::memcpy(&v, b, sizeof v);
    return v;
}

}  // namespace rc_test
