// The order of the virtual operations of the master and the providers: the host
// calls them through these slots.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "master/zemp.h"
#include "plugin/providers.h"
#include "tests/support/slots.h"

using slots::slot_of;

namespace {

template <typename M>
std::vector<slots::Row> masterRows() {
    using LoadBytes = int (M::*)(const unsigned char*, int);
    return {
        {"Get_Value", slot_of(&M::Get_Value), 0},
        {"LoadFromCache(bytes)", slot_of(static_cast<LoadBytes>(&M::LoadFromCache)), 2},
        {"DataId", slot_of(&M::DataId), 3},
        {"RoundDone", slot_of(&M::RoundDone), 6},
        {"Reset", slot_of(&M::Reset), 10},
        {"InitV", slot_of(&M::InitV), 11},
        {"Init", slot_of(&M::Init), 12},
        {"InitSetting", slot_of(&M::InitSetting), 13},
        {"GetChildVDevice", slot_of(&M::GetChildVDevice), 15},
        {"GetAllChildVDevices", slot_of(&M::GetAllChildVDevices), 16},
        {"Get_SP_Value", slot_of(&M::Get_SP_Value), 22},
        {"RefreshStatus", slot_of(&M::RefreshStatus), 23},
        {"process", slot_of(&M::process), 24},
        {"ClosePort", slot_of(&M::ClosePort), 30},
        {"process_payload", slot_of(&M::process_payload), 31},
        {"process_error", slot_of(&M::process_error), 32},
    };
}

TEST(SlotOrder, MasterTemplateAndZemp) {
    for (const auto& r : masterRows<PMBusPower<ZEMP_AC, ZEMP_DC, ZEMP_RC>>())
        EXPECT_EQ(r.slot, r.expected) << "template " << r.name;
    for (const auto& r : masterRows<ZEMP>()) EXPECT_EQ(r.slot, r.expected) << "ZEMP " << r.name;
}

TEST(SlotOrder, Providers) {
    // Slots 0 and 1 are the destructors.
    const slots::Row rows[] = {
        {"ZEMPProvider::create", slot_of(&ZEMPProvider::create), 2},
        {"ZEMP_ACProvider::create", slot_of(&ZEMP_ACProvider::create), 2},
        {"ZEMP_DCProvider::create", slot_of(&ZEMP_DCProvider::create), 2},
        {"ZEMP_RCProvider::create", slot_of(&ZEMP_RCProvider::create), 2},
    };
    for (const auto& r : rows) EXPECT_EQ(r.slot, r.expected) << r.name;
}

}  // namespace
