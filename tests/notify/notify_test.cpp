// The notification program as a site's script sees it: its variables, its
// arguments and its standard input; and the runner's bounds: filters, programs
// at once, time limit, missing program, and the outbox across a kill.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <signal.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <json/reader.h>

#include "notify/notify_config.h"
#include "notify/notify_runner.h"

namespace {

using namespace std::chrono_literals;

// Drives NotifyRunner directly, with shell scripts as the notified programs, and checks
// notifyOptionsFromJson at the end. A test of the fixture writes a script, starts the runner with
// options() and submits events; the scripts leave files in the test's directory, while the
// runner's callbacks collect output lines and notices under a mutex. Since programs run beside the
// test, results are read after waitFor has seen an empty outbox, a marker file or enough failures.
// Several tests stop or kill a runner and start another on the same outbox file to see what was
// kept.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Also false when stat fails for some other reason than a missing file, for example a directory on
// the way that cannot be searched.
bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last look after the deadline: a condition that came true during the final sleep still
    // counts.
    return pred();
}

// A closing line break adds no empty entry, so a log of 40 lines, each ended by a line break,
// gives exactly 40.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Gives each test its own directory, and with it its own outbox, so seqs begin at 1 in every test.
// The callbacks passed in start() write into mutex, output and notices, which are declared after
// runner and so are destroyed before it; TearDown therefore stops the runner explicitly.
class Notify : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/zemp-notify-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        // Stopped before the directory goes, because the outbox and the scripts of running
        // programs lie in it.
        runner.stop();
        std::system(("rm -rf '" + dir + "'").c_str());
    }

    // A script in the test's directory; "$D" in its body is that directory.
    std::string script(const std::string& name, const std::string& body) {
        const std::string path = dir + "/" + name;
        std::ofstream(path) << "#!/bin/sh\nD='" << dir << "'\n" << body;
        ::chmod(path.c_str(), 0755);
        return path;
    }

    NotifyOptions options(std::vector<std::string> command) {
        NotifyOptions o;
        o.command = std::move(command);
        o.outboxPath = dir + "/outbox.db";
        // Waits of 20 to 100 ms let a failing program be tried many times within one test; tests
        // that need other bounds change the returned object before start().
        o.retryFirst = 20ms;
        o.retryMax = 100ms;
        o.timeLimit = 10s;
        return o;
    }

    // May be called again after runner.stop(), which is how the tests play a restart on the same
    // outbox. A failed ASSERT in here leaves only this helper, not the test that called it.
    void start(const NotifyOptions& o) {
        std::string error;
        ASSERT_TRUE(runner.start(
            o,
            [this](std::int64_t seq, const std::string& line) {
                // The lock is needed because lines arrive while the test itself may be reading the
                // collected ones.
                std::lock_guard<std::mutex> lock(mutex);
                output.emplace_back(seq, line);
            },
            [this](const std::string& text) {
                std::lock_guard<std::mutex> lock(mutex);
                notices.push_back(text);
            },
            error))
            << error;
    }

    // Returns the seq the runner gave the event, which names the files its script writes. A
    // refusal is reported here, but the test goes on.
    std::int64_t submit(const NotifyEvent& e) {
        std::string error;
        const auto seq = runner.submit(e, error);
        EXPECT_TRUE(error.empty()) << error;
        return seq;
    }

    // Hands out a copy, so the caller can walk through it without holding the lock while further
    // notices arrive.
    std::vector<std::string> noticesNow() {
        std::lock_guard<std::mutex> lock(mutex);
        return notices;
    }

    std::string dir;
    NotifyRunner runner;
    std::mutex mutex;
    std::vector<std::pair<std::int64_t, std::string>> output;
    std::vector<std::string> notices;
};

