// The poll loop against a small master on a scripted line: how rounds end and are
// reported, the throttle on repeated failures, values and restores.
#include <gtest/gtest.h>

#include "fake_plant.h"
#include "hostapp/history/history_store.h"
#include "hostapp/history/history_writer.h"
#include "hostapp/poll/poll_loop.h"
#include "kit/stop_signal.h"
#include "hostapp/poll/work_queue.h"

using namespace hostapp;

namespace {

// Members are destroyed in reverse order, so the host services scope goes first and the loop next,
// while the master, line, log, queue and stop signal handed to the loop still exist. Keep the loop
// and scope declared last.
struct Rig {
    explicit Rig(fake::Responder r, PollSettings s = {}) : line(std::move(r)), settings(std::move(s)) {}
    fake::Master master;
    fake::ScriptedLine line;
    fake::EventLog log;
    WorkQueue worker;
    StopSignal stop;
    PollSettings settings;
    std::unique_ptr<PollLoop> loop;
    std::unique_ptr<ScopedHostServices> scope;

    // Builds the loop only when a test asks for it, so the test can first change the settings or
    // the line. The interval is forced to 0 whatever the test passed, so runs of several rounds do
    // not wait between them. Without a store and a writer the loop runs with no history.
    PollLoop& poll(HistoryStore* history = nullptr, HistoryWriter* writer = nullptr) {
        settings.intervalS = 0;
        loop = std::make_unique<PollLoop>(master, line, log.sink, worker, stop, settings, history, writer);
        scope = std::make_unique<ScopedHostServices>(*loop);
        return *loop;
    }
};

// Answers any request properly. The second argument is the request's index on the line, counted
// from 0 and not restarted at each round.
fake::Answer good(const frame::Frame& req, int) { return {fake::good_answer(req), false}; }

// A full round here is two requests, and a responder picks its answer by index to end the round at
// a chosen point. Only the complete round publishes: a good first answer followed by a failure
// still gives 0 published.
TEST(PollLoopRounds, EachWayARoundEnds) {
    struct Case {
        const char* name;
        fake::Responder responder;
        PollLoop::Result result;
        int requests;
        const char* error;  // the error event's "what", or ""
        int published;
    };
    const Case cases[] = {
        {"both answers taken", good, PollLoop::Result::Complete, 2, "", 2},
        {"first answer from another part",
         [](const frame::Frame&, int) {
             // The first request goes to part 0x40, while this well-formed answer carries 0x42.
             // The round is aborted after one request and logs no error event.
             const std::uint8_t info = 1;
             return fake::Answer{frame::encode(0x20, 1, 0x42, 0, &info, 1), false};
         },
         PollLoop::Result::Aborted, 1, "", 0},
        {"second request unanswered",
         [](const frame::Frame& req, int i) { return i == 0 ? good(req, i) : fake::Answer{}; },
         PollLoop::Result::Timeout, 2, "timeout", 0},
        {"second answer not taken",
         [](const frame::Frame& req, int i) {
             // An answer does arrive here, so the round ends as stalled and not as a time-out,
             // with both requests counted.
             return i == 0 ? good(req, i) : fake::Answer{fake::good_answer(req, 0xEE), false};
         },
         PollLoop::Result::Stalled, 2, "stalled", 0},
        {"bad checksum",
         [](const frame::Frame& req, int) {
             std::string f = fake::good_answer(req);
             // Changes the last checksum digit, which stands just before the frame's closing
             // character. The choice always gives a different but still valid digit: 'B' becomes
             // '0' and '0' becomes '1'. The error event says "frame" although the round's result
             // is a time-out.
             f[f.size() - 2] = f[f.size() - 2] == '0' ? '1' : '0';
             return fake::Answer{f, false};
         },
         PollLoop::Result::Timeout, 1, "frame", 0},
        {"port lost while waiting",
         [](const frame::Frame&, int) {
             return fake::Answer{"", true};
         },
         PollLoop::Result::Timeout, 1, "port", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.responder);
        PollLoop& loop = rig.poll();
        EXPECT_EQ(loop.runRound(1), c.result);
        // Whatever happened, the master's line is free for the next round.
        EXPECT_FALSE(rig.master.IsProcessing());
        const auto rounds = rig.log.of("round");
        // Each way of ending must give exactly one round event; the assertion also guards the
        // indexing below.
        ASSERT_EQ(rounds.size(), 1u);
        EXPECT_EQ(rounds[0]["result"].asString(), PollLoop::result_name(c.result));
        EXPECT_EQ(rounds[0]["requests"].asInt(), c.requests);
        const auto errors = rig.log.of("error");
        // An empty string in the table means that no error event may appear at all, as for the
        // aborted round.
        if (*c.error) {
            ASSERT_FALSE(errors.empty());
            EXPECT_EQ(errors[0]["what"].asString(), c.error);
        } else {
            EXPECT_TRUE(errors.empty());
        }
        EXPECT_EQ(rig.log.of("publish").size(), static_cast<std::size_t>(c.published));
    }
}

TEST(PollLoopRounds, TimeoutNamesTheRequestThatWentUnanswered) {
    Rig rig([](const frame::Frame& req, int i) { return i == 0 ? good(req, i) : fake::Answer{}; });
    rig.poll().runRound(1);
    const auto errors = rig.log.of("error");
    ASSERT_EQ(errors.size(), 1u);
    // The first request, to 0x40, was answered, so the error must carry the codes of the second
    // one, 0x41 and 0x42.
    EXPECT_EQ(errors[0]["cid1"].asInt(), 0x41);
    EXPECT_EQ(errors[0]["cid2"].asInt(), 0x42);
    const auto tx = rig.log.of("tx");
    ASSERT_EQ(tx.size(), 2u);
    // The last four digits are the checksum, the negated sum of the character codes between '~'
    // and the checksum: these add up to 589, or 0x24D, and 0x10000 - 0x24D = 0xFDB3.
    EXPECT_EQ(tx[0]["frame"].asString(), "~200140420000FDB3");
    EXPECT_EQ(rig.log.of("rx").size(), 1u);
}

TEST(PollLoopRounds, ALineThatNeverFallsSilentEndsTheRoundOnceTheLongestAnswerWouldHaveCome) {
    // The time-out counts silence; noise that never stops would hold the round for
    // ever without the bound of the longest frame at the line's rate.
    PollSettings s;
    s.timeoutMs = 50;
    s.lineBaud = 230400;  // the longest frame takes 179 ms
    Rig rig([](const frame::Frame&, int) { return fake::Answer{"", false, "noise without a frame "}; }, s);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rig.poll().runRound(1), PollLoop::Result::Timeout);
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound is the silence time-out plus the longest frame, 50 + 179 = 229 ms. The upper
    // one is loose, so that a slow machine does not fail the test.
    EXPECT_GE(took, std::chrono::milliseconds(229));
    EXPECT_LT(took, std::chrono::milliseconds(5000));
    const auto errors = rig.log.of("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["what"].asString(), "timeout");
    EXPECT_EQ(errors[0]["text"].asString(), "the answer did not end in time");
}

TEST(PollLoopRounds, ALostPortIsReopenedAtTheNextRoundAndTheRoundRunsCleanly) {
    // Only request 0 loses the port. Round 2 sends nothing, so round 3 starts at index 1 and gets
    // good answers.
    Rig rig([](const frame::Frame& req, int i) { return i == 0 ? fake::Answer{"", true} : good(req, i); });
    PollLoop& loop = rig.poll();
    EXPECT_EQ(loop.runRound(1), PollLoop::Result::Timeout);
    EXPECT_FALSE(rig.line.isOpen());
    rig.line.refuseOpen = true;
    EXPECT_EQ(loop.runRound(2), PollLoop::Result::NotStarted);
    rig.line.refuseOpen = false;
    EXPECT_EQ(loop.runRound(3), PollLoop::Result::Complete);
    const auto notices = rig.log.of("notice");
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0]["what"].asString(), "reopened");
    EXPECT_EQ(notices[1]["what"].asString(), "restored");
    // Both the round that lost the port and the one that could not start count as failed.
    EXPECT_NE(notices[1]["text"].asString().find("2 failed rounds"), std::string::npos);
}

