// The rectifier-group child device: one header record for the group and one record
// per rectifier module, filled from the rectifier analog, switch and alarm
// responses and from the AC and DC distribution parameter responses, published at
// each round's end as one blob (header, then the modules in order).
//
// The template's own decoders read the floating-point layouts (4-byte
// little-endian IEEE singles); a variant overrides them with the fixed-point ones.
// Both are walked by the same code, parameterised by the value encoding
// (common/encoding.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "common/alarm_table.h"
#include "common/blob.h"
#include "common/encoding.h"
#include "common/freshness.h"
#include "common/packed.h"
#include "common/reader.h"
#include "common/round_work.h"
#include "common/unit_count.h"
#include "framework/qor_device.h"
#include "framework/ttime.h"
#include "rc/rc_alarms.h"
#include "rc/rc_log_texts.h"
#include "rc/rc_records.h"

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
    // module count it announces is refused whole, the device left as it was. The
    // module count it brings in holds until the plant's first analog response,
    // which may bring another (a module plugged in or taken out meanwhile).
    int LoadFromCache(const unsigned char* data, int len) override {
        std::printf(zemp::rc::log::kTraceRestoreLength, len, kHeaderSize);
        std::fflush(stdout);
        if (data == nullptr || len < kHeaderSize) return 0;

        const unsigned count = data[offsetof(Tele, module_count)];
        const int left = len - kHeaderSize;
        std::printf(zemp::rc::log::kTraceRestoreModules, kModuleSize, count, left);
        std::fflush(stdout);
        if (!zemp::take_blob(tele, channels, data, len, count)) return 0;
        zemp::mark_restored(*this);
        moduleCount_.restored();
        return 1;
    }

    // Publishes the round's blob, reports every module's alarms, and hands the
    // threshold rules and the saving of exactly this round's bytes to the host.
    void RoundDone() override {
        blob_length = zemp::publish_round(*this, blob, PublishId, tele, channels);

        faultAlarms_.report(*this, channels);
        DoImpCheckAlert();

        zemp::hand_over_round(*this, blob.lease());
    }

    // Stores the data id in the record (little-endian, as every record field).
    bool InitV(QORVDevice* parent, unsigned int dataId, const Json::Value& config) override {
        tele.data_id = dataId;
        return QORSPDevice::InitV(parent, dataId, config);
    }

    // Rectifier analog values, floating point (one module):
    //        0  1  2  3  4  5  6  7  8  9 10 11 12 13 14
    //       00 00 00 56 42 01 00 00 C8 41 01 00 00 F0 41
    //       |  |           |  |           |  |
    //       |  voltage     N  current     P  user value
    //       data flag
    virtual int parse41_41(const unsigned char* p, int len) { return parse_analog<zemp::FloatingPoint>(p, len); }

    // Rectifier switch states (two modules):
    //        0  1  2  3  4  5  6  7  8  9 10 11
    //       00 02 00 01 00 01 05 01 00 00 01 00
    //       |  |  |        |  |  |        |  |
    //       |  n  states   P  |  states   P  status
    //       data flag         status
    virtual int parse41_43(const unsigned char* p, int len) {
        zemp::BoundedReader r(p, len, zemp::rc::log::kSwitchOverflow);
        r.step(1);  // data flag
        const std::uint8_t n = r.u8();
        if (!r) return r.end(*this);
        if (n > tele.module_count || n > channels.size()) return -1;
        const std::uint8_t expected = TeleChannel::P41_43_SIZE();
        for (std::size_t k = 0; k < n && r; ++k) {
            TeleChannel& ch = channels[k];
            r.bytes(ch.switch_state, 3);
            const auto clear = [&ch] { ch.user_status = 0; };
            if (counted(r, ch.user_status_count, expected, 1, zemp::rc::log::kSwitchCountMismatch, clear))
                r.u8(ch.user_status);
        }
        return r.end(*this);
    }

    // Rectifier alarm states (two modules):
    //        0  1  2  3  4  5  6  7  8  9 10 11
    //       00 02 00 03 00 01 00 01 03 00 00 00
    //       |  |  |  |  |        |  |  |
    //       |  n  |  P  alarms   |  P  alarms
    //       |     fault (1)      fault (2)
    //       data flag
    virtual int parse41_44(const unsigned char* p, int len) {
        zemp::BoundedReader r(p, len, zemp::rc::log::kAlarmOverflow);
        r.step(1);  // data flag
        const std::uint8_t n = r.u8();
        if (!r) return r.end(*this);
        if (n > tele.module_count || n > channels.size()) {
            const int reported = n;
            const std::uint8_t known = tele.module_count;
            InfoLog(zemp::rc::log::kAlarmModuleCount, dataId_, reported, known);
            return 0;
        }
        const std::uint8_t expected = TeleChannel::P41_44_SIZE();
        for (std::size_t k = 0; k < n && r; ++k) {
            TeleChannel& ch = channels[k];
            r.u8(ch.fault_state);
            const auto clear = [&ch] { std::memset(ch.user_alarm, 0, sizeof ch.user_alarm); };
            if (counted(r, ch.user_alarm_count, expected, 1, zemp::rc::log::kAlarmCountMismatch, clear))
                r.bytes(ch.user_alarm, expected);
        }
        const int used = r.end(*this);
        // The modules the answer leaves out are in fault and alarm no more: what an
        // earlier answer said of them is not kept, so that their alarms clear. Their
        // count of alarm bytes stays, so that the rows it lets through are reported
        // inactive.
        if (used >= 0) {
            for (std::size_t k = n; k < channels.size(); ++k) {
                channels[k].fault_state = 0;
                std::memset(channels[k].user_alarm, 0, sizeof channels[k].user_alarm);
            }
        }
        return used;
    }

    // AC distribution parameters, floating point:
    //        0  1  2  3  4  5  6  7  8  9 10 11 12 13 14 15 16 17 18 19 20
    //       00 00 5C 43 00 00 7A 43 00 00 34 43 00 00 48 42 00 00 20 41 00
    //       |           |           |           |           |           |
    //       value 1     value 2     value 3     value 4     value 5     P
    virtual int parse40_46(const unsigned char* p, int len) { return parse_ac_param<zemp::FloatingPoint>(p, len); }

    // DC distribution parameters, floating point (count 8: 25 bytes are taken; a
    // unit that sends its eight values whole sends 41, the rest left to the master):
    //        0  1  2  3  4  5  6  7  8  9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24
    //       00 00 58 42 00 00 40 42 08 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10
    //       |           |           |  |
    //       value 1     value 2     P  the first 16 bytes of the user values, kept
    virtual int parse42_46(const unsigned char* p, int len) { return parse_dc_param<zemp::FloatingPoint>(p, len); }

    // The variant's own alarm table; the group itself has none beyond the module fault.
    virtual void DoImpCheckAlert() {}

    Tele tele{};
    std::vector<TeleChannel> channels;
    int blob_length = 0;
    // Publication buffers; the current one holds the last round's blob.
    zemp::BlobPool blob;

