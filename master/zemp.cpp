#include "master/zemp.h"

#include <string>
#include <vector>

using namespace zemp;

ZEMP::ZEMP() : PMBusPower(std::vector<std::string>{"ZEMP"}), commandGroups_{1, 0xFF} {
    deviceType_ = "zemp";
    baudRate_ = 9600;
    serialOption_ = 0;
    protocolVersion_ = 0x20;
}

ZEMP::~ZEMP() = default;

void ZEMP::send(int state, const unsigned char* dcGroup) {
    cmdState_ = state;
    switch (state) {
        case AC_ANALOG: write_pmbus_cmd(kCidAc, kAnalogFixed, &commandGroups_[0], 1); break;
        case AC_ALARM: write_pmbus_cmd(kCidAc, kAlarms, &commandGroups_[0], 1); break;
        case RC_ANALOG: write_pmbus_cmd(kCidRc, kAnalogFixed); break;
        case RC_SWITCH: write_pmbus_cmd(kCidRc, kSwitches); break;
        case RC_ALARM: write_pmbus_cmd(kCidRc, kAlarms); break;
        case DC_ANALOG:
            if (dcGroup) {
                write_pmbus_cmd(kCidDc, kAnalogFixed, dcGroup, 1);
            } else {
                write_pmbus_cmd(kCidDc, kAnalogFixed);
            }
            break;
        case DC_ALARM: write_pmbus_cmd(kCidDc, kAlarms, &commandGroups_[1], 1); break;
        case AC_PARAM: write_pmbus_cmd(kCidAc, kParamsFixed); break;
        case DC_PARAM: write_pmbus_cmd(kCidDc, kParamsFixed); break;
        default: break;
    }
}

int ZEMP::askDcAnalog() {
    send(DC_ANALOG, protocolVersion_ == kVersionWithGroup ? &commandGroups_[0] : nullptr);
    return 1;
}

int ZEMP::RefreshStatus() {
    // The serial line's readiness alone: the template's RefreshStatus starts the
    // template's own round, which is not this one.
    // NOLINTNEXTLINE(bugprone-parent-virtual-call)
    if (QORSPDevice::RefreshStatus() == 0) return 0;
    // Every round reaches the rectifier group; without it there is no round.
    if (!rcDevice_) return 0;
    // The interval rule waits for the model check, which this round never makes.
    if (tooSoonForRound()) return 0;
    send(acDevices_.empty() ? RC_ANALOG : AC_ANALOG);
    return 1;
}

int ZEMP::process_payload() {
    if (!rcDevice_) return 1;
    const Response r = response();
    const int L = r.length;
    const bool rdy = ready();

    switch (cmdState_) {
        case AC_ANALOG: {
            // INFO: DATAFLAG, then the AC count, which is also the first byte of the
            // first unit's share.
            if (r.cid1 != kCidAc) {
                Reset();
                return 0;
            }
            if (!acAnalogHead(r)) {
                Reset();
                return 0;
            }
            const int end = walk(acDevices_, r, 1, [](ZEMP_AC& c, const unsigned char* p, int len) {
                return c.parse40_41(p, len);
            });
            if (end < 0) return 1;
            if (end != L) {
                InfoLog("PMBusPower:ProcotolError {} parse 40_41 overflow memory boundary", dataId_);
                return 1;
            }
            send(!rdy || (acDataFlag_ & kFlagAlarms) ? AC_ALARM : RC_ANALOG);
            return 1;
        }
        case AC_ALARM: {
            if (r.cid1 != kCidAc) return 1;
            const int end = walk(acDevices_, r, 1, [](ZEMP_AC& c, const unsigned char* p, int len) {
                return c.parse40_44(p, len);
            });
            if (end != L) return 1;  // a refusal (-1) included
            send(RC_ANALOG);
            return 1;
        }
        case RC_ANALOG: {
            if (r.cid1 != kCidRc) return 1;
            if (L < 1) {
                logShort("PMBusPower:ProcotolError {} parse p41_41 info length {} too short", L);
                return 1;
            }
            rcDataFlag_ = r.info[0];
            if (!rectifierTook(rcDevice_->parse41_41(r.info, L), r,
                               "PMBusPower:ProcotolError {} parse p41_41 overflow memory boundary"))
                return 1;
            if (!rdy || (rcDataFlag_ & kFlagSwitches)) {
                send(RC_SWITCH);
                return 1;
            }
            if (rcDataFlag_ & kFlagAlarms) {
                send(RC_ALARM);
                return 1;
            }
            return askDcAnalog();
        }
        case RC_SWITCH: {
            if (r.cid1 != kCidRc) return 1;
            if (!rectifierTook(rcDevice_->parse41_43(r.info, L), r,
                               "PMBusPower:ProcotolError {} parse p41_43 overflow memory boundary"))
                return 1;
            if (!rdy || (rcDataFlag_ & kFlagAlarms)) {
                send(RC_ALARM);
                return 1;
            }
            return askDcAnalog();
        }
        case RC_ALARM: {
            if (r.cid1 != kCidRc) return 1;
            if (!rectifierTook(rcDevice_->parse41_44(r.info, L), r,
                               "PMBusPower:ProcotolError {} parse p41_44 overflow memory boundary"))
                return 1;
            // After the alarm states the DC analog request names every DC group.
            send(DC_ANALOG, &commandGroups_[1]);
            return 1;
        }
        case DC_ANALOG: {
            // INFO: DATAFLAG, DC count, then each unit's share.
            if (r.cid1 != kCidDc) return 1;
            if (!dcCountMatches(r, "PMBusPower:ProcotolError {} parse 42_41 info length {} too short")) return 1;
            const unsigned char f = r.info[0];
            const int end = walk(dcDevices_, r, 2, [](ZEMP_DC& c, const unsigned char* p, int len) {
                return c.parse42_41(p, len);
            });
            if (end < 0) return 1;
            // Bytes left over after the last unit are accepted.
            if (end > L) InfoLog("PMBusPower:ProcotolError {} parse 42_41 overflow memory boundary", dataId_);
            if (!rdy || (f & (kFlagAlarms | kFlagSwitches))) {
                send(DC_ALARM);
            } else {
                send(acDevices_.empty() ? DC_PARAM : AC_PARAM);
            }
            return 1;
        }
        case DC_ALARM: {
            if (r.cid1 != kCidDc) return 1;
            if (!dcCountMatches(r, "PMBusPower:ProcotolError {} parse 42_44 info length {} too short")) return 1;
            const int end = walk(dcDevices_, r, 2, [](ZEMP_DC& c, const unsigned char* p, int len) {
                return c.parse42_44(p, len);
            });
            if (end < 0) return 1;
            if (end > L) InfoLog("PMBusPower:ProcotolError {} parse 42_44 overflow memory boundary", dataId_);
            send(acDevices_.empty() ? DC_PARAM : AC_PARAM);
            return 1;
        }
        case AC_PARAM: {
            if (r.cid1 != kCidAc) return 1;
            if (!paramsTaken(rcDevice_->parse40_46(r.info, L), r)) return 1;
            send(DC_PARAM);
            return 1;
        }
        case DC_PARAM: {
            if (r.cid1 != kCidDc) return 1;
            if (!paramsTaken(rcDevice_->parse42_46(r.info, L), r)) return 1;
            // The state stays; the next RefreshStatus starts the next round afresh.
            completeRound();
            Reset();
            return 0;
        }
        default:
            return 1;
    }
}
