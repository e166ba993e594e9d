// The count of units that the analog responses report (AC channels, rectifier
// modules), in both encodings: a count restored from a stored blob holds until the
// plant's first analog response; a count that changes while polling is refused
// twice and taken on its third report in a row.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ac/zemp_ac.h"
#include "common/packed.h"
#include "rc/zemp_rc.h"
#include "testhost/recording_host.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// One family in one encoding: its analog response for n units (every value
// present, one user-defined value per unit, so that no other line is logged), a
// stored blob of n units, and a byte of each unit record that the analog response
// does not write.
struct AcFamily {
    using Device = ZEMP_AC;
    static constexpr std::size_t kHeader = sizeof(tele_c_zemp_ac), kUnit = sizeof(tele_c_zemp_ac_channel);
    static constexpr std::size_t kCountAt = offsetof(tele_c_zemp_ac, channel_count);
    static constexpr std::size_t kKeptAt = offsetof(tele_c_zemp_ac_channel, alarm_user_state) + 9;
    // A stored blob of no channel is refused: there is nothing to restore.
    static constexpr bool kTakesEmptyBlob = false;
    static std::string restored(int was, int now) {
        return "PMBusPowerAC:ProcotolError 11 read 40_41 restored channel_count " + std::to_string(was) + " now " +
               std::to_string(now);
    }
    static std::string changed(int was, int now) {
        return "PMBusPowerAC:ProcotolError 11 read 40_41 channel_count " + std::to_string(was) + " now " +
               std::to_string(now) + ", reported 3 times";
    }
    static std::uint8_t count(const Device& d) { return d.tele.channel_count; }
    static Bytes response(unsigned n, int width) {
        Bytes b{static_cast<std::uint8_t>(n)};
        for (unsigned k = 0; k < n; ++k) {
            for (int f = 0; f < 4; ++f) value(b, width, 0x11);
            b.push_back(1);
            value(b, width, 0x12);
        }
        for (int f = 0; f < 3; ++f) value(b, width, 0x13);
        return b;
    }
    // A value that is neither 0 nor marked: 0x01 0xNN (fixed) or 0x01 0xNN 0x02 0x03 (float).
    static void value(Bytes& b, int width, std::uint8_t v) {
        const std::uint8_t bytes[4] = {0x01, v, 0x02, 0x03};
        b.insert(b.end(), bytes, bytes + width);
    }
};

struct RcFamily {
    using Device = ZEMP_RC;
    static constexpr std::size_t kHeader = sizeof(tele_c_zemp_rc), kUnit = sizeof(tele_c_zemp_rc_channel);
    static constexpr std::size_t kCountAt = offsetof(tele_c_zemp_rc, module_count);
    static constexpr std::size_t kKeptAt = offsetof(tele_c_zemp_rc_channel, fault_state);
    static constexpr bool kTakesEmptyBlob = true;  // the header alone is a blob of no module
    static std::string restored(int was, int now) {
        return "PMBusPowerRC<TeleRC,TeleRCChannel,RT_RC>:ProcotolError 11 read 41_41 restored module_count " +
               std::to_string(was) + " now " + std::to_string(now);
    }
    static std::string changed(int was, int now) {
        return "PMBusPowerRC<TeleRC,TeleRCChannel,RT_RC>:ProcotolError 11 read 41_41 module_count " +
               std::to_string(was) + " now " + std::to_string(now) + ", reported 3 times";
    }
    static std::uint8_t count(const Device& d) { return d.tele.module_count; }
    static Bytes response(unsigned n, int width) {
        Bytes b{0x00};
        AcFamily::value(b, width, 0x21);
        b.push_back(static_cast<std::uint8_t>(n));
        for (unsigned k = 0; k < n; ++k) {
            AcFamily::value(b, width, 0x22);
            b.push_back(1);
            AcFamily::value(b, width, 0x23);
        }
        return b;
    }
};

template <typename Family, bool Floating>
struct Variant : Family {
    static constexpr int kWidth = Floating ? 4 : 2;
    static int analog(typename Family::Device& d, const Bytes& b) {
        const int n = static_cast<int>(b.size());
        if constexpr (std::is_same_v<Family, AcFamily>) {
            return Floating ? d.ZEMP_AC::Base::parse40_41(b.data(), n) : d.parse40_41(b.data(), n);
        } else {
            using Template [[maybe_unused]] =
                PMBusPowerRC<tele_c_zemp_rc, tele_c_zemp_rc_channel, 5259>;  // clang sees no use in a qualified call
            return Floating ? d.Template::parse41_41(b.data(), n) : d.parse41_41(b.data(), n);
        }
    }
};

using AcFixed = Variant<AcFamily, false>;
using AcFloat = Variant<AcFamily, true>;
using RcFixed = Variant<RcFamily, false>;
using RcFloat = Variant<RcFamily, true>;

// The cases below, for one family in one encoding.
template <typename V>
class CountCases {
public:
    void run();

private:
    using Device = typename V::Device;

    // A new device with data id 11 whose log lines reach the recorder.
    void fresh() {
        dev = std::make_shared<Device>();
        dev->dataId_ = 11;
        dev->controller_ = host.controller();
        host.clear();
    }