// The event's seq is not set here, as the runner gives it on submit. A clearing time is filled in
// only for alarm-cleared, so the other events show how an empty one is passed on.
NotifyEvent alarm(const std::string& event, const std::string& severity, const std::string& text = "Rectifier fail") {
    NotifyEvent e;
    e.site = "north-hill";
    e.plant = "plant1";
    e.deviceType = "rectifier";
    e.deviceId = "3";
    e.event = event;
    e.alarmId = "17";
    e.key = "rect_fail";
    e.severity = severity;
    e.name = "RECT FAIL";
    e.text = text;
    e.englishName = "Rectifier failure";
    e.raisedAt = "2027-01-01T03:04:05Z";
    if (event == "alarm-cleared") e.clearedAt = "2027-01-01T03:09:00Z";
    return e;
}

// Writes its environment (NUL-separated), its arguments and its input per seq.
const char* kRecorder =
    "env -0 > \"$D/$ZEMP_SEQ.env\"\n"
    "printf '%s\\n' \"$@\" > \"$D/$ZEMP_SEQ.args\"\n"
    "cat > \"$D/$ZEMP_SEQ.in\"\n"
    "echo \"seen $ZEMP_EVENT\"\n"
    "echo \"$ZEMP_SEQ\" >> \"$D/log\"\n";

// Works on what env -0 writes: for A=1, NUL, B=x=y, NUL the first entry ends at 3, the next begins
// at 4, and B gets x=y since only the first '=' divides.
std::map<std::string, std::string> environmentOf(const std::string& text) {
    std::map<std::string, std::string> env;
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\0', at);
        if (end == std::string::npos) end = text.size();
        const std::string entry = text.substr(at, end - at);
        const auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
        at = end + 1;
    }
    return env;
}

TEST_F(Notify, TheProgramGetsEachEventInItsVariablesArgumentsAndInput) {
    const std::string program = script("record", kRecorder);
    // The arguments hold a semicolon and a dollar sign on purpose. They must arrive as they stand,
    // which they would not if the command were put together as a line for a shell.
    start(options({program, "--to", "on call; rm -rf /", "$HOME"}));

    // A unit's text that a shell would run, were one involved.
    const std::string hostile = "$(touch " + dir + "/x); touch " + dir + "/y `touch " + dir + "/z`";
    // The third event carries the hostile text, with one file to be touched for each of three
    // shell forms: $(...), a semicolon and backticks. The fourth has no device, alarm or times, so
    // the empty fields are covered too.
    const std::vector<NotifyEvent> events{alarm("alarm-raised", "major"), alarm("alarm-cleared", "major"),
                                          alarm("alarm-raised", "critical", hostile), [] {
                                              NotifyEvent e;
                                              e.site = "north-hill";
                                              e.plant = "plant1";
                                              e.event = "line-lost";
                                              e.severity = "critical";
                                              return e;
                                          }()};
    std::vector<std::int64_t> seqs;
    for (const auto& e : events) seqs.push_back(submit(e));
    ASSERT_TRUE(waitFor([&] { return runner.pending() == 0; }));
    EXPECT_EQ(seqs, (std::vector<std::int64_t>{1, 2, 3, 4}));

    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(events[i].event + " " + events[i].text);
        const std::string base = dir + "/" + std::to_string(seqs[i]);
        auto env = environmentOf(readFile(base + ".env"));
        // The submitted event has no seq, so the expected one is a copy with the seq filled in;
        // both the variables and the JSON are worked out from it.
        NotifyEvent expect = events[i];
        expect.seq = seqs[i];
        for (const auto& [name, value] : notifyVariables(expect)) EXPECT_EQ(env[name], value) << name;
        EXPECT_EQ(env["ZEMP_SEQ"], std::to_string(seqs[i]));
        EXPECT_EQ(env.count("PATH"), 1u) << "the host's environment is kept";
        // The script prints one argument per line, so this shows three arguments, the middle one
        // still whole with its spaces and $HOME not replaced.
        EXPECT_EQ(readFile(base + ".args"), "--to\non call; rm -rf /\n$HOME\n");

        Json::Value in;
        std::istringstream stream(readFile(base + ".in"));
        ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), stream, &in, nullptr));
        EXPECT_EQ(in, notifyJson(expect));
    }
    EXPECT_EQ(environmentOf(readFile(dir + "/3.env"))["ZEMP_TEXT"], hostile);
    for (const char* f : {"/x", "/y", "/z"}) EXPECT_FALSE(exists(dir + f)) << f << " was created: the text ran";

    std::lock_guard<std::mutex> lock(mutex);
    // A multimap, because a program may print several lines for one seq. equal_range gives the
    // lines of one seq, and two equal ends mean that there were none.
    std::multimap<std::int64_t, std::string> seen(output.begin(), output.end());
    for (std::size_t i = 0; i < events.size(); ++i) {
        auto [from, to] = seen.equal_range(seqs[i]);
        ASSERT_NE(from, to) << "no output line for seq " << seqs[i];
        EXPECT_EQ(from->second, "seen " + events[i].event);
    }
    EXPECT_TRUE(notices.empty());
}

