// The power plant's monitoring unit at the end of one serial line: the master device
// template over the classes of its AC, DC and rectifier children.
//
// The master creates its children from its configuration, reports them to the host
// and polls the unit in rounds. One implementation runs both rounds, each from its
// description in master/cycle.h: the template's own (floating-point data sets, the
// unit's model checked once before the first round, AC switch states, a stopped round
// resumed where it stopped) and ZEMP's fixed-point round.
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

#include "common/config_keys.h"
#include "framework/pmbus_protocol.h"
#include "master/cycle.h"
#include "master/master_log_texts.h"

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
    // The floating-point round.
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
    // The command-group bytes a round's requests carry: Info::Group and
    // Info::AllGroups of the request table.
    struct CommandGroups {
        const unsigned char* group;
        const unsigned char* all;
    };

    // Starts a round of `c`, or resumes a stopped one where `c` does: writes the
    // request and returns 1, or returns 0 when the line or the master is not ready.
    int startRound(const zemp::Cycle& c, const CommandGroups& groups);
    // Takes the response the engine is handing over in a round of `c`: hands its INFO
    // to the children's decoders and writes the next request (1), or ends the round
    // (0, after Reset()). A response not taken changes nothing and writes nothing (1).
    int takeResponse(const zemp::Cycle& c, const CommandGroups& groups);

private:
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

    // What a response leads to.
    struct Next {
        enum Kind { NotTaken, Ask, Complete, Abort } kind;
        int state;  // with Ask: the state whose request comes next
    };
    static Next notTaken() { return Next{Next::NotTaken, 0}; }
    static Next ask(int state) { return Next{Next::Ask, state}; }
    static Next completed() { return Next{Next::Complete, 0}; }
    static Next aborted() { return Next{Next::Abort, 0}; }

    // Every optional request of a round is made while the host has not marked the
    // master's own data ready.
    bool ready() const { return dataReady_; }
    int firstState() const { return acDevices_.empty() ? zemp::RC_ANALOG : zemp::AC_ANALOG; }

    // True when the line waits for the next round: less than 2 s after the last
    // update, once the model check is behind us. Clears lineState_ then.
    bool tooSoonForRound();

    // The parts of a round. Each reads only the INFO bytes that L covers and logs why
    // it did not take a response.
    Next decode(const zemp::Cycle& c, int state, const Response& r);
    Next modelPart(const Response& r);
    Next acPart(const zemp::Cycle& c, int state, const Response& r);
    Next afterAcSwitches() const;
    Next rectifierPart(const zemp::Cycle& c, int state, const Response& r);
    Next dcPart(const zemp::Cycle& c, int state, const Response& r);
    Next paramPart(int state, const Response& r);

    // Hands INFO from `start` on to each child's decoder in turn, each child starting
    // where the previous one stopped, with the bytes left to L (0 or negative once
    // they are used up; a decoder reads nothing then). Returns the end position, or
    // -1 when a decoder refused its share.
    template <typename Child, typename Decoder>
    static int walk(const std::vector<std::shared_ptr<Child>>& children, const Response& r, int start,
                    Decoder decoder) {
        int p = start;
        for (const std::shared_ptr<Child>& child : children) {
            const int at = p < r.length ? p : r.length;  // never point past INFO
            const int used = ((*child).*decoder)(r.info + at, r.length - p);
            if (used < 0) return -1;
            p += used;
        }
        return p;
    }

    // A response too short for the INFO bytes its state reads itself.
    void logShort(const char* format, int length) const { InfoLog(format, dataId_, length); }

    // Sets the state and writes its request in a round of `c`; `after` is the state
    // whose response was just taken (-1 at the start of a round).
    void request(const zemp::Cycle& c, int state, const CommandGroups& groups, int after);
    // Every child ends its round: publication, alarms, threshold work.
    void completeRound();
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

    const Json::Value& ac = config[zemp::config::kAcSetting];
    if (ac.isArray()) {
        for (Json::ArrayIndex i = 0; i < ac.size(); ++i) {
            std::shared_ptr<AC> child = std::make_shared<AC>();
            child->InitV(this, ac[i][zemp::config::kDataId].asUInt(), ac[i]);  // a refusal keeps the child
            acDevices_.push_back(std::move(child));
        }
    }
    const Json::Value& dc = config[zemp::config::kDcSetting];
    if (dc.isArray()) {
        for (Json::ArrayIndex i = 0; i < dc.size(); ++i) {
            std::shared_ptr<DC> child = std::make_shared<DC>(std::string(deviceModel_));
            child->InitV(this, dc[i][zemp::config::kDataId].asUInt(), dc[i]);
            dcDevices_.push_back(std::move(child));
        }
    }
    const Json::Value& rc = config[zemp::config::kRcSetting];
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
int PMBusPower<AC, DC, RC>::RefreshStatus() {
    return startRound(zemp::kFloatingPointRound, CommandGroups{&commandGroup_, &commandGroup_});
}

