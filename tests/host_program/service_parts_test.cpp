// The pieces zemp-host needs to run as a service: where its history goes by
// default, the journal's stream recognised by device and inode, and the reload
// request that SIGHUP raises beside the stop request.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>

#include <json/value.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hostapp/config/host_config.h"
#include "hostapp/journal_stream.h"
#include "hostapp/stop_signal.h"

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

TEST(JournalStream, OnlyTheStreamOfTheDescriptorCounts) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    struct stat st {};
    ASSERT_EQ(::fstat(::fileno(f), &st), 0);
    const std::string dev = std::to_string(st.st_dev), ino = std::to_string(st.st_ino);
    struct Case {
        std::string stream;
        bool names;
    };
    const Case cases[] = {
        {dev + ":" + ino, true},
        {dev + ":" + std::to_string(st.st_ino + 1), false},  // another file on the same device
        {"", false},
        {dev, false},
        {dev + ":" + ino + "x", false},
        {":" + ino, false},
    };
    for (const Case& c : cases) EXPECT_EQ(journal::names_descriptor(c.stream.c_str(), ::fileno(f)), c.names) << c.stream;
    EXPECT_FALSE(journal::names_descriptor(nullptr, ::fileno(f)));
    std::fclose(f);
}

TEST(ReloadRequest, WakesTheWaitBetweenRoundsOnlyAndIsTakenOnce) {
    StopSignal signal;
    signal.installHandlers();
    ASSERT_EQ(::raise(SIGHUP), 0);
    ASSERT_EQ(::raise(SIGHUP), 0);  // a second one before it is served: one reload
    EXPECT_TRUE(signal.reloadRequested());
    EXPECT_FALSE(signal.requested());
    EXPECT_FALSE(signal.waitFor(0));  // waits for a response ignore it
    EXPECT_TRUE(signal.waitForStopOrReload(10000));
    EXPECT_TRUE(signal.takeReload());
    EXPECT_FALSE(signal.takeReload());
    EXPECT_FALSE(signal.waitForStopOrReload(0));
    // A request after one was served is a new one.
    ASSERT_EQ(::raise(SIGHUP), 0);
    EXPECT_TRUE(signal.takeReload());
    signal.request();
    EXPECT_TRUE(signal.waitForStopOrReload(10000));
    ::signal(SIGHUP, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
}

}  // namespace
