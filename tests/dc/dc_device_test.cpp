// The DC unit as a device: its record at birth, configuration, value queries,
// restore from a stored blob and the order of its virtual operations.
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "common/packed.h"
#include "dc/zemp_dc.h"
#include "testhost/recording_host.h"
#include "tests/support/aged.h"
#include "tests/support/slots.h"

namespace {

// The bytes are taken from the record as it lies in memory, so comparisons cover every field at
// its offset. The vector is a copy, and later changes to the record do not reach it.
std::vector<unsigned char> record_bytes(const tele_c_zemp_dc& rec) {
    const unsigned char* b = zemp::bytes_of(rec);
    return std::vector<unsigned char>(b, b + sizeof rec);
}

TEST(DcDevice, StartsWithAZeroedRecordWhateverTheMemoryHeld) {
    // Built over dirty memory, so that a record left uninitialised would show.
    alignas(ZEMP_DC) unsigned char storage[sizeof(ZEMP_DC)];
    for (int form = 0; form < 2; ++form) {
        // Dirtied again on each pass: the first device has left its zeroed record in this storage,
        // and the second constructor would otherwise pass without clearing anything.
        std::memset(storage, 0xA5, sizeof storage);
        ZEMP_DC* dev = form == 0 ? new (storage) ZEMP_DC() : new (storage) ZEMP_DC(std::string("ZEMP"));
        // Comparing vectors compares lengths too, so this also holds the record to 61 bytes; a
        // padded or widened struct fails here even when all its bytes are zero.
        EXPECT_EQ(record_bytes(dev->tele), std::vector<unsigned char>(61, 0)) << "form " << form;
        EXPECT_EQ(dev->DeviceType(), "zemp-dc");
        // Placement new has no matching delete, so the destructor is called by hand before the
        // storage is overwritten for the next form.
        dev->~ZEMP_DC();
    }
}

TEST(DcDevice, InitVStoresTheDataIdAndTakesThresholdsAsNumbersOrText) {
    struct Case {
        const char* config;
        float diff_v, diff_i;
    };
    // A threshold is taken from a number or from text that reads as one. Where it is absent, is a
    // word or an array, or where appSetting or the whole configuration is not an object, the
    // defaults 0.1 and 20 stand and InitV still returns true.
    const Case cases[] = {
        {R"({"data_id": 21})", 0.1f, 20.0f},
        {R"({"data_id": 21, "appSetting": {"diff_v": 0.5, "diff_i": 3}})", 0.5f, 3.0f},
        {R"({"data_id": 21, "appSetting": {"diff_v": "0.25", "diff_i": "7"}})", 0.25f, 7.0f},
        {R"({"data_id": 21, "appSetting": {"diff_v": "high", "diff_i": [1]}})", 0.1f, 20.0f},
        {R"({"data_id": 21, "appSetting": 5})", 0.1f, 20.0f},
        {R"(17)", 0.1f, 20.0f},
    };
    for (const Case& c : cases) {
        Json::Value config;
        ASSERT_TRUE(Json::Reader().parse(c.config, config)) << c.config;
        // A new unit for each row, since thresholds kept from the row before could pass for
        // defaults or hide them.
        ZEMP_DC dev("ZEMP");
        EXPECT_TRUE(dev.InitV(nullptr, 21, config)) << c.config;
        // The id comes from InitV's second argument: the row whose configuration is the bare
        // number 17 has no data_id and still expects 21.
        EXPECT_EQ(dev.tele.data_id, 21u) << c.config;
        EXPECT_EQ(dev.DataId(), 21u) << c.config;
        EXPECT_FLOAT_EQ(dev.diff_v, c.diff_v) << c.config;
        EXPECT_FLOAT_EQ(dev.diff_i, c.diff_i) << c.config;
    }
}

TEST(DcDevice, ValueQueries) {
    struct Case {
        bool ready;
        long age;
        const char* key;
        const char* outcome;
    };
    // The rows fix the order of the checks: readiness, then age, then key. Age 60 still answers
    // and 61 does not, and a negative age counts as fresh. Keys must match exactly, so "V", "v "
    // and "ia" fail, with the same text as a unit that is not ready.
    const Case cases[] = {
        {false, 0, "v", "数据未就绪"}, {false, 0, "x", "数据未就绪"}, {true, 0, "v", "=54.5"},
        {true, 0, "i", "=42"},         {true, 60, "v", "=54.5"},      {true, 61, "v", "数据已超时"},
        {true, 61, "i", "数据已超时"}, {true, 61, "x", "数据已超时"},  // freshness before the key
        {true, -30, "i", "=42"},                                       // clock set back
        {true, 0, "V", "数据未就绪"},  {true, 0, "v ", "数据未就绪"}, {true, 0, "", "数据未就绪"},
        {true, 0, "ia", "数据未就绪"},
    };
    for (const Case& c : cases) {
        ZEMP_DC dev;
        // Both values are exact in binary floating point, so the expected text carries no rounding
        // digits.
        dev.tele.dc_voltage = 54.5f;
        dev.tele.dc_current = 42.0f;
        dev.dataReady_ = c.ready;
        const std::string out = aged::at_age(dev, c.age, [&] { return dev.Get_Value(0, c.key); });
        EXPECT_EQ(out, c.outcome) << "ready " << c.ready << " age " << c.age << " key '" << c.key << "'";
    }
}

TEST(DcDevice, RestoresOnlyFromABlobOfOneWholeRecord) {
    RecordingHost host;
    ScopedHostServices scope(host);

    tele_c_zemp_dc stored{};
    // Differs from the 21 given to InitV below, so that the comparison after a restore shows which
    // of the two ids survived.
    stored.data_id = 99;
    stored.dc_voltage = 53.5f;
    stored.dc_current = 12.0f;
    stored.p_count = 6;
    stored.user_p.set(5, -0.1f);
    stored.alert_m_count = 2;
    stored.alert_m[1] = 3;
    const unsigned char stamp[7] = {0xEA, 0x07, 12, 18, 10, 30, 5};
    std::memcpy(stored.update_time, stamp, sizeof stamp);
    const std::vector<unsigned char> blob = record_bytes(stored);

    for (int length : {60, 61, 62}) {
        for (bool asText : {false, true}) {
            auto dev = std::make_shared<ZEMP_DC>("ZEMP");
            dev->InitV(nullptr, 21, Json::Value());
            // Taken after InitV, so it already holds data id 21; a refused blob must leave that in
            // place as well.
            const std::vector<unsigned char> before = record_bytes(dev->tele);
            std::vector<unsigned char> given = blob;
            // Length 60 loses the last byte and 62 gains one 0x5A. The longer blob still begins
            // with a whole valid record, so only its length can be the reason for refusing it.
            given.resize(static_cast<std::size_t>(length), 0x5A);
            // The string is built from a range and not from a C string, so the zero bytes inside
            // the record do not end it early.
            const int r = asText ? dev->LoadFromCache(std::string(given.begin(), given.end()))
                                 : dev->LoadFromCache(given.data(), length);
            const std::string what = std::to_string(length) + (asText ? " as text" : " as bytes");
            if (length == 61) {
                EXPECT_EQ(r, 1) << what;
                EXPECT_EQ(record_bytes(dev->tele), blob) << what;  // the stored data id, not InitV's
                EXPECT_TRUE(dev->dataReady_) << what;
                // No round has run on this unit, so the restore alone must make the value both
                // ready and fresh enough to be answered.
                EXPECT_EQ(aged::outcome([&] { return dev->Get_Value(0, "v"); }), "=53.5") << what;
                EXPECT_EQ(aged::outcome([&] { return dev->Get_Value(0, "i"); }), "=12") << what;
            } else {
                EXPECT_EQ(r, 0) << what;
                EXPECT_EQ(record_bytes(dev->tele), before) << what;
                EXPECT_FALSE(dev->dataReady_) << what;
                EXPECT_EQ(aged::outcome([&] { return dev->Get_Value(0, "v"); }), "数据未就绪") << what;
            }
        }
    }
    // A restore publishes nothing: the blob goes out with the next completed round.
    EXPECT_TRUE(host.calls.empty());
}

TEST(DcDevice, SlotOrder) {
    using Dc = PMBusPowerDC<tele_c_zemp_dc, 5258>;
    using LoadBytes = int (Dc::*)(const unsigned char*, int);
    // Callers reach a virtual function by its position, so adding, removing or moving one shifts
    // those after it and fails a row here. The cast picks one LoadFromCache overload, whose
    // address would otherwise be ambiguous. The two ZEMP_DC rows expect the slots of the base
    // functions, 31 and 33: an override reuses the slot, while a function with a changed signature
    // would get a new one.
    const slots::Row rows[] = {
        {"Get_Value", slots::slot_of(&Dc::Get_Value), 0},
        {"LoadFromCache(bytes)", slots::slot_of(static_cast<LoadBytes>(&Dc::LoadFromCache)), 2},
        {"RoundDone", slots::slot_of(&Dc::RoundDone), 6},
        {"InitV", slots::slot_of(&Dc::InitV), 11},
        {"parse42_41", slots::slot_of(&Dc::parse42_41), 31},
        {"parse42_44", slots::slot_of(&Dc::parse42_44), 32},
        {"DoImpCheckAlert", slots::slot_of(&Dc::DoImpCheckAlert), 33},
        {"ZEMP_DC::parse42_41", slots::slot_of(&ZEMP_DC::parse42_41), 31},
        {"ZEMP_DC::DoImpCheckAlert", slots::slot_of(&ZEMP_DC::DoImpCheckAlert), 33},
    };
    for (const auto& r : rows) EXPECT_EQ(r.slot, r.expected) << r.name;
}

}  // namespace
