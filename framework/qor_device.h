// The host framework's device classes as a plug-in sees them.
//
// VDeviceInterface <- QORVDevice <- QORSPDevice is the host's class tree. The
// order of the virtual operations and of the data members is the host's binary
// contract: a plug-in device is called through these bases, so nothing here may be
// reordered. The inline members below are carried by the plug-in itself; every
// other operation is a host operation, defined by the host program that loads the
// plug-in (the reference host in host/ defines them all).
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <json/value.h>

#include "framework/rule_value.h"
#include "framework/ttime.h"

class QORVDevice;

// Parity of a serial write that asks for one explicitly.
enum EnumParity { PARITY_NONE = 0, PARITY_ODD = 1, PARITY_EVEN = 2, PARITY_MARK = 3, PARITY_SPACE = 4 };

namespace zemp_log {

// One log argument in the form a log sink receives it: decimal for every integer
// (an unsigned char is a number, not a character), the text itself for texts.
template <typename T>
std::string render_arg(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        return v ? "1" : "0";
    } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
        return std::to_string(+static_cast<std::conditional_t<std::is_enum_v<T>, long long, T>>(v));
    } else if constexpr (std::is_floating_point_v<T>) {
        return std::to_string(v);
    } else if constexpr (std::is_convertible_v<const T&, const char*>) {
        const char* text = v;
        return text ? std::string(text) : std::string("(null)");
    } else {
        return std::string(v);
    }
}

}  // namespace zemp_log

// The controller that owns devices and takes their diagnostics.
class QORController {
public:
    QORController() = default;
    QORController(const QORController&) = delete;
    QORController& operator=(const QORController&) = delete;
    virtual ~QORController() = default;

    // A device's log line: the format with "{}" places (or printf marks) and its
    // arguments. The controller renders the arguments and forwards them to its sink,
    // which writes nothing unless a host overrides it.
    template <typename... Args>
    void InfoLog(const char* format, const Args&... args) {
        if (!WantsLog()) return;
        std::vector<std::string> rendered;
        rendered.reserve(sizeof...(Args));
        (rendered.push_back(zemp_log::render_arg(args)), ...);
        LogSink(format, rendered);
    }

protected:
    // Whether the sink wants lines at all; while it does not, nothing is rendered.
    virtual bool WantsLog() const { return false; }
    virtual void LogSink(const char* /*format*/, const std::vector<std::string>& /*args*/) {}
};

class VDeviceInterface {
public:
    VDeviceInterface() = default;
    VDeviceInterface(const VDeviceInterface&) = delete;
    VDeviceInterface& operator=(const VDeviceInterface&) = delete;

    virtual float Get_Value(unsigned int /*dataId*/, const std::string& /*key*/) const {
        throw std::out_of_range("数据未就绪");
    }
    virtual int LoadFromCache(const std::string& bytes) {
        return LoadFromCache(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    }
    virtual int LoadFromCache(const unsigned char* bytes, int length) = 0;
    virtual unsigned int DataId() const { return dataId_; }
    virtual const std::string& DeviceType() const { return deviceType_; }
    virtual int DeviceIoControl(int /*code*/, const void* /*in*/, int /*inLength*/, void* /*out*/, int /*outLength*/,
                                int& /*returned*/) {
        return -2;
    }
    virtual void RoundDone() {}
    virtual bool UseControllerDb() { return useControllerDb_; }

protected:
    // Devices are destroyed through QORVDevice's virtual destructor only.
    ~VDeviceInterface() = default;

public:
    std::uint32_t dataId_ = 0;
    std::string deviceType_;
    bool useControllerDb_ = false;
};

class QORVDevice : public VDeviceInterface, public std::enable_shared_from_this<QORVDevice> {
public:
    struct BAOSetting {
        std::string name;
        float low = 0.0f;
        float high = 0.0f;
    };
    struct pi_alert_ {
        std::string key;
        bool active = false;
    };

    QORVDevice();  // host

