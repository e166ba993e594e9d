// The records the plant's devices publish, each described once (record_layout.h):
// AC distribution unit 5257, DC distribution unit 5258, rectifier group 5259.
// Offsets are those of the published layout; the static_asserts below hold each
// description to its packed struct.
#pragma once

#include "ac/ac_records.h"
#include "dc/dc_records.h"
#include "rc/rc_records.h"
#include "records/record_layout.h"

namespace records {

namespace layout {

using T = Type;

// AC distribution unit: 33-byte header, then 36 bytes per input channel.
constexpr Field kAcHeader[] = {
    field(ZEMP_MEMBER(tele_c_zemp_ac, data_id), 0, T::U32),
    field(ZEMP_MEMBER(tele_c_zemp_ac, current_a), 4, T::F32).in("A").scaled(10).shown("Ia", 1),
    field(ZEMP_MEMBER(tele_c_zemp_ac, current_b), 8, T::F32).in("A").scaled(10).shown("Ib", 1),
    field(ZEMP_MEMBER(tele_c_zemp_ac, current_c), 12, T::F32).in("A").scaled(10).shown("Ic", 1),
    field(ZEMP_MEMBER(tele_c_zemp_ac, channel_count), 16, T::U8),
    field(ZEMP_MEMBER(tele_c_zemp_ac, airlock_count), 17, T::U8),
    field(ZEMP_MEMBER(tele_c_zemp_ac, airlock_state), 18, T::Bytes, 1).sized_by("airlock_count").shown("breaker"),
    field(ZEMP_MEMBER(tele_c_zemp_ac, switch_user_count), 19, T::U8),
    field(ZEMP_MEMBER(tele_c_zemp_ac, switch_user_state), 20, T::Bytes, 3).sized_by("switch_user_count"),
    field(ZEMP_MEMBER(tele_c_zemp_ac, current_a_alert), 23, T::U8),
    field(ZEMP_MEMBER(tele_c_zemp_ac, current_b_alert), 24, T::U8),
    field(ZEMP_MEMBER(tele_c_zemp_ac, current_c_alert), 25, T::U8),
    field(ZEMP_MEMBER(tele_c_zemp_ac, update_time), 26, T::Stamp).shown("at"),
};
// Offsets start again at 0 here, counted from the channel's own start. Channel k of a blob begins
// at 33 + 36 * k, so the second channel's frequency (k = 1) sits at 69 + 12 = 81. The scales
// differ: a received 5000 is 50.00 Hz, a received 2200 is 220.0 V.
constexpr Field kAcChannel[] = {
    field(ZEMP_MEMBER(tele_c_zemp_ac_channel, voltage_a), 0, T::F32).in("V").scaled(10).shown("Ua", 1),
    field(ZEMP_MEMBER(tele_c_zemp_ac_channel, voltage_b), 4, T::F32).in("V").scaled(10).shown("Ub", 1),
    field(ZEMP_MEMBER(tele_c_zemp_ac_channel, voltage_c), 8, T::F32).in("V").scaled(10).shown("Uc", 1),
    field(ZEMP_MEMBER(tele_c_zemp_ac_channel, frequency), 12, T::F32).in("Hz").scaled(100).shown("f", 2),
    field(ZEMP_MEMBER(tele_c_zemp_ac_channel, analog_user_count), 16, T::U8),
    field(ZEMP_MEMBER(tele_c_zemp_ac_channel, analog_user_value), 17, T::F32, 1)
        .scaled(10)
        .sized_by("analog_user_count")
        .shown("user", 1),
    field(ZEMP_MEMBER(tele_c_zemp_ac_channel, voltage_a_state), 21, T::U8),
    field(ZEMP_MEMBER(tele_c_zemp_ac_channel, voltage_b_state), 22, T::U8),
    field(ZEMP_MEMBER(tele_c_zemp_ac_channel, voltage_c_state), 23, T::U8),
    field(ZEMP_MEMBER(tele_c_zemp_ac_channel, frequency_state), 24, T::U8),
    field(ZEMP_MEMBER(tele_c_zemp_ac_channel, alarm_user_count), 25, T::U8),
    field(ZEMP_MEMBER(tele_c_zemp_ac_channel, alarm_user_state), 26, T::Bytes, 10).sized_by("alarm_user_count"),
};

// DC distribution unit: one 61-byte record. Its first and second value groups
// (m_values, n_values) take no bytes and are not described.
constexpr Field kDc[] = {
    field(ZEMP_MEMBER(tele_c_zemp_dc, data_id), 0, T::U32),
    field(ZEMP_MEMBER(tele_c_zemp_dc, dc_voltage), 4, T::F32).in("V").scaled(10).shown("U", 1),
    field(ZEMP_MEMBER(tele_c_zemp_dc, dc_current), 8, T::F32).in("A").scaled(1).shown("I", 1),
    field(ZEMP_MEMBER(tele_c_zemp_dc, dc_m), 12, T::U8),
    field(ZEMP_MEMBER(tele_c_zemp_dc, dc_n), 13, T::U8),
    field(ZEMP_MEMBER(tele_c_zemp_dc, p_count), 14, T::U8),
    field(ZEMP_MEMBER(tele_c_zemp_dc, user_p), 15, T::F32, 6).scaled(10).sized_by("p_count").shown("user", 1),
    field(ZEMP_MEMBER(tele_c_zemp_dc, dc_state), 39, T::U8),
    field(ZEMP_MEMBER(tele_c_zemp_dc, alert_m_count), 40, T::U8),
    field(ZEMP_MEMBER(tele_c_zemp_dc, alert_m), 41, T::Bytes, 2).sized_by("alert_m_count").shown("fuses"),
    field(ZEMP_MEMBER(tele_c_zemp_dc, alert_p_count), 43, T::U8),
    field(ZEMP_MEMBER(tele_c_zemp_dc, alert_p), 44, T::Bytes, 10).sized_by("alert_p_count"),
    field(ZEMP_MEMBER(tele_c_zemp_dc, update_time), 54, T::Stamp).shown("at"),
};

// Rectifier group: 61-byte header (with the AC and DC distribution parameters),
// then 19 bytes per module.
constexpr Field kRcHeader[] = {
    field(ZEMP_MEMBER(tele_c_zemp_rc, data_id), 0, T::U32),
    field(ZEMP_MEMBER(tele_c_zemp_rc, ac_param), 4, T::F32, 5).scaled(10).shown("AC param", 1),
    field(ZEMP_MEMBER(tele_c_zemp_rc, dc_param), 24, T::F32, 2).scaled(10).shown("DC param", 1),
    field(ZEMP_MEMBER(tele_c_zemp_rc, dc_user_count), 32, T::U8),
    // Eight 2-byte values, kept big-endian as received.
    field(ZEMP_MEMBER(tele_c_zemp_rc, dc_user_param), 33, T::Bytes, 16).sized_by("dc_user_count"),
    field(ZEMP_MEMBER(tele_c_zemp_rc, output_voltage), 49, T::F32).in("V").scaled(10).shown("U", 1),
    field(ZEMP_MEMBER(tele_c_zemp_rc, module_count), 53, T::U8),
    field(ZEMP_MEMBER(tele_c_zemp_rc, update_time), 54, T::Stamp).shown("at"),
};
// Module k of a blob begins at 61 + 19 * k. The two floats are scaled differently: a received 25
// is an output current of 25.0, a received 300 a user value of 30.0. switch_state names no count
// field because the module record has none for its three bytes.
constexpr Field kRcModule[] = {
    field(ZEMP_MEMBER(tele_c_zemp_rc_channel, output_current), 0, T::F32).in("A").scaled(1).shown("I", 1),
    field(ZEMP_MEMBER(tele_c_zemp_rc_channel, user_analog_count), 4, T::U8),
    field(ZEMP_MEMBER(tele_c_zemp_rc_channel, user_analog), 5, T::F32)
        .scaled(10)
        .sized_by("user_analog_count")
        .shown("user", 1),
    field(ZEMP_MEMBER(tele_c_zemp_rc_channel, switch_state), 9, T::Bytes, 3).shown("switch"),
    field(ZEMP_MEMBER(tele_c_zemp_rc_channel, user_status_count), 12, T::U8),
    field(ZEMP_MEMBER(tele_c_zemp_rc_channel, user_status), 13, T::U8).sized_by("user_status_count"),
    field(ZEMP_MEMBER(tele_c_zemp_rc_channel, fault_state), 14, T::U8).shown("fault"),
    field(ZEMP_MEMBER(tele_c_zemp_rc_channel, user_alarm_count), 15, T::U8),
    field(ZEMP_MEMBER(tele_c_zemp_rc_channel, user_alarm), 16, T::Bytes, 3).sized_by("user_alarm_count"),
};

}  // namespace layout

// The size comes from the struct, not from the field list, so agrees() has two independent figures
// to compare. The layout:: prefix is needed: without it the name would mean the record being
// defined, not its field array.
constexpr Record kAcHeader = record("tele_c_zemp_ac", sizeof(tele_c_zemp_ac), layout::kAcHeader);
constexpr Record kAcChannel = record("tele_c_zemp_ac_channel", sizeof(tele_c_zemp_ac_channel), layout::kAcChannel);
// As long as the rectifier header, 61 bytes, so a blob's length cannot tell a DC record from a
// rectifier group with no modules; the data id or the type text has to.
constexpr Record kDc = record("tele_c_zemp_dc", sizeof(tele_c_zemp_dc), layout::kDc);
constexpr Record kRcHeader = record("tele_c_zemp_rc", sizeof(tele_c_zemp_rc), layout::kRcHeader);
constexpr Record kRcModule = record("tele_c_zemp_rc_channel", sizeof(tele_c_zemp_rc_channel), layout::kRcModule);

// The records are held by address, so they must be defined above, at namespace scope. The DC row
// has neither unit nor unitCount: agrees() turns down either one without the other. The asserts
// below reach the rows by index, so a new row needs its own term there.
constexpr Blob kBlobs[] = {
    {5257, "zemp-ac", &kAcHeader, &kAcChannel, "channel_count", "channels", "channel"},
    {5258, "zemp-dc", &kDc, nullptr, nullptr, "", ""},
    {5259, "zemp-rc", &kRcHeader, &kRcModule, "module_count", "modules", "module"},
};

// The header's last field ends at 26 + 7 = 33 and the channel's at 26 + 10 = 36, the struct sizes.
// Moving, adding or resizing a member without changing its field row stops the build.
static_assert(agrees(kAcHeader) && agrees(kAcChannel), "the AC description disagrees with its records");
// user_p runs from 15 to 15 + 6 * 4 = 39, just where dc_state starts. m_values and n_values can be
// left out only while they take no bytes; otherwise the offsets after them no longer match.
static_assert(agrees(kDc), "the DC description disagrees with its record");
static_assert(agrees(kRcHeader) && agrees(kRcModule), "the rectifier description disagrees with its records");
// This picks the Blob overload, which goes over the records again and then looks up unitCount in
// the header. As the count is a U8, a blob has at most 255 unit records.
static_assert(agrees(kBlobs[0]) && agrees(kBlobs[1]) && agrees(kBlobs[2]), "a blob's unit count is not a byte");

// The blob published under a data id (5257, 5258, 5259), or nullptr.
constexpr const Blob* blob_for(int dataId) {
    // Taken by reference, so the address returned is that of the table row, which lives as long as
    // the program; the address of a copy would dangle.
    for (const Blob& b : kBlobs)
        if (b.dataId == dataId) return &b;
    // Callers must test the result before following header or unit, and then unit itself, which is
    // null for 5258.
    return nullptr;
}

// The blob a device of that type text publishes, or nullptr.
constexpr const Blob* blob_of_type(const char* deviceType) {
    // Compares characters, not pointers, so text built at run time matches too. The match is whole
    // and case-sensitive: "zemp-r" finds nothing. A null deviceType equals no row, as each row has
    // a text.
    for (const Blob& b : kBlobs)
        if (same_text(b.deviceType, deviceType)) return &b;
    return nullptr;
}

}  // namespace records
