// The one seam between the framework's host operations and a host program.
//
// Every host operation that a device calls (publishing a blob, reporting an alarm,
// handing over deferred work, evaluating rules, saving history, writing to the
// line, logging, the state of the line) ends in the HostServices object that the
// host program installed. Tests install a recorder; zemp-host installs printers, a
// history store and a worker thread. With nothing installed, a quiet default runs
// deferred work at once and otherwise does nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "framework/pmbus_protocol.h"
#include "framework/qor_device.h"

struct AlarmReport {
    int kind = 0;
    std::string key;
    std::string alarmId;
    std::string name;
    std::string text;
    bool active = false;
    std::uint16_t sequence = 0;
};

class HostServices {
public:
    virtual ~HostServices() = default;

    // SendSP: a device publishes a blob under a data id.
    virtual void publish(QORVDevice& /*device*/, int /*dataId*/, const unsigned char* /*bytes*/,
                         unsigned int /*length*/, bool /*flag*/) {}
    // CheckThresholdBool: the current state of one alarm.
    virtual void alarm(QORVDevice& /*device*/, const AlarmReport& /*report*/) {}
    // CheckThresholdWork: work to run once, now or later, on any thread. Taken by
    // value: hosts that run it later keep it by moving it.
    // NOLINTNEXTLINE(performance-unnecessary-value-param)
    virtual void deferWork(QORVDevice& /*device*/, std::function<void()> work) {
        if (work) work();
    }
    // DoBatchCheckThreshold: evaluate the rules; true when any of them was hit.
    virtual bool batchCheck(QORVDevice& /*device*/, std::vector<rule_value>& /*rules*/) { return false; }
    // SaveDeviceHistory: store a blob as history.
    virtual void saveHistory(QORVDevice& /*device*/, const unsigned char* /*bytes*/, unsigned int /*length*/) {}

    // QORSPDevice::RefreshStatus: whether the line may take a new command now.
    virtual bool lineReady(QORSPDevice& /*device*/) { return true; }
    // QORSPDevice::SendData / SendParityData: bytes for the line.
    virtual void writeLine(QORSPDevice& /*device*/, const unsigned char* /*bytes*/, unsigned int /*length*/) {}
    // QORSPDevice::Reset: the device ended its exchange (round end or abort).
    virtual void lineReset(QORSPDevice& /*device*/) {}
    virtual bool openPort(QORSPDevice& /*device*/) { return true; }
    virtual void closePort(QORSPDevice& /*device*/) {}

    // The engine: a good response frame was taken (before the device sees it).
    virtual void frameReceived(PMBusProtocol& /*device*/, const unsigned char* /*frame*/, unsigned int /*length*/) {}
    // The engine: received bytes were dropped.
    virtual void frameDropped(PMBusProtocol& /*device*/, FrameDrop /*why*/) {}
    // The engine: a response carried a non-zero RTN.
    virtual void responseError(PMBusProtocol& /*device*/, unsigned char /*cid1*/, unsigned char /*rtn*/) {}
};

// The services every host operation ends in: those a ScopedHostServices put in
// place (below), else the quiet default; unless the device's controller names
// services of its own.
HostServices& host_services();
// The services the operations of one device end in: its controller's when that
// is a ServicesController, otherwise the installed ones.
HostServices& host_services_for(const QORVDevice& device);

// Installs services for the life of a scope, then puts back what was there.
class ScopedHostServices {
public:
    explicit ScopedHostServices(HostServices& services);
    ~ScopedHostServices();
    ScopedHostServices(const ScopedHostServices&) = delete;
    ScopedHostServices& operator=(const ScopedHostServices&) = delete;

private:
    HostServices* previous_;
};

// A log line with every "{}" replaced by the next argument in order; a format with
// printf marks stands as it is, with its arguments listed after it.
std::string render_log_text(const char* format, const std::vector<std::string>& args);

// A controller whose log sink hands every line to a callback.
class CallbackController : public QORController {
public:
    using Sink = std::function<void(const char* format, const std::vector<std::string>& args)>;
    explicit CallbackController(Sink sink) : sink_(std::move(sink)) {}

protected:
    bool WantsLog() const override { return static_cast<bool>(sink_); }
    void LogSink(const char* format, const std::vector<std::string>& args) override { sink_(format, args); }

private:
    Sink sink_;
};

// A controller that also names the services its devices' operations end in. A
// host that runs several masters in one process gives each master its own: the
// children take their master's controller in InitV, so whatever a device does,
// on the polling thread or in its deferred work on another, reaches its own
// plant's services and no other's. The devices hold their controller weakly: the
// host keeps it, and the services, for as long as the devices may call (their
// deferred work included).
class ServicesController : public CallbackController {
public:
    explicit ServicesController(HostServices& services, Sink sink = {})
        : CallbackController(std::move(sink)), services_(services) {}
    HostServices& services() const { return services_; }

private:
    HostServices& services_;
};
