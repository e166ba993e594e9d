#include "testhost/recording_host.h"

#include <cstdlib>
#include <stdexcept>

#include "frame/frame_codec.h"

namespace {

// Stores the device's address only, so the device must outlive any use of the recorded pointer.
HostCall make(HostCall::Kind kind, const QORVDevice& device) {
    HostCall c;
    c.kind = kind;
    c.device = &device;
    return c;
}

}  // namespace

// The last argument is ignored and leaves no trace in the record.
void RecordingHost::publish(QORVDevice& device, int dataId, const unsigned char* bytes, unsigned int length, bool) {
    HostCall c = make(HostCall::Kind::Publish, device);
    c.dataId = dataId;
    c.bytes.assign(bytes, bytes + length);
    // Kept next to the copy so that a test can tell which buffer was passed; read the contents
    // from `bytes`, since the buffer may have changed by then.
    c.pointer = bytes;
    calls.push_back(std::move(c));
}

void RecordingHost::alarm(QORVDevice& device, const AlarmReport& report) {
    HostCall c = make(HostCall::Kind::Alarm, device);
    c.alarm = report;
    calls.push_back(std::move(c));
}

void RecordingHost::deferWork(QORVDevice& device, std::function<void()> work) {
    HostCall c = make(HostCall::Kind::DeferWork, device);
    // Recorded before the work runs, so calls made by the work itself come later in the list.
    calls.push_back(std::move(c));
    if (runWorkAtOnce) {
        work();
    } else {
        pendingWork.push_back(std::move(work));
    }
}

// Notes only how many rules came and leaves them untouched; the result is whatever the test put in
// batchResult.
bool RecordingHost::batchCheck(QORVDevice& device, std::vector<rule_value>& rules) {
    HostCall c = make(HostCall::Kind::BatchCheck, device);
    c.rules = rules.size();
    calls.push_back(std::move(c));
    return batchResult;
}

void RecordingHost::saveHistory(QORVDevice& device, const unsigned char* bytes, unsigned int length) {
    HostCall c = make(HostCall::Kind::SaveHistory, device);
    c.bytes.assign(bytes, bytes + length);
    calls.push_back(std::move(c));
}

// Answers from the test's flag and is not recorded, so polling the line does not fill the list.
bool RecordingHost::lineReady(QORSPDevice&) { return ready; }

void RecordingHost::writeLine(QORSPDevice& device, const unsigned char* bytes, unsigned int length) {
    HostCall c = make(HostCall::Kind::Write, device);
    c.bytes.assign(bytes, bytes + length);
    // The same bytes as a string, for writtenFrames(). The explicit length keeps any NUL bytes
    // inside the frame.
    c.text.assign(reinterpret_cast<const char*>(bytes), length);
    calls.push_back(std::move(c));
}

void RecordingHost::lineReset(QORSPDevice& device) { calls.push_back(make(HostCall::Kind::LineReset, device)); }

void RecordingHost::frameDropped(PMBusProtocol& device, FrameDrop why) {
    HostCall c = make(HostCall::Kind::Drop, device);
    c.drop = why;
    calls.push_back(std::move(c));
}

void RecordingHost::responseError(PMBusProtocol& device, unsigned char cid1, unsigned char rtn) {
    HostCall c = make(HostCall::Kind::ResponseError, device);
    c.cid1 = cid1;
    c.rtn = rtn;
    calls.push_back(std::move(c));
}

// Runs until the queue is empty, including work added meanwhile: with two items queued, the first
// of which defers a third, it returns 3. Work that always defers itself again would keep it from
// returning.
std::size_t RecordingHost::runWork() {
    std::size_t n = 0;
    while (!pendingWork.empty()) {
        std::function<void()> w = std::move(pendingWork.front());
        // Removed before it is run, so the queue is consistent if the work defers more or throws.
        pendingWork.pop_front();
        w();
        ++n;
    }
    return n;
}

std::shared_ptr<QORController> RecordingHost::controller() {
    if (!controller_) {
        controller_ =
            std::make_shared<CallbackController>([this](const char* format, const std::vector<std::string>& args) {
                HostCall c;
                c.kind = HostCall::Kind::Log;
                c.format = format ? format : "";
                c.args = args;
                c.text = render_log_text(format, args);
                calls.push_back(std::move(c));
            });
    }
    return controller_;
}

// The copies stay valid when later calls make the list grow, and keep the order in which they were
// recorded.
std::vector<HostCall> RecordingHost::of(HostCall::Kind kind) const {
    std::vector<HostCall> out;
    for (const HostCall& c : calls)
        if (c.kind == kind) out.push_back(c);
    return out;
}

std::vector<AlarmReport> RecordingHost::alarms() const {
    std::vector<AlarmReport> out;
    for (const HostCall& c : calls)
        if (c.kind == HostCall::Kind::Alarm) out.push_back(c.alarm);
    return out;
}

std::vector<std::string> RecordingHost::logTexts() const {
    std::vector<std::string> out;
    for (const HostCall& c : calls)
        if (c.kind == HostCall::Kind::Log) out.push_back(c.text);
    return out;
}

std::vector<std::string> RecordingHost::writtenFrames() const {
    std::vector<std::string> out;
    for (const HostCall& c : calls)
        if (c.kind == HostCall::Kind::Write) out.push_back(c.text);
    return out;
}

void inject_response(PMBusProtocol& device, std::uint8_t cid1, std::uint8_t rtn, const std::vector<std::uint8_t>& info,
                     std::uint8_t ver, std::uint8_t adr) {
    // An empty frame is how the encoder reports INFO it cannot fit; throwing makes the test fail
    // here instead of feeding the device nothing.
    std::string f = frame::encode(ver, adr, cid1, rtn, info.data(), info.size());
    if (f.empty()) throw std::invalid_argument("INFO too long for one frame");
    // The whole frame goes in with one call, from a local buffer that is gone once this function
    // returns.
    device.process(reinterpret_cast<unsigned char*>(f.data()), static_cast<unsigned int>(f.size()));
}

// Separators are removed before the digits are paired, so "7E 32|30" and "7E3230" give the same
// three bytes. Other characters, a carriage return among them, are passed to from_hex(), and a
// refusal throws with the original text.
std::vector<std::uint8_t> hex_bytes(const std::string& text) {
    std::string digits;
    for (char ch : text) {
        if (ch == ' ' || ch == '|' || ch == '\n' || ch == '\t') continue;
        digits += ch;
    }
    std::vector<std::uint8_t> out;
    if (!frame::from_hex(digits, out)) throw std::invalid_argument("bad hex fixture: " + text);
    return out;
}
