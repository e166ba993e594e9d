// zemp-host as a service manager runs it: the notify messages it sends (read
// from a socket of the test's given as NOTIFY_SOCKET), the watchdog's pings
// stopping while a round is held up, the priority of its lines for the journal,
// and SIGHUP reading the configuration again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <set>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <json/writer.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "run_program.h"
#include "sim/scenario.h"

namespace {

// A datagram socket that stands for the service manager's notify socket. A
// thread takes every message as it comes (a full queue would hold the sender
// up), with the time the kernel queued it.
class NotifySocket {
public:
    struct Message {
        std::string text;
        double at = 0;  // seconds, as the kernel stamped its arrival
    };

    explicit NotifySocket(const std::string& name) : path_(e2e::temp_path(name + ".notify")) {
        ::unlink(path_.c_str());
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        EXPECT_LT(path_.size(), sizeof a.sun_path);
        path_.copy(a.sun_path, sizeof a.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path_;
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
        EXPECT_EQ(::pipe(stop_), 0);
        reader_ = std::thread([this] { read(); });
    }
    ~NotifySocket() {
        finish();
        ::close(fd_);
        ::unlink(path_.c_str());
    }

    std::string env() const { return "NOTIFY_SOCKET=" + path_; }

    // Stops reading once what was sent is in; the messages in order.
    std::vector<Message> finish() {
        if (reader_.joinable()) {
            const char b = 1;
            EXPECT_EQ(::write(stop_[1], &b, 1), 1);
            reader_.join();
            ::close(stop_[0]);
            ::close(stop_[1]);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }

private:
    void read() {
        for (;;) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) continue;
            if (!(p[0].revents & POLLIN)) {
                if (p[1].revents & POLLIN) return;
                continue;
            }
            char buffer[4096];
            char control[CMSG_SPACE(sizeof(timeval))];
            iovec v{buffer, sizeof buffer};
            msghdr m{};
            m.msg_iov = &v;
            m.msg_iovlen = 1;
            m.msg_control = control;
            m.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(fd_, &m, MSG_DONTWAIT);
            if (n < 0) continue;
            Message message{std::string(buffer, static_cast<std::size_t>(n)), 0};
            for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMP) continue;
                timeval t{};
                std::memcpy(&t, CMSG_DATA(c), sizeof t);
                message.at = static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            messages_.push_back(std::move(message));
        }
    }

    std::string path_;
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    std::thread reader_;
    std::mutex mutex_;
    std::vector<Message> messages_;
};

// A configuration file for the scenario's plant: a fast line, rounds back to back
// unless `interval` says otherwise, and a time-out that a loaded machine (or a
// sanitizer) does not reach while the plant answers.
std::string write_config(const std::string& path, Json::Value config) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << Json::writeString(Json::StreamWriterBuilder(), config);
    return path;
}

Json::Value fast_config(const sim::Scenario& s, double interval = 0) {
    Json::Value config = sim::host_config(s);
    config["baud"] = 115200;
    config["timeout_ms"] = 2000;
    config["interval_s"] = interval;
    return config;
}

struct Service {
    std::string config;
    std::string scenario;
    std::vector<std::string> args(std::vector<std::string> extra) const {
        std::vector<std::string> a = {"--config", config, "--simulate", scenario, "--plugin", ZEMP_PLUGIN};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
};

Service service(const std::string& name, const sim::Scenario& s, const Json::Value& config) {
    Service out;
    out.config = write_config(e2e::temp_path(name + ".json"), config);
    out.scenario = e2e::temp_file(name + ".scenario.json", sim::scenario_to_json(s));
    return out;
}

sim::Scenario silent_at(unsigned request) {
    sim::Scenario s = sim::default_scenario();
    s.faults.at = {{request, sim::FaultKind::Silence}};
    return s;
}

const std::regex kUtc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");

// "round 2: timeout; last complete round 2026-01-31T12:00:00Z" -> the time text.
std::string last_complete(const std::string& message) {
    const std::string mark = "last complete round ";
    const std::size_t at = message.find(mark);
    return at == std::string::npos ? std::string() : message.substr(at + mark.size());
}

std::vector<std::string> texts(const std::vector<NotifySocket::Message>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.text);
    return out;
}

