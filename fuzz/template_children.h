// The children's templates with their own floating-point decoders, made concrete
// (the ZEMP_* classes replace those decoders by the fixed-point ones).
#pragma once

#include <string>

#include "ac/ac_records.h"
#include "ac/pmbus_power_ac.h"
#include "dc/dc_records.h"
#include "dc/pmbus_power_dc.h"
#include "rc/pmbus_power_rc.h"
#include "rc/rc_records.h"

namespace fuzzing {

struct FloatAC : PMBusPowerAC<tele_c_zemp_ac, tele_c_zemp_ac_channel, 5257> {
    void DoImpCheckAlert() override {}
};

struct FloatDC : PMBusPowerDC<tele_c_zemp_dc, 5258> {
    using PMBusPowerDC::PMBusPowerDC;
    void DoImpCheckAlert() override {}
};

using FloatRC = PMBusPowerRC<tele_c_zemp_rc, tele_c_zemp_rc_channel, 5259>;

}  // namespace fuzzing
