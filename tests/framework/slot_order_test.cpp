// The order of the virtual operations of the framework classes: the host calls
// plug-in devices through these slots.
#include <gtest/gtest.h>

#include "framework/pmbus_protocol.h"
#include "framework/qor_device.h"
#include "tests/support/slots.h"

using slots::slot_of;

namespace {

using LoadBytes = int (VDeviceInterface::*)(const unsigned char*, int);
using LoadText = int (VDeviceInterface::*)(const std::string&);

TEST(SlotOrder, FrameworkClasses) {
    const slots::Row rows[] = {
        {"Get_Value", slot_of(&VDeviceInterface::Get_Value), 0},
        {"LoadFromCache(text)", slot_of(static_cast<LoadText>(&VDeviceInterface::LoadFromCache)), 1},
        {"LoadFromCache(bytes)", slot_of(static_cast<LoadBytes>(&VDeviceInterface::LoadFromCache)), 2},
        {"DataId", slot_of(&VDeviceInterface::DataId), 3},
        {"DeviceType", slot_of(&VDeviceInterface::DeviceType), 4},
        {"DeviceIoControl", slot_of(&VDeviceInterface::DeviceIoControl), 5},
        {"RoundDone", slot_of(&VDeviceInterface::RoundDone), 6},
        {"UseControllerDb", slot_of(&VDeviceInterface::UseControllerDb), 7},
        // 8, 9: QORVDevice's destructors
        {"Reset", slot_of(&QORVDevice::Reset), 10},
        {"InitV", slot_of(&QORVDevice::InitV), 11},
        {"Init", slot_of(&QORVDevice::Init), 12},
        {"InitSetting", slot_of(&QORVDevice::InitSetting), 13},
        {"IsSupportDevice", slot_of(&QORVDevice::IsSupportDevice), 14},
        {"GetChildVDevice", slot_of(&QORVDevice::GetChildVDevice), 15},
        {"GetAllChildVDevices", slot_of(&QORVDevice::GetAllChildVDevices), 16},
        {"SendSP", slot_of(&QORVDevice::SendSP), 17},
        {"SendDelayData", slot_of(&QORVDevice::SendDelayData), 18},
        {"SendDoData", slot_of(&QORVDevice::SendDoData), 19},
        {"ReadDi", slot_of(&QORVDevice::ReadDi), 20},
        {"ReadAi", slot_of(&QORVDevice::ReadAi), 21},
        {"Get_SP_Value", slot_of(&QORVDevice::Get_SP_Value), 22},
        {"RefreshStatus", slot_of(&QORSPDevice::RefreshStatus), 23},
        {"process", slot_of(&QORSPDevice::process), 24},
        {"IsProcessing", slot_of(&QORSPDevice::IsProcessing), 25},
        {"IsStalled", slot_of(&QORSPDevice::IsStalled), 26},
        {"SendData", slot_of(&QORSPDevice::SendData), 27},
        {"SendParityData", slot_of(&QORSPDevice::SendParityData), 28},
        {"OpenPort", slot_of(&QORSPDevice::OpenPort), 29},
        {"ClosePort", slot_of(&QORSPDevice::ClosePort), 30},
        {"process_payload", slot_of(&PMBusProtocol::process_payload), 31},
        {"process_error", slot_of(&PMBusProtocol::process_error), 32},
    };
    for (const auto& r : rows) EXPECT_EQ(r.slot, r.expected) << r.name;
}

}  // namespace
