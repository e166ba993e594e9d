// The power plant's monitoring unit at the end of one serial line: the master device
// template over the classes of its AC, DC and rectifier children.
//
// The master creates its children from its configuration, reports them to the host
// and polls the unit in rounds. This template carries the default round, which reads
// the analog and parameter data sets in floating point, checks the unit's model once
// before the first round, asks for the AC switch states and resumes an interrupted
// round where it stopped. ZEMP replaces the round with the fixed-point one.
//
// A response as the engine hands it over (response_):
//   byte 2 CID1, bytes 4-5 LENID in host byte order (LENID >> 1 = L, the INFO byte
//   count), INFO from byte 6. Offsets in the comments below are offsets into INFO.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <json/value.h>

#include "framework/pmbus_protocol.h"

namespace zemp {

// The response a round awaits, kept in the engine's cmdState_. The numbers are part
// of the device's state as the host sees it and never change.
enum CycleState : int {
    AC_ANALOG = 0,
    AC_SWITCH = 1,  // default round only
    AC_ALARM = 2,
    AC_PARAM = 3,
    RC_ANALOG = 4,
    RC_SWITCH = 5,
    RC_ALARM = 6,
    DC_ANALOG = 7,
    DC_ALARM = 8,
    DC_PARAM = 9,
    MODEL_CHECK = 14,  // default round only
};

// CID1: the part of the plant a request names.
constexpr unsigned char kCidAc = 0x40;
constexpr unsigned char kCidRc = 0x41;
constexpr unsigned char kCidDc = 0x42;

// CID2: the data set.
constexpr unsigned char kAnalogFloat = 0x41;
constexpr unsigned char kAnalogFixed = 0x42;
constexpr unsigned char kSwitches = 0x43;
constexpr unsigned char kAlarms = 0x44;
constexpr unsigned char kParamsFloat = 0x46;
constexpr unsigned char kParamsFixed = 0x47;
constexpr unsigned char kIdentify = 0x51;

// DATAFLAG, INFO[0] of an analog response.
constexpr unsigned char kFlagAlarms = 0x01;    // ask for the part's alarm states
constexpr unsigned char kFlagSwitches = 0x10;  // ask for the switch states

// The number of model bytes at the start of the identification block.
constexpr int kModelBytes = 20;

// The protocol version at which some requests carry a command group.
constexpr unsigned char kVersionWithGroup = 0x21;

}  // namespace zemp

template <typename AC, typename DC, typename RC>
class PMBusPower : public PMBusProtocol {
public:
    // The command group the default round sends as INFO.
    static const unsigned char commandGroup_;

    explicit PMBusPower(std::vector<std::string> supportedModels);
    ~PMBusPower() override;

    // Takes and ignores a stored blob: the master publishes nothing of its own.
    int LoadFromCache(const unsigned char* bytes, int length) override;
    bool InitSetting(const Json::Value& config) override;
    std::shared_ptr<QORVDevice> GetChildVDevice(unsigned int dataId) override;
    std::vector<std::shared_ptr<QORVDevice>> GetAllChildVDevices() override;
    int RefreshStatus() override;
    int process_payload() override;

    std::vector<std::shared_ptr<AC>> acDevices_;
    std::vector<std::shared_ptr<DC>> dcDevices_;
    std::shared_ptr<RC> rcDevice_;
    unsigned char acDataFlag_ = 0;
    unsigned char rcDataFlag_ = 0;
    bool modelCheckPending_ = true;
    std::string deviceModel_;
    std::vector<std::string> supportedModels_;

protected:
    // The response the engine is handing over.
    struct Response {
        unsigned char cid1;
        int length;  // L
        const unsigned char* info;
    };
    Response response() const {
        std::uint16_t lenid;
        std::memcpy(&lenid, response_ + 4, sizeof lenid);  // host byte order, unaligned
        return Response{response_[2], lenid >> 1, response_ + 6};
    }

    // Every optional request of a round is made while the host has not marked the
    // master's own data ready.
    bool ready() const { return dataReady_; }

    // True when the line waits for the next round: less than 2 s after the last
    // update, once the model check is behind us. Clears lineState_ then.
    bool tooSoonForRound();