TEST(PollLoopRun, APortThatCannotBeOpenedIsRetriedAfterAPauseNotInATightLoop) {
    PollSettings s;
    s.rounds = 2;
    Rig rig(good, s);
    rig.line.close();
    rig.line.refuseOpen = true;
    PollLoop& loop = rig.poll();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(loop.run(), 2);
    // The interval is 0 in this rig, so the time can only come from the pause after a failed open.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(rig.line.opens, 2);
    // Rounds that never started give no round event, yet run() counts them in its return value and
    // each one logs a port error.
    EXPECT_TRUE(rig.log.of("round").empty());
    const auto errors = rig.log.of("error");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0]["what"].asString(), "port");
    EXPECT_EQ(errors[1]["failed_rounds"].asInt(), 2);
}

TEST(PollLoopThrottle, APlantThatStopsAnsweringIsCountedAndItsReturnToldOnce) {
    bool answering = false;
    Rig rig([&](const frame::Frame& req, int i) { return answering ? good(req, i) : fake::Answer{}; });
    PollLoop& loop = rig.poll();
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    // The loop reads the test's own clock, so ten rounds spaced 10 s apart need no real waiting.
    loop.setClock([&] { return now; });
    for (int n = 1; n <= 10; ++n) {
        loop.runRound(n);
        now += std::chrono::seconds(10);  // rounds 1 and 7 fall 60 s apart
    }
    // Programs get every error, each with the rounds failed in a row; the table
    // output holds back the repeats (HumanSink's tests).
    auto errors = rig.log.of("error");
    ASSERT_EQ(errors.size(), 10u);
    // The count is left out of the first failure and appears from the second on; index 6 is round
    // 7, hence 7.
    EXPECT_FALSE(errors[0].isMember("failed_rounds"));
    EXPECT_EQ(errors[6]["failed_rounds"].asInt(), 7);
    EXPECT_EQ(rig.log.of("round").size(), 10u);

    answering = true;
    // A second good round must not announce the return again, so one notice is expected after
    // both.
    loop.runRound(11);
    loop.runRound(12);
    const auto notices = rig.log.of("notice");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0]["text"].asString().find("after 10 failed rounds"), std::string::npos);
    // The next failure after good rounds starts the count again.
    answering = false;
    loop.runRound(13);
    ASSERT_EQ(rig.log.of("error").size(), 11u);
    EXPECT_FALSE(rig.log.of("error").back().isMember("failed_rounds"));
}