TEST(NotifyFilter, EventsAndLowestSeverity) {
    struct Case {
        std::set<std::string> events;
        std::string lowest;
        std::string event;
        std::string severity;
        bool wanted;
    };
    // An empty set of events lets all of them through, and an empty lowest severity sets no floor.
    // With both given, an event has to pass both: in the last row the event matches, but major is
    // below critical.
    const Case cases[] = {
        {{}, "", "alarm-raised", "info", true},
        {{}, "major", "alarm-raised", "minor", false},
        {{}, "major", "alarm-raised", "major", true},
        {{}, "major", "alarm-cleared", "critical", true},
        {{}, "major", "line-lost", "warning", false},
        // A severity the order does not know is not silently left out.
        {{}, "major", "alarm-raised", "", true},
        {{"alarm-raised"}, "", "alarm-cleared", "critical", false},
        {{"alarm-raised", "line-lost"}, "", "line-lost", "critical", true},
        {{"alarm-raised"}, "critical", "alarm-raised", "major", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event + "/" + c.severity + " lowest " + c.lowest);
        NotifyOptions o;
        o.command = {"/bin/true"};
        o.events = c.events;
        o.lowestSeverity = c.lowest;
        NotifyRunner r;
        std::string error;
        ASSERT_TRUE(r.start(o, nullptr, nullptr, error)) << error;
        EXPECT_EQ(r.wanted(alarm(c.event, c.severity)), c.wanted);
        // submit must follow the same rule as wanted: an event that is filtered out gets 0, which
        // is never the seq of an accepted one.
        const auto seq = r.submit(alarm(c.event, c.severity), error);
        EXPECT_EQ(seq != 0, c.wanted);
    }
    // Each pair has one bad member and one empty one, and the error must quote the bad one so that
    // a site can find its spelling mistake.
    for (auto bad : {std::pair<std::string, std::string>{"alarm-rised", ""}, {"", "severe"}}) {
        NotifyOptions o;
        o.command = {"/bin/true"};
        if (!bad.first.empty()) o.events = {bad.first};
        o.lowestSeverity = bad.second;
        NotifyRunner r;
        std::string error;
        EXPECT_FALSE(r.start(o, nullptr, nullptr, error));
        EXPECT_NE(error.find(bad.first.empty() ? bad.second : bad.first), std::string::npos) << error;
    }
}

TEST_F(Notify, AnAlarmStormRunsAtMostTheGivenNumberAtOnce) {
    // Each run leaves a file named after its pid while it works and notes how many such files it
    // sees. Counting itself, it notes at least 1; the short sleep makes the runs overlap.
    const std::string program = script("busy",
                                       "mkdir -p \"$D/run\"; : > \"$D/run/$$\"\n"
                                       "ls \"$D/run\" | wc -l >> \"$D/peak\"\n"
                                       "sleep 0.05\n"
                                       "rm \"$D/run/$$\"\n"
                                       "echo \"$ZEMP_SEQ\" >> \"$D/log\"\n");
    auto o = options({program});
    o.maxParallel = 3;
    start(o);
    for (int i = 0; i < 40; ++i) submit(alarm(i % 2 ? "alarm-cleared" : "alarm-raised", "major"));
    // Forty runs, three at a time, need at least 14 rounds of 0.05 s, about 0.7 s; the long limit
    // leaves room for a slow machine.
    ASSERT_TRUE(waitFor([&] { return runner.pending() == 0; }, 60s));
    int peak = 0;
    for (const auto& l : lines(readFile(dir + "/peak"))) peak = std::max(peak, std::atoi(l.c_str()));
    EXPECT_LE(peak, 3);
    // Guards the check above: with no peak file the maximum would stay 0 and pass as not more than
    // 3.
    EXPECT_GE(peak, 1);
    EXPECT_EQ(lines(readFile(dir + "/log")).size(), 40u);
}

