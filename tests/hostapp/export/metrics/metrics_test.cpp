// The metrics as Prometheus reads them: names and labels by its naming rules,
// values out of real records, alarm states, counters, values left out once
// stale, the health answer, and an HTTP listener that slow or greedy clients do
// not hold up.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "records/blob_fields.h"
#include "hostapp/export/web/http_listener.h"
#include "hostapp/export/metrics/metrics.h"

#include "http_client.h"
#include "plant_rig.h"

using namespace hostapp;

namespace {

// Feeds a MetricsRegistry with device records built byte by byte, alarms and round reports,
// renders it to text, and reads that text back with parse() so that value_of() can look up samples
// by their labels. The registry takes its time from a Clocks object through callbacks, so values
// grow old by changing a field, without waiting. One test puts the alarm tracker and its sinks
// before the registry and reports alarms in changing orders. The last tests serve the text through
// an HttpListener on the loopback address, while idle and flooding clients hold connections and a
// PlantRig goes on polling.
struct Sample {
    std::string name;
    std::map<std::string, std::string> labels;
    std::string value;
};

// Faults are collected and do not stop the reading, so a test can look up values and still assert
// that the whole text was well formed. Label values are kept with their escapes undone.
struct Exposition {
    std::vector<Sample> samples;
    std::map<std::string, std::string> help, type;
    std::vector<std::string> faults;  // what breaks the format
};

// Reads the text exposition format, label escapes included.
Exposition parse(const std::string& text) {
    Exposition e;
    std::set<std::string> closed;  // families whose samples ended
    std::string current;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            // The unfinished line is still read. Setting nl to the text's size puts start past the
            // end, which ends the loop.
            e.faults.push_back("last line without a line end");
            nl = text.size();
        }
        const std::string line = text.substr(start, nl - start);
        start = nl + 1;
        // Both prefixes are seven characters long, so the name starts at 7 and line[2], H or T,
        // picks the map. "# TYPE zemp_rounds_total counter" stores "counter" under
        // zemp_rounds_total. If no space follows the name, substr() runs to the end of the line
        // and the stored text is empty.
        if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
            const std::size_t sp = line.find(' ', 7);
            const std::string name = line.substr(7, sp - 7);
            auto& map = line[2] == 'H' ? e.help : e.type;
            // The format allows one HELP and one TYPE line for a name. A second one is noted as a
            // fault, and its text replaces the first.
            if (map.count(name)) e.faults.push_back("second " + line.substr(2, 4) + " of " + name);
            map[name] = sp == std::string::npos ? "" : line.substr(sp + 1);
            continue;
        }
        // Whatever is not HELP or TYPE is taken as a sample, so an empty line ends as a "no value"
        // fault.
        Sample s;
        std::size_t i = 0;
        while (i < line.size() && line[i] != '{' && line[i] != ' ') s.name += line[i++];
        if (i < line.size() && line[i] == '{') {
            ++i;
            while (i < line.size() && line[i] != '}') {
                std::string key;
                while (i < line.size() && line[i] != '=') key += line[i++];
                // i may equal line.size() here, when no '=' was found. compare() accepts that
                // position and sees an empty string, so a cut label becomes a fault and not an
                // exception.
                if (line.compare(i, 2, "=\"") != 0) {
                    e.faults.push_back("bad label in: " + line);
                    break;
                }
                i += 2;
                std::string value;
                while (i < line.size() && line[i] != '"') {
                    // A backslash joins the next character: \n becomes a line break, while an
                    // escaped backslash or quote stands for itself. Any other escape is a fault,
                    // but its character is kept so that reading goes on.
                    if (line[i] == '\\' && i + 1 < line.size()) {
                        const char c = line[++i];
                        value += c == 'n' ? '\n' : c;
                        if (c != 'n' && c != '\\' && c != '"') e.faults.push_back("bad escape in: " + line);
                    } else {
                        value += line[i];
                    }
                    ++i;
                }
                // Steps over the closing quote. If the quote is missing, i ends up past the line's
                // size, which the bounds checks that follow accept, and the line is reported as
                // having no value.
                ++i;
                s.labels[key] = value;
                if (i < line.size() && line[i] == ',') ++i;
            }
            ++i;
        }
        if (i >= line.size() || line[i] != ' ')
            e.faults.push_back("no value in: " + line);
        else
            s.value = line.substr(i + 1);
        // All samples of one name must stand together. For the names a, b, a the change to b
        // closes a, so the third sample is a fault.
        if (s.name != current) {
            if (closed.count(s.name)) e.faults.push_back("samples of " + s.name + " apart");
            if (!current.empty()) closed.insert(current);
            current = s.name;
        }
        e.samples.push_back(s);
    }
    return e;
}