TEST(ZempHostService, NotifiesReadyEveryRoundWithItsStatusAndTheStop) {
    NotifySocket socket("notify");
    // Round 2's first request goes unanswered.
    Json::Value config = fast_config(silent_at(10));
    config["timeout_ms"] = 1000;
    const Service svc = service("notify", silent_at(10), config);
    const std::time_t before = std::time(nullptr);
    const e2e::Run run = e2e::run_program(ZEMP_HOST, svc.args({"--json", "--rounds", "3"}), 60, {}, "", {socket.env()});
    const std::vector<std::string> got = texts(socket.finish());
    ASSERT_EQ(run.status, 5) << run.err;  // round 2 did not complete
    ASSERT_EQ(got.size(), 5u) << ::testing::PrintToString(got);

    EXPECT_EQ(got[0], "READY=1\nSTATUS=starting; no complete round yet");
    const std::string first = last_complete(got[1]);
    EXPECT_TRUE(std::regex_match(first, kUtc)) << got[1];
    EXPECT_EQ(got[1], "WATCHDOG=1\nSTATUS=round 1: complete; last complete round " + first);
    EXPECT_EQ(got[2], "WATCHDOG=1\nSTATUS=round 2: timeout; last complete round " + first);
    const std::string third = last_complete(got[3]);
    EXPECT_EQ(got[3], "WATCHDOG=1\nSTATUS=round 3: complete; last complete round " + third);
    EXPECT_GE(third, first);
    EXPECT_EQ(got[4], "STOPPING=1\nSTATUS=stopping; round 3: complete; last complete round " + third);

    // The times are this run's.
    std::tm tm{};
    char b[32];
    const std::time_t t = before;
    ::gmtime_r(&t, &tm);
    std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", &tm);
    EXPECT_GE(first, std::string(b));
}

TEST(ZempHostService, WithoutAServiceManagerNothingChanges) {
    // No manager listens at the named socket: the messages go nowhere, and the
    // rounds are what they would be without NOTIFY_SOCKET.
    const Service svc = service("nomanager", sim::default_scenario(), fast_config(sim::default_scenario()));
    const e2e::Run run = e2e::run_program(ZEMP_HOST, svc.args({"--json", "--rounds", "2"}), 60, {}, "",
                                          {"NOTIFY_SOCKET=" + e2e::temp_path("nobody.notify"), "WATCHDOG_USEC=20000"});
    EXPECT_EQ(run.status, 0) << run.err;
    const auto rounds = run.of("round");
    ASSERT_EQ(rounds.size(), 2u) << run.out;
    for (const Json::Value& r : rounds) EXPECT_EQ(r["result"].asString(), "complete");
    EXPECT_EQ(run.err, "zemp-host: 2 rounds: 2 complete\n");
}

TEST(ZempHostService, TheWatchdogIsNotPingedWhileARoundIsHeldUp) {
    // A 100 ms watchdog: the wait between rounds (a round starts every second,
    // one round takes well under that even under an emulator) pings every 50 ms.
    // Round 2 waits 1.5 s for an answer that never comes; in that time nothing
    // may be sent, so that a loop hung inside a round is seen by the manager.
    NotifySocket socket("watchdog");
    Json::Value config = fast_config(silent_at(10), 1.0);
    config["timeout_ms"] = 1500;
    const Service svc = service("watchdog", silent_at(10), config);
    const e2e::Run run = e2e::run_program(ZEMP_HOST, svc.args({"--json", "--rounds", "3"}), 60, {}, "",
                                          {socket.env(), "WATCHDOG_USEC=100000"});
    const std::vector<NotifySocket::Message> got = socket.finish();
    ASSERT_EQ(run.status, 5) << run.err;  // round 2 did not complete

    std::size_t held = got.size(), waitPings = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i].text == "WATCHDOG=1") ++waitPings;
        if (got[i].text.rfind("WATCHDOG=1\nSTATUS=round 2: timeout;", 0) == 0) held = i;
    }
    ASSERT_LT(held, got.size()) << ::testing::PrintToString(texts(got));
    ASSERT_GT(held, 0u);
    EXPECT_GE(got[held].at - got[held - 1].at, 1.4) << "a ping came while round 2 waited for its answer";
    EXPECT_GE(waitPings, 2u) << "the waits between rounds must ping at half the watchdog period";
}

