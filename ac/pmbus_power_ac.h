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
#include "ac/ac_records.h"
#include "ac/channel_key.h"
#include "common/alarm_table.h"
#include "common/blob.h"
#include "common/bytes.h"
#include "common/freshness.h"
#include "common/packed.h"
#include "common/round_work.h"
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

inline const char* const kOverflow40_41 = "PMBusPowerAC:ProcotolError {} read 40_41 read overflow {} - {}";
inline const char* const kOverflow40_43 = "PMBusPowerAC:ProcotolError {} read 40_43 read overflow {} - {}";
inline const char* const kOverflow40_44 = "PMBusPowerAC:ProcotolError {} read 40_44 read overflow {} - {}";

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
    // the device has changed.
    int LoadFromCache(const unsigned char* data, int len) override {
        if (data == nullptr || len <= kHeaderBytes) return 0;
        const std::size_t count = data[offsetof(Tele, channel_count)];
        if (static_cast<std::size_t>(len - kHeaderBytes) != count * sizeof(TeleChannel)) return 0;
        channels.resize(count);
        std::memcpy(zemp::bytes_of(tele), data, sizeof(Tele));
        if (count != 0) std::memcpy(channels.data(), data + kHeaderBytes, count * sizeof(TeleChannel));
        dataReady_ = true;
        lastUpdate_ = boost::posix_time::second_clock::local_time();
        return 1;
    }

    // ---- end of a round ----

    void RoundDone() override {
        lastUpdate_ = boost::posix_time::second_clock::local_time();
        zemp::stamp_update_time(tele, boost::posix_time::second_clock::local_time());

        // A buffer that no pending work still holds: the work of an earlier round
        // saves its own round's bytes, whenever the host runs it.
        const std::size_t n = channels.size();
        blob_length = zemp::fill_blob(blob, tele, channels);

        dataReady_ = true;
        SendSP(PublishId, blob.data(), static_cast<unsigned int>(blob_length), false);
        alarmSeq_ = 1;

        channelAlarmTexts_.prepare(zemp::ac::kChannelRows.data(), zemp::ac::kChannelRows.size(), n,
                                   zemp::ac::channel_label);
        for (std::size_t k = 0; k < n; ++k) {
            for (std::size_t r = 0; r < zemp::ac::kChannelRows.size(); ++r) {
                const auto& row = zemp::ac::kChannelAlarms[r];
                zemp::report(*this, channelAlarmTexts_.at(k, r), channel_state(channels[k], row.measure) == row.state);
            }
        }
        unitAlarmTexts_.prepare(zemp::ac::kUnitRows.data(), zemp::ac::kUnitRows.size(), 1, zemp::ac::no_label);
        for (std::size_t r = 0; r < zemp::ac::kUnitRows.size(); ++r) {
            const auto& row = zemp::ac::kUnitAlarms[r];
            zemp::report(*this, unitAlarmTexts_.at(0, r), current_state(row.measure) == row.state);
        }

        DoImpCheckAlert();

        zemp::hand_over_round(*this, blob.lease());
    }

    // ---- configuration ----

    // Takes the data id into the record and "appSetting" {"diff_v", "diff_i"} when
    // present, then lets the host base configure the device.
    bool InitV(QORVDevice* parent, unsigned int dataId, const Json::Value& config) override {
        tele.data_id = dataId;
        if (config.isObject()) {
            const Json::Value& app = config["appSetting"];
            if (!app.isNull() && app.isObject()) {
                if (!app["diff_v"].isNull()) diff_v = zemp::ac::setting_number(app["diff_v"]);
                if (!app["diff_i"].isNull()) diff_i = zemp::ac::setting_number(app["diff_i"]);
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
        zemp::ByteReader r(p, len);
        if (!fits(r, 1, zemp::ac::kOverflow40_41)) return -1;
        if (!take_channel_count(r.u8())) return -1;
        const std::size_t analog[] = {offsetof(TeleChannel, voltage_a), offsetof(TeleChannel, voltage_b),
                                      offsetof(TeleChannel, voltage_c), offsetof(TeleChannel, frequency)};
        for (TeleChannel& ch : channels) {
            for (const std::size_t at : analog) {
                if (!fits(r, 4, zemp::ac::kOverflow40_41)) return -1;
                take_float(r, ch, at, 0.0f);
            }
            std::cout << "a:" << static_cast<float>(ch.voltage_a) << " b:" << static_cast<float>(ch.voltage_b)
                      << " c:" << static_cast<float>(ch.voltage_c) << " f:" << static_cast<float>(ch.frequency)
                      << std::endl;

            if (!fits(r, 1, zemp::ac::kOverflow40_41)) return -1;
            const std::uint8_t users = r.u8();
            ch.analog_user_count = users;
            if (users == ChannelSizes::P40_41_SIZE()) {
                if (!fits(r, 4, zemp::ac::kOverflow40_41)) return -1;
                take_float(r, ch, offsetof(TeleChannel, analog_user_value), -0.1f);
            } else {
                InfoLog("PMBusPowerAC:ProcotolError {} read 40_41 p is {} not {}", dataId_, static_cast<int>(users),
                        ChannelSizes::P40_41_SIZE());
                if (!fits(r, 4LL * users, zemp::ac::kOverflow40_41)) return -1;
                r.skip(4LL * users);
            }
        }
        for (const std::size_t at : kCurrents) {
            if (!fits(r, 4, zemp::ac::kOverflow40_41)) return -1;
            take_float(r, tele, at, -0.1f);
        }
        return r.pos();
    }

    // Switch states: breaker count m, m breaker states, user-defined count p and,
    // when p is 3, the three user-defined states.
    //
    //   01 05 03 01 02 03
    //   ^0 ^1 ^2 ^3
    //   m  brk p  user states
    virtual int parse40_43(const unsigned char* p, int len) {
        zemp::ByteReader r(p, len);
        if (!fits(r, 1, zemp::ac::kOverflow40_43)) return -1;
        const std::uint8_t m = r.u8();
        tele.airlock_count = m;
        if (m > HeaderSizes::AIRLOCK_MAX()) {
            InfoLog("ProcotolError %u read 40_43 m is %d max %d", dataId_, static_cast<int>(m),
                    HeaderSizes::AIRLOCK_MAX());
            return -1;
        }
        if (!fits(r, m, zemp::ac::kOverflow40_43)) return -1;
        r.copy(zemp::bytes_of(tele) + offsetof(Tele, airlock_state), m);

        if (!fits(r, 1, zemp::ac::kOverflow40_43)) return -1;
        const std::uint8_t users = r.u8();
        tele.switch_user_count = users;
        if (!take_user_states(r, users, HeaderSizes::P40_43_SIZE(), zemp::bytes_of(tele) + offsetof(Tele, switch_user_state),
                              "PMBusPowerAC:ProcotolError P{} read 40_43 p is {} not {}", zemp::ac::kOverflow40_43))
            return -1;
        return r.pos();
    }

    // Alarm states, for the channels the analog response fixed: a count byte (not
    // read), per channel four states, m further states (not kept), the user-defined
    // count p and, when p is 10, the ten user-defined states; then the states of
    // the three phase currents.
    //
    //   01 | 00 01 02 03 | 00 | 0A | 00 01 00 00 00 00 00 00 00 00 | 00 02 03
    //   ^0   ^1            ^5   ^6   ^7                              ^17
    //   cnt  Vab Vbc Vca f  m    p    user states                     Ia Ib Ic
    virtual int parse40_44(const unsigned char* p, int len) {
        zemp::ByteReader r(p, len);
        if (!fits(r, 1, zemp::ac::kOverflow40_44)) return -1;
        r.skip(1);
        const std::size_t states[] = {offsetof(TeleChannel, voltage_a_state), offsetof(TeleChannel, voltage_b_state),
                                      offsetof(TeleChannel, voltage_c_state), offsetof(TeleChannel, frequency_state)};
        for (TeleChannel& ch : channels) {
            for (const std::size_t at : states) {
                if (!fits(r, 1, zemp::ac::kOverflow40_44)) return -1;
                r.copy(zemp::bytes_of(ch) + at, 1);
            }

            if (!fits(r, 1, zemp::ac::kOverflow40_44)) return -1;
            const std::uint8_t more = r.u8();
            if (more != 0) {
                InfoLog("PMBusPowerAC:ProcotolError {} read 40_44 m is {}", dataId_, static_cast<int>(more));
                if (!fits(r, more, zemp::ac::kOverflow40_44)) return -1;
                r.skip(more);
            }

            if (!fits(r, 1, zemp::ac::kOverflow40_44)) return -1;
            const std::uint8_t users = r.u8();
            ch.alarm_user_count = users;
            if (!take_user_states(r, users, ChannelSizes::p40_44_SIZE(),
                                  zemp::bytes_of(ch) + offsetof(TeleChannel, alarm_user_state),
                                  "PMBusPowerAC:ProcotolError {} read 40_44 p is {} not {}", zemp::ac::kOverflow40_44))
                return -1;
        }
        const std::size_t alerts[] = {offsetof(Tele, current_a_alert), offsetof(Tele, current_b_alert),
                                      offsetof(Tele, current_c_alert)};
        for (const std::size_t at : alerts) {
            if (!fits(r, 1, zemp::ac::kOverflow40_44)) return -1;
            r.copy(zemp::bytes_of(tele) + at, 1);
        }
        return r.pos();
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
    // The phase currents A, B, C in the header, in the order the plant sends them.
    static constexpr std::size_t kCurrents[] = {offsetof(Tele, current_a), offsetof(Tele, current_b),
                                                offsetof(Tele, current_c)};

    // True when n more bytes lie inside the response; otherwise logs the decoder's
    // overflow line with the bytes the walk would reach and the length it was given.
    bool fits(const zemp::ByteReader& r, long long n, const char* overflowText) const {
        if (r.fits(n)) return true;
        InfoLog(overflowText, dataId_, r.reach(n), r.given());
        return false;
    }

    // `count` user-defined states: stored at `to` when they are the `expected`
    // number, otherwise logged with `mismatch` (data id, count, expected) and
    // skipped. False when they run past the end.
    bool take_user_states(zemp::ByteReader& r, std::uint8_t count, int expected, unsigned char* to, const char* mismatch,
                          const char* overflowText) {
        if (count != expected) InfoLog(mismatch, dataId_, static_cast<int>(count), expected);
        if (!fits(r, count, overflowText)) return false;
        if (count == expected) r.copy(to, count);
        else r.skip(count);
        return true;
    }

    // The channel count of an analog response. While no channel is known, it sets
    // the count and the channel list (0 leaves both empty for the next response);
    // afterwards a response with another count is refused.
    bool take_channel_count(std::uint8_t n) {
        if (channels.empty()) {
            tele.channel_count = n;
            channels.resize(n, TeleChannel{});
            return true;
        }
        return n == tele.channel_count;
    }

    // A 4-byte floating-point field: the little-endian single as received, or
    // `none` when all four bytes are the same non-zero value.
    template <typename Record>
    static void take_float(zemp::ByteReader& r, Record& rec, std::size_t offset, float none) {
        if (zemp::float_no_value(r.here())) {
            zemp::put_at(rec, offset, none);
            r.skip(4);
        } else {
            r.copy(zemp::bytes_of(rec) + offset, 4);
        }
    }

    static std::uint8_t channel_state(const TeleChannel& ch, zemp::ac::Measure m) {
        switch (m) {
            case zemp::ac::Measure::A: return ch.voltage_a_state;
            case zemp::ac::Measure::B: return ch.voltage_b_state;
            case zemp::ac::Measure::C: return ch.voltage_c_state;
            case zemp::ac::Measure::F: return ch.frequency_state;
        }
        return zemp::ac::kStateNormal;
    }

    std::uint8_t current_state(zemp::ac::Measure m) const {
        switch (m) {
            case zemp::ac::Measure::A: return tele.current_a_alert;
            case zemp::ac::Measure::B: return tele.current_b_alert;
            case zemp::ac::Measure::C: return tele.current_c_alert;
            case zemp::ac::Measure::F: break;
        }
        return zemp::ac::kStateNormal;
    }

    zemp::AlarmTexts channelAlarmTexts_;
    zemp::AlarmTexts unitAlarmTexts_;
};
