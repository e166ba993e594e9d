// The rectifier group's operations sit where the host and the master call them.
#include <gtest/gtest.h>

#include "rc/zemp_rc.h"
#include "tests/support/slots.h"

using slots::slot_of;

namespace {

using RC = PMBusPowerRC<tele_c_zemp_rc, tele_c_zemp_rc_channel, 5259>;
using LoadBytes = int (ZEMP_RC::*)(const unsigned char*, int);

TEST(SlotOrder, RectifierGroup) {
    const slots::Row rows[] = {
        {"Get_Value", slot_of(&ZEMP_RC::Get_Value), 0},
        {"LoadFromCache(bytes)", slot_of(static_cast<LoadBytes>(&ZEMP_RC::LoadFromCache)), 2},
        {"RoundDone", slot_of(&ZEMP_RC::RoundDone), 6},
        {"InitV", slot_of(&ZEMP_RC::InitV), 11},
        {"ClosePort", slot_of(&ZEMP_RC::ClosePort), 30},
        {"parse41_41", slot_of(&RC::parse41_41), 31},
        {"parse41_43", slot_of(&RC::parse41_43), 32},
        {"parse41_44", slot_of(&RC::parse41_44), 33},
        {"parse40_46", slot_of(&RC::parse40_46), 34},
        {"parse42_46", slot_of(&RC::parse42_46), 35},
        {"DoImpCheckAlert", slot_of(&RC::DoImpCheckAlert), 36},
        {"ZEMP_RC::parse41_41", slot_of(&ZEMP_RC::parse41_41), 31},
        {"ZEMP_RC::parse40_46", slot_of(&ZEMP_RC::parse40_46), 34},
        {"ZEMP_RC::parse42_46", slot_of(&ZEMP_RC::parse42_46), 35},
        {"ZEMP_RC::DoImpCheckAlert", slot_of(&ZEMP_RC::DoImpCheckAlert), 36},
    };
    for (const auto& r : rows) EXPECT_EQ(r.slot, r.expected) << r.name;
}

}  // namespace