// Builds a header of 33 bytes followed by 36 bytes for each channel, so two channels give 105
// bytes. The numbers are copied with memcpy because the channel fields lie at odd offsets, where a
// float could not be stored through a pointer.
std::vector<unsigned char> ac_blob(unsigned id, int channels) {
    std::vector<unsigned char> b(33 + 36 * static_cast<std::size_t>(channels), 0);
    std::memcpy(b.data(), &id, 4);
    const float ia = 10.5f;
    std::memcpy(b.data() + 4, &ia, 4);
    b[16] = static_cast<unsigned char>(channels);
    for (int k = 0; k < channels; ++k) {
        // Each channel gets its own voltage, so a mix-up of channels shows in the value: 220.5 for
        // the first and 221.5 for the second, which starts at byte 69 and holds it at byte 73.
        const float ub = 220.0f + static_cast<float>(k) + 0.5f, f = 49.98f;
        std::memcpy(b.data() + 33 + 36 * k + 4, &ub, 4);
        std::memcpy(b.data() + 33 + 36 * k + 12, &f, 4);
        b[33 + 36 * k + 25] = 10;     // ten user alarm states
        // The states start at offset 26 of the channel. The second one, at +1, is expected under
        // the label index="2", since the labels count from 1.
        b[33 + 36 * k + 26 + 1] = 1;  // the second one active
    }
    return b;
}

// The size is fixed at 61 bytes. The fuse count is at byte 40 and the states start at 41, so byte
// 42 belongs to the second fuse, whose 3 must be served unchanged as its state.
std::vector<unsigned char> dc_blob(unsigned id, float volts) {
    std::vector<unsigned char> b(61, 0);
    std::memcpy(b.data(), &id, 4);
    std::memcpy(b.data() + 4, &volts, 4);
    b[40] = 2;  // two fuses
    b[42] = 3;  // the second blown
    return b;
}

// Appends 19 bytes for each module to a block of 61, so three modules give 118 bytes. Module k,
// counted from 0, carries 25 + k amperes, which makes the module labelled 3 read 27.
std::vector<unsigned char> rc_blob(int modules) {
    std::vector<unsigned char> b(61 + 19 * static_cast<std::size_t>(modules), 0);
    const unsigned id = 1;
    std::memcpy(b.data(), &id, 4);
    b[53] = static_cast<unsigned char>(modules);
    for (int k = 0; k < modules; ++k) {
        const float i = 25.0f + static_cast<float>(k);
        std::memcpy(b.data() + 61 + 19 * k, &i, 4);
    }
    return b;
}

// Two separate times: steady decides how old records and rounds are, and wall, in milliseconds,
// gives the timestamps. The wall value here is served as 1766053449 seconds.
struct Clocks {
    MetricsRegistry::Clock::time_point steady{};
    std::int64_t wall = 1766053449000;
};

// The callbacks keep a reference to c, so the Clocks object has to outlive the registry, and a
// test changes the time by writing to its fields.
MetricsRegistry registry(Clocks& c, const std::string& site = "north-1") {
    return MetricsRegistry(
        site, [&c] { return c.steady; }, [&c] { return c.wall; });
}

// Returns the value of the first sample that carries at least the given labels; further labels are
// ignored, and an empty map matches the first sample of that name. "absent" cannot be confused
// with a number, so tests use it to demand that a sample is missing.
std::string value_of(const Exposition& e, const std::string& name, const std::map<std::string, std::string>& has) {
    for (const Sample& s : e.samples) {
        if (s.name != name) continue;
        bool all = true;
        for (const auto& [k, v] : has) all = all && s.labels.count(k) && s.labels.at(k) == v;
        if (all) return s.value;
    }
    return "absent";
}

