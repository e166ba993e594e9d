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
    const int state = cmdState_;

    switch (state) {
        case AC_ANALOG:
            // The AC count at INFO[1] is also the first byte of the first unit's share.
            switch (acStep(state, r, 1)) {
                case Taken::EndRound: Reset(); return 0;
                case Taken::No: return 1;
                case Taken::Yes: break;
            }
            send(!ready() || (acDataFlag_ & kFlagAlarms) ? AC_ALARM : RC_ANALOG);
            return 1;
        case AC_ALARM:
            if (acStep(state, r, 1) != Taken::Yes) return 1;
            send(RC_ANALOG);
            return 1;
        case RC_ANALOG:
        case RC_SWITCH:
        case RC_ALARM:
            switch (rectifierStep(state, r)) {
                case RcNext::NotTaken: return 1;
                case RcNext::Switches: send(RC_SWITCH); return 1;
                case RcNext::Alarms: send(RC_ALARM); return 1;
                case RcNext::PastRectifier: break;
            }
            if (state == RC_ALARM) {
                // After the alarm states the DC analog request names every DC group.
                send(DC_ANALOG, &commandGroups_[1]);
                return 1;
            }
            return askDcAnalog();
        case DC_ANALOG:
            if (!dcStep(state, r, false)) return 1;
            if (!ready() || (r.info[0] & (kFlagAlarms | kFlagSwitches))) {
                send(DC_ALARM);
            } else {
                send(acDevices_.empty() ? DC_PARAM : AC_PARAM);
            }
            return 1;
        case DC_ALARM:
            if (!dcStep(state, r, false)) return 1;
            send(acDevices_.empty() ? DC_PARAM : AC_PARAM);
            return 1;
        case AC_PARAM:
            if (!paramStep(state, r)) return 1;
            send(DC_PARAM);
            return 1;
        case DC_PARAM:
            if (!paramStep(state, r)) return 1;
            // The state stays; the next RefreshStatus starts the next round afresh.
            completeRound();
            Reset();
            return 0;
        default:
            return 1;
    }
}