    // Hands INFO from `start` on to each child's decoder in turn, each child starting
    // where the previous one stopped, with the bytes left to L (0 or negative once
    // they are used up; a decoder reads nothing then). Returns the end position, or
    // -1 when a decoder refused its share.
    template <typename Child, typename Decode>
    static int walk(const std::vector<std::shared_ptr<Child>>& children, const Response& r, int start,
                    Decode decode) {
        int p = start;
        for (const std::shared_ptr<Child>& child : children) {
            const int at = p < r.length ? p : r.length;  // never point past INFO
            const int used = decode(*child, r.info + at, r.length - p);
            if (used < 0) return -1;
            p += used;
        }
        return p;
    }

    // A response too short for the INFO bytes its state reads itself.
    void logShort(const char* format, int length) const { InfoLog(format, dataId_, length); }

    // Every child ends its round: publication, alarms, threshold work.
    void completeRound();

    // The steps both rounds share. Each reads only the INFO bytes that L covers and
    // logs why it did not take a response; the caller then writes nothing and keeps
    // the state, except where the AC analog step ends the round.
    enum class Taken { No, Yes, EndRound };
    // AC analog (INFO: DATAFLAG into acDataFlag_, AC count, then the units' shares
    // from `start`) or AC alarms (the shares from `start`).
    Taken acStep(int state, const Response& r, int start);
    // Rectifier analog (DATAFLAG into rcDataFlag_), switches or alarms: the decoder
    // must take the whole INFO. Says which rectifier request comes next, if any.
    enum class RcNext { NotTaken, Switches, Alarms, PastRectifier };
    RcNext rectifierStep(int state, const Response& r);
    // DC analog or alarms (INFO: DATAFLAG, DC count, then the units' shares). With
    // `manyStartAtCount` the analog shares of more than three units start at the
    // count byte.
    bool dcStep(int state, const Response& r, bool manyStartAtCount);
    // AC or DC parameters, both kept by the rectifier.
    bool paramStep(int state, const Response& r);

    // Sets the state and writes the request the default round awaits in it.
    void request(int state);

private:
    int dcPartOrEnd();
    int endRound();
    void writeRequest(unsigned char cid1, unsigned char cid2, bool withGroup);
    void checkModel();
};

template <typename AC, typename DC, typename RC>
const unsigned char PMBusPower<AC, DC, RC>::commandGroup_ = 0xFF;

template <typename AC, typename DC, typename RC>
PMBusPower<AC, DC, RC>::PMBusPower(std::vector<std::string> supportedModels)
    : supportedModels_(std::move(supportedModels)) {}

template <typename AC, typename DC, typename RC>
PMBusPower<AC, DC, RC>::~PMBusPower() = default;

template <typename AC, typename DC, typename RC>
int PMBusPower<AC, DC, RC>::LoadFromCache(const unsigned char*, int) {
    return 1;
}

template <typename AC, typename DC, typename RC>
bool PMBusPower<AC, DC, RC>::InitSetting(const Json::Value& config) {
    if (!PMBusProtocol::InitSetting(config)) return false;

    const Json::Value& ac = config["acSetting"];
    if (ac.isArray()) {
        for (Json::ArrayIndex i = 0; i < ac.size(); ++i) {
            std::shared_ptr<AC> child = std::make_shared<AC>();
            child->InitV(this, ac[i]["data_id"].asUInt(), ac[i]);  // a refusal keeps the child
            acDevices_.push_back(std::move(child));
        }
    }
    const Json::Value& dc = config["dcSetting"];
    if (dc.isArray()) {
        for (Json::ArrayIndex i = 0; i < dc.size(); ++i) {
            std::shared_ptr<DC> child = std::make_shared<DC>(std::string(deviceModel_));
            child->InitV(this, dc[i]["data_id"].asUInt(), dc[i]);
            dcDevices_.push_back(std::move(child));
        }
    }
    const Json::Value& rc = config["rcSetting"];
    if (rc.isNull()) return false;
    // The rectifier group answers under the master's own data id.
    rcDevice_ = std::make_shared<RC>();
    rcDevice_->InitV(this, DataId(), rc);
    return true;
}

template <typename AC, typename DC, typename RC>
std::shared_ptr<QORVDevice> PMBusPower<AC, DC, RC>::GetChildVDevice(unsigned int dataId) {
    for (const std::shared_ptr<AC>& c : acDevices_)
        if (c->DataId() == dataId) return c;
    for (const std::shared_ptr<DC>& c : dcDevices_)
        if (c->DataId() == dataId) return c;
    return std::shared_ptr<QORVDevice>();
}

