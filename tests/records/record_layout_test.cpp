// Each record description against its packed struct: the check that ties them
// refuses a description that slips, and a blob built member by member reads back
// through every description as it was written.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "records/plant_records.h"

namespace {

using records::Field;
using records::field;
using records::Type;

#pragma pack(push, 1)
// Packed, the members lie at 0, 1 and 9 and the struct is 12 bytes long (1 + 8 + 3). Without the
// packing v would be aligned and the offsets in kGood would no longer hold.
struct Probe {
    std::uint8_t n;
    float v[2];  // unaligned: offset 1
    std::uint8_t tail[3];
};
#pragma pack(pop)

constexpr Field kGood[] = {
    field(ZEMP_MEMBER(Probe, n), 0, Type::U8),
    field(ZEMP_MEMBER(Probe, v), 1, Type::F32, 2).sized_by("n"),
    field(ZEMP_MEMBER(Probe, tail), 9, Type::Bytes, 3),
};
// Each case spoils one thing in a fresh copy of kGood, so a refusal can be put down to that
// change. The accepted description comes first: without it, a check that refused everything would
// pass.
TEST(RecordDescription, TheTieRefusesADescriptionThatDisagreesWithItsStruct) {
    static_assert(records::agrees(records::record("Probe", sizeof(Probe), kGood)));
    const struct {
        const char* what;
        std::function<void(std::vector<Field>&)> spoil;
    } cases[] = {
        {"a field at the wrong offset", [](std::vector<Field>& f) { f[1].offset = 2; }},
        {"a group shorter than its member", [](std::vector<Field>& f) { f[1].count = 1; }},
        {"a type wider than its member", [](std::vector<Field>& f) { f[0].type = Type::U32; }},
        {"the last member not described", [](std::vector<Field>& f) { f.pop_back(); }},
        {"a count field the record lacks", [](std::vector<Field>& f) { f[1].sizedBy = "count"; }},
        {"a count field that is not a byte", [](std::vector<Field>& f) { f[2].sizedBy = "v"; }},
    };
    for (const auto& c : cases) {
        std::vector<Field> fields(std::begin(kGood), std::end(kGood));
        c.spoil(fields);
        EXPECT_FALSE(records::agrees(records::Record{"Probe", sizeof(Probe), fields.data(), fields.size()})) << c.what;
    }

    // The same good record serves as header and unit, so neither gives a reason to refuse. What
    // remains is the count field: tail is Type::Bytes, three bytes wide, and cannot be a unit
    // count.
    const records::Record good = records::record("Probe", sizeof(Probe), kGood);
    EXPECT_FALSE(records::agrees(records::Blob{1, "probe", &good, &good, "tail", "probes", "probe"}))
        << "a unit count that is not a byte";
}

// A packed struct filled member by member, with what a reader of its bytes must
// find under each member's name. Scalars are set by name; groups are copied in
// at the member's own offset.
template <typename S>
struct Built {
    S s{};
    std::map<std::string, std::vector<double>> want;

    // Writes the values back to back from offset, sizeof(T) apart, and appends them to want under
    // name. T must be the member's element type and the values must fit in the member, as the
    // length is not checked here. memcpy is used because a packed member may start at an unaligned
    // address.
    template <typename T>
    void group(const char* name, std::size_t offset, std::initializer_list<T> values) {
        unsigned char* p = reinterpret_cast<unsigned char*>(&s) + offset;
        for (T v : values) {
            std::memcpy(p, &v, sizeof v);
            p += sizeof v;
            want[name].push_back(static_cast<double>(v));
        }
    }
    const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(&s); }
};