TEST(MetricNames, EveryFieldWithAUnitEndsInItsBaseUnit) {
    const std::map<std::string, std::string> suffix = {{"V", "_volts"}, {"A", "_amperes"}, {"Hz", "_hertz"}};
    for (const records::Blob& b : records::kBlobs) {
        for (const records::Record* r : {b.header, b.unit}) {
            // A blob may come without a header or unit record, which leaves a null pointer here.
            if (!r) continue;
            for (const records::Field& f : *r) {
                const std::string unit = f.unit;
                // Fields without a unit carry no naming duty, so they are passed over.
                if (unit.empty()) continue;
                // A unit that this table does not know stops the test, so a new unit needs its
                // suffix added above.
                ASSERT_TRUE(suffix.count(unit)) << f.name << " has unit " << unit;
                const std::string metric = metric_of_field(b.deviceType, r == b.unit, f.name);
                ASSERT_FALSE(metric.empty()) << f.name << " has a unit but no metric";
                EXPECT_EQ(metric.compare(0, 5, "zemp_"), 0) << metric;
                const std::string& s = suffix.at(unit);
                // The size is compared first because the subtraction would wrap for a name shorter
                // than its suffix. It also rules out a name that is nothing but the suffix.
                EXPECT_TRUE(metric.size() > s.size() && metric.compare(metric.size() - s.size(), s.size(), s) == 0)
                    << f.name << " (" << unit << ") is shown as " << metric;
            }
        }
    }
}