template <typename AC, typename DC, typename RC>
std::vector<std::shared_ptr<QORVDevice>> PMBusPower<AC, DC, RC>::GetAllChildVDevices() {
    std::vector<std::shared_ptr<QORVDevice>> all;
    all.reserve(acDevices_.size() + dcDevices_.size() + 1);
    all.insert(all.end(), acDevices_.begin(), acDevices_.end());
    all.insert(all.end(), dcDevices_.begin(), dcDevices_.end());
    // The host is never handed an empty pointer, also before a rectifier exists.
    if (rcDevice_) all.push_back(rcDevice_);
    return all;
}

template <typename AC, typename DC, typename RC>
bool PMBusPower<AC, DC, RC>::tooSoonForRound() {
    if (modelCheckPending_) return false;
    const boost::posix_time::ptime now = boost::posix_time::second_clock::local_time();
    if ((now - lastUpdate_).total_seconds() >= 2) return false;
    lineState_ = 0;
    return true;
}

template <typename AC, typename DC, typename RC>
void PMBusPower<AC, DC, RC>::completeRound() {
    for (const std::shared_ptr<AC>& c : acDevices_) c->RoundDone();
    for (const std::shared_ptr<DC>& c : dcDevices_) c->RoundDone();
    rcDevice_->RoundDone();
}

template <typename AC, typename DC, typename RC>
typename PMBusPower<AC, DC, RC>::Taken PMBusPower<AC, DC, RC>::acStep(int state, const Response& r, int start) {
    using namespace zemp;
    if (state == AC_ANALOG) {
        if (r.cid1 != kCidAc) return Taken::EndRound;
        if (r.length < 2) {
            logShort("PMBusPower:ProcotolError {} parse 40_41 info length {} too short", r.length);
            return Taken::EndRound;
        }
        acDataFlag_ = r.info[0];
        const int n = r.info[1];
        if (static_cast<std::size_t>(n) != acDevices_.size()) {
            InfoLog("PMBusPower:ProcotolError {} read ac_number is {}, configured ac_number is {}", dataId_, n,
                    static_cast<int>(acDevices_.size()));
            return Taken::EndRound;
        }
        const int end = walk(acDevices_, r, start, [](AC& c, const unsigned char* p, int len) {
            return c.parse40_41(p, len);
        });
        if (end < 0) return Taken::No;
        if (end != r.length) {
            InfoLog("PMBusPower:ProcotolError {} parse 40_41 overflow memory boundary", dataId_);
            return Taken::No;
        }
        return Taken::Yes;
    }
    if (r.cid1 != kCidAc) return Taken::No;
    const int end = walk(acDevices_, r, start, [](AC& c, const unsigned char* p, int len) {
        return c.parse40_44(p, len);
    });
    return end == r.length ? Taken::Yes : Taken::No;  // a refusal (-1) included, without a line
}

template <typename AC, typename DC, typename RC>
typename PMBusPower<AC, DC, RC>::RcNext PMBusPower<AC, DC, RC>::rectifierStep(int state, const Response& r) {
    using namespace zemp;
    if (r.cid1 != kCidRc) return RcNext::NotTaken;
    const int L = r.length;
    auto took = [&](int used, const char* overflow) {
        if (used == L) return true;  // a refusal (-1) is never equal
        InfoLog(overflow, dataId_);
        return false;
    };
    switch (state) {
        case RC_ANALOG:
            if (L < 1) {
                logShort("PMBusPower:ProcotolError {} parse p41_41 info length {} too short", L);
                return RcNext::NotTaken;
            }
            rcDataFlag_ = r.info[0];
            if (!took(rcDevice_->parse41_41(r.info, L), "PMBusPower:ProcotolError {} parse p41_41 overflow memory boundary"))
                return RcNext::NotTaken;
            if (!ready() || (rcDataFlag_ & kFlagSwitches)) return RcNext::Switches;
            return (rcDataFlag_ & kFlagAlarms) ? RcNext::Alarms : RcNext::PastRectifier;
        case RC_SWITCH:
            if (!took(rcDevice_->parse41_43(r.info, L), "PMBusPower:ProcotolError {} parse p41_43 overflow memory boundary"))
                return RcNext::NotTaken;
            return !ready() || (rcDataFlag_ & kFlagAlarms) ? RcNext::Alarms : RcNext::PastRectifier;
        default:
            if (!took(rcDevice_->parse41_44(r.info, L), "PMBusPower:ProcotolError {} parse p41_44 overflow memory boundary"))
                return RcNext::NotTaken;
            return RcNext::PastRectifier;
    }
}