TEST_F(Notify, AProgramPastItsLimitIsKilledToldOnceAndTriedAgain) {
    // The first run sleeps (in a child, killed with its group); the next one succeeds.
    const std::string program = script("sleeper",
                                       "if [ ! -e \"$D/slept\" ]; then : > \"$D/slept\"; sleep 30; fi\n"
                                       "echo \"$ZEMP_SEQ\" >> \"$D/log\"\n");
    auto o = options({program});
    o.timeLimit = 1000ms;
    start(o);
    const auto seq = submit(alarm("alarm-raised", "critical"));
    // Told after the event left the outbox: both are waited for.
    ASSERT_TRUE(waitFor([&] { return runner.pending() == 0 && noticesNow().size() >= 2; }));
    // A single line shows that the killed run never got as far as its echo and that the repeated
    // run was the only one to finish.
    EXPECT_EQ(readFile(dir + "/log"), std::to_string(seq) + "\n");
    const auto told = noticesNow();
    ASSERT_EQ(told.size(), 2u);
    EXPECT_NE(told[0].find("did not end within 1000 ms and was killed"), std::string::npos) << told[0];
    EXPECT_NE(told[1].find("succeeds again"), std::string::npos) << told[1];
}

TEST_F(Notify, AMissingOrFailingProgramIsToldOnceAndItsEventsKept) {
    struct Case {
        std::string name;
        std::vector<std::string> command;
        std::string reason;
    };
    const Case cases[] = {
        {"missing", {dir + "/no-such-program"}, "cannot be started: No such file or directory"},
        {"failing", {script("fail", "echo refused >&2; exit 4\n")}, "exited with status 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The runner must have let go of the outbox before its file is removed. Without the
        // removal, the three events of the first case would still be pending in the second and
        // spoil the count of 3.
        runner.stop();
        ::unlink((dir + "/outbox.db").c_str());
        notices.clear();
        start(options(c.command));
        for (int i = 0; i < 3; ++i) submit(alarm("alarm-raised", "major"));
        // Asks for nine failures where only three events are submitted, so that a notice for each
        // failure would show up as more than one.
        ASSERT_TRUE(waitFor([&] { return runner.failedRuns() >= 9 && !noticesNow().empty(); }));
        EXPECT_EQ(runner.pending(), 3u);
        const auto told = noticesNow();
        ASSERT_EQ(told.size(), 1u);
        EXPECT_NE(told[0].find(c.reason), std::string::npos) << told[0];
    }
}

TEST_F(Notify, PendingEventsSurviveAKillAndAreDeliveredOnceAfterTheRestart) {
    // seq 3 hangs while "hold" exists; its pid goes to a file so that the test
    // can end it (with its group) after the host is gone.
    const std::string program = script("held",
                                       "if [ -e \"$D/hold\" ] && [ \"$ZEMP_SEQ\" = 3 ]; then\n"
                                       "  echo $$ > \"$D/pid.tmp\"; mv \"$D/pid.tmp\" \"$D/pid\"; sleep 60; exit 1\n"
                                       "fi\n"
                                       "echo \"$ZEMP_SEQ\" >> \"$D/log\"\n");
    std::ofstream(dir + "/hold").flush();
    auto o = options({program});
    // With one program at a time the events run in the order of their seqs: when seq 3 hangs, 1
    // and 2 are done and 4 to 6 have not begun, so the log below is exactly 1 and 2.
    o.maxParallel = 1;

    // The child plays the host that is killed. It forks before the fixture's runner is started,
    // because fork carries over only the calling thread, and it uses a runner of its own.
    const pid_t host = fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
        NotifyRunner first;
        std::string error;
        // _exit leaves at once, so the child neither returns into the test framework nor cleans up
        // the fixture that belongs to the parent.
        if (!first.start(o, nullptr, nullptr, error)) _exit(3);
        for (int i = 0; i < 6; ++i)
            if (first.submit(alarm("alarm-raised", "major"), error) == 0) _exit(4);
        for (;;) pause();
    }
    // The script writes its pid to another name and renames it, so once this file exists it holds
    // the whole number.
    ASSERT_TRUE(waitFor([&] { return exists(dir + "/pid"); }));
    ::kill(host, SIGKILL);
    int status = 0;
    waitpid(host, &status, 0);
    const pid_t held = std::atoi(readFile(dir + "/pid").c_str());
    // atoi gives 0 for a text that is no number, and a kill with 0 would hit the test's own
    // process group. The negative pid used below addresses the group of the hanging script, which
    // includes its sleep.
    ASSERT_GT(held, 0);
    ::kill(-held, SIGKILL);
    ::unlink((dir + "/hold").c_str());
    EXPECT_EQ(readFile(dir + "/log"), "1\n2\n");

    start(o);
    const auto next = submit(alarm("alarm-cleared", "major"));
    // Six events were submitted before the kill, so the next seq is 7 only if the numbering is
    // kept in the outbox and does not begin again.
    EXPECT_EQ(next, 7) << "a seq is never given twice";
    ASSERT_TRUE(waitFor([&] { return runner.pending() == 0; }));
    std::map<std::string, int> times;
    for (const auto& l : lines(readFile(dir + "/log"))) ++times[l];
    // Comparing whole maps finds both errors at once: a lost event is an absent key, one delivered
    // twice has the count 2.
    EXPECT_EQ(times,
              (std::map<std::string, int>{{"1", 1}, {"2", 1}, {"3", 1}, {"4", 1}, {"5", 1}, {"6", 1}, {"7", 1}}));
}

