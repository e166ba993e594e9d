// Factory interfaces through which the host creates devices of a plug-in.
#pragma once

class QORSPDevice;

class Provider {
public:
    Provider() = default;
    Provider(const Provider&) = default;
    Provider& operator=(const Provider&) = default;
    virtual ~Provider() = default;
};

class QORSPDeviceProvider : public Provider {
public:
    // A new device, default-constructed; the caller takes ownership and must put
    // it under a std::shared_ptr before it takes part in a polling round.
    virtual QORSPDevice* create() const = 0;
};