TEST(PollLoopValues, EveryChildIsAskedEveryKeyAfterEachRound) {
    PollSettings s;
    s.queries = {"round", "nothing"};
    Rig rig(good, s);
    PollLoop& loop = rig.poll();
    loop.runRound(1);
    const auto values = rig.log.of("value");
    // Two children times two keys make four values, grouped by child: both keys for device 11,
    // then both for device 1. A key without a value still gives an event, with an error text that
    // reads "data not provided".
    ASSERT_EQ(values.size(), 4u);
    EXPECT_EQ(values[0]["device"].asInt(), 11);
    EXPECT_EQ(values[0]["key"].asString(), "round");
    EXPECT_EQ(values[0]["value"].asFloat(), 1.0f);
    EXPECT_EQ(values[1]["error"].asString(), "数据未提供");
    EXPECT_EQ(values[2]["device"].asInt(), 1);
}

TEST(PollLoopRun, StopsAfterTheAskedRoundsAndHandsWorkToTheWorker) {
    PollSettings s;
    s.rounds = 3;
    Rig rig(good, s);
    PollLoop& loop = rig.poll();
    rig.worker.start();
    EXPECT_EQ(loop.run(), 3);
    // Finishing the queue first makes sure that all deferred work has run before it is counted: 3
    // rounds with 2 published blobs each make 6 items.
    rig.worker.finish();
    EXPECT_EQ(rig.worker.completed(), 6u);
    const auto history = rig.log.of("history");
    ASSERT_EQ(history.size(), 6u);
    EXPECT_EQ(history[0]["data_id"].asInt(), 5257);
    EXPECT_EQ(history[1]["data_id"].asInt(), 5259);
}