TEST_F(Notify, StoppingKillsARunningProgramAndKeepsItsEvent) {
    const std::string program = script("slow",
                                       "if [ ! -e \"$D/once\" ]; then : > \"$D/once\"; sleep 30; fi\n"
                                       "echo \"$ZEMP_SEQ\" >> \"$D/log\"\n");
    start(options({program}));  // a limit of 10 s: stopping does not wait for it
    const auto seq = submit(alarm("alarm-raised", "major"));
    // Only once the marker exists is the program known to be running, so stop() really meets one
    // in the middle of its work.
    ASSERT_TRUE(waitFor([&] { return exists(dir + "/once"); }));
    const auto begin = std::chrono::steady_clock::now();
    runner.stop();
    // Five seconds is below both the limit of 10 s and the script's sleep of 30 s, so passing
    // means that stop() waited for neither.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    // A program ended by stop() has not failed, so nobody is told. The event stays in the outbox,
    // and the start below delivers it.
    EXPECT_TRUE(noticesNow().empty()) << noticesNow().front();

    start(options({program}));
    ASSERT_TRUE(waitFor([&] { return runner.pending() == 0; }));
    EXPECT_EQ(readFile(dir + "/log"), std::to_string(seq) + "\n");
}

TEST_F(Notify, AProgramNamedWithoutAPathIsFoundInThePath) {
    start(options({"true"}));
    submit(alarm("alarm-raised", "major"));
    ASSERT_TRUE(waitFor([&] { return runner.pending() == 0; }));
    // No notice means that the first start worked; a program that is not found would have been
    // reported.
    EXPECT_TRUE(noticesNow().empty());
}

TEST_F(Notify, ABoundedOutboxDropsTheOldestAndTellsOnce) {
    const std::string program = script("never", "exit 1\n");
    auto o = options({program});
    o.maxQueue = 4;
    o.maxParallel = 1;
    o.retryFirst = 10s;  // nothing leaves the outbox during the test
    start(o);
    for (int i = 0; i < 10; ++i) submit(alarm("alarm-raised", "major"));
    // Ten events against room for four: six have to go, yet the count below expects a single
    // notice about them.
    EXPECT_EQ(runner.pending(), 4u);
    const auto told = noticesNow();
    std::size_t drops = 0;
    // Each comparison adds 0 or 1. Only notices about drops are counted, since the failing program
    // may cause a notice of its own.
    for (const auto& t : told) drops += t.find("dropped") != std::string::npos;
    EXPECT_EQ(drops, 1u);
}