TEST(MetricNames, TheServedTextKeepsTheNamingRulesAndTheFormat) {
    Clocks c;
    MetricsRegistry m = registry(c);
    const auto ac = ac_blob(11, 2), dc = dc_blob(21, 45.2f), rc = rc_blob(3);
    m.deviceRecord("", "zemp-ac", 11, 5257, ac.data(), static_cast<unsigned>(ac.size()));
    m.deviceRecord("", "zemp-dc", 21, 5258, dc.data(), static_cast<unsigned>(dc.size()));
    m.deviceRecord("", "zemp-rc", 1, 5259, rc.data(), static_cast<unsigned>(rc.size()));
    AlarmReport a;
    a.kind = 1;
    a.key = "DC_3";
    a.alarmId = "06001";
    a.name = "电池熔丝故障告警";
    a.text = "直流2\"电池\\熔丝\n故障";  // every character the format escapes
    a.active = true;
    m.alarm("", "zemp-dc", 21, a);
    // The third number of a report counts requests: 9 in the complete round and 3 in the one that
    // timed out, so zemp_requests_total must read 12.
    m.round("", RoundReport{1, "complete", 9, 700, true}, 5);
    m.round("", RoundReport{2, "timeout", 3, 1000, true}, 5);
    m.droppedFrame("", "bad_checksum");

    const Exposition e = parse(m.render());
    // front() would be invalid on an empty list, but the message after << is evaluated only when
    // the check fails, and then there is at least one fault.
    EXPECT_TRUE(e.faults.empty()) << e.faults.front();
    const std::regex metricName("[a-zA-Z_:][a-zA-Z0-9_:]*"), labelName("[a-zA-Z_][a-zA-Z0-9_]*");
    std::set<std::string> names;
    for (const Sample& s : e.samples) {
        names.insert(s.name);
        EXPECT_TRUE(std::regex_match(s.name, metricName)) << s.name;
        EXPECT_EQ(s.name.compare(0, 5, "zemp_"), 0) << s.name;
        for (const auto& [k, v] : s.labels) {
            EXPECT_TRUE(std::regex_match(k, labelName)) << k;
            // Prometheus reserves label names that start with two underscores for its own use.
            EXPECT_NE(k.compare(0, 2, "__"), 0) << k;
        }
        EXPECT_EQ(s.labels.count("site"), 1u) << s.name;
        char* end = nullptr;
        // The value is a number if strtod stops exactly at the string's end. An empty value would
        // also stop there, hence the separate check for it.
        std::strtod(s.value.c_str(), &end);
        EXPECT_TRUE(end && *end == '\0' && !s.value.empty()) << s.name << " " << s.value;
    }
    for (const std::string& n : names) {
        ASSERT_TRUE(e.type.count(n)) << n << " has no TYPE";
        EXPECT_FALSE(e.help.count(n) == 0 || e.help.at(n).empty()) << n << " has no HELP";
        // Comparing the two booleans checks the rule both ways: a counter must end in _total, and
        // nothing else may.
        const bool total = n.size() > 6 && n.compare(n.size() - 6, 6, "_total") == 0;
        EXPECT_EQ(e.type.at(n) == "counter", total) << n << " is a " << e.type.at(n);
    }

    // Values with their labels: the channel, phase, module and fuse they belong to.
    EXPECT_EQ(value_of(e, "zemp_ac_voltage_volts", {{"device", "11"}, {"channel", "2"}, {"phase", "b"}}), "221.5");
    EXPECT_EQ(value_of(e, "zemp_ac_current_amperes", {{"device", "11"}, {"phase", "a"}, {"type", "zemp-ac"}}), "10.5");
    EXPECT_EQ(value_of(e, "zemp_ac_frequency_hertz", {{"channel", "1"}}), "49.98");
    EXPECT_EQ(value_of(e, "zemp_ac_user_alarm_state", {{"channel", "1"}, {"index", "2"}}), "1");
    // The blob declares ten states, so the eleventh must not appear, not even as 0.
    EXPECT_EQ(value_of(e, "zemp_ac_user_alarm_state", {{"channel", "1"}, {"index", "11"}}), "absent");
    EXPECT_EQ(value_of(e, "zemp_dc_voltage_volts", {{"site", "north-1"}, {"device", "21"}}), "45.2");
    EXPECT_EQ(value_of(e, "zemp_dc_fuse_alarm_state", {{"fuse", "2"}}), "3");
    EXPECT_EQ(value_of(e, "zemp_rc_module_current_amperes", {{"module", "3"}}), "27");
    EXPECT_EQ(value_of(e, "zemp_alarm_active", {{"key", "DC_3"}, {"text", a.text}, {"alarm_id", "06001"}}), "1");
    EXPECT_EQ(value_of(e, "zemp_rounds_total", {{"result", "complete"}}), "1");
    EXPECT_EQ(value_of(e, "zemp_rounds_total", {{"result", "timeout"}}), "1");
    // No round stalled, yet the series is there with 0, so a reader sees a counter and not a gap.
    EXPECT_EQ(value_of(e, "zemp_rounds_total", {{"result", "stalled"}}), "0");
    EXPECT_EQ(value_of(e, "zemp_requests_total", {}), "12");
    EXPECT_EQ(value_of(e, "zemp_frames_dropped_total", {{"reason", "bad_checksum"}}), "1");
    EXPECT_EQ(value_of(e, "zemp_last_complete_round_timestamp_seconds", {}), "1766053449");
}

// A device of the plant, as the sinks see it.
class ReportingDevice : public QORSPDevice {
public:
    // Sets the type and number that identify the device. The alarms under test come in separate
    // reports, so no record is ever loaded and LoadFromCache() has nothing to do.
    ReportingDevice(const char* type, unsigned id) {
        deviceType_ = type;
        dataId_ = id;
    }
    int LoadFromCache(const unsigned char*, int) override { return 0; }
};

