// A plug-in whose first provider makes a device that is not a power-plant master.
// Built as a module that, like zemp.so, leaves the host operations undefined.
#include <memory>
#include <vector>

#include "framework/provider.h"
#include "framework/qor_device.h"

namespace {

class OtherDevice : public QORSPDevice {
public:
    OtherDevice() { deviceType_ = "other"; }
    int LoadFromCache(const unsigned char*, int) override { return 0; }
};

class OtherProvider : public QORSPDeviceProvider {
public:
    QORSPDevice* create() const override { return new OtherDevice; }
};

}  // namespace

#if defined(__clang__)
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"  // the host's entry, called as C++
#endif
extern "C" __attribute__((visibility("default"))) std::vector<std::shared_ptr<Provider>> get_providers() {
    return {std::make_shared<OtherProvider>()};
}
