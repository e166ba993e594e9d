// Deferred work on the worker thread while the polling thread goes on with the
// next rounds: the blob each item saves is the one its round published, and
// nothing is shared without synchronisation (this test also runs under
// ThreadSanitizer).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <unistd.h>

#include "fake_plant.h"
#include "hostapp/history/history_store.h"
#include "hostapp/history/history_writer.h"
#include "hostapp/poll/poll_loop.h"
#include "kit/stop_signal.h"
#include "hostapp/poll/work_queue.h"

using namespace hostapp;

namespace {

fake::Answer good(const frame::Frame& req, int) { return {fake::good_answer(req), false}; }

TEST(WorkerPath, EveryRoundIsStoredWithItsOwnBytesWhileLaterRoundsRun) {
    const std::string path = fake::temp_path("worker.db");
    std::remove(path.c_str());
    HistoryStore store;
    std::string error;
    ASSERT_EQ(store.open(path, error), HistoryStore::Open::Ready) << error;

    fake::Master master;
    fake::ScriptedLine line(good);
    fake::EventLog log;
    WorkQueue worker;
    StopSignal stop;
    PollSettings settings;
    settings.rounds = 40;
    settings.intervalS = 0;
    settings.queries = {"round"};
    HistoryWriter writer(store, log.sink);
    PollLoop loop(master, line, log.sink, worker, stop, settings, &store, &writer);
    ScopedHostServices scope(loop);
    auto controller =
        std::make_shared<CallbackController>([&log](const char* format, const std::vector<std::string>& args) {
            log.sink.log(1, format, render_log_text(format, args));
        });
    master.ac->controller_ = controller;

    worker.start();
    writer.start();
    EXPECT_EQ(loop.run(), 40);
    worker.finish();
    const HistoryWriter::Finish done = writer.finish(std::chrono::seconds(10));
    EXPECT_EQ(done.stored, 80u);
    EXPECT_EQ(done.left, 0u);

    const auto history = log.of("history");
    ASSERT_EQ(history.size(), 80u);
    // In round order, each with the round number its blob was published with.
    for (std::size_t i = 0; i < history.size(); ++i) {
        const std::string hex = history[i]["hex"].asString();
        const int round = std::stoi(hex.substr(2, 2), nullptr, 16);
        EXPECT_EQ(round, static_cast<int>(i / 2 + 1)) << i;
    }
    const auto newest = store.newest(11, 5257, error);
    ASSERT_TRUE(newest.has_value());
    EXPECT_EQ(newest->bytes[1], 40);
    EXPECT_EQ(log.of("round").size(), 40u);
    std::remove(path.c_str());
}

TEST(WorkerPath, FinishRunsEverythingQueuedEvenWhenItWasQueuedLate) {
    std::atomic<int> ran{0};
    WorkQueue worker;
    worker.start();
    for (int i = 0; i < 100; ++i) worker.push([&ran] { ran.fetch_add(1); });
    worker.finish();
    EXPECT_EQ(ran.load(), 100);
    // After finish, work runs at once on the caller's thread: never dropped.
    worker.push([&ran] { ran.fetch_add(1); });
    EXPECT_EQ(ran.load(), 101);
}

TEST(WorkerPath, AnItemThatThrowsIsReportedAndTheNextOneStillRuns) {
    std::vector<std::string> errors;
    std::mutex m;
    int after = 0;
    WorkQueue worker([&](const std::string& what) {
        std::lock_guard<std::mutex> lock(m);
        errors.push_back(what);
    });
    worker.start();
    worker.push([] { throw std::runtime_error("rules broke"); });
    worker.push([&after] { after = 1; });
    worker.finish();
    EXPECT_EQ(after, 1);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "rules broke");
}

}  // namespace