// What zemp-host writes on standard error when JOURNAL_STREAM names it, or names
// another stream: a round whose answer is not taken (a protocol line of the
// plug-in and an error), then a good round (a notice).
TEST(ZempHostService, LinesForTheJournalCarryTheirPriority) {
    sim::Scenario s = sim::default_scenario();
    s.faults.at = {{7, sim::FaultKind::CountChange}};
    const Service svc = service("journal", s, fast_config(s));
    struct Case {
        const char* what;
        std::string stream;
        bool prefixed;
    };
    const Case cases[] = {
        {"standard error is the journal's stream", "JOURNAL_STREAM=", true},
        {"the journal's stream is another file", "JOURNAL_STREAM=1:1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const e2e::Run run = e2e::run_program(ZEMP_HOST, svc.args({"--rounds", "2"}), 60, {}, "", {c.stream});
        ASSERT_EQ(run.status, 5) << run.err;  // round 1 was not complete
        const std::vector<std::string> lines = run.errLines();
        auto has = [&](const std::string& priority, const std::string& start) {
            return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
                return l.rfind((c.prefixed ? priority : std::string()) + start, 0) == 0;
            });
        };
        EXPECT_TRUE(has("<4>", "PMBusPower:ProcotolError")) << run.err;
        EXPECT_TRUE(has("<3>", "zemp-host: answer not taken")) << run.err;
        EXPECT_TRUE(has("<6>", "zemp-host: communication restored after 1 failed round")) << run.err;
        for (const std::string& l : lines) {
            const bool starts = l.size() > 3 && l[0] == '<' && l[2] == '>';
            EXPECT_EQ(starts, c.prefixed) << l;
        }
        // Standard output, the table for a person, is left as it is.
        EXPECT_EQ(run.out.find("<6>"), std::string::npos);
        EXPECT_NE(run.out.find("round 2: complete"), std::string::npos) << run.out;
    }
}

// Runs zemp-host until `rounds` rounds are reported; after the first of them
// `change` rewrites the configuration and SIGHUP is sent. Rounds go on until
// SIGTERM ends the run.
e2e::Run reload_run(const Service& svc, NotifySocket& socket, std::function<void()> change, int rounds = 4) {
    bool hungUp = false, stopped = false;
    return e2e::run_program(ZEMP_HOST, svc.args({"--json"}), 60,
                            [&](const std::string& out, const std::function<void(int)>& signal) {
                                std::size_t n = 0;
                                for (std::size_t at = out.find("\"event\":\"round\""); at != std::string::npos;
                                     at = out.find("\"event\":\"round\"", at + 1))
                                    ++n;
                                if (n >= 1 && !hungUp) {
                                    change();
                                    signal(SIGHUP);
                                    hungUp = true;
                                }
                                if (static_cast<int>(n) >= rounds && !stopped) {
                                    signal(SIGTERM);
                                    stopped = true;
                                }
                            },
                            "", {socket.env()});
}

// The index of the first event of a kind, or the number of events.
std::size_t first_of(const e2e::Run& run, const std::string& kind) {
    for (std::size_t i = 0; i < run.events.size(); ++i)
        if (run.events[i]["event"].asString() == kind) return i;
    return run.events.size();
}

