// One request to the control socket and its reply, as zemp-ctl sends it.
#pragma once

#include <chrono>
#include <string>

#include <json/value.h>

enum class CtlCall {
    Answered,    // `reply` holds the server's object (ok or not)
    NotRunning,  // nothing listens on the path
    Denied,      // the socket's rights refuse this user
    Failed,      // connected, but no usable reply within the time-out
};

CtlCall ctlCall(const std::string& path, const Json::Value& request, std::chrono::milliseconds timeout,
                Json::Value& reply, std::string& error);
