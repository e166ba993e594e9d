// The rectifier-group child device: one header record for the group and one record
// per rectifier module, filled from the rectifier analog, switch and alarm
// responses and from the AC and DC distribution parameter responses, published at
// each round's end as one blob (header, then the modules in order).
//
// The template's own decoders read the floating-point layouts (4-byte
// little-endian IEEE singles); a variant overrides them with the fixed-point ones.
// Both are walked by the same code, parameterised by the value encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "common/alarm_table.h"
#include "common/blob.h"
#include "common/bytes.h"
#include "common/freshness.h"
#include "common/packed.h"
#include "common/round_work.h"
#include "framework/qor_device.h"
#include "framework/ttime.h"
#include "rc/rc_records.h"

namespace zemp::rc {

// Value encodings of the plant. put() stores a scaled value at dst (a packed
// record's bytes, little-endian float); put_user() stores a user-defined value,
// 0.0 when the plant marks it as having none.
struct FixedPoint {
    static constexpr int kWidth = 2;  // unsigned 16-bit, most significant byte first
    static void put(unsigned char* dst, const unsigned char* src, float scale) {
        const float v = fixed_value(src, scale);
        std::memcpy(dst, &v, sizeof v);
    }
    // Two equal bytes carry no value (00 00 is 0.0 as a value, too).
    static void put_user(unsigned char* dst, const unsigned char* src) {
        const float v = fixed_no_value(src) ? 0.0f : fixed_value(src, 10.0f);
        std::memcpy(dst, &v, sizeof v);
    }
};

struct FloatingPoint {
    static constexpr int kWidth = 4;  // IEEE single, least significant byte first, as stored
    static void put(unsigned char* dst, const unsigned char* src, float /*scale: none*/) {
        std::memcpy(dst, src, 4);
    }
    // Four equal bytes carry no value.
    static void put_user(unsigned char* dst, const unsigned char* src) {
        if (float_no_value(src)) {
            const float zero = 0.0f;
            std::memcpy(dst, &zero, sizeof zero);
        } else {
            std::memcpy(dst, src, 4);
        }
    }
};

// Diagnostics of the decoders. The texts are fixed: log readers in the field match
// them as they stand, class tags and spelling included.
inline constexpr const char* kAnalogCountMismatch =
    "PMBusPowerRC<TeleRC,TeleRCChannel,RT_RC>:ProcotolError {} read 41_41 p is {} not {}";
inline constexpr const char* kAnalogInChannel = "PMBusPowerAC:ProcotolError {} read 41_41 in channel overflow {} - {}";
inline constexpr const char* kAnalogOverflow = "PMBusPowerAC:ProcotolError {} read 41_41 read overflow {} - {}";
inline constexpr const char* kSwitchCountMismatch =
    "PMBusPowerRC<TeleRC,TeleRCChannel,RT_RC>:ProcotolError {} read 41_43 p is {}, not {}";
inline constexpr const char* kSwitchOverflow = "PMBusPowerAC:ProcotolError {} read 41_43 read overflow {} - {}";
inline constexpr const char* kAlarmModuleCount =
    "PMBusPowerRC<TeleRC,TeleRCChannel,RT_RC>:ProcotolError {} parse p41_44 channel_count not equal {} != {} ";
inline constexpr const char* kAlarmCountMismatch =
    "PMBusPowerRC<TeleRC,TeleRCChannel,RT_RC>:ProcotolError {} read 41_44 p is {}, not {}";
inline constexpr const char* kAlarmOverflow = "PMBusPowerAC:ProcotolError {} read 41_44 read overflow {} - {}";
inline constexpr const char* kAcParamOverflow = "PMBusPowerAC:ProcotolError {} read 40_46 read overflow {} - {}";
inline constexpr const char* kDcParamCountMismatch = "ZIZ06I:ProcotolError parse42_46 {} p:{} != {}";
inline constexpr const char* kDcParamOverflow = "PMBusPowerAC:ProcotolError {} read 42_46 read overflow {} - {}";

// The module fault check of every round, one row per module.
inline constexpr AlarmRow kModuleFault[] = {
    {2, "RC_0", "06024", "整流模块故障告警", "整流模块故障告警"},  // fault_state == 1
};

}  // namespace zemp::rc

// PublishId: the data id the blob is published under (not named DataId, which
// the base's DataId() would hide inside the class).
template <typename Tele, typename TeleChannel, int PublishId>
class PMBusPowerRC : public QORSPDevice {
public:
    static constexpr int kHeaderSize = static_cast<int>(sizeof(Tele));
    static constexpr int kModuleSize = static_cast<int>(sizeof(TeleChannel));
    static_assert(TeleChannel::P41_44_SIZE() <= sizeof(TeleChannel::user_alarm), "alarm bytes fit their field");
    static_assert(Tele::P42_46_SIZE() <= sizeof(Tele::dc_user_param), "user parameters fit their field");

