// Definitions of the framework's host operations. Each one ends in the
// HostServices of the device's controller when it names some, otherwise in the
// installed ones; none of them keeps state beyond what the device's members hold.

#include <cstring>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "host/host_services.h"

namespace {

// The static is built on first call, so an operation reached while other globals are still being
// constructed finds a working object. It is a plain HostServices: deferred work runs inline, the
// line counts as ready and ports count as open.
HostServices& quiet_default() {
    static HostServices services;
    return services;
}

// Not owned, and null means the quiet default. One pointer serves the whole process, not one per
// thread, so a scope opened on one thread changes what devices on the others reach.
HostServices* g_services = nullptr;

}  // namespace

HostServices& host_services() { return g_services ? *g_services : quiet_default(); }

// Looked up again on every operation, so a device follows its controller from the moment it gets
// one. If the controller goes away between expired() and lock(), the cast of a null pointer yields
// null and the installed services are used. The shared_ptr ends here while the reference lives on,
// so the controller does not keep its services alive for the caller.
HostServices& host_services_for(const QORVDevice& device) {
    if (!device.controller_.expired()) {
        const std::shared_ptr<QORController> controller = device.controller_.lock();
        if (const auto* own = dynamic_cast<const ServicesController*>(controller.get())) return own->services();
    }
    return host_services();
}

// The old pointer is saved in the initializer list, before the body overwrites it. Nested scopes
// must therefore end in reverse order, or a later destructor puts back services that are already
// gone.
ScopedHostServices::ScopedHostServices(HostServices& services) : previous_(g_services) { g_services = &services; }

ScopedHostServices::~ScopedHostServices() { g_services = previous_; }

// Example: "a {} b {}" with the single argument "1" gives "a 1 b {}": a mark without an argument
// stays visible. Arguments left over after the last mark are not printed. A null format gives an
// empty line, whatever the arguments.
std::string render_log_text(const char* format, const std::vector<std::string>& args) {
    std::string out;
    if (!format) return out;
    const std::size_t n = std::strlen(format);
    out.reserve(n + 16 * args.size());
    std::size_t next = 0;
    // Set by a mark even when no argument was left for it, because it decides whether the
    // arguments are listed at the end.
    bool braces = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (format[i] == '{' && i + 1 < n && format[i + 1] == '}') {
            braces = true;
            if (next < args.size())
                out += args[next++];
            else
                out += "{}";
            ++i;
        } else {
            out += format[i];
        }
    }
    if (!braces) {
        // printf-style marks: the format as it stands, the arguments after it.
        for (const std::string& a : args) {
            out += ' ';
            out += a;
        }
    }
    return out;
}

// Seven bytes: the year low byte first, then month, day, hour, minute and second. 2024 is 0x07E8
// and is stored as E8 07. Fractions of a second are lost.
ttime get_ttime(const boost::posix_time::ptime& t) {
    ttime stamp{};
    // Not-a-date-time and the infinities have no calendar fields to split, so they become an
    // all-zero stamp.
    if (t.is_special()) return stamp;
    const auto date = t.date();
    const auto tod = t.time_of_day();
    const unsigned year = static_cast<unsigned>(date.year());
    stamp[0] = static_cast<unsigned char>(year & 0xFF);
    stamp[1] = static_cast<unsigned char>((year >> 8) & 0xFF);
    stamp[2] = static_cast<unsigned char>(date.month().as_number());
    stamp[3] = static_cast<unsigned char>(date.day().as_number());
    stamp[4] = static_cast<unsigned char>(tod.hours());
    stamp[5] = static_cast<unsigned char>(tod.minutes());
    stamp[6] = static_cast<unsigned char>(tod.seconds());
    return stamp;
}

// ---- QORVDevice ----

QORVDevice::QORVDevice() : lastUpdate_(boost::gregorian::date(1970, 1, 1)) {}

int QORVDevice::DeviceIoControl(int, const void*, int, void*, int, int& returned) {
    returned = 0;
    return -1;
}

void QORVDevice::Reset() {}

// The child copies its parent's weak pointer, which makes both end in the same services. Without a
// parent the controller stays as it was.
bool QORVDevice::InitV(QORVDevice* parent, unsigned int dataId, const Json::Value&) {
    dataId_ = dataId;
    if (parent) controller_ = parent->controller_;
    return true;
}