TEST(ZempHostService, SighupGoesOnWithAGoodNewConfigurationAfterSavingTheQueuedWork) {
    const sim::Scenario s = sim::default_scenario();
    NotifySocket socket("reload");
    const std::string db = e2e::temp_path("reload.db");
    std::remove(db.c_str());
    Json::Value config = fast_config(s);
    config["history"] = db;
    const Service svc = service("reload", s, config);
    // The AC units get new data ids.
    Json::Value changed = config;
    changed["acSetting"][0]["data_id"] = 13;
    changed["acSetting"][1]["data_id"] = 14;
    const e2e::Run run = reload_run(svc, socket, [&] { write_config(svc.config, changed); });
    const std::vector<std::string> got = texts(socket.finish());
    ASSERT_EQ(run.status, 0) << run.err;

    const std::size_t notice = first_of(run, "notice");
    ASSERT_LT(notice, run.events.size()) << run.out;
    EXPECT_EQ(run.events[notice]["what"].asString(), "reloaded");
    EXPECT_EQ(run.events[notice]["text"].asString(), "configuration " + svc.config + " reloaded");
    EXPECT_TRUE(run.of("error").empty()) << run.out;

    std::size_t publishedBefore = 0, savedBefore = 0;
    std::vector<long> roundNumbers;
    std::set<int> acBefore, acAfter, restoredAfter;
    for (std::size_t i = 0; i < run.events.size(); ++i) {
        const Json::Value& e = run.events[i];
        const std::string kind = e["event"].asString();
        const bool before = i < notice;
        if (kind == "publish" && before) ++publishedBefore;
        if (kind == "history" && before) ++savedBefore;
        if (kind == "publish" && e["type"].asString() == "zemp-ac")
            (before ? acBefore : acAfter).insert(e["device"].asInt());
        if (kind == "restore" && !before) restoredAfter.insert(e["device"].asInt());
        if (kind == "round") {
            roundNumbers.push_back(e["n"].asInt64());
            EXPECT_EQ(e["result"].asString(), "complete") << e;
        }
    }
    // The work of every round before the reload was run and saved before it.
    EXPECT_GT(publishedBefore, 0u);
    EXPECT_EQ(savedBefore, publishedBefore);
    EXPECT_EQ(acBefore, (std::set<int>{11, 12}));
    EXPECT_EQ(acAfter, (std::set<int>{13, 14}));
    // The new devices start from the history where it has rows for them.
    EXPECT_EQ(restoredAfter, (std::set<int>{21, 1}));
    // Rounds go on counting.
    ASSERT_GE(roundNumbers.size(), 4u);
    for (std::size_t i = 0; i < roundNumbers.size(); ++i) EXPECT_EQ(roundNumbers[i], static_cast<long>(i + 1));

    const auto reloading = std::find(got.begin(), got.end(), "RELOADING=1\nSTATUS=reloading the configuration");
    ASSERT_NE(reloading, got.end()) << ::testing::PrintToString(got);
    ASSERT_NE(reloading + 1, got.end());
    EXPECT_EQ(reloading[1].rfind("READY=1\nSTATUS=configuration reloaded; round ", 0), 0u) << reloading[1];
    std::remove(db.c_str());
}