// The expected value is read from the member after the assignment, so it has been through the
// member's type and is compared as stored. The member's spelling becomes the key in want and must
// match the name in the description.
#define SET(b, member, value)                                    \
    do {                                                         \
        (b).s.member = (value);                                  \
        (b).want[#member] = {static_cast<double>((b).s.member)}; \
    } while (0)
#define GROUP(b, T, member, ...) (b).template group<T>(#member, offsetof(decltype((b).s), member), {__VA_ARGS__})

// The value of a described field in a record's bytes, read as the description says.
std::vector<double> read(const Field& f, const unsigned char* record) {
    const unsigned char* p = record + f.offset;
    std::vector<double> out;
    // How many values come back depends on the type: one for U8 and U32, f.count for F32, one per
    // byte for Bytes and Stamp. The count field a group is sized by is not consulted, so groups
    // are read at their full described length.
    switch (f.type) {
        case Type::U8: out.push_back(p[0]); break;
        // Least significant byte first: 0D 0C 0B 0A gives 0x0A0B0C0D. The top byte is made
        // unsigned before the shift, since a byte of 0x80 or more shifted by 24 would not fit in
        // an int.
        case Type::U32: out.push_back(p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24); break;
        case Type::F32:
            for (std::size_t k = 0; k < f.count; ++k) {
                float v;
                std::memcpy(&v, p + 4 * k, 4);
                out.push_back(v);
            }
            break;
        case Type::Bytes:
        case Type::Stamp: out.assign(p, p + f.width()); break;
    }
    return out;
}

// Every described field reads back what was set, and every member set is described.
template <typename S>
void expect_reads_back(const records::Record& r, const Built<S>& b, const unsigned char* bytes) {
    SCOPED_TRACE(r.name);
    ASSERT_EQ(r.size, sizeof(S));
    std::size_t described = 0;
    for (const Field& f : r) {
        const auto it = b.want.find(f.name);
        if (it == b.want.end()) {
            ADD_FAILURE() << f.name << " is described but was not set";
            continue;
        }
        ++described;
        EXPECT_EQ(read(f, bytes), it->second) << f.name;
    }
    // The loop finds described fields that were not set; this count finds the reverse. With 14
    // names in want and 13 of them matched, one member was set that the description leaves out.
    EXPECT_EQ(described, b.want.size()) << "a member set is not described";
}

// k sets the units apart: voltage_a is 220.5 in unit 0 and 221.5 in unit 1, so reading the wrong
// unit shows. In unit 0 no two values are equal, which also exposes two fields that were swapped.
Built<tele_c_zemp_ac_channel> ac_channel(int k) {
    Built<tele_c_zemp_ac_channel> c;
    SET(c, voltage_a, 220.5f + k);
    SET(c, voltage_b, 221.5f + k);
    SET(c, voltage_c, 222.5f + k);
    SET(c, frequency, 49.75f + k);
    SET(c, analog_user_count, 1 + k);
    GROUP(c, float, analog_user_value, 25.25f + k);
    SET(c, voltage_a_state, 2 + k);
    SET(c, voltage_b_state, 3 + k);
    SET(c, voltage_c_state, 4 + k);
    SET(c, frequency_state, 5 + k);
    SET(c, alarm_user_count, 10 + k);
    GROUP(c, std::uint8_t, alarm_user_state, 11, 12, 13, 14, 15, 16, 17, 18, 19, static_cast<std::uint8_t>(20 + k));
    return c;
}

// The counts are just values to be found again and need not agree with the groups:
// user_alarm_count is 8 in module 0 while three alarms are set.
Built<tele_c_zemp_rc_channel> rc_module(int k) {
    Built<tele_c_zemp_rc_channel> m;
    SET(m, output_current, 25.0f + k);
    SET(m, user_analog_count, 1 + k);
    SET(m, user_analog, 30.5f + k);
    GROUP(m, std::uint8_t, switch_state, 2, 3, static_cast<std::uint8_t>(4 + k));
    SET(m, user_status_count, 5 + k);
    SET(m, user_status, 6 + k);
    SET(m, fault_state, 7 + k);
    SET(m, user_alarm_count, 8 + k);
    GROUP(m, std::uint8_t, user_alarm, 9, 10, static_cast<std::uint8_t>(11 + k));
    return m;
}

// Header and units one after the other, as the devices publish them.
template <typename H, typename U>
std::vector<unsigned char> blob_of(const Built<H>& h, const std::vector<Built<U>>& units) {
    std::vector<unsigned char> b(h.bytes(), h.bytes() + sizeof(H));
    for (const Built<U>& u : units) b.insert(b.end(), u.bytes(), u.bytes() + sizeof(U));
    return b;
}

// The header's count field must have been set to units.size(), because the byte that
// blob->unitCount names is compared with it: two channels go with a channel_count of 2.
template <typename H, typename U>
void expect_blob_reads_back(int dataId, const Built<H>& h, const std::vector<Built<U>>& units) {
    const records::Blob* blob = records::blob_for(dataId);
    ASSERT_NE(blob, nullptr);
    ASSERT_NE(blob->unit, nullptr);
    const std::vector<unsigned char> bytes = blob_of(h, units);
    expect_reads_back(*blob->header, h, bytes.data());
    EXPECT_EQ(read(records::field_of(*blob->header, blob->unitCount), bytes.data()),
              std::vector<double>{static_cast<double>(units.size())});
    for (std::size_t k = 0; k < units.size(); ++k)
        expect_reads_back(*blob->unit, units[k], bytes.data() + blob->header->size + k * blob->unit->size);
}

const std::initializer_list<std::uint8_t> kStamp = {0xEA, 0x07, 12, 18, 11, 44, 9};

TEST(RecordDescription, AnAcBlobBuiltMemberByMemberReadsBack) {
    Built<tele_c_zemp_ac> h;
    // Four different bytes, so a wrong byte order shows. The description is looked up by the 5257
    // passed below, not by this value.
    SET(h, data_id, 0x0A0B0C0Du);
    SET(h, current_a, 10.5f);
    SET(h, current_b, 32.0f);
    SET(h, current_c, 11.25f);
    SET(h, channel_count, 2);
    SET(h, airlock_count, 1);
    GROUP(h, std::uint8_t, airlock_state, 3);
    SET(h, switch_user_count, 3);
    GROUP(h, std::uint8_t, switch_user_state, 4, 5, 6);
    SET(h, current_a_alert, 7);
    SET(h, current_b_alert, 8);
    SET(h, current_c_alert, 9);
    h.group<std::uint8_t>("update_time", offsetof(tele_c_zemp_ac, update_time), kStamp);
    expect_blob_reads_back(5257, h, std::vector<Built<tele_c_zemp_ac_channel>>{ac_channel(0), ac_channel(1)});
}

// This record has no units, so it cannot go through expect_blob_reads_back, which requires a unit
// description; the struct's own bytes are the whole blob.
TEST(RecordDescription, ADcBlobBuiltMemberByMemberReadsBack) {
    Built<tele_c_zemp_dc> d;
    SET(d, data_id, 0x15161718u);
    SET(d, dc_voltage, 53.5f);
    SET(d, dc_current, 120.0f);
    SET(d, dc_m, 1);
    SET(d, dc_n, 2);
    SET(d, p_count, 6);
    // -0.1f has no exact binary form, yet an exact comparison works: both sides widen the same
    // stored float to double.
    GROUP(d, float, user_p, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f, -0.1f);
    SET(d, dc_state, 3);
    SET(d, alert_m_count, 2);
    GROUP(d, std::uint8_t, alert_m, 4, 5);
    SET(d, alert_p_count, 10);
    GROUP(d, std::uint8_t, alert_p, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20);
    d.group<std::uint8_t>("update_time", offsetof(tele_c_zemp_dc, update_time), kStamp);

    const records::Blob* blob = records::blob_for(5258);
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(blob->unit, nullptr);
    expect_reads_back(*blob->header, d, d.bytes());
}

TEST(RecordDescription, ARectifierBlobBuiltMemberByMemberReadsBack) {
    Built<tele_c_zemp_rc> h;
    SET(h, data_id, 0x01020304u);
    GROUP(h, float, ac_param, 285.0f, 187.0f, 55.0f, 45.0f, 100.0f);
    GROUP(h, float, dc_param, 57.5f, 43.25f);
    SET(h, dc_user_count, 8);
    GROUP(h, std::uint8_t, dc_user_param, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
    SET(h, output_voltage, 53.5f);
    SET(h, module_count, 2);
    h.group<std::uint8_t>("update_time", offsetof(tele_c_zemp_rc, update_time), kStamp);
    expect_blob_reads_back(5259, h, std::vector<Built<tele_c_zemp_rc_channel>>{rc_module(0), rc_module(1)});
}

}  // namespace
