// The plug-in's entry: the providers of its four device classes, master first.
#include <memory>
#include <vector>

#include "ac/zemp_ac.h"
#include "dc/zemp_dc.h"
#include "master/zemp.h"
#include "plugin/providers.h"
#include "rc/zemp_rc.h"

ZEMPProvider::~ZEMPProvider() = default;
QORSPDevice* ZEMPProvider::create() const { return new ZEMP(); }

ZEMP_ACProvider::~ZEMP_ACProvider() = default;
QORSPDevice* ZEMP_ACProvider::create() const { return new ZEMP_AC(); }

ZEMP_DCProvider::~ZEMP_DCProvider() = default;
QORSPDevice* ZEMP_DCProvider::create() const { return new ZEMP_DC(); }

ZEMP_RCProvider::~ZEMP_RCProvider() = default;
QORSPDevice* ZEMP_RCProvider::create() const { return new ZEMP_RC(); }

// Each call builds four new providers; nothing is kept between calls.
extern "C" __attribute__((visibility("default"))) std::vector<std::shared_ptr<Provider>> get_providers() {
    return {std::make_shared<ZEMPProvider>(), std::make_shared<ZEMP_ACProvider>(), std::make_shared<ZEMP_DCProvider>(),
            std::make_shared<ZEMP_RCProvider>()};
}