TEST(ZempHostService, SighupAppliesNewAlarmSeveritiesFromTheNextRound) {
    const sim::Scenario s = sim::default_scenario();
    NotifySocket socket("reload-severity");
    const Json::Value config = fast_config(s);
    const Service svc = service("reload-severity", s, config);
    Json::Value changed = config;
    changed["alarm_severity"]["06015"] = "critical";
    const e2e::Run run = reload_run(svc, socket, [&] { write_config(svc.config, changed); });
    socket.finish();
    ASSERT_EQ(run.status, 0) << run.err;
    const std::size_t notice = first_of(run, "notice");
    ASSERT_LT(notice, run.events.size()) << run.out;
    // The AC unit's low input voltage, reported every round: the catalogue's
    // severity before the reload, the site's new one after it.
    std::set<std::string> before, after;
    for (std::size_t i = 0; i < run.events.size(); ++i) {
        const Json::Value& e = run.events[i];
        if (e["event"].asString() != "alarm" || e["alarm_id"].asString() != "06015") continue;
        (i < notice ? before : after).insert(e["severity"].asString());
    }
    EXPECT_EQ(before, std::set<std::string>{"major"}) << run.out;
    EXPECT_EQ(after, std::set<std::string>{"critical"}) << run.out;
    EXPECT_TRUE(run.of("error").empty()) << run.out;
}

TEST(ZempHostService, SighupStartsTheListenerAReloadedConfigurationAsksFor) {
    const sim::Scenario s = sim::default_scenario();
    NotifySocket socket("reload-export");
    const Json::Value config = fast_config(s);
    const Service svc = service("reload-export", s, config);
    Json::Value changed = config;
    changed["metrics_listen"] = "127.0.0.1:0";
    const e2e::Run run = reload_run(svc, socket, [&] { write_config(svc.config, changed); });
    socket.finish();
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> notices;
    for (const Json::Value& n : run.of("notice")) notices.push_back(n["text"].asString());
    // The listener is up at once, on the port it was given.
    ASSERT_EQ(notices.size(), 3u) << run.out;
    EXPECT_EQ(notices[0], "configuration " + svc.config + " reloaded");
    EXPECT_EQ(notices[1].rfind("metrics on http://127.0.0.1:", 0), 0u) << notices[1];
    EXPECT_EQ(notices[2].rfind("status page on http://127.0.0.1:", 0), 0u) << notices[2];
    EXPECT_TRUE(run.of("error").empty()) << run.out;
}

TEST(ZempHostService, SighupWithABrokenConfigurationKeepsTheOldOnePolling) {
    const sim::Scenario s = sim::default_scenario();
    const Json::Value config = fast_config(s);
    Json::Value wrongType = config;
    wrongType["baud"] = "fast";
    Json::Value noRectifier = config;
    noRectifier.removeMember("rcSetting");
    struct Case {
        const char* what;
        std::string text;  // the new file
        const char* why;   // in the error's text
    };
    const Json::StreamWriterBuilder w;
    const Case cases[] = {
        {"not JSON", "{\"acSetting\": [", "not JSON"},
        {"a key of the wrong type", Json::writeString(w, wrongType), "\"baud\""},
        {"no rectifier group", Json::writeString(w, noRectifier), "\"rcSetting\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NotifySocket socket("broken");
        const Service svc = service("broken", s, config);
        const e2e::Run run = reload_run(svc, socket, [&] { std::ofstream(svc.config, std::ios::trunc) << c.text; });
        const std::vector<std::string> got = texts(socket.finish());
        ASSERT_EQ(run.status, 0) << run.err;
        const auto errors = run.of("error");
        ASSERT_EQ(errors.size(), 1u) << run.out;
        EXPECT_EQ(errors[0]["what"].asString(), "reload");
        const std::string text = errors[0]["text"].asString();
        EXPECT_NE(text.find(svc.config), std::string::npos) << text;
        EXPECT_NE(text.find(c.why), std::string::npos) << text;
        EXPECT_NE(text.find("; polling goes on with the previous configuration"), std::string::npos) << text;
        EXPECT_TRUE(run.of("notice").empty()) << run.out;
        // The old configuration's devices go on publishing, every round complete.
        const std::size_t refused = first_of(run, "error");
        std::set<int> acAfter;
        for (std::size_t i = refused; i < run.events.size(); ++i)
            if (run.events[i]["event"].asString() == "publish" && run.events[i]["type"].asString() == "zemp-ac")
                acAfter.insert(run.events[i]["device"].asInt());
        EXPECT_EQ(acAfter, (std::set<int>{11, 12}));
        const auto rounds = run.of("round");
        ASSERT_GE(rounds.size(), 4u);
        for (const Json::Value& r : rounds) EXPECT_EQ(r["result"].asString(), "complete") << r;
        EXPECT_NE(std::find_if(got.begin(), got.end(),
                               [](const std::string& m) {
                                   return m.rfind("READY=1\nSTATUS=configuration refused; round ", 0) == 0;
                               }),
                  got.end())
            << ::testing::PrintToString(got);
    }
}

// Runs SQL on the history as another program would; the first column of the
// last row, as text ("" when there is none).
std::string sql(const std::string& db, const std::string& text) {
    sqlite3* h = nullptr;
    EXPECT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    sqlite3_busy_timeout(h, 5000);
    std::string value;
    sqlite3_stmt* s = nullptr;
    const char* rest = text.c_str();
    while (*rest) {
        EXPECT_EQ(sqlite3_prepare_v2(h, rest, -1, &s, &rest), SQLITE_OK) << sqlite3_errmsg(h) << ": " << text;
        if (!s) break;
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            const unsigned char* t = sqlite3_column_text(s, 0);
            value = t ? reinterpret_cast<const char*>(t) : "";
        }
        EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(h);
        sqlite3_finalize(s);
    }
    sqlite3_close(h);
    return value;
}