template <typename AC, typename DC, typename RC>
bool PMBusPower<AC, DC, RC>::dcStep(int state, const Response& r, bool manyStartAtCount) {
    using namespace zemp;
    if (r.cid1 != kCidDc) return false;
    const bool analog = state == DC_ANALOG;
    if (r.length < 2) {
        logShort(analog ? "PMBusPower:ProcotolError {} parse 42_41 info length {} too short"
                        : "PMBusPower:ProcotolError {} parse 42_44 info length {} too short",
                 r.length);
        return false;
    }
    const int n = r.info[1];
    if (static_cast<std::size_t>(n) != dcDevices_.size()) {
        InfoLog("PMBusPower:ProcotolError {} read dc_number is {}, configured dc_number is {}", dataId_, n,
                static_cast<int>(dcDevices_.size()));
        return false;
    }
    const int start = analog && manyStartAtCount && n > 3 ? 1 : 2;
    const int end = analog ? walk(dcDevices_, r, start, [](DC& c, const unsigned char* p, int len) {
        return c.parse42_41(p, len);
    })
                           : walk(dcDevices_, r, start, [](DC& c, const unsigned char* p, int len) {
                                 return c.parse42_44(p, len);
                             });
    if (end < 0) return false;
    // Bytes left over after the last unit are accepted; running past L is noted.
    if (end > r.length)
        InfoLog(analog ? "PMBusPower:ProcotolError {} parse 42_41 overflow memory boundary"
                       : "PMBusPower:ProcotolError {} parse 42_44 overflow memory boundary",
                dataId_);
    return true;
}

template <typename AC, typename DC, typename RC>
bool PMBusPower<AC, DC, RC>::paramStep(int state, const Response& r) {
    using namespace zemp;
    const bool acSide = state == AC_PARAM;
    if (r.cid1 != (acSide ? kCidAc : kCidDc)) return false;
    const int used = acSide ? rcDevice_->parse40_46(r.info, r.length) : rcDevice_->parse42_46(r.info, r.length);
    if (used < 0) return false;
    // The rectifier counts user-defined parameters it does not read; one text for both.
    if (used > r.length) InfoLog("PMBusPower:ProcotolError {} parse 40_46 overflow memory boundary", dataId_);
    return true;
}

template <typename AC, typename DC, typename RC>
void PMBusPower<AC, DC, RC>::writeRequest(unsigned char cid1, unsigned char cid2, bool withGroup) {
    if (withGroup) {
        write_pmbus_cmd(cid1, cid2, &commandGroup_, 1);
    } else {
        write_pmbus_cmd(cid1, cid2);
    }
}

template <typename AC, typename DC, typename RC>
void PMBusPower<AC, DC, RC>::request(int state) {
    using namespace zemp;
    const bool dcGroup = protocolVersion_ == kVersionWithGroup;
    cmdState_ = state;
    switch (state) {
        case MODEL_CHECK: writeRequest(kCidAc, kIdentify, false); break;
        case AC_ANALOG: writeRequest(kCidAc, kAnalogFloat, true); break;
        case AC_SWITCH: writeRequest(kCidAc, kSwitches, true); break;
        case AC_ALARM: writeRequest(kCidAc, kAlarms, true); break;
        case RC_ANALOG: writeRequest(kCidRc, kAnalogFloat, false); break;
        case RC_SWITCH: writeRequest(kCidRc, kSwitches, false); break;
        case RC_ALARM: writeRequest(kCidRc, kAlarms, false); break;
        case DC_ANALOG: writeRequest(kCidDc, kAnalogFloat, dcGroup); break;
        case DC_ALARM: writeRequest(kCidDc, kAlarms, dcGroup); break;
        case AC_PARAM: writeRequest(kCidAc, kParamsFloat, false); break;
        case DC_PARAM: writeRequest(kCidDc, kParamsFloat, false); break;
        default: break;
    }
}

template <typename AC, typename DC, typename RC>
int PMBusPower<AC, DC, RC>::RefreshStatus() {
    using namespace zemp;
    if (QORSPDevice::RefreshStatus() == 0) return 0;
    // Every round ends with the rectifier group; without it there is no round.
    if (!rcDevice_) return 0;
    if (tooSoonForRound()) return 0;
    if (modelCheckPending_) {
        request(MODEL_CHECK);
        return 1;
    }
    switch (cmdState_) {
        // Resume a round that stopped where it stopped: the same request again.
        case AC_SWITCH:
        case AC_ALARM:
        case RC_ANALOG:
        case RC_SWITCH:
        case RC_ALARM:
        case DC_ANALOG:
        case DC_ALARM:
        case AC_PARAM:
        case DC_PARAM:
            request(cmdState_);
            break;
        default:
            // A finished round, an aborted one, or a state no request belongs to.
            request(acDevices_.empty() ? RC_ANALOG : AC_ANALOG);
            break;
    }
    return 1;
}