protected:
    // Rectifier analog values: data flag, output voltage (scale 10), module count N,
    // then N blocks of output current (taken as it stands), count P and P
    // user-defined values (scale 10; 0.0 where marked). The module count follows
    // the rule of common/unit_count.h.
    template <typename Enc>
    int parse_analog(const unsigned char* p, int len) {
        zemp::BoundedReader r(p, len, zemp::rc::log::kAnalogOverflow);
        r.step(1);  // data flag, read by the master
        r.value<Enc>(ZEMP_FIELD(tele, output_voltage), 10.0f);
        const std::uint8_t n = r.u8();
        if (!r) return r.end(*this);
        if (!moduleCount_.take(*this, tele.module_count, channels, n)) return -1;
        const std::uint8_t expected = TeleChannel::P41_41_SIZE();
        r.overflow_text(zemp::rc::log::kAnalogInChannel);
        for (TeleChannel& ch : channels) {
            r.value<Enc>(ZEMP_FIELD(ch, output_current), 1.0f);
            const auto clear = [&ch] { ZEMP_FIELD(ch, user_analog).set(0.0f); };
            if (counted(r, ch.user_analog_count, expected, Enc::kWidth, zemp::rc::log::kAnalogCountMismatch, clear))
                r.value<Enc>(ZEMP_FIELD(ch, user_analog), 10.0f, 0.0f);
            if (!r) break;
        }
        r.overflow_text(zemp::rc::log::kAnalogOverflow);
        return r.end(*this);
    }

    // AC distribution parameters: five values (scale 10), then a count P of
    // user-defined values that are neither read nor kept; the result counts them
    // all, whatever the length.
    template <typename Enc>
    int parse_ac_param(const unsigned char* p, int len) {
        zemp::BoundedReader r(p, len, zemp::rc::log::kAcParamOverflow);
        for (std::size_t i = 0; i < tele.ac_param.size(); ++i) r.value<Enc>(tele.ac_param.ref(i), 10.0f);
        const std::uint8_t count = r.u8();
        if (!r) return r.end(*this);
        r.step(static_cast<long long>(Enc::kWidth) * count);
        return r.pos();
    }

    // DC distribution parameters: two values (scale 10), a count P, and P
    // user-defined values whose first bytes (as many as the record keeps) are kept
    // unchanged when P is the expected count. Another count is logged and counted
    // without being read. With the expected count, the fixed-point share must lie
    // whole within the length; the floating-point one is taken as far as it goes
    // (its values are wider than the record keeps): the bytes there are, up to
    // those the record keeps, copied and counted. The kept bytes this answer does
    // not fill are zero.
    template <typename Enc>
    int parse_dc_param(const unsigned char* p, int len) {
        zemp::BoundedReader r(p, len, zemp::rc::log::kDcParamOverflow);
        for (std::size_t i = 0; i < tele.dc_param.size(); ++i) r.value<Enc>(tele.dc_param.ref(i), 10.0f);
        r.u8(tele.dc_user_count);
        if (!r) return r.end(*this);
        // Values this answer does not fill are not an earlier answer's.
        std::memset(tele.dc_user_param, 0, sizeof tele.dc_user_param);
        const std::uint8_t count = tele.dc_user_count;
        const std::uint8_t expected = Tele::P42_46_NUMBER();
        const long long share = static_cast<long long>(Enc::kWidth) * count;
        if (count != expected) {
            InfoLog(zemp::rc::log::kDcParamCountMismatch, dataId_, count, expected);
            r.step(share);
            return r.pos();
        }
        const long long room = Tele::P42_46_SIZE();
        if constexpr (std::is_same_v<Enc, zemp::FloatingPoint>) {
            r.bytes(tele.dc_user_param, r.left() < room ? r.left() : room);
        } else {
            const long long kept = share < room ? share : room;
            r.need(share);
            r.bytes(tele.dc_user_param, kept);
            r.skip(share - kept);
        }
        return r.end(*this);
    }

    // The count byte of a module block's user-defined values, into `count`: true
    // when it is `expected` and the values follow for the caller to take; any other
    // count is logged with `mismatch` (data id, count, expected) and its values of
    // `width` bytes are stepped over unread. False as well once the walk has failed.
    // Once the count is stored, `clear` empties the values it goes with: they are
    // this answer's or none, never an earlier answer's beside a new count.
    template <typename Clear>
    bool counted(zemp::BoundedReader& r, std::uint8_t& count, std::uint8_t expected, int width, const char* mismatch,
                 Clear&& clear) const {
        r.u8(count);
        if (!r) return false;
        clear();
        if (count == expected) return true;
        InfoLog(mismatch, dataId_, count, expected);
        r.step(static_cast<long long>(width) * count);
        return false;
    }

private:
    static_assert(std::is_same_v<TeleChannel, tele_c_zemp_rc_channel>, "the module alarm tables read this record");

    // The module count of the analog responses (see common/unit_count.h).
    zemp::UnitCount moduleCount_{{zemp::rc::log::kRestoredModules, zemp::rc::log::kChangedModules}};
    zemp::AlarmTable faultAlarms_{zemp::rc::kModuleFault, zemp::rc::module_label};
};