template <typename AC, typename DC, typename RC>
int PMBusPower<AC, DC, RC>::process_payload() {
    return takeResponse(zemp::kFloatingPointRound, CommandGroups{&commandGroup_, &commandGroup_});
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
int PMBusPower<AC, DC, RC>::startRound(const zemp::Cycle& c, const CommandGroups& groups) {
    using namespace zemp;
    if (QORSPDevice::RefreshStatus() == 0) return 0;
    // Every round ends with the rectifier group; without it there is no round.
    if (!rcDevice_) return 0;
    if (tooSoonForRound()) return 0;
    int state = firstState();
    if (modelCheckPending_ && requestIn(c, MODEL_CHECK)) {
        state = MODEL_CHECK;
    } else if (c.resumes && cmdState_ != AC_ANALOG && cmdState_ != MODEL_CHECK && requestIn(c, cmdState_)) {
        // The same request again where the round stopped. A round that ended, or
        // that stopped at its first request, starts afresh.
        state = cmdState_;
    }
    request(c, state, groups, -1);
    return 1;
}

template <typename AC, typename DC, typename RC>
int PMBusPower<AC, DC, RC>::takeResponse(const zemp::Cycle& c, const CommandGroups& groups) {
    if (c.pauseUs != 0) usleep(c.pauseUs);
    // No request is written before a rectifier child exists.
    if (!rcDevice_) return 1;
    const int state = cmdState_;
    const zemp::Request* awaited = zemp::requestIn(c, state);
    // A state this round never enters awaits nothing.
    if (!awaited) return 1;
    const Response r = response();
    Next next = notTaken();
    if (r.cid1 == awaited->cid1) {
        next = decode(c, state, r);
    } else if (state == zemp::AC_ANALOG) {
        // Another part answering the round's first request ends the round.
        next = aborted();
    }
    switch (next.kind) {
        case Next::NotTaken: break;
        case Next::Ask: request(c, next.state, groups, state); break;
        case Next::Abort: Reset(); return 0;
        case Next::Complete:
            completeRound();
            if (c.clearsStateAtEnd) cmdState_ = zemp::AC_ANALOG;
            Reset();
            return 0;
    }
    return 1;
}

template <typename AC, typename DC, typename RC>
typename PMBusPower<AC, DC, RC>::Next PMBusPower<AC, DC, RC>::decode(const zemp::Cycle& c, int state,
                                                                     const Response& r) {
    using namespace zemp;
    switch (state) {
        case MODEL_CHECK: return modelPart(r);
        case AC_ANALOG:
        case AC_SWITCH:
        case AC_ALARM: return acPart(c, state, r);
        case RC_ANALOG:
        case RC_SWITCH:
        case RC_ALARM: return rectifierPart(c, state, r);
        case DC_ANALOG:
        case DC_ALARM: return dcPart(c, state, r);
        case AC_PARAM:
        case DC_PARAM: return paramPart(state, r);
        default: return notTaken();
    }
}

template <typename AC, typename DC, typename RC>
typename PMBusPower<AC, DC, RC>::Next PMBusPower<AC, DC, RC>::modelPart(const Response& r) {
    using namespace zemp;
    if (r.length < kModelBytes) {
        logShort(master::log::kIdentifyShort, r.length);
        return notTaken();
    }
    // The model text is the first 20 bytes as they stand, padding included.
    deviceModel_.assign(reinterpret_cast<const char*>(r.info), kModelBytes);
    checkModel();
    modelCheckPending_ = false;
    return ask(firstState());
}

template <typename AC, typename DC, typename RC>
void PMBusPower<AC, DC, RC>::checkModel() {
    namespace log = zemp::master::log;
    for (const std::string& m : supportedModels_)
        if (m == deviceModel_) return;
    CheckThresholdBool(log::kModelAlarmKind, log::kModelAlarmKey, log::kModelAlarmId, log::kModelAlarmName,
                       log::kModelAlarmDriver + deviceType_ + log::kModelAlarmDetected + deviceModel_, true, 0);
}

// AC analog (INFO: DATAFLAG into acDataFlag_, AC count, then the units' shares),
// switches or alarms (the shares). The analog response is the round's first: a wrong
// part or count there ends the round at once.
template <typename AC, typename DC, typename RC>
typename PMBusPower<AC, DC, RC>::Next PMBusPower<AC, DC, RC>::acPart(const zemp::Cycle& c, int state,
                                                                     const Response& r) {
    using namespace zemp;
    const int L = r.length;
    if (state == AC_ANALOG) {
        if (L < 2) {
            logShort(master::log::kAcAnalogShort, L);
            return aborted();
        }
        acDataFlag_ = r.info[0];
        const int n = r.info[1];
        if (static_cast<std::size_t>(n) != acDevices_.size()) {
            InfoLog(master::log::kAcNumber, dataId_, n, static_cast<int>(acDevices_.size()));
            return aborted();
        }
        const int end = walk(acDevices_, r, c.acShareStart, &AC::parse40_41);
        if (end < 0) return notTaken();
        if (end != L) {
            InfoLog(master::log::kAcAnalogOverflow, dataId_);
            return notTaken();
        }
        if (requestIn(c, AC_SWITCH) && (!ready() || (acDataFlag_ & kFlagSwitches))) return ask(AC_SWITCH);
        return afterAcSwitches();
    }
    if (state == AC_SWITCH) {
        // Nothing to decode when the unit sends no share.
        if (L > c.acShareStart) {
            const int end = walk(acDevices_, r, c.acShareStart, &AC::parse40_43);
            if (end < 0) return notTaken();
            if (end != L) {
                InfoLog(master::log::kAcSwitchOverflow, dataId_);
                return notTaken();
            }
        }
        return afterAcSwitches();
    }
    // Alarm states: a refusal (-1) or a mismatch is not taken, without a line.
    if (walk(acDevices_, r, c.acShareStart, &AC::parse40_44) != L) return notTaken();
    return ask(RC_ANALOG);
}

template <typename AC, typename DC, typename RC>
typename PMBusPower<AC, DC, RC>::Next PMBusPower<AC, DC, RC>::afterAcSwitches() const {
    using namespace zemp;
    return ask(!ready() || (acDataFlag_ & kFlagAlarms) ? AC_ALARM : RC_ANALOG);
}

// Rectifier analog (DATAFLAG into rcDataFlag_), switches or alarms: the decoder must
// take the whole INFO.
template <typename AC, typename DC, typename RC>
typename PMBusPower<AC, DC, RC>::Next PMBusPower<AC, DC, RC>::rectifierPart(const zemp::Cycle& c, int state,
                                                                            const Response& r) {
    using namespace zemp;
    const int L = r.length;
    int used;
    const char* overflow;
    switch (state) {
        case RC_ANALOG:
            if (L < 1) {
                logShort(master::log::kRcAnalogShort, L);
                return notTaken();
            }
            rcDataFlag_ = r.info[0];
            used = rcDevice_->parse41_41(r.info, L);
            overflow = master::log::kRcAnalogOverflow;
            break;
        case RC_SWITCH:
            used = rcDevice_->parse41_43(r.info, L);
            overflow = master::log::kRcSwitchOverflow;
            break;
        default:
            used = rcDevice_->parse41_44(r.info, L);
            overflow = master::log::kRcAlarmOverflow;
            break;
    }
    if (used != L) {  // a refusal (-1) is never equal
        InfoLog(overflow, dataId_);
        return notTaken();
    }
    if (state == RC_ANALOG && (!ready() || (rcDataFlag_ & kFlagSwitches))) return ask(RC_SWITCH);
    if (state != RC_ALARM && (!ready() || (rcDataFlag_ & kFlagAlarms))) return ask(RC_ALARM);
    if (c.dcOnlyWithUnits && dcDevices_.empty()) return completed();
    return ask(DC_ANALOG);
}

// DC analog or alarms (INFO: DATAFLAG, DC count, then the units' shares).
template <typename AC, typename DC, typename RC>
typename PMBusPower<AC, DC, RC>::Next PMBusPower<AC, DC, RC>::dcPart(const zemp::Cycle& c, int state,
                                                                     const Response& r) {
    using namespace zemp;
    const bool analog = state == DC_ANALOG;
    if (r.length < 2) {
        logShort(analog ? master::log::kDcAnalogShort : master::log::kDcAlarmShort, r.length);
        return notTaken();
    }
    const int n = r.info[1];
    if (static_cast<std::size_t>(n) != dcDevices_.size()) {
        InfoLog(master::log::kDcNumber, dataId_, n, static_cast<int>(dcDevices_.size()));
        return notTaken();
    }
    const int end = analog ? walk(dcDevices_, r, n > 3 ? c.dcManyUnitsStart : 2, &DC::parse42_41)
                           : walk(dcDevices_, r, 2, &DC::parse42_44);
    if (end < 0) return notTaken();
    // Bytes left over after the last unit are accepted; running past L is noted.
    if (end > r.length) InfoLog(analog ? master::log::kDcAnalogOverflow : master::log::kDcAlarmOverflow, dataId_);
    if (analog && (!ready() || (r.info[0] & (kFlagAlarms | kFlagSwitches)))) return ask(DC_ALARM);
    return ask(acDevices_.empty() ? DC_PARAM : AC_PARAM);
}

// AC or DC parameters, both kept by the rectifier; the DC parameters end the round.
template <typename AC, typename DC, typename RC>
typename PMBusPower<AC, DC, RC>::Next PMBusPower<AC, DC, RC>::paramPart(int state, const Response& r) {
    using namespace zemp;
    const bool acSide = state == AC_PARAM;
    const int used = acSide ? rcDevice_->parse40_46(r.info, r.length) : rcDevice_->parse42_46(r.info, r.length);
    if (used < 0) return notTaken();
    // The rectifier counts user-defined parameters it does not read.
    if (used > r.length) InfoLog(master::log::kParamOverflow, dataId_);
    return acSide ? ask(DC_PARAM) : completed();
}

template <typename AC, typename DC, typename RC>
void PMBusPower<AC, DC, RC>::request(const zemp::Cycle& c, int state, const CommandGroups& groups, int after) {
    using namespace zemp;
    const Request* q = requestIn(c, state);
    if (!q) return;  // every state a part names has a request in its round
    const Info info = state == DC_ANALOG && after == RC_ALARM ? c.dcAnalogAfterRcAlarms : q->info;
    const unsigned char* group = nullptr;
    switch (info) {
        case Info::None: break;
        case Info::Group: group = groups.group; break;
        case Info::AllGroups: group = groups.all; break;
        case Info::GroupFromV21:
            if (protocolVersion_ == kVersionWithGroup) group = groups.group;
            break;
    }
    cmdState_ = state;
    if (group) {
        write_pmbus_cmd(q->cid1, q->cid2, group, 1);
    } else {
        write_pmbus_cmd(q->cid1, q->cid2);
    }
}

template <typename AC, typename DC, typename RC>
void PMBusPower<AC, DC, RC>::completeRound() {
    for (const std::shared_ptr<AC>& c : acDevices_) c->RoundDone();
    for (const std::shared_ptr<DC>& c : dcDevices_) c->RoundDone();
    rcDevice_->RoundDone();
}
