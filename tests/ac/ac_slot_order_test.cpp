// The order of the AC unit's virtual operations: the host and the master call the
// device through these slots.
#include <gtest/gtest.h>

#include "ac/zemp_ac.h"
#include "tests/support/slots.h"

using slots::slot_of;

namespace {

using LoadBytes = int (ZEMP_AC::*)(const unsigned char*, int);

TEST(SlotOrder, AcUnit) {
    const slots::Row rows[] = {
        {"Get_Value", slot_of(&ZEMP_AC::Get_Value), 0},
        {"LoadFromCache(bytes)", slot_of(static_cast<LoadBytes>(&ZEMP_AC::LoadFromCache)), 2},
        {"RoundDone", slot_of(&ZEMP_AC::RoundDone), 6},
        {"InitV", slot_of(&ZEMP_AC::InitV), 11},
        {"parse40_41", slot_of(&ZEMP_AC::parse40_41), 31},
        {"parse40_43", slot_of(&ZEMP_AC::parse40_43), 32},
        {"parse40_44", slot_of(&ZEMP_AC::parse40_44), 33},
        {"DoImpCheckAlert", slot_of(&ZEMP_AC::DoImpCheckAlert), 34},
        {"template parse40_41", slot_of(&ZEMP_AC::Base::parse40_41), 31},
        {"template DoImpCheckAlert", slot_of(&ZEMP_AC::Base::DoImpCheckAlert), 34},
    };
    for (const auto& r : rows) EXPECT_EQ(r.slot, r.expected) << r.name;
}

}  // namespace
