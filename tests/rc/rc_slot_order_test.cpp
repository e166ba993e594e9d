// The rectifier group's operations sit where the host and the master call them.
#include <gtest/gtest.h>

#include "rc/zemp_rc.h"
#include "tests/support/slots.h"

using slots::kFirstDeviceSlot;
using slots::slot_of;

namespace {

using RC = PMBusPowerRC<tele_c_zemp_rc, tele_c_zemp_rc_channel, 5259>;

// Gathers rows of a name, the slot found and the slot expected, starting with those of serial
// devices in general, then compares them together.
TEST(SlotOrder, RectifierGroup) {
    std::vector<slots::Row> rows = slots::serial_device_rows<ZEMP_RC>();
    // The six operations take consecutive slots from kFirstDeviceSlot, so their declaration order
    // matters. Asking the template for offsets 0, 4 and 5 as well shows that it and ZEMP_RC agree
    // on them.
    const slots::Row own[] = {
        {"parse41_41", slot_of(&ZEMP_RC::parse41_41), kFirstDeviceSlot},
        {"parse41_43", slot_of(&ZEMP_RC::parse41_43), kFirstDeviceSlot + 1},
        {"parse41_44", slot_of(&ZEMP_RC::parse41_44), kFirstDeviceSlot + 2},
        {"parse40_46", slot_of(&ZEMP_RC::parse40_46), kFirstDeviceSlot + 3},
        {"parse42_46", slot_of(&ZEMP_RC::parse42_46), kFirstDeviceSlot + 4},
        {"DoImpCheckAlert", slot_of(&ZEMP_RC::DoImpCheckAlert), kFirstDeviceSlot + 5},
        {"template parse41_41", slot_of(&RC::parse41_41), kFirstDeviceSlot},
        {"template parse42_46", slot_of(&RC::parse42_46), kFirstDeviceSlot + 4},
        {"template DoImpCheckAlert", slot_of(&RC::DoImpCheckAlert), kFirstDeviceSlot + 5},
    };
    rows.insert(rows.end(), std::begin(own), std::end(own));
    slots::expect_rows(rows);
}

}  // namespace
