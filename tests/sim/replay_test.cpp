// The recorded unit: each request gets the parts that followed it, at their
// recorded delays shortened by the speed; a request it cannot read gets nothing.
#include <gtest/gtest.h>

#include <chrono>

#include "frame/frame_codec.h"
#include "sim/replay.h"

namespace {

TEST(Replay, PartsComeAtTheirRecordedDelaysDividedByTheSpeed) {
    const std::string request = frame::encode(0x20, 1, 0x42, 0x47, nullptr, 0);
    linerec::Recording r;
    r.chunks.push_back({linerec::Direction::ToUnit, 2.0, std::vector<std::uint8_t>(request.begin(), request.end()), 3});
    r.chunks.push_back({linerec::Direction::FromUnit, 2.1, {'~', '2'}, 4});
    r.chunks.push_back({linerec::Direction::FromUnit, 2.5, {'0', '\r'}, 5});
    sim::Replay replay(r, 4.0);
    const auto parts = replay.answer(request);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_NEAR(std::chrono::duration<double>(parts[0].after).count(), 0.025, 1e-6);
    EXPECT_NEAR(std::chrono::duration<double>(parts[1].after).count(), 0.125, 1e-6);
    EXPECT_EQ(parts[0].bytes + parts[1].bytes, "~20\r");
    EXPECT_TRUE(replay.answer(request).empty());
    EXPECT_TRUE(replay.answer("~20 not a frame\r").empty());
    EXPECT_EQ(replay.requests(), 3u);
    EXPECT_EQ(replay.unanswered(), 2u);
}

}  // namespace
