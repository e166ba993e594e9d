// What zemp-host needs to run as a service: where its history goes by default
// (the journal's stream and the reload request are the kit's, tests/kit).
#include <gtest/gtest.h>

#include <string>

#include <json/value.h>

#include "hostapp/config/host_config.h"
#include "kit/journal_stream.h"
#include "kit/stop_signal.h"

using namespace hostapp;

namespace {

TEST(ServiceConfig, TheDefaultHistoryIsUsedOnlyWhereNothingElseNamesOne) {
    struct Case {
        const char* what;
        const char* inFile;  // nullptr: no "history" key
        const char* flag;    // --history, nullptr: none
        const char* result;
    };
    const Case cases[] = {
        {"neither names one", nullptr, nullptr, "/var/lib/zemp/site.db"},
        {"the file names one", "/data/plant.db", nullptr, "/data/plant.db"},
        {"the file asks for none", "", nullptr, ""},
        {"the flag overrides both", "/data/plant.db", "/tmp/h.db", "/tmp/h.db"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Json::Value file(Json::objectValue);
        file["rcSetting"] = Json::Value(Json::objectValue);
        file["port"] = "/dev/ttyUSB0";
        if (c.inFile) file["history"] = c.inFile;
        HostOptions options;
        options.defaultHistory = "/var/lib/zemp/site.db";
        if (c.flag) options.history = std::string(c.flag);
        HostConfig config;
        std::vector<std::string> errors;
        ASSERT_TRUE(settle_config(file, options, true, config, "configuration", errors)) << errors.front();
        EXPECT_EQ(config.history, c.result);
    }
}

}  // namespace
