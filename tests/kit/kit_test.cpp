// What every program shares, as zemp-host runs it under a service manager: the
// journal's stream recognised by device and inode, and the reload request that
// SIGHUP raises beside the stop request.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "kit/journal_stream.h"
#include "kit/stop_signal.h"

namespace {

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
    for (const Case& c : cases)
        EXPECT_EQ(journal::names_descriptor(c.stream.c_str(), ::fileno(f)), c.names) << c.stream;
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
