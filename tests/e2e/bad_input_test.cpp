// zemp-host refuses what it cannot use before any round: one clear line on
// standard error, nothing on standard output, a non-zero status.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "run_program.h"

// The tables of cases below keep a case to a line, as a reader scans them, where
// the formatter would put each field on a line of its own.
// clang-format off

namespace {

// A pseudo-terminal that stands for a working port.
struct Pty {
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    // The descriptor is negative when no pseudo-terminal could be opened, and the constructor and
    // destructor both test for that.
    int fd = ::posix_openpt(O_RDWR | O_NOCTTY);
    std::string path;
    // The path is set only after grantpt and unlockpt have both succeeded, since the other end
    // cannot be opened while it is locked. If a step fails, path stays empty, which is what the
    // tests assert on. ptsname returns a buffer that its next call may overwrite, so its text is
    // copied into the string at once.
    Pty() {
        if (fd >= 0 && ::grantpt(fd) == 0 && ::unlockpt(fd) == 0) path = ::ptsname(fd);
    }
    // Closing this descriptor hangs up the other end, so a Pty has to outlive the program runs
    // that are given its path.
    ~Pty() {
        if (fd >= 0) ::close(fd);
    }
};

// Runs the program once per case and holds each run to the same contract. In this table, status 2
// goes with arguments that cannot be used, 3 with a port that cannot be opened and 4 with a
// plug-in. Status 1 goes with the configuration, which includes the form of a --port value and a
// --port given for several plants.
TEST(ZempHostRefuses, BadConfigurationsPortsAndPlugins) {
    Pty pty;
    // With an empty path the configuration below would name no port, and the plug-in cases would
    // fail for a reason other than their own, so the test stops here.
    ASSERT_FALSE(pty.path.empty());
    const std::string good = R"({"rcSetting": {}, "port": ")" + pty.path + R"("})";
    // This file has no fault of its own, so the flag that a case adds is the only thing to refuse.
    // The plug-in cases also need its port to open: otherwise status 3 could take the place of the
    // 4 they expect.
    const std::string goodConfig = e2e::temp_file("good.json", good);
    // The text ends where the value of "port" is due, so the parser meets the end of its input
    // inside an object.
    const std::string notJson = e2e::temp_file("broken.json", "{\"rcSetting\": {}, \"port\": ");
    // /dev/null is itself refused as a port with status 3 in a case below. Expecting status 1
    // here, and for the baud file, therefore also shows that configuration faults are reported
    // ahead of the port.
    const std::string noRc = e2e::temp_file("norc.json", R"({"acSetting": [{"data_id": 11}], "port": "/dev/null"})");
    // 9601 is a whole number one away from a rate in common use, so what refuses it is the list of
    // rates and not a check of its type.
    const std::string badBaud = e2e::temp_file("baud.json", R"({"rcSetting": {}, "port": "/dev/null", "baud": 9601})");
    // The file exists and can be read but is no library. It gets the same message as an absent
    // plug-in, unlike a library that loads and then turns out to lack its entry point.
    const std::string textPlugin = e2e::temp_file("plugin.so", "not a shared library\n");
    // The names and the ports differ, so the two plants do not clash and the file is valid. Only
    // the flag added by a case makes the run fail.
    const std::string twoPlants = e2e::temp_file("two-plants.json", R"({"plants": [
        {"name": "a", "port": "tcp://ts1:4001", "rcSetting": {}},
        {"name": "b", "port": "tcp://ts1:4002", "rcSetting": {}}]})");

    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        // A piece to be found somewhere in the line, not the whole line. A case can so leave out
        // what varies, such as a temporary path or the system's own wording.
        std::string says;
    };
    // Some cases lean on their surroundings: /dev/ttyNOSUCH7 must not exist, and nothing may
    // listen on port 1 of the local host, or "Connection refused" would not come. "1e10" does
    // parse as a number, so that case tests the upper limit of 86400, while "three" tests the
    // parsing itself.
    const Case cases[] = {
        {"configuration is not JSON", {"--config", notJson}, 1, "is not JSON"},
        {"configuration file missing", {"--config", e2e::temp_path("absent.json")}, 1, "cannot read configuration"},
        {"no rcSetting", {"--config", noRc}, 1, "\"rcSetting\": missing"},
        {"baud rate the port does not know", {"--config", badBaud}, 1, "\"baud\": must be one of 1200, 2400"},
        {"port that does not exist", {"--config", goodConfig, "--port", "/dev/ttyNOSUCH7"}, 3, "cannot open /dev/ttyNOSUCH7"},
        {"port that is not a serial port", {"--config", goodConfig, "--port", "/dev/null"}, 3, "not a serial port"},
        {"port of a form zemp-host does not know", {"--config", goodConfig, "--port", "udp://127.0.0.1:4001"}, 1,
         "\"port\": \"udp://127.0.0.1:4001\" is no port form zemp-host knows"},
        {"terminal server port without a number", {"--config", goodConfig, "--port", "tcp://127.0.0.1"}, 1,
         "\"port\": port tcp://127.0.0.1: \"127.0.0.1\" is not HOST:PORT"},
        {"terminal server that refuses the connection", {"--config", goodConfig, "--port", "rfc2217://127.0.0.1:1"}, 3,
         "cannot connect to rfc2217://127.0.0.1:1: Connection refused"},
        {"plug-in that does not exist", {"--config", goodConfig, "--plugin", e2e::temp_path("none.so")}, 4,
         "cannot load plug-in"},
        {"plug-in that is not a library", {"--config", goodConfig, "--plugin", textPlugin}, 4, "cannot load plug-in"},
        {"library without get_providers", {"--config", goodConfig, "--plugin", ZEMP_E2E_NO_ENTRY_PLUGIN}, 4,
         "has no get_providers"},
        {"plug-in whose first provider is not the master", {"--config", goodConfig, "--plugin", ZEMP_E2E_OTHER_PLUGIN},
         4, "makes \"other\" devices, not \"zemp\""},
        {"unknown flag", {"--config", goodConfig, "--frobnicate"}, 2, "unknown argument \"--frobnicate\""},
        {"rounds that are not a number", {"--config", goodConfig, "--rounds", "three"}, 2, "--rounds"},
        {"an interval beyond a day", {"--config", goodConfig, "--interval", "1e10"}, 2,
         "--interval needs a number of seconds from 0 to 86400, not \"1e10\""},
        {"neither configuration nor simulator", {"--port", pty.path}, 2, "no configuration"},
        {"one port for many plants", {"--config", twoPlants, "--port", pty.path}, 1,
         "--port names the line of one plant; each plant of \"plants\" has its own \"port\""},
        {"a recording of many lines", {"--config", twoPlants, "--record", e2e::temp_path("never.rec")}, 2,
         "--record takes the line of one plant: it cannot be used with the \"plants\""},
        {"the simulator for many plants", {"--config", twoPlants, "--simulate"}, 2,
         "--simulate plays one plant: it cannot stand for the \"plants\""},
    };
    for (const Case& c : cases) {
        // Adds the case's name to each failure message below, which would otherwise show only the
        // line of the shared check.
        SCOPED_TRACE(c.name);
        const e2e::Run run = e2e::run_program(ZEMP_HOST, c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        const auto lines = run.errLines();
        // An ASSERT and not an EXPECT, because lines[0] is read next and must exist. A failure
        // here ends the whole test, so the remaining cases are not run.
        ASSERT_EQ(lines.size(), 1u) << run.err;
        // rfind with position 0 can match only at the very start, so a result of 0 means "begins
        // with". A line with the prefix further along gives npos and fails.
        EXPECT_EQ(lines[0].rfind("zemp-host: ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
        EXPECT_EQ(run.out, "");
    }
}

// The mistakes a technician makes in a site configuration, one at a time, and
// the files nobody should have to survive: each ends before any round with one
// line per fault naming the key (or the file) and status 1.
TEST(ZempHostRefuses, ConfigurationMistakesBeforeAnyRound) {
    // A port that can be opened, so that a refusal in a case built on it comes from the mistake in
    // the file.
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    // A bare member without braces, for example "port": "/dev/pts/3", ready to be put into an
    // object.
    const std::string port = R"("port": ")" + pty.path + R"(")";
    // Builds an object from the working port followed by the members of the case. The comma is
    // written in any event, so members must not be empty. Each case passes a name of its own,
    // because the table writes all its files before the first run starts.
    const auto config = [&](const std::string& name, const std::string& members) {
        return e2e::temp_file(name + ".json", "{" + port + ", " + members + "}");
    };
    // The brackets balance, 1001 opened and 1001 closed inside the outer object, so the text is
    // well-formed JSON and depth is the only ground for refusing it. A parser that recurses once
    // per level would use stack for each of them.
    std::string deep = R"({"rcSetting": {}, "x": )";
    deep += std::string(1001, '[') + std::string(1001, ']') + "}";
    // mkfifo fails when the name exists, and a test that ended early at an ASSERT leaves its FIFO
    // behind, so an old one is removed first.
    const std::string fifo = e2e::temp_path("fifo.json");
    ::unlink(fifo.c_str());
    // Nothing opens the FIFO for writing, so a plain blocking open for reading would wait without
    // end. The program has to look at the kind of file before it reads.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string big = e2e::temp_path("big.json");
    {
        // The inner block closes the stream, and so flushes it, before the program is started on
        // the file.
        std::ofstream out(big);
        // 40 shifted left by 20 is 41,943,040 spaces inside one string. The object is complete and
        // valid JSON, so only its size can be refused.
        out << R"({"rcSetting": {}, "pad": ")" << std::string(40u << 20, ' ') << "\"}";
    }

    struct Case {
        const char* mistake;
        std::string file;
        // One entry per fault. The number of entries is checked too, so a fault reported twice or
        // left out fails the case.
        std::vector<std::string> lines;  // what each line on standard error says, in order
    };
    // Plants: a list of plants, and what stands beside it.
    const auto plants = [](const std::string& name, const std::string& list, const std::string& beside = "") {
        // The text in beside goes ahead of "plants" and must bring its own trailing comma, as
        // "baud": 19200, does. An empty list gives "plants": [], which is the case of no plants at
        // all.
        return e2e::temp_file(name + ".json", "{" + beside + R"("plants": [)" + list + "]}");
    };
    // A run reports all the faults it finds, not just the first: {"id": 12} gives two lines, one
    // for the unknown key and one for the data_id that is then missing. The expected texts stop
    // short where the rest varies: the column of the trailing text depends on the length of the
    // pseudo-terminal's path. The shared terminal server port is found although the schemes differ
    // and the host is written ts1 in one plant and TS1 in the other.
    const Case cases[] = {
        {"a typo in a list's key", config("typo", R"("rcSetting": {}, "acSettings": [{"data_id": 11}])"),
         {R"("acSettings": unknown key; did you mean "acSetting"?)"}},
        {"a list given as an object", config("object", R"("rcSetting": {}, "acSetting": {"data_id": 11})"),
         {R"("acSetting": must be a list (one object per AC distribution unit), not an object)"}},
        {"a key in the wrong case", config("case", R"("rcSetting": {}, "dcsetting": [{"data_id": 21}])"),
         {R"("dcsetting": unknown key; did you mean "dcSetting"?)"}},
        {"the host's keys misnamed", config("host", R"("rcSetting": {}, "baudrate": 9600, "timeout": 300)"),
         {R"("baudrate": unknown key; did you mean "baud"?)", R"("timeout": unknown key; did you mean "timeout_ms"?)"}},
        {"a unit's keys misnamed",
         config("unit", R"("rcSetting": {}, "acSetting": [{"data_id": 11, "appSettings": {"diff_v": 5}}, {"id": 12}])"),
         {R"("acSetting[0].appSettings": unknown key; did you mean "appSetting"?)",
          R"("acSetting[1].id": unknown key; did you mean "data_id"?)",
          R"("acSetting[1].data_id": missing (the unit's data id; each unit needs its own))"}},
        {"two units with one data id", config("twice", R"("rcSetting": {}, "acSetting": [{"data_id": 11}, {"data_id": 11}])"),
         {R"("acSetting[1].data_id": 11 is the data id of "acSetting[0]" as well; each unit needs its own)"}},
        {"a unit with the master's data id", config("master", R"("rcSetting": {}, "data_id": 7, "dcSetting": [{"data_id": 7}])"),
         {R"("dcSetting[0].data_id": 7 is the master's "data_id", which the rectifier group carries; each unit needs its own)"}},
        {"a number given as text", config("text", R"("rcSetting": {}, "acSetting": [{"data_id": "11"}])"),
         {R"("acSetting[0].data_id": must be a whole number from 0 to 4294967295, not the text "11")"}},
        {"no rectifier group", config("norc", R"("dcSetting": [])"),
         {R"("rcSetting": missing (the rectifier group's settings; {} when there are none))"}},
        {"an interval out of range", config("interval", R"("rcSetting": {}, "interval_s": 1e10)"),
         {R"("interval_s": must be a number from 0 to 86400 seconds, not 1e+10)"}},
        {"a time-out out of range", config("timeout", R"("rcSetting": {}, "timeout_ms": 0)"),
         {R"("timeout_ms": must be a whole number from 1 to 600000, not 0)"}},
        {"text after the closing brace",
         e2e::temp_file("trailing.json", "{" + port + R"(, "rcSetting": {}} , "history": "lost.db"})"),
         {"has text after the end of the JSON value (line 1, column "}},
        {"nesting deeper than a reader's stack", e2e::temp_file("deep.json", deep),
         {"is nested more than 64 levels deep"}},
        {"a device", "/dev/zero", {"configuration /dev/zero is not a regular file"}},
        {"a FIFO", fifo, {"is not a regular file"}},
        {"a 40 MB file", big, {"is larger than 1 MB ("}},
        {"two plants on one terminal server port, written two ways", plants("one-port", R"(
             {"name": "a", "port": "tcp://ts1:4001", "rcSetting": {}},
             {"name": "b", "port": "rfc2217://TS1:4001", "rcSetting": {}})"),
         {R"("plants[1].port": rfc2217://TS1:4001 is the line of "plants[0]" already; each plant needs its own)"}},
        {"two plants of one name", plants("one-name", R"(
             {"name": "a", "port": "tcp://ts1:4001", "rcSetting": {}},
             {"name": "a", "port": "tcp://ts1:4002", "rcSetting": {}})"),
         {R"("plants[1].name": "a" is the name of "plants[0]" as well; each plant needs its own)"}},
        {"a plant's key beside the plants",
         plants("beside", R"({"name": "a", "port": "tcp://ts1:4001", "rcSetting": {}})", R"("baud": 19200, )"),
         {R"("baud": belongs in each plant of "plants", not beside it)"}},
        {"a plant without a name and a typo in another",
         plants("unnamed", R"({"port": "tcp://ts1:4001", "rcSetting": {}},
                              {"name": "b", "port": "tcp://ts1:4002", "baudrate": 19200, "rcSetting": {}})"),
         {R"("plants[0].name": missing (the plant's name in every event))",
          R"("plants[1].baudrate": unknown key; did you mean "baud"?)"}},
        {"a plant's name that no topic can carry",
         plants("bad-name", R"({"name": "north/1", "port": "tcp://ts1:4001", "rcSetting": {}})"),
         {R"("plants[0].name": must be 1 to 64 letters, digits, '.', '_' or '-', not the text "north/1")"}},
        {"a terminal server port without its number",
         plants("no-number", R"({"name": "a", "port": "rfc2217://ts1", "rcSetting": {}})"),
         {R"("plants[0].port": port rfc2217://ts1: "ts1" is not HOST:PORT)"}},
        {"no plants at all", plants("none", ""), {R"("plants": must hold at least one plant)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mistake);
        // The plug-in named here is the real one, so that a refusal is not owed to a plug-in that
        // cannot be loaded.
        const e2e::Run run = e2e::run_program(ZEMP_HOST, {"--config", c.file, "--plugin", ZEMP_PLUGIN}, 20);
        // The status is the same for the whole table, so it is not a field of Case.
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(run.out, "");
        const auto lines = run.errLines();
        // Equal sizes are what make both lines[i] and c.lines[i] valid in the loop below, hence an
        // ASSERT.
        ASSERT_EQ(lines.size(), c.lines.size()) << run.err;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // Stricter than the prefix in the test above: each line must also say that the fault
            // lies in the configuration.
            EXPECT_EQ(lines[i].rfind("zemp-host: configuration ", 0), 0u) << lines[i];
            EXPECT_NE(lines[i].find(c.lines[i]), std::string::npos) << lines[i];
        }
    }
    ::unlink(fifo.c_str());
    ::unlink(big.c_str());
}

// The same reader takes the scenario of --simulate.
TEST(ZempHostRefuses, ScenarioFilesThatCannotBeRead) {
    // Again balanced, so only the depth can be at fault.
    std::string deep = R"({"ac": )";
    deep += std::string(1001, '[') + std::string(1001, ']') + "}";
    const struct {
        std::string file;
        const char* says;
    } cases[] = {
        {e2e::temp_file("deep.scenario.json", deep), "is nested more than 64 levels deep"},
        {e2e::temp_file("trailing.scenario.json", R"({"address": 1} {"address": 2})"),
         "has text after the end of the JSON value"},
        {"/dev/zero", "scenario /dev/zero is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // --simulate needs no --config beside it. With --rounds 1 a scenario that was accepted by
        // mistake would be played for one round and not without end.
        const e2e::Run run = e2e::run_program(ZEMP_HOST, {"--simulate", c.file, "--rounds", "1"}, 20);
        EXPECT_EQ(run.status, 1) << run.err;
        const auto lines = run.errLines();
        ASSERT_EQ(lines.size(), 1u) << run.err;
        EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
        EXPECT_EQ(run.out, "");
    }
    // A scenario with two faults: two lines, each the program's own.
    const std::string two = e2e::temp_file("two.scenario.json", R"({"adress": 1, "bauds": 9600})");
    // Both keys are misspelt, and both must be reported by a single run.
    const e2e::Run run = e2e::run_program(ZEMP_HOST, {"--simulate", two, "--rounds", "1"}, 20);
    EXPECT_EQ(run.status, 1) << run.err;
    const auto lines = run.errLines();
    ASSERT_EQ(lines.size(), 2u) << run.err;
    for (const std::string& line : lines) EXPECT_EQ(line.rfind("zemp-host: ", 0), 0u) << line;
    // The lines are matched by position. "adress" comes before "bauds" both in the file and in the
    // alphabet, so the check holds for either order of reporting.
    EXPECT_NE(lines[0].find("\"adress\": unknown key"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("\"bauds\": unknown key"), std::string::npos) << lines[1];
}

// Texts that are not UTF-8 would break the outlets later (a metric label that no
// scraper takes, an MQTT client that cannot be made, a topic refused at every
// connection): --check refuses them at their path, as a start does.
TEST(ZempHostCheck, TextsThatAreNotUtf8AreRefusedAtTheirPath) {
    // Ends with a comma, so the members of a case follow directly and must not be empty. The
    // device need not exist, since --check does not open the port.
    const std::string port = R"("port": "/dev/ttyUSB0", "rcSetting": {}, )";
    // Leaves the "mqtt" object open; each case that uses it adds its last member and the closing
    // brace.
    const std::string mqtt = R"("mqtt": {"host": "127.0.0.1", )";
    const struct {
        const char* what;
        std::string members;
        const char* line;
    } cases[] = {
        {"the site", "\"site\": \"a\xff" "b\"", R"("site": must be UTF-8 text, not bytes that are not (0xFF at byte 2))"},
        {"the topic prefix", mqtt + "\"prefix\": \"zemp/\xe9t\xe9\"}",
         R"("mqtt.prefix": must be UTF-8 text, not bytes that are not (0xE9 at byte 6))"},
        {"the MQTT user name", mqtt + "\"username\": \"r\xf6ot\"}",
         R"("mqtt.username": must be UTF-8 text, not bytes that are not (0xF6 at byte 2))"},
        {"a surrogate written as an escape", "\"site\": \"\\udc00\"",
         R"("site": must be UTF-8 text, not bytes that are not (0xED at byte 1))"},
        {"a key", "\"si\xf1te\": 1", R"("si\xf1te": the key must be UTF-8 text, not bytes that are not (0xF1 at byte 3))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The name is the same on each turn, so the file has to be written inside the loop, just
        // before the run that reads it.
        const std::string file = e2e::temp_file("not-utf8.json", "{" + port + c.members + "}");
        const e2e::Run run = e2e::run_program(ZEMP_HOST, {"--check", "--config", file});
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(run.out, "");
        ASSERT_EQ(run.errLines().size(), 1u) << run.err;
        EXPECT_EQ(run.errLines()[0], "zemp-host: configuration " + file + ": " + c.line);
    }
    // A scenario's texts as well.
    const std::string scenario = e2e::temp_file("not-utf8.scenario.json", "{\"addr\xe8ss\": 1}");
    const e2e::Run run = e2e::run_program(ZEMP_HOST, {"--simulate", scenario, "--rounds", "1"}, 20);
    EXPECT_EQ(run.status, 1) << run.err;
    ASSERT_EQ(run.errLines().size(), 1u) << run.err;
    EXPECT_NE(run.errLines()[0].find(R"("addr\xe8ss": the key must be UTF-8 text)"), std::string::npos) << run.err;
}

// --check says what would be polled and opens nothing: not the port (which does
// not exist), not the plug-in (which does not exist), not the history.
TEST(ZempHostCheck, SaysWhatWouldBePolledAndOpensNothing) {
    const std::string history = e2e::temp_path("never/created.db");
    // Address 3, 19200 baud, 1500 ms and 2.5 s all differ from the defaults that the second half
    // of this test shows, so a value from the file that was ignored would be seen in the output.
    const std::string good = e2e::temp_file("check.json", R"({"site": "north-7", "port": "/dev/ttyNOSUCH7",
        "address": 3, "baud": 19200, "timeout_ms": 1500, "interval_s": 2.5, "data_id": 7, "history": ")" +
                                                              history + R"(",
        "acSetting": [{"data_id": 11}, {"data_id": 12}], "dcSetting": [{"data_id": 21}], "rcSetting": {}})");
    // A start with a plug-in that cannot be loaded ends with status 4, so the status 0 expected
    // here shows that --check does not try to load it.
    const e2e::Run run = e2e::run_program(ZEMP_HOST, {"--check", "--config", good, "--plugin", "/nonexistent/zemp.so"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // Compared as a whole, spacing included, so any change to the wording or the columns of the
    // report has to be made here as well. The rectifier group has no data_id of its own and is
    // listed under the master's, 7 here.
    EXPECT_EQ(run.out, "configuration " + good + ": no faults; zemp-host would poll\n"
                       "  site              north-7\n"
                       "  port              /dev/ttyNOSUCH7, 19200 baud, 8N1\n"
                       "  address           3\n"
                       "  timing            1500 ms of silence at most while an answer is awaited, a round every 2.5 s\n"
                       "  history           " + history + "\n"
                       "  zemp-ac 11        \"acSetting[0]\"\n"
                       "  zemp-ac 12        \"acSetting[1]\"\n"
                       "  zemp-dc 21        \"dcSetting[0]\"\n"
                       "  zemp-rc 7         \"rcSetting\", under the master's \"data_id\"\n");

    // With "plants", each plant under its name.
    const std::string plants = e2e::temp_file("check-plants.json", R"({"site": "central", "plants": [
        {"name": "north", "port": "rfc2217://ts1:4001", "rcSetting": {}},
        {"name": "south", "port": "tcp://ts2:4001", "baud": 19200, "acSetting": [{"data_id": 11}], "rcSetting": {}}]})");
    // Most settings are left out, so the report shows the defaults: 9600 baud for north, address
    // 1, 1000 ms, a round every 5 s, no history and data id 1. Both plants may use port 4001
    // because their hosts differ, and both may have a zemp-rc 1 because data ids need to differ
    // only within a plant.
    const e2e::Run many = e2e::run_program(ZEMP_HOST, {"--check", "--config", plants, "--plugin", "/nonexistent/zemp.so"});
    EXPECT_EQ(many.status, 0) << many.err;
    // The "site" beside the list is reported for each plant, unlike "baud", which is refused
    // there. The lines of a plant are indented two spaces further than in the report of a single
    // plant.
    EXPECT_EQ(many.out, "configuration " + plants + ": no faults; zemp-host would poll\n"
                        "  plant north\n"
                        "    site              central\n"
                        "    port              rfc2217://ts1:4001, 9600 baud, 8N1\n"
                        "    address           1\n"
                        "    timing            1000 ms of silence at most while an answer is awaited, a round every 5 s\n"
                        "    history           none\n"
                        "    zemp-rc 1         \"rcSetting\", under the master's \"data_id\"\n"
                        "  plant south\n"
                        "    site              central\n"
                        "    port              tcp://ts2:4001, 19200 baud, 8N1\n"
                        "    address           1\n"
                        "    timing            1000 ms of silence at most while an answer is awaited, a round every 5 s\n"
                        "    history           none\n"
                        "    zemp-ac 11        \"acSetting[0]\"\n"
                        "    zemp-rc 1         \"rcSetting\", under the master's \"data_id\"\n");

    // "acSettings" is a fault even with an empty list, since it is the key that is unknown.
    // --check reports faults as a start does: status 1 and nothing on standard output, not even a
    // partial report.
    const std::string bad = e2e::temp_file("check-bad.json", R"({"rcSetting": {}, "acSettings": [], "baud": 9601})");
    const e2e::Run refused = e2e::run_program(ZEMP_HOST, {"--check", "--config", bad});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.errLines().size(), 3u) << refused.err;  // two faults and the missing port
}

}  // namespace
// clang-format on
