// The AC unit's value queries, its restore from a stored blob and its settings.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <json/reader.h>

#include "ac/channel_key.h"
#include "ac/zemp_ac.h"
#include "common/packed.h"
#include "testhost/recording_host.h"
#include "tests/ac/ac_test_support.h"
#include "tests/support/aged.h"

namespace {

// A ready device with two channels of distinct values.
std::shared_ptr<ZEMP_AC> two_channel_device() {
    auto dev = std::make_shared<ZEMP_AC>();
    dev->tele.current_a = 10.5f;
    dev->tele.current_b = 20.5f;
    dev->tele.current_c = 30.5f;
    dev->tele.current_a_alert = 2;
    dev->tele.current_b_alert = 0;
    dev->tele.current_c_alert = 3;
    dev->tele.channel_count = 2;
    dev->channels.resize(2, tele_c_zemp_ac_channel{});
    dev->channels[0].voltage_a = 220.5f;
    dev->channels[0].voltage_b = 221.5f;
    dev->channels[0].voltage_c = 222.5f;
    dev->channels[0].frequency = 50.25f;
    dev->channels[1].voltage_a = 230.5f;
    dev->channels[1].voltage_b = 231.5f;
    dev->channels[1].voltage_c = 232.5f;
    dev->channels[1].frequency = 49.75f;
    dev->dataReady_ = true;
    return dev;
}

const char* const kNotProvided = "数据未提供";
const char* const kOutOfRange = "通道参数越界";

TEST(AcValue, NothingBeforeTheFirstRoundOrRestore) {
    ZEMP_AC dev;
    for (const char* key : {"ia", "channel_0_a", "voltage", ""}) {
        EXPECT_EQ(aged::at_age(dev, 0, [&] { return dev.Get_Value(0, key); }), "数据未就绪") << key;
    }
}

TEST(AcValue, Keys) {
    struct Case {
        std::string key;
        long age;
        const char* outcome;
    };
    const Case cases[] = {
        // freshness: 60 s is still fresh, 61 s is not; a clock set back passes
        {"ia", 0, "=10.5"},
        {"ia", 60, "=10.5"},
        {"ia", 61, "数据已超时"},
        {"channel_0_a", 61, "数据已超时"},
        {"ia", -300, "=10.5"},
        // the fixed keys, exactly
        {"ib", 0, "=20.5"},
        {"ic", 0, "=30.5"},
        {"ia_alert", 0, "=2"},
        {"ib_alert", 0, "=0"},
        {"ic_alert", 0, "=3"},
        {"IA", 0, kNotProvided},
        {"ia ", 0, kNotProvided},
        {"voltage", 0, kNotProvided},
        {"", 0, kNotProvided},
        // channel keys: channels count from 0, one character names the field
        {"channel_0_a", 0, "=220.5"},
        {"channel_0_b", 0, "=221.5"},
        {"channel_0_c", 0, "=222.5"},
        {"channel_0_f", 0, "=50.25"},
        {"channel_1_a", 0, "=230.5"},
        {"channel_1_f", 0, "=49.75"},
        {"channel_2_a", 0, kOutOfRange},
        {"channel_0_x", 0, kNotProvided},
        {"channel_0_A", 0, kNotProvided},
        {"channel_0_ab", 0, "=220.5"},
        {"xchannel_0_f", 0, "=50.25"},
        {"abc channel_1_c def", 0, "=232.5"},
        {"channel_1_2_a", 0, kNotProvided},
        {"channel_01_a", 0, "=230.5"},
        {"channel_0001_b", 0, "=231.5"},
        {"channel_0_", 0, kNotProvided},
        {"channel__a", 0, kNotProvided},
        {"channel_a_0", 0, kNotProvided},
        {"channel_-1_a", 0, kNotProvided},
        {"channel_0_\na", 0, kNotProvided},
        {"channel_0_\rchannel_1_b", 0, "=231.5"},
        {"channel_channel_1_a", 0, "=230.5"},
        {"channel_0_\xe4\xb8\xad", 0, kNotProvided},
        // numbers of any size are channels out of range, checked before the field
        {"channel_2147483648_a", 0, kOutOfRange},
        {"channel_4294967296_a", 0, kOutOfRange},
        {"channel_99999999999_a", 0, kOutOfRange},
        {"channel_18446744073709551616_a", 0, kOutOfRange},
        {"channel_99999999999_x", 0, kOutOfRange},
        {"channel_00000000000000000000000001_a", 0, "=230.5"},
        {"channel_" + std::string(100000, '9') + "_a", 0, kOutOfRange},
    };
    auto dev = two_channel_device();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key.size() > 60 ? c.key.substr(0, 60) + "..." : c.key);
        EXPECT_EQ(aged::at_age(*dev, c.age, [&] { return dev->Get_Value(0, c.key); }), c.outcome);
    }
}

