// zemp-host polling the simulator behind a real snmpd, read by the managers'
// own tools: every table says what zemp-host's table output says, scaled as the
// MIB says; the sensor table the same values with their types; a cut line turns
// the plant's line state and the sensors' status within a round and back; every
// alarm and line change reaches snmptrapd, with a clear that matches its raise,
// and those made while snmpd was away arrive after it is back, in order, while
// polling keeps its pace; SNMPv3 with authPriv reads, a community without
// access reads nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <json/writer.h>

#include "broker.h"
#include "net/socket.h"
#include "sim/scenario.h"
#include "sim/tcp_server.h"
#include "snmp_peers.h"
#include "tests/e2e/run_program.h"

namespace {

using namespace std::chrono_literals;
using snmptest::Binding;
using snmptest::Trap;

const std::string kArc = ".1.3.6.1.4.1.32473";
const std::string kPlantEntry = kArc + ".1.1.1";
const std::string kDeviceEntry = kArc + ".1.2.1";
const std::string kValueEntry = kArc + ".1.3.1";
const std::string kAlarmEntry = kArc + ".1.4.1";
const std::string kEntPhysicalEntry = ".1.3.6.1.2.1.47.1.1.1.1";
const std::string kEntPhySensorEntry = ".1.3.6.1.2.1.99.1.1.1";
const std::string kRaised = kArc + ".0.1", kCleared = kArc + ".0.2", kLost = kArc + ".0.3", kRestored = kArc + ".0.4";

// The bindings of one column ("PREFIX.COLUMN."), by the rest of their OID.
std::map<std::string, std::string> column(const std::vector<Binding>& all, const std::string& entry, int c) {
    const std::string prefix = entry + "." + std::to_string(c) + ".";
    std::map<std::string, std::string> out;
    for (const Binding& b : all)
        if (b.oid.compare(0, prefix.size(), prefix) == 0) out[b.oid.substr(prefix.size())] = b.value;
    return out;
}

std::string write_config(const std::string& path, const Json::Value& c) {
    std::ofstream(path) << Json::writeString(Json::StreamWriterBuilder(), c);
    return path;
}

Json::Value plant_config(std::uint16_t port, const std::string& socket, double intervalS) {
    Json::Value c = sim::host_config(sim::default_scenario());
    c["port"] = "tcp://127.0.0.1:" + std::to_string(port);
    c["timeout_ms"] = 300;
    c["interval_s"] = intervalS;
    c["snmp"]["agentx_socket"] = socket;
    c["snmp"]["ping_interval_s"] = 1;
    return c;
}

// A segment of a device's line in the table output: "Ua 176.0 V", "user 1.5/2.5".
struct Shown {
    std::string label;
    std::vector<std::string> numbers;  // as printed
};

// The table output's last complete round: by "TYPE ID" and record (0 the
// device's line, k its k-th channel or module), the values shown.
std::map<std::pair<std::string, unsigned>, std::vector<Shown>> last_table(const std::string& out) {
    std::map<std::pair<std::string, unsigned>, std::vector<Shown>> table;
    const std::size_t at = out.rfind(": complete,");
    if (at == std::string::npos) return table;
    std::istringstream lines(out.substr(out.find('\n', at) + 1));
    std::string line, device;
    while (std::getline(lines, line) && line.compare(0, 2, "  ") == 0) {
        if (line.compare(0, 10, "    alarm ") == 0 || line.compare(0, 12, "    cleared ") == 0) continue;
        const bool unit = line.compare(0, 4, "    ") == 0;
        std::vector<std::string> segments;
        std::size_t from = line.find_first_not_of(' ');
        while (from != std::string::npos) {
            const std::size_t to = line.find("  ", from);
            segments.push_back(line.substr(from, to == std::string::npos ? std::string::npos : to - from));
            from = to == std::string::npos ? to : line.find_first_not_of(' ', to);
        }
        if (segments.empty()) continue;
        unsigned record = 0;
        if (unit) {
            record = static_cast<unsigned>(std::stoul(segments[0].substr(segments[0].rfind(' ') + 1)));
        } else {
            device = segments[0];
        }
        const std::string type = device.substr(0, device.find(' '));
        const unsigned id = static_cast<unsigned>(std::stoul(device.substr(device.find(' ') + 1)));
        for (std::size_t s = 1; s < segments.size(); ++s) {
            std::istringstream words(segments[s]);
            std::vector<std::string> w;
            for (std::string x; words >> x;) w.push_back(x);
            if (w.size() < 2) continue;
            if (!std::isdigit(static_cast<unsigned char>(w.back()[0])) && w.back()[0] != '-') w.pop_back();  // the unit
            Shown shown;
            shown.label = std::to_string(record) + "|";
            for (std::size_t i = 0; i + 1 < w.size(); ++i) shown.label += (i ? " " : "") + w[i];
            std::stringstream numbers(w.back());
            for (std::string n; std::getline(numbers, n, '/');) shown.numbers.push_back(n);
            table[{type, id}].push_back(shown);
        }
    }
    return table;
}

// A number as printed, times ten to the power `decimals`: what the MIB's scaled
// integer must be; false when the text has another number of decimals.
bool scaled_text(const std::string& text, int decimals, long& out) {
    const std::size_t dot = text.find('.');
    const int shown = dot == std::string::npos ? 0 : static_cast<int>(text.size() - dot - 1);
    if (shown != decimals) return false;
    out = std::lround(std::stod(text) * std::pow(10.0, decimals));
    return true;
}

struct Tables {
    std::vector<Binding> plants, devices, alarms, physical, sensors;
    std::string valueTable;  // snmptable's output of zempValueTable
};

Tables read_tables(const std::string& agent) {
    Tables t;
    const std::vector<std::string> v2{"-v2c", "-c", "public", agent};
    const auto walk = [&](const std::string& oid) {
        std::vector<std::string> a = v2;
        a.push_back(oid);
        return snmptest::walk(a);
    };
    t.plants = walk(kPlantEntry);
    t.devices = walk(kDeviceEntry);
    t.alarms = walk(kAlarmEntry);
    t.physical = walk(kEntPhysicalEntry);
    t.sensors = walk(kEntPhySensorEntry);
    t.valueTable = snmptest::tool(ZEMP_SNMPTABLE, {"-M", snmptest::mib_path(), "-m", "ZEMP-MIB", "-v2c", "-c", "public",
                                                   "-Cf", "|", "-Ci", "-CH", agent, "ZEMP-MIB::zempValueTable"})
                       .out;
    return t;
}

// Every value row of snmptable's output is a value the table output shows, with
// as many decimals as its scale says; returns how many matched.
int check_values(const Tables& t, const std::string& out) {
    const auto types = column(t.devices, kDeviceEntry, 2), ids = column(t.devices, kDeviceEntry, 3);
    const auto table = last_table(out);
    int matched = 0;
    std::istringstream rows(t.valueTable);
    for (std::string row; std::getline(rows, row);) {
        std::vector<std::string> f;
        std::stringstream cells(row);
        for (std::string c; std::getline(cells, c, '|');) f.push_back(c);
        if (f.size() != 9) continue;  // index, record, label, element, field, scaled, scale, units, present
        SCOPED_TRACE(row);
        const std::string index = f[0];
        const std::string device = index.substr(0, index.rfind('.'));
        const std::pair<std::string, unsigned> key{types.at(device), static_cast<unsigned>(std::stoul(ids.at(device)))};
        const std::string label = f[1] + "|" + f[2];
        const auto shownRow = table.find(key);
        if (shownRow == table.end()) {
            ADD_FAILURE() << key.first << " " << key.second << " is not in the table output";
            continue;
        }
        bool found = false;
        for (const Shown& s : shownRow->second) {
            if (s.label != label) continue;
            const std::size_t element = std::stoul(f[3]);
            if (element > s.numbers.size()) {
                ADD_FAILURE() << "element " << element << " of " << s.numbers.size();
                continue;
            }
            long expected = 0;
            EXPECT_TRUE(scaled_text(s.numbers[element - 1], -std::stoi(f[6]), expected))
                << s.numbers[element - 1] << " shown with other decimals than scale " << f[6];
            EXPECT_EQ(std::stol(f[5]), expected);
            found = true;
            ++matched;
        }
        EXPECT_TRUE(found) << label << " is not shown for " << key.first << " " << key.second;
    }
    return matched;
}

// The sensors say the same values as the value table, with types by their units.
void check_sensors(const Tables& t) {
    const auto descr = column(t.physical, kEntPhysicalEntry, 2);
    const auto type = column(t.sensors, kEntPhySensorEntry, 1), precision = column(t.sensors, kEntPhySensorEntry, 3),
               value = column(t.sensors, kEntPhySensorEntry, 4), oper = column(t.sensors, kEntPhySensorEntry, 5);
    ASSERT_GT(type.size(), 30u);
    struct Case {
        const char* sensor;
        const char* type;
        const char* precision;
        const char* value;
    } cases[] = {
        // The default plant: channel 1 of AC unit 11 at 176.0 V and 50.00 Hz, the
        // DC unit at 45.2 V and 120.0 A, the rectifiers at 53.5 V and module 1 at 25.0 A.
        {"zemp-ac 11 channel 1 Ua", "3", "1", "1760"},
        {"zemp-ac 11 channel 1 f", "7", "2", "5000"},
        {"zemp-ac 11 Ia", "5", "1", "105"},
        {"zemp-dc 21 U", "4", "1", "452"},
        {"zemp-dc 21 I", "5", "1", "1200"},
        {"zemp-rc 1 U", "4", "1", "535"},
        {"zemp-rc 1 module 1 I", "5", "1", "250"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sensor);
        std::string index;
        for (const auto& [i, d] : descr)
            if (d == c.sensor) index = i;
        ASSERT_FALSE(index.empty());
        EXPECT_EQ(type.at(index), c.type);
        EXPECT_EQ(precision.at(index), c.precision);
        EXPECT_EQ(value.at(index), c.value);
        EXPECT_EQ(oper.at(index), "1");
    }
}

std::string get(const std::string& agent, const std::string& oid) {
    const auto b =
        snmptest::parse_bindings(snmptest::tool(ZEMP_SNMPGET, {"-On", "-Oe", "-v2c", "-c", "public", agent, oid}).out);
    return b.empty() ? std::string() : b[0].value;
}

// Polls `oid` for at most `limit` until it reads `want`; what it read last.
std::string await(const std::string& agent, const std::string& oid, const std::string& want,
                  std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string v = get(agent, oid);
    while (v != want && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(20ms);
        v = get(agent, oid);
    }
    return v;
}

TEST(ZempHostSnmp, EveryTableTellsTheTableOutputsValuesAndACutLineTurnsTheStatesWithinARound) {
    const std::string dir = nbtest::scratch_dir("snmp-tables");
    // snmpd starts after zemp-host's first round: the subagent attaches when it
    // comes.
    snmptest::Snmpd snmpd(dir, "rocommunity public 127.0.0.1");
    std::string error;
    // The line is silent for three requests from the 40th: the fifth round fails.
    sim::Scenario plant = sim::default_scenario();
    for (unsigned r = 40; r < 43; ++r) plant.faults.at.push_back({r, sim::FaultKind::Silence});
    sim::TcpServer server(plant, net::HostPort{"127.0.0.1", 0}, 1);
    ASSERT_TRUE(server.start(error)) << error;
    const std::string config = write_config(dir + "/site.json", plant_config(server.port(0), snmpd.socket(), 1));
    const std::string agent = snmpd.address();
    const std::string lineState = kPlantEntry + ".3.1";

    enum class Phase { Starting, Answering, Cut, Back, Done } phase = Phase::Starting;
    Tables tables;
    std::string attached, tableOut, whileCut, sensorWhileCut, afterBack, sensorAfterBack, sensorIndex;
    const e2e::Run run = e2e::run_program(
        ZEMP_HOST, {"--config", config, "--plugin", ZEMP_PLUGIN}, 90,
        [&](const std::string& out, const std::function<void(int)>& signal) {
            if (phase == Phase::Starting && out.find("round 1: complete") != std::string::npos) {
                std::string e;
                EXPECT_TRUE(snmpd.start(e)) << e;
                phase = Phase::Answering;
            } else if (phase == Phase::Answering && out.find("round 3: complete") != std::string::npos &&
                       out.find(": timeout,") == std::string::npos) {
                attached = await(agent, lineState, "2", 2s);
                tables = read_tables(agent);
                tableOut = out;
                for (const auto& [i, d] : column(tables.physical, kEntPhysicalEntry, 2))
                    if (d == "zemp-dc 21 U") sensorIndex = i;
                phase = Phase::Cut;
            } else if (phase == Phase::Cut && out.find(": timeout,") != std::string::npos) {
                // The round that failed has just been told: within the next
                // round's time, the line state and the sensors have turned.
                whileCut = await(agent, lineState, "3", 1s);
                sensorWhileCut = get(agent, kEntPhySensorEntry + ".5." + sensorIndex);
                phase = Phase::Back;
            } else if (phase == Phase::Back && out.rfind(": complete,") > out.rfind(": timeout,")) {
                afterBack = await(agent, lineState, "2", 1s);
                sensorAfterBack = get(agent, kEntPhySensorEntry + ".5." + sensorIndex);
                phase = Phase::Done;
                signal(SIGTERM);
            }
        });
    ASSERT_EQ(phase, Phase::Done) << run.out << run.err;
    EXPECT_EQ(run.status, 0) << run.err;

    EXPECT_EQ(attached, "2");
    // The plant: one, answering, with the default plant's seven alarms by severity.
    EXPECT_EQ(column(tables.plants, kPlantEntry, 3).at("1"), "2");
    EXPECT_EQ(column(tables.plants, kPlantEntry, 5).at("1"), "1");  // critical: DC output voltage low
    int alarms = 0;
    for (int c = 5; c <= 8; ++c) alarms += std::stoi(column(tables.plants, kPlantEntry, c).at("1"));
    EXPECT_EQ(alarms, 7);
    // Its devices, fresh.
    const auto types = column(tables.devices, kDeviceEntry, 2);
    EXPECT_EQ(types.size(), 4u);
    for (const auto& [i, fresh] : column(tables.devices, kDeviceEntry, 4)) EXPECT_EQ(fresh, "1") << i;
    // The active alarms, as many as counted, with their severities' numbers and names.
    const auto keys = column(tables.alarms, kAlarmEntry, 5), severities = column(tables.alarms, kAlarmEntry, 6),
               names = column(tables.alarms, kAlarmEntry, 7), english = column(tables.alarms, kAlarmEntry, 9);
    ASSERT_EQ(keys.size(), 7u);
    for (const auto& [i, key] : keys)
        if (key == "DC_0") {
            EXPECT_EQ(severities.at(i), "3");  // critical
            EXPECT_EQ(names.at(i), "输出电压过低告警");
            EXPECT_EQ(english.at(i), "Output voltage low alarm");
        }
    for (const auto& [i, key] : keys) {
        if (key == "AC_0") {
            EXPECT_EQ(severities.at(i), "4");  // major
        }
    }
    EXPECT_GE(check_values(tables, tableOut), 30) << tables.valueTable;
    check_sensors(tables);

    EXPECT_EQ(whileCut, "3");        // failing
    EXPECT_EQ(sensorWhileCut, "2");  // unavailable
    EXPECT_EQ(afterBack, "2");       // answering
    EXPECT_EQ(sensorAfterBack, "1");
}

std::vector<Trap> ours(const std::vector<Trap>& all) {
    std::vector<Trap> out;
    for (const Trap& t : all)
        if (t.oid.compare(0, kArc.size(), kArc) == 0) out.push_back(t);
    return out;
}
std::size_t count_of(const std::vector<Trap>& all, const std::string& oid) {
    std::size_t n = 0;
    for (const Trap& t : ours(all)) n += t.oid == oid;
    return n;
}

// The same, each notification once: an inform sent again (its answer lost)
// arrives twice with the same objects.
std::size_t distinct_of(const std::vector<Trap>& all, const std::string& oid) {
    std::set<std::string> seen;
    for (const Trap& t : ours(all))
        if (t.oid == oid) {
            std::string objects;
            for (const Binding& b : t.bindings) objects += b.oid + '=' + b.value + '\n';
            seen.insert(objects);
        }
    return seen.size();
}

sim::Scenario cleared(sim::Scenario s) {
    s.dc.at(0).state = 0;
    return s;
}

TEST(ZempHostSnmp, EveryChangeIsANotificationAndThoseMadeWhileSnmpdWasAwayArriveInOrderAfterIt) {
    const std::string dir = nbtest::scratch_dir("snmp-traps");
    snmptest::TrapReceiver receiver(dir);
    std::string error;
    ASSERT_TRUE(receiver.start(error)) << error;
    snmptest::Snmpd snmpd(dir, "rocommunity public 127.0.0.1", receiver.port());
    ASSERT_TRUE(snmpd.start(error)) << error;

    // The plant with its DC unit's voltage low (raised), the same back to normal
    // (cleared), and one back to normal whose line is silent for its first requests.
    sim::Scenario low = sim::default_scenario(), silent = cleared(low);
    for (unsigned r = 1; r <= 3; ++r) silent.faults.at.push_back({r, sim::FaultKind::Silence});
    sim::TcpServer lowServer(low, net::HostPort{"127.0.0.1", 0}, 1),
        normalServer(cleared(low), net::HostPort{"127.0.0.1", 0}, 1),
        silentServer(silent, net::HostPort{"127.0.0.1", 0}, 1);
    for (sim::TcpServer* s : {&lowServer, &normalServer, &silentServer}) ASSERT_TRUE(s->start(error)) << error;
    const double interval = 0.2;
    const std::string config = dir + "/site.json";
    const auto move_to = [&](sim::TcpServer& s) {
        write_config(config, plant_config(s.port(0), snmpd.socket(), interval));
    };
    move_to(lowServer);

    enum class Phase { Raising, Clearing, LineCut, Away, Back, Done } phase = Phase::Raising;
    e2e::EventStream stream;
    std::size_t roundsAtStop = 0, switches = 0, roundsAtSwitch = 0;
    std::vector<std::size_t> changesBefore;  // alarm changes told when snmpd stopped and restarted
    const e2e::Run run =
        e2e::run_program(ZEMP_HOST, {"--config", config, "--json", "--plugin", ZEMP_PLUGIN}, 120,
                         [&](const std::string& out, const std::function<void(int)>& signal) {
                             std::size_t rounds = 0, changes = 0;
                             for (const Json::Value& e : stream.update(out)) {
                                 rounds += e["event"] == "round" && e["result"] == "complete";
                                 changes += e["event"] == "alarm_change";
                             }
                             const std::vector<Trap> traps = receiver.traps();
                             if (phase == Phase::Raising && count_of(traps, kRaised) == 7) {
                                 move_to(normalServer);
                                 signal(SIGHUP);
                                 phase = Phase::Clearing;
                             } else if (phase == Phase::Clearing && count_of(traps, kCleared) == 1) {
                                 move_to(silentServer);
                                 signal(SIGHUP);
                                 phase = Phase::LineCut;
                             } else if (phase == Phase::LineCut && count_of(traps, kRestored) == 1) {
                                 snmpd.stop();
                                 roundsAtStop = roundsAtSwitch = rounds;
                                 changesBefore.push_back(changes);
                                 phase = Phase::Away;
                             } else if (phase == Phase::Away && switches < 4 && rounds >= roundsAtSwitch + 2) {
                                 // The DC unit's alarm raised and cleared twice while snmpd is away.
                                 move_to(switches % 2 == 0 ? lowServer : normalServer);
                                 signal(SIGHUP);
                                 ++switches;
                                 roundsAtSwitch = rounds;
                             } else if (phase == Phase::Away && switches == 4 && rounds >= roundsAtStop + 10 &&
                                        changes == changesBefore[0] + 4) {
                                 std::string e;
                                 ASSERT_TRUE(snmpd.start(e)) << e;
                                 changesBefore.push_back(changes);
                                 phase = Phase::Back;
                             } else if (phase == Phase::Back && ours(traps).size() >= 7 + 1 + 2 + 4) {
                                 phase = Phase::Done;
                                 signal(SIGTERM);
                             }
                         });
    ASSERT_EQ(phase, Phase::Done) << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<Trap> traps = ours(receiver.traps());

    // Every alarm change, in the order zemp-host told it, and the line's two
    // between the first clear and the changes made while snmpd was away.
    const std::vector<Json::Value> changes = run.of("alarm_change");
    ASSERT_EQ(changes.size(), 12u);
    ASSERT_EQ(traps.size(), 14u);
    std::size_t c = 0;
    for (std::size_t i = 0; i < traps.size(); ++i) {
        SCOPED_TRACE("notification " + std::to_string(i + 1));
        if (i == 8) {
            EXPECT_EQ(traps[i].oid, kLost);
            EXPECT_EQ(traps[i].value(kPlantEntry + ".3."), "3");
            continue;
        }
        if (i == 9) {
            EXPECT_EQ(traps[i].oid, kRestored);
            EXPECT_EQ(traps[i].value(kPlantEntry + ".3."), "2");
            continue;
        }
        const Json::Value& change = changes.at(c++);
        EXPECT_EQ(traps[i].oid, change["change"] == "raised" ? kRaised : kCleared);
        EXPECT_EQ(traps[i].value(kAlarmEntry + ".5."), change["key"].asString());
        EXPECT_EQ(traps[i].value(kAlarmEntry + ".4."), change["alarm_id"].asString());
        EXPECT_EQ(traps[i].value(kAlarmEntry + ".2."), change["type"].asString());
        EXPECT_EQ(traps[i].value(kAlarmEntry + ".7."), change["name"].asString());
        EXPECT_EQ(traps[i].value(kAlarmEntry + ".9."), change["name_en"].asString());
        const std::map<std::string, std::string> x733{
            {"critical", "3"}, {"major", "4"}, {"minor", "5"}, {"warning", "6"}};
        EXPECT_EQ(traps[i].value(kAlarmEntry + ".6."), x733.at(change["severity"].asString()));
    }
    // A clear carries its raise's identity: the same objects at the same
    // instance with the same values.
    const auto identity = [](const Trap& t) {
        std::vector<std::pair<std::string, std::string>> id;
        for (const Binding& b : t.bindings) id.emplace_back(b.oid, b.value);
        return id;
    };
    for (std::size_t i = 0; i < traps.size(); ++i) {
        if (traps[i].oid != kCleared) continue;
        bool matched = false;
        for (std::size_t j = 0; j < i; ++j)
            matched = matched || (traps[j].oid == kRaised && identity(traps[j]) == identity(traps[i]));
        EXPECT_TRUE(matched) << "clear " << i + 1 << " matches no raise";
    }
    // No notification was dropped, and polling kept its pace while snmpd was
    // away: no round took longer than its interval allows.
    EXPECT_EQ(count_of(receiver.traps(), kArc + ".0.5"), 0u);
    std::int64_t longest = 0;
    for (const Json::Value& r : run.of("round"))
        if (r["result"] == "complete") longest = std::max<std::int64_t>(longest, r["ms"].asInt64());
    EXPECT_LT(longest, 1000) << "a complete round took " << longest << " ms";
}

TEST(ZempHostSnmp, SixtyFourPlantsRaisingTheirAlarmsAtOnceAreAllToldAndTheMasterKeepsAnswering) {
    const std::string dir = nbtest::scratch_dir("snmp-many");
    snmptest::TrapReceiver receiver(dir);
    std::string error;
    ASSERT_TRUE(receiver.start(error)) << error;
    // As informs: 448 at once are more than a receiver's socket buffer holds.
    snmptest::Snmpd snmpd(dir, "rocommunity public 127.0.0.1", receiver.port(), true);
    ASSERT_TRUE(snmpd.start(error)) << error;
    const unsigned plants = 64;
    sim::TcpServer server(sim::default_scenario(), net::HostPort{"127.0.0.1", 0}, plants);
    ASSERT_TRUE(server.start(error)) << error;
    Json::Value c;
    c["snmp"]["agentx_socket"] = snmpd.socket();
    c["snmp"]["ping_interval_s"] = 1;
    for (unsigned i = 0; i < plants; ++i) {
        Json::Value p = plant_config(server.port(i), snmpd.socket(), 0.5);
        p.removeMember("snmp");
        p["name"] = "p" + std::to_string(i);
        c["plants"].append(p);
    }
    const std::string config = write_config(dir + "/site.json", c);
    // Every plant raises its seven alarms in its first round: 448 notifications
    // at once.
    std::string lastPlant;
    std::size_t raised = 0;
    bool done = false;
    const e2e::Run run = e2e::run_program(
        ZEMP_HOST, {"--config", config, "--plugin", ZEMP_PLUGIN}, 90,
        [&](const std::string& out, const std::function<void(int)>& signal) {
            if (done || out.find("round 2: complete") == std::string::npos) return;
            receiver.waitFor([&](const std::vector<Trap>& t) { return distinct_of(t, kRaised) >= 7 * plants; }, 30s);
            raised = distinct_of(receiver.traps(), kRaised);
            lastPlant = get(snmpd.address(), kPlantEntry + ".2." + std::to_string(plants));
            done = true;
            signal(SIGTERM);
        });
    ASSERT_TRUE(done) << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(raised, 7u * plants);
    EXPECT_EQ(lastPlant, "p63");
}

TEST(ZempHostSnmp, AQueueThatOverflowedWhileTheMasterWasAwaySaysHowManyItDroppedBeforeWhatItKept) {
    const std::string dir = nbtest::scratch_dir("snmp-dropped");
    snmptest::TrapReceiver receiver(dir);
    std::string error;
    ASSERT_TRUE(receiver.start(error)) << error;
    // snmpd comes after zemp-host's second round; the seven alarms raised in the
    // first wait in a queue of three.
    snmptest::Snmpd snmpd(dir, "rocommunity public 127.0.0.1", receiver.port());
    Json::Value c = sim::host_config(sim::default_scenario());
    c["snmp"]["agentx_socket"] = snmpd.socket();
    c["snmp"]["ping_interval_s"] = 1;
    c["snmp"]["queue_max"] = 3;
    const std::string config = write_config(dir + "/site.json", c);
    bool started = false, done = false;
    const e2e::Run run =
        e2e::run_program(ZEMP_HOST, {"--simulate", "--config", config, "--interval", "0.5", "--plugin", ZEMP_PLUGIN},
                         60, [&](const std::string& out, const std::function<void(int)>& signal) {
                             if (!started && out.find("round 2: complete") != std::string::npos) {
                                 std::string e;
                                 EXPECT_TRUE(snmpd.start(e)) << e;
                                 started = true;
                             } else if (started && !done) {
                                 receiver.waitFor([](const std::vector<Trap>& t) { return ours(t).size() >= 4; }, 10s);
                                 done = true;
                                 signal(SIGTERM);
                             }
                         });
    ASSERT_TRUE(done) << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<Trap> traps = ours(receiver.traps());
    ASSERT_EQ(traps.size(), 4u);
    EXPECT_EQ(traps[0].oid, kArc + ".0.5");
    EXPECT_EQ(traps[0].value(kArc + ".1.5.1.0"), "4");
    // The newest three, in the order they were raised.
    const char* kept[] = {"DC_3", "RC_0", "DUZE_RC_1"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(traps[i + 1].oid, kRaised);
        EXPECT_EQ(traps[i + 1].value(kAlarmEntry + ".5."), kept[i]);
    }
    EXPECT_NE(run.err.find("snmp: 4 notifications were dropped while the master agent was away"), std::string::npos)
        << run.err;
}

TEST(ZempHostSnmp, AnSnmpV3UserWithAuthPrivReadsTheTablesAcrossAReloadAndACommunityWithoutAccessReadsNothing) {
    const std::string dir = nbtest::scratch_dir("snmp-v3");
    // The user's passphrases are this test's own; the site's are in its snmpd.conf.
    snmptest::Snmpd snmpd(dir,
                          "createUser noc SHA noc-auth-passphrase AES noc-priv-passphrase\n"
                          "rouser noc priv\n"
                          "rocommunity narrow 127.0.0.1 .1.3.6.1.2.1.1\n");
    std::string error;
    ASSERT_TRUE(snmpd.start(error)) << error;
    Json::Value c = sim::host_config(sim::default_scenario());
    c["snmp"]["agentx_socket"] = snmpd.socket();
    c["snmp"]["ping_interval_s"] = 1;
    const std::string config = write_config(dir + "/site.json", c);
    const std::string agent = snmpd.address();
    const std::vector<std::string> v3{"-v3",
                                      "-l",
                                      "authPriv",
                                      "-u",
                                      "noc",
                                      "-a",
                                      "SHA",
                                      "-A",
                                      "noc-auth-passphrase",
                                      "-x",
                                      "AES",
                                      "-X",
                                      "noc-priv-passphrase",
                                      agent};
    const auto with = [](std::vector<std::string> a, const std::string& oid) {
        a.push_back(oid);
        return a;
    };
    std::vector<Binding> v3Plants, v3Sensors, narrow, unknown, wrongKey, noPriv, afterReload;
    bool done = false, reloaded = false;
    const e2e::Run run =
        e2e::run_program(ZEMP_HOST, {"--simulate", "--config", config, "--interval", "0.5", "--plugin", ZEMP_PLUGIN},
                         60, [&](const std::string& out, const std::function<void(int)>& signal) {
                             if (!reloaded && out.find("round 2: complete") != std::string::npos) {
                                 v3Plants = snmptest::walk(with(v3, kPlantEntry));
                                 v3Sensors = snmptest::walk(with(v3, kEntPhySensorEntry));
                                 narrow = snmptest::walk({"-v2c", "-c", "narrow", agent, kArc});
                                 std::vector<Binding> narrowSensors =
                                     snmptest::walk({"-v2c", "-c", "narrow", agent, kEntPhySensorEntry});
                                 narrow.insert(narrow.end(), narrowSensors.begin(), narrowSensors.end());
                                 unknown = snmptest::walk({"-v2c", "-c", "public", "-t", "1", "-r", "0", agent, kArc});
                                 std::vector<std::string> wrong = v3;
                                 wrong[8] = "not-the-passphrase";
                                 wrongKey = snmptest::walk(with(wrong, kPlantEntry));
                                 noPriv = snmptest::walk({"-v3", "-l", "authNoPriv", "-u", "noc", "-a", "SHA", "-A",
                                                          "noc-auth-passphrase", agent, kPlantEntry});
                                 // A reload that changes the export's settings makes the export
                                 // again: the subagent goes on serving.
                                 c["snmp"]["queue_max"] = 5;
                                 write_config(config, c);
                                 signal(SIGHUP);
                                 reloaded = true;
                             } else if (reloaded && !done && out.find("round 5: complete") != std::string::npos) {
                                 afterReload = snmptest::walk(with(v3, kPlantEntry));
                                 done = true;
                                 signal(SIGTERM);
                             }
                         });
    ASSERT_TRUE(done) << run.out << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(column(v3Plants, kPlantEntry, 3).at("1"), "2");
    EXPECT_EQ(column(afterReload, kPlantEntry, 3).at("1"), "2") << run.err;
    EXPECT_GT(v3Sensors.size(), 100u);
    const auto real = [](const std::vector<Binding>& all) {
        std::size_t n = 0;
        for (const Binding& b : all) n += b.type != "" && b.value.find("No Such") == std::string::npos;
        return n;
    };
    EXPECT_EQ(real(narrow), 0u);
    EXPECT_EQ(real(unknown), 0u);
    EXPECT_EQ(real(wrongKey), 0u);
    EXPECT_EQ(real(noPriv), 0u);
    // zemp-host never held the passphrases: they are the master agent's.
    EXPECT_EQ(run.err.find("passphrase"), std::string::npos);
}

}  // namespace
