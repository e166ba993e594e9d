// The plant's rectifier group: the fixed-point analog and parameter layouts and
// the modules' own alarm table.
#pragma once

#include "common/alarm_table.h"
#include "rc/rc_alarms.h"
#include "rc/pmbus_power_rc.h"
#include "rc/rc_records.h"

class ZEMP_RC : public PMBusPowerRC<tele_c_zemp_rc, tele_c_zemp_rc_channel, 5259> {
public:
    ZEMP_RC();

    int parse41_41(const unsigned char* p, int len) override;
    int parse40_46(const unsigned char* p, int len) override;
    int parse42_46(const unsigned char* p, int len) override;
    void DoImpCheckAlert() override;

private:
    zemp::AlarmTable userAlarms_{zemp::rc::kUserAlarms, zemp::rc::ordinal_label};
};