// The metrics take a plant's alarms from its tracker at each round's end, as
// zemp-host chains them (the alarm transitions, then the sink): a round in
// another order than the last (an alarm new or gone, the same key on another
// device, another text) must still show each alarm's own state and no other's.
TEST(MetricValues, EachAlarmKeepsItsOwnStateWhateverOrderARoundReportsThemIn) {
    struct Report {
        const char* type;
        unsigned device;
        const char* key;
        const char* text;
        bool active;
    };
    struct Expect {
        const char* device;
        const char* key;
        const char* text;
        const char* value;
    };
    struct Round {
        std::vector<Report> reports;
        std::vector<Expect> expect;
    };
    // The rounds build on each other, since registry and tracker live through all of them. A
    // round's expectations may therefore name alarms that it did not report, with the state they
    // had before.
    const std::vector<Round> rounds = {
        {{{"zemp-dc", 21, "DC_0", "a", true}, {"zemp-dc", 21, "DC_1", "b", false}, {"zemp-rc", 1, "RC_0", "c", false}},
         {{"21", "DC_0", "a", "1"}, {"21", "DC_1", "b", "0"}, {"1", "RC_0", "c", "0"}}},
        // The same order, every state turned.
        {{{"zemp-dc", 21, "DC_0", "a", false}, {"zemp-dc", 21, "DC_1", "b", true}, {"zemp-rc", 1, "RC_0", "c", true}},
         {{"21", "DC_0", "a", "0"}, {"21", "DC_1", "b", "1"}, {"1", "RC_0", "c", "1"}}},
        // A new alarm first: every place after it holds another alarm now.
        {{{"zemp-dc", 21, "DC_2", "d", true},
          {"zemp-dc", 21, "DC_0", "a", true},
          {"zemp-dc", 21, "DC_1", "b", false},
          {"zemp-rc", 1, "RC_0", "c", false}},
         {{"21", "DC_2", "d", "1"}, {"21", "DC_0", "a", "1"}, {"21", "DC_1", "b", "0"}, {"1", "RC_0", "c", "0"}}},
        // Backwards, and one alarm not reported: it keeps its state.
        {{{"zemp-rc", 1, "RC_0", "c", true}, {"zemp-dc", 21, "DC_1", "b", true}, {"zemp-dc", 21, "DC_0", "a", false}},
         {{"21", "DC_2", "d", "1"}, {"21", "DC_0", "a", "0"}, {"21", "DC_1", "b", "1"}, {"1", "RC_0", "c", "1"}}},
        // The place of DC_0 on 21 gets DC_0 on 1, the place of nothing DC_2 with another text.
        {{{"zemp-rc", 1, "RC_0", "c", false},
          {"zemp-dc", 21, "DC_1", "b", false},
          {"zemp-rc", 1, "DC_0", "a", true},
          {"zemp-dc", 21, "DC_2", "e", false}},
         {{"21", "DC_2", "d", "1"},
          {"21", "DC_2", "e", "0"},
          {"21", "DC_0", "a", "0"},
          {"1", "DC_0", "a", "1"},
          {"21", "DC_1", "b", "0"},
          {"1", "RC_0", "c", "0"}}},
        // The first order again.
        {{{"zemp-dc", 21, "DC_0", "a", true}, {"zemp-dc", 21, "DC_1", "b", true}, {"zemp-rc", 1, "RC_0", "c", true}},
         {{"21", "DC_0", "a", "1"}, {"21", "DC_1", "b", "1"}, {"1", "RC_0", "c", "1"}, {"1", "DC_0", "a", "1"}}},
    };
    Clocks c;
    MetricsRegistry m = registry(c);
    AlarmTracker tracker;
    // The tracker is shared: the chain records each report in it, and the metrics sink reads the
    // states from it when the round ends. That is why chain.round() has to come after all alarms
    // of the round.
    AlarmTransitionSink chain(tracker, [&c] { return c.wall; });
    MetricsSink sink(m, "", 5, tracker);
    chain.add(sink);
    // Keyed by type and number, so one device object speaks for a device through all rounds.
    // Holding it by pointer keeps its address the same while the map grows.
    std::map<std::pair<std::string, unsigned>, std::unique_ptr<ReportingDevice>> devices;
    const auto dc = dc_blob(21, 45.2f), rc = rc_blob(3);
    long n = 0;
    for (const Round& r : rounds) {
        ++n;
        m.deviceRecord("", "zemp-dc", 21, 5258, dc.data(), static_cast<unsigned>(dc.size()));
        m.deviceRecord("", "zemp-rc", 1, 5259, rc.data(), static_cast<unsigned>(rc.size()));
        for (const Report& rep : r.reports) {
            AlarmReport a;
            a.kind = 3;
            a.key = rep.key;
            a.alarmId = "06008";
            a.name = rep.key;
            a.text = rep.text;
            a.active = rep.active;
            // operator[] inserts a null pointer for a device seen for the first time, and the next
            // line fills it.
            auto& device = devices[{rep.type, rep.device}];
            if (!device) device = std::make_unique<ReportingDevice>(rep.type, rep.device);
            chain.alarm(*device, a);
        }
        chain.round(RoundReport{n, "complete", 9, 700, true});
        const Exposition e = parse(m.render());
        std::size_t alarms = 0;
        for (const Sample& s : e.samples) alarms += s.name == "zemp_alarm_active";
        for (const Expect& x : r.expect)
            EXPECT_EQ(value_of(e, "zemp_alarm_active", {{"device", x.device}, {"key", x.key}, {"text", x.text}}),
                      x.value)
                << "round " << n << ": " << x.device << " " << x.key << " " << x.text;
        // One series for each alarm ever reported, none twice.
        const std::size_t ever = n <= 2 ? 3 : n <= 4 ? 4 : 6;
        // Rounds 1 and 2 know three alarms, and DC_2 with text "d" makes four in rounds 3 and 4.
        // Round 5 adds DC_0 on device 1 and DC_2 with text "e", which makes six. Round 6 adds
        // none, and alarms that it leaves out still count.
        EXPECT_EQ(alarms, ever) << "round " << n;
    }
}