TEST(PollLoopRun, AStopEndsTheRoundInProgressAndTheWorkOfEarlierRoundsIsSaved) {
    PollSettings s;
    // The responder needs the rig's stop signal but is built before the rig exists, so it goes
    // through a pointer that is set before the loop runs.
    Rig* rigp = nullptr;
    Rig rig(
        [&](const frame::Frame& req, int i) {
            // The third round's first request: the operator presses Ctrl-C.
            if (i == 4) rigp->stop.request();
            return good(req, i);
        },
        s);
    rigp = &rig;
    PollLoop& loop = rig.poll();
    rig.worker.start();
    // The interrupted third round counts as started, but only two rounds are reported and only
    // their 2 x 2 = 4 blobs reach the history.
    EXPECT_EQ(loop.run(), 3);
    rig.worker.finish();
    EXPECT_EQ(rig.log.of("round").size(), 2u);
    EXPECT_EQ(rig.log.of("history").size(), 4u);
    EXPECT_FALSE(rig.master.IsProcessing());
}

TEST(PollLoopHistory, ChildrenAreRestoredFromTheirNewestBlobAndRoundsAreStored) {
    const std::string path = fake::temp_path("restore.db");
    std::remove(path.c_str());
    {
        HistoryStore store;
        std::string error;
        ASSERT_EQ(store.open(path, error), HistoryStore::Open::Ready) << error;
        // The fill bytes tell the blobs apart: the one stored at time 200 must win over the one at
        // 100. The last blob is 79 bytes, one short of the 80 that this child publishes, so its
        // restore must be refused.
        const std::vector<unsigned char> old69(69, 1), new69(69, 2), bad80(79, 3);
        ASSERT_TRUE(store.append(11, 5257, 100, old69.data(), old69.size(), error));
        ASSERT_TRUE(store.append(11, 5257, 200, new69.data(), new69.size(), error));
        ASSERT_TRUE(store.append(1, 5259, 200, bad80.data(), bad80.size(), error));
    }
    PollSettings s;
    s.rounds = 2;
    Rig rig(good, s);
    HistoryStore store;
    std::string error;
    ASSERT_EQ(store.open(path, error), HistoryStore::Open::Ready) << error;
    HistoryWriter writer(store, rig.log.sink);
    PollLoop& loop = rig.poll(&store, &writer);
    loop.restoreFromHistory();
    const auto restores = rig.log.of("restore");
    ASSERT_EQ(restores.size(), 2u);
    EXPECT_EQ(restores[0]["device"].asInt(), 11);
    EXPECT_EQ(restores[0]["length"].asInt(), 69);
    EXPECT_TRUE(restores[0]["ok"].asBool());
    EXPECT_EQ(rig.master.ac->restored, std::vector<unsigned char>(69, 2));
    // A refused blob is still reported, with its length and a false "ok".
    EXPECT_EQ(restores[1]["length"].asInt(), 79);
    EXPECT_FALSE(restores[1]["ok"].asBool());

    rig.worker.start();
    writer.start();
    loop.run();
    // The worker is finished before the writer, because the deferred items are what pass blobs on
    // to be stored; the other order could leave late ones out.
    rig.worker.finish();
    writer.finish(std::chrono::seconds(10));
    const auto newest = store.newest(1, 5259, error);
    ASSERT_TRUE(newest.has_value());
    ASSERT_EQ(newest->bytes.size(), 80u);
    EXPECT_EQ(newest->bytes[1], 2);  // the second round's blob
    std::remove(path.c_str());
}

}  // namespace
