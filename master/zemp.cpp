#include "master/zemp.h"

#include <string>
#include <vector>

ZEMP::ZEMP() : PMBusPower(std::vector<std::string>{"ZEMP"}), commandGroups_{1, 0xFF} {
    deviceType_ = "zemp";
    baudRate_ = 9600;
    serialOption_ = 0;
    protocolVersion_ = 0x20;
}

ZEMP::~ZEMP() = default;

int ZEMP::RefreshStatus() {
    // The interval rule waits for the model check, which this round never makes.
    return startRound(zemp::kFixedPointRound, groups());
}

int ZEMP::process_payload() { return takeResponse(zemp::kFixedPointRound, groups()); }
