// The control socket's protocol, as zemp-host serves it and zemp-ctl speaks it.
//
// A client connects to the Unix stream socket, writes one request, a JSON object
// on one line ending in a newline, and reads one reply, a JSON object on one
// line; then the server closes the connection.
//
//   {"command":"status"}
//   {"command":"plants"}
//   {"command":"alarms"}                       or with "severity":"major"
//   {"command":"values","plant":"P"}           or with "device":"D"
//   {"command":"get","plant":"P","device":"D","key":"K"}
//   {"command":"reload"}
//
//   {"ok":true,"result":...}
//   {"ok":false,"error":"why, in words"}
//
// A request longer than kCtlMaxRequest bytes, or not complete within the
// server's time-out, is answered with an error and closed.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <json/value.h>

constexpr std::size_t kCtlMaxRequest = 4096;

// The commands, in the order a person reads them.
const std::vector<std::string>& ctlCommands();

// What a provider answers: a result, or a refusal with its reason.
struct CtlReply {
    bool ok = true;
    Json::Value result;
    std::string error;

    static CtlReply success(Json::Value r) { return CtlReply{true, std::move(r), {}}; }
    static CtlReply refused(std::string why) { return CtlReply{false, Json::Value(), std::move(why)}; }
};

// The queries the running program answers. Each is called on the control
// socket's own thread, one at a time; one that waits for a plant (get) bounds
// its own wait and refuses with a clear error past it.
class CtlProvider {
public:
    virtual ~CtlProvider() = default;
    virtual CtlReply status() = 0;
    virtual CtlReply plants() = 0;
    // `lowestSeverity` empty: every active alarm.
    virtual CtlReply alarms(const std::string& lowestSeverity) = 0;
    // `device` empty: every device of the plant.
    virtual CtlReply values(const std::string& plant, const std::string& device) = 0;
    virtual CtlReply get(const std::string& plant, const std::string& device, const std::string& key) = 0;
    virtual CtlReply reload() = 0;
};

// Checks a request and hands it to the provider.
CtlReply ctlAnswer(const Json::Value& request, CtlProvider& provider);

// One line of compact JSON, without its newline.
std::string ctlLine(const Json::Value& v);