TEST(MetricValues, ARecordIsServedUntilItIs61SecondsOld) {
    Clocks c;
    MetricsRegistry m = registry(c);
    const auto dc = dc_blob(21, 53.5f);
    m.deviceRecord("", "zemp-dc", 21, 5258, dc.data(), 61);
    // At 60999 ms the record is still served. One more millisecond makes it exactly 61 s old, and
    // it is gone: the limit itself no longer counts as fresh.
    c.steady += std::chrono::milliseconds(60999);
    EXPECT_EQ(value_of(parse(m.render()), "zemp_dc_voltage_volts", {}), "53.5");
    c.steady += std::chrono::milliseconds(1);
    const Exposition stale = parse(m.render());
    EXPECT_EQ(value_of(stale, "zemp_dc_voltage_volts", {}), "absent");
    // Dropping the samples must still leave a well-formed text behind.
    EXPECT_TRUE(stale.faults.empty());
}

TEST(MetricValues, PlantsOfOneProcessAreToldApartByTheirName) {
    Clocks c;
    MetricsRegistry m = registry(c);
    // Type and device number are the same in both plants, so only the plant label keeps the second
    // record from replacing the first.
    const auto a = dc_blob(21, 48.0f), b = dc_blob(21, 52.0f);
    m.deviceRecord("east", "zemp-dc", 21, 5258, a.data(), 61);
    m.deviceRecord("west", "zemp-dc", 21, 5258, b.data(), 61);
    const Exposition e = parse(m.render());
    EXPECT_EQ(value_of(e, "zemp_dc_voltage_volts", {{"plant", "east"}}), "48");
    EXPECT_EQ(value_of(e, "zemp_dc_voltage_volts", {{"plant", "west"}}), "52");
}

TEST(Health, OkWhileRoundsCompleteAndUnavailableOtherwise) {
    struct Step {
        const char* result;  // a round that ends so, or nullptr for none
        int advanceS;        // then the clock moves on
        bool healthy;
    };
    // The steps share one registry and build on each other. A complete round at second 0 is still
    // good at 61 and too old at 62, while a stalled round takes the health away at once, however
    // recent the last complete one is.
    const Step steps[] = {
        {nullptr, 0, false},                           // no round yet
        {"timeout", 0, false},                         // no complete round yet
        {"complete", 0, true}, {nullptr, 61, true},    // 61 s after: still within
        {nullptr, 1, false},                           // then too old
        {"complete", 0, true}, {"stalled", 0, false},  // the newest round failed
        {"complete", 0, true},
    };
    Clocks c;
    MetricsRegistry m = registry(c);
    long n = 0;
    for (const Step& s : steps) {
        if (s.result) m.round("", RoundReport{++n, s.result, 9, 100, true}, 5);
        // Only the steady clock moves, so the age of the last complete round must be measured on
        // it; the wall time stays the same throughout.
        c.steady += std::chrono::seconds(s.advanceS);
        std::string why;
        EXPECT_EQ(m.healthy(why), s.healthy) << "after step " << n << ": " << why;
    }
}

