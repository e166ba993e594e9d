// The order of the virtual operations of the framework classes: the host calls
// plug-in devices through these slots.
#include <gtest/gtest.h>

#include "framework/pmbus_protocol.h"
#include "framework/provider.h"
#include "framework/qor_device.h"
#include "tests/support/slots.h"

using slots::slot_of;

namespace {

// A device that overrides what the plug-in's devices override: the overrides must
// land in the slots of the operations they replace.
class OverridingDevice : public PMBusProtocol {
public:
    float Get_Value(unsigned int, const std::string&) const override { return 0.0f; }
    int LoadFromCache(const unsigned char*, int) override { return 0; }
    void RoundDone() override {}
    bool InitV(QORVDevice*, unsigned int, const Json::Value&) override { return true; }
    bool InitSetting(const Json::Value&) override { return true; }
    std::shared_ptr<QORVDevice> GetChildVDevice(unsigned int) override { return nullptr; }
    std::vector<std::shared_ptr<QORVDevice>> GetAllChildVDevices() override { return {}; }
    int RefreshStatus() override { return 0; }
    int process_payload() override { return 1; }
};

TEST(SlotOrder, DeviceClasses) {
    {
        SCOPED_TRACE("QORSPDevice");
        slots::expect_rows(slots::serial_device_rows<QORSPDevice>());
    }
    {
        SCOPED_TRACE("PMBusProtocol");
        slots::expect_rows(slots::protocol_rows<PMBusProtocol>());
    }
    {
        SCOPED_TRACE("a device overriding the plug-in's operations");
        slots::expect_rows(slots::protocol_rows<OverridingDevice>());
    }
}

TEST(SlotOrder, ProviderClasses) {
    // 0, 1: the destructor; create() comes after it.
    EXPECT_EQ(slot_of(&QORSPDeviceProvider::create), 2);
}

}  // namespace