template <typename AC, typename DC, typename RC>
void PMBusPower<AC, DC, RC>::checkModel() {
    for (const std::string& m : supportedModels_)
        if (m == deviceModel_) return;
    CheckThresholdBool(3, "device_model", "70319", "设备配置检测",
                       "本驱动类型:" + deviceType_ + " 检测型号:" + deviceModel_, true, 0);
}

template <typename AC, typename DC, typename RC>
int PMBusPower<AC, DC, RC>::process_payload() {
    using namespace zemp;
    usleep(20000);  // the unit needs a pause between a response and the next request
    // No request is written before a rectifier child exists.
    if (!rcDevice_) return 1;
    const Response r = response();
    const int L = r.length;
    const bool rdy = ready();
    const int state = cmdState_;

    switch (state) {
        case AC_ANALOG:
            switch (acStep(state, r, 2)) {
                case Taken::EndRound: Reset(); return 0;
                case Taken::No: return 1;
                case Taken::Yes: break;
            }
            if (!rdy || (acDataFlag_ & kFlagSwitches)) {
                request(AC_SWITCH);
            } else if (acDataFlag_ & kFlagAlarms) {
                request(AC_ALARM);
            } else {
                request(RC_ANALOG);
            }
            return 1;
        case AC_SWITCH: {
            if (r.cid1 != kCidAc) return 1;
            // INFO: DATAFLAG, AC count, then each unit's share; nothing to decode
            // when the unit sends no share.
            if (L - 2 > 0) {
                const int end = walk(acDevices_, r, 2, [](AC& c, const unsigned char* p, int len) {
                    return c.parse40_43(p, len);
                });
                if (end < 0) return 1;
                if (end != L) {
                    InfoLog("PMBusPower:ProcotolError {} parse 40_43 overflow memory boundary", dataId_);
                    return 1;
                }
            }
            request(!rdy || (acDataFlag_ & kFlagAlarms) ? AC_ALARM : RC_ANALOG);
            return 1;
        }
        case AC_ALARM:
            if (acStep(state, r, 2) != Taken::Yes) return 1;
            request(RC_ANALOG);
            return 1;
        case MODEL_CHECK:
            if (r.cid1 != kCidAc) return 1;
            if (L < kModelBytes) {
                logShort("PMBusPower:ProcotolError {} parse 40_51 info length {} too short", L);
                return 1;
            }
            // The model text is the first 20 bytes as they stand, padding included.
            deviceModel_.assign(reinterpret_cast<const char*>(r.info), kModelBytes);
            checkModel();
            modelCheckPending_ = false;
            request(acDevices_.empty() ? RC_ANALOG : AC_ANALOG);
            return 1;
        case RC_ANALOG:
        case RC_SWITCH:
        case RC_ALARM:
            switch (rectifierStep(state, r)) {
                case RcNext::NotTaken: return 1;
                case RcNext::Switches: request(RC_SWITCH); return 1;
                case RcNext::Alarms: request(RC_ALARM); return 1;
                case RcNext::PastRectifier: break;
            }
            return dcPartOrEnd();
        case DC_ANALOG:
            if (!dcStep(state, r, true)) return 1;
            if (!rdy || (r.info[0] & (kFlagAlarms | kFlagSwitches))) {
                request(DC_ALARM);
            } else {
                request(acDevices_.empty() ? DC_PARAM : AC_PARAM);
            }
            return 1;
        case DC_ALARM:
            if (!dcStep(state, r, true)) return 1;
            request(acDevices_.empty() ? DC_PARAM : AC_PARAM);
            return 1;
        case AC_PARAM:
            if (!paramStep(state, r)) return 1;
            request(DC_PARAM);
            return 1;
        case DC_PARAM:
            if (!paramStep(state, r)) return 1;
            return endRound();
        default:
            return 1;
    }
}

template <typename AC, typename DC, typename RC>
int PMBusPower<AC, DC, RC>::dcPartOrEnd() {
    if (!dcDevices_.empty()) {
        request(zemp::DC_ANALOG);
        return 1;
    }
    return endRound();
}

template <typename AC, typename DC, typename RC>
int PMBusPower<AC, DC, RC>::endRound() {
    completeRound();
    cmdState_ = zemp::AC_ANALOG;  // the next round starts afresh
    Reset();
    return 0;
}