    PMBusPowerRC() = default;

    using QORSPDevice::LoadFromCache;

    // The group answers no value; only the age of its data decides the text.
    float Get_Value(unsigned int /*dataId*/, const std::string& /*key*/) const override {
        zemp::require_fresh(*this);
        throw std::out_of_range(zemp::kNotReady);
    }

    // Restores header and modules from a stored blob: 61 header bytes, then
    // module_count records of 19 bytes. A blob whose length disagrees with the
    // module count it announces is refused whole, the device left as it was.
    int LoadFromCache(const unsigned char* data, int len) override {
        std::printf("rc data_len:%d vs %d\n", len, kHeaderSize);
        std::fflush(stdout);
        if (data == nullptr || len < kHeaderSize) return 0;

        const unsigned count = data[offsetof(Tele, module_count)];
        const int left = len - kHeaderSize;
        std::printf("rc channelLen %d and %u left:%d\n", kModuleSize, count, left);
        std::fflush(stdout);
        if (static_cast<long long>(left) != static_cast<long long>(kModuleSize) * count) return 0;

        std::vector<TeleChannel> restored(count);
        for (unsigned k = 0; k < count; ++k)
            std::memcpy(zemp::bytes_of(restored[k]), data + kHeaderSize + kModuleSize * k, kModuleSize);
        std::memcpy(zemp::bytes_of(tele), data, kHeaderSize);
        channels.swap(restored);
        dataReady_ = true;
        lastUpdate_ = boost::posix_time::second_clock::local_time();
        return 1;
    }

    // Publishes the round's blob, reports every module's alarms, and hands the
    // threshold rules and the saving of exactly this round's bytes to the host.
    void RoundDone() override {
        if (!dataReady_) dataReady_ = true;
        lastUpdate_ = boost::posix_time::second_clock::local_time();
        zemp::stamp_update_time(tele, boost::posix_time::second_clock::local_time());

        const std::size_t n = channels.size();
        blob_length = zemp::fill_blob(blob, tele, channels);
        SendSP(PublishId, blob.data(), static_cast<unsigned int>(blob_length), false);

        alarmSeq_ = 1;
        fault_texts_.prepare(zemp::rc::kModuleFault, 1, n, [](std::size_t u) { return zemp::numbered("模块", u); });
        for (std::size_t k = 0; k < n; ++k) zemp::report(*this, fault_texts_.at(k, 0), channels[k].fault_state == 1);
        DoImpCheckAlert();

        zemp::hand_over_round(*this, blob.lease());
    }

    // Stores the data id in the record, least significant byte first.
    bool InitV(QORVDevice* parent, unsigned int dataId, const Json::Value& config) override {
        const unsigned char le[4] = {static_cast<unsigned char>(dataId & 0xFFu),
                                     static_cast<unsigned char>((dataId >> 8) & 0xFFu),
                                     static_cast<unsigned char>((dataId >> 16) & 0xFFu),
                                     static_cast<unsigned char>((dataId >> 24) & 0xFFu)};
        std::memcpy(zemp::bytes_of(tele) + offsetof(Tele, data_id), le, sizeof le);
        return QORSPDevice::InitV(parent, dataId, config);
    }

    // Rectifier analog values, floating point (one module):
    //        0  1  2  3  4  5  6  7  8  9 10 11 12 13 14
    //       00 00 00 56 42 01 00 00 C8 41 01 00 00 F0 41
    //       |  |           |  |           |  |
    //       |  voltage     N  current     P  user value
    //       data flag
    virtual int parse41_41(const unsigned char* p, int len) { return parse_analog<zemp::rc::FloatingPoint>(p, len); }

