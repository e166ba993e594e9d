// The order of the virtual operations of the master and the providers: the host
// calls them through these slots. The master template and ZEMP add none of their
// own: every one of their operations sits in a slot of the protocol engine's table.
#include <gtest/gtest.h>

#include "master/zemp.h"
#include "plugin/providers.h"
#include "tests/support/slots.h"

using slots::slot_of;

namespace {

TEST(SlotOrder, MasterTemplateAndZemp) {
    slots::expect_rows(slots::protocol_rows<PMBusPower<ZEMP_AC, ZEMP_DC, ZEMP_RC>>());
    slots::expect_rows(slots::protocol_rows<ZEMP>());
}

TEST(SlotOrder, Providers) {
    // Slots 0 and 1 are the destructors.
    slots::expect_rows({
        {"ZEMPProvider::create", slot_of(&ZEMPProvider::create), 2},
        {"ZEMP_ACProvider::create", slot_of(&ZEMP_ACProvider::create), 2},
        {"ZEMP_DCProvider::create", slot_of(&ZEMP_DCProvider::create), 2},
        {"ZEMP_RCProvider::create", slot_of(&ZEMP_RCProvider::create), 2},
    });
}

}  // namespace
