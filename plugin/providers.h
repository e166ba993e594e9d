// The factories the host gets from get_providers, one per device class of the
// plug-in. Each create() hands over a new default-constructed device; the caller
// owns it and puts it under a std::shared_ptr before it takes part in a round.
#pragma once

#include <memory>
#include <vector>

#include "framework/provider.h"

class ZEMPProvider : public QORSPDeviceProvider {
public:
    ZEMPProvider() = default;
    ~ZEMPProvider() override;
    QORSPDevice* create() const override;
};

class ZEMP_ACProvider : public QORSPDeviceProvider {
public:
    ZEMP_ACProvider() = default;
    ~ZEMP_ACProvider() override;
    QORSPDevice* create() const override;
};

class ZEMP_DCProvider : public QORSPDeviceProvider {
public:
    ZEMP_DCProvider() = default;
    ~ZEMP_DCProvider() override;
    QORSPDevice* create() const override;
};

class ZEMP_RCProvider : public QORSPDeviceProvider {
public:
    ZEMP_RCProvider() = default;
    ~ZEMP_RCProvider() override;
    QORSPDevice* create() const override;
};

// The plug-in's only exported entry: four new providers, in the order above. The
// host looks it up by its C name and calls it as C++, so its C++ return type is
// the contract's (clang warns of it under C linkage).
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
extern "C" std::vector<std::shared_ptr<Provider>> get_providers();
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
