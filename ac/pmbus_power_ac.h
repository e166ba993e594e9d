// The AC distribution unit as a child device of the power-plant master: its record,
// value queries, restore from a stored blob, the decoders of the unit's switch and
// alarm responses and of its floating-point analog response, and the end of a round
// (publication, alarms, deferred threshold work).
#pragma once

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <json/value.h>

#include "ac/ac_alarms.h"
#include "ac/ac_log_texts.h"
#include "ac/ac_records.h"
#include "ac/channel_key.h"
#include "common/alarm_table.h"
#include "common/blob.h"
#include "common/config_keys.h"
#include "common/encoding.h"
#include "common/freshness.h"
#include "common/packed.h"
#include "common/reader.h"
#include "common/round_work.h"
#include "common/unit_count.h"
#include "framework/qor_device.h"
#include "framework/ttime.h"

namespace zemp::ac {

// A setting value's text form as a number, the way the C library reads it (text
// that is not a number gives 0); a value with no text form (array, object) gives 0
// too. Out of a float's range it is an infinity.
inline float setting_number(const Json::Value& v) {
    if (!v.isConvertibleTo(Json::stringValue)) return 0.0f;
    const double d = std::atof(v.asString().c_str());  // NOLINT(cert-err34-c): not a number reads as 0
    if (std::fabs(d) > FLT_MAX) return d < 0 ? -HUGE_VALF : HUGE_VALF;
    return static_cast<float>(d);
}

// What sets the two analog decoders apart besides the encoding of their fields.
struct AnalogVariant {
    bool traceValues;      // writes each channel's four values to standard output
    bool logUserCount;     // logs a user-defined count other than 1
    bool userValueMarked;  // the user-defined value may carry the no-value mark
};
// The plant's fixed-point response: no trace, no log, the user value always a value.
inline constexpr AnalogVariant kFixedAnalog{false, false, false};
// The template's floating-point response.
inline constexpr AnalogVariant kFloatAnalog{true, true, true};

}  // namespace zemp::ac

// PublishId is the data id under which each round's blob is published (the base's
// DataId() operation hides a template parameter of that name).
template <typename Tele, typename TeleChannel, int PublishId>
class PMBusPowerAC : public QORSPDevice {
public:
    using HeaderSizes = typename Tele::sizes;
    using ChannelSizes = typename TeleChannel::sizes;
    static constexpr int kHeaderBytes = static_cast<int>(sizeof(Tele));
    static constexpr int kChannelBytes = static_cast<int>(sizeof(TeleChannel));

    PMBusPowerAC() : tele{} {}
    ~PMBusPowerAC() override {}

    // ---- value queries ----

    // The value of `key`: "ia", "ib", "ic", their alarm states "ia_alert" ..., or
    // a channel's voltage or frequency as "channel_<n>_a|b|c|f" (n from 0).
    float Get_Value(unsigned int /*dataId*/, const std::string& key) const override {
        zemp::require_fresh(*this);
        if (key == "ia") return tele.current_a;
        if (key == "ib") return tele.current_b;
        if (key == "ic") return tele.current_c;
        if (key == "ia_alert") return static_cast<float>(tele.current_a_alert);
        if (key == "ib_alert") return static_cast<float>(tele.current_b_alert);
        if (key == "ic_alert") return static_cast<float>(tele.current_c_alert);

        zemp::ac::ChannelKey found;
        if (!zemp::ac::find_channel_key(key, found)) throw std::out_of_range(zemp::kNotProvided);
        const std::size_t index = zemp::ac::channel_number(found.digits);
        if (index >= channels.size()) throw std::out_of_range(zemp::kOutOfRange);
        const TeleChannel& ch = channels[index];
        switch (found.field) {
            case 'a': return ch.voltage_a;
            case 'b': return ch.voltage_b;
            case 'c': return ch.voltage_c;
            case 'f': return ch.frequency;
            default: throw std::out_of_range(zemp::kNotProvided);
        }
    }

    // ---- restore ----

    using VDeviceInterface::LoadFromCache;

    // Takes a stored blob (header, then the channel records its header counts):
    // 1 when it was taken whole; 0 when it is not such a blob, and then nothing of
    // the device has changed. The channel count it brings in holds until the
    // plant's first analog response, which may bring another.
    int LoadFromCache(const unsigned char* data, int len) override {
        if (data == nullptr || len <= kHeaderBytes) return 0;
        if (!zemp::take_blob(tele, channels, data, len, data[offsetof(Tele, channel_count)])) return 0;
        zemp::mark_restored(*this);
        channelCount_.restored();
        return 1;
    }

    // ---- end of a round ----

    void RoundDone() override {
        // A buffer that no pending work still holds: the work of an earlier round
        // saves its own round's bytes, whenever the host runs it.
        blob_length = zemp::publish_round(*this, blob, PublishId, tele, channels);

        channelAlarms_.report(*this, channels);
        unitAlarms_.report(*this, 1, 0, zemp::bytes_of(tele));

        DoImpCheckAlert();

        zemp::hand_over_round(*this, blob.lease());
    }

