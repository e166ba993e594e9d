// Helpers for round tests: the requests a master wrote, decoded from the frames the
// recording host kept, and a probe that keeps each process_payload result.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame/frame_codec.h"
#include "testhost/recording_host.h"

namespace rounds {

struct Request {
    std::uint8_t cid1 = 0;
    std::uint8_t cid2 = 0;
    std::vector<std::uint8_t> info;
    bool operator==(const Request& o) const { return cid1 == o.cid1 && cid2 == o.cid2 && info == o.info; }
};

inline std::ostream& operator<<(std::ostream& os, const Request& r) {
    return os << "(" << frame::to_hex(&r.cid1, 1) << "," << frame::to_hex(&r.cid2, 1) << ",["
              << frame::to_hex(r.info.data(), r.info.size()) << "])";
}

// The requests written since the host's calls were last cleared, in order.
inline std::vector<Request> requests(const RecordingHost& host) {
    std::vector<Request> out;
    for (const std::string& f : host.writtenFrames()) {
        std::string chars = f;
        if (!chars.empty() && chars.back() == '\r') chars.pop_back();
        frame::Frame d;
        EXPECT_TRUE(frame::decode(chars.data(), chars.size(), d)) << f;
        out.push_back(Request{d.cid1, d.cid2, d.info});
    }
    return out;
}

// A master whose last process_payload result can be read back.
template <typename Master>
struct Probe : Master {
    using Master::Master;
    int lastResult = -1;
    int process_payload() override { return lastResult = Master::process_payload(); }
};

// Hands one response to the master and returns what process_payload answered
// (-1 when the engine did not hand it over).
template <typename Master>
int answer(Probe<Master>& m, std::uint8_t cid1, const std::vector<std::uint8_t>& info) {
    m.lastResult = -1;
    inject_response(m, cid1, 0, info);
    return m.lastResult;
}

}  // namespace rounds
