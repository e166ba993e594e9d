// A scrape in progress holds up no plant: a /metrics render or an /api/now
// render is held open after it has taken the plant's state, and meanwhile the
// plant's round (its record, its alarm table and its round report, through the
// health, the metrics and the status board) completes, or a reload takes the
// plant out. The held render shows the plant as it was when taken; the next one
// shows the change.
#include <gtest/gtest.h>

#include <json/reader.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "hostapp/events/plant_health.h"
#include "hostapp/export/metrics/metrics.h"
#include "hostapp/export/web/status_board.h"

#include "plant_rig.h"

using namespace hostapp;

namespace {

// A render hook that holds the render at its first plant until released.
class Hold {
public:
    void operator()(const std::string&) {
        std::unique_lock<std::mutex> lock(m_);
        if (entered_) return;
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
    }
    void waitEntered() {
        std::unique_lock<std::mutex> lock(m_);
        changed_.wait(lock, [this] { return entered_; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(m_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable changed_;
    bool entered_ = false, released_ = false;
};

// One plant, "", with its sinks as zemp-host chains them: the alarm transitions,
// then the health, the metrics and the status board.
struct Site {
    std::int64_t wallMs = 1798812000000;
    HealthBoard health{[this] { return wallMs; }};
    MetricsRegistry metrics{"north-1"};
    StatusBoard board{"north-1", [this] { return wallMs; }};
    AlarmTracker tracker;
    AlarmTransitionSink chain{tracker, [this] { return wallMs; }};
    HealthSink healthSink{health, ""};
    std::unique_ptr<MetricsSink> metricsSink;
    nbtest::PlantRig rig;

    Site() {
        metrics.setHealth(&health);
        board.setHealth(&health);
        health.addPlant("", 0);
        metrics.addPlant("", 0);
        metricsSink = std::make_unique<MetricsSink>(metrics, "", 0, tracker);
        chain.add(healthSink);
        chain.add(*metricsSink);
        chain.add(board.plant("", 0, tracker));
        rig.poll(chain);
    }
    // Takes the plant out as a reload does: its sinks first.
    void remove() {
        chain.clear();
        board.removePlant("");
        metricsSink.reset();
        metrics.removePlant("");
        health.removePlant("");
    }
};

Json::Value parse(const std::string& text) {
    Json::Value v;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &errors)) << errors;
    return v;
}

// The last round the text shows of the plant; 0 when it shows none, -1 when
// the plant is not there at all.
long metrics_round(const std::string& text) {
    const std::string prefix = "zemp_rounds_total{site=\"north-1\",result=\"complete\"} ";
    const std::size_t at = text.find(prefix);
    return at == std::string::npos ? -1 : std::stol(text.substr(at + prefix.size()));
}

long now_round(const std::string& text) {
    const Json::Value v = parse(text);
    if (v["plants"].empty()) return -1;
    return v["plants"][0]["last_round"].isNull() ? 0 : v["plants"][0]["last_round"]["n"].asInt();
}

TEST(ScrapeInProgress, APlantsRoundAndItsRemovalGoOnWhileARenderIsHeldOpen) {
    struct Case {
        const char* page;
        bool metrics;  // /metrics; else /api/now
        bool remove;   // a reload takes the plant out; else a round completes
        long after;    // the round the next render shows
    };
    const Case cases[] = {
        {"/metrics", true, false, 2},
        {"/metrics", true, true, -1},
        {"/api/now", false, false, 2},
        {"/api/now", false, true, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.page) + (c.remove ? ", plant removed" : ", round completes"));
        Site site;
        ASSERT_EQ(site.rig.round(), PollLoop::Result::Complete);
        Hold hold;
        auto render = [&] { return c.metrics ? site.metrics.render() : site.board.json(); };
        auto held = [&] { return c.metrics ? metrics_round(render()) : now_round(render()); };
        if (c.metrics)
            site.metrics.setRenderHook(std::ref(hold));
        else
            site.board.setRenderHook(std::ref(hold));
        std::future<long> scrape = std::async(std::launch::async, held);
        hold.waitEntered();

        std::future<void> act = std::async(std::launch::async, [&] {
            if (c.remove)
                site.remove();
            else
                EXPECT_EQ(site.rig.round(), PollLoop::Result::Complete);
        });
        // A render that held a lock the plant's reports take would keep this
        // waiting for as long as it is held.
        const bool done = act.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        hold.release();
        act.get();
        EXPECT_TRUE(done) << "the plant waited for the render";
        EXPECT_EQ(scrape.get(), 1) << "the held render shows the plant as it was taken";
        EXPECT_EQ(c.metrics ? metrics_round(render()) : now_round(render()), c.after);
    }
}

}  // namespace
