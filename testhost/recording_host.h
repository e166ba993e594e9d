// A host for tests: keeps every host call in the order it came, with its data.
//
// Deferred work is queued, not run, unless runWorkAtOnce is set; runWork() runs
// what is queued, oldest first. Responses can be handed in as whole frames.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "host/host_services.h"

struct HostCall {
    enum class Kind { Publish, Alarm, DeferWork, BatchCheck, SaveHistory, Write, LineReset, Drop, ResponseError, Log };
    Kind kind;
    const QORVDevice* device = nullptr;
    int dataId = 0;                    // Publish
    std::vector<unsigned char> bytes;  // Publish, SaveHistory, Write (the frame), Log: nothing
    // Publish: the bytes as the device handed them over, which a host may keep
    // reading after the call, at least until the device's next round ends.
    const unsigned char* pointer = nullptr;
    AlarmReport alarm;                  // Alarm
    std::size_t rules = 0;              // DeferWork, BatchCheck: number of rules
    FrameDrop drop = FrameDrop::Count;  // Drop
    unsigned char cid1 = 0, rtn = 0;    // ResponseError
    std::string format;                 // Log
    std::vector<std::string> args;      // Log
    std::string text;                   // Log: rendered; Write: the frame as text
};

class RecordingHost : public HostServices {
public:
    std::vector<HostCall> calls;
    std::deque<std::function<void()>> pendingWork;
    bool runWorkAtOnce = false;
    bool batchResult = false;
    bool ready = true;

    void publish(QORVDevice& device, int dataId, const unsigned char* bytes, unsigned int length, bool flag) override;
    void alarm(QORVDevice& device, const AlarmReport& report) override;
    void deferWork(QORVDevice& device, std::function<void()> work) override;
    bool batchCheck(QORVDevice& device, std::vector<rule_value>& rules) override;
    void saveHistory(QORVDevice& device, const unsigned char* bytes, unsigned int length) override;
    bool lineReady(QORSPDevice& device) override;
    void writeLine(QORSPDevice& device, const unsigned char* bytes, unsigned int length) override;
    void lineReset(QORSPDevice& device) override;
    void frameDropped(PMBusProtocol& device, FrameDrop why) override;
    void responseError(PMBusProtocol& device, unsigned char cid1, unsigned char rtn) override;

    // Runs the queued work, oldest first; returns how many items ran.
    std::size_t runWork();

    // A controller whose log lines are recorded as Log calls.
    std::shared_ptr<QORController> controller();

    // The calls of one kind, in order.
    std::vector<HostCall> of(HostCall::Kind kind) const;
    std::vector<AlarmReport> alarms() const;
    std::vector<std::string> logTexts() const;
    // Request frames written, decoded (empty when none).
    std::vector<std::string> writtenFrames() const;
    void clear() { calls.clear(); }

private:
    std::shared_ptr<QORController> controller_;
};

// Hands a response frame to a device's engine as received bytes; throws
// std::invalid_argument for INFO that no frame can carry.
void inject_response(PMBusProtocol& device, std::uint8_t cid1, std::uint8_t rtn, const std::vector<std::uint8_t>& info,
                     std::uint8_t ver = 0x20, std::uint8_t adr = 1);

// Bytes from a hex text with optional blanks and bars ("01 | 08 98"); throws
// std::invalid_argument on a bad digit.
std::vector<std::uint8_t> hex_bytes(const std::string& text);