    // Rectifier switch states (two modules):
    //        0  1  2  3  4  5  6  7  8  9 10 11
    //       00 02 00 01 00 01 05 01 00 00 01 00
    //       |  |  |        |  |  |        |  |
    //       |  n  states   P  |  states   P  status
    //       data flag         status
    virtual int parse41_43(const unsigned char* p, int len) {
        zemp::ByteReader r(p, len);
        r.skip(1);  // data flag
        if (!r.fits(1)) return overflow(zemp::rc::kSwitchOverflow, r, 1);
        const std::uint8_t n = r.u8();
        if (n > tele.module_count || n > channels.size()) return -1;
        const std::uint8_t expected = TeleChannel::P41_43_SIZE();
        for (std::size_t k = 0; k < n; ++k) {
            TeleChannel& ch = channels[k];
            if (!r.fits(3)) return overflow(zemp::rc::kSwitchOverflow, r, 3);
            r.copy(zemp::bytes_of(ch) + offsetof(TeleChannel, switch_state), 3);
            if (!r.fits(1)) return overflow(zemp::rc::kSwitchOverflow, r, 1);
            const std::uint8_t count = r.u8();
            ch.user_status_count = count;
            if (count != expected) {
                InfoLog(zemp::rc::kSwitchCountMismatch, dataId_, count, expected);
                r.skip(count);
                continue;
            }
            if (!r.fits(1)) return overflow(zemp::rc::kSwitchOverflow, r, 1);
            ch.user_status = r.u8();
        }
        if (r.pos() > len) return overflow(zemp::rc::kSwitchOverflow, r, 0);
        return r.pos();
    }

    // Rectifier alarm states (two modules):
    //        0  1  2  3  4  5  6  7  8  9 10 11
    //       00 02 00 03 00 01 00 01 03 00 00 00
    //       |  |  |  |  |        |  |  |
    //       |  n  |  P  alarms   |  P  alarms
    //       |     fault (1)      fault (2)
    //       data flag
    virtual int parse41_44(const unsigned char* p, int len) {
        zemp::ByteReader r(p, len);
        r.skip(1);  // data flag
        if (!r.fits(1)) return overflow(zemp::rc::kAlarmOverflow, r, 1);
        const std::uint8_t n = r.u8();
        if (n > tele.module_count || n > channels.size()) {
            const int reported = n;
            const std::uint8_t known = tele.module_count;
            InfoLog(zemp::rc::kAlarmModuleCount, dataId_, reported, known);
            return 0;
        }
        const std::uint8_t expected = TeleChannel::P41_44_SIZE();
        for (std::size_t k = 0; k < n; ++k) {
            TeleChannel& ch = channels[k];
            if (!r.fits(1)) return overflow(zemp::rc::kAlarmOverflow, r, 1);
            ch.fault_state = r.u8();
            if (!r.fits(1)) return overflow(zemp::rc::kAlarmOverflow, r, 1);
            const std::uint8_t count = r.u8();
            ch.user_alarm_count = count;
            if (count != expected) {
                InfoLog(zemp::rc::kAlarmCountMismatch, dataId_, count, expected);
                r.skip(count);
                continue;
            }
            if (!r.fits(count)) return overflow(zemp::rc::kAlarmOverflow, r, count);
            r.copy(zemp::bytes_of(ch) + offsetof(TeleChannel, user_alarm), count);
        }
        if (r.pos() > len) return overflow(zemp::rc::kAlarmOverflow, r, 0);
        return r.pos();
    }

    // AC distribution parameters, floating point:
    //        0  1  2  3  4  5  6  7  8  9 10 11 12 13 14 15 16 17 18 19 20
    //       00 00 5C 43 00 00 7A 43 00 00 34 43 00 00 48 42 00 00 20 41 00
    //       |           |           |           |           |           |
    //       value 1     value 2     value 3     value 4     value 5     P
    virtual int parse40_46(const unsigned char* p, int len) { return parse_ac_param<zemp::rc::FloatingPoint>(p, len); }

    // DC distribution parameters, floating point (count 8, 41 bytes):
    //        0  1  2  3  4  5  6  7  8  9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24
    //       00 00 58 42 00 00 40 42 08 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10
    //       |           |           |  |
    //       value 1     value 2     P  8 user values of 4 bytes; the first 16 bytes are kept
    //       25 26 27 28 29 30 31 32 33 34 35 36 37 38 39 40
    //       11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F 20
    virtual int parse42_46(const unsigned char* p, int len) { return parse_dc_param<zemp::rc::FloatingPoint>(p, len); }

    // The variant's own alarm table; the group itself has none beyond the module fault.
    virtual void DoImpCheckAlert() {}

    Tele tele{};
    std::vector<TeleChannel> channels;
    int blob_length = 0;
    // Publication buffers: each round's bytes stay as published until that round's
    // deferred work has saved them.
    zemp::BlobPool blob;

protected:
    // Fails a walk: logs the position the next field would end at, and len.
    int overflow(const char* format, const zemp::ByteReader& r, long long width) const {
        const int reached = r.reach(width);
        const int given = r.given();
        InfoLog(format, dataId_, reached, given);
        return -1;
    }