    // ---- configuration ----

    // Takes the data id into the record and "appSetting" {"diff_v", "diff_i"} when
    // present, then lets the host base configure the device.
    bool InitV(QORVDevice* parent, unsigned int dataId, const Json::Value& config) override {
        tele.data_id = dataId;
        if (config.isObject()) {
            const Json::Value& app = config[zemp::config::kAppSetting];
            if (!app.isNull() && app.isObject()) {
                const Json::Value& v = app[zemp::config::kDiffV];
                const Json::Value& i = app[zemp::config::kDiffI];
                if (!v.isNull()) diff_v = zemp::ac::setting_number(v);
                if (!i.isNull()) diff_i = zemp::ac::setting_number(i);
            }
        }
        return QORSPDevice::InitV(parent, dataId, config);
    }

    // ---- decoders ----

    // Analog values, floating point. Per channel four little-endian singles, the
    // user-defined count and values; then the three phase currents.
    //
    //   01 | 00 00 5C 43 | 00 00 5C 43 | 00 00 5C 43 | 00 00 48 42 | 00 | 00 00 20 41 | 00 00 A0 41 | 00 00 F0 41
    //   ^0   ^1            ^5            ^9            ^13           ^17  ^18           ^22           ^26
    //   N=1  Vab 220.0     Vbc 220.0     Vca 220.0     f 50.0        p=0  Ia 10.0       Ib 20.0       Ic 30.0
    //
    // Writes "a:<Vab> b:<Vbc> c:<Vca> f:<f>" to standard output after each
    // channel's four values.
    virtual int parse40_41(const unsigned char* p, int len) {
        return walk_analog<zemp::FloatingPoint>(p, len, zemp::ac::kFloatAnalog);
    }

    // Switch states: breaker count m, m breaker states, user-defined count p and,
    // when p is 3, the three user-defined states.
    //
    //   01 05 03 01 02 03
    //   ^0 ^1 ^2 ^3
    //   m  brk p  user states
    virtual int parse40_43(const unsigned char* p, int len) {
        zemp::BoundedReader r(p, len, zemp::ac::log::kOverflow40_43);
        r.u8(tele.airlock_count);
        if (!r) return r.end(*this);
        const std::uint8_t m = tele.airlock_count;
        if (m > HeaderSizes::AIRLOCK_MAX()) {
            InfoLog(zemp::ac::log::kBreakerCount40_43, dataId_, static_cast<int>(m), HeaderSizes::AIRLOCK_MAX());
            return -1;
        }
        r.bytes(tele.airlock_state, m);
        r.u8(tele.switch_user_count);
        if (!r) return r.end(*this);
        take_user_states(r, tele.switch_user_count, HeaderSizes::P40_43_SIZE(), tele.switch_user_state,
                         zemp::ac::log::kUserCount40_43);
        return r.end(*this);
    }

    // Alarm states, for the channels the analog response fixed: a count byte (not
    // read), per channel four states, m further states (not kept), the user-defined
    // count p and, when p is 10, the ten user-defined states; then the states of
    // the three phase currents.
    //
    //   01 | 00 01 02 03 | 00 | 0A | 00 01 00 00 00 00 00 00 00 00 | 00 02 03
    //   ^0   ^1            ^5   ^6   ^7                              ^17
    //   cnt  Vab Vbc Vca f  m    p    user states                     Ia Ib Ic
    //
    // Once the channel count is known (an analog response or a restore gave it), an
    // answer whose own count differs is logged once and walked as one of the known
    // count, for the same result, but stores and logs nothing more: its bytes are
    // not the known channels' states. Before that the answer's count is not read.
    virtual int parse40_44(const unsigned char* p, int len) {
        const std::uint8_t own = len > 0 ? p[0] : 0;
        if (!channelCount_.known() || len < 1 || own == tele.channel_count) return walk_alarms(p, len, tele, channels);
        InfoLog(zemp::ac::log::kChannelCount40_44, dataId_, static_cast<int>(own),
                static_cast<int>(tele.channel_count));
        Tele t = tele;
        std::vector<TeleChannel> chs = channels;
        return walk_alarms(p, len, t, chs, true);
    }

    // The variant's own alarm table, checked at the end of each round after the
    // channel and unit tables, continuing their sequence.
    virtual void DoImpCheckAlert() = 0;