    // A stored blob of n units, unit k's kept byte 0x40 + k.
    static Bytes blob(unsigned n) {
        Bytes b(V::kHeader + n * V::kUnit, 0);
        b[V::kCountAt] = static_cast<std::uint8_t>(n);
        for (unsigned k = 0; k < n; ++k)
            b[V::kHeader + k * V::kUnit + V::kKeptAt] = static_cast<std::uint8_t>(0x40 + k);
        return b;
    }
    std::vector<std::uint8_t> kept() const {
        std::vector<std::uint8_t> out;
        for (const auto& unit : dev->channels) out.push_back(zemp::bytes_of(unit)[V::kKeptAt]);
        return out;
    }
    Bytes image() const {
        Bytes out(zemp::bytes_of(dev->tele), zemp::bytes_of(dev->tele) + V::kHeader);
        for (const auto& unit : dev->channels)
            out.insert(out.end(), zemp::bytes_of(unit), zemp::bytes_of(unit) + V::kUnit);
        return out;
    }

    RecordingHost host;
    ScopedHostServices scope{host};
    std::shared_ptr<Device> dev;
};

template <typename V>
void CountCases<V>::run() {
    struct Step {
        unsigned reported;
        bool taken;
    };
    struct Case {
        const char* name;
        int restored;    // units of the blob restored first; -1: none, the first response sets the count
        unsigned first;  // without a restore: the count of the first response
        std::vector<Step> steps;
        std::vector<std::string> logs;
        unsigned finalCount;
        std::vector<std::uint8_t> keptAfter;  // the units' kept bytes at the end
    };
    const Case cases[] = {
        {"restored 2, the plant reports 3", 2, 0, {{3, true}, {2, false}}, {V::restored(2, 3)}, 3, {0x40, 0x41, 0}},
        {"restored 2, the plant confirms it", 2, 0, {{2, true}, {3, false}}, {}, 2, {0x40, 0x41}},
        {"restored 2, the plant reports none", 2, 0, {{0, true}, {1, true}}, {V::restored(2, 0)}, 1, {0}},
        // A blob of no unit holds no count to keep: the plant's gives way to it,
        // logged as any restored count that gives way.
        {"restored 0, the plant reports 2", 0, 0, {{2, true}, {3, false}}, {V::restored(0, 2)}, 2, {0, 0}},
        {"restored 0, the plant confirms it", 0, 0, {{0, true}, {2, true}}, {}, 2, {0, 0}},
        {"one more unit while polling",
         -1,
         2,
         {{2, true}, {3, false}, {3, false}, {3, true}, {3, true}},
         {V::changed(2, 3)},
         3,
         {0x40, 0x41, 0}},
        {"one unit less while polling",
         -1,
         3,
         {{2, false}, {2, false}, {2, true}},
         {V::changed(3, 2)},
         2,
         {0x40, 0x41}},
        {"a flapping count is never taken",
         -1,
         2,
         {{3, false}, {2, true}, {3, false}, {3, false}, {2, true}, {3, false}},
         {},
         2,
         {0x40, 0x41}},
        {"another new count starts the tally again",
         -1,
         2,
         {{3, false}, {4, false}, {3, false}, {3, false}, {3, true}},
         {V::changed(2, 3)},
         3,
         {0x40, 0x41, 0}},
    };
    testing::internal::CaptureStdout();  // the floating-point AC decoder traces its values
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.restored == 0 && !V::kTakesEmptyBlob) continue;
        fresh();
        if (c.restored >= 0) {
            const Bytes b = blob(static_cast<unsigned>(c.restored));
            ASSERT_EQ(dev->LoadFromCache(b.data(), static_cast<int>(b.size())), 1);
        } else {
            const Bytes r = V::response(c.first, V::kWidth);
            ASSERT_EQ(V::analog(*dev, r), static_cast<int>(r.size()));
            for (std::size_t k = 0; k < dev->channels.size(); ++k)
                zemp::bytes_of(dev->channels[k])[V::kKeptAt] = static_cast<std::uint8_t>(0x40 + k);
        }
        host.clear();
        for (const Step& s : c.steps) {
            SCOPED_TRACE("reported " + std::to_string(s.reported));
            const Bytes r = V::response(s.reported, V::kWidth);
            const Bytes before = image();
            const int result = V::analog(*dev, r);
            if (s.taken) {
                EXPECT_EQ(result, static_cast<int>(r.size()));
                EXPECT_EQ(V::count(*dev), s.reported);
                EXPECT_EQ(dev->channels.size(), s.reported);
            } else {
                EXPECT_EQ(result, -1);
                EXPECT_EQ(image(), before);  // refused whole, as a response of a fixed count always was
            }
        }
        EXPECT_EQ(host.logTexts(), c.logs);
        EXPECT_EQ(V::count(*dev), c.finalCount);
        EXPECT_EQ(kept(), c.keptAfter);
    }
    testing::internal::GetCapturedStdout();
}

TEST(UnitCount, AcFixedPoint) { CountCases<AcFixed>().run(); }
TEST(UnitCount, AcFloatingPoint) { CountCases<AcFloat>().run(); }
TEST(UnitCount, RectifierFixedPoint) { CountCases<RcFixed>().run(); }
TEST(UnitCount, RectifierFloatingPoint) { CountCases<RcFloat>().run(); }

}  // namespace
