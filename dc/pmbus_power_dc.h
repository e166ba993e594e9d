// A DC distribution unit of the power plant: its record, value queries, restore from
// a stored blob, the decoders of its share of the DC analog and alarm responses, and
// the end of a polling round (publication, alarms, deferred threshold work).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <type_traits>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <json/value.h>

#include "common/alarm_table.h"
#include "common/blob.h"
#include "common/config_keys.h"
#include "common/encoding.h"
#include "common/freshness.h"
#include "common/packed.h"
#include "common/reader.h"
#include "common/round_work.h"
#include "dc/dc_alarms.h"
#include "dc/dc_log_texts.h"
#include "framework/qor_device.h"
#include "framework/ttime.h"

namespace zemp::dc {

// What the unit stores for a user-defined value it reported as absent.
inline constexpr float kAbsent = -0.1f;

// A number from the configuration, given as a number or as text; `fallback` when
// it is missing or not a number.
inline float config_number(const Json::Value& v, float fallback) {
    if (v.isNumeric()) return v.asFloat();
    if (v.isString()) {
        const std::string s = v.asString();
        char* end = nullptr;
        const float f = std::strtof(s.c_str(), &end);
        if (end != s.c_str() && std::isfinite(f)) return f;
    }
    return fallback;
}

}  // namespace zemp::dc

// The data id under which the record is published is a template argument; it is
// named apart from the device's own DataId(), which a member of the host base owns.
template <typename Tele, int PublishedId>
class PMBusPowerDC : public QORSPDevice {
public:
    static constexpr int kPublishedId = PublishedId;

    PMBusPowerDC() { prepareAlarmTexts(); }
    explicit PMBusPowerDC(const std::string& model) : modelText_(model) { prepareAlarmTexts(); }

    float Get_Value(unsigned int /*dataId*/, const std::string& key) const override {
        zemp::require_fresh(*this);
        if (key == "v") return tele.dc_voltage;
        if (key == "i") return tele.dc_current;
        throw std::out_of_range(zemp::kNotReady);
    }

    using VDeviceInterface::LoadFromCache;
    // Takes a stored blob of exactly one record, data id and time stamp included.
    int LoadFromCache(const unsigned char* bytes, int len) override {
        if (bytes == nullptr || len != static_cast<int>(sizeof(Tele))) return 0;
        std::memcpy(zemp::bytes_of(tele), bytes, sizeof(Tele));
        zemp::mark_restored(*this);
        return 1;
    }

    void RoundDone() override {
        // A buffer that no pending work still holds: the history entry is this
        // round's record even if the next round decodes before the host runs it.
        zemp::publish_round(*this, blob, PublishedId, tele);

        voltageAlarms_.report(*this, 1, 0, zemp::bytes_of(tele));
        if (zemp::dc::kFuseAlarmsChecked.holds(zemp::bytes_of(tele))) {
            for (std::size_t i = 0; i < kFuses; ++i) fuseAlarms_.report(*this, kFuses, i, zemp::dc::fuse_unit(tele, i));
        }
        DoImpCheckAlert();

        zemp::hand_over_round(*this, blob.lease());
    }

    bool InitV(QORVDevice* parent, unsigned int dataId, const Json::Value& config) override {
        tele.data_id = dataId;
        // Change thresholds of voltage and current between rounds; kept, not acted on.
        if (config.isObject() && config.isMember(zemp::config::kAppSetting) &&
            config[zemp::config::kAppSetting].isObject()) {
            const Json::Value& app = config[zemp::config::kAppSetting];
            diff_v = zemp::dc::config_number(app[zemp::config::kDiffV], diff_v);
            diff_i = zemp::dc::config_number(app[zemp::config::kDiffI], diff_i);
        }
        return QORVDevice::InitV(parent, dataId, config);
    }

    // Floating-point DC analog share: the fixed-point layout with every value in
    // four bytes (a little-endian single, unscaled); 11 + 4m + 4n + 4p bytes.
    //
    //   offset  00 01 02 03 04 05 06 07 08 09 0A
    //           00 00 58 42 00 00 28 42 00 00 00
    //           \-- 54.0 -/ \-- 42.0 -/ m  n  p
    //
    // Traces its first four bytes on standard output (fewer when the share is
    // shorter: nothing past the share is read).
    virtual int parse42_41(const unsigned char* p, int len) {
        std::fputs(zemp::dc::log::kTraceAnalog, stdout);
        for (int i = 0; i < len && i < 4; ++i) std::printf(zemp::dc::log::kTraceAnalogByte, p[i]);
        std::fputc('\n', stdout);
        return walk_analog<zemp::FloatingPoint>(p, len);
    }