TEST(NotifyConfig, TheNotifyObjectIsReadOrRefusedByName) {
    auto json = [](const std::string& text) {
        Json::Value v;
        std::istringstream in(text);
        EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &v, nullptr)) << text;
        return v;
    };
    NotifyOptions o;
    std::string error;
    ASSERT_TRUE(notifyOptionsFromJson(
        json(R"({"command":["/usr/bin/notify","--to","a b"],"events":["alarm-raised","line-lost"],)"
             R"("lowest_severity":"major","max_running":3,"time_limit_s":10,"retry_s":2,"retry_max_s":60,)"
             R"("outbox_max":50,"outbox_file":"/var/lib/zemp/notify.db"})"),
        o, error))
        << error;
    EXPECT_EQ(o.command, (std::vector<std::string>{"/usr/bin/notify", "--to", "a b"}));
    EXPECT_EQ(o.events, (std::set<std::string>{"alarm-raised", "line-lost"}));
    EXPECT_EQ(o.lowestSeverity, "major");
    EXPECT_EQ(o.maxParallel, 3u);
    EXPECT_EQ(o.timeLimit, 10s);
    EXPECT_EQ(o.retryFirst, 2s);
    EXPECT_EQ(o.retryMax, 60s);
    EXPECT_EQ(o.maxQueue, 50u);
    EXPECT_EQ(o.outboxPath, "/var/lib/zemp/notify.db");

    // The caller's outbox stays when the object names none; the defaults hold.
    NotifyOptions d;
    d.outboxPath = "/var/lib/zemp/history.db";
    ASSERT_TRUE(notifyOptionsFromJson(json(R"({"command":["notify-mail","x@y"]})"), d, error)) << error;
    EXPECT_EQ(d.outboxPath, "/var/lib/zemp/history.db");
    EXPECT_TRUE(d.events.empty());
    // Compared with a fresh NotifyOptions and not with a number, so the default can be changed
    // without touching this test.
    EXPECT_EQ(d.maxParallel, NotifyOptions().maxParallel);

    struct Case {
        const char* json;
        const char* error;
    };
    // These messages are compared in full, so a change of wording or of a permitted range has to
    // be made here too. A time limit of 1.5 is refused, not rounded, and retry_max_s may equal
    // retry_s but not be smaller.
    const Case bad[] = {
        {R"({})", "notify.command: a list of one or more texts"},
        // A command line in one text would need a shell: it is refused, not split.
        {R"({"command":"/usr/bin/notify --to x"})", "notify.command: a list of one or more texts"},
        {R"({"command":[]})", "notify.command: a list of one or more texts"},
        {R"({"command":["/usr/bin/notify",""]})", "notify.command: a list of one or more texts"},
        {R"({"command":["n"],"events":["alarm-rised"]})", "notify.events: unknown event \"alarm-rised\""},
        {R"({"command":["n"],"lowest_severity":"severe"})",
         "notify.lowest_severity: one of info, warning, minor, major, critical"},
        {R"({"command":["n"],"max_running":0})", "notify.max_running: a whole number from 1 to 64"},
        {R"({"command":["n"],"time_limit_s":1.5})", "notify.time_limit_s: a whole number from 1 to 3600"},
        {R"({"command":["n"],"retry_s":60,"retry_max_s":10})", "notify.retry_max_s: not below retry_s"},
        {R"({"command":["n"],"outbox_file":""})", "notify.outbox_file: a file name"},
        {R"({"command":["n"],"shell":true})", "notify: unknown member \"shell\""},
        {R"([])", "notify: an object"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.json);
        NotifyOptions kept;
        EXPECT_FALSE(notifyOptionsFromJson(json(c.json), kept, error));
        EXPECT_EQ(error, c.error);
        // Many rows hold a good command beside the bad member, so this fails if the reader fills
        // in the options before it has checked the whole object.
        EXPECT_TRUE(kept.command.empty()) << "a refused object changes nothing";
    }
}

}  // namespace
