// The AC distribution unit of the ZEMP monitoring unit: fixed-point analog values
// and the user-defined alarm states of each AC input channel.
#pragma once

#include "ac/ac_alarms.h"
#include "ac/ac_records.h"
#include "ac/pmbus_power_ac.h"
#include "common/alarm_table.h"

class ZEMP_AC : public PMBusPowerAC<tele_c_zemp_ac, tele_c_zemp_ac_channel, 5257> {
public:
    using Base = PMBusPowerAC<tele_c_zemp_ac, tele_c_zemp_ac_channel, 5257>;

    ZEMP_AC();

    // Analog values, fixed point (see zemp_ac.cpp for the layout).
    int parse40_41(const unsigned char* p, int len) override;
    // The channels' user-defined alarm states: AC voltage fault, ambient
    // temperature, surge arrester.
    void DoImpCheckAlert() override;

private:
    zemp::AlarmTable userAlarms_{zemp::ac::kUserAlarms, zemp::ac::input_label};
};