    // DC alarm share: voltage state, m fuse states, p user-defined states, one byte
    // each; 3 + m + p bytes.
    //
    //   offset  00 01 02 03 04 05
    //           01 03 00 00 03 00
    //           st m  \fuses-/ p
    virtual int parse42_44(const unsigned char* p, int len) {
        zemp::BoundedReader r(p, len, zemp::dc::log::kAlarmOverflow);
        r.u8(tele.dc_state);
        r.u8(tele.alert_m_count);
        if (!r) return r.end(*this);
        // More fuse states than there is room for are kept up to the room, silently.
        take_states(r, tele.alert_m, tele.alert_m_count);
        r.u8(tele.alert_p_count);
        if (!r) return r.end(*this);
        // As with the user-defined values: the states this answer does not fill are zero.
        std::memset(tele.alert_p, 0, sizeof tele.alert_p);
        const unsigned char pc = tele.alert_p_count;
        if (pc > Tele::ALERT_P_SIZE()) InfoLog(zemp::dc::log::kAlertP, dataId_, pc, Tele::ALERT_P_SIZE());
        take_states(r, tele.alert_p, pc);
        return r.end(*this);
    }

    virtual void DoImpCheckAlert() = 0;

    Tele tele{};  // zeroed until the first decode or restore
    std::string modelText_;
    float diff_v = 0.1f;
    float diff_i = 20.0f;
    // Publication buffers; the current one holds the last round's blob.
    zemp::BlobPool blob;

protected:
    // The DC analog share in either encoding:
    //   voltage (scale 10), current (taken as it stands), m, m values, n, n values,
    //   p, p user-defined values (scale 10; -0.1 where marked absent).
    // A count above its group's room is logged and its values stepped over. Too
    // many user-defined values are logged and left unread (user_p is zero then):
    // the unit's share is stepped over when it lies within `len`, so that the next
    // unit finds its own share; otherwise the rest counts as consumed.
    // Nothing at or past `len` is read: a field that would lie there fails the
    // parse.
    template <typename Enc>
    int walk_analog(const unsigned char* p, int len) {
        constexpr long long W = Enc::kWidth;
        zemp::BoundedReader r(p, len, zemp::dc::log::kAnalogOverflow);
        r.value<Enc>(ZEMP_FIELD(tele, dc_voltage), 10.0f);
        r.value<Enc>(ZEMP_FIELD(tele, dc_current), 1.0f);
        r.u8(tele.dc_m);
        if (!r) return r.end(*this);
        take_group<Enc>(r, tele.m_values, tele.dc_m, zemp::dc::log::kDcM, Tele::M_SIZE());
        r.u8(tele.dc_n);
        if (!r) return r.end(*this);
        take_group<Enc>(r, tele.n_values, tele.dc_n, zemp::dc::log::kDcN, Tele::N_SIZE());
        r.u8(tele.p_count);
        if (!r) return r.end(*this);
        // The user-defined values are this answer's or none: entries it does not
        // fill are zero, not an earlier answer's beside the new count.
        for (std::size_t i = 0; i < tele.user_p.size(); ++i) tele.user_p.set(i, 0.0f);
        const unsigned char pc = tele.p_count;
        if (pc > Tele::P_SIZE()) {
            InfoLog(zemp::dc::log::kPCount, dataId_, pc, Tele::P_SIZE());
            r.step(W * pc);
            return r.pos() <= len ? r.pos() : len;
        }
        r.group(W * pc);
        for (unsigned i = 0; i < pc; ++i) r.value<Enc>(tele.user_p.ref(i), 10.0f, zemp::dc::kAbsent);
        return r.end(*this);
    }

private:
    static_assert(std::is_same_v<Tele, tele_c_zemp_dc>, "the DC alarm tables read this record");

    // A counted value group of the analog share: decoded when it fits the group's
    // room, otherwise logged and stepped over; taken whole or not at all.
    template <typename Enc, typename Group>
    void take_group(zemp::BoundedReader& r, Group& group, unsigned char count, const char* tooMany, int room) {
        const long long bytes = static_cast<long long>(Enc::kWidth) * count;
        if (count > room) InfoLog(tooMany, dataId_, count, room);
        r.need(bytes);
        if (count <= room) {
            if constexpr (std::remove_const_t<Group>::size() > 0) {
                for (unsigned i = 0; i < count; ++i) r.value<Enc>(group.ref(i), 10.0f);
            } else {
                (void)group;
            }
        } else {
            r.skip(bytes);
        }
    }

    // `count` one-byte states, one by one: the first ones up to the room are kept,
    // all are stepped over. A state past the end reports the group's end.
    template <std::size_t N>
    static void take_states(zemp::BoundedReader& r, std::uint8_t (&states)[N], unsigned char count) {
        const std::size_t keep = std::min<std::size_t>(count, N);
        r.group(count);
        for (std::size_t i = 0; i < keep; ++i) r.u8(states[i]);
        r.skip(static_cast<long long>(count) - static_cast<long long>(keep));
    }

    static constexpr std::size_t kFuses = Tele::ALERT_M_SIZE();

    // Built here rather than in the first round: the texts never depend on a count.
    void prepareAlarmTexts() {
        voltageAlarms_.prepare(1);
        fuseAlarms_.prepare(kFuses);
    }

    zemp::AlarmTable voltageAlarms_{zemp::dc::kVoltageAlarms, zemp::no_label};
    zemp::AlarmTable fuseAlarms_{zemp::dc::kFuseAlarms, zemp::dc::fuse_label};
};