    // Rectifier analog values: data flag, output voltage, module count N, then N
    // blocks of output current, count P and P user-defined values. The count is
    // adopted while no module is known; later responses must repeat it.
    template <typename Enc>
    int parse_analog(const unsigned char* p, int len) {
        constexpr int W = Enc::kWidth;
        zemp::ByteReader r(p, len);
        r.skip(1);  // data flag, read by the master
        if (!r.fits(W)) return overflow(zemp::rc::kAnalogOverflow, r, W);
        Enc::put(zemp::bytes_of(tele) + offsetof(Tele, output_voltage), r.here(), 10.0f);
        r.skip(W);
        if (!r.fits(1)) return overflow(zemp::rc::kAnalogOverflow, r, 1);
        const std::uint8_t n = r.u8();
        if (channels.empty()) {
            tele.module_count = n;
            channels.assign(n, TeleChannel{});
        } else if (n != tele.module_count) {
            return -1;
        }
        const std::uint8_t expected = TeleChannel::P41_41_SIZE();
        for (TeleChannel& ch : channels) {
            unsigned char* rec = zemp::bytes_of(ch);
            if (!r.fits(W)) return overflow(zemp::rc::kAnalogInChannel, r, W);
            Enc::put(rec + offsetof(TeleChannel, output_current), r.here(), 1.0f);  // taken unscaled
            r.skip(W);
            if (!r.fits(1)) return overflow(zemp::rc::kAnalogInChannel, r, 1);
            const std::uint8_t count = r.u8();
            ch.user_analog_count = count;
            if (count != expected) {
                InfoLog(zemp::rc::kAnalogCountMismatch, dataId_, count, expected);
                r.skip(static_cast<long long>(W) * count);
                continue;
            }
            if (!r.fits(W)) return overflow(zemp::rc::kAnalogInChannel, r, W);
            Enc::put_user(rec + offsetof(TeleChannel, user_analog), r.here());
            r.skip(W);
        }
        if (r.pos() > len) return overflow(zemp::rc::kAnalogOverflow, r, 0);
        return r.pos();
    }

    // The leading values of a parameter response, each divided by 10, into the
    // header's floats from offset `at` on; true when they and the count byte after
    // them are all there, false (logged) at the first that lies past the end.
    template <typename Enc>
    bool take_params(zemp::ByteReader& r, std::size_t at, int values, const char* overflowFormat) {
        constexpr int W = Enc::kWidth;
        for (int i = 0; i < values; ++i) {
            if (!r.fits(W)) {
                overflow(overflowFormat, r, W);
                return false;
            }
            Enc::put(zemp::bytes_of(tele) + at + sizeof(float) * static_cast<std::size_t>(i), r.here(), 10.0f);
            r.skip(W);
        }
        if (!r.fits(1)) {
            overflow(overflowFormat, r, 1);
            return false;
        }
        return true;
    }

    // AC distribution parameters: five values, then a count P of user-defined
    // values that are neither read nor kept; the result counts them all.
    template <typename Enc>
    int parse_ac_param(const unsigned char* p, int len) {
        constexpr int W = Enc::kWidth;
        zemp::ByteReader r(p, len);
        if (!take_params<Enc>(r, offsetof(Tele, ac_param), 5, zemp::rc::kAcParamOverflow)) return -1;
        const std::uint8_t count = r.u8();
        return r.reach(static_cast<long long>(W) * count);
    }

    // DC distribution parameters: two values, a count P, and P user-defined values
    // whose first bytes (as many as the record keeps) are kept unchanged when P is
    // the expected count.
    template <typename Enc>
    int parse_dc_param(const unsigned char* p, int len) {
        constexpr int W = Enc::kWidth;
        zemp::ByteReader r(p, len);
        if (!take_params<Enc>(r, offsetof(Tele, dc_param), 2, zemp::rc::kDcParamOverflow)) return -1;
        const std::uint8_t count = r.u8();
        tele.dc_user_count = count;
        const std::uint8_t expected = Tele::P42_46_NUMBER();
        const long long share = static_cast<long long>(W) * count;
        if (count != expected) {
            InfoLog(zemp::rc::kDcParamCountMismatch, dataId_, count, expected);
            return r.reach(share);
        }
        if (!r.fits(share)) return overflow(zemp::rc::kDcParamOverflow, r, share);
        const int kept = Tele::P42_46_SIZE() < share ? Tele::P42_46_SIZE() : static_cast<int>(share);
        std::memcpy(zemp::bytes_of(tele) + offsetof(Tele, dc_user_param), r.here(), static_cast<std::size_t>(kept));
        r.skip(share);
        return r.pos();
    }

private:
    zemp::AlarmTexts fault_texts_;
};