    // Host operation overriding the interface's default.
    int DeviceIoControl(int code, const void* in, int inLength, void* out, int outLength, int& returned) override;

    virtual ~QORVDevice() {}
    virtual void Reset();
    virtual bool InitV(QORVDevice* parent, unsigned int dataId, const Json::Value& config);
    virtual bool Init(std::weak_ptr<QORController> controller, unsigned int dataId, const Json::Value& config);
    virtual bool InitSetting(const Json::Value& config);
    virtual bool IsSupportDevice(const std::string& deviceType) const;
    virtual std::shared_ptr<QORVDevice> GetChildVDevice(unsigned int /*dataId*/) {
        return std::shared_ptr<QORVDevice>();
    }
    virtual std::vector<std::shared_ptr<QORVDevice>> GetAllChildVDevices() {
        return std::vector<std::shared_ptr<QORVDevice>>();
    }
    virtual void SendSP(int dataId, const unsigned char* bytes, unsigned int length, bool flag);
    virtual int SendDelayData(int delay);
    virtual int SendDoData(int channel, char value);
    virtual int ReadDi(int channel);
    virtual float ReadAi(int channel);
    virtual float Get_SP_Value(unsigned int dataId, const std::string& key);

    // Host services called by devices (not virtual).
    void CheckThresholdBool(int kind, const std::string& key, const std::string& alarmId, const std::string& name,
                            const std::string& text, bool active, std::uint16_t sequence);
    void CheckThresholdWork(std::function<void()> work);
    bool DoBatchCheckThreshold(std::vector<rule_value>& rules);
    void SaveDeviceHistory(const unsigned char* bytes, unsigned int length);

    // One log line for this device, through its controller; dropped silently when
    // the controller was never set or is gone.
    template <typename... Args>
    void InfoLog(const char* format, const Args&... args) const {
        if (controller_.expired()) return;
        std::shared_ptr<QORController> controller = controller_.lock();
        if (!controller) return;
        controller->InfoLog(format, args...);
    }

    std::map<std::string, BAOSetting> baoSettings_;
    std::uint16_t alarmSeq_ = 0;
    boost::posix_time::ptime lastUpdate_;
    bool dataReady_ = false;
    std::vector<rule_value> pendingRules_;
    std::list<boost::shared_ptr<pi_alert_>> alerts_;
    boost::mutex alertMutex_;
    std::map<std::string, bool> alertStates_;
    std::weak_ptr<QORController> controller_;
    bool thresholdHit_ = false;
    std::map<std::string, float> aiValues_;
    std::list<std::string> aiKeys_;
    std::map<std::string, float> aiOffsets_;
    std::list<std::string> diKeys_;
    std::list<std::string> doKeys_;
    std::list<std::string> spKeys_;
    std::map<std::string, int> diValues_;
    std::map<std::string, float> spValues_;
};

// A device on a serial line.
class QORSPDevice : public QORVDevice {
public:
    QORSPDevice();  // host

    ~QORSPDevice() override {}
    void Reset() override;
    bool Init(std::weak_ptr<QORController> controller, unsigned int dataId, const Json::Value& config) override;

    // True when the line is ready for a new command.
    virtual int RefreshStatus();
    // Intake of bytes received on the line.
    virtual void process(unsigned char* bytes, unsigned int length);
    // A request is written and its response not yet taken.
    virtual bool IsProcessing();
    // A round is open but no request is outstanding: a response was not taken.
    virtual bool IsStalled();
    virtual int SendData(const unsigned char* bytes, unsigned int length);
    virtual int SendParityData(const unsigned char* bytes, unsigned int length, EnumParity parity);
    virtual bool OpenPort();
    virtual void ClosePort();

    // Serial-line members of the host; the master writes the three named ones.
    int lineState_ = 0;
    bool awaitingResponse_ = false;
    bool stalled_ = false;
    std::uint8_t serialOption_ = 0;
    int dataBits_ = 8;
    int stopBits_ = 1;
    int baudRate_ = 9600;
    boost::mutex lineMutex_;
    boost::shared_mutex stateMutex_;
};
