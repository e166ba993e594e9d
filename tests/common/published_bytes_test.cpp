// What every child hands to SendSP: a host may keep the pointer and read the bytes
// after the call returns (nothing in the host contract forbids it). They stay
// valid and unchanged at least until the device's next round ends, whatever the
// device decodes meanwhile and whenever the host runs the round's work, and the
// history saved is exactly those bytes. The asan build runs this test with
// stack-use-after-return detection, so that bytes handed over from the stack of
// RoundDone are reported, not read by luck.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ac/zemp_ac.h"
#include "dc/zemp_dc.h"
#include "rc/zemp_rc.h"
#include "testhost/recording_host.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Each child with two analog responses of different values, one per round.
struct Ac {
    using Device = ZEMP_AC;
    static std::shared_ptr<Device> make() { return std::make_shared<Device>(); }
    static int decode(Device& d, const Bytes& b) { return d.parse40_41(b.data(), static_cast<int>(b.size())); }
    static Bytes response(int round) {
        return hex_bytes(round == 0
                             ? "02 | 08 98 08 98 08 98 13 88 00 | 08 FC 08 FC 08 FC 13 88 00 | 00 64 00 C8 01 2C"
                             : "02 | 09 00 09 00 09 00 13 87 00 | 09 01 09 01 09 01 13 86 00 | 00 65 00 C9 01 2D");
    }
};
struct Dc {
    using Device = ZEMP_DC;
    static std::shared_ptr<Device> make() { return std::make_shared<Device>("ZEMP"); }
    static int decode(Device& d, const Bytes& b) { return d.parse42_41(b.data(), static_cast<int>(b.size())); }
    static Bytes response(int round) { return hex_bytes(round == 0 ? "02 1C 00 2A 00 00 00" : "01 E0 00 10 00 00 00"); }
};
struct Rc {
    using Device = ZEMP_RC;
    static std::shared_ptr<Device> make() { return std::make_shared<Device>(); }
    static int decode(Device& d, const Bytes& b) { return d.parse41_41(b.data(), static_cast<int>(b.size())); }
    static Bytes response(int round) {
        return hex_bytes(round == 0 ? "00 02 17 02 00 19 01 01 2C 00 1E 01 20 20"
                                    : "00 02 18 02 00 1A 01 01 2D 00 1F 01 00 01");
    }
};

// The bytes at the pointer the host was handed are still those it was handed.
void expect_intact(const HostCall& published, const char* when) {
    ASSERT_NE(published.pointer, nullptr) << when;
    EXPECT_EQ(std::memcmp(published.pointer, published.bytes.data(), published.bytes.size()), 0) << when;
}

template <typename Child>
void stay_as_handed_over() {
    RecordingHost host;
    ScopedHostServices scope{host};
    auto dev = Child::make();
    dev->InitV(nullptr, 21, Json::Value());
    const Bytes first = Child::response(0), second = Child::response(1);
    ASSERT_EQ(Child::decode(*dev, first), static_cast<int>(first.size()));
    dev->RoundDone();
    ASSERT_EQ(host.of(HostCall::Kind::Publish).size(), 1u);
    const HostCall round1 = host.of(HostCall::Kind::Publish)[0];
    expect_intact(round1, "after RoundDone returned");

    // The next round decodes into the record before the host has run the work.
    ASSERT_EQ(Child::decode(*dev, second), static_cast<int>(second.size()));
    expect_intact(round1, "after the next round's response was decoded");

    // That round ends with the first round's work still pending; both works then
    // save their own round's bytes.
    dev->RoundDone();
    const HostCall round2 = host.of(HostCall::Kind::Publish).at(1);
    EXPECT_NE(round2.bytes, round1.bytes);
    expect_intact(round2, "after the second RoundDone returned");
    EXPECT_EQ(host.runWork(), 2u);
    const std::vector<HostCall> saved = host.of(HostCall::Kind::SaveHistory);
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0].bytes, round1.bytes);
    EXPECT_EQ(saved[1].bytes, round2.bytes);
    expect_intact(round2, "after the work ran");
}

TEST(PublishedBytes, OfAnAcUnitStayAsHandedOverUntilItsNextRoundEnds) { stay_as_handed_over<Ac>(); }
TEST(PublishedBytes, OfADcUnitStayAsHandedOverUntilItsNextRoundEnds) { stay_as_handed_over<Dc>(); }
TEST(PublishedBytes, OfTheRectifierGroupStayAsHandedOverUntilItsNextRoundEnds) { stay_as_handed_over<Rc>(); }

}  // namespace