// The listener's routes, and clients that misbehave while rounds go on.
struct Served {
    // Declared before the listener, and so destroyed after it: the route's handler refers to the
    // metrics for as long as the listener exists.
    MetricsRegistry metrics{"north-1"};
    HttpListener listener{HttpListener::Limits{2, 1000, 8192}};
    Served() {
        // The text is rendered anew for each request, so a scrape shows the rounds reported up to
        // that moment.
        listener.route("/metrics", [this](const HttpListener::Request&) {
            HttpListener::Response r;
            r.body = metrics.render();
            return r;
        });
        std::string error;
        // Port 0 lets the system choose a free port, which the tests read back with port(). EXPECT
        // is used because ASSERT returns from the function, which a constructor does not allow.
        EXPECT_TRUE(listener.start("127.0.0.1:0", error)) << error;
    }
};

TEST(HttpListener, AnswersItsRoutesAndNothingElse) {
    Served s;
    s.metrics.round("", RoundReport{1, "complete", 9, 100, true}, 5);
    struct Case {
        const char* method;
        const char* path;
        int status;
        bool body;
    };
    // Paths must match exactly, so a trailing slash gives 404. A known path with an unsupported
    // method gives 405 instead, and HEAD gets the status of GET without a body.
    const Case cases[] = {
        {"GET", "/metrics", 200, true}, {"HEAD", "/metrics", 200, false}, {"GET", "/metrics/", 404, true},
        {"GET", "/", 404, true},        {"POST", "/metrics", 405, true},
    };
    for (const Case& c : cases) {
        nbtest::HttpReply reply;
        std::string error;
        ASSERT_TRUE(nbtest::http_request(s.listener.port(), c.method, c.path, reply, error)) << error;
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(!reply.body.empty(), c.body) << c.method << " " << c.path;
    }
}

TEST(HttpListener, ClientsThatSendNothingOrTooMuchHoldUpNeitherPollingNorLaterScrapes) {
    Served s;
    AlarmTracker tracker;
    MetricsSink sink(s.metrics, "", 0, tracker);
    nbtest::PlantRig rig;
    rig.poll(sink);

    // Every worker taken by a client that connects and says nothing.
    std::vector<int> silent;
    for (int i = 0; i < 2; ++i) silent.push_back(nbtest::connect_loopback(s.listener.port()));
    // And one that sends a request line without end.
    const int greedy = nbtest::connect_loopback(s.listener.port());
    ASSERT_GE(greedy, 0);
    std::size_t sent = 0;
    bool refused = false;
    // send() may block once the socket's buffers are full, so the flood runs on its own thread
    // while rounds go on here. Both variables it writes are read only after join(), so they need
    // no lock.
    std::thread flood([&] {
        // Contains no line end, so however often it is sent, the request line never finishes.
        const std::string chunk = "GET /" + std::string(65536, 'a');
        // The bound of 256 MiB ends the thread even if the listener reads on without limit.
        // refused then stays false and the check after join() fails.
        while (sent < (std::size_t{256} << 20)) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error result. Without it
            // SIGPIPE would end the whole test program.
            const ssize_t n = ::send(greedy, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                refused = true;
                break;
            }
            sent += static_cast<std::size_t>(n);
        }
    });
    // These rounds run while the silent clients and the flood hold their connections, and each
    // must still complete.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(rig.round(), PollLoop::Result::Complete);
    flood.join();
    // The listener stopped reading after its request limit and closed the line.
    EXPECT_TRUE(refused) << sent << " bytes taken";

    // Once the silent clients' time is up, a scrape is answered with the rounds.
    nbtest::HttpReply reply;
    std::string error;
    // The long time limit allows for the wait until the listener gives up on the silent clients
    // and a worker is free again.
    ASSERT_TRUE(nbtest::http_request(s.listener.port(), "GET", "/metrics", reply, error, 10000)) << error;
    EXPECT_EQ(reply.status, 200);
    // 20 is the number of rounds run above, so the clients cost the metrics none of them.
    EXPECT_NE(reply.body.find("zemp_rounds_total{site=\"north-1\",result=\"complete\"} 20"), std::string::npos)
        << reply.body;
    // Closed only after the scrape, so the answer cannot be owed to the silent clients having hung
    // up by themselves.
    for (int fd : silent) ::close(fd);
    ::close(greedy);
}

}  // namespace
