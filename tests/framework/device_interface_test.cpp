// The device interface's own behaviour: default operations, child lookups of a
// device without children, restoring from text, and log lines through InfoLog.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/qor_device.h"
#include "testhost/recording_host.h"

namespace {

// A serial device with nothing of its own but a restore that keeps what it was given.
class PlainDevice : public QORSPDevice {
public:
    // Records its input and returns 1 only for at least four bytes starting with 0x0b, so the
    // tests can see both results passed on. The length is tested first, which keeps bytes[0] from
    // being read when the input is empty.
    int LoadFromCache(const unsigned char* bytes, int length) override {
        given.assign(bytes, bytes + length);
        return length >= 4 && bytes[0] == 0x0b ? 1 : 0;
    }
    using VDeviceInterface::LoadFromCache;

    std::vector<unsigned char> given;
};

TEST(DeviceDefaults, ValueQueryFailsWithDataNotReady) {
    PlainDevice dev;
    // Calls go through the interface, so they take the virtual route a host would use.
    const VDeviceInterface& iface = dev;
    for (const char* key : {"", "ia", "v", "channel_1_a", "no such key"}) {
        for (unsigned id : {0u, 5257u, 0xFFFFFFFFu}) {
            try {
                iface.Get_Value(id, key);
                // Reached only if Get_Value returned. An exception of another type isn't caught
                // here and fails the test as well.
                ADD_FAILURE() << "no exception for key '" << key << "' id " << id;
            } catch (const std::out_of_range& e) {
                // The text, "data not ready", is part of the contract: the same one comes out as
                // the error of a query in the host's events.
                EXPECT_STREQ(e.what(), "数据未就绪") << key;
            }
        }
    }
}

TEST(DeviceDefaults, InterfaceOperations) {
    PlainDevice dev;
    dev.dataId_ = 5258;
    dev.deviceType_ = "zemp-dc";
    VDeviceInterface& iface = dev;
    EXPECT_EQ(iface.DataId(), 5258u);
    EXPECT_EQ(&iface.DeviceType(), &dev.deviceType_);  // a reference to the member, not a copy
    EXPECT_FALSE(iface.UseControllerDb());
    dev.useControllerDb_ = true;
    EXPECT_TRUE(iface.UseControllerDb());
    // Starts at a value other than 0, so the check below proves that the call wrote to it.
    int returned = 7;
    // The plug-in's devices answer the host's own version, not the interface's -2.
    EXPECT_EQ(iface.DeviceIoControl(1, nullptr, 0, nullptr, 0, returned), -1);
    EXPECT_EQ(returned, 0);
}

TEST(DeviceDefaults, DeviceWithoutChildrenFindsNone) {
    PlainDevice dev;
    for (unsigned id : {0u, 1u, 5257u, 5258u, 5259u, 0xFFFFFFFFu}) EXPECT_EQ(dev.GetChildVDevice(id), nullptr) << id;
    EXPECT_TRUE(dev.GetAllChildVDevices().empty());
}

TEST(DeviceDefaults, RestoreFromTextGivesTheByteFormEveryByte) {
    const std::vector<std::string> blobs = {
        std::string(),
        std::string("\x0b\x00\x00\x00", 4),                  // a data id with zero bytes
        std::string("\x0b\x00\x00\x00\x00\xff\r\n\x00", 9),  // NUL, CR and LF inside, NUL last
        std::string("\x0c\x14\x00\x00\x01\x02\x03", 7),
        std::string(300, '\0'),
    };
    for (const std::string& blob : blobs) {
        PlainDevice byText, byBytes;
        const int fromText = static_cast<VDeviceInterface&>(byText).LoadFromCache(blob);
        const int fromBytes =
            byBytes.LoadFromCache(reinterpret_cast<const unsigned char*>(blob.data()), static_cast<int>(blob.size()));
        EXPECT_EQ(fromText, fromBytes) << blob.size();
        EXPECT_EQ(byText.given, byBytes.given) << blob.size();
        EXPECT_EQ(byText.given.size(), blob.size());
    }
}

// ---- InfoLog ----

TEST(InfoLog, WithoutALiveControllerNothingHappens) {
    int lines = 0;
    auto controller =
        std::make_shared<CallbackController>([&lines](const char*, const std::vector<std::string>&) { ++lines; });

    PlainDevice never;  // controller never set
    never.InfoLog("PMBusPower:ProcotolError {} parse 40_41 overflow memory boundary", never.dataId_);

    PlainDevice orphan;
    orphan.controller_ = controller;
    orphan.InfoLog("{}", orphan.dataId_);
    EXPECT_EQ(lines, 1);
    controller.reset();  // the controller is gone; the device still holds its weak reference
    orphan.InfoLog("{}", orphan.dataId_);
    EXPECT_EQ(lines, 1);
}

TEST(InfoLog, LinesReachTheControllerWithFormatAndRenderedArguments) {
    RecordingHost host;
    PlainDevice dev;
    dev.dataId_ = 11;
    dev.controller_ = host.controller();

    const unsigned char count = 3, zero = 0, high = 0xFF;
    const int position = -1, length = 16;
    const unsigned u = 4000000000u;

    struct Case {
        const char* what;
        std::function<void()> log;
        const char* format;
        std::vector<std::string> args;
        const char* text;
    };
    const Case cases[] = {
        {"one argument",
         [&] { dev.InfoLog("PMBusPower:ProcotolError {} parse 40_41 overflow memory boundary", dev.dataId_); },
         "PMBusPower:ProcotolError {} parse 40_41 overflow memory boundary",
         {"11"},
         "PMBusPower:ProcotolError 11 parse 40_41 overflow memory boundary"},
        {"unsigned char is a number",
         [&] { dev.InfoLog("A {} read 40_44 p is {} not {}", dev.dataId_, count, zero); },
         "A {} read 40_44 p is {} not {}",
         {"11", "3", "0"},
         "A 11 read 40_44 p is 3 not 0"},
        {"unsigned char 255, negative int",
         [&] { dev.InfoLog("{} {} {}", dev.dataId_, position, high); },
         "{} {} {}",
         {"11", "-1", "255"},
         "11 -1 255"},
        {"unsigned beyond int",
         [&] { dev.InfoLog("{}/{}/{}", dev.dataId_, u, u); },
         "{}/{}/{}",
         {"11", "4000000000", "4000000000"},
         "11/4000000000/4000000000"},
        {"printf marks stand, arguments follow",
         [&] { dev.InfoLog("ProcotolError %u read 40_43 m is %d max %d", dev.dataId_, position, length); },
         "ProcotolError %u read 40_43 m is %d max %d",
         {"11", "-1", "16"},
         "ProcotolError %u read 40_43 m is %d max %d 11 -1 16"},
        {"a mark glued to text",
         [&] { dev.InfoLog("X:ProcotolError P{} read", dev.dataId_); },
         "X:ProcotolError P{} read",
         {"11"},
         "X:ProcotolError P11 read"},
        {"more places than arguments",
         [&] { dev.InfoLog("{} and {}", dev.dataId_); },
         "{} and {}",
         {"11"},
         "11 and {}"},
        {"texts and a null text",
         [&] { dev.InfoLog("{} {} {}", std::string("ac"), "dc", static_cast<const char*>(nullptr)); },
         "{} {} {}",
         {"ac", "dc", "(null)"},
         "ac dc (null)"},
    };
    for (const Case& c : cases) {
        host.clear();
        c.log();
        ASSERT_EQ(host.calls.size(), 1u) << c.what;
        const HostCall& line = host.calls[0];
        EXPECT_EQ(line.kind, HostCall::Kind::Log) << c.what;
        EXPECT_EQ(line.format, c.format) << c.what;
        EXPECT_EQ(line.args, c.args) << c.what;
        EXPECT_EQ(line.text, c.text) << c.what;
    }
}

}  // namespace
