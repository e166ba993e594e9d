/*
 * Turns a parsed request into one provider call, and a JSON value into one line for the socket.
 * ctlAnswer wraps dispatch, which checks the command and its members before it calls the provider,
 * so a malformed request ends as a refusal without reaching it. Client and server both write their
 * messages with ctlLine.
 */
#include "ctl/ctl_protocol.h"

#include <exception>

#include <json/writer.h>

const std::vector<std::string>& ctlCommands() {
    static const std::vector<std::string> commands{"status", "plants", "alarms", "values", "get", "reload"};
    return commands;
}

std::string ctlLine(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    // No indentation puts the whole value on one line. A newline inside a text is written as an
    // escape, so the one the caller appends is the only one and marks the end of the message.
    b["indentation"] = "";
    b["emitUTF8"] = true;
    return Json::writeString(b, v);
}

namespace {

// A member that must be a non-empty text when `required`, and a text if given.
bool text(const Json::Value& request, const char* name, bool required, std::string& out, std::string& error) {
    const Json::Value& v = request[name];
    // A missing member reads as null, just like an explicit null. `out` then keeps the caller's
    // empty text, which the provider takes as no restriction. An empty text that is given is
    // refused below, even for an optional member.
    if (v.isNull() && !required) return true;
    if (!v.isString() || v.asString().empty()) {
        error = std::string("\"") + name + "\" must be a non-empty text";
        return false;
    }
    out = v.asString();
    return true;
}

}  // namespace

namespace {

CtlReply dispatch(const Json::Value& request, CtlProvider& provider);

}  // namespace

CtlReply ctlAnswer(const Json::Value& request, CtlProvider& provider) {
    // A provider that fails refuses the one request; the socket keeps answering.
    try {
        return dispatch(request, provider);
    } catch (const std::exception& e) {
        return CtlReply::refused(std::string("the request failed: ") + e.what());
    }
}

namespace {

CtlReply dispatch(const Json::Value& request, CtlProvider& provider) {
    if (!request.isObject() || !request["command"].isString())
        return CtlReply::refused("a request names its \"command\"");
    const std::string command = request["command"].asString();
    std::string plant, device, key, severity, error;
    if (command == "status") return provider.status();
    if (command == "plants") return provider.plants();
    if (command == "reload") return provider.reload();
    if (command == "alarms") {
        if (!text(request, "severity", false, severity, error)) return CtlReply::refused(error);
        return provider.alarms(severity);
    }
    if (command == "values") {
        if (!text(request, "plant", true, plant, error) || !text(request, "device", false, device, error))
            return CtlReply::refused(error);
        return provider.values(plant, device);
    }
    if (command == "get") {
        if (!text(request, "plant", true, plant, error) || !text(request, "device", true, device, error) ||
            !text(request, "key", true, key, error))
            return CtlReply::refused(error);
        return provider.get(plant, device, key);
    }
    return CtlReply::refused("unknown command \"" + command + "\"");
}

}  // namespace
