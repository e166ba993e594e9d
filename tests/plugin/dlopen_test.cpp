// zemp.so loaded the way a host loads it: this program carries the host operations
// and none of the plug-in's code, so every call below crosses into the library.
#include <dlfcn.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "framework/pmbus_protocol.h"
#include "framework/provider.h"
#include "testhost/recording_host.h"
#include "tests/master/plant_responses.h"
#include "tests/master/round_support.h"

namespace {

using GetProviders = std::vector<std::shared_ptr<Provider>> (*)();

// Loads the library with dlopen, looks up get_providers by name and drives one polling round on
// the master that the first provider creates. RefreshStatus starts the round; from then on the
// test plays the unit, reading the latest request from the recording host and injecting the
// planted answer until a line reset is recorded. Requests, published records, alarms and history
// saves are then read from that host. Providers and devices live in an inner block because their
// code is in the library: they must be destroyed before dlclose.
TEST(PluginLoaded, PollsOneRoundThroughTheMasterItCreates) {
    // RTLD_NOW resolves the library's open function references at load, so a host operation this
    // program lacks fails here and not in the middle of the round.
    void* lib = dlopen(ZEMP_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    const auto get = reinterpret_cast<GetProviders>(dlsym(lib, "get_providers"));
    ASSERT_NE(get, nullptr) << dlerror();

    RecordingHost host;
    ScopedHostServices scope(host);
    {
        const std::vector<std::shared_ptr<Provider>> providers = get();
        ASSERT_EQ(providers.size(), 4u);
        // The host knows the first provider makes the master, a protocol device.
        const auto& factory = static_cast<const QORSPDeviceProvider&>(*providers[0]);
        std::shared_ptr<QORSPDevice> device(factory.create());
        ASSERT_EQ(device->DeviceType(), "zemp");
        auto& master = static_cast<PMBusProtocol&>(*device);

        ASSERT_TRUE(device->Init(host.controller(), 1, Json::Value(Json::objectValue)));
        Json::Value cfg(Json::objectValue);
        cfg["acSetting"][0]["data_id"] = 11;
        cfg["dcSetting"][0]["data_id"] = 21;
        cfg["rcSetting"] = Json::Value(Json::objectValue);
        ASSERT_TRUE(device->InitSetting(cfg));
        std::vector<std::string> types;
        for (const auto& child : device->GetAllChildVDevices()) types.push_back(child->DeviceType());
        EXPECT_EQ(types, (std::vector<std::string>{"zemp-ac", "zemp-dc", "zemp-rc"}));

        ASSERT_EQ(device->RefreshStatus(), 1);
        // The limit of 12 steps ends the loop even if no line reset comes; the nine requests
        // expected below fit within it.
        for (int step = 0; step < 12 && host.of(HostCall::Kind::LineReset).empty(); ++step) {
            const rounds::Request asked = rounds::requests(host).back();
            const std::string info = plant::response(asked.cid1, asked.cid2);
            ASSERT_NE(info, "?") << asked;
            inject_response(master, asked.cid1, 0, hex_bytes(info));
        }
        EXPECT_EQ(rounds::requests(host).size(), 9u);
        EXPECT_EQ(host.of(HostCall::Kind::LineReset).size(), 1u);
        const std::vector<HostCall> published = host.of(HostCall::Kind::Publish);
        ASSERT_EQ(published.size(), 3u);
        EXPECT_EQ(published[0].dataId, 5257);
        EXPECT_EQ(published[1].dataId, 5258);
        EXPECT_EQ(published[2].dataId, 5259);
        EXPECT_FALSE(host.alarms().empty());
        // Work is run by hand here, so the history saves are counted after it.
        EXPECT_EQ(host.runWork(), 3u);
        EXPECT_EQ(host.of(HostCall::Kind::SaveHistory).size(), 3u);
    }
    // Every device of the library is gone; it may go too.
    EXPECT_EQ(dlclose(lib), 0);
}

}  // namespace