TEST(AcValue, MegabyteKeysAreAnsweredAtOnce) {
    auto dev = two_channel_device();
    const std::size_t mb = 1u << 20;
    struct Case {
        std::string key;
        const char* outcome;
    };
    std::string repeated;
    while (repeated.size() < mb) repeated += "channel_";
    std::string digitsThenNoField = "channel_" + std::string(mb, '1');
    std::string manyCandidates;
    while (manyCandidates.size() < mb) manyCandidates += "channel_1_\n";
    const Case cases[] = {
        {"channel_" + std::string(mb, '0') + "1_b", "=231.5"},
        {"channel_" + std::string(mb, '7') + "_a", kOutOfRange},
        {repeated, kNotProvided},
        {digitsThenNoField, kNotProvided},
        {manyCandidates, kNotProvided},
        {manyCandidates + "channel_1_c", "=232.5"},
        {std::string(mb, 'x') + "channel_0_f", "=50.25"},
    };
    const auto start = std::chrono::steady_clock::now();
    for (const auto& c : cases) {
        EXPECT_EQ(aged::at_age(*dev, 0, [&] { return dev->Get_Value(0, c.key); }), c.outcome) << c.key.substr(0, 40);
    }
    // Linear scans of a few megabytes; generous for a sanitizer build on a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// The key scanner must find exactly what the regular expression
// "channel_(\d+)_(.+?)" finds when searched anywhere in the key.
TEST(AcValue, KeyScannerAgreesWithTheRegularExpression) {
    const std::regex pattern("channel_(\\d+)_(.+?)");
    // Pieces of keys, weighted so that matches and near misses are common: digits,
    // underscores, line breaks, NUL, multi-byte UTF-8 (U+2028 among them) and bytes
    // that are no UTF-8 at all.
    struct Piece {
        std::string text;
        double weight;
    };
    const std::vector<Piece> pieces = {
        {"channel_", 8},
        {"channel", 1},
        {"chan", 1},
        {"nel_1", 1},
        {"l_", 1},
        {"_", 8},
        {"__", 1},
        {"0", 3},
        {"1", 3},
        {"9", 3},
        {"42", 2},
        {"a", 2},
        {"f", 1},
        {"x", 1},
        {"C", 1},
        {" ", 1},
        {"\n", 2},
        {"\r", 2},
        {std::string(1, '\0'), 1},
        {"\xc3\xa9", 1},
        {"\xe4\xb8\xad", 1},
        {"\xe2\x80\xa8", 1},
        {"\xff", 1},
        {"\x80", 1},
    };
    std::vector<double> weights;
    for (const auto& p : pieces) weights.push_back(p.weight);
    std::mt19937 rng(20260101);
    std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
    int matches = 0;
    for (int i = 0; i < 30000; ++i) {
        // Every other key is built around a likely match, which the random pieces
        // around it and inside it may spoil.
        std::string key;
        const auto some = [&](int most) {
            const int n = std::uniform_int_distribution<int>(0, most)(rng);
            for (int j = 0; j < n; ++j) key += pieces[pick(rng)].text;
        };
        if (i % 2 == 0) {
            some(9);
        } else {
            some(3);
            key += "channel_";
            some(2);
            key += "_";
            some(3);
        }

        std::smatch m;
        const bool want = std::regex_search(key, m, pattern);
        zemp::ac::ChannelKey got;
        const bool have = zemp::ac::find_channel_key(key, got);
        ASSERT_EQ(have, want) << testing::PrintToString(key);
        if (!want) continue;
        ++matches;
        ASSERT_EQ(std::string(got.digits), m[1].str()) << testing::PrintToString(key);
        ASSERT_EQ(std::string(1, got.field), m[2].str()) << testing::PrintToString(key);
    }
    // The pieces must make matches common enough to mean something.
    EXPECT_GT(matches, 1000);
}

// ---- restore ----

std::vector<unsigned char> blob_of(std::size_t length, std::uint8_t count) {
    std::vector<unsigned char> b(length);
    for (std::size_t i = 0; i < length; ++i) b[i] = static_cast<unsigned char>(i * 7 + 1);
    if (length > 16) b[16] = count;
    return b;
}

// The whole state a restore may touch, as bytes.
std::vector<unsigned char> snapshot(const ZEMP_AC& dev) {
    std::vector<unsigned char> s = ac_test::record_bytes(dev);
    s.push_back(dev.dataReady_);
    return s;
}

TEST(AcRestore, TakesAWholeBlob) {
    ZEMP_AC dev;
    const auto b = blob_of(69, 1);
    EXPECT_EQ(dev.LoadFromCache(b.data(), 69), 1);
    EXPECT_TRUE(dev.dataReady_);
    ASSERT_EQ(dev.channels.size(), 1u);
    EXPECT_EQ(std::memcmp(zemp::bytes_of(dev.tele), b.data(), 33), 0);
    EXPECT_EQ(std::memcmp(&dev.channels[0], b.data() + 33, 36), 0);
    // Restored just now: fresh for queries.
    EXPECT_EQ(aged::outcome([&] { return dev.Get_Value(0, "ia"); }).front(), '=');

    // The text form takes the same bytes; two channels this time.
    const auto b2 = blob_of(105, 2);
    EXPECT_EQ(dev.LoadFromCache(std::string(b2.begin(), b2.end())), 1);
    ASSERT_EQ(dev.channels.size(), 2u);
    EXPECT_EQ(std::memcmp(&dev.channels[1], b2.data() + 69, 36), 0);
}

TEST(AcRestore, RefusedBlobLeavesTheDeviceAsItWas) {
    RecordingHost host;
    ScopedHostServices scope(host);
    struct Case {
        const char* name;
        std::size_t length;
        std::uint8_t count;
        int len;  // the length given; -1: the buffer's own
    };
    const Case cases[] = {
        {"header only", 33, 0, -1},         {"shorter than a header", 20, 0, -1}, {"one byte too many", 70, 1, -1},
        {"one channel for two", 69, 2, -1}, {"two channels for one", 105, 1, -1}, {"length negative", 69, 1, -69},
        {"length zero", 69, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A running device with two channels from the plant.
        auto dev = std::make_shared<ZEMP_AC>();
        const std::vector<std::uint8_t> analog =
            hex_bytes("02 | 08 98 08 98 08 98 13 88 00 | 08 98 08 98 08 98 13 88 00 | 00 64 00 C8 01 2C");
        ASSERT_EQ(dev->parse40_41(analog.data(), static_cast<int>(analog.size())), 25);
        const auto before = snapshot(*dev);

        const auto b = blob_of(c.length, c.count);
        EXPECT_EQ(dev->LoadFromCache(b.data(), c.len == -1 ? static_cast<int>(b.size()) : c.len), 0);
        EXPECT_EQ(snapshot(*dev), before);
        // The plant's next analog response with its real count is still taken.
        EXPECT_EQ(dev->parse40_41(analog.data(), static_cast<int>(analog.size())), 25);
    }
    ZEMP_AC dev;
    EXPECT_EQ(dev.LoadFromCache(nullptr, 69), 0);
    EXPECT_FALSE(dev.dataReady_);
}

// ---- settings ----

TEST(AcSettings, InitV) {
    struct Case {
        const char* config;
        float diffV, diffI;
    };
    const Case cases[] = {
        {R"({"data_id": 11, "appSetting": {"diff_v": "5", "diff_i": "2.5"}})", 5.0f, 2.5f},
        {R"({"data_id": 11, "appSetting": {"diff_v": 7, "diff_i": 0.5}})", 7.0f, 0.5f},
        {R"({"data_id": 11, "appSetting": {"diff_v": "abc", "diff_i": "3x"}})", 0.0f, 3.0f},
        {R"({"data_id": 11, "appSetting": {"diff_v": null}})", 20.0f, 20.0f},
        {R"({"data_id": 11, "appSetting": {"diff_i": "1e60"}})", 20.0f, HUGE_VALF},
        {R"({"data_id": 11, "appSetting": ["diff_v", "5"]})", 20.0f, 20.0f},
        {R"({"data_id": 11, "appSetting": "diff_v"})", 20.0f, 20.0f},
        {R"({"data_id": 11})", 20.0f, 20.0f},
        // a member with no text form counts as text that is not a number
        {R"({"data_id": 11, "appSetting": {"diff_v": {"x": 1}, "diff_i": [1]}})", 0.0f, 0.0f},
        {R"([1, 2])", 20.0f, 20.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        Json::Value config;
        std::string errors;
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        const std::string text = c.config;
        ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &config, &errors)) << errors;

        ZEMP_AC dev;
        EXPECT_TRUE(dev.InitV(nullptr, 11, config));
        EXPECT_EQ(dev.tele.data_id, 11u);
        EXPECT_EQ(dev.DataId(), 11u);
        EXPECT_EQ(dev.diff_v, c.diffV);
        EXPECT_EQ(dev.diff_i, c.diffI);
        EXPECT_FALSE(dev.dataReady_);
        EXPECT_EQ(dev.DeviceType(), "zemp-ac");
    }
}

}  // namespace
