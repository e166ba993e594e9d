// The plant's DC distribution unit: fixed-point analog values, no alarm check of
// its own beyond the DC alarm table.
#pragma once

#include <string>

#include "dc/dc_records.h"
#include "dc/pmbus_power_dc.h"

class ZEMP_DC : public PMBusPowerDC<tele_c_zemp_dc, 5258> {
public:
    ZEMP_DC();
    explicit ZEMP_DC(const std::string& model);

    int parse42_41(const unsigned char* p, int len) override;
    void DoImpCheckAlert() override;
};