TEST(ZempHostService, TheHistoryKeepsItsDaysAndTheNewestRecordOfEveryDevice) {
    const sim::Scenario s = sim::default_scenario();
    NotifySocket socket("retention");
    const std::string db = e2e::temp_path("retention.db");
    std::remove(db.c_str());
    Json::Value config = fast_config(s);
    config["history"] = db;
    const Service svc = service("retention", s, config);
    // A first round stores a record of each of the four devices; they are made
    // 200 days old, with 63 older copies each, and a unit that has left the plant
    // since has its last record from 300 days ago.
    ASSERT_EQ(e2e::run_program(ZEMP_HOST, svc.args({"--json", "--rounds", "1"})).status, 0);
    sql(db,
        "UPDATE history SET time = time - 200 * 86400;"
        "INSERT INTO history(device, data_id, time, bytes) SELECT 13, data_id, time - 100 * 86400, bytes FROM history"
        " WHERE device = 11;");
    for (int i = 0; i < 6; ++i)
        sql(db,
            "INSERT INTO history(device, data_id, time, bytes) SELECT device, data_id, time - 86400, bytes"
            " FROM history WHERE device <> 13");
    ASSERT_EQ(sql(db, "SELECT count(*) FROM history"), "257");  // 4 devices, 64 records each, and one

    config["history_keep_days"] = 1;
    write_config(svc.config, config);
    const e2e::Run run = e2e::run_program(ZEMP_HOST, svc.args({"--json", "--rounds", "3"}));
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(run.of("restore").size(), 4u) << run.out;  // from their 200-day-old records
    // Only this run's records are young enough; the unit that left keeps its last.
    EXPECT_EQ(sql(db, "SELECT count(*) FROM history WHERE device <> 13"), "12");  // 4 devices, 3 rounds
    EXPECT_EQ(sql(db, "SELECT group_concat(device) FROM history WHERE time < strftime('%s', 'now') - 86400"), "13");
    // Written ahead: another program reads while zemp-host writes.
    EXPECT_EQ(sql(db, "PRAGMA journal_mode"), "wal");

    // The next start restores every device from what is left.
    const e2e::Run again = e2e::run_program(ZEMP_HOST, svc.args({"--json", "--rounds", "1"}));
    ASSERT_EQ(again.status, 0) << again.err;
    const auto restored = again.of("restore");
    ASSERT_EQ(restored.size(), 4u) << again.out;
    for (const Json::Value& r : restored) EXPECT_TRUE(r["ok"].asBool()) << r;
    std::remove(db.c_str());
}

}  // namespace