    Tele tele;
    std::vector<TeleChannel> channels;
    float diff_v = 20.0f;
    float diff_i = 20.0f;
    // Publication buffers; the current one holds the last round's blob.
    zemp::BlobPool blob;
    int blob_length = 0;

protected:
    // The alarm states into `t` and the records of `chs`, one per channel of the
    // list; the count byte is passed over. `quiet`: without a log line.
    int walk_alarms(const unsigned char* p, int len, Tele& t, std::vector<TeleChannel>& chs, bool quiet = false) {
        zemp::BoundedReader r(p, len, zemp::ac::log::kOverflow40_44);
        if (quiet) r.quiet();
        r.skip(1);
        for (TeleChannel& ch : chs) {
            r.u8(ch.voltage_a_state);
            r.u8(ch.voltage_b_state);
            r.u8(ch.voltage_c_state);
            r.u8(ch.frequency_state);
            const std::uint8_t more = r.u8();
            if (!r) break;
            if (more != 0) {
                if (!quiet) InfoLog(zemp::ac::log::kFurtherStates40_44, dataId_, static_cast<int>(more));
                r.skip(more);
            }
            r.u8(ch.alarm_user_count);
            if (!r) break;
            take_user_states(r, ch.alarm_user_count, ChannelSizes::p40_44_SIZE(), ch.alarm_user_state,
                             quiet ? nullptr : zemp::ac::log::kUserCount40_44);
        }
        r.u8(t.current_a_alert);
        r.u8(t.current_b_alert);
        r.u8(t.current_c_alert);
        return r.end(*this);
    }

    // Analog values in either encoding, walked once for both: N, per channel the
    // voltages AB/A, BC/B, CA/C (scale 10) and the frequency (scale 100), the
    // user-defined count p and, when p is 1, the user-defined value (scale 10);
    // then the phase currents A, B, C (scale 10). No value: 0.0 for the channel's
    // values, -0.1 for the currents and (where marked) the user value. The channel
    // count follows the rule of common/unit_count.h.
    template <typename Enc>
    int walk_analog(const unsigned char* p, int len, const zemp::ac::AnalogVariant& variant) {
        zemp::BoundedReader r(p, len, zemp::ac::log::kOverflow40_41);
        const std::uint8_t n = r.u8();
        if (!r) return r.end(*this);
        if (!channelCount_.take(*this, tele.channel_count, channels, n)) return -1;
        for (TeleChannel& ch : channels) {
            r.value<Enc>(ZEMP_FIELD(ch, voltage_a), 10.0f, 0.0f);
            r.value<Enc>(ZEMP_FIELD(ch, voltage_b), 10.0f, 0.0f);
            r.value<Enc>(ZEMP_FIELD(ch, voltage_c), 10.0f, 0.0f);
            r.value<Enc>(ZEMP_FIELD(ch, frequency), 100.0f, 0.0f);
            if (r && variant.traceValues)
                zemp::ac::log::trace_channel(std::cout, ch.voltage_a, ch.voltage_b, ch.voltage_c, ch.frequency);
            r.u8(ch.analog_user_count);
            if (!r) break;
            // The value is this answer's or none, never an earlier one's.
            ch.analog_user_value.set(0, 0.0f);
            const std::uint8_t users = ch.analog_user_count;
            if (users == ChannelSizes::P40_41_SIZE()) {
                if (variant.userValueMarked) {
                    r.value<Enc>(ch.analog_user_value.ref(0), 10.0f, -0.1f);
                } else {
                    r.value<Enc>(ch.analog_user_value.ref(0), 10.0f);
                }
            } else {
                if (variant.logUserCount)
                    InfoLog(zemp::ac::log::kUserCount40_41, dataId_, static_cast<int>(users),
                            ChannelSizes::P40_41_SIZE());
                r.skip(static_cast<long long>(Enc::kWidth) * users);
            }
        }
        r.value<Enc>(ZEMP_FIELD(tele, current_a), 10.0f, -0.1f);
        r.value<Enc>(ZEMP_FIELD(tele, current_b), 10.0f, -0.1f);
        r.value<Enc>(ZEMP_FIELD(tele, current_c), 10.0f, -0.1f);
        return r.end(*this);
    }

    // `count` user-defined states: stored at `to` (room for `expected`) when they
    // are the `expected` number, otherwise logged with `mismatch` (data id, count,
    // expected; none when null) and skipped; the states not stored are zero, not an
    // earlier answer's.
    void take_user_states(zemp::BoundedReader& r, std::uint8_t count, int expected, std::uint8_t* to,
                          const char* mismatch) {
        std::memset(to, 0, static_cast<std::size_t>(expected));
        if (count != expected) {
            if (mismatch != nullptr) InfoLog(mismatch, dataId_, static_cast<int>(count), expected);
            r.skip(count);
        } else {
            r.bytes(to, count);
        }
    }

    // The channel count of the analog responses (see common/unit_count.h).
    zemp::UnitCount channelCount_{{zemp::ac::log::kRestoredChannels40_41, zemp::ac::log::kChangedChannels40_41}};
    zemp::AlarmTable channelAlarms_{zemp::ac::kChannelAlarms, zemp::ac::channel_label};
    zemp::AlarmTable unitAlarms_{zemp::ac::kUnitAlarms, zemp::no_label};
};
