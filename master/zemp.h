// The plant's monitoring unit: the master device with its fixed-point round.
//
// One round is up to nine exchanges: AC analog and alarms, rectifier analog,
// switches and alarms, DC analog and alarms, AC and DC parameters. Which optional
// requests are made follows the DATAFLAG of each analog response while the host
// marks the master's data ready; otherwise every request is made. The round is
// described by zemp::kFixedPointRound (master/cycle.h).
#pragma once

#include "ac/zemp_ac.h"
#include "dc/zemp_dc.h"
#include "master/pmbus_power.h"
#include "rc/zemp_rc.h"

class ZEMP : public PMBusPower<ZEMP_AC, ZEMP_DC, ZEMP_RC> {
public:
    ZEMP();
    ~ZEMP() override;

    int RefreshStatus() override;
    int process_payload() override;

    // One-byte INFO of some requests: [0] for the AC requests and, at protocol
    // version 0x21, the DC analog request; [1] for the DC requests after alarms.
    unsigned char commandGroups_[2];

private:
    CommandGroups groups() const { return CommandGroups{&commandGroups_[0], &commandGroups_[1]}; }
};