bool QORVDevice::Init(std::weak_ptr<QORController> controller, unsigned int dataId, const Json::Value&) {
    controller_ = std::move(controller);
    dataId_ = dataId;
    return true;
}

bool QORVDevice::InitSetting(const Json::Value&) { return true; }

bool QORVDevice::IsSupportDevice(const std::string& deviceType) const { return deviceType == deviceType_; }

void QORVDevice::SendSP(int dataId, const unsigned char* bytes, unsigned int length, bool flag) {
    host_services_for(*this).publish(*this, dataId, bytes, length, flag);
}

int QORVDevice::SendDelayData(int) { return -1; }
int QORVDevice::SendDoData(int, char) { return -1; }
int QORVDevice::ReadDi(int) { return -1; }
float QORVDevice::ReadAi(int) { return 0.0f; }
// Throws where ReadAi() returns 0, so callers must be ready for std::out_of_range from a device
// that does not override this.
float QORVDevice::Get_SP_Value(unsigned int, const std::string&) { throw std::out_of_range("数据未提供"); }

void QORVDevice::CheckThresholdBool(int kind, const std::string& key, const std::string& alarmId,
                                    const std::string& name, const std::string& text, bool active,
                                    std::uint16_t sequence) {
    // Every alarm of every table is reported every round: one report per thread,
    // its strings assigned into the room of the last ones, so that a round's
    // reports allocate nothing once the longest texts have been seen. A report
    // made while the services handle another one (from inside alarm()) gets its
    // own, so the outer report stays as it was.
    struct Slot {
        AlarmReport report;
        bool busy = false;
    };
    // Shared by all devices that report on this thread, so the report is only good until alarm()
    // returns. Services that keep it have to copy it.
    thread_local Slot slot;
    AlarmReport spare;
    const bool reuse = !slot.busy;
    AlarmReport& report = reuse ? slot.report : spare;
    report.kind = kind;
    report.key = key;
    report.alarmId = alarmId;
    report.name = name;
    report.text = text;
    report.active = active;
    report.sequence = sequence;
    // Clears the flag when alarm() throws as well. For a nested report the pointer is null, so its
    // end does not free the slot that the outer report still uses.
    struct Release {
        bool* busy;
        ~Release() {
            if (busy) *busy = false;
        }
    } release{reuse ? &slot.busy : nullptr};
    if (reuse) slot.busy = true;
    host_services_for(*this).alarm(*this, report);
}

void QORVDevice::CheckThresholdWork(std::function<void()> work) {
    host_services_for(*this).deferWork(*this, std::move(work));
}

bool QORVDevice::DoBatchCheckThreshold(std::vector<rule_value>& rules) {
    return host_services_for(*this).batchCheck(*this, rules);
}

void QORVDevice::SaveDeviceHistory(const unsigned char* bytes, unsigned int length) {
    host_services_for(*this).saveHistory(*this, bytes, length);
}

// ---- QORSPDevice ----

QORSPDevice::QORSPDevice() = default;

// The flags are cleared before the services are told, so lineReset() already sees a device that
// awaits nothing.
void QORSPDevice::Reset() {
    awaitingResponse_ = false;
    stalled_ = false;
    host_services_for(*this).lineReset(*this);
}

bool QORSPDevice::Init(std::weak_ptr<QORController> controller, unsigned int dataId, const Json::Value& config) {
    return QORVDevice::Init(std::move(controller), dataId, config);
}

int QORSPDevice::RefreshStatus() { return host_services_for(*this).lineReady(*this) ? 1 : 0; }

void QORSPDevice::process(unsigned char*, unsigned int) {}

bool QORSPDevice::IsProcessing() { return awaitingResponse_; }

// Raised by the engine when a response ended in an error or a non-zero payload result and the
// handler wrote no new request. The next request or Reset() clears it.
bool QORSPDevice::IsStalled() { return stalled_; }

// The result is the length asked for: writeLine() returns nothing that could report a shorter
// write.
int QORSPDevice::SendData(const unsigned char* bytes, unsigned int length) {
    host_services_for(*this).writeLine(*this, bytes, length);
    return static_cast<int>(length);
}

int QORSPDevice::SendParityData(const unsigned char* bytes, unsigned int length, EnumParity) {
    return SendData(bytes, length);
}

bool QORSPDevice::OpenPort() { return host_services_for(*this).openPort(*this); }

void QORSPDevice::ClosePort() { host_services_for(*this).closePort(*this); }
