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
#include "common/bytes.h"
#include "common/freshness.h"
#include "common/packed.h"
#include "common/round_work.h"
#include "framework/qor_device.h"
#include "framework/ttime.h"

namespace zemp::dc {

// Diagnostics of the DC decoders, as the field tools know them.
inline constexpr const char* kLogDcM = "PMBusPowerDC<TeleDC, RT_DC>:ProcotolError {} read dc_m is {}, MAX_M is {}";
inline constexpr const char* kLogDcN = "PMBusPowerDC<TeleDC, RT_DC>:ProcotolError {} read dc_n is {}, MAX_N is {}";
inline constexpr const char* kLogPCount =
    "PMBusPowerDC<TeleDC, RT_DC>:ProcotolError {} read p_count is {}, support user_p max is {}";
inline constexpr const char* kLogAnalogOverflow = "PMBusPowerAC:ProcotolError {} read 42_41 read overflow {} - {}";
inline constexpr const char* kLogAlertP = "PMBusPowerDC<TeleDC, RT_DC>:ProcotolError {} read 42_44 p is {},  alert_p is {}";
inline constexpr const char* kLogAlarmOverflow = "PMBusPowerAC:ProcotolError {} read 42_44 read overflow {} - {}";

// Fixed point: two bytes, unsigned 16-bit big-endian; voltages and values in
// tenths, the current as it stands.
struct FixedPoint {
    static constexpr int kWidth = 2;
    static float voltage(const unsigned char* p) { return fixed_value(p, 10.0f); }
    static float current(const unsigned char* p) { return static_cast<float>(be16(p)); }
    static float value(const unsigned char* p) { return fixed_value(p, 10.0f); }
    static bool no_value(const unsigned char* p) { return fixed_no_value(p); }
};

// Floating point: four bytes, a little-endian IEEE 754 single, no scaling.
struct FloatingPoint {
    static constexpr int kWidth = 4;
    static float voltage(const unsigned char* p) { return float_le(p); }
    static float current(const unsigned char* p) { return float_le(p); }
    static float value(const unsigned char* p) { return float_le(p); }
    static bool no_value(const unsigned char* p) { return float_no_value(p); }
};

// What the unit stores for a user-defined value it reported as absent.
inline constexpr float kAbsent = -0.1f;

// The DC alarms. The voltage alarms are active when dc_state holds the row's state;
// the fuse alarm is reported once per fuse, active on state 3.
inline constexpr AlarmRow kVoltageRows[] = {
    {3, "DC_0", "06008", "输出电压过低告警", "输出电压过低告警"},
    {3, "DC_1", "06009", "输出电压过高告警", "输出电压过高告警"},
};
inline constexpr unsigned char kVoltageActiveState[] = {1, 2};
static_assert(std::size(kVoltageRows) == std::size(kVoltageActiveState));

inline constexpr AlarmRow kFuseRows[] = {
    {1, "DC_3", "06001", "电池熔丝故障告警", "电池熔丝故障告警"},
};
inline constexpr unsigned char kFuseFault = 3;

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
        dataReady_ = true;
        lastUpdate_ = boost::posix_time::second_clock::local_time();
        return 1;
    }

    void RoundDone() override {
        const boost::posix_time::ptime now = boost::posix_time::second_clock::local_time();
        lastUpdate_ = now;
        zemp::stamp_update_time(tele, now);
        dataReady_ = true;

        // The round's bytes travel with the deferred work, so the history entry is
        // this round's record even if the next round decodes before the host runs it.
        zemp::InlineBlob<sizeof(Tele)> blob;
        std::memcpy(blob.bytes.data(), zemp::bytes_of(tele), sizeof(Tele));
        SendSP(PublishedId, blob.data(), blob.size(), false);

        alarmSeq_ = 1;
        const unsigned char state = tele.dc_state;
        for (std::size_t r = 0; r < std::size(zemp::dc::kVoltageRows); ++r)
            zemp::report(*this, voltageTexts_.at(0, r), state == zemp::dc::kVoltageActiveState[r]);
        if (tele.alert_m_count == Tele::ALERT_M_SIZE()) {
            for (std::size_t i = 0; i < fuseTexts_.units(); ++i)
                zemp::report(*this, fuseTexts_.at(i, 0), tele.alert_m.get(i) == zemp::dc::kFuseFault);
        }
        DoImpCheckAlert();

        zemp::hand_over_round(*this, std::move(blob));
    }

    bool InitV(QORVDevice* parent, unsigned int dataId, const Json::Value& config) override {
        tele.data_id = dataId;
        // Change thresholds of voltage and current between rounds; kept, not acted on.
        if (config.isObject() && config.isMember("appSetting") && config["appSetting"].isObject()) {
            const Json::Value& app = config["appSetting"];
            diff_v = zemp::dc::config_number(app["diff_v"], diff_v);
            diff_i = zemp::dc::config_number(app["diff_i"], diff_i);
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
        if (len >= 4) {
            std::printf("parse 42 41: %x %x %x %x\n", p[0], p[1], p[2], p[3]);
        } else {
            std::printf("parse 42 41:");
            for (int i = 0; i < len; ++i) std::printf(" %x", p[i]);
            std::printf("\n");
        }
        return decodeAnalog<zemp::dc::FloatingPoint>(p, len);
    }

    // DC alarm share: voltage state, m fuse states, p user-defined states, one byte
    // each; 3 + m + p bytes.
    //
    //   offset  00 01 02 03 04 05
    //           01 03 00 00 03 00
    //           st m  \fuses-/ p
    virtual int parse42_44(const unsigned char* p, int len) {
        using zemp::dc::kLogAlarmOverflow;
        zemp::ByteReader in(p, len);
        if (!in.fits(1)) return overflow(kLogAlarmOverflow, in.reach(1), len);
        tele.dc_state = in.u8();
        if (!in.fits(1)) return overflow(kLogAlarmOverflow, in.reach(1), len);
        tele.alert_m_count = in.u8();
        // More fuse states than there is room for are kept up to the room, silently.
        const unsigned char mc = tele.alert_m_count;
        int end = in.reach(mc);
        if (!takeStates(in, tele.alert_m, mc)) return overflow(kLogAlarmOverflow, end, len);

        if (!in.fits(1)) return overflow(kLogAlarmOverflow, in.reach(1), len);
        tele.alert_p_count = in.u8();
        const unsigned char pc = tele.alert_p_count;
        if (pc > Tele::ALERT_P_SIZE()) InfoLog(zemp::dc::kLogAlertP, dataId_, pc, Tele::ALERT_P_SIZE());
        end = in.reach(pc);
        if (!takeStates(in, tele.alert_p, pc)) return overflow(kLogAlarmOverflow, end, len);
        return in.pos();
    }

    virtual void DoImpCheckAlert() = 0;

    Tele tele{};  // zeroed until the first decode or restore
    std::string modelText_;
    float diff_v = 0.1f;
    float diff_i = 20.0f;

protected:
    // The DC analog share in either encoding:
    //   voltage, current, m, m values, n, n values, p, p user-defined values.
    // A count above its group's room is logged and its values stepped over; too many
    // user-defined values end the parse with the rest counted as consumed. Nothing
    // at or past `len` is read: a field that would lie there fails the parse.
    template <typename Enc>
    int decodeAnalog(const unsigned char* p, int len) {
        using zemp::dc::kLogAnalogOverflow;
        constexpr int W = Enc::kWidth;
        zemp::ByteReader in(p, len);

        if (!in.fits(W)) return overflow(kLogAnalogOverflow, in.reach(W), len);
        tele.dc_voltage = Enc::voltage(in.here());
        in.skip(W);
        if (!in.fits(W)) return overflow(kLogAnalogOverflow, in.reach(W), len);
        tele.dc_current = Enc::current(in.here());
        in.skip(W);

        if (!in.fits(1)) return overflow(kLogAnalogOverflow, in.reach(1), len);
        tele.dc_m = in.u8();
        if (!takeGroup<Enc>(in, tele.m_values, tele.dc_m, zemp::dc::kLogDcM, Tele::M_SIZE()))
            return overflow(kLogAnalogOverflow, in.reach(W * tele.dc_m), len);

        if (!in.fits(1)) return overflow(kLogAnalogOverflow, in.reach(1), len);
        tele.dc_n = in.u8();
        if (!takeGroup<Enc>(in, tele.n_values, tele.dc_n, zemp::dc::kLogDcN, Tele::N_SIZE()))
            return overflow(kLogAnalogOverflow, in.reach(W * tele.dc_n), len);

        if (!in.fits(1)) return overflow(kLogAnalogOverflow, in.reach(1), len);
        tele.p_count = in.u8();
        const unsigned char pc = tele.p_count;
        if (pc > Tele::P_SIZE()) {
            InfoLog(zemp::dc::kLogPCount, dataId_, pc, Tele::P_SIZE());
            return len;
        }
        const int end = in.reach(W * pc);
        for (unsigned i = 0; i < pc; ++i) {
            if (!in.fits(W)) return overflow(kLogAnalogOverflow, end, len);
            tele.user_p.set(i, Enc::no_value(in.here()) ? zemp::dc::kAbsent : Enc::value(in.here()));
            in.skip(W);
        }
        return in.pos();
    }

private:
    int overflow(const char* format, int reached, int len) const {
        InfoLog(format, dataId_, reached, len);
        return -1;
    }

    // A counted value group of the analog share: decoded when it fits the group's
    // room, otherwise logged and stepped over. False when its values pass `len`.
    template <typename Enc, typename Holder>
    bool takeGroup(zemp::ByteReader& in, Holder& group, unsigned char count, const char* tooMany, int room) {
        constexpr int W = Enc::kWidth;
        if (count > room) InfoLog(tooMany, dataId_, count, room);
        if (!in.fits(static_cast<long long>(W) * count)) return false;
        if (count <= room) {
            if constexpr (std::remove_const_t<Holder>::size() > 0) {
                for (unsigned i = 0; i < count; ++i) group.set(i, Enc::value(in.here() + W * i));
            } else {
                (void)group;
            }
        }
        in.skip(static_cast<long long>(W) * count);
        return true;
    }

    // `count` one-byte states: the first ones up to the holder's room are kept, all
    // are stepped over. False when they pass `len` (the states inside are kept).
    template <typename Holder>
    static bool takeStates(zemp::ByteReader& in, Holder& states, unsigned char count) {
        const std::size_t keep = std::min<std::size_t>(count, Holder::size());
        for (std::size_t i = 0; i < keep; ++i) {
            if (!in.fits(1)) return false;
            states.set(i, in.u8());
        }
        if (!in.fits(count - static_cast<long long>(keep))) return false;
        in.skip(count - static_cast<long long>(keep));
        return true;
    }

    void prepareAlarmTexts() {
        voltageTexts_.prepare(zemp::dc::kVoltageRows, std::size(zemp::dc::kVoltageRows), 1,
                              [](std::size_t) { return std::string(); });
        fuseTexts_.prepare(zemp::dc::kFuseRows, std::size(zemp::dc::kFuseRows),
                           static_cast<std::size_t>(Tele::ALERT_M_SIZE()),
                           [](std::size_t u) { return zemp::numbered("直流", u); });
    }

    zemp::AlarmTexts voltageTexts_;
    zemp::AlarmTexts fuseTexts_;
};
