// The plug-in's entry and its providers, linked in.
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "master/zemp.h"
#include "plugin/providers.h"

namespace {

// Checks what get_providers hands out and what the providers and a new master start as. Two calls
// must give the same four classes in the same order with no object shared, and a use count of 1
// shows that nobody else holds a reference. The order is part of the contract, because callers
// pick a provider by its index. The later tests create devices through the providers and build a
// master directly.
TEST(PluginEntry, EveryCallGivesFourNewProvidersInOrder) {
    const std::vector<std::shared_ptr<Provider>> a = get_providers();
    const std::vector<std::shared_ptr<Provider>> b = get_providers();
    ASSERT_EQ(a.size(), 4u);
    ASSERT_EQ(b.size(), 4u);
    EXPECT_NE(dynamic_cast<ZEMPProvider*>(a[0].get()), nullptr);
    EXPECT_NE(dynamic_cast<ZEMP_ACProvider*>(a[1].get()), nullptr);
    EXPECT_NE(dynamic_cast<ZEMP_DCProvider*>(a[2].get()), nullptr);
    EXPECT_NE(dynamic_cast<ZEMP_RCProvider*>(a[3].get()), nullptr);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_NE(a[i], b[i]) << i;
        const Provider& first = *a[i];
        const Provider& second = *b[i];
        EXPECT_EQ(typeid(first), typeid(second)) << i;
        EXPECT_EQ(a[i].use_count(), 1) << i;
    }
}

// As a template it gives one plain function per device class, all of the same signature, so the
// case table can hold them as pointers.
template <typename Device>
bool is(const QORSPDevice* d) {
    return dynamic_cast<const Device*>(d) != nullptr;
}

TEST(PluginEntry, CreateGivesDistinctDevicesOfItsClass) {
    struct Case {
        const char* type;
        bool (*isExpected)(const QORSPDevice*);
    } cases[] = {{"zemp", is<ZEMP>}, {"zemp-ac", is<ZEMP_AC>}, {"zemp-dc", is<ZEMP_DC>}, {"zemp-rc", is<ZEMP_RC>}};
    const std::vector<std::shared_ptr<Provider>> providers = get_providers();
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(cases[i].type);
        const auto* provider = dynamic_cast<const QORSPDeviceProvider*>(providers[i].get());
        ASSERT_NE(provider, nullptr);
        std::shared_ptr<QORSPDevice> first(provider->create());
        std::shared_ptr<QORSPDevice> second(provider->create());
        ASSERT_TRUE(first && second);
        EXPECT_NE(first, second);
        EXPECT_TRUE(cases[i].isExpected(first.get()));
        EXPECT_EQ(first->DeviceType(), cases[i].type);
        // Releasing the first device must leave the second usable: neither owns or shares the
        // other's state.
        first.reset();
        EXPECT_EQ(second->DeviceType(), cases[i].type);
        EXPECT_EQ(second->GetAllChildVDevices().size(), 0u);
    }
}

TEST(PluginEntry, NewMasterIsSetForTheLine) {
    // Neither Init nor InitSetting is called, so the values below come from construction alone.
    ZEMP m;
    EXPECT_EQ(m.baudRate_, 9600);
    EXPECT_EQ(m.serialOption_, 0);
    EXPECT_EQ(m.protocolVersion_, 0x20);
    EXPECT_EQ(m.commandGroups_[0], 1);
    EXPECT_EQ(m.commandGroups_[1], 0xFF);
    EXPECT_TRUE(m.modelCheckPending_);
    EXPECT_EQ(m.supportedModels_, std::vector<std::string>{"ZEMP"});
    // Written out by hand because the message is compared as well as the exception type.
    try {
        m.Get_Value(m.DataId(), "v");
        ADD_FAILURE() << "the master answers no value";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "数据未就绪");
    }
}

}  // namespace
